/*
 * Runs a program in a forked child, collects its two output streams and exit status in an Outcome,
 * and supplies the checks tests make on that output and on the files left on disk. The two
 * run_small variants only build an argument list and hand it to run, which forks, drains both
 * pipes and then reaps the child. A set-up call that fails in the parent throws, while one that
 * fails in the child appears as exit status 126 or 127. The tree walk passes its state to the nftw
 * callback through two file-level variables, so two walks cannot overlap.
 */
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace {

// remove deletes a file or an empty directory, so one callback serves both. A nonzero result ends
// the walk at that entry.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// The text comes from the current errno, so no other library call may come between the failure and
// this one.
void die(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// Reads both pipes to their end, so neither child stream can fill up and
// stall the child while we wait on the other.
void drain(int out_fd, int err_fd, Outcome* outcome) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome->out, &outcome->err};
  int open_count = 2;
  char chunk[4096];
  while (open_count > 0) {
    // The wait has no time limit. poll ignores entries whose descriptor is negative, which is how
    // a finished stream drops out of the set.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    for (int k = 0; k < 2; k++) {
      // A hang-up can be reported without POLLIN, so every event leads to a read, and the read
      // finds the end of the stream.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t got = read(fds[k].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[k]->append(chunk, size_t(got));
      } else {
        // End of file and a read error both finish the stream. The descriptor is closed here, so
        // run must not close the read ends again.
        close(fds[k].fd);
        fds[k].fd = -1;
        open_count--;
      }
    }
  }
}

}  // namespace

Scratch::Scratch() {
  // An empty TMPDIR counts as unset.
  const char* base = getenv("TMPDIR");
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/small-e2e-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable copy that ends in a null byte.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) die("mkdtemp");
  char resolved[PATH_MAX];
  if (!realpath(buffer.data(), resolved)) die("realpath");
  path_ = resolved;
}

Scratch::~Scratch() {
  // FTW_DEPTH visits a directory after its contents, since only an empty one can be removed.
  // FTW_PHYS keeps the walk from following links, so a link goes and its target stays.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

Outcome run(const std::string& cwd, const std::vector<std::string>& argv,
            const RunOptions& options, const std::string& file) {
  // With neither words nor a file, at throws std::out_of_range before anything is forked.
  std::string program = file.empty() ? argv.at(0) : file;
  std::vector<char*> words;
  for (const std::string& word : argv)
    words.push_back(const_cast<char*>(word.c_str()));
  // execvp needs the closing null. The other pointers borrow from argv, whose strings stay alive
  // through the exec.
  words.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) < 0 || pipe(err_pipe) < 0) die("pipe");
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    // The child leaves by _exit, so it does not flush stdio buffers or run exit handlers copied
    // from the test process. The directory changes first, so a relative stdout_path or program is
    // looked up in cwd.
    if (chdir(cwd.c_str()) < 0) _exit(126);
    umask(options.umask);
    int out_fd = out_pipe[1];
    // Without O_CREAT the redirect target must exist already. The pipe then gets no output, and
    // the Outcome's out stays empty.
    if (options.stdout_path) out_fd = open(options.stdout_path, O_WRONLY);
    if (out_fd < 0) _exit(126);
    // Both copies must be in place before the descriptors from 3 up are closed.
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // The program must meet the descriptors a shell would give it: the
    // system-call test expects its files on descriptor 3.
    close_range(3, ~0U, 0);
    // LeakSanitizer cannot run under ptrace; the unit tests check leaks.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execvp(program.c_str(), words.data());
    // Reached only when the exec failed. TracedTest::SetUp reads this 127 as a missing strace.
    _exit(127);
  }
  // While the parent holds a write end, reads never see end of file and drain would not return.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome outcome;
  // Draining comes before waitpid, because a child blocked on a full pipe would never exit.
  drain(out_pipe[0], err_pipe[0], &outcome);
  int wait_status;
  if (waitpid(child, &wait_status, 0) < 0) die("waitpid");
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return outcome;
}

