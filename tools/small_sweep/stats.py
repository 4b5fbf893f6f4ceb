"""The statistics of one point and phase, and the summary rows of a sweep."""

import math
import statistics

from . import phases
from .cache import fits
from .features import FEATURES
from .results import SUMMARY_FIELDS

# A point is flagged when its spread or its number of good runs says that
# its median is not yet to be trusted.
MAX_GOOD_CV_PERCENT = 5.0
MIN_GOOD_RUNS = 6


def number(text):
    return float(text) if text != "" else math.nan


def point_statistics(rates):
    """(median, min, max, cv_percent) of the finite rates of one point and
    phase; the coefficient of variation is the sample standard deviation
    over the mean, and needs two rates and a mean above 0."""
    if not rates:
        return None
    cv = math.nan
    mean = statistics.fmean(rates)
    if len(rates) >= 2 and mean > 0:
        cv = 100.0 * statistics.stdev(rates) / mean
    return statistics.median(rates), min(rates), max(rates), cv


def point_flags(good_runs, cv, cold=()):
    """cold: the flags of a cold point's evidence, which come last."""
    flags = []
    if not math.isnan(cv) and cv > MAX_GOOD_CV_PERCENT:
        flags.append("cv>%g%%" % MAX_GOOD_CV_PERCENT)
    if good_runs < MIN_GOOD_RUNS:
        flags.append("runs<%d" % MIN_GOOD_RUNS)
    return " ".join(flags + list(cold))


def cold_flags(rows):
    """A cold run whose group never reached its limit evicted nothing
    (not-evicted); a point whose files do not fit under the limit with
    room to spare evicts its own files while it creates them (pressure)."""
    first = rows[0]
    if first["cache"] != "cold" or first["cache_limit"] == "":
        return []
    flags = []
    if any(row["limit_reached"] == "no" for row in rows):
        flags.append("not-evicted")
    if not fits(int(first["count"]), int(first["size"]),
                int(first["cache_limit"])):
        flags.append("pressure")
    return flags


def format_value(value):
    if math.isnan(value):
        return ""
    return "%.6f" % value


def point_key(row):
    return (int(row["count"]), int(row["size"]), phases.index(row["phase"]))


def cache_key(row):
    """Runs of another cache mode or limit are another measurement."""
    return (row["cache"], int(row["cache_limit"] or 0))


def summarise(rows):
    """One summary row per host, cache mode, point and phase of the raw
    rows. Only rows with status ok and a finite rate enter the statistics;
    the others are counted as failed."""
    groups = {}
    for row in rows:
        key = (row["host"],) + cache_key(row) + point_key(row)
        groups.setdefault(key, []).append(row)
    summary = []
    for key in sorted(groups):
        group = groups[key]
        good = [r for r in group if r["status"] == "ok" and
                math.isfinite(number(r["rate"]))]
        first = group[0]
        stats = point_statistics([number(r["rate"]) for r in good])
        median, low, high, _ = stats if stats else (math.nan,) * 4
        # The spread is that of files per second: the same as that of the
        # KB/sec rate for files above 0 bytes, and the only one there is
        # for 0-byte files, whose KB/sec is always 0.
        per_file = point_statistics([
            value for value in (number(r["files_per_sec"]) for r in good)
            if math.isfinite(value)])
        files_median, files_low, files_high, cv = per_file if per_file \
            else (math.nan,) * 4
        row = {
            "host": first["host"], "cache": first["cache"],
            "cache_limit": first["cache_limit"],
            "ranks": next((r["ranks"] for r in good if r["ranks"]), ""),
            "count": first["count"],
            "size": first["size"], "phase": first["phase"],
            "unit": phases.UNITS[first["phase"]], "runs": len(good),
            "failed": len(group) - len(good),
            "median": format_value(median), "min": format_value(low),
            "max": format_value(high),
            "cv_percent": "" if math.isnan(cv) else "%.2f" % cv,
            "files_per_sec": format_value(files_median),
            "files_per_sec_min": format_value(files_low),
            "files_per_sec_max": format_value(files_high),
            "fastest_seconds": median_of(good, "fastest_seconds"),
            "slowest_seconds": median_of(good, "slowest_seconds"),
            "skew": median_of(good, "skew"),
            "flags": point_flags(len(good), cv, cold_flags(good or group) + [
                flag for feature in FEATURES
                for flag in feature.flags(good or group)]),
        }
        for feature in FEATURES:
            row.update(feature.summary_fields(good))
        summary.append({field: row[field] for field in SUMMARY_FIELDS})
    return summary


def median_of(rows, field):
    """The median of a field of small-mpi's runs; empty for small's, and
    where no run has it."""
    values = [number(row[field]) for row in rows if row[field] != ""]
    values = [value for value in values if math.isfinite(value)]
    return format_value(statistics.median(values)) if values else ""
