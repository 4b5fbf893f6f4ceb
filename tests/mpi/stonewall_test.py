"""Tests of small-mpi's long-phase options, run with mpirun on this machine:
--stonewall with its wear-out (one rank slowed by strace), --timeline with a
stall injected on one rank, the lines of --stall in the file calls and in
the waits between the phases (a rank stopped or held back by strace), with
--abort-on-stall the end of a job that stalls, their refusals, and jobs of
many ranks in every cache mode.

Run one class per ctest entry: python3 stonewall_test.py CLASS. The exit
status is 77 (ctest's skip) when every test of the class was skipped."""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import strace_lines  # noqa: E402
from mpi_harness import (JOB_SECONDS, PHASES, SMALL_MPI,  # noqa: E402
                         MpiTest,
                         cache_lines, flush_note, Job, layout_line, matches,
                         needs_mpi, preamble, rank_tree, ranks_lines,
                         rate_lines, run_named)

RATE = re.compile(r"^(creat|read|delete): (-?\d+) .*in +(\S+) sec = ", re.M)
STONEWALL = re.compile(
    r"stonewall creat: ([0-9]+\.[0-9]{3}) sec, ([0-9]+) files = "
    r"([0-9]+\.[0-9]) files/sec, ([0-9]+) to ([0-9]+) per rank, wear-out to "
    r"([0-9]+) per rank in (-?[0-9]+\.[0-9]{3}) sec\n")
TIMELINE_HEADER = "phase,start_sec,end_sec,files,ranks_working"
# A test file's path in a trace: the open or unlink of the phases, not the
# page-cache step's (whose opens carry O_CLOEXEC).
CREATED = re.compile(r'openat\(AT_FDCWD, "(d\d+/g[0-9.]+)", O_RDWR\|O_CREAT')
READ = re.compile(r'openat\(AT_FDCWD, "(d\d+/g[0-9.]+)", O_RDONLY\|'
                  r'O_NOFOLLOW\) += ')
UNLINKED = re.compile(r'unlink\("(d\d+/g[0-9.]+)"\) += 0')


def on_tmpfs(test):
    """Moves a test's work directory to a tmpfs where there is one: on a
    loaded disk an fsync alone may take as long as the delays injected."""
    if os.access("/dev/shm", os.W_OK):
        fast = tempfile.mkdtemp(prefix="small-mpi-stonewall-",
                                dir="/dev/shm")
        test.addCleanup(shutil.rmtree, fast, ignore_errors=True)
        test.work = os.path.realpath(fast)


def found(pattern, lines):
    return [m.group(1) for m in map(pattern.search, lines) if m]


def paths(count, dirs=100, suffix=""):
    """The paths of files 0 ... count - 1 in their tree."""
    return sorted("d%d/g%d%s" % (i % dirs, i, suffix) for i in range(count))


def main_thread(threads):
    """Of a rank's traces by thread, the main thread's calls: the one that
    made the test files."""
    for lines in threads.values():
        found = strace_lines.calls(lines)
        if any(CREATED.search(c.line) for c in found):
            return found
    raise AssertionError("no trace of a thread that made test files")


def before_the_limit(calls, limit):
    """From a rank's main thread, traced whole with -ttt -T: the start of
    its first create and the end of the last create it made before its
    limit. Its limit runs from a moment after the end of its last call
    before that first create, so each create begun within `limit` of that
    end lies before the limit; the wear-out's creates begin after it."""
    first = next(k for k, c in enumerate(calls) if CREATED.search(c.line))
    limit_from = calls[first - 1].time + calls[first - 1].took
    last_end, open_create = None, False
    for found in calls[first:]:
        if CREATED.search(found.line):
            if found.time >= limit_from + limit:
                break
            open_create = True
        elif found.name == "close" and open_create:
            last_end, open_create = found.time + found.took, False
    return calls[first].time, last_end


