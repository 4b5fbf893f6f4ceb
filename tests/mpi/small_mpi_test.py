"""Tests of the built small-mpi, run with mpirun on this machine (once on
two nodes that are both this machine, and with srun on a one-node Slurm
started by the test itself): its output and the ranks CSV, the lock step
and the other barriers, the shift, the flush per node, failures on one
rank and the command line.

Run one class per ctest entry: python3 small_mpi_test.py CLASS. The exit
status is 77 (ctest's skip) when every test of the class was skipped."""

import contextlib
import os
import re
import shlex
import signal
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import slurm_fixture  # noqa: E402
import strace_lines  # noqa: E402
from mpi_harness import (CLOCK, NODE_B_MONOTONIC_SECONDS,  # noqa: E402
                         PHASES, PROMPT, SIZE_REFUSED, SMALL_MPI, USAGE,
                         layout_line,
                         MpiTest, cache_lines, clock_line, expected_rows,
                         flush_note, matches,
                         needs_mpi, preamble, rank_tree, ranks_lines,
                         rate_lines, run_named)

RATE = re.compile(r"^(creat|read|delete): (-?\d+) .*in +(\S+) sec = (\S+) ",
                  re.M)
SHIFT_REFUSED = ("small-mpi: --shift must be a whole number, such as 4 or "
                 "-1\n")
RANKS = re.compile(r"^ranks (\w+): (\d+), seconds min (\S+) median (\S+) "
                   r"max (\S+), skew (\S+)$", re.M)


class Checks:
    """Checks shared by the mpirun and srun forms of a run."""

    def assert_output(self, job, rank_0, message):
        """Rank 0's output to the letter and, from another rank, its
        message once, anywhere: the launcher forwards each rank's output
        on its own, so a line of one rank may overtake an earlier line of
        another."""
        lines = job.out.splitlines(keepends=True)
        if message is not None:
            self.assertEqual(lines.count(message), 1, job)
            lines.remove(message)
        self.assertTrue(matches("".join(lines), rank_0), job)

    def assert_complete(self, job, ranks, n, size, cache, nodes=1):
        self.assertEqual(job.status, 0, job)
        self.assertTrue(matches(job.out, preamble(ranks * n, size, cache) +
                                rate_lines(ranks * n, size) +
                                ranks_lines(ranks) +
                                cache_lines(cache, ranks * n) +
                                (clock_line(nodes) if nodes > 1 else "") +
                                flush_note(job.out, cache)), job)
        self.assertEqual(self.tree(), [])

    def assert_figures_agree(self, out, rows, ranks, n, size):
        """The printed totals, times and rates against the per-rank rows:
        the time is the job's, at least the slowest rank's, the rate the
        whole work over it, and the ranks line the spread of the rows'
        seconds."""
        printed = {m[0]: m[1:] for m in RATE.findall(out)}
        spreads = {m[0]: m[1:] for m in RANKS.findall(out)}
        for phase in PHASES:
            with self.subTest(phase=phase):
                texts = [r["seconds"] for r in rows if r["phase"] == phase]
                seconds = [float(t) for t in texts]
                self.assertEqual(len(seconds), ranks)
                count, time, rate = printed[phase]
                self.assertEqual(int(count), ranks * n)
                slowest = max(texts, key=float)
                self.assertGreaterEqual(float(time), float(slowest))
                work = ranks * n * (1 if phase == "delete" else size / 1000)
                # The rate is of the unrounded time, and "%f" rounds it
                # to the sixth decimal.
                expected = work / float(time)
                self.assertAlmostEqual(float(rate), expected, delta=abs(
                    expected) * (1e-6 / float(time) + 1e-6) + 5e-7)
                shown = spreads[phase]
                self.assertEqual(int(shown[0]), ranks)
                self.assertEqual(shown[1], min(texts, key=float))
                self.assertAlmostEqual(float(shown[2]),
                                       statistics.median(seconds), delta=1e-6)
                # Both are "%f" of the same double.
                self.assertEqual(shown[3], slowest)
                # Both ends are rounded to a microsecond, and so is the
                # skew that "%f" prints.
                fastest = min(seconds)
                self.assertAlmostEqual(
                    float(shown[4]), float(slowest) / fastest,
                    delta=float(shown[4]) * (1e-6 / fastest + 1e-6 /
                                             float(slowest)) + 1e-6)
        for row in rows:
            work = n * (1 if row["phase"] == "delete" else size / 1000)
            time = float(row["seconds"])
            self.assertAlmostEqual(float(row["rate"]), work / time, delta=abs(
                work / time) * (1e-6 / time + 1e-6) + 5e-7)

    def assert_timed_across_clocks(self, job, traces, offset):
        """A job across nodes whose monotonic clocks differ (time
        namespaces): the clock line's largest offset is `offset`, the
        largest of the nodes' true offsets to rank 0's node, within the
        uncertainty the line states; and each phase's time covers its file
        calls on every rank and lies within the ranks' runs, both on the
        wall clock of the ranks' traces (`traces`, strace -ttt -T of
        openat, close and unlink), which time namespaces leave alone. An
        offset applied with the wrong sign, or not at all, puts a phase's
        ends thousands of seconds apart."""
        measured, within = map(float, CLOCK.search(job.out).groups())
        # "%f" rounds each to half a microsecond.
        self.assertLessEqual(abs(measured - offset), within + 1e-6, job.out)
        printed = {m[0]: float(m[2]) for m in RATE.findall(job.out)}
        moments = [timestamp(line) for lines in traces for line in lines]
        runs = max(moments) - min(moments)
        for phase in PHASES:
            with self.subTest(phase=phase):
                spans = [phase_span(lines, phase) for lines in traces]
                span = max(end for _, end in spans) - min(
                    begin for begin, _ in spans)
                # Each end of the phase is put onto rank 0's clock within
                # the uncertainty, and the trace's times are whole
                # microseconds.
                self.assertGreaterEqual(printed[phase],
                                        span - 2 * within - 2e-6, job.out)
                self.assertLessEqual(printed[phase], runs + 2 * within,
                                     job.out)


