"""The lines of small and small-mpi tied to their parsers: golden
transcripts of the real programs (small/ and small-mpi/ here, one file a
case, every number masked as '#', with its decimals), checked against the
real programs, against the stand-ins the sweep's tests run in their place
(tests/sweep/small_mpi_stand_in.py, and fixture.COMPLETE_RUN for small),
and the real output against small-sweep's parsers. A line changed in one
of them and not in the others fails here.

    SMALL_CONTRACT_WRITE=1 ctest --preset default -R '^contract\\.Small'

writes the transcripts anew from the built programs; then read the
difference, and where StandInTest fails make the stand-in print what
they now print.

    contract_test.py CLASS [CLASS.TEST ...]

runs the named tests, as ctest does; SMALL_MPI_BINARY, SMALL_BINARY and
SMALL_SWEEP name the programs."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sweep"))
sys.path.insert(0, os.path.join(HERE, "..", "mpi"))
import fixture  # noqa: E402
import mpi_harness  # noqa: E402
from small_sweep.features import profile, timeline  # noqa: E402
from small_sweep.machine import file_system_type  # noqa: E402
from small_sweep.mpi_lines import parse_small_mpi, stall_notices  # noqa
from small_sweep.output import parse_run  # noqa: E402

WRITE = bool(os.environ.get("SMALL_CONTRACT_WRITE"))
STAND_IN = os.path.join(HERE, "..", "sweep", "small_mpi_stand_in.py")
RANKS = 2
# A number as a line holds it, not a part of a word (p99.9, rank.0,
# d5/g5): its digits, and its decimals, each a '#'.
NUMBER = re.compile(r"(?<![\w.])[0-9]+(\.[0-9]+)?(?![\w.])")
TIMELINE = "timeline.csv"


def masked(text):
    """text with each number a '#' and its decimals (0.012000:
    #.######), so that only the form of its lines is left."""
    return NUMBER.sub(lambda found: "#" + ("." + "#" * (len(
        found.group(1)) - 1) if found.group(1) else ""), text)


def distinct(text):
    """The lines of text, each once, in the order they first appear."""
    lines = []
    for line in text.splitlines(True):
        if line not in lines:
            lines.append(line)
    return "".join(lines)


# The cases of small-mpi: (name, its options, count, size, where it runs,
# what is there before it runs, the stand-in's environment that says so).
# "disk": the test's scratch directory, which must not be a tmpfs; "tmpfs":
# a tmpfs of the test's own. FLUSH is replaced by a directory on the disk
# for the flush file, TIMELINE by the timeline's path.
CASES = (
    ("evict", ["--cache", "evict"], 12, 100, "disk", None, {}),
    ("warm", ["--cache", "warm"], 12, 100, "disk", None, {}),
    ("in-memory", ["--cache", "evict"], 12, 100, "tmpfs", None,
     {"STAND_IN_TMPFS": "1"}),
    ("flush-file", ["--flush-dir", "FLUSH", "--cache", "flush-file"], 12,
     100, "tmpfs", None, {"STAND_IN_TMPFS": "1"}),
    ("shared", ["--shared", "--dirs", "7", "--cache", "warm"], 12, 100,
     "disk", None, {}),
    ("verify-one-directory", ["--dirs", "1", "--verify", "--cache", "warm"],
     12, 100, "disk", None, {}),
    ("shift-onto-itself", ["--shift", "2", "--cache", "warm"], 12, 100,
     "disk", None, {}),
    ("earlier-files", ["--cache", "warm"], 12, 100, "disk", "rank.0",
     {"STAND_IN_EARLIER": "rank.0"}),
    ("earlier-files-shared", ["--shared", "--cache", "warm"], 12, 100,
     "disk", "shared", {"STAND_IN_EARLIER": "shared"}),
    ("latency", ["--cache", "warm", "--latency"], 600, 0, "tmpfs", None,
     {}),
    ("latency-few-files", ["--cache", "warm", "--latency"], 12, 100,
     "disk", None, {}),
    ("latency-no-files", ["--cache", "warm", "--latency"], 0, 0, "disk",
     None, {}),
    ("stonewall-not-reached", ["--cache", "warm", "--stonewall", "600"],
     12, 100, "disk", None, {}),
    ("stonewall-reached", ["--cache", "warm", "--stonewall", "0.001"],
     5000, 0, "tmpfs", None,
     {"STAND_IN_WALL": "10,20"}),
    ("timeline", ["--cache", "warm", "--timeline", "TIMELINE",
                  "--interval", "0.01"], 12, 100, "disk", None, {}),
    ("phases-stat", ["--phases", "creat,stat,read,delete", "--cache",
                     "evict", "--latency"], 12, 100, "disk", None, {}),
    ("phases-stat-after-read", ["--phases", "creat,read,stat,delete",
                                "--shared", "--dirs", "3", "--cache",
                                "warm"], 12, 100, "disk", None, {}),
    ("list-unsynced", ["--phases", "creat,list,delete", "--sync", "none",
                       "--cache", "warm"], 12, 100, "disk", None, {}),
    ("profile-easy", ["--profile", "easy", "--cache", "warm"], 12, 0,
     "disk", None, {}),
    ("profile-hard-other-size", ["--profile", "hard", "--shift", "2",
                                 "--cache", "warm"], 12, 100, "disk", None,
     {}),
)


def names_of(options):
    """The phases a case's run makes, in order: those of --phases, else
    those of its --profile's recipe, else the default ones."""
    if "--phases" in options:
        return tuple(options[options.index("--phases") + 1].split(","))
    if "--profile" in options:
        recipe = profile.PROFILES[options[options.index("--profile") + 1]]
        return dict(recipe.options)["phases"]
    return mpi_harness.PHASES


def case_options(options, flush_dir, timeline_path):
    return [flush_dir if word == "FLUSH" else timeline_path
            if word == "TIMELINE" else word for word in options]


def transcript(options, count, size, stdout, stderr, ranks=RANKS):
    """A golden transcript: the command, then its masked output."""
    return "$ small-mpi %s on %d ranks\n--- stdout\n%s--- stderr\n%s" % (
        " ".join(options + [str(count), str(size)]), ranks, masked(stdout),
        masked(stderr))


def unwatched(options, stderr):
    """stderr without the stall watch's lines, unless the case sets the
    watch: on a loaded machine a wait between the phases (the flush
    file's pass above all) may outlast the default watch, and its lines
    are test_a_stalled_call's to check."""
    if "--stall" in options:
        return stderr
    notices = set(stall_notices(stderr))
    return "".join(line for line in stderr.splitlines(True)
                   if line.rstrip("\n") not in notices)


class Golden(unittest.TestCase):
    """Reading and writing the transcripts."""

    def golden(self, name, text):
        """text is the transcript name, or is written there."""
        path = os.path.join(HERE, name)
        if WRITE:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as stream:
                stream.write(text)
            return
        try:
            with open(path) as stream:
                kept = stream.read()
        except FileNotFoundError:
            self.fail("no transcript %s: SMALL_CONTRACT_WRITE=1 writes it"
                      % name)
        self.assertEqual(text, kept, name)

    def read_golden(self, name):
        with open(os.path.join(HERE, name)) as stream:
            return stream.read()


def mount_tmpfs(test, directory):
    """A tmpfs of 64 MiB on directory, or the test is skipped."""
    if os.geteuid() != 0:
        test.skipTest("mounting a tmpfs needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64M",
                              "tmpfs", directory], capture_output=True,
                             text=True)
    if mounted.returncode != 0:
        test.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())


