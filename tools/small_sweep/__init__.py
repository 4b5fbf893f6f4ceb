"""small-sweep: run small over a grid of file counts and sizes, repeat each
point, summarise the spread and draw it; merge the results of several hosts.

One module per concern; the modules pass plain data (rows as dicts) to each
other:

    main      the command line and the dispatch to the subcommands
    sweep     the sweep itself: plan, runs, results
    runner    finding small and running it once in a scratch directory
    output    parsing small's output, strictly
    stats     the statistics of a point and the summary rows
    results   raw.csv and summary.csv, written and read back
    chart     the chart, drawn by gnuplot
    merge     the load of several hosts that swept at the same time
    progress  the progress line on a terminal
    mounts    the file system under a directory
    machine   the machine and the file system under a directory, in full
    compare   two sweeps compared, point by point and phase by phase
    significance  the statistics of a comparison, with SciPy
"""

PROG = "small-sweep"


class SweepError(Exception):
    """A failure of the sweep itself: printed as one line, status 1."""
