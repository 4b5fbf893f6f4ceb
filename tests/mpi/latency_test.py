"""Tests of small-mpi --latency and --latency-csv, run with mpirun on this
machine: the three latency lines, the buckets' CSV against the job's files,
one slowed file seen in the read phase's maximum only, and the output
without --latency left as it was.

Run one class per ctest entry: python3 latency_test.py CLASS. The exit
status is 77 (ctest's skip) when every test of the class was skipped."""

import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mpi_harness import (PHASES, USAGE, MpiTest, cache_lines,  # noqa: E402
                         matches, needs_mpi, preamble, ranks_lines, rate_lines,
                         run_named)

LATENCY_CSV_HEADER = "phase,low_us,high_us,count"
FIGURE = r"[0-9]+\.[0-9]"
LATENCY = re.compile(
    r"latency (\w+): usec min (%s) p50 (%s) p90 (%s) p99 (%s) "
    r"p99.9 (%s|-) max (%s)\n" % ((FIGURE,) * 6))
# The slowed open: far more than any file takes here otherwise, also at
# load 100 beside another suite, where a create with its fsync once took
# 116 ms (and on a busy disk up to 2 s).
DELAY_US = 5000000


def latency_figures(lines):
    """The figures of the three latency lines, by phase: each as a float,
    p99.9 None where it is "-"; None if the lines are not the three."""
    found = {}
    for line in lines:
        match = LATENCY.fullmatch(line)
        if not match:
            return None
        figures = [None if f == "-" else float(f) for f in match.groups()[1:]]
        found[match.group(1)] = dict(zip(
            ("min", "p50", "p90", "p99", "p99.9", "max"), figures))
    return found if list(found) == list(PHASES) else None


class LatencyTest(MpiTest):
    """Jobs on a tmpfs where there is one: a create's fsync on a loaded
    disk may by itself take as long as the delay the test injects."""

    def setUp(self):
        super().setUp()
        if os.access("/dev/shm", os.W_OK):
            fast = tempfile.mkdtemp(prefix="small-mpi-latency-",
                                    dir="/dev/shm")
            self.addCleanup(shutil.rmtree, fast, ignore_errors=True)
            self.work = os.path.realpath(fast)

    def warm_output(self, job, ranks, total, size):
        """Rank 0's output of a complete --no-flush job with --latency,
        to the letter: the latency lines right after the ranks lines and
        before the cache lines. Returns the latency figures."""
        self.assertEqual(job.status, 0, job)
        lines = job.out.splitlines(keepends=True)
        self.assertTrue(matches("".join(lines[:9]), preamble(
            total, size, "warm") + rate_lines(total, size) +
            ranks_lines(ranks)), job)
        self.assertTrue(matches("".join(lines[12:]), cache_lines(
            "warm", max(total, 0))), job)
        figures = latency_figures(lines[9:12])
        self.assertIsNotNone(figures, job)
        return figures

    def read_latency_csv(self, path):
        """The rows as (phase, low, high, count), the edges in whole
        nanoseconds as the three decimals give them exactly."""
        with open(path) as stream:
            lines = stream.read().splitlines()
        self.assertEqual(lines[0], LATENCY_CSV_HEADER)
        rows = []
        for line in lines[1:]:
            phase, low, high, count = line.split(",")
            self.assertRegex(low + "," + high, r"^\d+\.\d{3},\d+\.\d{3}$")
            rows.append((phase, int(low.replace(".", "")),
                         int(high.replace(".", "")), int(count)))
        return rows

    def assert_buckets(self, rows, files):
        """Per phase, in the order of the phases: buckets in ascending
        order that neither overlap nor are empty, their counts summing to
        the job's files."""
        self.assertEqual([r[0] for r in rows],
                         sorted((r[0] for r in rows), key=PHASES.index))
        for phase in PHASES:
            with self.subTest(phase=phase):
                mine = [r[1:] for r in rows if r[0] == phase]
                self.assertEqual(sum(count for _, _, count in mine), files)
                for (low, high, count), following in zip(mine, mine[1:] +
                                                         [None]):
                    self.assertLess(low, high)
                    self.assertGreater(count, 0)
                    if following:
                        self.assertLessEqual(high, following[0])

    def assert_extremes_in_buckets(self, figures, rows):
        """The printed minimum lies in the lowest bucket, the maximum in
        the highest: the extremes are the whole job's."""
        for phase in PHASES:
            with self.subTest(phase=phase):
                mine = [r[1:] for r in rows if r[0] == phase]
                # One decimal of microseconds: within 50 ns of the time.
                low, high, _ = mine[0]
                self.assertGreater(figures[phase]["min"] * 1000 + 50, low)
                self.assertLess(figures[phase]["min"] * 1000 - 50, high)
                low, high, _ = mine[-1]
                self.assertGreater(figures[phase]["max"] * 1000 + 50, low)
                self.assertLess(figures[phase]["max"] * 1000 - 50, high)
                percentiles = [figures[phase][p] for p in (
                    "min", "p50", "p90", "p99", "p99.9", "max")]
                self.assertEqual(percentiles, sorted(percentiles))


