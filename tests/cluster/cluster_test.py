"""small-mpi and small-sweep across the three nodes of a cluster made on
this machine (tools/cluster/cluster_fixture.py): Open MPI and Slurm jobs on
a GlusterFS volume that every node mounts, or on CephFS in the classes
named Ceph* (tools/cluster/ceph_storage.py), each node with its own /tmp
and page cache of the volume's files.

Run one class per ctest entry: python3 cluster_test.py CLASS. The cluster
is made once per class. The exit status is 77 (ctest's skip) when every
test of the class was skipped, with the reason printed; where
SMALL_CLUSTER_REQUIRED is set (CI), a cluster that cannot be made is an
error instead."""

import contextlib
import csv
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mpi"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
# The cluster's start and stop, which bench/cluster uses too.
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "cluster"))

import ceph_storage  # noqa: E402
import cluster_fixture  # noqa: E402
from cluster_fixture import Result  # noqa: E402
from mpi_harness import (CSV_HEADER, PHASES, cache_lines,  # noqa: E402
                         clock_line, flush_note, layout_line,
                         matches, preamble, ranks_lines, rate_lines, run_named,
                         strace_wrapper, take_trace)
from phases_test import stat_phase  # noqa: E402
import strace_lines  # noqa: E402
from small_mpi_test import (Checks, row_keys,  # noqa: E402
                            test_file_directories, timestamp)
from small_sweep.mpi_lines import STALL_NOTICE  # noqa: E402

SMALL_MPI = os.environ.get("SMALL_MPI_BINARY", "")
SMALL = os.environ.get("SMALL_BINARY", "")
SWEEP = os.environ.get("SMALL_SWEEP", "")
# Every job ends well within this; one that does not has hung, and fails.
# (A traced job of six ranks built with the sanitizers took over 120 s on
# two cores beside other suites.)
JOB_SECONDS = 300
RANKS = 6
NODES = 3
SRUN = "srun -N %d -n %d" % (NODES, RANKS)
LOADED_JOBS = 20


class Across:
    """A phase beyond small's three as the cluster runs it, between creat
    and delete: `steps`, as small-mpi's table of phases has them (under
    --shift K rank R works on the files of rank R + steps * K); `calls`,
    what its trace needs (strace's -e trace=, beside chdir and fchdir);
    `worked_on(threads, start)`, from a rank's trace by thread, the
    directory it worked in and the test files it worked on there, in
    order; and `expected(rank, shift, shared, dirs, n)`, what they must
    be: that directory (of the job's) and those names."""

    def __init__(self, name, steps, calls, worked_on, expected):
        self.name, self.steps, self.calls = name, steps, calls
        self.worked_on, self.expected = worked_on, expected


def stat_files(threads, start):
    directory, calls = stat_phase(threads, start)
    return directory, [path for _, path in calls]


def shifted_files(rank, shift, shared, dirs, n):
    """The files of the rank `shift` away, each by its path from its tree,
    in the order made."""
    owner = (rank + shift) % RANKS
    suffix = ".%d" % owner if shared else ""
    return ("shared" if shared else "rank.%d" % owner,
            ["d%d/g%d%s" % (i % dirs, i, suffix) for i in range(n)])


# The phases that the cluster runs on another node's files beside read
# and delete, a row each: the list phase is one more row once it lands.
ACROSS = (
    Across("stat", 1, ["%%stat"], stat_files, shifted_files),
)
# The layouts they run in: (--shared, --dirs).
LAYOUTS = ((False, 100), (True, 100), (True, 1))
# Each phase's --shift steps, small's three and those of ACROSS.
STEPS = dict([("creat", 0), ("read", 1), ("delete", 2)] +
             [(phase.name, phase.steps) for phase in ACROSS])


def unavailable(reason, file_system=None):
    """Skips the test (or its class) where no cluster can be made, saying
    why; where SMALL_CLUSTER_REQUIRED is set, fails instead."""
    message = "no %scluster here: %s" % (
        file_system + " " if file_system else "", reason)
    if os.environ.get("SMALL_CLUSTER_REQUIRED"):
        raise RuntimeError(message + " (SMALL_CLUSTER_REQUIRED is set: the "
                           "cluster must run here)")
    print(message, file=sys.stderr)
    raise unittest.SkipTest(message)


