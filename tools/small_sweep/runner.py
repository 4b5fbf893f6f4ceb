"""Finding small, and running it once in a scratch directory of its own."""

import dataclasses
import datetime
import os
import random
import shutil
import subprocess
import tempfile

from . import PROG, SweepError


def find_small(given, command_dir):
    """--small, else the small installed beside this command, else the one
    on PATH."""
    if given:
        candidate = given
    else:
        beside = os.path.join(command_dir, "small")
        candidate = beside if os.access(beside, os.X_OK) else \
            shutil.which("small")
        if not candidate:
            raise SweepError("no small beside %s or on PATH; give --small "
                             "PATH" % PROG)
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


def run_small(small, count, size, scratch_root):
    """Runs small once in a fresh directory under scratch_root and removes
    that directory afterwards, also when the run failed or was stopped."""
    run_dir = tempfile.mkdtemp(prefix="run-", dir=scratch_root)
    try:
        start = utc_now()
        result = subprocess.run([small, str(count), str(size)], cwd=run_dir,
                                stdin=subprocess.DEVNULL,
                                capture_output=True)
        end = utc_now()
    finally:
        shutil.rmtree(run_dir)
    return Finished(result.stdout.decode(errors="replace"),
                    result.stderr.decode(errors="replace"), result.returncode,
                    start, end)