def row_keys(rows):
    return [(r["phase"], r["rank"], r["host"], r["directory"], r["count"])
            for r in rows]


@needs_mpi
class CompleteRunTest(MpiTest, Checks):
    """Whole runs: small's five lines with the totals, the ranks lines, the
    ranks CSV, and nothing left."""

    def test_totals_and_spreads_agree_with_the_ranks_csv(self):
        csv = self.path("ranks.csv")
        job = self.mpirun(4, ["--ranks-csv", csv, "250", "4096"])
        self.assert_complete(job, 4, 250, 4096, "evict")
        rows = self.read_csv(csv)
        self.assertEqual(row_keys(rows), expected_rows(4, 250))
        self.assert_figures_agree(job.out, rows, 4, 250, 4096)

    def test_numbers_are_read_as_small_reads_them(self):
        # A negative count touches no file and keeps its sign in the
        # totals; text is 0 and digits end at the first other character.
        cases = [(["-5", "0100"], -5, 100, "-"), (["abc", "12x"], 0, 12, "")]
        for args, n, size, sign in cases:
            with self.subTest(args=args):
                job = self.mpirun(3, ["--no-flush"] + args)
                self.assertEqual(job.status, 0, job)
                total = 3 * n
                self.assertTrue(matches(job.out, preamble(total, size,
                                                          "warm") + (
                    "creat: %d %d-byte files in  # sec = %s# KB/sec\n"
                    "read: %d %d-byte files in # sec = %s# KB/sec\n"
                    "delete: %d files in # sec = %s# files/sec\n" % (
                        total, size, sign, total, size, sign, total, sign)) +
                    ranks_lines(3) + cache_lines("warm", 0)), job)
                self.assertEqual(self.tree(), [])


