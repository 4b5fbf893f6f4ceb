"""The comparison of two sweeps, computed once: its rows, the lines on
what differs between the two environments, the warnings above its table
and the notes under it. compare prints it as text or Markdown and writes
it as CSV, html_report puts it on a page; none of them works anything
out again.

    rows         per phase, a row per point that either side ran: each
                 side's median rate with its confidence interval, the
                 change of the median, the p-value of the two-sided
                 Mann-Whitney U test and whether it is significant, or
                 too few runs to tell (judge marks every kind of row);
                 then the phase's geometric-mean row; then the rows of
                 the figures compared beside the rates (FIGURES)
    differences  what differs between the two environments, a line each,
                 and a warning where the cache modes differ
    warnings     the numbers of runs too few for any p below alpha, with
                 the rows they leave untested
    notes        what the signs of the table mean, and each figure's unit

A line is a list of parts: text, and the signs (Sign) that each
rendering writes its own way: an arrow, a plus-minus sign, a tilde. The
statistics come from the significance module that the caller passes in,
so that this module loads without SciPy."""

import dataclasses
import math
import statistics

from . import phases
from .environment import FACT_ORDER, cache_mode, environment_facts
from .features import FEATURES
from .table import three_figures

LEVEL_PERCENT = 95
FIELDS = ("row", "count", "size", "phase", "unit", "base_runs",
          "base_failed", "base_median", "base_low", "base_high", "new_runs",
          "new_failed", "new_median", "new_low", "new_high",
          "change_percent", "p", "method", "significant", "only_in",
          "smallest_p")
# significant where the runs are too few for the test ever to give a p
# below alpha: the change is the medians', and says nothing either way.
TOO_FEW = "too-few-runs"
SIDES = ("base", "new")
# The features whose figure (a Figure: its unit, its note and which way is
# better) is compared beside the rates: their rows follow the rates of
# their phase, the other rates (the stonewall's) before the times (p99).
FIGURES = tuple(sorted((feature for feature in FEATURES if feature.FIGURE),
                       key=lambda feature: not feature.FIGURE.higher_is_better))
WORSE_WHEN_HIGHER = {feature.FIGURE.unit for feature in FIGURES
                     if not feature.FIGURE.higher_is_better}


class Sign(str):
    """A sign in a line that each rendering writes its own way."""


ARROW = Sign("arrow")
PLUS_MINUS = Sign("plus-minus")
TILDE = Sign("tilde")


def line_text(parts, signs):
    """A line as text, each Sign as signs gives it."""
    return "".join(signs[part] if isinstance(part, Sign) else part
                   for part in parts)


@dataclasses.dataclass
class Comparison:
    """The comparison of base with new: paths, those of the two sides as
    given; alpha, the level of significance; rows, the table's rows (dicts
    of FIELDS) in order; differences, warnings and notes, lines (lists of
    text and Signs)."""
    paths: tuple
    alpha: float
    rows: list
    differences: list
    warnings: list
    notes: list


def compared_rate(row):
    """(unit, rate) of a row: files/sec for the creat and read of 0-byte
    files, whose KB/sec is always 0, the printed rate otherwise; the rate
    is None where the run failed or the rate is not a finite number."""
    phase = phases.BY_NAME[row["phase"]]
    if row["size"] == "0" and phase.counts == "bytes":
        unit, text = "files/sec", row["files_per_sec"]
    else:
        unit, text = phase.unit, row["rate"]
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
               phases.index(row["phase"]))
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
    """The fields of one side of a point: runs, failed, median and its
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


def rate_rows(significance, base, new):
    """The rows of the rates, phase by phase, a row per point that either
    side ran: tested (p and method) where both sides have good runs."""
    rows = []
    for phase_index, phase in enumerate(phases.NAMES):
        for key in sorted(key for key in set(base) | set(new)
                          if key[2] == phase_index):
            count, size, _ = key
            unit = (base.get(key) or new.get(key)).unit
            row = dict.fromkeys(FIELDS)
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
            rows.append(row)
    return rows


def judge(significance, rows, alpha):
    """Marks every tested row, whatever kind of row it is, here alone:
    significant "yes" where p is below alpha; TOO_FEW where the numbers
    of runs cannot give a p below alpha at all (3 runs against 3 give
    0.100 at the least), so that no row of too few runs reads as no
    change; "no" otherwise. Each records the smallest p its numbers of
    runs can give."""
    for row in rows:
        if row["p"] is None:
            continue
        row["smallest_p"] = significance.smallest_p(row["base_runs"],
                                                    row["new_runs"])
        if row["p"] < alpha:
            row["significant"] = "yes"
        elif row["smallest_p"] >= alpha:
            row["significant"] = TOO_FEW
        else:
            row["significant"] = "no"


def with_geomeans(rates):
    """The rates with each phase's geometric-mean row after its points,
    over the tested points whose medians are both above 0, where there
    are at least two."""
    table = []
    for phase in phases.NAMES:
        points = [row for row in rates if row["phase"] == phase]
        both = [row for row in points if row["p"] is not None and
                row["base_median"] > 0 and row["new_median"] > 0]
        table += points
        if len(both) >= 2:
            table.append(geometric_mean_row(phase, both))
    return table


def change_percent(base, new):
    return (new - base) / base * 100.0 if base > 0 else None


def geometric_mean_row(phase, points):
    """The geometric means of both sides' medians over the points both
    have: their change is that of a typical point. The means have a unit
    only where all the points share it. The change is significant only
    where that of at least one of the points is: where the runs show no
    change, a mean of chance differences shows none either."""
    units = {point["unit"] for point in points}
    row = dict.fromkeys(FIELDS)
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


def figure_rows(significance, figure, base_rows, new_rows):
    """The rows of a figure compared beside the rates, one per point and
    phase where both sides have it: the medians with their intervals, the
    change and its p-value."""
    return significance.sample_rows(figure.compared_samples(base_rows),
                                    figure.compared_samples(new_rows),
                                    FIELDS, figure.FIGURE.unit)


def in_order(rates, figures):
    """The table: each phase's rates, then each figure's rows of that
    phase in the order of FIGURES."""
    table = []
    for phase in phases.NAMES:
        table += [row for row in rates if row["phase"] == phase]
        for rows in figures:
            table += [row for row in rows if row["phase"] == phase]
    return table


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
        lines.append(["warning: %d against %d run%s give p >= %.3f, never "
                      "below %g: %d row%s untested" % (
                          base, new, "" if new == 1 else "s", smallest,
                          alpha, count, "" if count == 1 else "s")])
    return lines


def environment_lines(paths, environments, rows):
    """What differs between the two sides, a line each, then a warning
    when their cache modes differ."""
    lines = []
    for path, environment in zip(paths, environments):
        if environment is None:
            lines.append(["%s: no environment.json; its rows tell only the "
                          "host and the cache mode" % path])
    facts = [environment_facts(environment, side_rows)
             for environment, side_rows in zip(environments, rows)]
    if None in environments:
        facts = [{label: text for label, text in side.items()
                  if label in ("host", "cache")} for side in facts]
    labels = list(FACT_ORDER) + sorted(
        (set(facts[0]) | set(facts[1])) - set(FACT_ORDER))
    differences = [["%s: %s " % (label, facts[0].get(label, "(none)")),
                    ARROW, " %s" % facts[1].get(label, "(none)")]
                   for label in labels
                   if facts[0].get(label) != facts[1].get(label)]
    lines.extend(differences or [["no difference in what the two record"]])
    modes = [cache_mode(environment, side_rows)
             for environment, side_rows in zip(environments, rows)]
    if None not in modes and modes[0] != modes[1]:
        lines.append(["warning: the cache modes differ, %s " % modes[0],
                      ARROW, " %s: the rates are not comparable" % modes[1]])
    return lines


# The cells: three significant figures (table.three_figures), the
# interval as the farther of its ends from the median in per cent.
def interval_percent(median, low, high):
    if low is None:
        return "?"
    if median <= 0:
        return "0%" if low == high == median else "inf%"
    return "%.0f%%" % (100.0 * max(median - low, high - median) / median)


def side_cells(row, prefix):
    """(rate, interval) cells of one side of a row; the interval is None
    where the rate cell is a word that stands for both ("not run"). A
    geometric mean over points of two units has no value worth showing,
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