def without_stonewall_line(test, job):
    """Rank 0's output less the stonewall line, which must follow the
    ranks lines, and that line."""
    lines = job.out.splitlines(keepends=True)
    at = [k for k, line in enumerate(lines)
          if line.startswith("stonewall creat: ")]
    test.assertEqual(len(at), 1, job)
    test.assertTrue(lines[at[0] - 1].startswith("ranks delete: "), job)
    return "".join(lines[:at[0]] + lines[at[0] + 1:]), lines[at[0]]


@needs_mpi
class StonewallTest(MpiTest):
    """The limit reached: one rank slowed, the wear-out, the files of the
    read and delete phases; and a limit not reached."""

    def setUp(self):
        super().setUp()
        on_tmpfs(self)

    def test_a_slowed_rank_wears_out_to_the_most_any_rank_made(self):
        # Every rank's fsyncs take a millisecond more, rank 2's first 40
        # take 50 ms: by the limit of 1 s it has made at most 21 files,
        # the others hundreds, and none the 100000 of the command line.
        # The read and delete phases then work on exactly the files made,
        # in each layout, shifted or not.
        watch = ["--seccomp-bpf", "-e", "trace=openat,fsync,unlink"]
        straced = {r: watch + ["-e", "inject=fsync:delay_enter=1ms"]
                   for r in (0, 1, 3)}
        straced[2] = watch + ["-e", "inject=fsync:delay_enter=50ms:"
                              "when=1..40"]
        cases = [([], 0, False, 100), (["--shift", "1"], 1, False, 100),
                 (["--shared", "--dirs", "7", "--shift", "1"], 1, True, 7)]
        for options, shift, shared, dirs in cases:
            with self.subTest(options=options):
                csv = self.path("ranks.csv")
                job = self.mpirun(4, ["--stonewall", "1", "--no-flush",
                                      "--ranks-csv", csv] + options +
                                  ["100000", "100"], self.wrapper(straced))
                self.assertEqual(job.status, 0, job)
                rest, line = without_stonewall_line(self, job)
                figures = STONEWALL.fullmatch(line)
                self.assertIsNotNone(figures, job)
                limit, files, rate, least, most, worn, wear_out = (
                    figures.groups())
                files, least, most, worn = map(int, (files, least, most,
                                                     worn))
                # The job's seconds at the limit: at least the limit.
                limit = float(limit)
                self.assertGreaterEqual(limit, 1.0, job)
                self.assertLessEqual(least, 21, job)
                self.assertGreater(most, least, job)
                self.assertEqual(worn, most)
                self.assertTrue(least + 3 * most >= files >= 3 * least + most,
                                job)
                self.assertAlmostEqual(float(rate), files / limit,
                                       delta=files / limit * 0.0005 / limit +
                                       0.05)
                # The banner gives the command line's count as the most
                # there may be; the rate lines count the files made, the
                # most of every rank.
                total = 4 * most
                self.assertTrue(matches(rest, preamble(
                    400000, 100, "warm", layout_line(shared, dirs),
                    at_most=True) +
                    rate_lines(total, 100) + ranks_lines(4) +
                    cache_lines("warm", total)), job)
                # The wear-out takes the rest of the phase's seconds.
                creat_seconds = float(RATE.findall(job.out)[0][2])
                self.assertAlmostEqual(limit + float(wear_out), creat_seconds,
                                       delta=0.0011)
                rows = self.read_csv(csv)
                self.assertEqual({r["count"] for r in rows}, {str(most)})
                for rank in range(4):
                    def files_of(steps):
                        owner = (rank + steps * shift) % 4
                        return paths(most, dirs, ".%d" % owner if shared
                                     else "")
                    trace = self.trace(rank)
                    self.assertEqual(sorted(found(CREATED, trace)),
                                     files_of(0))
                    self.assertEqual(sorted(found(READ, trace)), files_of(1))
                    self.assertEqual(sorted(found(UNLINKED, trace)),
                                     files_of(2))
                self.assertEqual(self.tree(), [])
                self.clear_work()

    def test_the_limits_seconds_cover_every_ranks_creates_before_it(self):
        # 8 ranks on 2 processors, every one traced whole: the barrier
        # releases them one after another, so their limits begin at
        # different moments, and the limit's seconds are the job's, as a
        # phase's are, from the first rank's release to the last rank's
        # stop at its limit.
        ranks, limit = 8, 0.5
        command = self.mpirun_command(
            ranks, ["--stonewall", str(limit), "--no-flush", "100000", "0"],
            self.wrapper({rank: ["-ttt", "-T"] for rank in range(ranks)}))
        command[1:1] = ["--cpu-set", "0,1", "--bind-to", "core"]
        job = self.run_job(command)
        self.assertEqual(job.status, 0, job)
        _, line = without_stonewall_line(self, job)
        figures = STONEWALL.fullmatch(line)
        self.assertIsNotNone(figures, job)
        seconds, files, rate = (float(figures.group(1)),
                                int(figures.group(2)),
                                float(figures.group(3)))
        spans = [before_the_limit(main_thread(self.trace_so_far(rank)),
                                  limit) for rank in range(ranks)]
        span = max(end for _, end in spans) - min(begin for begin, _ in spans)
        # "%.3f" rounds to half a millisecond.
        self.assertGreaterEqual(seconds, span - 0.0005, (spans, job))
        self.assertGreaterEqual(seconds, limit, job)
        # The rate is of the unrounded seconds; the wear-out takes the rest
        # of the creat line's seconds.
        self.assertAlmostEqual(rate, files / seconds, delta=files / seconds *
                               0.0005 / seconds + 0.05)
        creat_seconds = float(RATE.findall(job.out)[0][2])
        self.assertAlmostEqual(seconds + float(figures.group(7)),
                               creat_seconds, delta=0.0011)
        self.assertEqual(self.tree(), [])

    def test_ranks_waiting_for_the_slowest_are_not_said_to_hang(self):
        # Rank 2's create of file 3 is held 3 s, past the limit of 1 s: the
        # other ranks make their 2000 files or stop at their limits, and
        # wait for it in the one collective between the two loops, longer
        # than --stall 1. Only the held call is said to hang; the waiting
        # ranks' counts do not move, but none of their file calls is
        # waited for.
        held = ["--seccomp-bpf", "-e", "trace=openat", "-P", "d3/g3",
                "-e", "inject=openat:delay_enter=3s:when=1"]
        job = self.mpirun(4, ["--stonewall", "1", "--stall", "1",
                              "--no-flush", "2000", "0"],
                          self.wrapper({2: held}))
        self.assertEqual(job.status, 0, job)
        file_lines = re.findall(r"^small-mpi: rank \d+: (?:create|read|"
                                r"delete) \d+\(.*\n", job.err, re.M)
        file = "small-mpi: rank 2: create 3(d3/g3)"
        self.assertEqual(len(file_lines), 2, job)
        self.assertEqual(file_lines[0], file + " has not returned for 1 s\n")
        self.assertRegex(file_lines[1], "^" + re.escape(file) +
                         r" returned after [0-9]+\.[0-9] s\n$")
        figures = STONEWALL.fullmatch(without_stonewall_line(self, job)[1])
        self.assertIsNotNone(figures, job)
        self.assertLessEqual(int(figures.group(4)), 4, job)
        self.assertEqual(self.tree(), [])

    def test_a_count_reached_first_says_not_reached(self):
        job = self.mpirun(3, ["--stonewall", "1000", "--no-flush", "200",
                              "100"])
        self.assertEqual(job.status, 0, job)
        rest, line = without_stonewall_line(self, job)
        self.assertTrue(matches(rest, preamble(600, 100, "warm",
                                               at_most=True) +
                                rate_lines(600, 100) + ranks_lines(3) +
                                cache_lines("warm", 600)), job)
        self.assertRegex(line, r"^stonewall creat: not reached, 600 files in "
                         r"[0-9]+\.[0-9]{3} sec\n$")
        self.assertEqual(self.tree(), [])


