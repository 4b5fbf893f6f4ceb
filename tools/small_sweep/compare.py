"""small-sweep compare BASE NEW: did it change? Per point and phase that
both sweeps ran, each side's median rate with its 95 % confidence
interval, the change of the median in per cent and the two-sided
Mann-Whitney U p-value, the change shown as ~ where p is not below alpha;
a geometric-mean row per phase; first, what differs between the two
environments. The statistics are SciPy's, loaded only here (significance),
so that everything else works without it."""

import argparse
import dataclasses
import math
import os
import statistics
import sys

from . import SweepError, html_report, latency, stonewall
from .environment import read_environment
from .output import PHASES, UNITS
from .results import raw_csv_of, read_raw_csv, refuse_existing, write_csv
from .table import three_figures

DEFAULT_ALPHA = 0.05
LEVEL_PERCENT = 95
MISSING_SCIPY = "compare needs SciPy: install it (Debian: python3-scipy)"
COMPARE_FIELDS = ("row", "count", "size", "phase", "unit", "base_runs",
                  "base_failed", "base_median", "base_low", "base_high",
                  "new_runs", "new_failed", "new_median", "new_low",
                  "new_high", "change_percent", "p", "method", "significant",
                  "only_in", "smallest_p")
# significant where the runs are too few for the test ever to give a p
# below alpha: the change is the medians', and says nothing either way.
TOO_FEW = "too-few-runs"
SIDES = ("base", "new")


def alpha_value(text):
    try:
        alpha = float(text)
    except ValueError:
        alpha = math.nan
    if not 0 < alpha < 1:
        raise argparse.ArgumentTypeError("must be a number between 0 and 1: "
                                         "%r" % text)
    return alpha


def add_arguments(parser):
    parser.add_argument("--alpha", type=alpha_value, default=DEFAULT_ALPHA,
                        metavar="A",
                        help="a change is significant when p < A (default: "
                        "%g)" % DEFAULT_ALPHA)
    parser.add_argument("--out", metavar="FILE",
                        help="also write the comparison, full precision, "
                        "as CSV here (a new file)")
    parser.add_argument("--html", metavar="FILE",
                        help="also write the comparison as one page here, "
                        "to read in a browser, share or print (a new "
                        "file)")
    parser.add_argument("--format", choices=("text", "markdown"),
                        default="text",
                        help="the table on standard output: text (80 "
                        "columns, the default) or markdown")
    parser.add_argument("base", metavar="BASE",
                        help="the sweep compared against: its directory "
                        "or its raw.csv")
    parser.add_argument("new", metavar="NEW",
                        help="the sweep compared: its directory or its "
                        "raw.csv")


def load_significance():
    """The statistics module, which imports SciPy."""
    try:
        from . import significance
    except ImportError as error:
        name = getattr(error, "name", None) or ""
        if name.split(".")[0] in ("scipy", "numpy"):
            raise SweepError(MISSING_SCIPY)
        raise SweepError("compare needs SciPy, which fails to load: %s" %
                         error)
    return significance


def read_side(path):
    """(rows, environment) of one side: a sweep's directory, or a raw.csv
    (with the environment.json beside it when the file is named raw.csv)."""
    raw = raw_csv_of(path)
    if os.path.isdir(path):
        if not os.path.lexists(raw):
            raise SweepError("%s is not a sweep directory: it holds no "
                             "raw.csv" % path)
        environment_dir = path
    elif os.path.basename(path) == "raw.csv":
        environment_dir = os.path.dirname(path) or "."
    else:
        environment_dir = None
    rows = read_raw_csv(raw)
    environment = read_environment(environment_dir) if environment_dir \
        else None
    return rows, environment


def compared_rate(row):
    """(unit, rate) of a row: files/sec for the creat and read of 0-byte
    files, whose KB/sec is always 0, the printed rate otherwise; the rate
    is None where the run failed or the rate is not a finite number."""
    phase = row["phase"]
    if row["size"] == "0" and phase != "delete":
        unit, text = "files/sec", row["files_per_sec"]
    else:
        unit, text = UNITS[phase], row["rate"]
    try:
        rate = float(text)
    except ValueError:
        rate = math.nan
    if row["status"] != "ok" or not math.isfinite(rate):
        return unit, None
    return unit, rate