@mpi_harness.needs_mpi
class SmallMpiTest(mpi_harness.MpiTest, Golden):
    """The real small-mpi, case by case, against its transcripts; its
    output read by the sweep's parser."""

    def run_case(self, options, count, size, where, before):
        """The job of a case in an empty work directory, on a tmpfs of
        its own where the case asks for one, and the text of the
        timeline it wrote (None where it wrote none)."""
        self.clear_work()
        if where == "tmpfs":
            mount_tmpfs(self, self.work)
        elif file_system_type(self.work) in ("tmpfs", "ramfs"):
            self.skipTest("the scratch directory is on a %s" %
                          file_system_type(self.work))
        try:
            if before:
                os.makedirs(os.path.join(self.work, before, "d0"))
                with open(os.path.join(self.work, before, "d0", "left"),
                          "w"):
                    pass
            path = self.path(TIMELINE)
            given = case_options(options, self.aside, path)
            job = self.mpirun(RANKS, given + [str(count), str(size)])
        finally:
            if where == "tmpfs":
                subprocess.run(["umount", self.work], check=True)
        self.assertEqual(job.status, 0, job)
        text = None
        if os.path.exists(path):
            with open(path) as stream:
                text = stream.read()
            os.remove(path)
        return job, text

    def parsed(self, job, options, count, size):
        """What the sweep's parser takes from the job, as a sweep that
        gave these options reads it."""
        mode = options[options.index("--cache") + 1]
        dirs = options[options.index("--dirs") + 1] \
            if "--dirs" in options else None
        shift = options[options.index("--shift") + 1] \
            if "--shift" in options else 0
        names = names_of(options) if "--phases" in options else None
        sync = options[options.index("--sync") + 1] \
            if "--sync" in options else None
        profile = options[options.index("--profile") + 1] \
            if "--profile" in options else None
        return parse_small_mpi(
            job.out, job.err, job.status, count, size, mode,
            "--latency" in options, shift=int(shift),
            shared="--shared" in options,
            dirs=int(dirs) if dirs else None, verify="--verify" in options,
            with_stonewall="--stonewall" in options, names=names, sync=sync,
            profile=profile)

    def test_cases(self):
        for name, options, count, size, where, before, _ in CASES:
            with self.subTest(name):
                job, text = self.run_case(options, count, size, where,
                                          before)
                self.golden(os.path.join("small-mpi", name + ".txt"),
                            transcript(options, count, size, job.out,
                                       unwatched(options, job.err)))
                phases, run, message = self.parsed(job, options, count, size)
                self.assertEqual(message, "")
                self.assertEqual(run.ranks["creat"][0], RANKS)
                self.assertEqual(tuple(phases), names_of(options))
                if "--timeline" in options:
                    self.golden(os.path.join("small-mpi", name + ".csv"),
                                distinct(masked(text)))
                    self.assertEqual(timeline.check(
                        text, RANKS, run.files * RANKS), "")

    def test_a_stalled_call(self):
        # Rank 1's open of its sixth file is held back 3 s: it says the
        # call has not returned after 1 s, then that it returned.
        options = ["--cache", "warm", "--stall", "1"]
        job = self.mpirun(RANKS, options + ["20", "100"], self.wrapper(
            {1: ["-P", "d5/g5", "-e", "trace=openat", "-e",
                 "inject=openat:delay_enter=3s:when=1"]}))
        self.trace(1)
        self.assertEqual(job.status, 0, job)
        # Only the lines of the call held back: a loaded machine may hold
        # another past a second.
        held = "".join(line for line in job.err.splitlines(True)
                       if ": rank 1: create 5(d5/g5) " in line)
        self.golden(os.path.join("small-mpi", "stall.txt"),
                    transcript(options, 20, 100, job.out, held))
        phases, run, message = self.parsed(job, options, 20, 100)
        self.assertEqual(message, "")
        self.assertEqual(stall_notices(held), held.splitlines())

    def test_a_job_across_two_nodes(self):
        options = ["--cache", "warm"]
        job = self.mpirun_on_two_nodes(1, options + ["12", "100"])
        self.assertEqual(job.status, 0, job)
        # Its standard output alone: the daemons of two nodes on one
        # machine may say things of their own on standard error.
        job.err = ""
        self.golden(os.path.join("small-mpi", "two-nodes.txt"),
                    transcript(options, 12, 100, job.out, job.err))
        phases, run, message = self.parsed(job, options, 12, 100)
        self.assertEqual(message, "")
        self.assertEqual(run.clock[0], "2")