@needs_mpi
class CommandLineTest(MpiTest):
    """Refusals exactly as small's, printed once, before anything is made."""

    def test_usage_and_size_refusals(self):
        cases = [
            ([], USAGE),
            (["10"], USAGE),
            (["10", "100", "x"], USAGE),
            (["--no-flush", "10"], USAGE),
            (["10", "100", "--no-flush"], USAGE),
            (["--shift"], "small-mpi: --shift needs a value\n"),
            (["--shift", "abc", "10", "100"], SHIFT_REFUSED),
            (["--shift", "4x", "10", "100"], SHIFT_REFUSED),
            (["--cache"], "small-mpi: --cache needs a value\n"),
            (["--bogus", "10", "100"], "small-mpi: unknown option --bogus "
             "(small-mpi --help lists them)\n"),
            (["10", "-1"], SIZE_REFUSED),
            (["10", "40961"], SIZE_REFUSED),
            (["--shift", "1", "10", "99999999999"], SIZE_REFUSED),
            (["10", "-99999999999"], SIZE_REFUSED),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                job = self.mpirun(3, args)
                self.assertEqual((job.status, job.out), (1, message), job)
                self.assertEqual(self.tree(), [])

    def test_help_lists_every_option_once_and_ends_well(self):
        for args in (["--help"], ["--shift", "1", "--help", "10"]):
            with self.subTest(args=args):
                job = self.mpirun(3, args)
                self.assertEqual(job.status, 0, job)
                lines = job.out.splitlines()
                self.assertEqual(lines[0], "usage: small-mpi [options] <num "
                                 "files> <file size (in bytes)>", job)
                self.assertEqual(job.out.count("usage:"), 1, job)
                self.assertEqual([line.split()[0] for line in lines
                                  if line.startswith("  --")], [
                    "--profile", "--phases", "--cache", "--no-flush",
                    "--flush-dir", "--sync", "--shift",
                    "--ranks-csv", "--latency", "--latency-csv", "--shared",
                    "--dirs", "--verify", "--stonewall", "--timeline",
                    "--interval", "--stall", "--abort-on-stall", "--help"],
                    job)
                self.assertEqual(self.tree(), [])

    def test_every_option_of_help_is_taken_and_no_other(self):
        """--help and the parser agree: every option that --help lists is
        taken with the words it shows, and any other option word that the
        program holds is refused as unknown."""
        shown = self.mpirun(1, ["--help"])
        self.assertEqual(shown.status, 0, shown)
        listed = re.findall(r"^  (--[a-z-]+)(?: ([A-Z]+))?", shown.out, re.M)
        names = {name for name, _ in listed}
        # A value of each kind that --help names; a new kind is added here.
        values = {"MODE": "warm", "DIR": self.aside, "K": "1",
                  "SECONDS": "1", "FILE": None, "LIST": "creat,stat,delete",
                  "WHEN": "phase", "NAME": "easy"}
        words = []
        for name, value in listed:
            if name != "--help":
                words.append(name)
            if value:
                self.assertIn(value, values, shown.out)
                words.append(values[value] or self.path(name[2:] + ".out"))
        # All of them in one run of no files: one that took a word more or
        # less than --help shows would leave a word that is no option.
        job = self.mpirun(1, words + ["0", "100"])
        self.assertEqual(job.status, 0, job)
        self.assertTrue(job.out.startswith(
            "profile: easy: (all given)\nlayout: shared, 1 directory\n"),
            job)
        # Every name the parser could know is a string of the program.
        with open(SMALL_MPI, "rb") as program:
            image = program.read()
        held = set()
        for found in re.finditer(rb"--", image):
            word = image[found.start():image.index(b"\0", found.start())]
            if re.fullmatch(rb"--[a-z][a-z-]*", word):
                held.add(word.decode())
        self.assertLessEqual(names, held)
        for word in sorted(held - names):
            with self.subTest(word=word):
                job = self.mpirun(1, [word, "10", "100"])
                self.assertEqual((job.status, job.out), (
                    1, "small-mpi: unknown option %s (small-mpi --help lists "
                    "them)\n" % word), job)
        self.assertEqual(self.tree(), [])

    def test_ranks_csv_that_cannot_be_written_is_refused_first(self):
        csv = self.path("missing", "ranks.csv")
        job = self.mpirun(3, ["--ranks-csv", csv, "10", "100"])
        self.assertEqual(job.status, 1, job)
        self.assertEqual(job.out, "small-mpi: rank 0: cannot write %s: No "
                         "such file or directory\n" % csv)
        self.assertEqual(self.tree(), [])

    def test_the_two_csv_files_must_differ(self):
        same = os.path.join(self.aside, ".", "out.csv")
        job = self.mpirun(3, ["--ranks-csv", self.path("out.csv"),
                              "--latency-csv", same, "10", "100"])
        self.assertEqual((job.status, job.out), (1, "small-mpi: --ranks-csv "
                         "and --latency-csv name the same file, %s\n" % same),
                         job)
        self.assertEqual(self.tree(), [])
        self.assertEqual(os.listdir(self.aside), [])

    def test_flush_dir_that_cannot_be_entered_is_refused_first(self):
        missing = self.path("missing")
        job = self.mpirun(3, ["--flush-dir", missing, "10", "100"])
        self.assertEqual(job.status, 1, job)
        self.assertEqual(job.out, "small-mpi: rank 0: chdir %s failed -1 2 "
                         "(No such file or directory)\n" % missing)
        self.assertEqual(self.tree(), [])


def timestamp(line):
    """The -ttt time at the start of a trace line, in seconds."""
    return float(line.split()[0])


def calls(lines, name):
    """The lines of a trace that are calls of `name`."""
    return [line for line in lines if line.split()[1].startswith(name + "(")]


@needs_mpi
class CsvTest(MpiTest):
    """The CSV files appear under their names only once complete."""

    def test_a_failed_job_leaves_no_csv(self):
        # A file where rank 1's directory should be ends the job before the
        # phases; no file is left under either name, nor a temporary one.
        with open(os.path.join(self.work, "rank.1"), "w"):
            pass
        job = self.mpirun(3, ["--ranks-csv", self.path("ranks.csv"),
                              "--latency-csv", self.path("latency.csv"),
                              "10", "100"])
        self.assertNotEqual(job.status, 0, job)
        self.assertIn("small-mpi: rank 1: ", job.out)
        self.assertEqual(os.listdir(self.aside), [])

    def test_each_csv_is_forced_to_storage_before_its_rename(self):
        # A rename before the fsync could leave a file under its name whose
        # rows a crash then loses: rank 0's last call on each temporary
        # file before its rename is its fsync.
        names = [self.path(name) for name in ("ranks.csv", "latency.csv",
                                              "timeline.csv")]
        job = self.mpirun(3, [
            "--no-flush", "--ranks-csv", names[0], "--latency-csv", names[1],
            "--timeline", names[2], "10", "0"], self.wrapper({0: [
                "--seccomp-bpf", "-y", "-e",
                "trace=fsync,fdatasync,rename,renameat,renameat2"]}))
        self.assertEqual(job.status, 0, job)
        found = [c for c in strace_lines.calls(self.trace(0))
                 if not strace_lines.failed(c)]
        for target in names:
            with self.subTest(target=os.path.basename(target)):
                renamed = [k for k, c in enumerate(found)
                           if c.name.startswith("rename") and
                           ('"%s"' % target) in c.args]
                self.assertEqual(len(renamed), 1, found)
                before = found[renamed[0] - 1]
                temporary = re.match(r'"([^"]*)"', found[renamed[0]].args)
                self.assertEqual(before.name, "fsync", before.line)
                self.assertEqual(before.fd_path, temporary.group(1),
                                 before.line)
                self.assertTrue(temporary.group(1).startswith(target + "."))
                self.assertTrue(os.path.exists(target))

    def test_a_full_disk_leaves_no_csv(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        full = self.path("full")
        os.mkdir(full)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "small-csv",
                        full], check=True)
        self.addCleanup(subprocess.run, ["umount", full], check=True)
        subprocess.run(["dd", "if=/dev/zero", "of=" + os.path.join(
            full, "filler"), "bs=4096"], capture_output=True)
        target = os.path.join(full, "ranks.csv")
        job = self.mpirun(3, ["--no-flush", "--ranks-csv", target, "10", "0"])
        self.assertEqual(job.status, 1, job)
        self.assertTrue(job.out.endswith(
            "small-mpi: rank 0: cannot write %s: No space left on device\n"
            % target), job)
        self.assertEqual(os.listdir(full), ["filler"])