@dataclasses.dataclass
class Point:
    """One side's runs of a point and phase: the rates compared, and how
    many were left out."""
    unit: str
    rates: list = dataclasses.field(default_factory=list)
    failed: int = 0


@dataclasses.dataclass
class Side:
    """One side of the comparison: its points, by (count, size, phase
    index), and what it left out: failed runs, and rates that are not
    finite in runs that did not fail."""
    points: dict
    failed_runs: int
    not_finite: int


def samples(rows):
    points, failed_runs, not_finite = {}, set(), 0
    for row in rows:
        key = (int(row["count"]), int(row["size"]),
               PHASES.index(row["phase"]))
        unit, rate = compared_rate(row)
        point = points.setdefault(key, Point(unit))
        if rate is not None:
            point.rates.append(rate)
            continue
        point.failed += 1
        if row["status"] != "ok":
            failed_runs.add((row["host"], row["count"], row["size"],
                             row["run"]))
        else:
            not_finite += 1
    return Side(points, len(failed_runs), not_finite)


def side_statistics(significance, point, prefix):
    """The CSV fields of one side of a point: runs, failed, median and its
    interval (low and high are None when the runs are too few)."""
    fields = dict.fromkeys((prefix + "runs", prefix + "failed",
                            prefix + "median", prefix + "low",
                            prefix + "high"))
    if point is None:
        return fields
    fields[prefix + "runs"] = len(point.rates)
    fields[prefix + "failed"] = point.failed
    if point.rates:
        fields[prefix + "median"] = statistics.median(point.rates)
        interval = significance.median_interval(point.rates)
        if interval:
            fields[prefix + "low"], fields[prefix + "high"] = interval
    return fields


def compare_points(significance, base, new, alpha):
    """The rows of the comparison, phase by phase, each phase's points in
    order and then its geometric-mean row."""
    rows = []
    for phase_index, phase in enumerate(PHASES):
        keys = sorted(key for key in set(base) | set(new)
                      if key[2] == phase_index)
        both = []
        for key in keys:
            count, size, _ = key
            unit = (base.get(key) or new.get(key)).unit
            row = dict.fromkeys(COMPARE_FIELDS)
            row.update(row="point", count=count, size=size, phase=phase,
                       unit=unit)
            row.update(side_statistics(significance, base.get(key),
                                       "base_"))
            row.update(side_statistics(significance, new.get(key), "new_"))
            if key not in new:
                row["only_in"] = "base"
            elif key not in base:
                row["only_in"] = "new"
            elif row["base_runs"] and row["new_runs"]:
                row["change_percent"] = change_percent(row["base_median"],
                                                       row["new_median"])
                row["p"], row["method"] = significance.mann_whitney(
                    base[key].rates, new[key].rates)
                row["significant"] = "yes" if row["p"] < alpha else "no"
                mark_too_few(significance, row, alpha)
                if row["base_median"] > 0 and row["new_median"] > 0:
                    both.append(row)
            rows.append(row)
        if len(both) >= 2:
            rows.append(geometric_mean_row(phase, both))
    return rows


def mark_too_few(significance, row, alpha):
    """Records in a tested row the smallest p its numbers of runs can
    give, and marks it TOO_FEW where that is not below alpha (3 runs
    against 3 give 0.100 at the least): there, no p says "no change"."""
    row["smallest_p"] = significance.smallest_p(row["base_runs"],
                                                row["new_runs"])
    if row["significant"] == "no" and row["smallest_p"] >= alpha:
        row["significant"] = TOO_FEW


def too_few_lines(rows, alpha):
    """Above the table: the numbers of runs that cannot reach alpha, and
    how many rows each leaves untested; none where every row is tested."""
    pairs = {}
    for row in rows:
        if row["row"] == "point" and row["significant"] == TOO_FEW:
            pair = (row["base_runs"], row["new_runs"], row["smallest_p"])
            pairs[pair] = pairs.get(pair, 0) + 1
    lines = []
    for (base, new, smallest), count in sorted(pairs.items()):
        lines.append("warning: %d against %d run%s give p >= %.3f, never "
                     "below %g: %d row%s untested" % (
                         base, new, "" if new == 1 else "s", smallest, alpha,
                         count, "" if count == 1 else "s"))
    return lines