# The cells of a row, as every rendering shows them: count, size, unit,
# base, its interval, new, its interval, change, p, runs.
HEADER = ["count", "size", "unit", "base", None, "new", None, "change", "p",
          "runs"]
RATES = (3, 5)
CHANGE = 7


def change_words(row):
    """The word after a significant change of a figure where a higher one
    is worse (a p99), which a rate's change needs not."""
    if row["unit"] not in WORSE_WHEN_HIGHER or row["significant"] != "yes" \
            or row["change_percent"] is None:
        return ""
    if row["change_percent"] > 0:
        return " worse"
    return " better" if row["change_percent"] < 0 else ""


def table_cells(row):
    """The cells of a row (HEADER); the change is ~ where the test found
    none, in parentheses where the runs are too few to test it."""
    base, base_interval = side_cells(row, "base_")
    new, new_interval = side_cells(row, "new_")
    change = ""
    if row["change_percent"] is not None and row["significant"] == TOO_FEW:
        change = "(%+.1f%%)" % row["change_percent"]
    elif row["change_percent"] is not None:
        change = "~" if row["significant"] == "no" else \
            "%+.1f%%" % row["change_percent"] + change_words(row)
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
    return [["left out: " + "; ".join(texts)]] if texts else []


def sign_notes(rows, alpha, min_runs):
    """What the signs of the table mean."""
    lines = [[PLUS_MINUS, ": the farther end of the %d%% confidence "
              "interval of the median, in %%" % LEVEL_PERCENT]]
    if any(cell == "?" for row in rows
           for cell in table_cells(row)[4:7:2]):
        lines.append(["?: too few runs for that interval (it needs %d good "
                      "runs)" % min_runs])
    lines.append([TILDE, ": no significant change, p >= %g (two-sided "
                  "Mann-Whitney U test)" % alpha])
    if any(row["significant"] == TOO_FEW for row in rows):
        lines.append(["(...): the change of the medians, untested: too few "
                      "runs for p < %g" % alpha])
    if any(row["row"] == "geomean" and row["significant"] == "no"
           for row in rows):
        lines.append([TILDE, " on a geomean row: none of its points "
                      "changed significantly"])
    return lines


def compare_sides(significance, paths, sides, alpha):
    """The Comparison of two sides, each (raw rows, environment or None),
    at the level alpha, with the statistics of significance."""
    rows = [side[0] for side in sides]
    environments = [side[1] for side in sides]
    base, new = [samples(side_rows) for side_rows in rows]
    rates = rate_rows(significance, base.points, new.points)
    figures = [figure_rows(significance, figure, rows[0], rows[1])
               for figure in FIGURES]
    judge(significance, rates + [row for rows in figures for row in rows],
          alpha)
    table = in_order(with_geomeans(rates), figures)
    notes = sign_notes(table, alpha, significance.min_runs_for_interval())
    notes += [[figure.FIGURE.note]
              for figure, figure_table in zip(FIGURES, figures)
              if figure_table]
    notes += left_out_line((base, new))
    return Comparison(tuple(paths), alpha, table,
                      environment_lines(paths, environments, rows),
                      too_few_lines(table, alpha), notes)
