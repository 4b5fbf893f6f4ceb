"""The chart: median rates with min-max bars against the file size, drawn
by gnuplot as PNG and SVG."""

import os
import subprocess
import tempfile

from . import SweepError
from .output import PHASES


def gnuplot_string(text):
    """A single-quoted gnuplot string: no backquote or escape is
    interpreted inside one, and a quote is doubled."""
    text = "".join(c if c.isprintable() else "?" for c in text)
    return "'" + text.replace("'", "''") + "'"


def chart_positions(sizes):
    """x positions on the log axis: each size at itself, and 0 bytes, which
    a log axis cannot show, a quarter of the smallest other size to the
    left, labelled 0."""
    nonzero = [size for size in sizes if size > 0]
    zero_at = min(nonzero) / 4.0 if nonzero else 1.0
    return {size: (size if size > 0 else zero_at) for size in sizes}


def plot_command(curves):
    """A panel with nothing to draw (KB/sec of 0-byte files alone) still
    gets its frame and title, and a note why it is empty."""
    if curves:
        return "plot " + ", ".join(curves)
    return ("set label 1 'no rate above 0 to draw' at graph 0.5, 0.5 "
            "center\nset yrange [1:10]\nplot 1/0 notitle\nunset label 1\n"
            "set yrange [*:*]")


def chart_script(summary, data_dir, title, png, svg):
    sizes = sorted({int(row["size"]) for row in summary})
    counts = sorted({int(row["count"]) for row in summary})
    position = chart_positions(sizes)
    low, high = min(position.values()), max(position.values())
    series = {}
    for row in summary:
        # A log axis has no place for a rate of 0, which is what 0-byte
        # files give in KB/sec.
        if row["median"] == "" or float(row["min"]) <= 0:
            continue
        key = (PHASES.index(row["phase"]), int(row["count"]))
        series.setdefault(key, []).append(
            (position[int(row["size"])], row["median"], row["min"],
             row["max"]))
    plots = {"KB": [], "files": []}
    for (phase_index, count), points in sorted(series.items()):
        phase = PHASES[phase_index]
        path = os.path.join(data_dir, "%s-%d.dat" % (phase, count))
        with open(path, "w") as stream:
            for point in sorted(points):
                stream.write("%g %s %s %s\n" % point)
        label = "%s, %d files" % (phase, count) if len(counts) > 1 else phase
        panel = "files" if phase == "delete" else "KB"
        plots[panel].append("%s using 1:2:3:4 with yerrorlines title %s" %
                            (gnuplot_string(path), gnuplot_string(label)))
    tics = ", ".join("%s %g" % (gnuplot_string(str(size)), position[size])
                     for size in sizes)
    lines = [
        "set encoding utf8",
        "set termoption noenhanced",
        "set logscale x",
        "set xrange [%g:%g]" % (low / 1.5, high * 1.5),
        "set xtics (%s)" % tics,
        "set logscale y",
        "set grid",
        "set key outside right top",
        "set lmargin at screen 0.10",
        "set rmargin at screen 0.80",
    ]
    for terminal, output in (("pngcairo size 1100,900", png),
                             ("svg size 1100,900 dynamic", svg)):
        lines += [
            "set terminal %s" % terminal,
            "set output %s" % gnuplot_string(output),
            "set multiplot layout 2,1 title %s" % gnuplot_string(title),
            "set xlabel 'file size (bytes), log scale'",
            "set ylabel 'KB/sec, log scale (median, min-max bars)'",
            "set title 'creat and read'",
        ]
        lines.append(plot_command(plots["KB"]))
        lines += ["set ylabel 'files/sec, log scale (median, min-max bars)'",
                  "set title 'delete'"]
        lines.append(plot_command(plots["files"]))
        lines += ["unset multiplot", "set output"]
    return "\n".join(lines) + "\n"


def draw_chart(summary, out_dir, title):
    with tempfile.TemporaryDirectory(prefix="chart-", dir=out_dir) as data:
        script = chart_script(summary, data, title,
                              os.path.join(out_dir, "chart.png"),
                              os.path.join(out_dir, "chart.svg"))
        result = subprocess.run(["gnuplot"], input=script, text=True,
                                capture_output=True)
    if result.returncode != 0:
        raise SweepError("gnuplot failed: " + result.stderr.strip())
