// The program's behaviour as a user meets it: whole runs, the argument
// rules, what it refuses, and what it leaves behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Each expected message includes its line end, because the tests compare whole streams and not
// parts of them.
const char kUsage[] = "small: <num files> <file size (in bytes)>\n";
const char kSizeRefused[] =
    "small: file size must be between 0 and 40960 bytes\n";

// `a` is taken by value, so the copy is extended and the caller's list stays as it was; the words
// of `b` follow those of `a` in order.
std::vector<std::string> concat(std::vector<std::string> a,
                                const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Stops a run at its first flush pass, after the create phase, so what
// the create phase made can be examined.
const std::vector<std::string> kStopAtFirstFlushPass = {
    "--seccomp-bpf",
    "-e",
    "trace=openat",
    "-P",
    "FLUSH_TMP",
    "-e",
    "inject=openat:error=ENOENT:when=2"};
// Appears on standard output, straight after the "creat:" line, so the pattern below simply
// appends it to the expected text.
const char kFlushPassOpenFailed[] =
    "small: failed to open the temporary file I use to flush the cache\n";

// Runs n files of 100 bytes up to the first flush pass, which is made to
// fail, and checks that the run got exactly that far.
void run_through_create_phase(const Scratch& scratch, int n,
                              const RunOptions& options = {}) {
  // The first openat of FLUSH_TMP creates it during preparation and must succeed; `when=2` fails
  // the next one, which opens it for the flush pass. The -P filter keeps openat calls on other
  // paths out of that count. If the program opened the flush file once more or once less before
  // this point, the run would stop elsewhere.
  Outcome result = run_small_traced(scratch.path(), kStopAtFirstFlushPass,
                                    {std::to_string(n), "100"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(output_matches(result.out, preamble(n, 100) +
                                             "creat: " + std::to_string(n) +
                                             " 100-byte files in  # sec = # "
                                             "KB/sec\n" +
                                             kFlushPassOpenFailed))
      << result.out;
}

}  // namespace

TEST(CompleteRun, PrintsThePhasesAndLeavesOnlyWhatItDidNotMake) {
  Scratch scratch;
  // An interrupted run left an empty d5; someone keeps a file in d42.
  ASSERT_EQ(mkdir((scratch / "d5").c_str(), 0755), 0);
  // d5 and d42 already exist, so the run has to accept directories it did not create.
  ASSERT_EQ(mkdir((scratch / "d42").c_str(), 0755), 0);
  write_file(scratch / "d42/keep.txt", "mine\n");

  Outcome result = run_small(scratch.path(), {"250", "4096"});

  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(output_matches(
      result.out, preamble(250, 4096) +
                      "creat: 250 4096-byte files in  # sec = # KB/sec\n"
                      "read: 250 4096-byte files in # sec = # KB/sec\n"
                      "delete: 250 files in # sec = # files/sec\n"))
      << result.out;
  // 250 files of 4096 bytes make 1,024,000 bytes for the KB/sec rates, while the delete rate
  // counts 250 files; `250.0` keeps the product in double.
  expect_rates_agree(result.out, 250.0 * 4096, 250);
  EXPECT_EQ(result.err, "");
  // d5 is gone although this run did not make it: an empty numbered directory is removed whoever
  // created it, and d42 survives only because it still holds a file.
  EXPECT_EQ(tree(scratch.path()),
            (std::vector<std::string>{"d42", "d42/keep.txt"}));
  EXPECT_EQ(read_file(scratch / "d42/keep.txt"), "mine\n");
}

// small's calls are the loader's for the C library and its own: nothing it
// links may need the C++ library (the table of phases that it shares with
// small-mpi among them), which the loader would open and map before main.
// Sanitizers bring their own libraries.
TEST(CompleteRun, NeedsTheCLibraryAlone) {
  Scratch scratch;
  Outcome dynamic = run(scratch.path(), {"readelf", "-d", SMALL_BINARY});
  // Must be an ASSERT: without readelf's output the list below would be empty and the comparison
  // would blame the binary.
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  std::vector<std::string> needed;
  size_t at = 0;
  while ((at = dynamic.out.find("(NEEDED)", at)) != std::string::npos) {
    // Takes the name between the brackets: for "[libc.so.6]" the length close - open - 1 is 9.
    // Moving `at` to the closing bracket afterwards makes the next search start beyond this entry,
    // so the loop ends.
    size_t open = dynamic.out.find('[', at), close = dynamic.out.find(']', at);
    needed.push_back(dynamic.out.substr(open + 1, close - open - 1));
    at = close;
  }
  // `rfind(prefix, 0) == 0` tests for a prefix, so any version suffix still matches. The skip
  // leaves the test before the comparison.
  for (const std::string& library : needed)
    if (library.rfind("libasan", 0) == 0 || library.rfind("libubsan", 0) == 0)
      GTEST_SKIP() << "built with sanitizers, which need " << library;
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"}) << dynamic.out;
}

TEST(CompleteRun, NegativeCountTouchesNoFileAndKeepsItsSign) {
  Scratch scratch;
  // The leading zero does not mean octal: "0100" has to be read as 100, not 64, as the expected
  // preamble and phase lines show.
  Outcome result = run_small(scratch.path(), {"-5", "0100"});

  EXPECT_EQ(result.status, 0);
  // The minus before "#" is matched literally, so the rates must carry the sign of the count: -5
  // files of 100 bytes count as -500 bytes.
  EXPECT_TRUE(output_matches(
      result.out, preamble(-5, 100) +
                      "creat: -5 100-byte files in  # sec = -# KB/sec\n"
                      "read: -5 100-byte files in # sec = -# KB/sec\n"
                      "delete: -5 files in # sec = -# files/sec\n"))
      << result.out;
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
}

TEST(CompleteRun, UnwritableOutputIsAFailure) {
  Scratch scratch;
  RunOptions to_full_device;
  // Linux fails each write to /dev/full with "no space left", even though the device opens
  // normally.
  to_full_device.stdout_path = "/dev/full";
  Outcome result = run_small(scratch.path(), {"10", "100"}, to_full_device);

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "small: cannot write standard output\n");
  // Lost output does not cut the cleanup short: no numbered directory or flush file remains.
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
}

TEST(CommandLine, WrongArgumentCountPrintsUsageAndMakesNothing) {
  // Counts of 0, 1, 3 and 4 lie on both sides of the two arguments the program accepts.
  static const struct {
    std::vector<std::string> args;
  } cases[] = {{{}}, {{"10"}}, {{"10", "100", "x"}}, {{"1", "2", "3", "4"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.args.size() << " arguments");
    Scratch scratch;
    // The message carries the program word as given.
    Outcome result =
        run(scratch.path(), concat({"./bench/tool"}, c.args), {}, SMALL_BINARY);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "./bench/tool: <num files> <file size (in bytes)>\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
  }
}

TEST(CommandLine, NoWordsAtAllNamesTheProgramSmall) {
  Scratch scratch;
  Outcome result = run(scratch.path(), {}, {}, SMALL_BINARY);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kUsage);
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
}

TEST(CommandLine, SizeOutsideTheDataBlockIsRefusedBeforeAnything) {
  // -1 and 40961 sit one step outside the accepted range at either end; the two long values do not
  // fit in 32 bits.
  static const char* const sizes[] = {"-1", "40961", "99999999999",
                                      "-99999999999"};
  for (const char* size : sizes) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    Scratch scratch;
    Outcome result = run_small(scratch.path(), {"10", size});
    EXPECT_EQ(result.status, 1);
    // An exact match, so the refusal must come before even the prompt line is printed.
    EXPECT_EQ(result.out, kSizeRefused);
    EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
  }
}

