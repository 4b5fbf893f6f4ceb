"""The cost of many ranks: jobs of no files at 4 to 128 ranks.

The wall time of jobs that make no file, at 4, 16, 64 and 128 ranks
(oversubscribed), alternating: small-mpi with no files against
mpirun -np K /bin/true and against a program that initialises MPI,
passes one barrier and finalises; what small-mpi's own start, barriers,
gathers, reductions and report add to MPI's start-up and shut-down."""

import math
import os
import signal
import statistics
import subprocess
import sys
import time

from harness import BARRIER, SMALL_MPI, log, mpi_environment, mpirun, \
    scratch, spread

TITLE = "## The cost of many ranks"
NEEDS = ("small-mpi", "tmpfs")
ONLY = ("ranks", "the cost of many ranks alone")
# A job of many ranks that takes longer has hung: mpirun 4.1 sometimes
# waits on after every process of a large job has ended.
JOB_TIMEOUT = 120
PROGRAMS = (("/bin/true", ["/bin/true"]),
            ("init, barrier, finalize", [BARRIER]),
            ("small-mpi --no-flush 0 0", [SMALL_MPI, "--no-flush", "0",
                                          "0"]),
            ("small-mpi 0 0", [SMALL_MPI, "0", "0"]))


def job_seconds(env, base, command):
    """The wall time of one job, or None if it hung (it is then killed
    with everything it started)."""
    with scratch(base) as cwd:
        began = time.monotonic()
        process = subprocess.Popen(command, cwd=cwd, env=env,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        try:
            out, err = process.communicate(timeout=JOB_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            return None
        if process.returncode != 0:
            sys.exit("bench/run: %s failed with status %d:\n%s%s" % (
                " ".join(command), process.returncode, out, err))
        return time.monotonic() - began


def row(env, base, ranks, runs):
    times = {name: [] for name, _ in PROGRAMS}
    hung = {name: 0 for name, _ in PROGRAMS}
    for _ in range(runs):
        for name, command in PROGRAMS:
            seconds = job_seconds(env, base, mpirun(ranks, command))
            if seconds is None:
                hung[name] += 1
            else:
                times[name].append(seconds)
    medians = {name: statistics.median(values) if values else math.nan
               for name, values in times.items()}
    cells = [(spread(times[name]) if times[name] else "-") +
             (" (%d hung)" % hung[name] if hung[name] else "")
             for name, _ in PROGRAMS]
    return "| %d | %s | %.3f |" % (
        ranks, " | ".join(cells),
        medians["small-mpi --no-flush 0 0"] -
        medians["init, barrier, finalize"])


def measure(context):
    # --quick proves the harness runs: the many ranks, where mpirun may
    # hang for its timeout at a time, are for a measurement.
    runs = 1 if context.quick else 11
    rank_counts = (4,) if context.quick else (4, 16, 64, 128)
    report = [TITLE + ": wall seconds of a job, median (min ... max) of %d, "
              "alternating" % runs, "",
              "| ranks | " + " | ".join(name for name, _ in PROGRAMS) +
              " | small-mpi --no-flush - barrier program |",
              "| --- |" + " --- |" * (len(PROGRAMS) + 1)]
    with mpi_environment() as env:
        for ranks in rank_counts:
            log("many ranks: %d" % ranks)
            report.append(row(env, context.fast, ranks, runs))
    return report + [
        "", "tmpfs, %d processors, every job --oversubscribe. small-mpi "
        "with no files runs everything but the file calls: its start, the "
        "clock exchange, the barriers, the gathers and reductions and rank "
        "0's report. A job still running after %d s has hung and is killed "
        "(\"hung\")." % (os.cpu_count(), JOB_TIMEOUT), ""]
