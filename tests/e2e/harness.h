// Runs the built program, or strace around it, in a scratch directory and
// reports what a user would see: standard output, standard error, the exit
// status and what is left on disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when
// the test ends. Its path is absolute and free of links, as strace's -P
// needs for the calls it matches by descriptor.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const {
    return path_ + "/" + relative;
  }

 private:
  std::string path_;
};

// The flush file a run writes: 100,000 blocks of 16,384 bytes.
constexpr off_t kFlushFileBytes = 16384LL * 100000;

// The prompt line continued by the message for a flush file that cannot
// be created or written; either adds the error text in parentheses and a
// line end.
constexpr char kFlushCreateFailed[] =
    "creating a temporary file used to flush the cache: small: failed to "
    "create temporary file used to flush the cache. Make sure you have 1G "
    "free in this file system";

struct Outcome {
  int status = -1;  // the exit status, or -1 if the process was killed
  std::string out;
  std::string err;
};

struct RunOptions {
  mode_t umask = 022;
  const char* stdout_path = nullptr;  // redirect standard output here
};

// Runs argv (argv[0] is both the file to run and the word passed, unless
// `file` is given) in `cwd`. An empty argv runs `file` with no words at all.
Outcome run(const std::string& cwd, const std::vector<std::string>& argv,
            const RunOptions& options = {}, const std::string& file = "");

// Runs the program with the program word "small" and these arguments.
Outcome run_small(const std::string& cwd, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// Runs the program as "small" under strace with these strace options
// (followed by -qq -f -o /dev/null).
Outcome run_small_traced(const std::string& cwd,
                         const std::vector<std::string>& strace_options,
                         const std::vector<std::string>& args,
                         const RunOptions& options = {});

// A test that runs the program under strace: skipped, with the reason
// shown, where strace is missing or cannot trace.
class TracedTest : public testing::Test {
 protected:
  void SetUp() override;
};

// Every entry below `root`, as sorted relative paths; directories too.
std::vector<std::string> tree(const std::string& root);

// The tree a run leaves when it stops after preparation: "d0" ... "d99",
// plus the files given (relative paths) and the flush file if `flush`.
std::vector<std::string> expected_tree(const std::vector<std::string>& files,
                                       bool flush);

// The path of test file i, and of test files first ... last, as the
// program names them.
std::string test_file(int i);
std::vector<std::string> test_files(int first, int last);

// Checks `actual` against `pattern`, in which each "#" stands for a number
// as "%f" prints it (or inf or nan) and all else must match to the letter.
bool output_matches(const std::string& actual, const std::string& pattern);

// Checks that each of the three rates printed is the count (times the
// size, for KB/sec) over the seconds printed beside it, to the rounding of
// "%f": `bytes` and `files` are what the rates must count.
void expect_rates_agree(const std::string& out, double bytes, double files);

// The seconds printed on the rate line of `phase` ("creat", "read" or
// "delete"), or -1 where the output has no such line.
double phase_seconds(const std::string& out, const std::string& phase);

// At most `limit` bytes from the start of the file.
std::string read_file(const std::string& path, size_t limit = SIZE_MAX);
void write_file(const std::string& path, const std::string& content);
off_t file_size(const std::string& path);
mode_t file_mode(const std::string& path);  // the permission bits

// The prompt and banner lines of a run that got through preparation.
std::string preamble(int n, int size);
