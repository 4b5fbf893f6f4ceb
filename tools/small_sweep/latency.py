"""small-mpi's latency lines in a sweep: the percentiles that raw.csv
keeps per run and phase, the summary's median of each, and what compare
compares of them: p99 (UNIT, compared_samples, NOTE), where a higher
figure is worse, unlike a rate."""

from . import phases

# raw.csv's columns and the percentiles of small-mpi's line they hold, in
# microseconds as it printed them; empty for a run without --latency, and
# p99.9 for a phase of fewer than 1000 files, which has none.
FIELDS = (("latency_p50_us", "p50"), ("latency_p99_us", "p99"),
          ("latency_p999_us", "p99.9"), ("latency_max_us", "max"))
RAW_FIELDS = tuple(field for field, _ in FIELDS)
P99_FIELD = "latency_p99_us"
UNIT = "p99 usec"


def raw_fields(run, phase):
    texts = run.latency.get(phase) if run else None
    if not texts:
        return dict.fromkeys(RAW_FIELDS, "")
    return {field: texts[name] for field, name in FIELDS}


def has_latency(rows):
    return any(row.get(P99_FIELD) for row in rows)


def compared_samples(rows):
    """compare's samples of p99: {(count, size, phase index): [p99]} of
    the good runs that have it."""
    points = {}
    for row in rows:
        if row["status"] == "ok" and row.get(P99_FIELD):
            key = (int(row["count"]), int(row["size"]),
                   phases.index(row["phase"]))
            points.setdefault(key, []).append(float(row[P99_FIELD]))
    return points


def change_words(row):
    """The word after a significant change of p99: a higher p99 is
    worse."""
    if row["unit"] != UNIT or row["significant"] != "yes" or \
            row["change_percent"] is None:
        return ""
    if row["change_percent"] > 0:
        return " worse"
    return " better" if row["change_percent"] < 0 else ""


NOTE = ("%s: the 99th percentile of one file's time; a higher p99 is "
        "worse" % UNIT)
