// Failures made real with strace's fault injection, the exact system calls
// of a whole run, and when the run writes its prompt and starts its clocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

const char kCreatLine[] = "creat: 10 100-byte files in  # sec = # KB/sec\n";
const char kReadLine[] = "read: 10 100-byte files in # sec = # KB/sec\n";

// Replaces each "@" in the strace options with the scratch directory:
// read, write, fsync and close match -P only by absolute path.
std::vector<std::string> aim(const std::vector<std::string>& options,
                             const std::string& scratch) {
  std::vector<std::string> aimed;
  for (std::string option : options) {
    size_t at = option.find('@');
    if (at != std::string::npos) option.replace(at, 1, scratch);
    aimed.push_back(option);
  }
  return aimed;
}

using Faults = TracedTest;

}  // namespace

// Each fatal failure of each step, on a run of 10 files of 100 bytes: its
// message, status 1, and what the run leaves behind.
struct FatalCase {
  const char* label;
  std::vector<std::string> strace;
  std::string output;         // the whole output, "#" for any number
  int first_left, last_left;  // test files left; first > last for none
  int empty_file;             // a test file left empty, or -1
  bool flush_left;
};

const FatalCase kFatalCases[] = {
    {"FlushFileCreate",
     {"-e", "trace=openat", "-P", "FLUSH_TMP", "-e",
      "inject=openat:error=EACCES:when=1"},
     std::string(kFlushCreateFailed) + " (Permission denied)\n",
     1,
     0,
     -1,
     false},
    {"FlushFileCreateReadOnly",
     {"-e", "trace=openat", "-P", "FLUSH_TMP", "-e",
      "inject=openat:error=EROFS:when=1"},
     std::string(kFlushCreateFailed) + " (Read-only file system)\n",
     1,
     0,
     -1,
     false},
    {"FlushFileWriteMidway",
     {"-e", "trace=write", "-P", "@/FLUSH_TMP", "-e",
      "inject=write:error=ENOSPC:when=50000"},
     std::string(kFlushCreateFailed) + " (No space left on device)\n",
     1,
     0,
     -1,
     false},
    {"CreatePhaseOpen",
     {"-e", "trace=openat", "-P", "d3/g3", "-e",
      "inject=openat:error=ENOSPC:when=1"},
     preamble(10, 100) + "small: create 3(d3/g3) failed -1 28\n",
     0,
     2,
     -1,
     true},
    {"CreatePhaseWrite",
     {"-e", "trace=write", "-P", "@/d3/g3", "-e",
      "inject=write:error=EIO:when=1"},
     preamble(10, 100) + "small: write failed -1 5\n",
     0,
     3,
     3,
     true},
    {"FirstFlushPassOpen",
     {"-e", "trace=openat", "-P", "FLUSH_TMP", "-e",
      "inject=openat:error=ENOENT:when=2"},
     preamble(10, 100) + kCreatLine +
         "small: failed to open the temporary file I use to flush the "
         "cache\n",
     0,
     9,
     -1,
     true},
    {"FlushPassRead",
     {"-e", "trace=read", "-P", "@/FLUSH_TMP", "-e",
      "inject=read:error=EIO:when=1"},
     preamble(10, 100) + kCreatLine +
         "small: failed to read temporary file used to flush the cache.\n",
     0,
     9,
     -1,
     true},
    {"ReadPhaseOpen",
     {"-e", "trace=openat", "-P", "d3/g3", "-e",
      "inject=openat:error=ENOENT:when=2"},
     preamble(10, 100) + kCreatLine + "small: open 3 failed -1 2\n",
     0,
     9,
     -1,
     true},
    {"ReadPhaseRead",
     {"-e", "trace=read", "-P", "@/d3/g3", "-e",
      "inject=read:error=EIO:when=1"},
     preamble(10, 100) + kCreatLine + "small: read failed -1 5\n",
     0,
     9,
     -1,
     true},
    {"SecondFlushPassOpen",
     {"-e", "trace=openat", "-P", "FLUSH_TMP", "-e",
      "inject=openat:error=ENOENT:when=3"},
     preamble(10, 100) + kCreatLine + kReadLine +
         "small: failed to open the temporary file I use to flush the "
         "cache\n",
     0,
     9,
     -1,
     true},
    {"DeletePhaseUnlink",
     {"-e", "trace=unlink,unlinkat", "-P", "d3/g3", "-e",
      "inject=unlink,unlinkat:error=EACCES:when=1"},
     preamble(10, 100) + kCreatLine + kReadLine + "small: unlink failed -1\n",
     3,
     9,
     -1,
     true},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.label; }

