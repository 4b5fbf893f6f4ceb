"""The timeline chart of a sweep of small-mpi --timeline, drawn by gnuplot
as timeline.png and timeline.svg: a panel per phase, in it the files per
second of all ranks in each interval against the seconds since the
phase's barrier, one line per good run of the largest point (the most
files a rank, then the largest size), so that a stall (the rate down to
nothing in mid-phase) or a straggler's tail (a trickle at the end, with
one rank still working) is seen at a glance. The ranks still working in
each interval are drawn under each panel, in the run's colour, on a log
axis: a stall keeps them, a tail has few. The rate's axes are linear: a
stall is a rate of 0."""

import os
import subprocess
import tempfile

from . import SweepError
from .chart import AXES, COUNT_COLOURS, gnuplot_lines, gnuplot_string
from . import phases
from .phases import CREATE


def largest_point_runs(rows):
    """((count, size), [(run, order, ranks, kept name)]) of the largest
    point that has good runs with a timeline, in the order of the runs;
    None where there is none."""
    runs = {}
    for row in rows:
        if row["phase"] == CREATE.name and row["status"] == "ok" and \
                row.get("timeline"):
            runs.setdefault((int(row["count"]), int(row["size"])), []).append(
                (int(row["run"]), int(row["order"] or 0),
                 int(row["ranks"] or 1), row["timeline"]))
    if not runs:
        return None
    point = max(runs)
    return point, sorted(runs[point])


def steps(rows, phase):
    """(seconds, files per second, ranks working) of a timeline's
    intervals in phase, each at its start, and the last again at its end,
    so that gnuplot's steps draw every interval its full width; an
    interval without width has no rate and is left out."""
    points = [(row["start_sec"], row["files"] / (row["end_sec"] -
                                                 row["start_sec"]),
               row["ranks_working"]) for row in rows
              if row["phase"] == phase and row["end_sec"] > row["start_sec"]]
    if points:
        last = [row for row in rows if row["phase"] == phase and
                row["end_sec"] > row["start_sec"]][-1]
        points.append((last["end_sec"],) + points[-1][1:])
    return points