@needs_mpi
class StartTest(MpiTest, Checks):
    """What a job says before its phases: a directory it cannot make, one
    that holds an earlier run's files, a shift that shifts nothing."""

    def test_a_directory_that_cannot_be_made_says_why(self):
        refused = ["-e", "trace=mkdir", "-P", "rank.0", "-e",
                   "inject=mkdir:error=EROFS"]
        job = self.mpirun(3, ["--no-flush", "10", "100"],
                          self.wrapper({0: refused}))
        self.assertNotEqual(job.status, 0, job)
        self.assertIn("small-mpi: rank 0: mkdir rank.0 failed -1 30 "
                      "(Read-only file system)\n", job.out)
        self.assertNotIn("chdir", job.out)

    def test_earlier_files_are_said_once_and_kept(self):
        # rank.1 holds a file of an earlier run; rank.2 only the empty
        # directories an interrupted run leaves, which this run removes.
        os.makedirs(os.path.join(self.work, "rank.1", "d5"))
        with open(os.path.join(self.work, "rank.1", "d5", "old"), "w"):
            pass
        for k in range(4):
            os.makedirs(os.path.join(self.work, "rank.2", "d%d" % k))
        job = self.mpirun(3, ["--no-flush", "10", "100"])
        note = "note: rank.1 is not empty: files of an earlier run stay\n"
        self.assertEqual(job.status, 0, job)
        self.assertEqual(job.out.count(note), 1, job)
        self.assertTrue(job.out.startswith(
            layout_line() + "cache: warm\n" + note), job)
        self.assertEqual(self.tree(), ["rank.1", "rank.1/d5", "rank.1/d5/old"])

    def test_a_shift_of_a_multiple_of_the_ranks_is_said(self):
        for shift, said in (("3", True), ("-6", True), ("1", False),
                            ("0", False)):
            with self.subTest(shift=shift):
                job = self.mpirun(3, ["--no-flush", "--shift", shift, "10",
                                      "100"])
                self.assertEqual(job.status, 0, job)
                note = ("note: --shift %s is a multiple of the 3 ranks: every "
                        "rank reads and deletes its own files\n" % shift)
                self.assertEqual(job.out.startswith(layout_line() + note), said, job)
                self.assertEqual(job.out.count("note: --shift"), int(said))


@needs_mpi
class StopTest(MpiTest):
    """SIGINT or SIGTERM: each rank that catches it says where it was
    stopped, and the flush file and the CSV files not yet complete go."""

    def test_each_rank_says_its_phase_and_leaves_no_scratch_file(self):
        # Rank 1's third fsync is held 60 s: the others end their loops and
        # wait for it, all of them inside the create phase, when SIGINT
        # reaches rank 0, the flusher, as Ctrl-C reaches a process. Its
        # line and its removals come before it ends, whatever the load;
        # the other ranks then get the launcher's SIGTERM, and a loaded
        # machine may let the launcher's SIGKILL overtake their lines.
        wrapper = self.path("stop-wrapper")
        rank_0 = self.path("rank-0.pid")
        with open(wrapper, "w") as script:
            script.write(
                '#!/bin/sh\n'
                'rank=${PMIX_RANK:-${OMPI_COMM_WORLD_RANK:-$SLURM_PROCID}}\n'
                '[ "$rank" = 0 ] && echo $$ >%s\n'
                '[ "$rank" = 1 ] && exec strace -qq -o /dev/null --seccomp-bpf'
                ' -e trace=fsync -e inject=fsync:delay_enter=60s:when=3'
                ' "$@"\n'
                'exec "$@"\n' % shlex.quote(rank_0))
        os.chmod(wrapper, 0o755)
        self.require_strace()
        csv = self.path("ranks.csv")
        process = self.start_job(self.mpirun_command(
            3, ["--cache", "flush-file", "--ranks-csv", csv, "10", "100"],
            wrapper))
        third = os.path.join(self.work, "rank.1", "d2", "g2")
        self.wait_for_traces(process, lambda: os.path.exists(third))
        with open(rank_0) as pid:
            os.kill(int(pid.read()), signal.SIGINT)
        job = self.end_job(process)
        self.assertNotEqual(job.status, 0, job)
        lines = [line for line in job.err.splitlines()
                 if " stopped by " in line]
        self.assertIn("small-mpi: rank 0: stopped by SIGINT in the create "
                      "phase", lines, job)
        for line in lines:
            self.assertRegex(line, r"^small-mpi: rank [012]: stopped by "
                             r"SIG(INT|TERM) in the create phase$")
        self.assertEqual(len(lines), len(set(lines)), job)
        self.assertFalse(os.path.exists(os.path.join(
            self.work, "rank.0", "FLUSH_TMP")), self.tree())
        self.assertEqual([name for name in os.listdir(self.aside)
                          if name.startswith("ranks.csv")], [])