def change_percent(base, new):
    return (new - base) / base * 100.0 if base > 0 else None


def geometric_mean_row(phase, points):
    """The geometric means of both sides' medians over the points both
    have: their change is that of a typical point. The means have a unit
    only where all the points share it. The change is significant only
    where that of at least one of the points is: where the runs show no
    change, a mean of chance differences shows none either."""
    units = {point["unit"] for point in points}
    row = dict.fromkeys(COMPARE_FIELDS)
    base = statistics.geometric_mean(p["base_median"] for p in points)
    new = statistics.geometric_mean(p["new_median"] for p in points)
    row.update(row="geomean", phase=phase, base_median=base,
               new_median=new, change_percent=change_percent(base, new),
               unit=units.pop() if len(units) == 1 else None,
               significant=geomean_significance(points))
    return row


def geomean_significance(points):
    """yes where a point changed significantly; else TOO_FEW where a
    point could not be tested, as the mean then tells nothing either."""
    marks = {point["significant"] for point in points}
    return "yes" if "yes" in marks else TOO_FEW if TOO_FEW in marks \
        else "no"


def section(mapping, key):
    """A section of an environment, {} where it is missing or no object."""
    value = mapping.get(key) if isinstance(mapping, dict) else None
    return value if isinstance(value, dict) else {}