class FatalFailure : public TracedTest,
                     public testing::WithParamInterface<FatalCase> {};

TEST_P(FatalFailure, StopsWithItsMessageAndLeavesWhatWasMade) {
  const FatalCase& c = GetParam();
  Scratch scratch;
  std::vector<std::string> options = {"--seccomp-bpf"};
  for (const std::string& option : aim(c.strace, scratch.path()))
    options.push_back(option);
  Outcome result = run_small_traced(scratch.path(), options, {"10", "100"});

  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(output_matches(result.out, c.output)) << result.out;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> files = test_files(c.first_left, c.last_left);
  EXPECT_EQ(tree(scratch.path()), expected_tree(files, c.flush_left));
  for (int i = c.first_left; i <= c.last_left; i++) {
    off_t expected = i == c.empty_file ? 0 : 100;
    EXPECT_EQ(file_size(scratch / test_file(i)), expected) << i;
  }
  if (c.flush_left) {
    EXPECT_EQ(file_size(scratch / "FLUSH_TMP"), kFlushFileBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, FatalFailure, testing::ValuesIn(kFatalCases),
    [](const testing::TestParamInfo<FatalCase>& param_info) {
      return std::string(param_info.param.label);
    });

// A directory of d0 ... d99 that cannot be made gets no message of its
// own: the first test file in it fails with the create phase's message,
// whose error is the open's (2, ENOENT) whatever the mkdir's was, and a
// run with no file in that directory ends as usual.
struct MissingDirectoryCase {
  const char* label;
  int directory;  // the one of d0 ... d99 whose mkdir fails
  const char* error;
  int status;
  std::string output;
};

const MissingDirectoryCase kMissingDirectoryCases[] = {
    {"FirstDirectory", 0, "EACCES", 1,
     preamble(10, 100) + "small: create 0(d0/g0) failed -1 2\n"},
    {"LaterDirectory", 3, "ENOSPC", 1,
     preamble(10, 100) + "small: create 3(d3/g3) failed -1 2\n"},
    {"DirectoryWithoutFiles", 50, "EACCES", 0,
     preamble(10, 100) + kCreatLine + kReadLine +
         "delete: 10 files in # sec = # files/sec\n"},
};

void PrintTo(const MissingDirectoryCase& c, std::ostream* os) {
  *os << c.label;
}

class MissingDirectory
    : public TracedTest,
      public testing::WithParamInterface<MissingDirectoryCase> {};

TEST_P(MissingDirectory, SurfacesAsTheCreateMessageOfItsFirstFile) {
  const MissingDirectoryCase& c = GetParam();
  Scratch scratch;
  std::string directory = "d" + std::to_string(c.directory);
  Outcome result = run_small_traced(
      scratch.path(),
      {"--seccomp-bpf", "-e", "trace=mkdir,mkdirat", "-P", directory, "-e",
       std::string("inject=mkdir,mkdirat:error=") + c.error + ":when=1"},
      {"10", "100"});

  EXPECT_EQ(result.status, c.status);
  EXPECT_TRUE(output_matches(result.out, c.output)) << result.out;
  EXPECT_EQ(result.err, "");
  if (c.status == 0) {
    EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
    return;
  }
  // Stopped at file `directory`, the first in it: what was made before
  // stays, the flush file and the other directories too.
  std::vector<std::string> left =
      expected_tree(test_files(0, c.directory - 1), true);
  left.erase(std::find(left.begin(), left.end(), directory));
  EXPECT_EQ(tree(scratch.path()), left);
  for (int i = 0; i < c.directory; i++)
    EXPECT_EQ(file_size(scratch / test_file(i)), 100) << i;
  EXPECT_EQ(file_size(scratch / "FLUSH_TMP"), kFlushFileBytes);
}

INSTANTIATE_TEST_SUITE_P(
    EachCase, MissingDirectory, testing::ValuesIn(kMissingDirectoryCases),
    [](const testing::TestParamInfo<MissingDirectoryCase>& param_info) {
      return std::string(param_info.param.label);
    });

// fsync and close failures are reported and the run goes on to the end.
TEST_F(Faults, FsyncAndCloseFailuresArePassedOver) {
  Scratch scratch;
  // Matching closes: create g3, create g5, read g3, read g5; the 2nd and
  // 4th fail, so one close failure shows in each phase.
  Outcome result = run_small_traced(
      scratch.path(),
      {"--seccomp-bpf", "-e", "trace=fsync,close", "-P", scratch / "d3/g3",
       "-P", scratch / "d5/g5", "-e", "inject=fsync:error=EIO:when=1", "-e",
       "inject=close:error=EIO:when=2..4+2"},
      {"10", "0"});

  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(output_matches(
      result.out, preamble(10, 0) +
                      "small: fsync failed: Input/output error\n"
                      "small: close failed -1 5\n"
                      "creat: 10 0-byte files in  # sec = 0.000000 KB/sec\n"
                      "small: close failed -1 5\n"
                      "read: 10 0-byte files in # sec = 0.000000 KB/sec\n"
                      "delete: 10 files in # sec = # files/sec\n"))
      << result.out;
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
}

namespace {

// One traced call, shortened to its name, arguments and result, with runs
// of the same call counted.
using CallRun = std::pair<std::string, int>;

void add_call(std::vector<CallRun>* calls, const std::string& call,
              int times = 1) {
  if (!calls->empty() && calls->back().first == call)
    calls->back().second += times;
  else
    calls->push_back({call, times});
}

// Drops the "PID " that -f puts first and the padding strace puts before
// " = RESULT", so lines compare as written in the test.
std::string normalise(const std::string& line) {
  size_t start = line.find_first_not_of("0123456789");
  if (start != 0 && start != std::string::npos && line[start] == ' ')
    start = line.find_first_not_of(' ', start);
  else
    start = 0;
  std::string call = line.substr(start);
  size_t result = call.rfind(" = ");
  if (result != std::string::npos) {
    size_t padding = call.find_last_not_of(' ', result);
    call.erase(padding + 1, result - padding - 1);
  }
  return call;
}

// The calls of a trace from the first one that begins with `from` on; ""
// takes all of them, for a trace that -P keeps to the run's own files.
// The default skips start-up: everything before the first directory is
// made is the loader's, the sanitizer runtime's and the first printf's.
std::vector<CallRun> read_trace(const std::string& path,
                                const std::string& from = "mkdir(\"d0\"") {
  std::ifstream trace(path);
  std::vector<CallRun> calls;
  std::string line;
  bool started = false;
  while (std::getline(trace, line)) {
    std::string call = normalise(line);
    if (call.rfind(from, 0) == 0) started = true;
    if (started && call.rfind("+++", 0) != 0) add_call(&calls, call);
  }
  return calls;
}

}  // namespace

// The whole run's file calls, in order: one open, write, fsync and close
// per file to create, one open, read and close to read, one unlink to
// delete, 100,000 flush-file writes and 100,000 reads per pass, and the
// clean-up in order; nothing else.
TEST_F(Faults, RunMakesExactlyTheFileCallsItMeasures) {
  Scratch scratch, elsewhere;
  std::string trace_path = elsewhere / "trace";
  const int n = 250;
  Outcome result =
      run_small_traced(scratch.path(),
                       {"--seccomp-bpf", "-s", "0", "-e",
                        "trace=%file,%desc,umask", "-o", trace_path},
                       {std::to_string(n), "40960"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;

  std::vector<CallRun> expected;
  for (int k = 0; k < 100; k++)
    add_call(&expected, "mkdir(\"d" + std::to_string(k) + "\", 0777) = 0");
  add_call(&expected,
           "openat(AT_FDCWD, \"FLUSH_TMP\", "
           "O_RDWR|O_CREAT|O_TRUNC|O_NOFOLLOW, 0700) = 3");
  add_call(&expected, "write(3, \"\"..., 16384) = 16384", 100000);
  add_call(&expected, "close(3) = 0");
  for (int i = 0; i < n; i++) {
    add_call(&expected, "openat(AT_FDCWD, \"" + test_file(i) +
                            "\", O_RDWR|O_CREAT|O_TRUNC|O_NOFOLLOW, 0700) = 3");
    add_call(&expected, "write(3, \"\"..., 40960) = 40960");
    add_call(&expected, "fsync(3) = 0");
    add_call(&expected, "close(3) = 0");
  }
  auto flush_pass = [&] {
    add_call(&expected,
             "openat(AT_FDCWD, \"FLUSH_TMP\", O_RDONLY|O_NOFOLLOW) = 3");
    add_call(&expected, "read(3, \"\"..., 16384) = 16384", 100000);
    add_call(&expected, "close(3) = 0");
  };
  flush_pass();
  for (int i = 0; i < n; i++) {
    add_call(&expected, "openat(AT_FDCWD, \"" + test_file(i) +
                            "\", O_RDONLY|O_NOFOLLOW) = 3");
    add_call(&expected, "read(3, \"\"..., 40960) = 40960");
    add_call(&expected, "close(3) = 0");
  }
  flush_pass();
  for (int i = 0; i < n; i++)
    add_call(&expected, "unlink(\"" + test_file(i) + "\") = 0");
  for (int k = 0; k < 100; k++)
    add_call(&expected, "rmdir(\"d" + std::to_string(k) + "\") = 0");
  add_call(&expected, "unlink(\"FLUSH_TMP\") = 0");

  std::vector<CallRun> calls = read_trace(trace_path);
  // The buffered rate lines go out at exit; their text is checked elsewhere.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first.rfind("write(1, ", 0), 0u) << calls.back().first;
  calls.pop_back();
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t k = 0; k < calls.size(); k++) {
    ASSERT_EQ(calls[k], expected[k]) << "call run " << k;
  }
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
}

// A write or read of a test file that comes back short, even with no byte
// at all, is neither repeated nor reported: the run goes on to the end and
// the rates count the bytes asked for. An injected call is not made, so
// after a short write the file stays empty and the read phase meets a
// real short read of it as well.
struct ShortCase {
  const char* label;
  const char* call;  // the call on d1/g1 that comes back short
  int returned;
};

const ShortCase kShortCases[] = {
    {"CreatePhaseWriteShort", "write", 10},
    {"CreatePhaseWriteNothing", "write", 0},
    {"ReadPhaseReadShort", "read", 10},
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.label; }

class ShortTransfer : public TracedTest,
                      public testing::WithParamInterface<ShortCase> {};

TEST_P(ShortTransfer, IsAcceptedAndTheRatesCountTheBytesAskedFor) {
  const ShortCase& c = GetParam();
  Scratch scratch, elsewhere;
  std::string trace_path = elsewhere / "trace";
  std::string call = c.call, returned = std::to_string(c.returned);
  Outcome result = run_small_traced(
      scratch.path(),
      {"--seccomp-bpf", "-s", "0", "-e", "trace=" + call, "-P",
       scratch / "d1/g1", "-e",
       "inject=" + call + ":retval=" + returned + ":when=1", "-o", trace_path},
      {"4", "100"});

  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(output_matches(
      result.out, preamble(4, 100) +
                      "creat: 4 100-byte files in  # sec = # KB/sec\n"
                      "read: 4 100-byte files in # sec = # KB/sec\n"
                      "delete: 4 files in # sec = # files/sec\n"))
      << result.out;
  // Counting what the calls returned would give 310 or 300 bytes.
  expect_rates_agree(result.out, 4 * 100, 4);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
  // The one call on the file, with no second one for the bytes left.
  EXPECT_EQ(
      read_trace(trace_path, ""),
      (std::vector<CallRun>{
          {call + "(3, \"\"..., 100) = " + returned + " (INJECTED)", 1}}));
}

INSTANTIATE_TEST_SUITE_P(
    EachPhase, ShortTransfer, testing::ValuesIn(kShortCases),
    [](const testing::TestParamInfo<ShortCase>& param_info) {
      return std::string(param_info.param.label);
    });

// The prompt goes out before the preparation, which takes seconds, so the
// user sees what the program is doing: its write comes before the first
// mkdir. Standard output is a file here, so that -P can aim at its
// writes, and the run is stopped at the flush file's creation, which
// keeps the 100,000 writes of that file from stopping under the trace.
TEST_F(Faults, PromptIsWrittenBeforeThePreparationBegins) {
  Scratch scratch, elsewhere;
  std::string out_path = elsewhere / "out", trace_path = elsewhere / "trace";
  write_file(out_path, "");
  RunOptions to_file;
  to_file.stdout_path = out_path.c_str();
  Outcome result = run_small_traced(
      scratch.path(),
      {"--seccomp-bpf", "-s", "200", "-e", "trace=write,mkdir,mkdirat,openat",
       "-P", out_path, "-P", "d0", "-P", "FLUSH_TMP", "-e",
       "inject=openat:error=EACCES:when=1", "-o", trace_path},
      {"10", "100"}, to_file);

  const std::string failed =
      std::string(kFlushCreateFailed) + " (Permission denied)\n";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(out_path), failed);
  EXPECT_EQ(tree(scratch.path()), expected_tree({}, false));
  const std::string prompt =
      "creating a temporary file used to flush the cache: ";
  const std::string message = failed.substr(prompt.size());
  // As strace shows a string: a line end as \n.
  auto write_out = [](const std::string& text) {
    std::string shown;
    for (char c : text)
      shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::string length = std::to_string(text.size());
    return "write(1, \"" + shown + "\", " + length + ") = " + length;
  };
  EXPECT_EQ(read_trace(trace_path, ""),
            (std::vector<CallRun>{
                {write_out(prompt), 1},
                {"mkdir(\"d0\", 0777) = 0", 1},
                {"openat(AT_FDCWD, \"FLUSH_TMP\", "
                 "O_RDWR|O_CREAT|O_TRUNC|O_NOFOLLOW, 0700) = -1 EACCES "
                 "(Permission denied) (INJECTED)",
                 1},
                {write_out(message), 1}}));
}

// One call of a trace written with -ttt -T: when it was entered and when it
// returned, in seconds, and the call itself.
struct TimedCall {
  double entered;
  double returned;
  std::string call;
};

// The calls of a trace of -f -ttt -T, in order, without the process ids.
std::vector<TimedCall> read_timed_trace(const std::string& path) {
  std::ifstream trace(path);
  std::vector<TimedCall> calls;
  std::string line;
  while (std::getline(trace, line)) {
    std::string call = normalise(line);  // the process id goes
    size_t space = call.find(' ');
    size_t duration = call.rfind(" <");
    if (space == std::string::npos || duration == std::string::npos ||
        call.back() != '>')
      continue;
    double entered = std::stod(call.substr(0, space));
    double took = std::stod(call.substr(duration + 2));
    calls.push_back({entered, entered + took,
                     call.substr(space + 1, duration - space - 1)});
  }
  return calls;
}

// The read and delete phases time their own calls only, not the flush pass
// before them: each pass is made to take 5 seconds longer (a delay on its
// open), and each phase's time must fit between the calls on the flush
// file that come before and after it in the trace (the close of the pass
// before the phase, and the open of the next pass or the file's removal),
// where the delays are not, whatever the load on the machine.
TEST_F(Faults, PhaseTimesLeaveOutTheFlushPassBefore) {
  Scratch scratch, elsewhere;
  std::string trace_path = elsewhere / "trace";
  const int kDelaySeconds = 5;
  Outcome result = run_small_traced(
      scratch.path(),
      {"--seccomp-bpf", "-ttt", "-T", "-e", "trace=openat,close,unlink", "-P",
       "FLUSH_TMP", "-P", scratch / "FLUSH_TMP", "-e",
       "inject=openat:delay_enter=" + std::to_string(kDelaySeconds) +
           "s:when=2..3",
       "-o", trace_path},
      {"5", "100"});

  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(output_matches(
      result.out, preamble(5, 100) +
                      "creat: 5 100-byte files in  # sec = # KB/sec\n"
                      "read: 5 100-byte files in # sec = # KB/sec\n"
                      "delete: 5 files in # sec = # files/sec\n"))
      << result.out;
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});

  // The program's clock and the trace's may part by a millisecond or so
  // over the run, and strace rounds what it prints to a microsecond.
  const double kClocks = 1e-3;
  // The file made, its two passes, each open delayed, and its removal.
  std::vector<TimedCall> calls = read_timed_trace(trace_path);
  ASSERT_EQ(calls.size(), 7u);
  for (int pass : {2, 4}) {
    SCOPED_TRACE(calls[pass].call);
    EXPECT_EQ(calls[pass].call.rfind("openat(AT_FDCWD, \"FLUSH_TMP\", "
                                     "O_RDONLY|O_NOFOLLOW) = 3 (DELAYED)",
                                     0),
              0u);
    EXPECT_GE(calls[pass].returned - calls[pass].entered,
              kDelaySeconds - kClocks);
    EXPECT_EQ(calls[pass + 1].call.rfind("close(3)", 0), 0u);
  }
  EXPECT_EQ(calls[6].call.rfind("unlink(\"FLUSH_TMP\") = 0", 0), 0u);
  EXPECT_LE(phase_seconds(result.out, "read"),
            calls[4].entered - calls[3].returned + kClocks)
      << result.out;
  EXPECT_LE(phase_seconds(result.out, "delete"),
            calls[6].entered - calls[5].returned + kClocks)
      << result.out;
}