@needs_mpi
class LockStepTest(MpiTest, Checks):
    """The barrier before each phase, each rank timed from its release,
    and the barrier before the trees are removed."""

    def test_stopped_rank_holds_every_rank_before_the_next_phase(self):
        # Rank 1 is stopped inside its create phase, at the open of its
        # first file, and let go only `hold` seconds after ranks 0 and 2
        # have closed their last: whatever the load, they end their create
        # phases first, and wait at the barrier.
        hold = 2.0

        def watch(rank):
            # The opens of file 0 (the first of the create phase, the
            # second the read phase's start) and the opens and closes of
            # the rank's last file (its first close ends the create phase).
            return ["-ttt", "-e", "trace=openat,close", "-P", "d0/g0", "-P",
                    os.path.join(self.work, "rank.%d" % rank, "d4", "g4")]
        # strace 6.1 with --seccomp-bpf and -f lets an injected SIGSTOP
        # pass without a stop.
        stopped = watch(1) + ["-e", "inject=openat:signal=SIGSTOP:when=1"]
        straced = {0: ["--seccomp-bpf"] + watch(0), 1: stopped,
                   2: ["--seccomp-bpf"] + watch(2)}
        csv = self.path("ranks.csv")
        process = self.start_job(self.mpirun_command(
            3, ["--no-flush", "--ranks-csv", csv, "5", "100"],
            self.wrapper(straced)))

        def stopped_thread():
            for thread, lines in self.trace_so_far(1).items():
                if any("--- stopped by SIGSTOP ---" in line
                       for line in lines):
                    return thread
            return None

        def ready():
            return stopped_thread() and all(
                any(calls(lines, "close")
                    for lines in self.trace_so_far(rank).values())
                for rank in (0, 2))
        self.wait_for_traces(process, ready)
        time.sleep(hold)
        os.kill(stopped_thread(), signal.SIGCONT)
        job = self.end_job(process)
        self.assert_complete(job, 3, 5, 100, "warm")
        rows = self.read_csv(csv)
        self.assert_figures_agree(job.out, rows, 3, 5, 100)
        seconds = {int(r["rank"]): float(r["seconds"])
                   for r in rows if r["phase"] == "creat"}

        traces = {rank: self.trace(rank) for rank in range(3)}
        first_open = {rank: timestamp(calls(traces[rank], "openat")[0])
                      for rank in range(3)}
        (let_go,) = [timestamp(line) for line in traces[1]
                     if "--- SIGCONT " in line]
        create_end = timestamp(calls(traces[1], "close")[0])
        # Rank 1's time holds its stop; the others' end with their own
        # loops, `hold` seconds before rank 1 was let go, not with their
        # release from the barrier after it. (The traces' clock and the
        # program's may differ by a millisecond over the run.)
        self.assertGreaterEqual(seconds[1], let_go - first_open[1] - 1e-3)
        for rank in (0, 2):
            self.assertLess(seconds[rank], let_go - first_open[rank], rank)
        for rank in range(3):
            with self.subTest(rank=rank):
                # Less the page-cache step's opens (O_CLOEXEC).
                opens = [line for line in traces[rank] if '"d0/g0"' in line
                         and "O_CLOEXEC" not in line]
                self.assertEqual(len(opens), 2, opens)
                self.assertIn("O_CREAT", opens[0])
                self.assertIn("O_RDONLY", opens[1])
                self.assertGreaterEqual(timestamp(opens[1]), create_end)

    def test_no_tree_is_removed_before_every_rank_has_deleted(self):
        # Rank 1 takes half a second longer over each unlink; with --shift
        # 1 it deletes rank 0's files while rank 2's tree is empty. No
        # rank removes a directory of its tree before rank 1's last unlink
        # of a test file.
        watch = ["--seccomp-bpf", "-ttt", "-e", "trace=unlink,rmdir"]
        slowed = watch + ["-e", "inject=unlink:delay_enter=500ms:when=1+"]
        job = self.mpirun(3, ["--no-flush", "--shift", "1", "5", "100"],
                          self.wrapper({0: watch, 1: slowed, 2: watch}))
        self.assertEqual(job.status, 0, job)
        self.assertEqual(self.tree(), [])
        traces = {rank: self.trace(rank) for rank in range(3)}
        unlinks = [line for line in calls(traces[1], "unlink")
                   if re.match(r'unlink\("d\d+/g\d+"\) += 0', line.split(
                       None, 1)[1])]
        self.assertEqual(len(unlinks), 5, traces[1])
        last_unlink = timestamp(unlinks[-1])
        for rank in range(3):
            with self.subTest(rank=rank):
                removed = calls(traces[rank], "rmdir")
                self.assertEqual(len(removed), 101, removed)
                self.assertGreaterEqual(timestamp(removed[0]), last_unlink)


# A test file's path as the phases name it, in a trace line.
TEST_PATH = re.compile(r'"d\d+/g\d+"')


def phase_span(lines, phase):
    """The start of a rank's first file call of a phase and the end of its
    last one, from strace -ttt -T: the create phase from its first open
    with O_CREAT to the close after its last, the read phase likewise
    from its opens without O_CREAT (but for the page-cache step's, which
    carry O_CLOEXEC), the delete phase its unlinks."""
    def opens(line):
        return (calls([line], "openat") and TEST_PATH.search(line) and
                ("O_CREAT" in line) == (phase == "creat") and
                "O_CLOEXEC" not in line)
    if phase == "delete":
        chosen = [i for i, line in enumerate(lines)
                  if calls([line], "unlink") and TEST_PATH.search(line)]
        last = chosen[-1]
    else:
        chosen = [i for i, line in enumerate(lines) if opens(line)]
        last = next(i for i in range(chosen[-1] + 1, len(lines))
                    if calls([lines[i]], "close"))
    took = float(re.search(r"<([0-9.]+)>$", lines[last]).group(1))
    return timestamp(lines[chosen[0]]), timestamp(lines[last]) + took


