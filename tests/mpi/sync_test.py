"""Tests of small-mpi's --sync and --profile, run with mpirun on this
machine, on a tmpfs where there is one: --sync phase makes no fsync and
one syncfs of each rank's tree after that rank's last create, inside the
create phase's time; --sync none syncs nothing; both profiles print what
they set, their phases' lines and a score line whose geometric mean is
that of the rates printed; a word that is no mode or profile is refused
before anything is made.

Run one class per ctest entry: python3 sync_test.py CLASS. The exit
status is 77 (ctest's skip) when every test of the class was skipped."""

import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import strace_lines  # noqa: E402
from layout_test import TEST_NAME, TmpfsTest  # noqa: E402
from mpi_harness import (VERIFY_LINE, MpiTest, cache_lines,  # noqa: E402
                         layout_line, matches, needs_mpi, ranks_lines,
                         rate_lines, run_named)

RANKS = 4
SYNC_CALLS = ("fsync", "fdatasync", "syncfs", "sync", "sync_file_range")
# The seconds strace holds back one rank's syncfs: the rank's time and the
# job's must hold them.
HELD_SECONDS = 0.3


def first_lines(total, size, cache, sync, layout, profile=None, notes=(),
                verify=False):
    """The lines before the rate lines: with --profile its line, the
    layout, with --verify its line, the notes, the cache and the sync (none
    for per-file), and small's banner."""
    return ((profile + "\n" if profile else "") + layout +
            (VERIFY_LINE if verify else "") + "".join(notes) +
            "cache: %s\n" % cache +
            ("sync: %s\n" % sync if sync != "per-file" else "") +
            "small file benchmark: %d %d-byte files\n" % (total, size))


def main_thread_calls(threads):
    """Of a rank's trace by thread, every call of the thread that creates
    the test files (its main thread's)."""
    for lines in threads.values():
        calls = strace_lines.calls(lines)
        if any(call.name in ("open", "openat") and "O_CREAT" in call.args and
               re.fullmatch(TEST_NAME, call.path or "") for call in calls):
            return calls
    raise AssertionError("no thread creates a test file")


