"""The chart, drawn by gnuplot as PNG and SVG: the median rate of every
point with min-max bars against the file size, both axes log. A panel per
phase the sweep made, in the order of the table of phases, of its files
per second, 0-byte files included; below them, KB per second for the
phases whose rate counts bytes (creat and read), of files above 0 bytes.
Every panel puts a size at the same x. A sweep of several file counts and one size above 0 bytes
(0 bytes beside it or not) is drawn against the file count instead.

A log axis has no place for 0 bytes: 0-byte points stand a quarter of the
smallest other size to the left, labelled 0, behind a dashed line, and are
drawn as points of their own, never joined to the sizes by a line.

The curves stand a little apart along x, each by the same factor, so
that bars of one point do not hide each other and a curve stands at the
same x in its phase's panel and in the KB panel; the ticks mark the true
place.

The colours are of a palette that colour-blind readers tell apart and that
prints (Okabe and Ito's, without its yellow): one per phase (its own, in
the table of phases) where the sweep has one file count (or, drawn against the count, one size), else
one per count (size), the phase then told by the point's shape and the
line's dashes."""

import os
import subprocess
import tempfile

from . import SweepError
from . import phases
from .phases import PHASES

PHASE_COLOURS = {phase.name: phase.colour for phase in PHASES}
# The phases of the lower panel, whose rates count bytes.
BYTE_PHASES = tuple(phase.name for phase in PHASES
                    if phase.counts == "bytes")
COUNT_COLOURS = ("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#56B4E9",
                 "#E69F00", "#000000")
# What every chart of the sweep sets first: log axes, one style of tick
# label on every axis (100, 1k, 10k, 1M), the key beside the panels.
AXES = (
    "set encoding utf8",
    "set logscale x",
    "set logscale y",
    "set format y '%.0s%c'",
    "set grid",
    "set key outside right top",
    "set lmargin at screen 0.10",
    "set rmargin at screen 0.80",
)


def gnuplot_string(text):
    """A single-quoted gnuplot string: no backquote or escape is
    interpreted inside one, and a quote is doubled."""
    text = "".join(c if c.isprintable() else "?" for c in text)
    return "'" + text.replace("'", "''") + "'"


def gnuplot_lines(lines):
    """Lines of text as one gnuplot string expression."""
    return ' . "\\n" . '.join(gnuplot_string(line) for line in lines)


def chart_positions(sizes):
    nonzero = [size for size in sizes if size > 0]
    zero_at = min(nonzero) / 4.0 if nonzero else 1.0
    return {size: (size if size > 0 else zero_at) for size in sizes}


# The factor between the x of neighbouring curves of a panel, and the most
# by which the outermost stand apart, on a log axis.
CURVE_STEP = 1.07
MOST_SPREAD = 1.5


def curve_offsets(curves):
    """{curve: factor of its x} for the curves of a panel, in order: the
    same step between neighbours, centred on the true x."""
    curves = list(curves)
    if len(curves) < 2:
        return {curve: 1.0 for curve in curves}
    step = min(CURVE_STEP, MOST_SPREAD ** (1.0 / (len(curves) - 1)))
    middle = (len(curves) - 1) / 2.0
    return {curve: step ** (index - middle)
            for index, curve in enumerate(curves)}


def along_count(rows):
    """Whether a chart is drawn against the file count: where the sweep has
    several counts and no more than one size above 0 bytes, whose curves
    over the sizes would stack every count on one x."""
    counts = {int(row["count"]) for row in rows}
    nonzero = {int(row["size"]) for row in rows if int(row["size"]) > 0}
    return len(counts) > 1 and len(nonzero) <= 1


def axis_fields(rows):
    """(the field along x, the field that tells the curves apart)."""
    return ("count", "size") if along_count(rows) else ("size", "count")