@needs_mpi
class JobTimeTest(MpiTest, Checks):
    """A phase's time is the job's: from the first rank's release of the
    barrier to the last rank's end, even where the ranks do not all run at
    once, and on rank 0's clock where the nodes' clocks differ."""

    def test_each_phase_time_covers_every_ranks_file_calls(self):
        # 8 ranks on 2 processors, every one traced: their loops follow one
        # another, and no single rank's loop spans the phase.
        ranks, n = 8, 50
        watch = ["--seccomp-bpf", "-ttt", "-T", "-e",
                 "trace=openat,close,unlink"]
        command = self.mpirun_command(
            ranks, ["--cache", "warm", str(n), "0"],
            self.wrapper({rank: watch for rank in range(ranks)}))
        command[1:1] = ["--cpu-set", "0,1", "--bind-to", "core"]
        job = self.run_job(command)
        self.assertEqual(job.status, 0, job)
        printed = {m[0]: float(m[2]) for m in RATE.findall(job.out)}
        slowest = {m[0]: float(m[4]) for m in RANKS.findall(job.out)}
        traces = [self.trace(rank) for rank in range(ranks)]
        for phase in PHASES:
            with self.subTest(phase=phase):
                spans = [phase_span(lines, phase) for lines in traces]
                span = max(end for _, end in spans) - min(
                    begin for begin, _ in spans)
                # "%f" rounds to half a microsecond, and the trace's
                # times are whole microseconds.
                self.assertGreaterEqual(printed[phase], span - 2e-6,
                                        job.out)
                self.assertGreaterEqual(printed[phase], slowest[phase])
        self.assertEqual(self.tree(), [])

    def test_a_phase_on_two_clocks_is_timed_on_rank_0s(self):
        # Node-b's monotonic clock is 2500 s ahead of node-a's: its ranks'
        # moments count only once put onto rank 0's clock.
        watch = ["--seccomp-bpf", "-ttt", "-T", "-e",
                 "trace=openat,close,unlink"]
        job = self.mpirun_on_two_nodes(3, ["--cache", "warm", "20", "100"],
                                       self.wrapper({rank: watch
                                                     for rank in range(6)}))
        self.assert_complete(job, 6, 20, 100, "warm", nodes=2)
        self.assert_timed_across_clocks(
            job, [self.trace(rank) for rank in range(6)],
            NODE_B_MONOTONIC_SECONDS)


def test_file_directories(trace, start):
    """The directory of each test-file call of a rank, per phase, from its
    trace: opens by the path strace gives their result, unlinks by the
    working directory that the chdir and fchdir calls before them set."""
    cwd = start
    seen = {phase: [] for phase in PHASES}
    for call in strace_lines.calls(trace):
        if strace_lines.failed(call) or call.name not in (
                "openat", "unlink", "chdir", "fchdir"):
            continue
        if call.name == "fchdir":
            cwd = call.fd_path
        elif call.name == "chdir":
            cwd = os.path.normpath(os.path.join(cwd, call.path))
        elif not re.fullmatch(r"d\d+/g\d+", call.path or "") or \
                "O_CLOEXEC" in call.args:  # the page-cache step's
            continue
        elif call.name == "unlink":
            seen["delete"].append(os.path.dirname(os.path.dirname(
                os.path.join(cwd, call.path))))
        else:
            phase = "creat" if "O_CREAT" in call.args else "read"
            seen[phase].append(os.path.dirname(os.path.dirname(
                call.result_path)))
    return seen


@needs_mpi
class ShiftTest(MpiTest):
    """--shift K: rank R reads rank (R + K) mod P's files and deletes rank
    (R + 2K) mod P's."""

    def test_reads_and_deletes_happen_in_the_shifted_directories(self):
        trace = ["--seccomp-bpf", "-y", "-e",
                 "trace=openat,unlink,chdir,fchdir"]
        for ranks, shift in ((3, 1), (4, -1)):
            with self.subTest(ranks=ranks, shift=shift):
                csv = self.path("ranks.csv")
                job = self.mpirun(ranks, [
                    "--no-flush", "--shift", str(shift), "--ranks-csv", csv,
                    "10", "100"], self.wrapper({r: trace
                                                for r in range(ranks)}))
                self.assertEqual(job.status, 0, job)
                self.assertEqual(self.tree(), [])
                self.assertEqual(row_keys(self.read_csv(csv)),
                                 expected_rows(ranks, 10, shift))
                for rank in range(ranks):
                    seen = test_file_directories(self.trace(rank), self.work)
                    for steps, phase in enumerate(PHASES):
                        owner = (rank + steps * shift) % ranks
                        self.assertEqual(
                            seen[phase],
                            [os.path.join(self.work, "rank.%d" % owner)] * 10,
                            "rank %d, %s" % (rank, phase))