class StandInTest(Golden):
    """The stand-in of small-mpi prints what the transcripts hold."""

    def test_cases(self):
        for name, options, count, size, _, _, env in CASES:
            with self.subTest(name):
                work = tempfile.mkdtemp(prefix="contract-")
                self.addCleanup(shutil.rmtree, work)
                path = os.path.join(work, TIMELINE)
                given = case_options(options, work, path)
                environment = dict(os.environ, STAND_IN_RANKS=str(RANKS),
                                   **env)
                result = subprocess.run(
                    [STAND_IN] + given + [str(count), str(size)],
                    capture_output=True, text=True, cwd=work,
                    env=environment)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(
                    transcript(options, count, size, result.stdout,
                               result.stderr),
                    self.read_golden(os.path.join("small-mpi",
                                                  name + ".txt")))
                if "--timeline" in options:
                    with open(path) as stream:
                        self.assertEqual(distinct(masked(stream.read())),
                                         self.read_golden(os.path.join(
                                             "small-mpi", name + ".csv")))

    def test_two_nodes(self):
        result = subprocess.run(
            [STAND_IN, "--cache", "warm", "12", "100"], capture_output=True,
            text=True, env=dict(os.environ, STAND_IN_RANKS=str(RANKS),
                                STAND_IN_CLOCK="2"))
        self.assertEqual(
            transcript(["--cache", "warm"], 12, 100, result.stdout,
                       result.stderr),
            self.read_golden(os.path.join("small-mpi", "two-nodes.txt")))