@needs_mpi
class LongPhaseCommandLineTest(MpiTest):
    """The options' refusals, before anything is made."""

    def test_values_out_of_range_are_refused_naming_the_option(self):
        stonewall = "small-mpi: --stonewall must be a number of seconds " \
            "above 0\n"
        interval = "small-mpi: --interval must be a decimal number of " \
            "seconds, 0.001 or more\n"
        stall = "small-mpi: --stall must be a number of seconds, 0 to turn " \
            "the watch off\n"
        cases = [(["--stonewall", "0"], stonewall),
                 (["--stonewall", "-1"], stonewall),
                 (["--stonewall", "x"], stonewall),
                 (["--stonewall", "1e3"], stonewall),
                 (["--stonewall", "."], stonewall),
                 (["--interval", "0"], interval),
                 (["--interval", "0.0"], interval),
                 (["--interval", "1e-7"], interval),
                 (["--stall", "-1"], stall),
                 (["--stall", "10s"], stall)]
        for args, message in cases:
            with self.subTest(args=args):
                job = self.mpirun(3, args + ["10", "100"])
                self.assertEqual((job.status, job.out), (1, message), job)
                self.assertEqual(self.tree(), [])

    def test_a_timeline_that_cannot_be_written_is_refused_first(self):
        timeline = self.path("missing", "timeline.csv")
        job = self.mpirun(3, ["--timeline", timeline, "10", "100"])
        self.assertEqual(job.status, 1, job)
        self.assertEqual(job.out, "small-mpi: rank 0: cannot write %s: No "
                         "such file or directory\n" % timeline)
        self.assertEqual(self.tree(), [])


