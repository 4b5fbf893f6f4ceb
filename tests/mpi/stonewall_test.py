"""Tests of small-mpi's long-phase options, run with mpirun on this machine:
--stonewall with its wear-out (one rank slowed by strace), --timeline with a
stall injected on one rank, the lines of --stall, their refusals, and jobs
of many ranks in every cache mode.

Run one class per ctest entry: python3 stonewall_test.py CLASS. The exit
status is 77 (ctest's skip) when every test of the class was skipped."""

import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import strace_lines  # noqa: E402
from mpi_harness import (PHASES, MpiTest, cache_lines,  # noqa: E402
                         flush_note, layout_line, matches, needs_mpi, preamble,
                         ranks_lines, rate_lines, run_named)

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


@needs_mpi
class ManyRanksTest(MpiTest):
    """64 ranks on this machine's processors, in each cache mode."""

    def test_64_ranks_complete_with_the_totals_in_every_mode(self):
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
    sys.exit(run_named(sys.modules[__name__], sys.argv[1:]))
