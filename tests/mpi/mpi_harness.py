"""Runs the built small-mpi under mpirun (or srun) in scratch directories,
with strace on chosen ranks, and reports what a user sees: the output, the
exit status, what is left on disk and what the ranks' traces show.

SMALL_MPI_BINARY names the program; its directory goes first on PATH, so
that jobs run it by the word "small-mpi", as a user would.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import strace_lines

SMALL_MPI = os.environ.get("SMALL_MPI_BINARY", "")
# Every job ends well within this, even on a loaded disk (1000 creates of
# the largest job, each with its fsync, took 107 s beside other work); one
# that does not has hung, and fails.
JOB_SECONDS = 600

# How far the monotonic clock of mpirun_on_two_nodes's node-b is ahead of
# node-a's: far more than a job takes, so that an offset applied with the
# wrong sign, or not at all, puts a phase's ends that far apart. Positive:
# a negative offset beyond the machine's uptime is refused.
NODE_B_MONOTONIC_SECONDS = 2500

# Under AddressSanitizer: LeakSanitizer does not run under ptrace, and a
# rank keeps up to 256 MiB of freed memory in quarantine by default (Open
# MPI's start frees that much: 577 MB resident, 49 MB without it), which 64
# ranks of one job cannot have on a machine of 24 GB; 8 MiB still holds the
# memory freed last.
ASAN_OPTIONS = "detect_leaks=0:quarantine_size_mb=8"
# More ranks than processors: a rank's MPI_Finalize waits at most 2 s for
# mpirun's answer (PMIx's limit), and an mpirun starved of processor time
# by the ranks may reap a rank that has finalized before it has read the
# rank's word, then ends a complete job with status 1, "exiting
# improperly" (seen with 64 ranks on 2 processors). This setting takes a
# rank's status 0 as its end; a rank that fails or is killed still fails
# the job. Jobs that fit the processors keep Open MPI's own check.
EXIT_WITHOUT_SYNC = ["--mca", "orte_allowed_exit_without_sync", "1"]
# Open MPI 4.1's mpirun sometimes crashes in its PMIx server's finalize
# once a job has ended, most often after MPI_Abort (SIGSEGV in
# PMIx_server_finalize, called from orte_finalize): the ranks' output is
# whole, but mpirun's status is the signal's.
MPIRUN_CRASH = re.compile(r"\*\*\* Process received signal \*\*\*.*"
                          r"PMIx_server_finalize.*orte_finalize.*mpirun\(",
                          re.DOTALL)
# An mpirun whose ranks have all ended, none of them reaped, for this long
# is hung in that same finalize (its PMIx progress thread waits on a lock
# for ever).
HUNG_MPIRUN_SECONDS = 30
HUNG_NOTE = "(the test: mpirun outlived its ranks, hung, and was killed)\n"


def ranks_all_ended(pid):
    """Whether the process `pid` (mpirun) has children and every one has
    ended without being reaped (a zombie)."""
    states = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stream:
                fields = stream.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            states.append(fields[0])
    return bool(states) and all(state == "Z" for state in states)


PROMPT = "creating a temporary file used to flush the cache: "
USAGE = "small-mpi: <num files> <file size (in bytes)>\n"
SIZE_REFUSED = "small-mpi: file size must be between 0 and 40960 bytes\n"
CSV_HEADER = ("phase,rank,host,directory,count,seconds,rate,cached_before,"
              "cached_after,not_known,cache_seconds")
PHASES = ("creat", "read", "delete")


def layout_line(shared=False, dirs=100):
    """The first line: the layout."""
    return "layout: %s, %d %s\n" % (
        "shared" if shared else "a directory per rank", dirs,
        "directory" if dirs == 1 else "directories")


VERIFY_LINE = "verify: every file read is checked byte for byte\n"


def preamble(total, size, cache="flush-file", layout=None, verify=False,
             at_most=False):
    """The first lines: the layout (a directory per rank, 100 directories
    unless given), with --verify its line, then the flush file's prompt in
    flush-file mode, "cache: MODE" in the others, and small's banner, whose
    count is "at most" so many with --stonewall (`at_most`)."""
    first = PROMPT + "done.\n" if cache == "flush-file" else \
        "cache: %s\n" % cache
    return ((layout or layout_line()) + (VERIFY_LINE if verify else "") +
            first + "small file benchmark: %s%d %d-byte files\n" % (
                "at most " if at_most else "", total, size))


# Each phase's rate line, "#" for each number: those that count bytes name
# the size of the files.
RATE_LINES = {
    "creat": "creat: {total} {size}-byte files in  # sec = # KB/sec\n",
    "stat": "stat: {total} files in # sec = # files/sec\n",
    "read": "read: {total} {size}-byte files in # sec = # KB/sec\n",
    # (the entries read are no count of files: a test checks them)
    "list": "list: @ entries in # sec = # entries/sec\n",
    "delete": "delete: {total} files in # sec = # files/sec\n",
}


def rate_lines(total, size, phases=PHASES):
    """The rate lines of a run of these phases, small's three unless
    given, "#" for each number."""
    return "".join(RATE_LINES[phase].format(total=total, size=size)
                   for phase in phases)


def ranks_lines(ranks, phases=PHASES):
    return "".join(
        "ranks %s: %d, seconds min # median # max #, skew #\n" % (phase, ranks)
        for phase in phases)


def cache_lines(cache, files, phases=PHASES):
    """The evidence lines after the ranks lines, one for each phase after
    the first, "@" for each page count."""
    return "".join("cache %s: %s, %d files, @ pages cached before, @ after\n"
                   % (phase, cache, files) for phase in phases[1:])


FLUSH_NOTE = ("note: the flush file evicted nothing: the page cache holds it "
              "and the test files together (--cache evict drops the files' "
              "pages)\n")
EVIDENCE = re.compile(r"^cache [a-z]+: [a-z-]+, [0-9]+ files, "
                      r"([0-9]+) pages cached before, ([0-9]+) after", re.M)


def flush_note(out, cache):
    """The note after the evidence lines (and the clock line) of a run in
    `cache` mode on a disk, from the run's own evidence: in flush-file
    mode, where a step left every page it found cached (a node with the
    memory for the flush file and the test files together, as every node
    here is), FLUSH_NOTE; else none."""
    if cache != "flush-file":
        return ""
    for before, after in EVIDENCE.findall(out):
        if int(before) > 0 and int(after) >= int(before):
            return FLUSH_NOTE
    return ""


CLOCK = re.compile(r"^clock: \d+ nodes, offsets to rank 0's clock up to "
                   r"(\S+) sec, known within (\S+) sec$", re.M)


def clock_line(nodes):
    """The line of a job across nodes on how their clocks were put onto
    rank 0's, "#" for each number."""
    return ("clock: %d nodes, offsets to rank 0's clock up to # sec, known "
            "within # sec\n" % nodes)