@needs_mpi
class FlushTest(MpiTest, Checks):
    """One flush file per node, written and read by the node's lowest rank;
    --flush-dir puts it there; --no-flush leaves it out."""

    def test_the_lowest_rank_alone_flushes_where_it_is_told(self):
        local = self.path("local")
        os.mkdir(local)
        cases = [
            (["--cache", "flush-file"],
             os.path.join(self.work, "rank.0", "FLUSH_TMP")),
            (["--flush-dir", local], os.path.join(local, "FLUSH_TMP")),
            (["--no-flush"], None),
        ]
        trace = ["--seccomp-bpf", "-y", "-e", "trace=openat", "-P",
                 "FLUSH_TMP"]
        for options, flush_file in cases:
            with self.subTest(options=options):
                job = self.mpirun(3, options + ["10", "100"], self.wrapper(
                    {r: trace for r in range(3)}))
                self.assert_complete(job, 3, 10, 100,
                                     "flush-file" if flush_file else "warm")
                self.assertEqual(os.listdir(local), [])
                # The flags and the file the open gave, whatever its
                # descriptor.
                opens = [re.sub(r'^openat\(AT_FDCWD<[^>]*>, "FLUSH_TMP", (.*)'
                                r'\) += \d+<', r"\1 <", line)
                         for line in self.trace(0)]
                if flush_file:
                    self.assertEqual(opens, [
                        "O_RDWR|O_CREAT|O_TRUNC|O_NOFOLLOW, 0700 <%s>" %
                        flush_file] + ["O_RDONLY|O_NOFOLLOW <%s>" %
                                       flush_file] * 2)
                else:
                    self.assertEqual(opens, [])
                for rank in (1, 2):
                    self.assertEqual(self.trace(rank), [], "rank %d" % rank)


    def test_a_node_flushes_only_once_its_ranks_end_the_phase(self):
        # Two nodes of three ranks: rank 3 flushes node-b, where rank 5
        # takes 2 s longer over the fsync of its last file. Each pass over
        # the flush file (its open, then its reads) begins only after
        # rank 5's last close of the phase before it. (Rank 3 gathers no
        # other rank's times on the way to rank 0, which would hold it.)
        last = os.path.join(self.work, "rank.5", "d4", "g4")
        # (The opens name the file relative to the rank's directory, the
        # other calls by its absolute path.)
        slowed = ["--seccomp-bpf", "-ttt", "-e", "trace=openat,fsync,close",
                  "-P", last, "-P", "d4/g4", "-e",
                  "inject=fsync:delay_enter=2s:when=1"]
        flusher = ["--seccomp-bpf", "-ttt", "-e", "trace=openat", "-P",
                   "FLUSH_TMP"]
        job = self.mpirun_on_two_nodes(
            3, ["--cache", "flush-file", "5", "100"],
            self.wrapper({0: flusher, 3: flusher, 5: slowed}))
        self.assert_complete(job, 6, 5, 100, "flush-file", nodes=2)
        # Node-b's clock is ahead of node-a's by its time namespace's
        # offset, measured within half a round trip.
        offset, within = map(float, CLOCK.search(job.out).groups())
        self.assertLessEqual(abs(offset - NODE_B_MONOTONIC_SECONDS),
                             within + 1e-6, job.out)
        # A flusher on each node: its flush file made, and read twice.
        passes = {}
        for rank in (0, 3):
            opens = calls(self.trace(rank), "openat")
            self.assertEqual([("O_CREAT" in line, "O_RDONLY" in line)
                              for line in opens],
                             [(True, False), (False, True), (False, True)],
                             opens)
            passes[rank] = [timestamp(line) for line in opens[1:]]
        # Rank 5's create phase ends with the close after the slow fsync,
        # its read phase with the close of the same file read; the closes
        # of the counts between the phases follow opens with O_CLOEXEC.
        trace = self.trace(5)
        self.assertIn("(DELAYED)", calls(trace, "fsync")[0])
        closes, counting = [], False
        for line in trace:
            if line.split()[1].startswith("openat("):
                counting = "O_CLOEXEC" in line
            elif line.split()[1].startswith("close(") and not counting:
                closes.append(timestamp(line))
        self.assertEqual(len(closes), 2, trace)
        for phase_end, pass_start in zip(closes, passes[3]):
            self.assertGreaterEqual(pass_start, phase_end)

    def test_a_node_flushes_only_once_its_ranks_have_counted_the_pages(
            self):
        # As above, but rank 5 is slowed 2 s in its count of the cached
        # pages after the create phase (its second open of its last file,
        # with O_CLOEXEC): rank 3's pass over node-b's flush file begins
        # only after that count's close, or the count would see the pass
        # at work.
        last = os.path.join(self.work, "rank.5", "d4", "g4")
        slowed = ["--seccomp-bpf", "-ttt", "-e", "trace=openat,close",
                  "-P", last, "-P", "d4/g4", "-e",
                  "inject=openat:delay_enter=2s:when=2"]
        flusher = ["--seccomp-bpf", "-ttt", "-e", "trace=openat", "-P",
                   "FLUSH_TMP"]
        job = self.mpirun_on_two_nodes(
            3, ["--cache", "flush-file", "5", "100"],
            self.wrapper({3: flusher, 5: slowed}))
        self.assert_complete(job, 6, 5, 100, "flush-file", nodes=2)
        opens = calls(self.trace(3), "openat")
        self.assertEqual(len(opens), 3, opens)
        pass_start = timestamp(opens[1])
        trace = self.trace(5)
        counted = [i for i, line in enumerate(trace)
                   if line.split()[1].startswith("openat(") and
                   "O_CLOEXEC" in line]
        self.assertIn("(DELAYED)", trace[counted[0]])
        count_end = trace[counted[0] + 1]
        self.assertTrue(count_end.split()[1].startswith("close("), trace)
        self.assertGreaterEqual(pass_start, timestamp(count_end))


