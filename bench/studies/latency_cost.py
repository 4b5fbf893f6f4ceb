"""The cost of small-mpi --latency, and its latency lines.

4 ranks of small-mpi --no-flush with and without --latency on the tmpfs,
in pairs, the first of each pair alternating: per phase the median rate
ratio with its 95 % interval; then the latency lines of the last run with
it, and of one run on the file system of --dir."""

from harness import (PHASES, interval_row, log, mpi_environment,
                     small_mpi_job, seconds_of, with_and_without)
from small_sweep.mpi_lines import PERCENTILES

TITLE = "## small-mpi --latency"
NEEDS = ("small-mpi", "tmpfs")
ONLY = ("latency", "the cost of --latency alone")


def latency_table(job):
    """The percentiles of a job's latency lines, "-" where it printed
    none."""
    return (["| phase | %s |" % " | ".join(PERCENTILES),
             "| --- |" + " --- |" * len(PERCENTILES)] +
            ["| %s | %s |" % (phase, " | ".join(
                job.latency[phase][name] or "-" for name in PERCENTILES))
             for phase in PHASES])


def measure(context):
    ranks = 4
    # Single runs differ by 10 to 20 per cent, the cost sought is well
    # under one: 61 pairs put the median's interval within a few per cent.
    n, pairs = (200, 3) if context.quick else (10000, 61)
    disk_n = 200 if context.quick else 10000
    report = [TITLE + " against without, rate ratio, %d ranks, tmpfs, %d "
              "pairs" % (ranks, pairs), "",
              "| ranks x files per rank x bytes | phase | with / without, "
              "median | 95 % interval of the median | min ... max | median "
              "at least 0.98 |", "| --- | --- | --- | --- | --- | --- |"]
    last = {}
    with mpi_environment() as env:
        for size in (4096, 0):
            log("--latency cost, %d ranks x %d files x %d bytes" % (
                ranks, n, size))

            def job(timed):
                phases, ran, _ = small_mpi_job(
                    env, context.fast, ranks, n, size,
                    ["--no-flush"] + (["--latency"] if timed else []))
                if timed:
                    last[size] = ran
                return seconds_of(phases)

            ratios = with_and_without(pairs, job)
            report += [interval_row("%d x %d x %d" % (ranks, n, size), phase,
                                    ratios[phase], 0.98) for phase in PHASES]
        report += ["", "Each pair: small-mpi --no-flush with and without "
                   "--latency, in fresh directories, the first of the pair "
                   "alternating; the ratio is the time without over the "
                   "time with (the job's each): below 1, "
                   "--latency cost time. The interval holds the median "
                   "with the coverage given, whatever the distribution.", ""]
        log("--latency on %s (%s), %d ranks x %d files x 4096 bytes" % (
            context.disk, context.disk_kind, ranks, disk_n))
        _, on_disk, _ = small_mpi_job(env, context.disk, ranks, disk_n, 4096,
                                      ["--latency"])
    report += ["## Per-file latency, usec, %d ranks x %d files x 4096 bytes"
               % (ranks, n), "", "tmpfs, --no-flush (the last run of the "
               "pairs above):", ""] + latency_table(last[4096])
    report += ["", "disk (%s), small-mpi --latency (the test files' pages "
               "dropped between the phases, the default), %d files per rank:"
               % (context.disk_kind, disk_n), ""] + latency_table(on_disk) + \
        [""]
    return report
