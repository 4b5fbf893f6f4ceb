#include "ranks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "command_line.h"
#include "workload/workload.h"

namespace {

bool is(const char* word, const char* option) {
  return strcmp(word, option) == 0;
}

}  // namespace

bool parse_options(int argc, char* const* argv, Options* options) {
  int i = 1;
  for (; i < argc; i++) {
    const char* word = argv[i];
    if (is(word, "--no-flush")) {
      options->flush = false;
      continue;
    }
    bool takes_value = is(word, "--flush-dir") || is(word, "--shift") ||
                       is(word, "--ranks-csv");
    if (!takes_value) break;
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (is(word, "--flush-dir"))
      options->flush_dir = value;
    else if (is(word, "--shift"))
      options->shift = convert_argument(value);
    else
      options->ranks_csv = value;
  }
  if (argc - i != 2) return false;
  options->num_files = argv[i];
  options->file_size = argv[i + 1];
  return true;
}

int shifted_rank(int rank, int shift, int steps, int ranks) {
  // Widened, as steps * shift of a saturated --shift passes 2^31.
  int64_t target = (rank + int64_t{steps} * shift) % ranks;
  return int(target < 0 ? target + ranks : target);
}

std::string rank_directory(int rank) { return "rank." + std::to_string(rank); }

Spread spread_of(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  size_t count = seconds.size();
  double median = count % 2 ? seconds[count / 2]
                            : (seconds[count / 2 - 1] + seconds[count / 2]) / 2;
  return {seconds.front(), median, seconds.back()};
}

void print_ranks_line(const char* phase, int ranks, const Spread& spread) {
  printf("ranks %s: %d, seconds min %f median %f max %f, skew %f\n", phase,
         ranks, spread.min, spread.median, spread.max, spread.max / spread.min);
}

bool write_ranks_csv(FILE* csv, const std::vector<PhaseSeconds>& phases,
                     const std::vector<std::string>& hosts, int n, int size,
                     int shift) {
  int ranks = int(hosts.size());
  fprintf(csv, "phase,rank,host,directory,count,seconds,rate\n");
  for (const PhaseSeconds& phase : phases) {
    bool counts_bytes = strcmp(phase.phase, "delete") != 0;
    for (int rank = 0; rank < ranks; rank++) {
      double seconds = phase.seconds[rank];
      double rate = counts_bytes ? kb_per_sec(n, size, seconds)
                                 : files_per_sec(n, seconds);
      std::string directory =
          rank_directory(shifted_rank(rank, shift, phase.steps, ranks));
      fprintf(csv, "%s,%d,%s,%s,%d,%f,%f\n", phase.phase, rank,
              hosts[rank].c_str(), directory.c_str(), n, seconds, rate);
    }
  }
  return fflush(csv) == 0 && !ferror(csv);
}