TEST(Safety, LinkAtATestPathIsRefusedAndItsTargetUntouched) {
  // The victim lives in a second directory, so it never shows up in the tree of the run's own.
  Scratch scratch, elsewhere;
  write_file(elsewhere / "victim", "precious");
  ASSERT_EQ(mkdir((scratch / "d3").c_str(), 0755), 0);
  ASSERT_EQ(
      symlink((elsewhere / "victim").c_str(), (scratch / "d3/g3").c_str()), 0);

  Outcome result = run_small(scratch.path(), {"10", "100"});

  EXPECT_EQ(result.status, 1);
  // Files 0 to 2 are created first and the run stops at number 3. 40 is ELOOP on Linux, the error
  // for opening a link that must not be followed.
  EXPECT_EQ(result.out,
            preamble(10, 100) + "small: create 3(d3/g3) failed -1 40\n");
  EXPECT_EQ(read_file(elsewhere / "victim"), "precious");
  // d3/g3 is the link itself, still in place; the flush file was finished before the create phase
  // and stays too.
  EXPECT_EQ(tree(scratch.path()),
            expected_tree(concat(test_files(0, 2), {"d3/g3"}), true));
}

TEST(Safety, LinkAtTheFlushFileIsRefusedAndItsTargetUntouched) {
  Scratch scratch, elsewhere;
  write_file(elsewhere / "victim", "precious");
  ASSERT_EQ(
      symlink((elsewhere / "victim").c_str(), (scratch / "FLUSH_TMP").c_str()),
      0);

  Outcome result = run_small(scratch.path(), {"10", "100"});

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, std::string(kFlushCreateFailed) +
                            " (Too many levels of symbolic links)\n");
  EXPECT_EQ(read_file(elsewhere / "victim"), "precious");
  // The entry counted as the flush file here is the planted link. All hundred directories are
  // present, so they are made before the flush file is opened.
  EXPECT_EQ(tree(scratch.path()), expected_tree({}, true));
}