def phase_plots(timelines, phase, data_dir):
    """The plot commands of one phase's two panels: per run its rate in
    steps, then its ranks working in the same colour."""
    rates, working = [], []
    for place, (run, order, rows) in enumerate(timelines):
        points = steps(rows, phase)
        if not points:
            continue
        path = os.path.join(data_dir, "%s-%d.dat" % (phase, order))
        with open(path, "w") as stream:
            for seconds, rate, ranks in points:
                stream.write("%r %r %d\n" % (seconds, rate, ranks))
        style = "lc rgb '%s' dt %d lw 1.5" % (
            COUNT_COLOURS[place % len(COUNT_COLOURS)],
            place // len(COUNT_COLOURS) % 5 + 1)
        rates.append("%s using 1:2 with steps %s title %s" % (
            gnuplot_string(path), style, gnuplot_string("run %d" % run)))
        working.append("%s using 1:3 with steps %s notitle" % (
            gnuplot_string(path), style))
    if rates:
        return ["plot " + ", ".join(rates)], ["plot " + ", ".join(working)]
    empty = ["set label 1 'no interval to draw' at graph 0.5, 0.5 center",
             "plot [0:1] 1/0 notitle", "unset label 1"]
    return empty, ["plot [0:1] 1/0 notitle"]


def ranks_tics(ranks):
    """The ticks of a panel of ranks working, on a log axis, so that one
    rank left stands apart from none and from all: 1, the powers of 10
    below the ranks, and the ranks."""
    tics, power = [1], 10
    while power < ranks:
        tics.append(power)
        power *= 10
    return tics + ([ranks] if ranks > 1 else [])


# Where the panels stand, in fractions of the page from its foot: under
# the titles, a block per phase of its rate panel and, below it, a
# smaller one of the ranks working, which shares its time axis; three
# blocks fill a page of PAGE_PIXELS, and more phases make the page taller
# by BLOCK_PIXELS each, every block as high as before.
TOP = 0.88
BLOCK = 0.295
PAGE_PIXELS = 1200
BLOCKS = 3
BLOCK_PIXELS = PAGE_PIXELS // BLOCKS
RATE_PANEL = (0.03, 0.19)
RANKS_PANEL = (0.20, 0.245)


def timeline_script(point, data_dir, title_lines, png, svg,
                    drawn=phases.DEFAULT):
    """point: ((count, size), [(run, order, timeline rows)]) of the runs
    drawn, None where there are none; drawn: the names of the phases with
    a panel each."""
    lines = list(AXES) + ["unset logscale x", "unset logscale y",
                          "set format x '%g'", "set format y '%g'",
                          "set xrange [0:*]"]
    ranks = 1
    if point:
        (count, size), runs = point
        what = ["files per second of all ranks in each interval, a line per "
                "run of the largest point, %d files of %d bytes a rank;" % (
                    count, size),
                "under each panel the ranks still working (a stall keeps "
                "them, a straggler's tail has few)"]
        ranks = max(row["ranks_working"] for _, _, rows in runs
                    for row in rows) or 1
    else:
        what = ["no good run with a timeline to draw"]
    blocks = max(BLOCKS, len(drawn))
    height = BLOCK_PIXELS * blocks
    # The fractions of a page of three blocks, on a page of blocks.
    scale = BLOCKS / blocks
    top = 1 - (1 - TOP) * scale
    for terminal, output in (
            ("pngcairo noenhanced size 1100,%d" % height, png),
            ("svg noenhanced size 1100,%d dynamic" % height, svg)):
        lines += [
            "set terminal %s" % terminal,
            "set output %s" % gnuplot_string(output),
            "set multiplot title %s" % gnuplot_lines(title_lines + what),
        ]
        for index, phase in enumerate(phases.BY_NAME[name] for name in drawn):
            start = top - index * BLOCK * scale
            rate_plot, ranks_plot = phase_plots(point[1] if point else [],
                                                phase.name, data_dir)
            lines += [
                "set tmargin at screen %g" % (start - RATE_PANEL[0] * scale),
                "set bmargin at screen %g" % (start - RATE_PANEL[1] * scale),
                "set title %s" % gnuplot_string(
                    "%s: files %s per second" % (phase.name, phase.done)),
                "set key", "unset xlabel", "set format x ''",
                "set ylabel 'files/sec'", "set yrange [0:*]",
                "set ytics autofreq",
            ] + rate_plot + [
                "set tmargin at screen %g" % (start -
                                              RANKS_PANEL[0] * scale),
                "set bmargin at screen %g" % (start -
                                              RANKS_PANEL[1] * scale),
                "unset title", "unset key", "set format x '%g'",
                "set xlabel \"seconds since the phase's barrier\""
                if index == len(drawn) - 1 else "unset xlabel",
                "set ylabel 'ranks'", "set logscale y",
                "set yrange [0.7:%g]" % (ranks * 1.6),
                "set ytics (%s)" % ", ".join(map(str, ranks_tics(ranks))),
            ] + ranks_plot + ["unset logscale y"]
        lines += ["unset multiplot", "set output"]
    return "\n".join(lines) + "\n"


def draw_timeline_chart(point, out_dir, title_lines, drawn):
    """timeline.png and timeline.svg in out_dir; point: ((count, size),
    [(run, order, timeline rows)]) of the runs drawn (largest_point_runs,
    their timelines read back), None where there are none; title_lines:
    those of the rate chart; drawn: the phases with a panel each."""
    with tempfile.TemporaryDirectory(prefix="timeline-", dir=out_dir) as data:
        script = timeline_script(point, data, title_lines,
                                 os.path.join(out_dir, "timeline.png"),
                                 os.path.join(out_dir, "timeline.svg"),
                                 drawn)
        result = subprocess.run(["gnuplot"], input=script, text=True,
                                capture_output=True)
    if result.returncode != 0:
        raise SweepError("gnuplot failed: " + result.stderr.strip())