# small's cases: (name, strace's options or None, count, size); the second
# fails the open of its fourth file with ENOSPC.
SMALL_CASES = (
    ("complete", None, 12, 100),
    ("open-fails", ["-P", "d3/g3", "-e", "trace=openat", "-e",
                    "inject=openat:error=ENOSPC:when=1"], 12, 100),
)


class SmallTest(Golden):
    """The real small against its transcripts, and against the lines the
    sweep's tests print in its place; its output read by the sweep's
    parser."""

    def setUp(self):
        if not (fixture.SMALL and os.access(fixture.SMALL, os.X_OK)):
            self.skipTest("SMALL_BINARY does not name the built small")
        self.work = tempfile.mkdtemp(prefix="contract-small-")
        self.addCleanup(shutil.rmtree, self.work)

    def test_cases(self):
        for name, strace, count, size in SMALL_CASES:
            with self.subTest(name):
                # By its name on PATH, as a user runs it: its failure
                # lines begin with the word it was started by.
                command = ["small", str(count), str(size)]
                if strace:
                    if not shutil.which("strace"):
                        self.skipTest("strace is not installed")
                    command = ["strace", "-f", "-qq", "-o", "/dev/null"] + \
                        strace + command
                result = subprocess.run(
                    command, capture_output=True, text=True, cwd=self.work,
                    env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0",
                             PATH=os.path.dirname(fixture.SMALL) +
                             os.pathsep + os.environ.get("PATH", "")))
                self.golden(os.path.join("small", name + ".txt"),
                            "$ small %d %d\n--- status %d\n--- stdout\n%s"
                            "--- stderr\n%s" % (
                                count, size, result.returncode,
                                masked(result.stdout),
                                masked(result.stderr)))
                phases, message = parse_run(result.stdout, result.stderr,
                                            result.returncode, count, size)
                if strace:
                    self.assertIsNone(phases)
                    self.assertIn("(No space left on device)", message)
                else:
                    self.assertEqual(message, "")

    def test_the_sweeps_stand_in(self):
        kept = self.read_golden(os.path.join("small", "complete.txt"))
        self.assertEqual(masked(fixture.COMPLETE_RUN),
                         kept.split("--- stdout\n")[1].split("--- ")[0])


if __name__ == "__main__":
    mpi_harness.run_named(sys.modules[__name__], sys.argv[1:])
