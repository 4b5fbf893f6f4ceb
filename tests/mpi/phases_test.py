"""Tests of small-mpi's --phases and of the phases beyond small's three,
run with mpirun on this machine, on a tmpfs where there is one: a list of
phases runs in the order given, each with its lines, its rows of the CSV
files and its cache step; the stat phase makes one stat of each file of
the rank that --shift names and nothing else; with --verify a file of the
wrong size is named; a list that breaks the rules is refused before
anything is made.

Run one class per ctest entry: python3 phases_test.py CLASS. The exit
status is 77 (ctest's skip) when every test of the class was skipped."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import strace_lines  # noqa: E402
from layout_test import TEST_NAME, TmpfsTest  # noqa: E402
from mpi_harness import (MpiTest, cache_lines, layout_line,  # noqa: E402
                         matches, needs_mpi, preamble, ranks_lines,
                         rate_lines, run_named)

RANKS = 4
WITH_STAT = ("creat", "stat", "read", "delete")
STAT_CALLS = ("stat", "lstat", "newfstatat", "fstatat64", "statx")


def stat_phase(lines, start):
    """Of a rank's trace by thread, the main thread's stat phase: the
    directory it worked in (relative names resolved from `start`, the
    job's) and every call from its first stat of a test file to its last,
    as (call name, path)."""
    for thread in lines.values():
        calls = strace_lines.calls(thread)
        stats = [k for k, call in enumerate(calls)
                 if call.name in STAT_CALLS and
                 re.fullmatch(TEST_NAME, call.path or "")]
        if not stats:
            continue
        cwd = start
        for call in calls[:stats[0]]:
            if call.name == "fchdir" and not strace_lines.failed(call):
                cwd = call.fd_path
            elif call.name == "chdir" and not strace_lines.failed(call):
                cwd = os.path.normpath(os.path.join(cwd, call.path))
        return cwd, [(call.name, call.path)
                     for call in calls[stats[0]:stats[-1] + 1]]
    raise AssertionError("no thread stats a test file")


@needs_mpi
class StatTest(TmpfsTest):
    """The stat phase: one stat of each file by its path, of the files of
    the rank --shift names, in every layout, and nothing else in its loop;
    its lines, rows and cache step as any phase's."""

    def test_one_stat_per_file_of_the_shifted_rank_and_nothing_else(self):
        n, shift = 30, 1
        everything = ["-ttt", "-y"]
        for shared, dirs in ((False, 100), (True, 100), (True, 1)):
            with self.subTest(shared=shared, dirs=dirs):
                self.clear_work()
                args = (["--shared"] if shared else []) + [
                    "--dirs", str(dirs), "--phases", ",".join(WITH_STAT),
                    "--shift", str(shift), "--cache", "warm", str(n), "100"]
                job = self.mpirun(RANKS, args, self.wrapper(
                    {1: everything, 3: everything}))
                self.assertEqual(job.status, 0, job)
                self.assertTrue(matches(job.out, preamble(
                    RANKS * n, 100, "warm", layout_line(shared, dirs)) +
                    rate_lines(RANKS * n, 100, WITH_STAT) +
                    ranks_lines(RANKS, WITH_STAT) +
                    cache_lines("warm", RANKS * n, WITH_STAT)), job)
                self.assertEqual(self.tree(), [])
                for rank in (1, 3):
                    owner = (rank + shift) % RANKS
                    tree = "shared" if shared else "rank.%d" % owner
                    suffix = ".%d" % owner if shared else ""
                    cwd, calls = stat_phase(self.trace_so_far(rank),
                                           self.work)
                    self.assertEqual(cwd, os.path.join(self.work, tree))
                    glibc_stat = calls[0][0]
                    self.assertEqual(calls, [
                        (glibc_stat, "d%d/g%d%s" % (i % dirs, i, suffix))
                        for i in range(n)], rank)
                self.clear_traces()

    def test_every_line_and_row_of_a_phase(self):
        # Without read, with the latency, the ranks CSV and the timeline:
        # each takes the stat phase as it takes the others.
        n, phases = 20, ("creat", "stat", "delete")
        ranks_csv, timeline = self.path("ranks.csv"), self.path("timeline")
        job = self.mpirun(RANKS, [
            "--phases", ",".join(phases), "--latency", "--ranks-csv",
            ranks_csv, "--timeline", timeline, "--cache", "evict", str(n),
            "4096"])
        self.assertEqual(job.status, 0, job)
        lines = job.out.splitlines(keepends=True)
        self.assertTrue(matches("".join(lines[:9]), preamble(
            RANKS * n, 4096, "evict") + rate_lines(RANKS * n, 4096, phases) +
            ranks_lines(RANKS, phases)), job)
        self.assertEqual([line.split(":")[0] for line in lines[9:12]],
                         ["latency " + phase for phase in phases], job)
        # (On a tmpfs, a note follows: its pages stay cached.)
        self.assertTrue(matches("".join(lines[12:14]), cache_lines(
            "evict", RANKS * n, phases)), job)
        rows = self.read_csv(ranks_csv)
        self.assertEqual([(row["phase"], row["rank"], row["count"])
                          for row in rows],
                         [(phase, str(rank), str(n)) for phase in phases
                          for rank in range(RANKS)])
        with open(timeline) as stream:
            intervals = [line.split(",") for line in
                         stream.read().splitlines()[1:]]
        for phase in phases:
            self.assertEqual(sum(int(row[3]) for row in intervals
                                 if row[0] == phase), RANKS * n, phase)
        self.assertEqual(self.tree(), [])

    def test_after_a_stonewall_every_phase_works_on_the_files_made(self):
        # A limit of a microsecond: the most any rank made by it is what
        # every later phase counts.
        job = self.mpirun(RANKS, ["--phases", ",".join(WITH_STAT),
                                  "--stonewall", "0.000001", "--cache",
                                  "warm", "50", "100"])
        self.assertEqual(job.status, 0, job)
        counts = re.findall(r"^(creat|stat|read|delete): ([0-9]+) ", job.out,
                            re.MULTILINE)
        self.assertEqual([phase for phase, _ in counts], list(WITH_STAT),
                         job)
        self.assertEqual(len({count for _, count in counts}), 1, job)
        self.assertEqual(self.tree(), [])

    def clear_traces(self):
        for name in os.listdir(self.aside):
            if name.startswith("trace."):
                os.remove(self.path(name))


@needs_mpi
class StatVerifyTest(TmpfsTest):
    """--verify with the stat phase: a file whose size is not the one its
    owner wrote ends the job, named."""

    def test_a_file_truncated_behind_the_jobs_back_is_named(self):
        # Rank 1 is stopped (SIGSTOP, from strace) at its first count of a
        # page in the step after the create phase, when every rank has
        # made its files and none has begun to stat; meanwhile rank 0's
        # file 7 is cut to 100 bytes, and rank 0 stats it once rank 1 goes
        # on.
        size = 4096
        job, go_on = self.stopped_after_creat(RANKS, [
            "--phases", ",".join(WITH_STAT), "--verify", "--cache", "warm",
            "10", str(size)])
        os.truncate(os.path.join(self.work, "rank.0", "d7", "g7"), 100)
        go_on()
        job = self.end_job(job)
        self.assertEqual(job.status, 1, job)
        message = ("small-mpi: rank 0: stat 7(d7/g7) of rank 0: size 100, "
                   "want 4096\n")
        lines = job.out.splitlines(keepends=True)
        self.assertEqual(lines.count(message), 1, job)
        lines.remove(message)
        self.assertTrue(matches("".join(lines), preamble(
            40, size, "warm", verify=True) + "creat: 40 4096-byte files in  "
            "# sec = # KB/sec\n"), job)


@needs_mpi
class PhasesRefusalTest(MpiTest):
    """A --phases list that breaks the rules is refused, naming what is
    wrong, before anything is made."""

    def test_refused_before_anything_is_made(self):
        known = "creat, stat, read, list, delete"
        cases = [
            ("read,creat,delete", "creat must come first"),
            ("creat,stat", "delete must come last"),
            ("creat,stat,stat,delete", "stat is named twice"),
            ("creat,find,delete", '"find" is none of ' + known),
            ("", '"" is none of ' + known),
        ]
        for value, reason in cases:
            with self.subTest(value=value):
                job = self.mpirun(2, ["--phases", value, "10", "100"])
                self.assertEqual(
                    (job.status, job.out),
                    (1, "small-mpi: --phases: %s\n" % reason), job)
                self.assertEqual(self.tree(), [])


if __name__ == "__main__":
    run_named(sys.modules[__name__], sys.argv[1:])