def panel_series(summary, fields, names, position, along="size"):
    """{(phase index, the other of count and size): [(x, median, min,
    max)]} of the rows of the phases of names with a rate above 0, which
    a log axis can show; along: the field along x."""
    median, low, high = fields
    other = "count" if along == "size" else "size"
    series = {}
    for row in summary:
        if row["phase"] not in names or row[median] == "" or \
                float(row[low]) <= 0:
            continue
        key = (phases.index(row["phase"]), int(row[other]))
        series.setdefault(key, []).append(
            (position[int(row[along])], row[median], row[low], row[high]))
    return series


def curve_style(phase, count, counts):
    """The colour, point and dashes of a phase and count's curve; counts:
    the sweep's file counts (or sizes, drawn against the count), in
    order."""
    phase = phases.BY_NAME[phase]
    if len(counts) > 1:
        colour = COUNT_COLOURS[counts.index(count) % len(COUNT_COLOURS)]
        return "lc rgb '%s' pt %d dt %d" % (colour, phase.point,
                                            phase.dashes)
    return "lc rgb '%s' pt %d" % (phase.colour, phase.point)


def curve_label(phase, other, several, along):
    if not several:
        return phase
    if along == "size":
        return "%s, %d files" % (phase, other)
    return "%s, %d B" % (phase, other)


def panel_plot(series, data_dir, panel, zero_at, counts, empty_note,
               along="size", offsets=None):
    """The plot command of one panel: per phase and count (size, drawn
    against the count) a curve over the sizes above 0 and, in the same
    colour, its 0-byte point, each curve a little apart (offsets, by
    default curve_offsets of its own curves). A panel with nothing to
    draw still gets its frame, with a note why it is empty."""
    curves = []
    several = len(counts) > 1
    offsets = offsets or curve_offsets(sorted(series))
    for (phase_index, count), points in sorted(series.items()):
        phase = PHASES[phase_index].name
        label = curve_label(phase, count, several, along)
        curve = [point for point in points if point[0] != zero_at]
        zero = [point for point in points if point[0] == zero_at]
        titled = False
        for part, style in ((curve, "yerrorlines"), (zero, "yerrorbars")):
            if not part:
                continue
            path = os.path.join(data_dir, "%s-%s-%d-%s.dat" % (
                panel, phase, count, style))
            with open(path, "w") as stream:
                for x, median, low, high in sorted(part):
                    stream.write("%g %s %s %s\n" % (
                        x * offsets[phase_index, count], median, low, high))
            title = "notitle" if titled else \
                "title " + gnuplot_string(label)
            titled = True
            curves.append("%s using 1:2:3:4 with %s %s lw 1.5 %s" % (
                gnuplot_string(path), style, curve_style(phase, count,
                                                         counts), title))
    if curves:
        return ["plot " + ", ".join(curves)]
    return ["set label 1 %s at graph 0.5, 0.5 center" %
            gnuplot_string(empty_note), "set yrange [1:10]",
            "plot 1/0 notitle", "unset label 1", "set yrange [*:*]"]


def x_axis(sizes, position, shown=None):
    """The x range and ticks of a panel, and the dashed line that sets a
    0-byte point apart from the sizes above 0. The range is that of all
    sizes, so that every panel puts a size at the same x; shown: the
    sizes ticked (default: all)."""
    shown = sizes if shown is None else shown
    places = [position[size] for size in sizes]
    tics = ", ".join("%s %g" % (gnuplot_string(str(size)), position[size])
                     for size in shown)
    lines = ["set xrange [%g:%g]" % (min(places) / 1.5, max(places) * 1.5),
             "set xtics (%s)" % tics, "unset arrow 1"]
    nonzero = [size for size in sizes if size > 0]
    if 0 in shown and nonzero:
        between = (position[0] * min(nonzero)) ** 0.5
        lines.append("set arrow 1 from %g, graph 0 to %g, graph 1 nohead "
                     "dashtype 2" % (between, between))
    return lines