Outcome run_small(const std::string& cwd, const std::vector<std::string>& args,
                  const RunOptions& options) {
  std::vector<std::string> argv = {"small"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(cwd, argv, options, SMALL_BINARY);
}

Outcome run_small_traced(const std::string& cwd,
                         const std::vector<std::string>& strace_options,
                         const std::vector<std::string>& args,
                         const RunOptions& options) {
  // strace passes the program word on as given, so put the program's
  // directory on PATH and name it "small".
  std::string binary = SMALL_BINARY;
  // For a binary /a/b/small the new PATH starts with "/a/b:".
  std::string path = binary.substr(0, binary.rfind('/')) + ":" +
                     (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  // env changes PATH for strace and its child only. Sending the trace to /dev/null keeps it out of
  // the standard error being tested.
  std::vector<std::string> argv = {"env", "PATH=" + path, "strace",   "-f",
                                   "-qq", "-o",           "/dev/null"};
  argv.insert(argv.end(), strace_options.begin(), strace_options.end());
  argv.push_back("small");
  argv.insert(argv.end(), args.begin(), args.end());
  return run(cwd, argv, options);
}

void TracedTest::SetUp() {
  Scratch scratch;
  Outcome probe =
      run(scratch.path(), {"strace", "-qq", "-o", "/dev/null", "true"});
  // A skip in SetUp returns at once and keeps the test body from running.
  if (probe.status == 127) GTEST_SKIP() << "strace is not installed";
  if (probe.status != 0)
    GTEST_SKIP() << "strace cannot trace here: " << probe.err;
}

// nftw has no argument for caller data, so the callback finds its output here. The pointer is
// valid only while tree is running.
static std::vector<std::string>* tree_sink;
static size_t tree_root_length;

static int note_entry(const char* path, const struct stat*, int, struct FTW*) {
  std::string entry = path;
  // The root itself is as long as the root length and is left out. With root /tmp/a, the entry
  // /tmp/a/d5/g5 becomes d5/g5, so root must not end in a slash.
  if (entry.size() > tree_root_length)
    tree_sink->push_back(entry.substr(tree_root_length + 1));
  return 0;
}

std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> entries;
  tree_sink = &entries;
  tree_root_length = root.size();
  nftw(root.c_str(), note_entry, 16, FTW_PHYS);
  // The order is by character, so d10 comes before d2. expected_tree sorts the same way, which
  // lets tests compare the two with ==.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> expected_tree(const std::vector<std::string>& files,
                                       bool flush) {
  std::vector<std::string> entries = files;
  for (int k = 0; k < 100; k++) entries.push_back("d" + std::to_string(k));
  if (flush) entries.push_back("FLUSH_TMP");
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string test_file(int i) {
  // File 250 is d50/g250: the hundred directories are filled in turn.
  return "d" + std::to_string(i % 100) + "/g" + std::to_string(i);
}

std::vector<std::string> test_files(int first, int last) {
  std::vector<std::string> files;
  for (int i = first; i <= last; i++) files.push_back(test_file(i));
  return files;
}

bool output_matches(const std::string& actual, const std::string& pattern) {
  static const std::string kSpecials = "\\^$.|?*+()[]{}";
  std::string expression;
  for (char c : pattern) {
    if (c == '#') {
      // The sign is part of what "#" matches, and exactly six decimals are required.
      expression += "(-?[0-9]+\\.[0-9]{6}|-?inf|-?nan)";
    } else {
      if (kSpecials.find(c) != std::string::npos) expression += '\\';
      expression += c;
    }
  }
  // regex_match must cover the whole text, so extra output before or after the pattern fails.
  return std::regex_match(actual, std::regex(expression));
}

void expect_rates_agree(const std::string& out, double bytes, double files) {
  static const std::regex kRate(
      "(creat|read|delete): .* in +([0-9.]+) sec = ([-0-9.]+) (KB|files)/sec");
  int lines = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), kRate), end; it != end;
       ++it, ++lines) {
    double seconds = std::stod((*it)[2]);
    double rate = std::stod((*it)[3]);
    // A KB is 1000 bytes here: 1,024,000 bytes in 0.5 seconds give 2048 KB/sec.
    double expected =
        (*it)[4] == "KB" ? bytes / (seconds * 1000) : files / seconds;
    SCOPED_TRACE((*it)[0].str());
    ASSERT_GT(seconds, 0);
    // The seconds printed are off by up to half a microsecond, which moves
    // the rate by its share of them; the rate printed is itself rounded to
    // the sixth decimal, which matters where a slow phase gives a rate
    // below 1 (0.155369 printed for 0.1553695).
    EXPECT_NEAR(rate, expected,
                std::abs(expected) * (1e-6 / seconds + 1e-6) + 5e-7 + 1e-12);
  }
  // A rate line the expression cannot match, such as one with inf, is not checked in the loop but
  // makes this count fall short.
  EXPECT_EQ(lines, 3);
}

double phase_seconds(const std::string& out, const std::string& phase) {
  std::smatch match;
  // The phase must start a line. It goes into the expression unescaped.
  if (!std::regex_search(
          out, match, std::regex("(^|\\n)" + phase + ": .* in +([0-9.]+) sec")))
    return -1;
  return std::stod(match[2]);
}

std::string read_file(const std::string& path, size_t limit) {
  std::string content;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) die("open " + path);
  char chunk[4096];
  ssize_t got;
  // The smaller of the two sizes keeps the last read from passing limit. A read error ends the
  // loop like end of file does.
  while (content.size() < limit &&
         (got = read(fd, chunk,
                     std::min(sizeof chunk, limit - content.size()))) > 0)
    content.append(chunk, size_t(got));
  close(fd);
  return content;
}

void write_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("create " + path);
  if (write(fd, content.data(), content.size()) != ssize_t(content.size()))
    die("write " + path);
  close(fd);
}

off_t file_size(const std::string& path) {
  struct stat st;
  // lstat describes a link itself, not its target. A missing path gives -1 instead of a throw.
  if (lstat(path.c_str(), &st) < 0) return -1;
  return st.st_size;
}

mode_t file_mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) < 0) return mode_t(-1);
  return st.st_mode & 07777;
}

std::string preamble(int n, int size) {
  return "creating a temporary file used to flush the cache: done.\n"
         "small file benchmark: " +
         std::to_string(n) + " " + std::to_string(size) + "-byte files\n";
}