def binary_bytes(value):
    for unit, scale in (("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20),
                        ("KiB", 2**10)):
        if value >= scale:
            return "%.3g %s" % (value / scale, unit)
    return "%d bytes" % value


def rows_cache_mode(rows):
    modes = sorted({row.get("cache") for row in rows if row.get("cache")})
    if len(modes) > 1:
        return "mixed (%s)" % ", ".join(modes)
    return modes[0] if modes else None


def cache_mode(environment, rows):
    """The cache mode of a side: its environment's, else its rows'."""
    mode = section(environment, "cache").get("mode")
    return str(mode) if mode else rows_cache_mode(rows)


def environment_facts(environment, rows):
    """{label: text} of what a side was measured on. Without an
    environment.json only the rows tell: the host and the cache mode."""
    facts = {}
    tool = section(environment, "small_sweep")
    sweep = section(environment, "sweep")
    machine = section(environment, "machine")
    file_system = section(machine, "file_system")
    cache = section(environment, "cache")
    if tool.get("version"):
        facts["small-sweep"] = str(tool["version"]) + (
            " (%s)" % tool["commit"] if tool.get("commit") else "")
    facts["host"] = str(sweep.get("host") or machine.get("host") or
                        ", ".join(sorted({row["host"] for row in rows})))
    if machine.get("kernel"):
        facts["kernel"] = str(machine["kernel"])
    processor = [str(machine["processor"])] if machine.get("processor") \
        else []
    if machine.get("processors"):
        processor.append("%s processors" % machine["processors"])
    if processor:
        facts["processor"] = ", ".join(processor)
    if isinstance(machine.get("memory_bytes"), int):
        facts["memory"] = binary_bytes(machine["memory_bytes"])
    if file_system.get("type"):
        facts["file system"] = str(file_system["type"]) + (
            " (%s)" % file_system["options"] if file_system.get("options")
            else "")
    if file_system.get("source"):
        facts["source"] = str(file_system["source"])
    if file_system.get("device"):
        details = [str(file_system["model"])] if file_system.get("model") \
            else []
        if isinstance(file_system.get("rotational"), bool):
            details.append("rotational" if file_system["rotational"] else
                           "not rotational")
        facts["device"] = str(file_system["device"]) + (
            " (%s)" % ", ".join(details) if details else "")
    mode = cache_mode(environment, rows)
    if mode:
        details = []
        if isinstance(cache.get("limit_bytes"), int):
            details.append("limit " + binary_bytes(cache["limit_bytes"]))
        if cache.get("way"):
            details.append(str(cache["way"]))
        facts["cache"] = mode + (" (%s)" % ", ".join(details) if details
                                 else "")
    launcher = section(sweep, "mpi").get("launcher")
    if launcher:
        facts["launcher"] = str(launcher)
    facts.update(recorded_facts(sweep, cache))
    return facts


# What the two sides were measured on, in the order it is listed; then
# every other field of the sweep, of its launcher and of its cache, by name.
FACT_ORDER = ("small-sweep", "host", "kernel", "processor", "memory",
              "file system", "source", "device", "cache", "launcher")
# Fields told above, or that differ between any two sweeps: when and how
# each was started (the command's options are the fields themselves).
SHOWN_ABOVE = {"sweep": ("host", "mpi", "command", "started", "ended",
                         "resumed"),
               "mpi": ("launcher",), "cache": ("mode", "limit_bytes", "way")}


MPI_LAYOUT_BEFORE = {"layout": "per-rank", "dirs": 100, "verify": False}


def field_text(value):
    if isinstance(value, list):
        return ",".join(str(item) for item in value)
    if isinstance(value, dict):
        return ", ".join("%s %s" % (key, field_text(value[key]))
                         for key in sorted(value))
    return str(value)


def recorded_facts(sweep, cache):
    """{label: text} of every field of the sweep, its launcher and its
    cache that the facts above leave out: "repeat", "seed", "shift",
    "flush dir", "cache reason", ..."""
    facts = {}
    mpi = section(sweep, "mpi")
    if mpi:
        # A sweep of small-mpi before --shared, --dirs and --verify ran
        # its files so.
        mpi = dict(MPI_LAYOUT_BEFORE, **mpi)
    for name, fields, prefix in (("sweep", sweep, ""), ("mpi", mpi, ""),
                                 ("cache", cache, "cache ")):
        for key in sorted(fields):
            if key in SHOWN_ABOVE[name] or fields[key] is None:
                continue
            label = prefix + key.replace("_", " ")
            if label in facts or label in FACT_ORDER:
                label = name + " " + key.replace("_", " ")
            facts[label] = field_text(fields[key])
    return facts


def environment_lines(paths, environments, rows, arrow):
    """What differs between the two sides, a line each, then a warning
    when their cache modes differ."""
    lines = []
    for path, environment in zip(paths, environments):
        if environment is None:
            lines.append("%s: no environment.json; its rows tell only the "
                         "host and the cache mode" % path)
    facts = [environment_facts(environment, side_rows)
             for environment, side_rows in zip(environments, rows)]
    if None in environments:
        facts = [{label: text for label, text in side.items()
                  if label in ("host", "cache")} for side in facts]
    labels = list(FACT_ORDER) + sorted(
        (set(facts[0]) | set(facts[1])) - set(FACT_ORDER))
    differences = ["%s: %s %s %s" % (label, facts[0].get(label, "(none)"),
                                     arrow, facts[1].get(label, "(none)"))
                   for label in labels
                   if facts[0].get(label) != facts[1].get(label)]
    lines.extend(differences or ["no difference in what the two record"])
    modes = [cache_mode(environment, side_rows)
             for environment, side_rows in zip(environments, rows)]
    if None not in modes and modes[0] != modes[1]:
        lines.append("warning: the cache modes differ, %s %s %s: the rates "
                     "are not comparable" % (modes[0], arrow, modes[1]))
    return lines


# The table: three significant figures (table.three_figures), the interval
# as the farther of its ends from the median in per cent.
def interval_percent(median, low, high):
    if low is None:
        return "?"
    if median <= 0:
        return "0%" if low == high == median else "inf%"
    return "%.0f%%" % (100.0 * max(median - low, high - median) / median)


def side_cells(row, prefix):
    """(rate, interval) cells of one side of a table row; the interval is
    None where the rate cell is a word that stands for both ("not run").
    A geometric mean over points of two units has no value worth showing,
    only its change."""
    if row["row"] == "geomean":
        return (three_figures(row[prefix + "median"]) if row["unit"] else
                "", "")
    if row[prefix + "runs"] is None:
        return "not run", None
    if row[prefix + "median"] is None:
        return "no good run", None
    return (three_figures(row[prefix + "median"]),
            interval_percent(row[prefix + "median"], row[prefix + "low"],
                             row[prefix + "high"]))


def table_cells(row):
    """The cells of a row: count, size, unit, base, its interval, new, its
    interval, change, p, runs."""
    base, base_interval = side_cells(row, "base_")
    new, new_interval = side_cells(row, "new_")
    change = ""
    if row["change_percent"] is not None and row["significant"] == TOO_FEW:
        change = "(%+.1f%%)" % row["change_percent"]
    elif row["change_percent"] is not None:
        change = "~" if row["significant"] == "no" else \
            "%+.1f%%" % row["change_percent"] + latency.change_words(row)
    p = ""
    if row["p"] is not None:
        p = "<0.001" if row["p"] < 0.001 else "%.3f" % row["p"]
    runs = ""
    if row["row"] == "point":
        runs = "%s+%s" % (row["base_runs"] or 0, row["new_runs"] or 0)
    first = "geomean" if row["row"] == "geomean" else str(row["count"])
    size = "" if row["size"] is None else str(row["size"])
    return [first, size, row["unit"] or "", base, base_interval, new,
            new_interval, change, p, runs]


HEADER = ["count", "size", "unit", "base", None, "new", None, "change", "p",
          "runs"]
RATES = (3, 5)
UNIT = 2


def text_table(rows, plus_minus):
    """The table as lines, a block per phase with its name and the header,
    all blocks in the same columns, which fit 80 for counts of up to seven
    digits. Each side is a rate, a plus-minus sign and the interval; a
    word in place of the rate ("not run"), and the header, stand
    right-aligned over all three."""
    table = [HEADER] + [table_cells(row) for row in rows]
    widths = [max(len(line[i] or "") for line in table)
              for i in range(len(HEADER))]
    for rate in RATES:
        numbers = [line for line in table if line[rate + 1] is not None]
        widths[rate] = max([len(line[rate]) for line in numbers] + [0])
        words = max(len(line[rate]) for line in table
                    if line[rate + 1] is None)
        shortfall = words - (widths[rate] + 3 + widths[rate + 1])
        if shortfall > 0:
            widths[rate] += shortfall
    lines, phase = [], None
    for row, line in zip(rows, table[1:]):
        if row["phase"] != phase:
            phase = row["phase"]
            lines += ["", phase, text_line(HEADER, widths, plus_minus)]
        lines.append(text_line(line, widths, plus_minus))
    return lines


def text_line(line, widths, plus_minus):
    cells = []
    for column, (cell, width) in enumerate(zip(line, widths)):
        if column - 1 in RATES:
            continue
        if column in RATES:
            interval_width = widths[column + 1]
            interval = line[column + 1]
            if interval is None:
                cell = cell.rjust(width + 3 + interval_width)
            elif interval:
                cell = cell.rjust(width) + " " + plus_minus + " " + \
                    interval.rjust(interval_width)
            else:
                cell = cell.rjust(width) + " " * (3 + interval_width)
        elif column == UNIT:
            cell = cell.ljust(width)
        else:
            cell = cell.rjust(width)
        cells.append(cell)
    return "  ".join(cells).rstrip()


def markdown_table(rows, plus_minus):
    lines = ["| phase | count | size | unit | base | new | change | p | "
             "runs |",
             "| --- | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: |"]
    for row in rows:
        cells = table_cells(row)
        base, new = [cells[rate] + (" %s %s" % (plus_minus, cells[rate + 1])
                                    if cells[rate + 1] else "")
                     for rate in RATES]
        change = "\\~" if cells[7] == "~" else cells[7]
        lines.append("| " + " | ".join([row["phase"]] + cells[:3] +
                                       [base, new, change] + cells[8:]) +
                     " |")
    return lines


def left_out_text(label, failed_runs, not_finite):
    parts = []
    if failed_runs:
        parts.append("%d failed run%s" % (failed_runs,
                                          "s" if failed_runs > 1 else ""))
    if not_finite:
        parts.append("%d rate%s not finite" % (
            not_finite, "s that are" if not_finite > 1 else " that is"))
    return "%s %s" % (label, ", ".join(parts)) if parts else ""


def left_out_line(sides):
    texts = [left_out_text(label, side.failed_runs, side.not_finite)
             for label, side in zip(SIDES, sides)]
    texts = [text for text in texts if text]
    return ["left out: " + "; ".join(texts)] if texts else []


def notes(rows, alpha, min_runs, plus_minus, tilde):
    """What the signs of the table mean."""
    lines = ["%s: the farther end of the %d%% confidence interval of the "
             "median, in %%" % (plus_minus, LEVEL_PERCENT)]
    if any(cell == "?" for row in rows for cell in table_cells(row)[4:7:2]):
        lines.append("?: too few runs for that interval (it needs %d good "
                     "runs)" % min_runs)
    lines.append("%s: no significant change, p >= %g (two-sided "
                 "Mann-Whitney U test)" % (tilde, alpha))
    if any(row["significant"] == TOO_FEW for row in rows):
        lines.append("(...): the change of the medians, untested: too few "
                     "runs for p < %g" % alpha)
    if any(row["row"] == "geomean" and row["significant"] == "no"
           for row in rows):
        lines.append("%s on a geomean row: none of its points changed "
                     "significantly" % tilde)
    return lines


def symbols():
    """The arrow and the plus-minus sign, or ASCII where standard output
    cannot write them."""
    encoding = getattr(sys.stdout, "encoding", None) or "ascii"
    try:
        "\u2192\u00b1".encode(encoding)
    except (UnicodeEncodeError, LookupError):
        return "->", "+-"
    return "\u2192", "\u00b1"


def csv_value(value):
    """Full precision: Python's shortest text that reads back as the same
    number."""
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(value)
    return str(value)


def compare(args):
    if args.out:
        refuse_existing(args.out, "--out")
    if args.html:
        refuse_existing(args.html, "--html")
    significance = load_significance()
    paths = (args.base, args.new)
    sides = [read_side(path) for path in paths]
    rows = [side[0] for side in sides]
    environments = [side[1] for side in sides]
    base, new = [samples(side_rows) for side_rows in rows]
    table = compare_points(significance, base.points, new.points,
                           args.alpha)
    walls = stonewall.rate_rows(significance, rows[0], rows[1], args.alpha,
                                COMPARE_FIELDS)
    table = stonewall.with_rate_rows(table, walls)
    p99 = latency.p99_rows(significance, rows[0], rows[1], args.alpha,
                           COMPARE_FIELDS)
    for row in p99:
        mark_too_few(significance, row, args.alpha)
    table = latency.with_p99(table, p99)
    if args.out:
        write_csv(args.out, COMPARE_FIELDS,
                  [{field: csv_value(row[field]) for field in COMPARE_FIELDS}
                   for row in table])
    arrow, plus_minus = symbols()
    preamble = ["base: %s" % args.base, "new:  %s" % args.new]
    preamble += environment_lines(paths, environments, rows, arrow)
    preamble += too_few_lines(table, args.alpha)
    markdown = args.format == "markdown"
    footer = notes(table, args.alpha, significance.min_runs_for_interval(),
                   plus_minus, "\\~" if markdown else "~")
    if walls:
        footer.append(stonewall.NOTE)
    if p99:
        footer.append(latency.NOTE)
    footer += left_out_line((base, new))
    if markdown:
        lines = ["- " + line for line in preamble] + [""]
        lines += markdown_table(table, plus_minus) + [""]
        lines += ["- " + line for line in footer]
    else:
        lines = preamble + text_table(table, plus_minus) + [""] + footer
    print("\n".join(lines))
    sys.stdout.flush()
    if args.html:
        notes_shown = notes(table, args.alpha,
                            significance.min_runs_for_interval(), "\u00b1",
                            "~") + ([latency.NOTE] if p99 else []) + \
            left_out_line((base, new))
        html_report.write_compare_page(
            args.html, paths, environment_lines(paths, environments, rows,
                                                "\u2192"), table,
            notes_shown)