def node_of(rank):
    """Both launchers place ranks in blocks: 0 and 1 on node1, and so on."""
    return "node%d" % (rank // (RANKS // NODES) + 1)



def unwatched(err):
    """A sweep's standard error less the notices of waits that took long:
    small-mpi's, which the sweep passes on after the run's name (on a
    loaded machine a wait between the phases, each rank's drop of its
    pages on the volume, may outlast the default watch of 10 s), and the
    sweep's own of a trial run that printed nothing for 30 s."""
    return "".join(line for line in err.splitlines(True)
                   if not STALL_NOTICE.match(re.sub(
                       r"^small-sweep: [^:]*: ", "", line.rstrip("\n"))) and
                   not line.startswith("small-sweep: waiting for "))

# Starts a cluster in a process of its own, says "up DIR" (or "unavailable
# REASON") and waits to be killed.
STARTER = """import sys, time
sys.path.insert(0, sys.argv[1])
import cluster_fixture
try:
    cluster = cluster_fixture.start()
except cluster_fixture.ClusterUnavailable as reason:
    print("unavailable", reason, flush=True)
    sys.exit(1)
print("up", cluster.directory, flush=True)
time.sleep(3600)
"""


def parent_of(pid):
    """A process's parent and its start time (a pid given to another
    process later starts later), or None where it has ended (a zombie
    too: pid 1 here may never reap what it inherits)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    if fields[0] == "Z":
        return None
    return int(fields[1]), int(fields[19])


def kill_as_ctest(pid):
    """Kills a process as ctest kills a test that outlives its timeout:
    stopped, then its children so, each by its parent's pid, then
    killed."""
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGSTOP)
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (parent_of(int(entry)) or (0,))[0] == pid:
            kill_as_ctest(int(entry))
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)


def processes_naming(text):
    """The processes whose command line names `text`: (pid, start)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and text in cluster_fixture.command_line(
                int(entry)):
            start = parent_of(int(entry))
            if start:
                found.append((int(entry), start[1]))
    return found


def still_runs(process):
    pid, start = process
    now = parent_of(pid)
    return now is not None and now[1] == start


def end_all(processes):
    """Kills the processes (pid, start) that still run."""
    for process in processes:
        if still_runs(process):
            with contextlib.suppress(ProcessLookupError):
                os.kill(process[0], signal.SIGKILL)


class ClusterTest(unittest.TestCase, Checks):
    """A test with a cluster made for its class, a fresh directory on the
    volume, `work`, where the jobs run, and one beside the cluster's
    (on the disk, seen alike by every node), `aside`, for traces, CSV
    files and wrappers."""

    programs = ()
    packages = ()
    # Makes the volume's file system: GlusterFS where None.
    storage = None

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        if not (SMALL_MPI and os.access(SMALL_MPI, os.X_OK)):
            unavailable("SMALL_MPI_BINARY does not name the built small-mpi")
        try:
            cls.cluster = cls.stack.enter_context(cluster_fixture.cluster(
                NODES, [SMALL_MPI] + list(cls.programs), cls.packages,
                storage=cls.storage and cls.storage()))
        except cluster_fixture.ClusterUnavailable as reason:
            unavailable(reason, (cls.storage or
                                 cluster_fixture.GlusterStorage).name)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        self.aside = tempfile.mkdtemp(prefix="aside-",
                                      dir=self.cluster.directory)
        os.chmod(self.aside, 0o755)
        self.top = self.work = os.path.join(self.cluster.volume,
                                            os.path.basename(self.aside))
        self.on("node1", "mkdir " + self.work)
        self.addCleanup(self.on, "node1", "rm -rf " + self.top)

    def path(self, *parts):
        return os.path.join(self.aside, *parts)

    def work_afresh(self, name):
        """Makes `work` a new directory `name` of the test's own, for the
        next case of a table, and drops the traces of the case before. A
        GlusterFS node that looked up a directory before another node
        removed it may answer a create in a directory of the same name
        made anew with ESTALE: every case has names of its own."""
        self.work = os.path.join(self.top, name)
        self.on("node1", "mkdir " + self.work)
        for entry in os.listdir(self.aside):
            if entry.startswith("trace."):
                os.remove(self.path(entry))

    def on(self, host, line, timeout=JOB_SECONDS):
        """Runs a shell line on a host, which must succeed; its output."""
        result = self.run_on(host, line, timeout)
        self.assertEqual(result.status, 0, "%s on %s: %r" % (
            line, host, result))
        return result.out

    def run_on(self, host, line, timeout=JOB_SECONDS):
        try:
            return self.cluster.run(host, line, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("%s on %s did not end within %d s" % (line, host,
                                                           timeout))

    def job(self, launcher, args, wrapper=None):
        """Runs small-mpi under a launcher, started on node1 in `work`."""
        return self.run_on("node1", "cd %s && exec %s %s small-mpi %s" % (
            self.work, launcher, wrapper or "",
            " ".join(shlex.quote(a) for a in args)))

    def volume_tree(self, host="node3"):
        """Every entry of `work` as a node sees it."""
        return sorted(self.on(host, "cd %s && find . -mindepth 1" %
                              self.work).split())

    def assert_nothing_runs(self):
        """No rank is left on any node, and Slurm has no job once it has
        ended its last one's steps: they are gone within the job's time."""
        deadline = time.monotonic() + JOB_SECONDS
        while time.monotonic() < deadline and (
                self.cluster.running("small-mpi") or
                self.on("node1", "squeue -h")):
            time.sleep(0.2)
        self.assertEqual(self.cluster.running("small-mpi"), [])
        self.assertEqual(self.on("node1", "squeue -h"), "")

    def wrapper(self, straced):
        """tests/mpi's strace wrapper of `straced`, its traces read back by
        trace(rank)."""
        return strace_wrapper(self.path("wrapper"), self.path("trace"),
                              straced)

    def trace(self, rank):
        return take_trace(self.aside, rank)

    def trace_threads(self, rank):
        """A rank's trace as {thread id: lines}, which it removes, for the
        next job of the test."""
        threads = {}
        prefix = "trace.%d." % rank
        for name in os.listdir(self.aside):
            if name.startswith(prefix):
                with open(self.path(name)) as trace:
                    threads[int(name[len(prefix):])] = strace_lines.joined(
                        trace.read().splitlines())
                os.remove(self.path(name))
        return threads

    def read_csv(self, path):
        with open(path) as stream:
            lines = stream.read().splitlines()
        self.assertEqual(lines[0], CSV_HEADER)
        header = lines[0].split(",")
        return [dict(zip(header, line.split(","))) for line in lines[1:]]


def expected_rows(n, shift=0, phases=PHASES, shared=False):
    """The ranks CSV's phase, rank, host, directory and count columns of a
    complete run of 6 ranks on the cluster."""
    return [(phase, str(rank), node_of(rank),
             "shared" if shared else
             "rank.%d" % ((rank + STEPS[phase] * shift) % RANKS), str(n))
            for phase in phases for rank in range(RANKS)]


class JobTest(ClusterTest):
    """small-mpi jobs of 6 ranks, two per node, on the volume."""

    # On a full GlusterFS volume the bricks refuse a rank's directory.
    first_call_without_room = "mkdir rank.{rank}"

    def assert_complete(self, job, n, size, cache):
        total = RANKS * n
        self.assertEqual(job.status, 0, job)
        self.assertTrue(matches(job.out, preamble(total, size, cache) +
                                rate_lines(total, size) + ranks_lines(RANKS) +
                                cache_lines(cache, total) +
                                clock_line(NODES) +
                                flush_note(job.out, cache)), job)
        self.assertEqual(self.volume_tree(), [])

    def test_srun_and_mpirun_across_the_nodes(self):
        # Each node's monotonic clock is its own (the fixture's time
        # namespaces): the phases are timed on rank 0's, node1's.
        clocks = self.cluster.clocks
        offset = max(abs(clocks["node1"] - clocks[node])
                     for node in self.cluster.nodes)
        watch = ["--seccomp-bpf", "-ttt", "-T", "-e",
                 "trace=openat,close,unlink"]
        for launcher in (SRUN, "mpirun --hostfile %s -np %d" % (
                self.cluster.hostfile, RANKS)):
            with self.subTest(launcher=launcher):
                csv = self.path("ranks.csv")
                wrapper = self.wrapper({r: watch for r in range(RANKS)})
                job = self.job(launcher, ["--no-flush", "--ranks-csv", csv,
                                          "50", "4096"], wrapper)
                self.assert_complete(job, 50, 4096, "warm")
                rows = self.read_csv(csv)
                self.assertEqual(row_keys(rows), expected_rows(50))
                self.assert_figures_agree(job.out, rows, RANKS, 50, 4096)
                self.assert_timed_across_clocks(
                    job, [self.trace(rank) for rank in range(RANKS)], offset)
                self.assert_nothing_runs()

    def test_shift_reads_and_deletes_files_made_on_other_nodes(self):
        trace = ["--seccomp-bpf", "-y", "-e",
                 "trace=openat,unlink,chdir,fchdir"]
        csv = self.path("ranks.csv")
        job = self.job(SRUN, ["--no-flush", "--shift", "2", "--ranks-csv",
                              csv, "10", "100"],
                       self.wrapper({r: trace for r in range(RANKS)}))
        self.assert_complete(job, 10, 100, "warm")
        rows = self.read_csv(csv)
        self.assertEqual(row_keys(rows), expected_rows(10, shift=2))
        made_on = {r["directory"]: r["host"] for r in rows
                   if r["phase"] == "creat"}
        for row in rows:
            if row["phase"] != "creat":
                self.assertNotEqual(row["host"], made_on[row["directory"]],
                                    row)
        for rank in range(RANKS):
            seen = test_file_directories(self.trace(rank), self.work)
            for steps, phase in enumerate(PHASES):
                owner = (rank + steps * 2) % RANKS
                self.assertEqual(
                    seen[phase],
                    [os.path.join(self.work, "rank.%d" % owner)] * 10,
                    "rank %d, %s" % (rank, phase))
                if steps:
                    self.assertNotEqual(node_of(owner), node_of(rank))

    def test_the_phases_beyond_small_s_work_on_another_node_s_files(self):
        # Every phase of ACROSS between creat and read, with --shift 2: the
        # ranks of each node work on files that the ranks of the next node
        # made, in each layout. The lines are exact, each rank's trace
        # names the files it worked on, and nothing is left.
        n, size, shift = 10, 100, 2
        phases = ["creat"] + [p.name for p in ACROSS] + ["read", "delete"]
        total = RANKS * n
        trace = ["--seccomp-bpf", "-y", "-e", "trace=" + ",".join(
            ["chdir", "fchdir"] + [c for p in ACROSS for c in p.calls])]
        for case, (shared, dirs) in enumerate(LAYOUTS):
            with self.subTest(shared=shared, dirs=dirs):
                self.work_afresh("layout%d" % case)
                csv = self.path("ranks.csv")
                job = self.job(SRUN, (["--shared"] if shared else []) + [
                    "--dirs", str(dirs), "--phases", ",".join(phases),
                    "--shift", str(shift), "--cache", "warm", "--ranks-csv",
                    csv, str(n), str(size)],
                    self.wrapper({r: trace for r in range(RANKS)}))
                self.assertEqual(job.status, 0, job)
                self.assertTrue(matches(job.out, preamble(
                    total, size, "warm", layout_line(shared, dirs)) +
                    rate_lines(total, size, phases) +
                    ranks_lines(RANKS, phases) +
                    cache_lines("warm", total, phases) +
                    clock_line(NODES)), job)
                self.assertEqual(self.volume_tree(), [])
                rows = self.read_csv(csv)
                self.assertEqual(row_keys(rows), expected_rows(
                    n, shift, phases, shared))
                for rank in range(RANKS):
                    threads = self.trace_threads(rank)
                    for phase in ACROSS:
                        owner = (rank + phase.steps * shift) % RANKS
                        self.assertNotEqual(node_of(owner), node_of(rank))
                        tree, names = phase.expected(
                            rank, phase.steps * shift, shared, dirs, n)
                        self.assertEqual(
                            phase.worked_on(threads, self.work),
                            (os.path.join(self.work, tree), names),
                            "rank %d, %s" % (rank, phase.name))
                self.assert_nothing_runs()

    def test_a_slowed_rank_on_node2_holds_every_node_before_the_next_phase(
            self):
        delay = 2.0
        # Each rank's trace shows the opens of its file 0 (the first in
        # the create phase, the second the read phase's start); the slowed
        # rank's also shows the close of its last file, the create phase's
        # end, and its last file's open is delayed.
        watch = ["--seccomp-bpf", "-ttt", "-e", "trace=openat,close", "-P",
                 "d0/g0"]
        slowed_rank = 2
        slowed = watch + [
            "-P", os.path.join(self.work, "rank.%d/d4/g4" % slowed_rank),
            "-e", "inject=openat:delay_enter=%d:when=1" % (delay * 1e6)]
        csv = self.path("ranks.csv")
        job = self.job(SRUN, ["--no-flush", "--ranks-csv", csv, "5", "100"],
                       self.wrapper({r: slowed if r == slowed_rank else watch
                                     for r in range(RANKS)}))
        self.assert_complete(job, 5, 100, "warm")
        rows = self.read_csv(csv)
        self.assertEqual(node_of(slowed_rank), "node2")
        self.assertEqual([r["host"] for r in rows if r["rank"] == "2"],
                         ["node2"] * 3)
        seconds = {int(r["rank"]): float(r["seconds"])
                   for r in rows if r["phase"] == "creat"}
        self.assertGreaterEqual(seconds[slowed_rank], delay)

        traces = {rank: self.trace(rank) for rank in range(RANKS)}
        ends = [line for line in traces[slowed_rank]
                if line.split()[1].startswith("close(")]
        create_end = timestamp(ends[0])
        for rank in range(RANKS):
            with self.subTest(rank=rank, node=node_of(rank)):
                # Less the page-cache step's opens (O_CLOEXEC).
                opens = [line for line in traces[rank] if '"d0/g0"' in line
                         and "O_CLOEXEC" not in line]
                self.assertEqual(len(opens), 2, opens)
                self.assertIn("O_CREAT", opens[0])
                self.assertIn("O_RDONLY", opens[1])
                # The traces' wall clock is the machine's on every node:
                # time namespaces shift the monotonic clock alone.
                self.assertGreaterEqual(timestamp(opens[1]), create_end)

    def test_one_flush_file_per_node_in_its_own_tmp(self):
        trace = ["--seccomp-bpf", "-y", "-e", "trace=openat", "-P",
                 "FLUSH_TMP"]
        flush_files = [os.path.join(self.cluster.node_tmp(node), "FLUSH_TMP")
                       for node in self.cluster.nodes]
        job = self.cluster.popen("node1", "cd %s && exec %s %s small-mpi "
                                 "--cache flush-file --flush-dir /tmp 10 100"
                                 % (self.work, SRUN, self.wrapper(
                                     {r: trace for r in range(RANKS)})),
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        # Each node's file, seen while the job runs: writing 1.6 GB
        # takes long enough.
        seen = set()
        deadline = time.monotonic() + JOB_SECONDS
        while job.poll() is None and time.monotonic() < deadline:
            seen.update(f for f in flush_files if os.path.exists(f))
            time.sleep(0.05)
        if job.poll() is None:
            job.kill()
        out, err = job.communicate()
        self.assert_complete(Result(job.returncode, out, err), 10, 100,
                             "flush-file")
        self.assertEqual(sorted(seen), flush_files)
        self.assertEqual([f for f in flush_files if os.path.exists(f)], [])
        # Made by each node's lowest rank, in the node's /tmp, not on the
        # volume; written once, read after the create and the read phase.
        for rank in range(RANKS):
            opens = [re.sub(r'^openat\(AT_FDCWD<[^>]*>, "FLUSH_TMP", (.*)'
                            r'\) += \d+<', r"\1 <", line)
                     for line in self.trace(rank)]
            self.assertEqual(opens, [
                "O_RDWR|O_CREAT|O_TRUNC|O_NOFOLLOW, 0700 </tmp/FLUSH_TMP>"] +
                ["O_RDONLY|O_NOFOLLOW </tmp/FLUSH_TMP>"] * 2 if rank % 2 == 0
                else [], "rank %d" % rank)

    def test_the_eviction_drops_every_page_on_every_node(self):
        csv = self.path("ranks.csv")
        job = self.job(SRUN, ["--shift", "2", "--ranks-csv", csv, "50",
                              "4096"])
        self.assert_complete(job, 50, 4096, "evict")
        rows = self.read_csv(csv)
        for phase in ("read", "delete"):
            line = re.search(r"^cache %s: evict, 300 files, (\d+) pages "
                             r"cached before, (\d+) after$" % phase, job.out,
                             re.M)
            before, after = int(line.group(1)), int(line.group(2))
            self.assertEqual(after, 0, job)
            mine = [r for r in rows if r["phase"] == phase]
            self.assertEqual(sum(int(r["cached_before"]) for r in mine),
                             before)
            # A 4096-byte file is one page, in the cache of the node
            # whose rank touched it last, dropped by that rank; memory
            # pressure may take some before, never add any.
            for node in self.cluster.nodes:
                theirs = [r for r in mine if r["host"] == node]
                self.assertEqual(len(theirs), 2, rows)
                self.assertGreater(sum(int(r["cached_before"])
                                       for r in theirs), 0, theirs)
                for row in theirs:
                    self.assertLessEqual(int(row["cached_before"]), 50, row)
                    self.assertEqual((row["cached_after"], row["not_known"]),
                                     ("0", "0"), row)

    def test_a_failure_on_node2_ends_the_job_on_every_node(self):
        # srun starts the program by its full path, which its name then
        # is; the message may follow rank 0's unended first line.
        message = re.compile(
            r"(?:^|: )(?:%s/)?small-mpi: rank 3: chdir rank\.3 failed -1 20 "
            r"\(Not a directory\)$" % re.escape(self.cluster.bin), re.M)
        for launcher in (SRUN, "mpirun --hostfile %s -np %d" % (
                self.cluster.hostfile, RANKS)):
            with self.subTest(launcher=launcher):
                # rank.3, where rank 3 must make its directory, is a file.
                self.on("node1", "cd %s && rm -rf rank.* && echo x > rank.3"
                        % self.work)
                job = self.job(launcher, ["--no-flush", "200", "100"])
                self.assertEqual(job.status, 1, job)
                self.assertEqual(len(message.findall(job.out)), 1, job)
                self.assertNotIn("creat:", job.out)
                self.assert_nothing_runs()
                self.assertEqual(self.on("node3", "cat %s/rank.3" %
                                         self.work), "x\n")
                # The others stopped before their first file.
                self.assertEqual([e for e in self.volume_tree()
                                  if re.search("/g[0-9]+$", e)], [])

    def test_a_full_volume_ends_the_job_with_no_space_left(self):
        # The storage's volume full (filled): each rank's first call that
        # needs room there fails with ENOSPC, and the job ends, as on a
        # full disk. (On CephFS a full OSD once ended itself, and every
        # client hung.)
        message = re.compile(
            r"(?:^|: )(?:%s/)?small-mpi: rank (\d+): (.+) failed -1 28 "
            r"\(No space left on device\)$" % re.escape(self.cluster.bin),
            re.M)
        failure = re.compile(r"(?:^|: )(?:%s/)?small-mpi: rank \d+: .* "
                             r"failed " % re.escape(self.cluster.bin), re.M)
        with self.cluster.storage.filled(self.cluster):
            job = self.job(SRUN, ["--no-flush", "100", "4096"])
        self.assertEqual(job.status, 1, job)
        # The first rank to fail ends the job (MPI_Abort), and a rank that
        # fails a moment later may be ended before it prints its line: what
        # is certain is that at least one rank says so, each once, and that
        # every rank that fails does so at its first call that needs room.
        said = message.findall(job.out)
        self.assertGreaterEqual(len(said), 1, job)
        self.assertEqual(len(failure.findall(job.out)), len(said), job)
        self.assertEqual(len({rank for rank, _ in said}), len(said), job)
        for rank, call in said:
            self.assertEqual(call, self.first_call_without_room.format(
                rank=rank), job)
        self.assertNotIn("creat:", job.out)
        self.assert_nothing_runs()

    def assert_shared_job(self, args, first_lines):
        job = self.job(SRUN, args + ["50", "4096"])
        self.assertEqual(job.status, 0, job)
        lines = job.out.splitlines()
        self.assertEqual(lines[:len(first_lines)], first_lines, job)
        for phase, line in (("creat", "creat: 300 4096-byte files in  "),
                            ("read", "read: 300 4096-byte files in "),
                            ("delete", "delete: 300 files in ")):
            self.assertEqual(len([x for x in lines if x.startswith(line)]),
                             1, job)
            self.assertEqual(len([x for x in lines if x.startswith(
                "ranks %s: 6, " % phase)]), 1, job)
        self.assertRegex(job.out, r"\ncache read: evict, 300 files, "
                         r"[0-9]+ pages cached before, 0 after\n")
        self.assertEqual(self.volume_tree(), [])
        self.assert_nothing_runs()

    def test_shared_verified_reads_of_files_made_on_another_node(self):
        # With --shift 2 each rank reads, byte for byte, the files a rank
        # of the next node made in the directories all ranks share.
        self.assert_shared_job(
            ["--shared", "--verify", "--shift", "2"],
            ["layout: shared, 100 directories",
             "verify: every file read is checked byte for byte",
             "cache: evict"])

    def test_shared_in_one_directory(self):
        self.assert_shared_job(["--shared", "--dirs", "1"],
                               ["layout: shared, 1 directory",
                                "cache: evict"])


class SweepTest(ClusterTest):
    """small-sweep --mpi with srun across the nodes, its runs on the
    volume."""

    programs = (SMALL, SWEEP)
    packages = (os.path.join(os.path.dirname(SWEEP), "small_sweep"),)

    def sweep_line(self, *args):
        return ("cd %s && exec small-sweep --mpi %s --small %s --dir %s "
                "--out %s --seed 4 --no-chart %s" % (
                    self.aside, shlex.quote(SRUN), os.path.join(
                        self.cluster.bin, "small-mpi"), self.work,
                    self.path("out"), " ".join(args)))

    def raw_rows(self):
        with open(self.path("out", "raw.csv"), newline="") as stream:
            return list(csv.DictReader(stream))

    def test_a_sweep_on_the_volume_is_complete_and_leaves_nothing(self):
        result = self.run_on("node1", self.sweep_line(
            "--counts", "20", "--sizes", "0,4096", "--repeat", "1"),
            timeout=JOB_SECONDS * 2)
        self.assertEqual((result.status, unwatched(result.err)), (0, ""),
                         result)
        self.assertIn("small-sweep: 6 ranks started by %s\n" % SRUN,
                      result.out)
        rows = self.raw_rows()
        self.assertEqual(sorted((r["size"], r["phase"]) for r in rows),
                         sorted((size, phase) for size in ("0", "4096")
                                for phase in PHASES))
        for row in rows:
            self.assertEqual((row["status"], row["ranks"], row["count"]),
                             ("ok", "6", "20"), row)
        self.assertEqual(self.volume_tree(), [])
        self.assert_nothing_runs()

    def test_sigterm_mid_run_ends_the_job_on_every_node_and_removes_it(
            self):
        sweep = self.cluster.popen("node1", self.sweep_line(
            "--counts", "5000", "--sizes", "4096", "--repeat", "2"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Mid-run: test files on the volume, ranks on every node.
            deadline = time.monotonic() + JOB_SECONDS
            while not (self.volume_files() and set(self.cluster.running(
                    "small-mpi")) == set(self.cluster.nodes)):
                if sweep.poll() is not None:
                    self.fail("the sweep ended first: %r" % (
                        sweep.communicate(),))
                self.assertLess(time.monotonic(), deadline,
                                "no run on every node")
                time.sleep(0.1)
            sweep.send_signal(signal.SIGTERM)
            out, err = sweep.communicate(timeout=JOB_SECONDS)
        finally:
            if sweep.poll() is None:
                sweep.kill()
                sweep.communicate()
        out, err = out.decode(), err.decode()
        self.assertEqual(sweep.returncode, 1, (out, err))
        self.assertEqual(unwatched(err), (
            "small-sweep: SIGTERM: stopping: ending the running run "
            "and cleaning up; the runs that ended are kept\n"
            "small-sweep: stopped after 0 of 2 runs; {out}/raw.csv holds "
            "them, and 'small-sweep --resume {out}' goes on\n").format(
                out=self.path("out")))
        self.assert_nothing_runs()
        self.assertEqual(self.volume_tree(), [])
        self.assertEqual(self.raw_rows(), [])

    def volume_files(self):
        # Directories may go while find walks them.
        return self.run_on("node2", "find %s -path '*/rank.*/d*/g*' -print "
                           "-quit 2>/dev/null" % self.work).out


class LoadTest(ClusterTest):
    """Jobs across the nodes while every core of the machine is busy."""

    def busy(self):
        """Keeps every core busy, a shell loop per core, until the test
        ends."""
        for _ in range(os.cpu_count() or 1):
            loop = subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"],
                                    start_new_session=True)
            self.addCleanup(loop.wait)
            self.addCleanup(loop.kill)

    def test_twenty_jobs_in_a_row_all_end_with_status_0(self):
        # The shortest job that does all three phases. Before the ring
        # fence, about 1 srun job in 14 crashed in MPI_Init under such
        # load (docs/BENCHMARKS.md).
        self.busy()
        failed = []
        for job_number in range(LOADED_JOBS):
            launcher = SRUN if job_number % 2 else "mpirun --hostfile %s " \
                "-np %d" % (self.cluster.hostfile, RANKS)
            job = self.job(launcher, ["--no-flush", "1", "0"])
            if job.status != 0 or not matches(
                    job.out, preamble(RANKS, 0, "warm") +
                    rate_lines(RANKS, 0) + ranks_lines(RANKS) +
                    cache_lines("warm", RANKS) + clock_line(NODES)):
                failed.append("job %d (%s): %r" % (job_number, launcher, job))
        self.assertEqual(failed, [], "\n".join(failed))
        self.assertEqual(self.volume_tree(), [])


class CutNodeTest(ClusterTest):
    """node2 cut off from the network in the middle of the create phase
    (its link down, as `ip link set cl0 down` in node2 does): rank 0 says
    which ranks have not arrived and where the job waits, and, the link
    back, that the wait ended; with --abort-on-stall the job ends with
    status 1 while node2 is still cut off, and no rank is left running."""

    # node2's ranks, cut off, end by themselves once their file calls do:
    # the volume's client fails them after its ping timeout (42 s).
    CUT_SECONDS = 300
    WHERE = "at the end of the create phase"
    # node2's ranks, named whatever else is named beside them: on a loaded
    # machine a rank of node1 or node3 may not have ended its creates
    # within the 2 s of the watch either, rank 0 among them, and then
    # rank 1 speaks for the wait.
    CUT_RANKS = (r"ranks (?:[0-9-]+ \(node1\), )?2-3 \(node2\)"
                 r"(?:, [0-9-]+ \(node3\))?")

    def start(self, launcher, args):
        """Starts small-mpi under a launcher on node1, in `work`, its
        standard output and error into files read while it runs; the link
        comes back up whatever the test does."""
        self.out, self.err = self.path("out"), self.path("err")
        job = self.cluster.popen("node1", "cd %s && exec %s small-mpi %s >%s "
                                 "2>%s" % (self.work, launcher, " ".join(
                                     shlex.quote(a) for a in args), self.out,
                                     self.err))
        self.addCleanup(self.stop, job)
        self.addCleanup(self.link, "up")
        return job

    def stop(self, job):
        if job.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(job.pid, signal.SIGKILL)
            job.wait()

    def link(self, state):
        self.on("node2", "ip link set cl0 " + state)

    def read(self, path):
        """A file of start's, or "" before the job's shell made it."""
        try:
            with open(path) as stream:
                return stream.read()
        except FileNotFoundError:
            return ""

    def wait_until(self, what, ready, seconds=JOB_SECONDS):
        deadline = time.monotonic() + seconds
        while not ready():
            self.assertLess(time.monotonic(), deadline, "%s: not within %d "
                            "s:\n%s" % (what, seconds, self.read(self.err)))
            time.sleep(0.2)

    def cut_mid_phase(self, job):
        """Cuts node2 off once its ranks are well into the create phase:
        two files in d1 (g1, g101) are more than 100 of each one's files.
        The cut is kept short of the volume's ping timeout (42 s), after
        which its client would fail node2's calls."""
        def under_way():
            if job.poll() is not None:
                self.fail("the job ended first: %s" % self.read(self.err))
            return all(int(self.run_on("node3", "ls %s/rank.%d/d1 2>/dev/null"
                                       " | wc -l" % (self.work, r)).out) >= 2
                       for r in (2, 3))
        self.wait_until("node2's ranks under way", under_way)
        self.link("down")

    def wait_lines(self, text):
        """The lines of the wait at the end of the create phase (a loaded
        machine may hold a rank long enough in another wait)."""
        return [line for line in text.splitlines(keepends=True)
                if re.search(r"small-mpi: rank \d+: (ranks? .* not arrived "
                             r"|the wait )", line) and self.WHERE in line]

    def test_a_node_cut_off_is_named_until_it_is_back(self):
        # 300 files a rank: once node2 is cut, the other ranks end theirs
        # and rank 0 names node2's soon, well within the volume's ping
        # timeout, also on two loaded cores (1000 took them over 42 s).
        job = self.start("mpirun --hostfile %s -np %d" % (
            self.cluster.hostfile, RANKS), ["--no-flush", "--stall", "2",
                                            "300", "4096"])
        self.cut_mid_phase(job)
        hung = re.compile(r"^small-mpi: rank [0-9]+: %s have not arrived "
                          r"for 2 s %s\n" % (self.CUT_RANKS, self.WHERE),
                          re.MULTILINE)
        self.wait_until("rank 0's line", lambda: hung.search(
            self.read(self.err)))
        self.link("up")
        try:
            status = job.wait(timeout=JOB_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("the job did not end within %d s of the link's return:"
                      "\n%s%s" % (JOB_SECONDS, self.read(self.out),
                                  self.read(self.err)))
        out, err = self.read(self.out), self.read(self.err)
        total = RANKS * 300
        self.assertEqual(status, 0, (out, err))
        self.assertTrue(matches(out, preamble(total, 4096, "warm") +
                                rate_lines(total, 4096) + ranks_lines(RANKS) +
                                cache_lines("warm", total) +
                                clock_line(NODES)), (out, err))
        lines = self.wait_lines(err)
        self.assertEqual(len(lines), 2, err)
        self.assertRegex(lines[0], hung)
        self.assertRegex(lines[1], r"^small-mpi: rank [0-9]+: the wait %s "
                         r"ended after [0-9]+\.[0-9] s\n$" % self.WHERE)
        self.assertEqual(self.volume_tree(), [])
        self.assert_nothing_runs()

    def test_abort_on_stall_ends_the_job_while_the_node_is_cut_off(self):
        job = self.start(SRUN, ["--no-flush", "--stall", "2",
                                "--abort-on-stall", "1000", "4096"])
        self.cut_mid_phase(job)
        # srun ends once Slurm's KillWait (30 s) has passed for node2's
        # part, which it cannot reach.
        status = job.wait(timeout=JOB_SECONDS)
        out, err = self.read(self.out), self.read(self.err)
        self.assertEqual(status, 1, (out, err))
        # srun starts the program by its full path, which its name then is.
        self.assertRegex(out, r"\nsmall file benchmark: 6000 4096-byte "
                         r"files\n(?:%s/)?small-mpi: rank [0-9]+: %s have not "
                         r"arrived for 2 s %s\n$" % (
                             re.escape(self.cluster.bin), self.CUT_RANKS,
                             self.WHERE))
        self.assertNotIn("creat:", out)
        # No rank is left, node2's still cut off: those of node1 and node3
        # ended with the job, node2's by their own stall, once their file
        # calls end.
        self.assertNotIn("node1", self.cluster.running("small-mpi"))
        self.assertNotIn("node3", self.cluster.running("small-mpi"))
        self.wait_until("node2's ranks gone", lambda: not self.cluster.running(
            "small-mpi"), self.CUT_SECONDS)


class TeardownTest(unittest.TestCase):
    """The fixture's teardown and its checks, within one process and
    across two (bench/cluster up and down)."""

    def test_a_node_that_keeps_the_volume_mounted_is_named(self):
        # Two tmpfs over node2's volume: the client's own unmount at its end
        # takes one, the teardown's lazy unmount the other, and the volume
        # stays mounted there.
        try:
            with self.assertRaises(cluster_fixture.ClusterLeftovers) as caught:
                with cluster_fixture.cluster(NODES) as cluster:
                    cluster.must("node2", "mount -t tmpfs -o size=1m tmpfs "
                                 "{v} && mount -t tmpfs -o size=1m tmpfs "
                                 "{v}".format(v=cluster.volume))
                    volume = cluster.volume
        except cluster_fixture.ClusterUnavailable as reason:
            unavailable(reason)
        left = str(caught.exception).split("\n")
        self.assertEqual(left[0], "left after the cluster's teardown:")
        self.assertEqual(len(left), 2, left)
        self.assertRegex(left[1], r"^mount on node2: \S+ \S+ \S+ \S+ %s "
                         r".* - fuse\.glusterfs " % re.escape(volume))

    def test_namespaces_made_after_the_teardown_are_not_its_leftovers(self):
        # The kernel gives the inode numbers of the namespaces that end
        # with the holders to the next ones made: here namespaces of
        # strangers, made right after the holders end, as another
        # cluster's bring-up beside this one does.
        leftovers = cluster_fixture.Cluster.leftovers
        strangers = []
        ours = set()
        reused = []  # strangers with a number of the cluster's

        def leftovers_after_strangers(cluster):
            for kind in cluster_fixture.NAMESPACES:
                ours.update(cluster.namespaces[kind])
            own = cluster_fixture.namespace_of(os.getpid(), "net")
            for _ in range(len(ours)):
                stranger = subprocess.Popen(
                    [cluster_fixture.find("unshare"), "--net", "--uts",
                     "--mount", "sleep", "60"], start_new_session=True)
                strangers.append(stranger)
                while cluster_fixture.namespace_of(stranger.pid, "net") in (
                        own, None) and stranger.poll() is None:
                    time.sleep(0.01)
                if any(cluster_fixture.namespace_of(stranger.pid, kind) in
                       ours for kind in cluster_fixture.NAMESPACES):
                    reused.append(stranger.pid)
            return leftovers(cluster)

        try:
            with mock.patch.object(cluster_fixture.Cluster, "leftovers",
                                   leftovers_after_strangers):
                with cluster_fixture.cluster(NODES):
                    pass
        except cluster_fixture.ClusterUnavailable as reason:
            unavailable(reason)
        finally:
            for stranger in strangers:
                stranger.kill()
                stranger.wait()
        # Without a stranger in a namespace of the cluster's number this
        # proves nothing: another process on the machine (a second suite's
        # cluster) may have taken every freed number first.
        if not reused:
            self.skipTest("no stranger got a namespace number of the "
                          "cluster's: the machine made namespaces of its own "
                          "meanwhile")

    def test_bench_cluster_up_refuses_a_dir_its_hosts_would_not_see(self):
        # Each host mounts a /tmp, a /dev/shm and (the storage host) a /run
        # of its own: a cluster there failed 30 s later, its holders unable
        # to write their files.
        bench = os.path.join(HERE, "..", "..", "bench", "cluster")
        for place in ("/tmp", "/dev/shm", "/run"):
            directory = os.path.join(place, "small-up-%d" % os.getpid(),
                                     "cluster")
            with self.subTest(place=place):
                up = subprocess.run([bench, "up", directory],
                                    capture_output=True, text=True,
                                    timeout=JOB_SECONDS)
                self.assertEqual((up.returncode, up.stdout), (2, ""))
                self.assertTrue(up.stderr.endswith(
                    "\nbench/cluster up: error: %s lies under %s, which the "
                    "cluster's hosts each mount one of their own over, so "
                    "they would not see it: choose a directory elsewhere, "
                    "on a disk (under /var/tmp, say)\n" % (directory, place)),
                    up.stderr)
                self.assertFalse(os.path.exists(os.path.dirname(directory)))

    def test_bench_cluster_down_ends_what_a_killed_test_left(self):
        # ctest, at a test's timeout, kills the test's process and its
        # children, the holders among them; the daemons that left their
        # parent (the bricks' glusterfsd, each node's client) ran on, in
        # namespaces no holder named, and bench/cluster down said that
        # nothing of the cluster was left.
        starter = subprocess.Popen(
            [sys.executable, "-c", STARTER, os.path.join(
                HERE, "..", "..", "tools", "cluster")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(starter.wait)
        self.addCleanup(starter.stderr.close)
        self.addCleanup(starter.stdout.close)
        said = starter.stdout.readline().split(" ", 1)
        if said[0] != "up":
            kill_as_ctest(starter.pid)
            unavailable(said[-1].strip() or starter.stderr.read())
        directory = said[1].strip()
        bench = os.path.join(HERE, "..", "..", "bench", "cluster")
        self.addCleanup(subprocess.run, [bench, "down", directory],
                        capture_output=True)
        kill_as_ctest(starter.pid)
        left = processes_naming(directory)
        self.addCleanup(end_all, left)
        self.assertNotEqual(left, [], "the kill left nothing: this case "
                            "shows nothing")
        down = subprocess.run([bench, "down", directory],
                              capture_output=True, text=True,
                              timeout=JOB_SECONDS)
        self.assertEqual((down.returncode, down.stdout, down.stderr), (
            0, "cluster in %s down, nothing of it left\n" % directory,
            "bench/cluster: the holders of node1, node2, node3, storage had "
            "ended (their process killed?): what still ran in their "
            "namespaces is ended now\n"))
        self.assertEqual([p for p in left if still_runs(p)], [])
        self.assertFalse(os.path.exists(directory))

    def test_bench_cluster_up_runs_the_lines_it_prints_and_down_ends_all(
            self):
        if not (SMALL_MPI and os.access(SMALL_MPI, os.X_OK)):
            unavailable("SMALL_MPI_BINARY does not name the built small-mpi")
        base = tempfile.mkdtemp(prefix="small-up-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        os.chmod(base, 0o711)
        directory = os.path.join(base, "cluster")
        bench = os.path.join(HERE, "..", "..", "bench", "cluster")
        up = subprocess.run([bench, "up", directory, "--build",
                             os.path.dirname(SMALL_MPI)],
                            capture_output=True, text=True,
                            timeout=JOB_SECONDS)
        if os.path.exists(os.path.join(directory, "hosts")):
            self.addCleanup(subprocess.run, [bench, "down", directory],
                            capture_output=True)
        if up.returncode and "no cluster here" in up.stderr:
            unavailable(up.stderr.strip())
        self.assertEqual((up.returncode, up.stderr), (0, ""), up.stdout)
        lines = [line.strip() for line in up.stdout.splitlines()
                 if line.startswith("  %s/on node1 " % directory)]
        self.assertEqual([re.search(r"&& (srun|mpirun) ", line).group(1)
                          for line in lines], ["srun", "mpirun"], up.stdout)
        for line in lines:
            job = subprocess.run(["/bin/sh", "-c", line],
                                 capture_output=True, text=True,
                                 timeout=JOB_SECONDS)
            self.assertEqual(job.returncode, 0, (line, job))
            self.assertTrue(matches(
                job.stdout, preamble(600, 4096, "evict") +
                rate_lines(600, 4096) + ranks_lines(RANKS) +
                cache_lines("evict", 600) + clock_line(NODES)), (line, job))
        down = subprocess.run([bench, "down", directory],
                              capture_output=True, text=True,
                              timeout=JOB_SECONDS)
        self.assertEqual((down.returncode, down.stdout, down.stderr), (
            0, "cluster in %s down, nothing of it left\n" % directory, ""))
        self.assertFalse(os.path.exists(directory))


class CephJobTest(JobTest):
    """JobTest's jobs on CephFS, where a metadata server answers every
    node's ceph-fuse, and what only CephFS shows: its clients' own cache,
    and all ranks creating in the same directories."""

    storage = ceph_storage.CephStorage
    # On a full CephFS the metadata server still makes the directories and
    # the files, but the client refuses their data.
    first_call_without_room = "write 0(d0/g0)"

    def test_the_eviction_leaves_ceph_fuse_s_own_cache(self):
        # posix_fadvise drops every page of a ceph-fuse file that a node's
        # kernel holds (the eviction test above: 0 after), but ceph-fuse
        # keeps the file's data in its own object cache. A node that reads
        # its own files after the eviction is answered from there, and the
        # OSD serves none of them; the files another node made (--shift)
        # are the reads that reach the OSD, one miss per file.
        storage = self.cluster.storage
        per_node = RANKS // NODES * 50
        for shift, hits, misses in ((None, per_node, 0), ("2", 0, per_node)):
            with self.subTest(shift=shift):
                cache = storage.client_cache(self.cluster)
                reads = storage.osd_reads(self.cluster)
                job = self.job(SRUN, (["--shift", shift] if shift else []) +
                               ["50", "4096"])
                self.assert_complete(job, 50, 4096, "evict")
                self.assertRegex(job.out, r"\ncache read: evict, 300 files, "
                                 r"[1-9][0-9]* pages cached before, 0 after\n")
                reads = storage.osd_reads(self.cluster) - reads
                for node, (hit, miss) in storage.client_cache(
                        self.cluster).items():
                    self.assertEqual((hit - cache[node][0],
                                      miss - cache[node][1]),
                                     (hits, misses), node)
                if shift:
                    self.assertGreaterEqual(reads, RANKS * 50)
                else:
                    # The few there are the metadata server's.
                    self.assertLess(reads, RANKS * 50)


class CephSweepTest(SweepTest):
    """SweepTest's sweeps on CephFS, and the sweep's check of the room
    there."""

    storage = ceph_storage.CephStorage

    def test_the_room_check_counts_small_files_in_pages(self):
        # CephFS reports its 4 MiB object size as the fragment and no limit
        # of inodes (-1): 1000 files of 4096 bytes fit the 2.9 GiB it has
        # free (to its full ratio), 100000 of 40960 bytes do not (a dry run
        # counts one rank, and starts no job).
        result = self.run_on("node1", self.sweep_line(
            "--counts", "1000", "--sizes", "4096", "--dry-run"))
        self.assertEqual((result.status, result.err), (0, ""), result)
        result = self.run_on("node1", self.sweep_line(
            "--counts", "100000", "--sizes", "40960", "--dry-run"))
        self.assertEqual(result.status, 1, result)
        self.assertRegex(result.err, (
            r"^small-sweep: %s has [0-9.]+ GB free, and a run of 100000 "
            r"files of 40960 bytes needs [0-9.]+ GB \(the 1.6 GB scratch "
            r"file, the files in blocks of 4096 bytes and the directories"
            r"\)\n$") % re.escape(self.work))
        self.assertFalse(os.path.exists(self.path("out")))


if __name__ == "__main__":
    run_named(sys.modules[__name__], sys.argv[1:])