NUMBER = r"(-?[0-9]+\.[0-9]{6}|-?inf|-?nan)"
COUNT = r"[0-9]+"


def matches(actual, pattern):
    """True if `actual` is `pattern` to the letter, each "#" standing for a
    number as "%f" prints it (or inf or nan), each "@" for a count."""
    expression = "".join(NUMBER if c == "#" else COUNT if c == "@" else
                         re.escape(c) for c in pattern)
    return re.fullmatch(expression, actual) is not None


def needs_mpi(test_class):
    """Skips, with the reason shown, where the job cannot be run."""
    reason = None
    if not (SMALL_MPI and os.access(SMALL_MPI, os.X_OK)):
        reason = "SMALL_MPI_BINARY does not name the built small-mpi"
    elif not shutil.which("mpirun"):
        reason = "mpirun is not installed (Debian: openmpi-bin)"
    return unittest.skipIf(reason, reason)(test_class) if reason \
        else test_class


class Job:
    """The end of a job: status, standard output and standard error."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return "status %s\n--- out:\n%s--- err:\n%s" % (
            self.status, self.out, self.err)


# The remote shell of mpirun_on_two_nodes, CLOCK the words that start
# node-b's daemon on its own clock. mpirun passes the host, then the
# daemon's command as words for a shell, among them the base of the
# session directories (orte_tmpdir_base): each node's daemon gets one of
# its own below it, as each machine has. The job's session directory is
# named after the host, this machine's for both, and the two daemons met in
# it: under load a daemon crashed in hwloc_shmem_topology_write, both
# writing the topology to its hwloc.sm (14 jobs of 580), or failed to make
# its directory there (once).
REMOTE_SHELL = r"""#!/bin/sh
host=$1
shift
line=$(printf '%s' "$*" |
  sed 's|orte_tmpdir_base "\([^"]*\)"|orte_tmpdir_base "\1/'"$host"'"|')