@needs_mpi
class FailureTest(MpiTest, Checks):
    """A failure on one rank: small's message with the rank, status 1 for
    the whole job, no rank left waiting, and what was made left behind."""

    def test_one_rank_fails_and_the_job_ends(self):
        created = "creat: 30 100-byte files in  # sec = # KB/sec\n"
        # (label, rank, strace, options, rank 0's output, the failing
        # rank's message, what is left)
        cases = [
            ("create on rank 2", 2, [
                "-e", "trace=openat", "-P", "d3/g3", "-e",
                "inject=openat:error=ENOSPC:when=1"], ["--no-flush"],
             preamble(30, 100, "warm"),
             "small-mpi: rank 2: create 3(d3/g3) failed -1 28 (No space left "
             "on device)\n",
             {2: rank_tree(2, range(3))}),
            # small's message names no file; small-mpi's names it.
            ("write on rank 2", 2, [
                "-e", "trace=write", "-P",
                os.path.join(self.work, "rank.2", "d3/g3"), "-e",
                "inject=write:error=ENOSPC:when=1"], ["--no-flush"],
             preamble(30, 100, "warm"),
             "small-mpi: rank 2: write 3(d3/g3) failed -1 28 (No space left "
             "on device)\n",
             {2: rank_tree(2, range(4))}),
            # Rank 1 reads rank 2's files; its fourth open of d3/g3 is
            # there, after its create and the two counts of its own.
            ("read on rank 1, shifted", 1, [
                "-e", "trace=openat", "-P", "d3/g3", "-e",
                "inject=openat:error=ENOENT:when=4"],
             ["--no-flush", "--shift", "1"],
             preamble(30, 100, "warm") + created,
             "small-mpi: rank 1: open 3 failed -1 2 (No such file or "
             "directory)\n",
             {r: rank_tree(r, range(10)) for r in range(3)}),
            ("flush file on rank 0", 0, [
                "-e", "trace=openat", "-P", "FLUSH_TMP", "-e",
                "inject=openat:error=EACCES:when=1"],
             ["--cache", "flush-file"],
             layout_line() + PROMPT + "small-mpi: rank 0: failed to create "
             "temporary file "
             "used to flush the cache. Make sure you have 1G free in this "
             "file system (Permission denied)\n", None, {0: rank_tree(0, [])}),
        ]
        for label, rank, strace, options, out, message, left in cases:
            with self.subTest(label):
                self.clear_work()
                job = self.mpirun(3, options + ["10", "100"], self.wrapper(
                    {rank: ["--seccomp-bpf"] + strace}))
                self.assertEqual(job.status, 1, job)
                self.assert_output(job, out, message)
                tree = self.tree()
                for owner in range(3):
                    top = "rank.%d" % owner
                    mine = [e for e in tree if e.split("/")[0] == top]
                    if owner in left:
                        self.assertEqual(mine, left[owner], top)
                    else:
                        # Stopped somewhere in its run: only its own files.
                        self.assertTrue(set(mine) <= set(rank_tree(
                            owner, range(10))), mine)
                self.assertEqual([e for e in tree if e.split("/")[0] not in
                                  ("rank.0", "rank.1", "rank.2")], [])


@needs_mpi
class SrunTest(MpiTest, Checks):
    """The srun form, on a one-node Slurm the test starts and stops."""

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            cls.slurm = cls.stack.enter_context(
                slurm_fixture.one_node_slurm(cpus=4))
        except slurm_fixture.SlurmUnavailable as reason:
            raise unittest.SkipTest("no Slurm here: %s" % reason)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def srun(self, ranks, args, wrapper=None):
        env = dict(self.env, SLURM_CONF=self.slurm["SLURM_CONF"])
        return self.run_job(["srun", "-n", str(ranks)] + (
            [wrapper] if wrapper else []) + ["small-mpi"] + args, env)

    def test_complete_run(self):
        csv = self.path("ranks.csv")
        job = self.srun(3, ["--no-flush", "--ranks-csv", csv, "20", "100"])
        self.assert_complete(job, 3, 20, 100, "warm")
        rows = self.read_csv(csv)
        self.assertEqual(row_keys(rows), expected_rows(3, 20))
        self.assert_figures_agree(job.out, rows, 3, 20, 100)

    def test_failure_on_one_rank_ends_the_job(self):
        wrapper = self.wrapper({2: [
            "--seccomp-bpf", "-e", "trace=openat", "-P",
            "d3/g3", "-e", "inject=openat:error=ENOSPC:when=1"]})
        job = self.srun(3, ["--no-flush", "10", "100"], wrapper)
        self.assertEqual(job.status, 1, job)
        self.assert_output(job, preamble(30, 100, "warm"),
                           "small-mpi: rank 2: create 3(d3/g3) failed -1 28 "
                           "(No space left on device)\n")
        self.assertEqual([e for e in self.tree() if e.startswith("rank.2")],
                         rank_tree(2, range(3)))


if __name__ == "__main__":
    run_named(sys.modules[__name__], sys.argv[1:])
