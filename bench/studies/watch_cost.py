"""The cost of small-mpi --stonewall, --timeline and --stall.

4 ranks of small-mpi --no-flush --stall 0 with and without each option
(a stonewall never reached, a timeline, the stall watch at its default),
in pairs, the first of each pair alternating, on the tmpfs: per phase the
median rate ratio with its 95 % interval."""

from harness import (PHASES, interval_row, log, mpi_environment, scratch,
                     small_mpi_job, seconds_of, with_and_without)

TITLE = "## small-mpi --stonewall and --timeline against without"
NEEDS = ("small-mpi", "tmpfs")
ONLY = ("watch", "the cost of --stonewall and --timeline alone")
# Each option as it is given; ASIDE is a directory of its own per job.
VARIANTS = (("--stonewall 100000 (not reached)", ["--stonewall", "100000"]),
            ("--timeline FILE", ["--timeline", "ASIDE/timeline.csv"]),
            ("--stall 10 (the default)", ["--stall", "10"]))


def watch_cost(env, base, ranks, n, size, pairs, options):
    """Per phase each pair's ratio, the time without the options over the
    time with them."""
    def job(watched):
        with scratch(None) as aside:
            extra = [word.replace("ASIDE", aside) for word in options]
            phases, _, _ = small_mpi_job(
                env, base, ranks, n, size,
                ["--no-flush", "--stall", "0"] + (extra if watched else []))
        return seconds_of(phases)
    return with_and_without(pairs, job)


def measure(context):
    ranks = 4
    n, pairs = (200, 1) if context.quick else (10000, 61)
    report = [TITLE + ", rate ratio, %d ranks, tmpfs, %d pairs" % (
        ranks, pairs), "",
        "| option | files per rank x bytes | phase | with / without, median "
        "| 95 % interval of the median | min ... max | median at least "
        "0.98 |", "| --- | --- | --- | --- | --- | --- | --- |"]
    with mpi_environment() as env:
        for name, options in VARIANTS:
            log("%s, %d ranks x %d files x 4096 bytes" % (name, ranks, n))
            ratios = watch_cost(env, context.fast, ranks, n, 4096, pairs,
                                options)
            report += [interval_row("%s | %d x 4096" % (name, n), phase,
                                    ratios[phase], 0.98) for phase in PHASES]
    return report + [
        "", "Each pair: small-mpi --no-flush --stall 0 with and without the "
        "option, the first of the pair alternating; the ratio is the time "
        "without over the time with (the job's each): below 1, the option "
        "cost time.", ""]