// Runs stopped after the create phase, so what it made can be examined.
using StoppedRun = TracedTest;

TEST_F(StoppedRun, CallersUmaskIsRespected) {
  Scratch scratch;
  RunOptions group_may_read;
  group_may_read.umask = 027;
  run_through_create_phase(scratch, 3, group_may_read);

  // Directories come out as 0777 & ~027 = 0750. The files show 0700, so they are requested without
  // group or other bits, as 0777 would have given 0750 here as well.
  EXPECT_EQ(file_mode(scratch / "d0"), 0750u);
  EXPECT_EQ(file_mode(scratch / "d99"), 0750u);
  EXPECT_EQ(file_mode(scratch / "d1/g1"), 0700u);
  EXPECT_EQ(file_mode(scratch / "FLUSH_TMP"), 0700u);
}

TEST_F(StoppedRun, LeftoversOfAnInterruptedRunAreWrittenAnew) {
  Scratch scratch;
  ASSERT_EQ(mkdir((scratch / "d7").c_str(), 0755), 0);
  // Much longer than the 100 bytes the run writes, so any old content that survived would show in
  // the size and the text.
  write_file(scratch / "d7/g7", std::string(50000, 'x'));
  write_file(scratch / "FLUSH_TMP", "left by an interrupted run");

  run_through_create_phase(scratch, 10);

  // Truncated, not appended to: exactly what this run wrote.
  EXPECT_EQ(read_file(scratch / "d7/g7"), std::string(100, '\0'));
  EXPECT_EQ(file_size(scratch / "FLUSH_TMP"), kFlushFileBytes);
  // Reads only the first 64 bytes, since the whole file is 1,638,400,000 bytes long.
  EXPECT_EQ(read_file(scratch / "FLUSH_TMP", 64), std::string(64, '\xC5'));
  EXPECT_EQ(tree(scratch.path()), expected_tree(test_files(0, 9), true));
}

TEST(Preparation, FullFileSystemStopsWithTheErrorAndNoFlushFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Scratch scratch;
  std::string mount_point = scratch / "fs";
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  // 64M has room for the directories but for fewer than 4096 of the 100,000 flush blocks, so
  // writing the flush file must run out of space.
  Outcome mounted = run(scratch.path(), {"mount", "-t", "tmpfs", "-o",
                                         "size=64M", "tmpfs", mount_point});
  if (mounted.status != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << mounted.err;

  Outcome result = run_small(mount_point, {"10", "100"});
  // Listed before unmounting, because the contents of a tmpfs vanish with the mount. The unmount
  // then precedes the checks, so that the scratch directory can be removed when the test ends.
  std::vector<std::string> left = tree(mount_point);
  Outcome unmounted = run(scratch.path(), {"umount", mount_point});

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            std::string(kFlushCreateFailed) + " (No space left on device)\n");
  // The partly written flush file is removed on this failure, while the directories stay behind.
  EXPECT_EQ(left, expected_tree({}, false));
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
}
