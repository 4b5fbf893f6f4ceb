"""small-mpi's layouts against the floor, --verify, and their rates.

On the tmpfs, 4 ranks: small-mpi --no-flush --shared against the MPI
floor in the same layout at --dirs 100 and --dirs 1, per phase, the
median rate ratio with its 95 % interval; --verify against without,
paired; and what a user wants to know, the rates of the shared tree
against a directory per rank at 100 directories and at 1, in rounds of
the four."""

import argparse
import statistics

from harness import (PHASES, UNITS, interval_row, log, mpi_environment,
                     mpi_pairs, mpi_small_phases, rate, spread,
                     with_and_without)

TITLE = "## small-mpi's layouts"
NEEDS = ("small-mpi", "tmpfs")
ONLY = ("layout", "the layouts' and --verify's measurements alone")
LAYOUTS = (("a directory per rank, 100", ()),
           ("a directory per rank, 1", ("--dirs", "1")),
           ("shared, 100", ("--shared",)),
           ("shared, 1", ("--shared", "--dirs", "1")))
HEADER = ["| layout | phase | median | 95 %% interval of the median "
          "(coverage) | min ... max | median at least %s |",
          "| --- | --- | --- | --- | --- | --- |"]


def positive(text):
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError("not a count above 0: " + text)
    return int(text)


def add_arguments(parser):
    parser.add_argument("--pairs", type=positive, default=31, metavar="N",
                        help="pairs (rounds) of the layouts' measurements "
                        "(default 31)")


def against_floor(env, base, ranks, n, size, pairs):
    report = ["## small-mpi --shared / MPI floor in the same layout, rate "
              "ratio, tmpfs, %d ranks x %d files x %d bytes, %d pairs" % (
                  ranks, n, size, pairs), "",
              HEADER[0] % "0.97", HEADER[1]]
    for label, layout in LAYOUTS[2:]:
        log("--shared against the floor: %s" % label)
        ratios, _ = mpi_pairs(env, base, ranks, n, size, pairs,
                              ("--no-flush",) + layout, layout)
        report += [interval_row(label, phase, ratios[phase], 0.97)
                   for phase in PHASES]
    return report + ["", "Pairs alternating, floor first; the ratio is the "
                     "floor's time over small-mpi's, both the job's: above "
                     "1, small-mpi was faster.", ""]


def verify_cost(env, base, ranks, n, size, pairs):
    report = ["## small-mpi --verify against without, rate ratio, tmpfs, "
              "%d ranks x %d files x %d bytes, %d pairs" % (
                  ranks, n, size, pairs), "",
              HEADER[0] % "0.98", HEADER[1]]
    for label, layout in (LAYOUTS[0], LAYOUTS[2]):
        log("--verify cost: %s" % label)
        ratios = with_and_without(pairs, lambda verify: mpi_small_phases(
            env, base, ranks, n, size, ("--no-flush",) + layout +
            (("--verify",) if verify else ())))
        report += [interval_row(label, phase, ratios[phase], 0.98)
                   for phase in PHASES]
    return report + ["", "Each pair: small-mpi --no-flush with and without "
                     "--verify, the first of the pair alternating; the ratio "
                     "is the time without over the time with: below 1, "
                     "--verify cost time.", ""]


def layout_rates(env, base, ranks, n, size, pairs):
    rates = {label: {phase: [] for phase in PHASES} for label, _ in LAYOUTS}
    for round_ in range(pairs):
        log("layouts, round %d of %d" % (round_ + 1, pairs))
        # Each round in another order, so that no layout always follows
        # the same one.
        turn = round_ % len(LAYOUTS)
        for label, layout in LAYOUTS[turn:] + LAYOUTS[:turn]:
            seconds = mpi_small_phases(env, base, ranks, n, size,
                                       ("--no-flush",) + layout)
            for phase in PHASES:
                rates[label][phase].append(
                    rate(phase, ranks, n, size, seconds[phase]))
    report = ["## The layouts: small-mpi --no-flush, aggregate rate, tmpfs, "
              "%d ranks x %d files x %d bytes, median (min ... max) of %d "
              "rounds" % (ranks, n, size, pairs), "",
              "| phase | " + " | ".join(label for label, _ in LAYOUTS) +
              " | shared / per rank, 100 | shared / per rank, 1 |",
              "| --- " * (len(LAYOUTS) + 3) + "|"]
    for phase in PHASES:
        medians = {label: statistics.median(rates[label][phase])
                   for label, _ in LAYOUTS}
        report.append("| %s (%s) | %s | %.2f | %.2f |" % (
            phase, UNITS[phase], " | ".join(
                spread(rates[label][phase], "%.0f") for label, _ in LAYOUTS),
            medians["shared, 100"] / medians["a directory per rank, 100"],
            medians["shared, 1"] / medians["a directory per rank, 1"]))
    return report + ["", "Rounds of the four layouts, each round starting "
                     "one later; the last two columns are ratios of the "
                     "medians.", ""]


def measure(context):
    ranks, size = 4, 4096
    n = 200 if context.quick else 10000
    pairs = 1 if context.quick else context.options.pairs
    with mpi_environment() as env:
        return (against_floor(env, context.fast, ranks, n, size, pairs) +
                verify_cost(env, context.fast, ranks, n, size, pairs) +
                layout_rates(env, context.fast, ranks, n, size, pairs))
