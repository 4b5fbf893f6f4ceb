"""Running small: finding it, the order of the runs, its command line
(small, or small-mpi under a launcher) and how its output is read, and
one run in a directory of its own that can be stopped at any moment.

The first SIGINT or SIGTERM asks the sweep to stop: the running run is
ended at once and the sweep cleans up; further signals during the clean-up
are reported and change nothing, so that nothing is left half removed."""

import dataclasses
import datetime
import os
import random
import shlex
import shutil
import signal
import subprocess
import sys
import time

from . import PROG, SweepError
from . import mpi_lines
from .features import FEATURES
from .output import parse_run
from .phases import CREATE
from .scratch import make_scratch_root, remove

# How often a running run is looked at (the progress line ticks), and how
# long a run that was asked to end may take before it is killed.
TICK_SECONDS = 0.5
GRACE_SECONDS = 10.0
# How long the trial run may take before the sweep says that it waits for
# the launcher (a batch system may hold the job until its nodes are free):
# soon where the launcher said something (srun: "job 5 queued and waiting
# for resources"), which the sweep holds till the run ends; where it said
# nothing, longer than mpirun takes to start on a machine at load 36
# (11 s here).
TALKING_LAUNCHER_SECONDS = 5.0
SILENT_LAUNCHER_SECONDS = 30.0


def find_small(given, command_dir, name="small"):
    """--small (a path, or a name looked up on PATH), else the small
    installed beside this command, else the one on PATH."""
    if given and os.sep not in given:
        candidate = shutil.which(given)
        if not candidate:
            raise SweepError("no %s on PATH" % given)
    elif given:
        candidate = given
    else:
        beside = os.path.join(command_dir, name)
        candidate = beside if os.access(beside, os.X_OK) else \
            shutil.which(name)
        if not candidate:
            raise SweepError("no %s beside %s or on PATH; give --small "
                             "PATH" % (name, PROG))
    if not os.path.isfile(candidate) or not os.access(candidate, os.X_OK):
        raise SweepError("%s is not an executable file" % candidate)
    return os.path.abspath(candidate)


def plan(counts, sizes, repeat, seed):
    """Every (count, size, run) of the grid, in an order shuffled by seed,
    so that slow drift of the machine spreads over all points alike, and
    clients given the same seed run the same order."""
    runs = [(count, size, run) for count in counts for size in sizes
            for run in range(1, repeat + 1)]
    random.Random(seed).shuffle(runs)
    return runs


def utc_now():
    """The time of day in UTC, ISO 8601 to the millisecond."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.isoformat(timespec="milliseconds").replace("+00:00", "Z")


@dataclasses.dataclass
class Finished:
    """What a run printed, how it ended, and when it began and ended."""
    stdout: str
    stderr: str
    status: int
    start: str
    end: str
    seconds: float
    # What the features took from the run's directory, by their names.
    collected: dict = dataclasses.field(default_factory=dict)


class Stopper:
    """Turns the first SIGINT or SIGTERM into a request to stop, ending the
    running run's processes (a session of their own) at once."""

    def __init__(self):
        self.requested = None
        self.asked_at = None
        self.process = None

    def install(self):
        """Both signals, whatever their inherited disposition: a sweep
        started with & in a script inherits SIGINT ignored, which Python
        would otherwise leave so."""
        signal.signal(signal.SIGINT, self.handle)
        signal.signal(signal.SIGTERM, self.handle)

    def handle(self, signum, frame):
        name = signal.Signals(signum).name
        # The progress line is cleared first, on a terminal only.
        clear = "\r\033[K" if os.isatty(2) else ""
        # os.write, not sys.stderr: the handler may interrupt a write to it.
        if self.requested:
            os.write(2, ("%s%s: %s: already stopping, cleaning up\n" %
                         (clear, PROG, name)).encode())
            return
        self.requested = name
        self.asked_at = time.monotonic()
        os.write(2, ("%s%s: %s: stopping: ending the running run and "
                     "cleaning up; the runs that ended are kept\n" %
                     (clear, PROG, name)).encode())
        self.end_process(signal.SIGTERM)

    def end_process(self, signum):
        process = self.process
        if process is not None and process.returncode is None:
            try:
                os.killpg(process.pid, signum)
            except ProcessLookupError:
                pass