def read_timeline(test, path):
    """The timeline's rows by phase: [(start, end, files, ranks_working)]."""
    with open(path) as stream:
        lines = stream.read().splitlines()
    test.assertEqual(lines[0], TIMELINE_HEADER)
    phases = {}
    for line in lines[1:]:
        phase, start, end, files, working = line.split(",")
        test.assertRegex(start + "," + end, r"^\d+\.\d{6},\d+\.\d{6}$")
        phases.setdefault(phase, []).append(
            (float(start), float(end), int(files), int(working)))
    return phases


@needs_mpi
class TimelineTest(MpiTest):
    """The timeline of a job with one rank stalled for 1 s in its create
    phase."""

    def setUp(self):
        super().setUp()
        on_tmpfs(self)

    def test_sums_cover_and_show_a_stalled_rank(self):
        timeline, csv = self.path("timeline.csv"), self.path("ranks.csv")
        stalled = ["-P", "d50/g1050", "-e", "trace=openat",
                   "-e", "inject=openat:delay_enter=1s:when=1"]
        job = self.mpirun(4, ["--timeline", timeline, "--interval", "0.05",
                              "--no-flush", "--ranks-csv", csv, "2000", "100"],
                          self.wrapper({1: stalled}))
        self.assertEqual(job.status, 0, job)
        phases = read_timeline(self, timeline)
        self.assertEqual(list(phases), list(PHASES))
        rows = self.read_csv(csv)
        for phase in PHASES:
            with self.subTest(phase=phase):
                intervals = phases[phase]
                self.assertEqual(sum(files for _, _, files, _ in intervals),
                                 8000)
                for k, (start, end, _, working) in enumerate(intervals):
                    self.assertAlmostEqual(start, 0.05 * k, delta=1e-6)
                    self.assertAlmostEqual(end, 0.05 * (k + 1), delta=1e-6)
                    self.assertLessEqual(working, 4)
                self.assertEqual(intervals[0][3], 4)
                working = [w for _, _, _, w in intervals]
                self.assertEqual(working, sorted(working, reverse=True))
                self.assertGreaterEqual(working[-1], 1)
                # From the start to the slowest rank's end, and no further.
                slowest = max(float(r["seconds"]) for r in rows
                              if r["phase"] == phase)
                self.assertGreaterEqual(intervals[-1][1], slowest)
                self.assertLess(intervals[-1][0], slowest + 0.5)
        # The stall: at least half a second of intervals in which the job
        # completed nothing while a rank was still at work; none in the
        # phases without it.
        def longest_stall(intervals):
            longest = run = 0
            for _, _, files, working in intervals:
                run = run + 1 if files == 0 and working > 0 else 0
                longest = max(longest, run)
            return longest
        self.assertGreaterEqual(longest_stall(phases["creat"]), 10, phases)
        self.assertGreaterEqual(phases["creat"][-1][1], 1.0)
        self.assertEqual(self.tree(), [])


