"""small-mpi --no-flush against the MPI floor, and its scaling.

small-mpi --no-flush and the MPI build of the floor program (the same
lock step) with 4 ranks on the tmpfs, alternating, floor first: per
phase the median rate ratio small-mpi/floor. Then both at 1, 2, 4, 8 and
14 ranks: the aggregate rate per phase, the ratio at each, and with
--chart a chart of them."""

import os
import shutil
import statistics

from harness import (PHASES, UNITS, log, mpi_environment, mpi_pairs, run,
                     scratch, spread)

TITLE = "## MPI"
NEEDS = ("small-mpi", "tmpfs")
ONLY = ("mpi", "the MPI comparisons alone")


def add_arguments(parser):
    parser.add_argument("--chart", metavar="FILE",
                        help="where to draw the MPI scaling chart (PNG; "
                        "needs gnuplot)")


def compare_mpi(env, base, ranks, n, pairs):
    rows = []
    for size in (4096, 0):
        log("MPI phases, %d ranks x %d files x %d bytes" % (ranks, n, size))
        ratios, _ = mpi_pairs(env, base, ranks, n, size, pairs)
        for phase in PHASES:
            median = statistics.median(ratios[phase])
            rows.append("| %d x %d x %d | %s | %s | %s |" % (
                ranks, n, size, phase, spread(ratios[phase]),
                "yes" if median >= 0.97 else "no"))
    return rows


def mpi_scaling(env, base, rank_counts, n, pairs):
    """Per rank count and phase: both programs' median aggregate rates
    and the median ratio."""
    table = []
    for ranks in rank_counts:
        log("MPI scaling, %d ranks x %d files x 4096 bytes" % (ranks, n))
        ratios, rates = mpi_pairs(env, base, ranks, n, 4096, pairs)
        for phase in PHASES:
            table.append((ranks, phase,
                          statistics.median(rates["small-mpi"][phase]),
                          statistics.median(rates["floor"][phase]),
                          statistics.median(ratios[phase])))
    return table


def draw_scaling(table, path):
    """Aggregate rate against ranks, one panel per phase."""
    with scratch(None) as work:
        for phase in PHASES:
            with open(os.path.join(work, phase), "w") as data:
                for ranks, row_phase, small, floor, _ in table:
                    if row_phase == phase:
                        data.write("%d %f %f\n" % (ranks, small, floor))
        script = ["set terminal pngcairo size 1200,400 font ',10'",
                  "set output '%s'" % path, "set multiplot layout 1,3",
                  "set key top left", "set grid", "set xlabel 'ranks'",
                  "set xtics (1, 2, 4, 8, 14)", "set format y '%.1s%c'"]
        for phase in PHASES:
            data = os.path.join(work, phase)
            script += ["set title '%s, aggregate %s'" % (phase, UNITS[phase]),
                       "plot '%s' using 1:3 with linespoints title 'floor', "
                       "'%s' using 1:2 with linespoints title 'small-mpi'"
                       % (data, data)]
        script.append("unset multiplot")
        run(["gnuplot"], work, input="\n".join(script) + "\n")


def measure(context):
    n, pairs = (200, 1) if context.quick else (10000, 31)
    rank_counts, scaling_pairs = ((1, 2), 1) if context.quick else \
        ((1, 2, 4, 8, 14), 11)
    chart = context.options.chart
    report = []
    with mpi_environment() as env:
        report += ["## MPI: small-mpi --no-flush / MPI floor, rate ratio, "
                   "median (min ... max)", "",
                   "| ranks x files per rank x bytes | phase | small-mpi / "
                   "floor | at least 0.97 |", "| --- | --- | --- | --- |"]
        report += compare_mpi(env, context.fast, 4, n, pairs)
        report += ["", "tmpfs, %d pairs, alternating, floor first. The ratio "
                   "is the floor's time over small-mpi's (the job's "
                   "each): above 1, small-mpi was faster." % pairs, ""]

        table = mpi_scaling(env, context.fast, rank_counts, n, scaling_pairs)
    report += ["## MPI scaling: aggregate rate, %d files of 4096 bytes "
               "per rank, median of %d pairs" % (n, scaling_pairs), "",
               "| ranks | phase | small-mpi | floor | small-mpi / floor |",
               "| --- | --- | --- | --- | --- |"]
    report += ["| %d | %s | %.0f %s | %.0f %s | %.3f |" % (
        ranks, phase, small, UNITS[phase], floor, UNITS[phase], ratio)
        for ranks, phase, small, floor, ratio in table]
    report.append("")
    if chart:
        if shutil.which("gnuplot"):
            draw_scaling(table, os.path.abspath(chart))
            report += ["Chart: %s" % chart, ""]
        else:
            report += ["No chart: gnuplot is not installed.", ""]
    return report