if [ "$host" = node-b ]; then
  exec CLOCK /bin/sh -c "$line"
fi
exec /bin/sh -c "$line"
"""


def strace_wrapper(path, traces, straced):
    """Writes at `path` a program for the launcher to start before
    small-mpi's command, and returns `path`: on each rank named in
    `straced` (rank: strace's options) it runs the command under strace
    with that rank's options, one trace file per thread, TRACES.RANK.TID
    (so that no call is split by another thread's); on other ranks it runs
    the command as it is. The rank is the one mpirun or srun gives."""
    cases = "".join(
        '  %d) exec strace -ff -qq -o %s %s "$@" ;;\n' % (
            rank, shlex.quote("%s.%d" % (traces, rank)),
            " ".join(shlex.quote(option) for option in options))
        for rank, options in straced.items())
    with open(path, "w") as script:
        script.write('#!/bin/sh\n'
                     'rank=${PMIX_RANK:-${OMPI_COMM_WORLD_RANK:-'
                     '$SLURM_PROCID}}\n'
                     'case "$rank" in\n%s'
                     '  *) exec "$@" ;;\n'
                     'esac\n' % cases)
    os.chmod(path, 0o755)
    return path


def take_trace(directory, rank):
    """The lines of a rank's trace that strace_wrapper's traces in
    `directory` hold, thread after thread, each call on one line
    (strace_lines.joined); a rank's file calls are all its main thread's.
    The files are removed, so that the next job of the test starts
    afresh."""
    lines = []
    prefix = "trace.%d." % rank
    for name in sorted(os.listdir(directory)):
        if name.startswith(prefix):
            path = os.path.join(directory, name)
            with open(path) as trace:
                lines += strace_lines.joined(trace.read().splitlines())
            os.remove(path)
    return lines


class MpiTest(unittest.TestCase):
    """A test with a scratch directory, `work`, where the jobs run, and a
    place beside it for traces, CSV files and wrappers, `aside`."""

    def setUp(self):
        base = tempfile.mkdtemp(prefix="small-mpi-test-")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        base = os.path.realpath(base)
        self.work = os.path.join(base, "work")
        self.aside = os.path.join(base, "aside")
        os.mkdir(self.work)
        os.mkdir(self.aside)
        # Open MPI's session directory on a tmpfs: on a loaded disk
        # mpirun 4.1 sometimes ends a complete job with status 1.
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        session = tempfile.mkdtemp(prefix="small-mpi-ompi-", dir=shm)
        self.addCleanup(shutil.rmtree, session, ignore_errors=True)
        self.env = dict(os.environ,
                        PATH=os.path.dirname(SMALL_MPI) + os.pathsep +
                        os.environ.get("PATH", "/usr/bin:/bin"),
                        OMPI_MCA_orte_tmpdir_base=session,
                        ASAN_OPTIONS=ASAN_OPTIONS)
        if os.geteuid() == 0:
            self.env.update(OMPI_ALLOW_RUN_AS_ROOT="1",
                            OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")

    def path(self, *parts):
        return os.path.join(self.aside, *parts)

    def start_job(self, command, env=None):
        """Starts a command in `work`, in a session of its own; end_job
        waits for it."""
        process = subprocess.Popen(command, cwd=self.work, env=env or self.env,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        process.deadline = time.monotonic() + JOB_SECONDS
        self.addCleanup(self.kill_job, process)
        return process

    def kill_job(self, process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()

    def end_job(self, process):
        """The end of a started job; one that outlives JOB_SECONDS from its
        start is killed with all it started, and the test fails. An
        mpirun that outlives its ranks by HUNG_MPIRUN_SECONDS, all of them
        ended and not reaped, is hung in its own finalize (MPIRUN_CRASH):
        it is killed, and the job's status is its signal's."""
        stuck_since = None
        while True:
            try:
                out, err = process.communicate(timeout=1)
                return Job(process.returncode, out, err)
            except subprocess.TimeoutExpired:
                pass
            now = time.monotonic()
            if now > process.deadline:
                os.killpg(process.pid, signal.SIGKILL)
                out, err = process.communicate()
                self.fail("%s did not end within %d s:\n%s%s" % (
                    " ".join(process.args), JOB_SECONDS, out, err))
            if not ranks_all_ended(process.pid):
                stuck_since = None
            elif stuck_since is None:
                stuck_since = now
            elif now - stuck_since > HUNG_MPIRUN_SECONDS:
                os.killpg(process.pid, signal.SIGKILL)
                out, err = process.communicate()
                return Job(process.returncode, out, err + HUNG_NOTE)

    def run_job(self, command, env=None):
        """Runs a command in `work` to its end (see end_job). A job whose
        mpirun crashed or hung in its own finalize, after the ranks had
        ended, is run once more (MPIRUN_CRASH)."""
        job = self.end_job(self.start_job(command, env))
        if command[0] == "mpirun" and job.status < 0 and (
                MPIRUN_CRASH.search(job.err) or HUNG_NOTE in job.err):
            sys.stderr.write("mpirun crashed or hung in its finalize; the "
                             "job is run again:\n%s" % job.err)
            job = self.end_job(self.start_job(command, env))
        return job

    def mpirun_command(self, ranks, args, wrapper=None):
        command = ["mpirun", "--oversubscribe", "-np", str(ranks)]
        if ranks > len(os.sched_getaffinity(0)):
            command += EXIT_WITHOUT_SYNC
        if wrapper:
            command.append(wrapper)
        return command + ["small-mpi"] + list(args)

    def mpirun(self, ranks, args, wrapper=None):
        return self.run_job(self.mpirun_command(ranks, args, wrapper))

    def mpirun_on_two_nodes(self, ranks_per_node, args, wrapper=None):
        """A job whose ranks mpirun places on two nodes, node-a and node-b,
        the first ranks_per_node ranks on node-a: both are this machine,
        reached through a remote shell that runs the node's daemon here,
        node-b's in a time namespace whose monotonic clock is
        NODE_B_MONOTONIC_SECONDS ahead of the machine's (and node-a's), as
        two machines' clocks differ. For the job, a node is what its daemon
        serves: the ranks' node communicators, and so their flushers, are
        those of two nodes, each daemon with a session directory of its own
        (REMOTE_SHELL). The ranks talk over TCP only, on the loopback
        interface (which every machine has), as ranks of two machines
        would. Skips the test where no time namespace can be made."""
        clock = self.own_clock(NODE_B_MONOTONIC_SECONDS)
        hosts = self.path("hosts")
        with open(hosts, "w") as stream:
            stream.write("node-a slots=%d\nnode-b slots=%d\n" % (
                ranks_per_node, ranks_per_node))
        shell = self.path("remote-shell")
        with open(shell, "w") as script:
            script.write(REMOTE_SHELL.replace("CLOCK", " ".join(clock)))
        os.chmod(shell, 0o755)
        command = ["mpirun", "--hostfile", hosts, "--map-by", "slot",
                   "--mca", "plm_rsh_agent", shell,
                   "--mca", "btl", "self,tcp",
                   "--mca", "btl_tcp_if_include", "lo",
                   "--mca", "oob_tcp_if_include", "lo",
                   "-np", str(2 * ranks_per_node)]
        if wrapper:
            command.append(wrapper)
        return self.run_job(command + ["small-mpi"] + list(args))

    def own_clock(self, seconds):
        """The command words that run a command in a time namespace of its
        own, its monotonic clock `seconds` ahead of the machine's (in a
        user namespace too where this is not root); skips the test where
        none can be made here."""
        command = [shutil.which("unshare") or "unshare", "--time",
                   "--monotonic", str(seconds)]
        if os.geteuid() != 0:
            command[1:1] = ["--user", "--map-current-user"]
        try:
            probe = subprocess.run(
                command + ["cat", "/proc/self/timens_offsets"],
                capture_output=True, text=True)
        except OSError as error:
            probe = subprocess.CompletedProcess(command, 1, "", str(error))
        if probe.returncode != 0 or not re.match(
                r"monotonic +%d " % seconds, probe.stdout):
            self.skipTest("no time namespace here (util-linux's unshare "
                          "--time, Linux 5.6): %s" % (probe.stderr.strip() or
                                                      probe.stdout.strip()))
        return command

    def wrapper(self, straced):
        """The strace wrapper of `straced` (see strace_wrapper), its traces
        read back by trace(rank)."""
        self.require_strace()
        return strace_wrapper(self.path("wrapper"), self.path("trace"),
                              straced)

    def require_strace(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here: " + probe.stderr.strip())

    def stopped_after_creat(self, ranks, args, first="d0/g0"):
        """Starts a job of `args` whose rank 1 is stopped (SIGSTOP, from
        strace) at its first count of a page in the step after the create
        phase (its second open of `first`, its first test file), when
        every rank has made its files and none has begun the next phase;
        returns the job and a function that lets rank 1 go on."""
        stop = ["-e", "trace=openat", "-P", first,
                "-e", "inject=openat:signal=SIGSTOP:when=2"]
        job = self.start_job(self.mpirun_command(ranks, args,
                                                 self.wrapper({1: stop})))

        def stopped():
            return [tid for tid, lines in self.trace_so_far(1).items()
                    if "--- stopped by SIGSTOP ---" in lines]
        self.wait_for_traces(job, stopped)
        return job, lambda: os.kill(stopped()[0], signal.SIGCONT)

    def trace_so_far(self, rank):
        """The lines that the traces of a rank hold now, {thread id: lines},
        while the job runs (strace writes each line as the call ends), a
        call split by a signal joined (strace_lines.joined)."""
        threads = {}
        prefix = "trace.%d." % rank
        for name in os.listdir(self.aside):
            if name.startswith(prefix):
                with open(self.path(name)) as trace:
                    threads[int(name[len(prefix):])] = \
                        strace_lines.joined(trace.read().splitlines())
        return threads

    def wait_for_traces(self, process, ready):
        """Polls until ready() is true; a job that ends first, or outlives
        JOB_SECONDS, fails the test."""
        while not ready():
            if process.poll() is not None:
                self.fail("the job ended first: %r" % self.end_job(process))
            if time.monotonic() > process.deadline:
                self.end_job(process)
            time.sleep(0.05)

    def trace(self, rank):
        return take_trace(self.aside, rank)

    def clear_work(self):
        """Empties the work directory for the next case of a table."""
        shutil.rmtree(self.work)
        os.mkdir(self.work)

    def tree(self, root=None):
        """Every entry below `root` (default: the work directory), as
        sorted relative paths."""
        root = root or self.work
        entries = []
        for directory, dirs, files in os.walk(root):
            for name in dirs + files:
                entries.append(os.path.relpath(os.path.join(directory, name),
                                               root))
        return sorted(entries)

    def read_csv(self, path):
        with open(path) as stream:
            lines = stream.read().splitlines()
        self.assertEqual(lines[0], CSV_HEADER)
        header = lines[0].split(",")
        return [dict(zip(header, line.split(","))) for line in lines[1:]]


def expected_rows(ranks, n, shift=0):
    """The ranks CSV's phase, rank, host, directory and count columns of
    a complete run on this machine."""
    host = socket.gethostname()
    return [(phase, str(rank), host,
             "rank.%d" % ((rank + steps * shift) % ranks), str(n))
            for steps, phase in enumerate(PHASES) for rank in range(ranks)]


def rank_tree(rank, files, flush=False):
    """What rank R's directory holds after its preparation: d0 ... d99,
    the test files given by index and the flush file if `flush`."""
    top = "rank.%d" % rank
    entries = [top] + ["%s/d%d" % (top, k) for k in range(100)]
    entries += ["%s/d%d/g%d" % (top, i % 100, i) for i in files]
    if flush:
        entries.append(top + "/FLUSH_TMP")
    return sorted(entries)


def run_named(module, names):
    """Runs the named tests of module (Class or Class.test) for ctest and
    ends the process: with status 1 where one failed, 77 (ctest's skip)
    where every test run was skipped, else 0. It ends the process itself,
    so that no caller can drop the status."""
    suite = unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromName(name, module)
        for name in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0)