@needs_mpi
class StallTest(MpiTest):
    """--stall: the two lines of a rank whose file call hangs, and none
    where none does."""

    def setUp(self):
        super().setUp()
        on_tmpfs(self)

    def stall_lines(self, err):
        return [line for line in err.splitlines(keepends=True)
                if "has not returned" in line or "returned after" in line]

    def test_a_call_delayed_3_s_is_said_to_hang_then_to_return(self):
        # (phase, options, the file, its call held on rank 1: the read
        # phase's open of its first file is the fourth of that name, after
        # the create's and the two counts of the step before it)
        cases = [("create", [], "d55/g1055",
                  ["-e", "trace=openat", "-e",
                   "inject=openat:delay_enter=3s:when=1"]),
                 ("delete", ["--shift", "1"], "d55/g1055",
                  ["-e", "trace=unlink", "-e",
                   "inject=unlink:delay_enter=3s:when=1"]),
                 ("read", [], "d0/g0",
                  ["-e", "trace=openat", "-e",
                   "inject=openat:delay_enter=3s:when=4"])]
        for phase, options, path, delay in cases:
            with self.subTest(phase=phase, path=path):
                job = self.mpirun(3, ["--stall", "1", "--no-flush"] +
                                  options + ["2000", "0"],
                                  self.wrapper({1: ["-P", path] + delay}))
                self.assertEqual(job.status, 0, job)
                lines = self.stall_lines(job.err)
                self.assertEqual(len(lines), 2, job)
                file = "small-mpi: rank 1: %s %s(%s)" % (
                    phase, path.split("/g")[1], path)
                self.assertEqual(lines[0], file + " has not returned for "
                                 "1 s\n")
                returned = re.fullmatch(re.escape(file) + r" returned after "
                                        r"([0-9]+\.[0-9]) s\n", lines[1])
                self.assertIsNotNone(returned, job)
                self.assertGreaterEqual(float(returned.group(1)), 2.8)
                self.assertLess(float(returned.group(1)), 6)
                self.assertEqual(self.tree(), [])
                self.trace(1)

    def test_no_line_without_a_stall(self):
        # 5 s: a rank of a machine at load 100 may wait a second for a
        # processor, which is no stall of the file system's.
        job = self.mpirun(3, ["--stall", "5", "--no-flush", "2000", "0"])
        self.assertEqual(job.status, 0, job)
        self.assertEqual(self.stall_lines(job.err), [])
        self.assertEqual(self.tree(), [])


# The lines of the stall watch of a wait among ranks (the waits' watch).
WAIT_LINE = re.compile(r"^small-mpi: rank \d+: (?:.* not arrived for [0-9.]+ "
                       r"s |every rank has arrived, .* s |the wait )")
HOST = socket.gethostname()
# A stall line of 1 s comes well within this of the job's start, even on a
# loaded machine; one that does not has not come.
LINE_SECONDS = 180
TMPFS_NOTE = ("note: the test files are on a tmpfs, which keeps files in "
              "memory only: their pages stay cached whatever is done\n")