@needs_mpi
class SyncTest(TmpfsTest):
    """--sync phase: no fsync in the create loop, one syncfs of the rank's
    tree after its last create and inside the phase's time; --sync none:
    neither; per-file, the default: an fsync per file and no syncfs."""

    def test_each_mode_makes_its_sync_calls_and_no_other(self):
        n = 30
        everything = ["-ttt", "-y"]
        # Rank 3's syncfs is held back: its own time of the create phase
        # and the job's both hold the wait.
        held = everything + ["-e", "inject=syncfs:delay_exit=%dms" %
                             (HELD_SECONDS * 1000)]
        for sync, shared in (("phase", False), ("phase", True),
                             ("none", False), ("per-file", True)):
            with self.subTest(sync=sync, shared=shared):
                self.clear_work()
                csv = self.path("ranks.csv")
                args = (["--shared"] if shared else []) + [
                    "--sync", sync, "--phases", "creat,stat,delete",
                    "--cache", "warm", "--ranks-csv", csv, str(n), "100"]
                job = self.mpirun(RANKS, args, self.wrapper(
                    {1: everything, 3: held}))
                self.assertEqual(job.status, 0, job)
                phases = ("creat", "stat", "delete")
                self.assertTrue(matches(job.out, first_lines(
                    RANKS * n, 100, "warm", sync, layout_line(shared)) +
                    rate_lines(RANKS * n, 100, phases) +
                    ranks_lines(RANKS, phases) +
                    cache_lines("warm", RANKS * n, phases)), job)
                self.assertEqual(self.tree(), [])
                for rank in (1, 3):
                    tree = os.path.join(
                        self.work, "shared" if shared else "rank.%d" % rank)
                    self.assert_syncs(self.trace_so_far(rank), sync, n,
                                      tree, rank)
                self.clear_traces()
                creat = re.search(r"^creat: .* in  ([0-9.]+) sec", job.out,
                                  re.M)
                seconds = {row["rank"]: float(row["seconds"])
                           for row in self.read_csv(csv)
                           if row["phase"] == "creat"}
                if sync == "phase":
                    self.assertGreaterEqual(seconds["3"], HELD_SECONDS, job)
                    self.assertGreaterEqual(float(creat.group(1)),
                                            HELD_SECONDS, job)

    def test_a_failed_syncfs_is_said_and_the_run_goes_on(self):
        failing = ["-e", "trace=syncfs", "-e", "inject=syncfs:error=EIO"]
        job = self.mpirun(RANKS, ["--sync", "phase", "--cache", "warm", "10",
                                  "100"], self.wrapper({2: failing}))
        self.assertEqual(job.status, 0, job)
        message = "small-mpi: rank 2: syncfs failed: Input/output error\n"
        lines = job.out.splitlines(keepends=True)
        self.assertEqual(lines.count(message), 1, job)
        lines.remove(message)
        self.assertTrue(matches("".join(lines), first_lines(
            RANKS * 10, 100, "warm", "phase", layout_line()) +
            rate_lines(RANKS * 10, 100) + ranks_lines(RANKS) +
            cache_lines("warm", RANKS * 10)), job)
        self.assertEqual(self.tree(), [])

    def clear_traces(self):
        for name in os.listdir(self.aside):
            if name.startswith("trace."):
                os.remove(self.path(name))

    def assert_syncs(self, threads, sync, n, tree, rank):
        """The sync calls of a traced rank: with phase, one syncfs, of a
        descriptor of `tree`, after the close of its last test file and
        before the first call after the phase (its move to the tree of the
        next); with none, none; with per-file, one fsync per file, each
        before the file's close."""
        calls = main_thread_calls(threads)
        syncs = [(k, call) for k, call in enumerate(calls)
                 if call.name in SYNC_CALLS]
        creates = [k for k, call in enumerate(calls)
                   if call.name in ("open", "openat") and
                   "O_CREAT" in call.args and
                   re.fullmatch(TEST_NAME, call.path or "")]
        self.assertEqual(len(creates), n, rank)
        if sync == "none":
            self.assertEqual(syncs, [], rank)
            return
        if sync == "per-file":
            self.assertEqual([call.name for _, call in syncs],
                             ["fsync"] * n, rank)
            for (k, _), create in zip(syncs, creates):
                self.assertEqual(
                    [call.name for call in calls[create + 1:k + 2]],
                    ["write", "fsync", "close"], rank)
            return
        self.assertEqual([call.name for _, call in syncs], ["syncfs"], rank)
        (at, syncfs), = syncs
        self.assertEqual(syncfs.fd_path, tree, rank)
        self.assertFalse(strace_lines.failed(syncfs), syncfs.line)
        # The last file's write and close, then the syncfs and the close of
        # its descriptor: no call of the job's between (the gather at the
        # phase's end polls, where it waits), nor of the step after the
        # phase (which moves to the next phase's tree first).
        last = creates[-1]
        self.assertEqual([call.name for call in calls[last + 1:at + 2]],
                         ["write", "close", "syncfs", "close"], rank)
        self.assertEqual(calls[at + 1].fd_path, tree, rank)
        after = [call.name for call in calls[at + 2:]]
        self.assertIn("fchdir", after, rank)
        self.assertNotIn("syncfs", after, rank)