@needs_mpi
class LatencySlowFileTest(LatencyTest):
    """One file's open in the read phase slowed on one rank."""

    def test_one_slow_read_shows_in_the_read_maximum_alone(self):
        ranks, n = 3, 400
        # Rank 1 reads its own files. Its opens of d7/g7 are the create
        # phase's, the two of the cache step's counts (--no-flush: warm),
        # and the read phase's, the fourth, which strace holds DELAY_US
        # before it runs.
        slowed = ["--seccomp-bpf", "-e", "trace=openat", "-P", "d7/g7",
                  "-e", "inject=openat:delay_enter=%d:when=4" % DELAY_US]
        csv = self.path("latency.csv")
        job = self.mpirun(ranks, ["--no-flush", "--latency", "--latency-csv",
                                  csv, str(n), "100"],
                          self.wrapper({1: slowed}))
        total = ranks * n
        figures = self.warm_output(job, ranks, total, 100)
        self.assertEqual(self.tree(), [])
        # The step's opens carry O_CLOEXEC; the read phase's alone does not.
        opens = [line.split(", ")[2].split(")")[0]
                 for line in self.trace(1) if line.startswith("openat(")]
        self.assertEqual(opens[3], "O_RDONLY|O_NOFOLLOW", opens)

        self.assertGreaterEqual(figures["read"]["max"], DELAY_US)
        # One file in 1200: p99 and p99.9 are the other files'.
        self.assertLess(figures["read"]["p99"], DELAY_US / 2)
        self.assertLess(figures["read"]["p99.9"], DELAY_US / 2)
        for phase in ("creat", "delete"):
            self.assertLess(figures[phase]["max"], DELAY_US, phase)

        rows = self.read_latency_csv(csv)
        self.assert_buckets(rows, total)
        self.assert_extremes_in_buckets(figures, rows)
        slow = [r for r in rows if r[2] > DELAY_US * 1000]
        self.assertEqual([(r[0], r[3]) for r in slow], [("read", 1)], rows)


@needs_mpi
class LatencyLinesTest(LatencyTest):
    """Which lines a job prints, with and without --latency."""

    def test_without_latency_the_output_is_as_before(self):
        job = self.mpirun(3, ["--no-flush", "20", "100"])
        self.assertEqual(job.status, 0, job)
        self.assertTrue(matches(job.out, preamble(60, 100, "warm") +
                                rate_lines(60, 100) + ranks_lines(3) +
                                cache_lines("warm", 60)), job)
        self.assertNotIn("latency", job.out)
        self.assertEqual(self.tree(), [])

    def test_p99_9_needs_a_thousand_files_in_the_phase(self):
        # 999 files in the job, then 1000; --latency-csv alone implies
        # --latency.
        for ranks, n, options, shown in ((3, 333, ["--latency"], False),
                                         (4, 250, ["--latency-csv"], True)):
            with self.subTest(ranks=ranks, n=n):
                csv = self.path("latency.csv")
                if options == ["--latency-csv"]:
                    options = options + [csv]
                job = self.mpirun(ranks, ["--no-flush"] + options +
                                  [str(n), "0"])
                figures = self.warm_output(job, ranks, ranks * n, 0)
                for phase in PHASES:
                    self.assertEqual(figures[phase]["p99.9"] is not None,
                                     shown, job)
                if "--latency-csv" in options:
                    rows = self.read_latency_csv(csv)
                    self.assert_buckets(rows, ranks * n)
                    self.assert_extremes_in_buckets(figures, rows)
                self.assertEqual(self.tree(), [])

    def test_no_file_prints_dashes(self):
        job = self.mpirun(3, ["--no-flush", "--latency", "0", "0"])
        self.assertEqual(job.status, 0, job)
        self.assertTrue(matches(job.out, preamble(0, 0, "warm") +
                                rate_lines(0, 0) +
                                ranks_lines(3) + "".join(
            "latency %s: usec min - p50 - p90 - p99 - p99.9 - max -\n" % p
            for p in PHASES) + cache_lines("warm", 0)), job)


@needs_mpi
class LatencyCommandLineTest(LatencyTest):
    """The options refused as the others are, before anything is made."""

    def test_refusals(self):
        missing = self.path("missing", "latency.csv")
        cases = [
            (["--latency-csv"], "small-mpi: --latency-csv needs a value\n"),
            (["--latency-csv", "10", "100"], USAGE),
            (["10", "100", "--latency"], USAGE),
            (["--latency-csv", missing, "10", "100"],
             "small-mpi: rank 0: cannot write %s: No such file or "
             "directory\n" % missing),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                job = self.mpirun(3, args)
                self.assertEqual((job.status, job.out), (1, message), job)
                self.assertEqual(self.tree(), [])


if __name__ == "__main__":
    run_named(sys.modules[__name__], sys.argv[1:])
