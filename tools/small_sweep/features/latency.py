"""small-mpi's --latency in a sweep: the option, passed on; its line per
phase,

    latency creat: usec min 412.3 p50 655.1 p90 803.0 p99 1520.7 p99.9 -
        max 12044.9

(on one line: microseconds to a tenth, p99.9 "-" below 1000 files of the
phase, every figure "-" for a phase without files), parsed strictly;
the percentiles raw.csv keeps per run and phase, the summary's median of
each, their chart, and what compare compares of them: p99, where a
higher figure is worse, unlike a rate."""

import math
import re
import statistics

from .. import SweepError, phases
from ..latency_chart import draw_latency_chart
from .feature import Feature, Figure

PERCENTILES = ("min", "p50", "p90", "p99", "p99.9", "max")
# p99.9 is printed only for a phase of at least this many files, "-"
# below.
P999_MIN_FILES = 1000
TENTHS = r"([0-9]+\.[0-9])"
# raw.csv's columns and the percentiles of small-mpi's line they hold, in
# microseconds as it printed them; empty for a run without --latency, and
# p99.9 for a phase of fewer than 1000 files, which has none.
FIELDS = (("latency_p50_us", "p50"), ("latency_p99_us", "p99"),
          ("latency_p999_us", "p99.9"), ("latency_max_us", "max"))
RAW_FIELDS = tuple(field for field, _ in FIELDS)
P99_FIELD = "latency_p99_us"
UNIT = "p99 usec"
NOTE = ("%s: the 99th percentile of one file's time; a higher p99 is "
        "worse" % UNIT)


def latency_line(phase, files):
    """The pattern of a phase's line; its groups are the percentiles."""
    words = []
    for name in PERCENTILES:
        value = TENTHS
        if files == 0 or name == "p99.9" and files < P999_MIN_FILES:
            value = "(-)"
        words.append(re.escape(name) + " " + value)
    return re.escape("latency %s: usec " % phase) + " ".join(words)


def latency_texts(match):
    """{percentile: text} of a latency line's match, "" for "-"; None
    where the percentiles are out of order."""
    texts = dict(zip(PERCENTILES, match.groups()))
    values = [float(text) for text in texts.values() if text != "-"]
    if values != sorted(values):
        return None
    return {name: "" if text == "-" else text for name, text in texts.items()}


def has_latency(rows):
    return any(row.get(P99_FIELD) for row in rows)


def median_text(rows, field):
    """The median of a field over the rows that have a finite one, as
    "%f" prints it; empty where none has."""
    values = [float(row[field]) for row in rows if row[field] != ""]
    values = [value for value in values if math.isfinite(value)]
    return "%.6f" % statistics.median(values) if values else ""


class Latency(Feature):
    NAME = "latency"
    SINCE = 3
    RAW_FIELDS = RAW_FIELDS
    SUMMARY_FIELDS = dict.fromkeys(RAW_FIELDS, "decimal")
    OPTIONS = ("latency",)
    CHARTS = {"latency.svg": "The time one file took (p50, p99, p99.9, "
              "max), the median of the runs with min\u2013max bars, a "
              "panel per phase."}
    RESULT_FILES = ("latency.png", "latency.svg")
    FIGURE = Figure(UNIT, NOTE, higher_is_better=False)

    def add_arguments(self, parser):
        parser.add_argument("--latency", action="store_true", default=None,
                            help="with --mpi: record the time one file "
                            "takes (p50, p99, p99.9, max per phase) and "
                            "draw it")

    def settings(self, args):
        return {"latency": bool(args.latency)}

    def record(self, options):
        return {"latency": options["latency"]}

    def recorded(self, mpi):
        return {"latency": mpi.get("latency", False)}

    def refuse_resume(self, args, mpi, out):
        if args.latency is not None and args.latency != mpi.get("latency"):
            raise SweepError("%s was swept without --latency: resume it "
                             "without it" % out)

    def words(self, job):
        return ["--latency"] if job.options.get("latency") else []

    def expected_lines(self, printed):
        if not printed.job.options.get("latency"):
            return []
        return [("per file", "latency " + phase,
                 latency_line(phase, printed.files))
                for phase in printed.job.phases]

    def take(self, printed, named, run):
        run.latency = {}
        for phase in printed.job.phases \
                if printed.job.options.get("latency") else ():
            match = named["latency " + phase][0]
            texts = latency_texts(match)
            if texts is None:
                return "percentiles out of order: " + match.group(0)
            run.latency[phase] = texts
        return ""

    def raw_fields(self, job, run, phase):
        texts = run.latency.get(phase) if run else None
        if not texts:
            return dict.fromkeys(RAW_FIELDS, "")
        return {field: texts[name] for field, name in FIELDS}

    def summary_fields(self, good):
        return {field: median_text(good, field) for field in RAW_FIELDS}

    def draw(self, rows, out_dir, titles):
        if has_latency(rows):
            draw_latency_chart(rows, FIELDS, out_dir, titles)

    def compared_samples(self, rows):
        points = {}
        for row in rows:
            if row["status"] == "ok" and row.get(P99_FIELD):
                key = (int(row["count"]), int(row["size"]),
                       phases.index(row["phase"]))
                points.setdefault(key, []).append(float(row[P99_FIELD]))
        return points


FEATURE = Latency()
