"""The latency chart of a sweep of small-mpi --latency, drawn by gnuplot
as latency.png and latency.svg: a panel per phase, in it the time one
file took at p50, p99, p99.9 and the maximum against the file size, both
axes log; each the median of the point's runs with min-max bars. 0-byte
points stand apart at the left, the curves of a panel a little apart
along x, and a sweep of several counts and one size is drawn against the
count, as in the rate chart (chart)."""

import os
import statistics
import subprocess
import tempfile

from . import SweepError
from .chart import (AXES, X_LABELS, axis_fields, chart_positions,
                    curve_offsets, gnuplot_lines, gnuplot_string, x_axis)
from . import phases
from .phases import PHASES
# One colour per percentile in every panel; a point type and a dash type
# per count.
COLOURS = {"p50": "#1b9e77", "p99": "#d95f02", "p99.9": "#7570b3",
           "max": "#404040"}
POINT_TYPES = (7, 5, 9, 11, 13)


def latency_series(rows, fields, along="size"):
    """{(phase index, percentile index, count): [(size, median, min,
    max)]} over the good runs of each point that have the percentile;
    drawn against the count (along), {(..., size): [(count, ...)]}.
    fields: (column, percentile) of the raw rows, in the order drawn."""
    other = "count" if along == "size" else "size"
    values = {}
    for row in rows:
        if row["status"] != "ok":
            continue
        for index, (field, _) in enumerate(fields):
            if row.get(field):
                key = (phases.index(row["phase"]), index, int(row[other]))
                values.setdefault(key, {}).setdefault(
                    int(row[along]), []).append(float(row[field]))
    return {key: [(size, statistics.median(runs), min(runs), max(runs))
                  for size, runs in sorted(sizes.items())]
            for key, sizes in values.items()}


def phase_plot(series, fields, phase_index, data_dir, position,
               several_counts, along="size"):
    """The plot command of one phase's panel: a curve per percentile and
    count over the sizes above 0 and, in its colour, its 0-byte point;
    the curves a little apart (chart.curve_offsets), so that the bars of
    p50, p99, p99.9 and max of a point do not hide each other."""
    counts = sorted({count for (_, _, count) in series})
    offsets = curve_offsets(sorted(key for key in series
                                   if key[0] == phase_index))
    curves = []
    for (phase, index, count), points in sorted(series.items()):
        if phase != phase_index:
            continue
        name = fields[index][1]
        label = name
        if several_counts:
            label = "%s, %d %s" % (name, count, "files" if along == "size"
                                   else "B")
        place = counts.index(count)
        style = "lc rgb '%s' pt %d dt %d" % (
            COLOURS[name], POINT_TYPES[place % len(POINT_TYPES)],
            place % 5 + 1)
        titled = False
        zero = 0 if along == "size" else None
        for part, kind in (([p for p in points if p[0] != zero],
                            "yerrorlines"),
                           ([p for p in points if p[0] == zero],
                            "yerrorbars")):
            if not part:
                continue
            path = os.path.join(data_dir, "%s-%s-%d-%s.dat" % (
                PHASES[phase].name, name, count, kind))
            with open(path, "w") as stream:
                for size, median, low, high in part:
                    stream.write("%g %r %r %r\n" % (
                        position[size] * offsets[phase, index, count],
                        median, low, high))
            title = "notitle" if titled else "title " + gnuplot_string(label)
            titled = True
            curves.append("%s using 1:2:3:4 with %s %s %s" % (
                gnuplot_string(path), kind, style, title))
    if curves:
        return ["plot " + ", ".join(curves)]
    return ["set label 1 'no latency to draw' at graph 0.5, 0.5 center",
            "set yrange [1:10]", "plot 1/0 notitle", "unset label 1",
            "set yrange [*:*]"]


def latency_script(rows, fields, data_dir, title_lines, png, svg):
    along, other = axis_fields(rows)
    series = latency_series(rows, fields, along)
    sizes = sorted({int(row[along]) for row in rows})
    several_counts = len({row[other] for row in rows}) > 1
    position = chart_positions(sizes)
    # A panel per phase of the runs, each 400 pixels high (three fill
    # 1.3's page).
    drawn = phases.of_rows(rows)
    height = 400 * max(3, len(drawn))
    lines = list(AXES) + ["set pointsize 0.8"]
    # noenhanced: a path or host name is text, never markup.
    for terminal, output in (
            ("pngcairo noenhanced size 1100,%d" % height, png),
            ("svg noenhanced size 1100,%d dynamic" % height, svg)):
        lines += [
            "set terminal %s" % terminal,
            "set output %s" % gnuplot_string(output),
            "set multiplot layout %d,1 title %s" % (len(drawn), gnuplot_lines(
                title_lines + ["the time one file took: the median of "
                               "the runs' p50, p99, p99.9 and max, with "
                               "min-max bars"])),
            "set xlabel %s" % gnuplot_string(X_LABELS[along]),
            "set ylabel 'microseconds, log scale'",
        ]
        lines += x_axis(sizes, position)
        for phase in drawn:
            lines.append("set title %s" % gnuplot_string(
                "%s: %s of one file" % (phase.name, phase.calls)))
            lines += phase_plot(series, fields, phases.index(phase.name),
                                data_dir, position, several_counts, along)
        lines += ["unset multiplot", "set output"]
    return "\n".join(lines) + "\n"


def draw_latency_chart(rows, fields, out_dir, title_lines):
    """latency.png and latency.svg in out_dir from the raw rows and their
    fields (latency_series); title_lines: those of the rate chart."""
    with tempfile.TemporaryDirectory(prefix="latency-", dir=out_dir) as data:
        script = latency_script(rows, fields, data, title_lines,
                                os.path.join(out_dir, "latency.png"),
                                os.path.join(out_dir, "latency.svg"))
        result = subprocess.run(["gnuplot"], input=script, text=True,
                                capture_output=True)
    if result.returncode != 0:
        raise SweepError("gnuplot failed: " + result.stderr.strip())