// A flush pass never stops early: past the point where the flush file
// ends (here every read from the 50,001st on returns 0, as at the end of a
// file cut short: half way through the first pass, at the start of the
// second), it still makes its full 100,000 reads, and the run ends as
// usual.
TEST_F(Faults, FlushPassOverAShortenedFileMakesAllItsReads) {
  Scratch scratch, elsewhere;
  std::string trace_path = elsewhere / "trace";
  Outcome result = run_small_traced(
      scratch.path(),
      {"--seccomp-bpf", "-s", "0", "-e", "trace=openat,read,close", "-P",
       "FLUSH_TMP", "-P", scratch / "FLUSH_TMP", "-e",
       "inject=read:retval=0:when=50001+", "-o", trace_path},
      {"10", "100"});

  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(output_matches(result.out, preamble(10, 100) + kCreatLine +
                                             kReadLine +
                                             "delete: 10 files in # sec = # "
                                             "files/sec\n"))
      << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
  const std::string open_pass =
      "openat(AT_FDCWD, \"FLUSH_TMP\", O_RDONLY|O_NOFOLLOW) = 3";
  const std::string read_block = "read(3, \"\"..., 16384) = 16384";
  const std::string read_end = "read(3, \"\", 16384) = 0 (INJECTED)";
  EXPECT_EQ(
      read_trace(trace_path, ""),
      (std::vector<CallRun>{{"openat(AT_FDCWD, \"FLUSH_TMP\", "
                             "O_RDWR|O_CREAT|O_TRUNC|O_NOFOLLOW, 0700) = 3",
                             1},
                            {"close(3) = 0", 1},
                            {open_pass, 1},
                            {read_block, 50000},
                            {read_end, 50000},
                            {"close(3) = 0", 1},
                            {open_pass, 1},
                            {read_end, 100000},
                            {"close(3) = 0", 1}}));
}
