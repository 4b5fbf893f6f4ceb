"""What a job of no files costs to start, against /bin/true.

A 4-rank small-mpi --no-flush 0 0 against mpirun -np 4 /bin/true, each
timed from outside, on the tmpfs."""

import statistics
import time

from harness import SMALL_MPI, log, mpi_environment, mpirun, run, scratch, \
    spread

TITLE = "## MPI launch cost"
NEEDS = ("small-mpi", "tmpfs")
ALSO = ("mpi",)


def launch_seconds(env, base, command, runs):
    times = []
    for _ in range(runs):
        with scratch(base) as cwd:
            began = time.monotonic()
            run(command, cwd, env=env)
            times.append(time.monotonic() - began)
    return times


def measure(context):
    runs = 1 if context.quick else 11
    log("MPI launch cost")
    with mpi_environment() as env:
        small = launch_seconds(env, context.fast, mpirun(4, [
            SMALL_MPI, "--no-flush", "0", "0"]), runs)
        true = launch_seconds(env, context.fast, mpirun(4, ["/bin/true"]),
                              runs)
    return [TITLE + ", seconds, median (min ... max) of %d" % runs, "",
            "| mpirun -np 4 small-mpi --no-flush 0 0 | mpirun -np 4 "
            "/bin/true | difference of the medians |",
            "| --- | --- | --- |",
            "| %s | %s | %.3f |" % (
                spread(small), spread(true),
                statistics.median(small) - statistics.median(true)),
            ""]