@needs_mpi
class ProfileTest(TmpfsTest):
    """--profile easy and hard: the line of what each set, the lines of
    its run, and the score line, every phase's rate in kIOPS and their
    geometric mean, checked against the rate lines printed."""

    def test_each_profile_runs_its_recipe_and_scores_it(self):
        n = 50
        notes = ("note: --profile hard's files are 3901 bytes, these are "
                 "4096\n",)
        cases = [
            # The recipe's size; every option the profile's.
            (["--profile", "easy", str(n), "0"], 0,
             "profile: easy: --phases creat,stat,delete --sync phase "
             "--shift 1 --dirs 1", "phase", layout_line(False, 1), (),
             False, ("creat", "stat", "delete")),
            (["--profile", "hard", str(n), "3901"], 3901,
             "profile: hard: --phases creat,stat,read,delete --sync phase "
             "--shift 1 --shared --dirs 1 --verify", "phase",
             layout_line(True, 1), (), True,
             ("creat", "stat", "read", "delete")),
            # Another size, and options given, before it or after, which
            # stay the command line's.
            (["--dirs", "4", "--profile", "hard", "--sync", "none", str(n),
              "4096"], 4096,
             "profile: hard: --phases creat,stat,read,delete --shift 1 "
             "--shared --verify", "none", layout_line(True, 4), notes, True,
             ("creat", "stat", "read", "delete")),
        ]
        for args, size, profile, sync, layout, case_notes, verify, phases \
                in cases:
            with self.subTest(args=args):
                self.clear_work()
                job = self.mpirun(RANKS, args)
                self.assertEqual(job.status, 0, job)
                total = RANKS * n
                lines = job.out.splitlines(keepends=True)
                top = first_lines(total, size, "evict", sync, layout,
                                  profile, case_notes, verify)
                head = top.count("\n") + len(phases)
                self.assertTrue(matches("".join(lines[:head]), top +
                                        rate_lines(total, size, phases)), job)
                name = profile.split(":")[1].strip()
                self.assert_score(lines[head], name, lines[head - len(
                    phases):head], total, size)
                # (On a tmpfs, a note follows the evidence: its pages stay.)
                after = lines[head + 1:head + 2 * len(phases)]
                self.assertTrue(matches("".join(after), ranks_lines(
                    RANKS, phases) + cache_lines("evict", total, phases)),
                    job)
                self.assertEqual(self.tree(), [])

    def assert_score(self, line, name, rate_lines_printed, total, size):
        """The score line: each phase's files per second over 1000, from its
        rate line (its rate where it counts files or bytes of a size above
        0, else the files over its seconds), and their geometric mean."""
        want = []
        for rate_line in rate_lines_printed:
            phase, files, seconds, rate, unit = re.fullmatch(
                r"(\w+): ([0-9]+) .*in +([0-9.]+) sec = ([0-9.]+) "
                r"(KB/sec|files/sec)\n", rate_line).groups()
            self.assertEqual(int(files), total, rate_line)
            if unit == "files/sec":
                kiops = float(rate) / 1000
            elif size > 0:
                kiops = float(rate) / size
            else:
                kiops = total / float(seconds) / 1000
            want.append((phase, kiops))
        found = re.fullmatch(
            r"score %s: (.*) kIOPS, geometric mean ([0-9]+\.[0-9]{3}) "
            r"kIOPS\n" % name, line)
        self.assertTrue(found, line)
        printed = found.group(1).split()
        self.assertEqual(printed[0::2], [phase for phase, _ in want], line)
        for text, (phase, kiops) in zip(printed[1::2], want):
            self.assertRegex(text, r"^[0-9]+\.[0-9]{3}$", line)
            self.assertAlmostEqual(float(text) / kiops, 1, delta=2e-3,
                                   msg=phase + ": " + line)
        values = [float(text) for text in printed[1::2]]
        mean = math.exp(sum(map(math.log, values)) / len(values))
        self.assertAlmostEqual(float(found.group(2)) / mean, 1, delta=1e-4,
                               msg=line)


@needs_mpi
class SyncRefusalTest(MpiTest):
    """A --sync or --profile word that is none of the choices is refused,
    exactly, before anything is made."""

    def test_refused_before_anything_is_made(self):
        for args, message in (
                (["--sync", "x"], "--sync must be per-file, phase or none"),
                (["--sync", "PHASE"],
                 "--sync must be per-file, phase or none"),
                (["--profile", "x"], "--profile must be easy or hard"),
                (["--profile", "easy", "--profile", ""],
                 "--profile must be easy or hard")):
            with self.subTest(args=args):
                job = self.mpirun(2, args + ["10", "100"])
                self.assertEqual((job.status, job.out),
                                 (1, "small-mpi: %s\n" % message), job)
                self.assertEqual(self.tree(), [])


if __name__ == "__main__":
    sys.exit(run_named(sys.modules[__name__], sys.argv[1:]))
