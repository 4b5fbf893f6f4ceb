"""What bench/run's studies share: the programs and their build, the
scratch directories and the tmpfs, the pinning of timed runs, one run of
small, of small-mpi and of the floor programs read into seconds (small's
and small-mpi's lines by small_sweep's own parsers), mpirun's environment,
the runs in pairs, the figures of a sample (its median with
small_sweep's interval), the machine's description, and what a study may
need and the reason it is skipped without it.

A failed run or a line that its parser does not take ends bench/run with
one message naming the command."""

import contextlib
import dataclasses
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from small_sweep import mpi_lines, output  # noqa: E402

try:
    from small_sweep import significance  # noqa: E402
except ImportError as missing:
    sys.exit("bench/run: the median's interval needs SciPy (%s; Debian: "
             "python3-scipy, for /usr/bin/python3)" % missing)

BUILD = os.path.join(ROOT, "build", "bench")
SMALL = os.path.join(BUILD, "small")
FLOOR = os.path.join(BUILD, "bench", "small_floor")
HELLO = os.path.join(BUILD, "bench", "small_hello")
SMALL_MPI = os.path.join(BUILD, "small-mpi")
FLOOR_MPI = os.path.join(BUILD, "bench", "small_floor_mpi")
BARRIER = os.path.join(BUILD, "bench", "small_barrier")
PHASES = output.PHASES
UNITS = output.UNITS
FLUSH_BLOCK = 16384
FLUSH_BLOCKS = 100000


@dataclasses.dataclass
class Context:
    """What every study is given: --quick, the directory of the disk runs
    and its file system's kind, the tmpfs (None where there is none) and
    what it is, and the command line's options, each study's own among
    them."""
    quick: bool
    disk: str
    disk_kind: str
    fast: str
    fast_name: str
    options: object


def log(message):
    print(message, file=sys.stderr, flush=True)


def build():
    for command in (["cmake", "--preset", "bench"],
                    ["cmake", "--build", "--preset", "bench"]):
        subprocess.run(command, cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)


@contextlib.contextmanager
def scratch(base):
    path = tempfile.mkdtemp(prefix="small-bench-", dir=base)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def fast_file_system(quick):
    """(path, what it is) of a tmpfs: mounted for the purpose as root, else
    /dev/shm; with --quick and neither, (None, why)."""
    if os.geteuid() == 0:
        with scratch(None) as mount_point:
            mounted = subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=4G", "tmpfs",
                 mount_point], capture_output=True, text=True)
            if mounted.returncode == 0:
                try:
                    yield mount_point, "tmpfs mounted for the run"
                finally:
                    subprocess.run(["umount", mount_point], check=True)
                return
            log("cannot mount a tmpfs: " + mounted.stderr.strip())
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        yield "/dev/shm", "/dev/shm"
    elif quick:
        yield None, "skipped: no tmpfs"
    else:
        sys.exit("bench/run: no tmpfs to measure on")


def quietest_cpu():
    """The processor that has taken the fewest interrupts: the one a disk
    or network queue is bound to is the noisiest place to time a phase."""
    allowed = os.sched_getaffinity(0)
    try:
        with open("/proc/interrupts") as table:
            cpus = len(table.readline().split())
            counts = [0] * cpus
            for row in table:
                fields = row.split()[1:cpus + 1]
                for cpu, field in enumerate(fields):
                    if field.isdigit():
                        counts[cpu] += int(field)
    except OSError:
        return max(allowed)
    return min(allowed, key=lambda cpu: counts[cpu] if cpu < cpus else 0)


# The phase runs all go to one processor, so that moving between processors
# and their caches adds no noise to the comparison.
PHASE_CPU = quietest_cpu()


def pin_to_phase_cpu():
    os.sched_setaffinity(0, {PHASE_CPU})


def run(command, cwd, **options):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True,
                            **options)
    if result.returncode != 0:
        sys.exit("bench/run: %s failed with status %d:\n%s%s" % (
            " ".join(command), result.returncode, result.stdout,
            result.stderr))
    return result


def not_taken(command, result, message):
    """Ends the run where a program printed what its parser refuses."""
    sys.exit("bench/run: %s printed what bench/run cannot read: %s\n%s%s" % (
        " ".join(command), message, result.stdout, result.stderr))


def settle():
    """Lets the kernel finish the work a run leaves it (freeing the
    previous run's inodes and dentries happens after the run, on the same
    processor) before the next run is timed."""
    time.sleep(0.5)


def seconds_of(phases):
    """{phase: seconds} of a parser's {phase: (seconds, rate) texts}."""
    return {phase: float(phases[phase][0]) for phase in PHASES}


def rates_of(phases):
    """{phase: rate, as printed} of a parser's {phase: (seconds, rate)
    texts}."""
    return {phase: float(phases[phase][1]) for phase in PHASES}