def run_once(command, cwd, stopper, enter_group=None, tick=None, poll=None,
             pass_fds=(), waiting=None):
    """Runs command in cwd, in a session of its own, and waits for it while
    calling tick(seconds so far) and poll(process id) every TICK_SECONDS,
    and waiting(seconds so far, what it printed on standard error so far).
    enter_group runs in the child before the command starts; pass_fds stay
    open in it. Ended early if the sweep is asked to stop; killed if it
    does not end within GRACE_SECONDS of that."""
    start = utc_now()
    began = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True, preexec_fn=enter_group,
                               pass_fds=pass_fds)
    stopper.process = process
    # A stop asked for while the run was being started.
    if stopper.requested:
        stopper.end_process(signal.SIGTERM)
    try:
        while True:
            try:
                stdout, stderr = process.communicate(timeout=TICK_SECONDS)
                break
            except subprocess.TimeoutExpired as timeout:
                # What it printed so far comes with the timeout.
                if waiting:
                    said = (timeout.stderr or b"").decode(errors="replace")
                    waiting(time.monotonic() - began, said)
                if stopper.requested and \
                        time.monotonic() - stopper.asked_at > GRACE_SECONDS:
                    stopper.end_process(signal.SIGKILL)
                if poll:
                    poll(process.pid)
                if tick:
                    tick(time.monotonic() - began)
    finally:
        stopper.process = None
    return Finished(stdout.decode(errors="replace"),
                    stderr.decode(errors="replace"), process.returncode,
                    start, utc_now(), time.monotonic() - began)


def run_command(settings, count, size, job=None):
    """small COUNT SIZE, or with --mpi, for the job (mpi_lines.Job):
    LAUNCHER small-mpi [OPTIONS] COUNT SIZE, its words split as a shell
    would, but never run by one."""
    if not settings.mpi:
        return [settings.small, str(count), str(size)]
    words = shlex.split(settings.mpi) + [settings.small]
    passed = job.as_passed()
    if passed.options["shift"]:
        words += ["--shift", str(passed.options["shift"])]
    for feature in FEATURES:
        words += feature.words(passed)
    return words + [str(count), str(size)]


def collect(job, finished):
    """What the features take from the run's directory, before it goes."""
    for feature in FEATURES if job else ():
        collected = feature.collect(job)
        if collected is not None:
            finished.collected[feature.NAME] = collected


def parse(settings, finished, count, size, job=None):
    """(phases, mpi, message) of a run of small or small-mpi (of job); mpi
    is what small-mpi printed beyond small's lines (mpi_lines.MpiRun),
    None for small. A run of small-mpi whose features find what it
    collected is not its own is a failed run, said in the feature's
    name."""
    if not settings.mpi:
        phases, message = parse_run(finished.stdout, finished.stderr,
                                    finished.status, count, size)
        return phases, None, message
    phases, run, message = mpi_lines.parse(finished.stdout, finished.stderr,
                                           finished.status, job)
    for feature in FEATURES if phases else ():
        why = feature.check_run(job, run, finished.collected.get(
            feature.NAME))
        if why:
            return None, None, "%s: %s" % (feature.NAME, why)
    return phases, run, message


def try_launcher(settings, stopper):
    """A run of small-mpi with no files and no flush file, under the
    launcher, before the first run: a launcher that cannot start it, or a
    small-mpi without the options the sweep gives, is refused. Returns the
    number of ranks. A stop ends it as it ends any run (the launcher's
    process group is asked to end: srun then cancels its job), and is
    refused with what it did."""
    said = []

    def waiting(seconds, stderr):
        """One line once the launcher has kept the sweep waiting, with
        its own last word where it said one."""
        lines = [line for line in stderr.splitlines() if line.strip()]
        if said or seconds < (TALKING_LAUNCHER_SECONDS if lines else
                              SILENT_LAUNCHER_SECONDS):
            return
        said.append(seconds)
        launcher = shlex.split(settings.mpi)[0]
        if lines:
            sys.stderr.write("%s: waiting for %s, whose trial run has not "
                             "ended after %ds: %s\n" % (
                                 PROG, launcher, seconds, lines[-1].strip()))
        else:
            sys.stderr.write("%s: waiting for %s: its trial run has printed "
                             "nothing for %ds (a job may wait for its "
                             "nodes)\n" % (PROG, launcher, seconds))
        sys.stderr.flush()
    root = make_scratch_root(settings.dir)
    job = settings.job(0, 0, root, trial=True)
    try:
        try:
            finished = run_once(run_command(settings, 0, 0, job), root,
                                stopper, waiting=waiting)
        except OSError as error:
            raise SweepError("--mpi %r: cannot run %s: %s" % (
                settings.mpi, error.filename or "it", error.strerror))
        collect(job, finished)
    finally:
        remove(root)
    if stopper.requested:
        raise SweepError("stopped during the trial run under --mpi %r, "
                         "which was ended; nothing was run" % settings.mpi)
    phases, mpi, message = mpi_lines.parse(finished.stdout, finished.stderr,
                                           finished.status, job)
    if not phases:
        raise SweepError("--mpi %r: a trial run of %s with no files "
                         "failed: %s" % (settings.mpi, settings.small,
                                         message))
    for feature in FEATURES:
        why = feature.check_run(job, mpi, finished.collected.get(
            feature.NAME))
        if why:
            raise SweepError("--mpi %r: the %s of a trial run of %s with no "
                             "files: %s" % (settings.mpi, feature.NAME,
                                            settings.small, why))
    return mpi.ranks[CREATE.name][0]
