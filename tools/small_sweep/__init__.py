"""small-sweep: run small over a grid of file counts and sizes, repeat each
point, summarise the spread and draw it; report, resume, clean up, merge
the results of several hosts and compare two sweeps.

One module per concern; the modules pass plain data (rows as dicts) to each
other:

    main          the command line: a table of the sweep and its
                  subcommands, whence their parsers, the dispatch and the
                  list under --help
    sweep         the sweep itself: checks, plan, runs, results
    settings      what a sweep is: its options, and its settings from
                  them or from its record
    runner        finding small, the order of the runs, its command line and
                  how its output is read, one run, stopping
    phases        the phases of a run, a row each: names, units, lines
    output        parsing small's output, strictly
    mpi_lines     parsing small-mpi's output, strictly: the parts of it,
                  its lines on the ranks and the clocks, and each
                  feature's
    features/     the features of a sweep of small-mpi, a module each,
                  which say everything of themselves: options, the words
                  of a run, lines, columns, compare's rows, the report's
                  words, what --resume refuses (features/feature.py)
    cache         cold or warm runs, the limit, the fit rule
    cgroups       the memory control groups of cold runs
    mpi_cache     small-mpi's cache mode for the sweep's
    space         the free space a sweep needs
    owner         who made a scratch directory or a group, and whether it
                  still runs
    scratch       the scratch directories, their leftovers, clean
    stats         the statistics of a point and the summary rows
    results       raw.csv (its schemas) and summary.csv, written and read
                  back
    environment   environment.json: where the results came from
    report        summary.csv, the table and the chart of a sweep
    chart         the chart, drawn by gnuplot
    latency_chart the latency chart of small-mpi's runs, drawn by gnuplot
    timeline_chart the timelines of the largest point, drawn by gnuplot
    table         tables and numbers on standard output
    progress      the progress line on a terminal, the time left
    merge         the load of several hosts that swept at the same time
    machine       the machine and the file system under a directory
    comparison    two sweeps compared, point by point and phase by phase:
                  one result, its rows, lines and notes
    compare       the comparison printed as text or Markdown, written as
                  CSV and as a page
    significance  the statistics of a comparison, with SciPy
    html_report   a sweep or a comparison on one page: report.html
"""

PROG = "small-sweep"


class SweepError(Exception):
    """A failure of the sweep itself: printed as one line, status 1."""