def small_phases(base, n, size):
    """One run of small, pinned, in a fresh directory: {phase: seconds}."""
    settle()
    command = [SMALL, str(n), str(size)]
    with scratch(base) as cwd:
        result = run(command, cwd, preexec_fn=pin_to_phase_cpu)
    phases, message = output.parse_run(result.stdout, result.stderr,
                                       result.returncode, n, size)
    if phases is None:
        not_taken(command, result, message)
    return seconds_of(phases)


def floor_seconds(command, result):
    """{phase: seconds} of the floor programs' lines, "PHASE SECONDS",
    one per phase in order, and nothing else."""
    words = [line.split() for line in result.stdout.splitlines()]
    if len(words) != len(PHASES) or any(
            len(word) != 2 or word[0] != phase
            for word, phase in zip(words, PHASES)):
        not_taken(command, result, "not one line per phase")
    try:
        return {phase: float(seconds) for phase, seconds in words}
    except ValueError:
        not_taken(command, result, "seconds that are not a number")


def floor_phases(base, n, size):
    """One run of the floor program, as small_phases."""
    settle()
    command = [FLOOR, str(n), str(size)]
    with scratch(base) as cwd:
        result = run(command, cwd, preexec_fn=pin_to_phase_cpu)
    return floor_seconds(command, result)


