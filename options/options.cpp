#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_line.h"

namespace {

bool is(const char* word, const char* option) {
  return strcmp(word, option) == 0;
}

// Reads a decimal number of seconds: digits with at most one point among
// or before them, nothing else (no sign, exponent, blank or "inf").
bool convert_seconds(const char* text, double* seconds) {
  bool digits = false, point = false;
  for (const char* c = text; *c; c++) {
    if (*c >= '0' && *c <= '9')
      digits = true;
    else if (*c == '.' && !point)
      point = true;
    else
      return false;
  }
  if (!digits) return false;
  *seconds = strtod(text, nullptr);
  return true;
}

// Reads a --shift value: a sign or none, then digits, and nothing else
// ("abc" is no shift of 0, nor "4x" one of 4), saturating as the two
// numbers do.
bool read_shift(const char* word, int* shift) {
  const char* digit = word + (*word == '+' || *word == '-');
  if (*digit == '\0') return false;
  for (const char* c = digit; *c; c++)
    if (*c < '0' || *c > '9') return false;
  *shift = convert_argument(word);
  return true;
}

// Reads a --cache value: one of the modes' words, exactly.
bool read_cache_mode(const char* word, CacheMode* mode) {
  for (CacheMode each :
       {CacheMode::kEvict, CacheMode::kFlushFile, CacheMode::kWarm})
    if (is(word, cache_mode_name(each))) {
      *mode = each;
      return true;
    }
  return false;
}

// Reads a --sync value: one of the modes' words, exactly.
bool read_sync_mode(const char* word, SyncMode* mode) {
  for (SyncMode each : {SyncMode::kPerFile, SyncMode::kPhase, SyncMode::kNone})
    if (is(word, sync_mode_name(each))) {
      *mode = each;
      return true;
    }
  return false;
}

// The two recipes of the public list (IO500's mdtest-easy and mdtest-hard,
// as its scripts run mdtest): the option words each sets, a value nullptr
// for an option that takes none, ended by an empty one.
//   easy: mdtest -u -L -F -N 1, a directory per rank holding its files
//         alone (-u, -L with a tree of depth 0), empty files, create with
//         -Y (a sync once the phase's files are made, inside its time),
//         stat, delete, each on another rank's files (-N 1);
//   hard: mdtest -F -N 1 -w 3901 -e 3901 without -u, one directory that
//         all ranks share, 3901-byte files written (-w) and read whole
//         (-e) and checked (-X, in the read), create with -Y, stat, read,
//         delete.
struct Setting {
  const char* option;
  const char* value;
};
struct Recipe {
  Profile profile;
  Setting settings[8];
};
const Recipe kRecipes[] = {
    {{"easy", 0},
     {{"--phases", "creat,stat,delete"},
      {"--sync", "phase"},
      {"--shift", "1"},
      {"--dirs", "1"},
      {}}},
    {{"hard", 3901},
     {{"--phases", "creat,stat,read,delete"},
      {"--sync", "phase"},
      {"--shift", "1"},
      {"--shared", nullptr},
      {"--dirs", "1"},
      {"--verify", nullptr},
      {}}},
};

// Reads a --profile value: one of the recipes' names, exactly.
bool read_profile(const char* word, const Profile** profile) {
  for (const Recipe& recipe : kRecipes)
    if (is(word, recipe.profile.name)) {
      *profile = &recipe.profile;
      return true;
    }
  return false;
}

// Why a --phases list was refused, for Options::refused.
std::string phases_refusal;

// Reads a --phases list: names of rows of the phase table parted by
// commas, each at most once, the create phase first and the delete phase
// last, since the one makes the files that every other works on and the
// other leaves nothing behind.
bool read_phases(const char* list, Options* options) {
  std::vector<const Phase*> phases;
  std::string known;
  for (const Phase& phase : kPhases)
    known += std::string(known.empty() ? "" : ", ") + phase.name;
  auto refuse = [](const std::string& reason) {
    phases_refusal = "--phases: " + reason;
    return false;
  };
  for (const char* name = list;;) {
    const char* end = strchr(name, ',');
    std::string word = end ? std::string(name, end) : std::string(name);
    const Phase* phase = phase_named(word.c_str());
    if (!phase) return refuse("\"" + word + "\" is none of " + known);
    for (const Phase* before : phases)
      if (before == phase) return refuse(word + " is named twice");
    phases.push_back(phase);
    if (!end) break;
    name = end + 1;
  }
  const Phase* creat = &kPhases[0];
  const Phase* del = &kPhases[sizeof kPhases / sizeof kPhases[0] - 1];
  if (phases.front() != creat)
    return refuse(std::string(creat->name) + " must come first");
  if (phases.back() != del)
    return refuse(std::string(del->name) + " must come last");
  options->phases = phases;
  return true;
}

// One option of the command line.
struct Option {
  const char* name;  // "--shift"
  // The word that stands for its value in --help ("K"), or nullptr for an
  // option that takes none.
  const char* value;
  // Sets the option's fields from its value (nullptr where it takes
  // none); false where the value is refused, and then nothing is set.
  bool (*set)(Options* options, const char* value);
  // Why a value is refused, after "NAME: ", unless set puts a reason of
  // its own into Options::refused; nullptr where every value is taken.
  const char* refusal;
  // Its text in --help, lines parted by '\n'.
  const char* help;
};

// small-mpi's options, in the order of --help.
const Option kOptions[] = {
    {"--profile", "NAME",
     [](Options* options, const char* value) {
       return read_profile(value, &options->profile);
     },
     "--profile must be easy or hard",
     "runs a recipe of the IO500 list's metadata\n"
     "phases: easy (a directory per rank, empty files,\n"
     "creat,stat,delete) or hard (one directory for\n"
     "all, 3901-byte files, creat,stat,read,delete),\n"
     "each with --sync phase and --shift 1, and after\n"
     "the rate lines a score line; options given\n"
     "override it"},
    {"--phases", "LIST",
     [](Options* options, const char* value) {
       if (read_phases(value, options)) return true;
       options->refused = phases_refusal.c_str();
       return false;
     },
     nullptr,
     "the phases to run, in order, parted by commas:\n"
     "creat first and delete last, and between them\n"
     "stat, read or list, each at most once\n"
     "(default: creat,read,delete)"},
    {"--cache", "MODE",
     [](Options* options, const char* value) {
       if (!read_cache_mode(value, &options->cache)) return false;
       options->cache_given = true;
       return true;
     },
     "--cache must be evict, flush-file or warm",
     "between the phases: evict (the default) drops the\n"
     "test files' pages from the page cache, file by\n"
     "file; flush-file reads a 1.6 GB flush file through\n"
     "the cache, once per node; warm does nothing"},
    {"--no-flush", nullptr,
     [](Options* options, const char*) {
       options->cache_given = true;
       options->cache = CacheMode::kWarm;
       return true;
     },
     nullptr, "the same as --cache warm"},
    {"--flush-dir", "DIR",
     [](Options* options, const char* value) {
       options->flush_dir = value;
       // A mode given, before or after, wins over the flush file.
       if (!options->cache_given) options->cache = CacheMode::kFlushFile;
       return true;
     },
     nullptr,
     "puts the node's flush file in DIR; without --cache\n"
     "or --no-flush it selects --cache flush-file"},
    {"--sync", "WHEN",
     [](Options* options, const char* value) {
       return read_sync_mode(value, &options->sync);
     },
     "--sync must be per-file, phase or none",
     "how the create phase brings its files to storage:\n"
     "per-file (the default) fsyncs each before its\n"
     "close; phase makes one syncfs per rank once its\n"
     "files are made, inside the phase's time; none\n"
     "syncs nothing"},
    {"--shift", "K",
     [](Options* options, const char* value) {
       return read_shift(value, &options->shift);
     },
     "--shift must be a whole number, such as 4 or -1",
     "rank R stats and reads the files of rank R+K and\n"
     "deletes those of rank R+2K (modulo the number of\n"
     "ranks)"},
    {"--ranks-csv", "FILE",
     [](Options* options, const char* value) {
       options->ranks_csv = value;
       return true;
     },
     nullptr, "writes every rank's figures per phase to FILE"},
    {"--latency", nullptr,
     [](Options* options, const char*) {
       options->latency = true;
       return true;
     },
     nullptr,
     "times every file as well, and prints per phase\n"
     "the percentiles of all ranks' files' times"},
    {"--latency-csv", "FILE",
     [](Options* options, const char* value) {
       // The CSV needs the times.
       options->latency = true;
       options->latency_csv = value;
       return true;
     },
     nullptr,
     "writes the histograms of those times to FILE\n"
     "(implies --latency)"},
    {"--shared", nullptr,
     [](Options* options, const char*) {
       options->layout.shared = true;
       return true;
     },
     nullptr,
     "puts every rank's files in one tree, shared, rank\n"
     "R's file I beside every other rank's file I, as\n"
     "d<I mod K>/g<I>.R"},
    {"--dirs", "K",
     [](Options* options, const char* value) {
       return read_dir_count(value, &options->layout.dirs);
     },
     "--dirs must be a whole number from 1 to 100000",
     "deals the files over K directories (1 to 100000,\n"
     "100 by default, as small)"},
    {"--verify", nullptr,
     [](Options* options, const char*) {
       options->verify = true;
       return true;
     },
     nullptr,
     "writes each file with content that names it, and\n"
     "checks every byte of every file read"},
    {"--stonewall", "SECONDS",
     [](Options* options, const char* value) {
       double seconds;
       if (!convert_seconds(value, &seconds) || seconds <= 0) return false;
       options->stonewall = seconds;
       return true;
     },
     "--stonewall must be a number of seconds above 0",
     "each rank starts no new file of the create phase\n"
     "once SECONDS have passed since its start, then\n"
     "every rank creates on up to the most files any\n"
     "rank made (wear-out); the count is then the most\n"
     "files per rank"},
    {"--timeline", "FILE",
     [](Options* options, const char* value) {
       options->timeline = value;
       return true;
     },
     nullptr,
     "writes the files all ranks completed in each\n"
     "interval of each phase to FILE"},
    {"--interval", "SECONDS",
     [](Options* options, const char* value) {
       double seconds;
       if (!convert_seconds(value, &seconds) || seconds < kLeastIntervalSeconds)
         return false;
       options->interval = seconds;
       return true;
     },
     "--interval must be a decimal number of seconds, 0.001 or more",
     "the timeline's interval (default 0.1, at least\n"
     "0.001)"},
    {"--stall", "SECONDS",
     [](Options* options, const char* value) {
       return convert_seconds(value, &options->stall);
     },
     "--stall must be a number of seconds, 0 to turn the watch off",
     "a rank whose file call has not returned for\n"
     "SECONDS says so on standard error, as rank 0\n"
     "says which ranks it has waited SECONDS for\n"
     "between the phases (default 10; 0: neither)"},
    {"--abort-on-stall", nullptr,
     [](Options* options, const char*) {
       options->abort_on_stall = true;
       return true;
     },
     nullptr, "such a stall ends the job with status 1 instead"},
    {"--help", nullptr,
     [](Options* options, const char*) {
       options->help = true;
       return true;
     },
     nullptr, "prints this and ends"},
};

const Option* option_named(const char* word) {
  for (const Option& option : kOptions)
    if (is(word, option.name)) return &option;
  return nullptr;
}

// An option's lines of --help: its name and value in the column, its text
// beside them, or below them where they fill the column.
void print_option_help(const Option& option) {
  std::string label = option.name;
  if (option.value) label += std::string(" ") + option.value;
  constexpr int kTextColumn = 2 + kHelpLabelWidth + 2;
  if (int(label.size()) > kHelpLabelWidth)
    printf("  %s\n%*s", label.c_str(), kTextColumn, "");
  else
    printf("  %-*s  ", kHelpLabelWidth, label.c_str());
  for (const char* line = option.help;;) {
    const char* end = strchr(line, '\n');
    if (!end) {
      printf("%s\n", line);
      return;
    }
    printf("%.*s\n%*s", int(end - line), line, kTextColumn, "");
    line = end + 1;
  }
}

// Sets the options of the profile chosen that the command line did not
// give (given[k] for kOptions[k]), by their rows, and notes them in
// Options::profile_set in the order of --help.
void apply_profile(const bool* given, Options* options) {
  const Recipe* recipe = nullptr;
  for (const Recipe& each : kRecipes)
    if (&each.profile == options->profile) recipe = &each;
  if (!recipe) return;
  for (size_t k = 0; k < sizeof kOptions / sizeof kOptions[0]; k++) {
    if (given[k]) continue;
    for (const Setting* setting = recipe->settings; setting->option;
         setting++) {
      if (!is(setting->option, kOptions[k].name)) continue;
      kOptions[k].set(options, setting->value);
      std::string& set = options->profile_set;
      set += std::string(set.empty() ? "" : " ") + setting->option;
      if (setting->value) set += std::string(" ") + setting->value;
    }
  }
}

}  // namespace