@needs_mpi
class WaitStallTest(MpiTest):
    """--stall over the waits between the phases: after --stall seconds the
    rank that speaks for a wait (rank 0, or rank 1 where rank 0 has not
    arrived, or the lowest rank of another node where neither has) says
    which ranks have not arrived and where the job waits, then that the
    wait ended; with --abort-on-stall that line, or a file call's, ends the
    job with status 1."""

    def setUp(self):
        super().setUp()
        on_tmpfs(self)

    def start(self, ranks, args, straced):
        """Starts a job as mpirun would, its standard error into a file
        that err_so_far reads while it runs."""
        self.err_path = self.path("stderr")
        with open(self.err_path, "w") as err:
            process = subprocess.Popen(
                self.mpirun_command(ranks, args, self.wrapper(straced)),
                cwd=self.work, env=self.env, stdout=subprocess.PIPE,
                stderr=err, text=True, start_new_session=True)
        process.deadline = time.monotonic() + JOB_SECONDS
        self.addCleanup(self.kill_job, process)
        return process

    def err_so_far(self):
        with open(self.err_path) as err:
            return err.read()

    def wait_for_line(self, process, line):
        """Waits for `line` on the job's standard error; a job that ends
        first, or a line that has not come within LINE_SECONDS, fails the
        test."""
        deadline = time.monotonic() + LINE_SECONDS
        while line not in self.err_so_far():
            if process.poll() is not None:
                self.fail("the job ended first: %r" % self.finish(process))
            if time.monotonic() > deadline:
                self.kill_job(process)
                self.fail("no %r within %d s:\n%s" % (
                    line, LINE_SECONDS, self.err_so_far()))
            time.sleep(0.05)

    def finish(self, process):
        try:
            out, _ = process.communicate(
                timeout=max(0, process.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.kill_job(process)
            self.fail("the job did not end within %d s:\n%s" % (
                JOB_SECONDS, self.err_so_far()))
        return Job(process.returncode, out, self.err_so_far())

    def stopped_thread(self, rank):
        """The thread of a rank that strace stopped, or None."""
        for thread, lines in self.trace_so_far(rank).items():
            if any("--- stopped by SIGSTOP ---" in line for line in lines):
                return thread
        return None

    def lines_at(self, err, where):
        """The waits' lines about the wait `where`, in order."""
        hung = re.compile(r"^small-mpi: rank \d+: .* for [0-9.]+ s %s\n$" %
                          re.escape(where))
        ended = " the wait %s ended after " % where
        return [line for line in err.splitlines(keepends=True)
                if WAIT_LINE.match(line) and (hung.match(line) or
                                              ended in line)]

    def assert_ended(self, line, speaker, where, least):
        ended = re.fullmatch(r"small-mpi: rank %d: the wait %s ended after "
                             r"([0-9]+\.[0-9]) s\n" % (speaker,
                                                       re.escape(where)),
                             line)
        self.assertIsNotNone(ended, line)
        self.assertGreaterEqual(float(ended.group(1)), least)

    def test_a_stopped_rank_is_named_where_the_job_waits_until_let_go(self):
        # A rank stopped by strace at a chosen call never arrives at the
        # next wait until the test lets it go, once the line that names it
        # is out. Where rank 0 is the one stopped, rank 1 speaks.
        n = 200
        unlink = ["-P", "d7/g7", "-e", "trace=unlink",
                  "-e", "inject=unlink:signal=SIGSTOP:when=1"]
        stonewall = ["-P", "d3/g3", "-e", "trace=openat",
                     "-e", "inject=openat:signal=SIGSTOP:when=1"]
        # The count of the cached pages after the create phase (the file's
        # second open): the others wait at the read phase's barrier.
        count = ["-P", "d7/g7", "-e", "trace=openat",
                 "-e", "inject=openat:signal=SIGSTOP:when=2"]
        # The flush pass after the create phase: the flush file's second
        # open. Its ranks wait for the node's flusher at the node's barrier.
        flush = ["-P", "FLUSH_TMP", "-e", "trace=openat",
                 "-e", "inject=openat:signal=SIGSTOP:when=2"]
        cases = [
            (2, unlink, ["--no-flush"], 0, "at the end of the delete phase"),
            (0, unlink, ["--no-flush"], 1, "at the end of the delete phase"),
            (1, stonewall, ["--no-flush", "--stonewall", "0.5"], 0,
             "at the create phase's stonewall"),
            (2, count, [], 0, "before the read phase"),
            (0, flush, ["--flush-dir", self.aside], 1,
             "after the create phase"),
        ]
        for stopped, stop, options, speaker, where in cases:
            with self.subTest(stopped=stopped, where=where):
                hung = ("small-mpi: rank %d: rank %d (%s) has not arrived "
                        "for 1 s %s\n" % (speaker, stopped, HOST, where))
                process = self.start(3, ["--stall", "1"] + options +
                                     [str(n), "0"], {stopped: stop})
                self.wait_for_line(process, hung)
                os.kill(self.stopped_thread(stopped), signal.SIGCONT)
                job = self.finish(process)
                self.assertEqual(job.status, 0, job)
                lines = self.lines_at(job.err, where)
                self.assertEqual(lines[:1], [hung], job)
                self.assertEqual(len(lines), 2, job)
                self.assert_ended(lines[1], speaker, where, 1.0)
                if "--stonewall" not in options:
                    cache = "flush-file" if "--flush-dir" in options \
                        else "warm" if "--no-flush" in options else "evict"
                    self.assertTrue(matches(job.out, preamble(
                        3 * n, 0, cache) + rate_lines(3 * n, 0) +
                        ranks_lines(3) + cache_lines(cache, 3 * n) +
                        (TMPFS_NOTE if cache != "warm" else "")), job)
                self.assertEqual(self.tree(), [])
                self.trace(stopped)
                self.clear_work()

    def test_a_rank_held_back_on_another_node_is_named_by_that_node(self):
        # Ranks 0 and 1, node-a's, are held 5 s at a file call of their
        # delete phase: rank 2, node-b's lowest, names them.
        held = ["--seccomp-bpf", "-P", "d7/g7", "-e", "trace=unlink", "-e",
                "inject=unlink:delay_enter=5s:when=1"]
        job = self.mpirun_on_two_nodes(2, ["--no-flush", "--stall", "1",
                                           "100", "0"],
                                       self.wrapper({0: held, 1: held}))
        self.assertEqual(job.status, 0, job)
        where = "at the end of the delete phase"
        lines = self.lines_at(job.err, where)
        self.assertEqual(lines[:1], ["small-mpi: rank 2: ranks 0-1 (%s) have "
                                     "not arrived for 1 s %s\n" % (HOST,
                                                                   where)],
                         job)
        self.assertEqual(len(lines), 2, job)
        self.assert_ended(lines[1], 2, where, 1.0)
        self.assertEqual(self.tree(), [])

    def test_the_trees_mkdir_is_watched_on_the_rank_and_in_the_wait(self):
        # Rank 1's mkdir of its tree takes 5 s: its watcher says so, and
        # rank 0, which waits for it, says who and where.
        held = ["--seccomp-bpf", "-P", "rank.1", "-e", "trace=mkdir", "-e",
                "inject=mkdir:delay_enter=5s:when=1"]
        job = self.mpirun(3, ["--no-flush", "--stall", "1", "10", "0"],
                          self.wrapper({1: held}))
        self.assertEqual(job.status, 0, job)
        where = "while the trees are made"
        lines = self.lines_at(job.err, where)
        self.assertEqual(lines[:1], ["small-mpi: rank 0: rank 1 (%s) has not "
                                     "arrived for 1 s %s\n" % (HOST, where)],
                         job)
        self.assertEqual(len(lines), 2, job)
        self.assert_ended(lines[1], 0, where, 1.0)
        own = [line for line in job.err.splitlines(keepends=True)
               if line.startswith("small-mpi: rank 1: mkdir rank.1 ")]
        self.assertEqual(own[:1], ["small-mpi: rank 1: mkdir rank.1 has not "
                                   "returned for 1 s\n"], job)
        self.assertEqual(len(own), 2, job)
        self.assertRegex(own[1], r"^small-mpi: rank 1: mkdir rank\.1 "
                         r"returned after ([5-9]|[1-9][0-9])\.[0-9] s\n$")
        self.assertEqual(self.tree(), [])

    def test_abort_on_stall_ends_a_job_that_waits_with_the_line(self):
        # Rank 2 is stopped at its 8th file's unlink, for good: rank 0's
        # line is the job's failure, on standard output, the job ends with
        # status 1, and what was made stays, as after any failure (the
        # launcher lets the stopped rank go on for a moment before it ends
        # it, so it may delete a few files more).
        n = 200
        stop = ["-P", "d7/g7", "-e", "trace=unlink",
                "-e", "inject=unlink:signal=SIGSTOP:when=1"]
        process = self.start(4, ["--no-flush", "--stall", "1",
                                 "--abort-on-stall", str(n), "0"], {2: stop})
        job = self.finish(process)
        self.assertEqual(job.status, 1, job)
        line = ("small-mpi: rank 0: rank 2 (%s) has not arrived for 1 s at "
                "the end of the delete phase\n" % HOST)
        self.assertTrue(matches(job.out, preamble(4 * n, 0, "warm") + "".join(
            rate_lines(4 * n, 0).splitlines(keepends=True)[:2]) + line), job)
        self.assertEqual([x for x in job.err.splitlines(keepends=True)
                          if WAIT_LINE.match(x)], [], job)
        left = self.tree()
        files = [int(re.search(r"/g(\d+)$", entry).group(1))
                 for entry in left if re.match(r"rank\.2/d\d+/g", entry)]
        first = min(files, default=n)
        self.assertGreaterEqual(first, 8, left)
        self.assertEqual(left, sorted(
            rank_tree(0, []) + rank_tree(1, []) +
            rank_tree(2, range(first, n)) + rank_tree(3, [])))
        # The stopped rank is gone with the job.
        thread = self.stopped_thread(2)
        self.assertIsNotNone(thread)
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            with open("/proc/%d/cmdline" % thread) as command:
                self.assertNotIn("small-mpi", command.read())
        self.trace(2)

    def test_abort_on_stall_ends_a_job_whose_every_call_hangs(self):
        # Every rank's open of its file 1055 is held 60 s: no rank reaches
        # a wait, and each watcher alone can tell; the first to see its
        # call hang ends the job.
        held = ["--seccomp-bpf", "-P", "d55/g1055", "-e", "trace=openat",
                "-e", "inject=openat:delay_enter=60s:when=1"]
        job = self.mpirun(3, ["--no-flush", "--stall", "1",
                              "--abort-on-stall", "2000", "0"],
                          self.wrapper({r: held for r in range(3)}))
        self.assertEqual(job.status, 1, job)
        first = preamble(6000, 0, "warm")
        self.assertTrue(job.out.startswith(first), job)
        failures = job.out[len(first):].splitlines(keepends=True)
        self.assertGreaterEqual(len(failures), 1, job)
        for line in failures:
            self.assertRegex(line, r"^small-mpi: rank [012]: create "
                             r"1055\(d55/g1055\) has not returned for 1 s\n$")
        self.assertEqual(self.tree(), sorted(
            sum((rank_tree(r, range(1055)) for r in range(3)), [])))
        for rank in range(3):
            # The held open never returned: the job ended first.
            self.assertEqual([line for line in self.trace(rank)
                              if re.search(r'"d55/g1055".* = \d', line)],
                             [], rank)

    def test_abort_on_stall_without_a_watch_is_refused(self):
        job = self.mpirun(3, ["--stall", "0", "--abort-on-stall", "10",
                              "100"])
        self.assertEqual((job.status, job.out), (
            1, "small-mpi: --abort-on-stall needs a --stall above 0\n"), job)
        self.assertEqual(self.tree(), [])


@needs_mpi
class ManyRanksTest(MpiTest):
    """64 ranks on this machine's processors, in each cache mode."""

    def test_64_ranks_complete_with_the_totals_in_every_mode(self):
        # 64 ranks built with the sanitizers on two CPUs took longer than
        # ctest gives the test (900 s); the plain build runs them there.
        cpus = len(os.sched_getaffinity(0))
        with open(SMALL_MPI, "rb") as program:
            sanitized = b"libasan.so" in program.read()
        if sanitized and cpus < 4:
            self.skipTest("64 sanitized ranks on %d CPUs take longer than "
                          "the test's time" % cpus)
        for cache in ("evict", "flush-file", "warm"):
            with self.subTest(cache=cache):
                job = self.mpirun(64, ["--cache", cache, "20", "100"])
                self.assertEqual(job.status, 0, job)
                self.assertTrue(matches(job.out, preamble(1280, 100, cache) +
                                        rate_lines(1280, 100) +
                                        ranks_lines(64) +
                                        cache_lines(cache, 1280) +
                                        flush_note(job.out, cache)), job)
                self.assertEqual(self.tree(), [])


if __name__ == "__main__":
    run_named(sys.modules[__name__], sys.argv[1:])