@contextlib.contextmanager
def mpi_environment():
    """What mpirun needs here: its session directory on a tmpfs (on a
    loaded disk Open MPI 4.1 sometimes ends a complete job with status 1),
    and leave to run as root."""
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with scratch(shm) as session:
        env = dict(os.environ, OMPI_MCA_orte_tmpdir_base=session)
        if os.geteuid() == 0:
            env.update(OMPI_ALLOW_RUN_AS_ROOT="1",
                       OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        yield env


def mpirun(ranks, command):
    # Not pinned: the ranks must spread over the processors, and the
    # launcher's own placement is the same for both programs.
    return ["mpirun", "--oversubscribe", "-np", str(ranks)] + command


def value_of(options, name, default=None):
    """The word after name in a command line, or default."""
    if name not in options:
        return default
    return options[options.index(name) + 1]


def expected_output(options):
    """What small-mpi's parser must be told of a run with these options:
    the cache mode, and which of its other lines it prints."""
    mode = value_of(options, "--cache", "evict")
    if "--no-flush" in options:
        mode = "warm"
    elif "--flush-dir" in options and "--cache" not in options:
        mode = "flush-file"
    dirs = value_of(options, "--dirs")
    return dict(mode=mode,
                latency="--latency" in options or
                "--latency-csv" in options,
                shift=int(value_of(options, "--shift", 0)),
                shared="--shared" in options,
                dirs=int(dirs) if dirs else None,
                verify="--verify" in options,
                with_stonewall="--stonewall" in options)


def small_mpi_job(env, base, ranks, n, size, options):
    """One job of small-mpi with the options, in a fresh directory of base:
    (its {phase: (seconds, rate) texts}, its mpi_lines.MpiRun, its wall
    seconds from outside)."""
    command = mpirun(ranks, [SMALL_MPI] + list(options) + [str(n),
                                                            str(size)])
    settle()
    with scratch(base) as cwd:
        began = time.monotonic()
        result = run(command, cwd, env=env)
        wall = time.monotonic() - began
    phases, job, message = mpi_lines.parse_small_mpi(
        result.stdout, result.stderr, result.returncode, n, size,
        **expected_output(options))
    if phases is None:
        not_taken(command, result, message)
    return phases, job, wall


def mpi_small_phases(env, base, ranks, n, size, options=("--no-flush",)):
    """One job of small-mpi: {phase: seconds}."""
    return seconds_of(small_mpi_job(env, base, ranks, n, size, options)[0])


def mpi_floor_phases(env, base, ranks, n, size, floor_options=()):
    settle()
    command = mpirun(ranks, [FLOOR_MPI] + list(floor_options) +
                     [str(n), str(size)])
    with scratch(base) as cwd:
        result = run(command, cwd, env=env)
    return floor_seconds(command, result)


def rate(phase, ranks, n, size, seconds):
    """The aggregate rate of a phase, in the unit small prints for it."""
    work = ranks * n * (1 if phase == "delete" else size / 1000)
    return work / seconds


def mpi_pairs(env, base, ranks, n, size, pairs, options=("--no-flush",),
              floor_options=()):
    """Alternates the MPI floor and small-mpi; per phase, each pair's rate
    ratio small-mpi/floor (the floor's time over small-mpi's, both the
    job's) and each program's aggregate rates. floor_options give the
    floor the layout of small-mpi's options."""
    ratios = {phase: [] for phase in PHASES}
    rates = {program: {phase: [] for phase in PHASES}
             for program in ("small-mpi", "floor")}
    for _ in range(pairs):
        floor = mpi_floor_phases(env, base, ranks, n, size, floor_options)
        small = mpi_small_phases(env, base, ranks, n, size, options)
        for phase in PHASES:
            ratios[phase].append(floor[phase] / small[phase])
            rates["small-mpi"][phase].append(
                rate(phase, ranks, n, size, small[phase]))
            rates["floor"][phase].append(
                rate(phase, ranks, n, size, floor[phase]))
    return ratios, rates


def with_and_without(pairs, job):
    """Pairs of job(False) and job(True), each {phase: seconds}, the first
    of each pair alternating so that neither always runs on what the
    other left; per phase each pair's ratio, the time without over the
    time with: below 1, what job(True) adds cost time."""
    ratios = {phase: [] for phase in PHASES}
    for pair in range(pairs):
        order = (False, True) if pair % 2 == 0 else (True, False)
        seconds = {}
        for given in order:
            seconds[given] = job(given)
        for phase in PHASES:
            ratios[phase].append(seconds[False][phase] /
                                 seconds[True][phase])
    return ratios


def spread(values, form="%.3f"):
    """The median, with the least and the most of the values."""
    return "%s (%s ... %s)" % tuple(form % value for value in (
        statistics.median(values), min(values), max(values)))


def median_interval(values):
    """(low, high, coverage): small_sweep's 95 % interval of the values'
    median and the chance that it holds the median whatever the
    distribution; where there are too few values for one, the whole
    range with its own, lower chance."""
    count = len(values)
    # The interval of the positions 0 ... count - 1 is the pair of order
    # statistics that significance chose for any sample of this size.
    positions = significance.median_interval(range(count))
    k = positions[0] + 1 if positions else 1
    ordered = sorted(values)
    return (ordered[k - 1], ordered[count - k],
            significance.interval_coverage(count, k))


def interval_row(label, phase, values, goal):
    """A table row: the median ratio, its 95 % interval with the coverage,
    the range, and whether the median reaches the goal."""
    low, high, coverage = median_interval(values)
    median = statistics.median(values)
    return ("| %s | %s | %.3f | %.3f ... %.3f (%.1f %%) | %.3f ... %.3f | "
            "%s |" % (label, phase, median, low, high, 100 * coverage,
                      min(values), max(values),
                      "yes" if median >= goal else "no"))


def machine():
    with open("/proc/cpuinfo") as info:
        model = re.search(r"model name\s*: (.*)", info.read())
    with open("/proc/meminfo") as info:
        memory_kib = int(info.readline().split()[1])
    compiler = subprocess.run(["c++", "--version"], capture_output=True,
                              text=True).stdout.splitlines()[0]
    return "%s, %d cores, %.0f GiB, Linux %s, %s" % (
        model.group(1) if model else "unknown processor", os.cpu_count(),
        memory_kib / 2**20, os.uname().release, compiler)


def file_system_of(path):
    out = subprocess.run(["df", "-T", path], capture_output=True,
                         text=True).stdout.splitlines()
    return out[-1].split()[1] if len(out) > 1 else "unknown"


def program(name):
    """A need met where the program can be run."""
    return (lambda context: shutil.which(name) is not None,
            lambda context: "%s is not installed" % name)


# What a study may need, each with its check and the reason a study that
# needs it is skipped where it is missing. A study names its needs in its
# NEEDS; a need no study had before is a row here.
NEEDS = {
    "small-mpi": (lambda context: os.access(SMALL_MPI, os.X_OK),
                  lambda context: "MPI was not found, so small-mpi was not "
                  "built (Debian: libopenmpi-dev openmpi-bin)"),
    "tmpfs": (lambda context: context.fast is not None,
              lambda context: "no tmpfs"),
    # A file system that keeps its files on a device, not in memory.
    "disk": (lambda context: context.disk_kind not in ("tmpfs", "ramfs"),
             lambda context: "--dir %s is on a %s, which keeps files in "
             "memory only" % (context.disk, context.disk_kind)),
    "root": (lambda context: os.geteuid() == 0,
             lambda context: "bench/run is not run as root"),
    # hpc/ior's mdtest, where --mdtest or PATH finds it.
    "mdtest": (lambda context: shutil.which(
        getattr(context.options, "mdtest", None) or "mdtest") is not None,
        lambda context: "mdtest (of hpc/ior) is not found: give --mdtest "
        "PATH"),
    "strace": program("strace"),
    "valgrind": program("valgrind"),
    "/usr/bin/time": program("/usr/bin/time"),
}


def missing(needs, context):
    """The reason the first of the needs that is missing is missing, or
    None where all are met."""
    for need in needs:
        met, reason = NEEDS[need]
        if not met(context):
            return reason(context)
    return None


def skipped(title, reason):
    """A study's section where it cannot run."""
    return [title, "", "Skipped: %s." % reason, ""]