const char* sync_mode_name(SyncMode mode) {
  switch (mode) {
    case SyncMode::kPerFile:
      return "per-file";
    case SyncMode::kPhase:
      return "phase";
    case SyncMode::kNone:
      return "none";
  }
  return "per-file";
}

const char* cache_mode_name(CacheMode mode) {
  switch (mode) {
    case CacheMode::kEvict:
      return "evict";
    case CacheMode::kFlushFile:
      return "flush-file";
    case CacheMode::kWarm:
      return "warm";
  }
  return "evict";
}

std::vector<const Phase*> default_phases() {
  std::vector<const Phase*> phases;
  for (const Phase& phase : kPhases)
    if (phase.by_default) phases.push_back(&phase);
  return phases;
}

Parsed parse_options(int argc, char* const* argv, Options* options) {
  bool given[sizeof kOptions / sizeof kOptions[0]] = {};
  int i = 1;
  for (; i < argc; i++) {
    const char* word = argv[i];
    const Option* option = option_named(word);
    if (!option) {
      if (strncmp(word, "--", 2) != 0) break;
      options->refused = word;
      return Parsed::kUnknownOption;
    }
    const char* value = nullptr;
    if (option->value) {
      if (i + 1 >= argc) {
        options->refused = word;
        return Parsed::kNeedsValue;
      }
      value = argv[++i];
    }
    if (!option->set(options, value)) {
      if (!options->refused) options->refused = option->refusal;
      return Parsed::kBadValue;
    }
    if (options->help) return Parsed::kHelp;
    given[option - kOptions] = true;
  }
  apply_profile(given, options);
  if (options->abort_on_stall && options->stall <= 0) {
    options->refused = "--abort-on-stall needs a --stall above 0";
    return Parsed::kBadValue;
  }
  if (argc - i != 2) return Parsed::kUsage;
  options->num_files = argv[i];
  options->file_size = argv[i + 1];
  return Parsed::kRun;
}

void print_help(const char* name) {
  printf(
      "usage: %s [options] <num files> <file size (in bytes)>\n"
      "Runs small's workload (create with fsync per file, read back, delete)\n"
      "on every rank of the MPI job at once, the phases in lock step: rank\n"
      "R's files in rank.R under the working directory, or with --shared\n"
      "every rank's in shared.\n"
      "\n",
      name);
  for (const Option& option : kOptions) print_option_help(option);
  printf(
      "\n"
      "The first line says, with --profile, what the profile set, the\n"
      "next the layout, with --verify that the files read are checked,\n"
      "and, where it is not per-file, the sync. After the rate lines,\n"
      "with --profile, the score line; after the ranks lines, with\n"
      "--latency, a line per phase on the times of single files; then a\n"
      "line per step between two phases gives how many pages of the files\n"
      "were cached before it and after.\n");
}