def empty_notes(summary, nonzero):
    """Why the panels would be empty, the files panels' and the KB panel's:
    every run failed, or no size above 0 bytes was swept (KB per second),
    or no rate is above 0."""
    if not any(int(row["runs"]) for row in summary):
        return ("every run failed: no rate to draw",) * 2
    return ("no rate above 0 to draw",
            "no rate above 0 to draw" if nonzero else
            "no file size above 0 bytes")


# The height of a panel in pixels, and the least of the whole chart.
PANEL_PIXELS = 300
LEAST_PIXELS = 900


X_LABELS = {"size": "file size (bytes), log scale",
            "count": "file count, log scale"}


def chart_script(summary, data_dir, title_lines, png, svg):
    sizes = sorted({int(row["size"]) for row in summary})
    nonzero = [size for size in sizes if size > 0]
    along, other = axis_fields(summary)
    places = sorted({int(row[along]) for row in summary})
    others = sorted({int(row[other]) for row in summary})
    position = chart_positions(places)
    zero_at = position.get(0) if along == "size" else None
    files = panel_series(summary, ("files_per_sec", "files_per_sec_min",
                                   "files_per_sec_max"), phases.NAMES,
                         position,
                         along)
    # A panel per phase of the sweep; one of creat where every run failed.
    drawn = [phase.name for phase in phases.of_rows(summary)] or \
        [phases.CREATE.name]
    kilobyte_rows = [row for row in summary if row["size"] != "0"]
    kilobytes = panel_series(kilobyte_rows, ("median", "min", "max"),
                             BYTE_PHASES, position, along)
    kilobyte_places = sorted({int(row[along]) for row in kilobyte_rows})
    # A curve of both panels stands at the same x, in the same style.
    offsets = curve_offsets(sorted(files))
    lines = list(AXES)
    # noenhanced: a path or host name is text, never markup (in enhanced
    # text an underscore makes what follows a subscript).
    height = max(LEAST_PIXELS, PANEL_PIXELS * (len(drawn) + 1))
    for terminal, output in (
            ("pngcairo noenhanced size 1100,%d" % height, png),
            ("svg noenhanced size 1100,%d dynamic" % height, svg)):
        lines += [
            "set terminal %s" % terminal,
            "set output %s" % gnuplot_string(output),
            "set multiplot layout %d,1 title %s" % (
                len(drawn) + 1, gnuplot_lines(title_lines)),
            "set xlabel %s" % gnuplot_string(X_LABELS[along]),
            # A panel is short: the label says the unit, the title the rest.
            "set ylabel 'files/sec, log scale'",
        ]
        for name in drawn:
            index = phases.index(name)
            lines.append("set title %s" % gnuplot_string(
                "%s: files per second (median, min-max bars)" % name))
            lines += x_axis(places, position)
            lines += panel_plot(
                {key: series for key, series in files.items()
                 if key[0] == index}, data_dir, "files", zero_at, others,
                empty_notes(summary, nonzero)[0], along, offsets)
        lines += ["set ylabel 'KB/sec, log scale'",
                  "set title %s" % gnuplot_string(
                      "KB per second, %s (median, min-max bars)" %
                      phases.listed(BYTE_PHASES))]
        lines += x_axis(places, position, kilobyte_places or places)
        lines += panel_plot(kilobytes, data_dir, "KB", zero_at, others,
                            empty_notes(summary, nonzero)[1], along,
                            {**curve_offsets(sorted(kilobytes)),
                             **offsets})
        lines += ["unset multiplot", "set output"]
    return "\n".join(lines) + "\n"


def draw_chart(summary, out_dir, title_lines):
    """chart.png and chart.svg in out_dir; title_lines: the title, then
    the lines under it."""
    with tempfile.TemporaryDirectory(prefix="chart-", dir=out_dir) as data:
        script = chart_script(summary, data, title_lines,
                              os.path.join(out_dir, "chart.png"),
                              os.path.join(out_dir, "chart.svg"))
        result = subprocess.run(["gnuplot"], input=script, text=True,
                                capture_output=True)
    if result.returncode != 0:
        raise SweepError("gnuplot failed: " + result.stderr.strip())
