"""A sweep's report, made from its raw rows: summary.csv, the summary
printed on standard output, and the chart. The sweep makes it at its end
(also when stopped); 'small-sweep report DIR' makes it again."""

import json
import os

from . import SweepError
from .cache import mebibytes
from .cache import title as cache_title
from .chart import draw_chart
from .environment import read_environment, section
from .features import FEATURES
from .html_report import write_sweep_page
from .mpi_cache import FLUSH_GB
from .phases import of_rows, with_cache_step
from .results import (SUMMARY_FIELDS, SUMMARY_KINDS, raw_csv_of,
                      read_raw_csv, write_csv, write_whole)
from .stats import summarise
from .table import print_table, rate_text

SUMMARY_COLUMNS = (
    ("count", lambda row: row["count"]),
    ("size", lambda row: row["size"]),
    ("phase", lambda row: row["phase"]),
    ("files/s", lambda row: rate_text(row["files_per_sec"])),
    # KB/sec says nothing for delete, and is always 0 for 0-byte files.
    ("KB/s", lambda row: rate_text(row["median"])
     if row["unit"] == "KB/sec" and row["size"] != "0" else "-"),
    ("cv%", lambda row: row["cv_percent"] and "%.1f" %
     float(row["cv_percent"])),
    ("runs", lambda row: str(row["runs"])),
    ("failed", lambda row: str(row["failed"])),
    ("flags", lambda row: row["flags"]),
)


def chart_titles(environment, rows):
    """The chart's title (the program, host, launcher and ranks, directory,
    file system) and the line under it (date, kernel, the file count where
    there is one, runs per point, seed), from what the sweep recorded."""
    sweep = (environment or {}).get("sweep", {})
    file_system = (environment or {}).get("machine", {}).get(
        "file_system", {}).get("type")
    hosts = sorted({row["host"] for row in rows})
    ranks = sorted({row["ranks"] for row in rows if row.get("ranks")})
    mpi = sweep.get("mpi") if isinstance(sweep.get("mpi"), dict) else {}
    if mpi or ranks:
        title = "small-mpi from %s" % ", ".join(hosts)
        if mpi.get("launcher"):
            title += " under '%s'" % mpi["launcher"]
        if mpi.get("ranks") or ranks:
            title += ", %s ranks" % (mpi.get("ranks") or ranks[-1])
        title += "".join(feature.title_text(mpi, rows)
                         for feature in FEATURES)
    else:
        title = "small on %s" % ", ".join(hosts)
    if sweep.get("dir"):
        title += ": " + sweep["dir"]
    if file_system:
        title += " (%s)" % file_system
    details = []
    started = sweep.get("started") or min(
        (row["start"] for row in rows if row["start"]), default="")
    if started:
        details.append(started[:10])
    kernel = (environment or {}).get("machine", {}).get("kernel")
    if kernel:
        details.append("Linux " + kernel)
    counts = sorted({int(row["count"]) for row in rows})
    if len(counts) == 1:
        details.append("%s%d files a %s" % (
            "at most " if count_is_bound(rows, mpi) else "", counts[0],
            "rank" if mpi or ranks else "run"))
    if sweep.get("repeat"):
        details.append("%d runs per point" % sweep["repeat"])
    if sweep.get("seed") is not None:
        details.append("seed %d" % sweep["seed"])
    return [title, ", ".join(details)] if details else [title]


# What left a not-evicted point's files in the cache, by mode.
NOT_EVICTED_AFTER = {
    "evict": "each rank's drop (evict)",
    "flush-file": "the %.1f GB flush file per node (flush-file)" % FLUSH_GB,
}


def cache_line(mode, limit, rows):
    """The line of the runs of one mode and limit, as their evidence has
    it: where every point is flagged not-evicted the reads came from
    memory whatever was asked, and where some are the line says how
    many."""
    title = cache_title(mode, int(limit or 0))
    stepped = with_cache_step(phase.name for phase in of_rows(rows))
    points = {(row["count"], row["size"]) for row in rows
              if row["phase"] in stepped}
    flagged = {(row["count"], row["size"]) for row in rows
               if row["phase"] in stepped and
               "not-evicted" in row["flags"].split()}
    if mode == "warm" or not flagged:
        return title
    if flagged == points:
        after = NOT_EVICTED_AFTER.get(mode) or "a run in a group limited " \
            "to %s that never reached it (cold)" % mebibytes(int(limit))
        return "not cold: every point is not-evicted, its files still " \
            "cached after %s: its reads came from memory" % after
    return "%s, but %d of %d points not-evicted" % (title, len(flagged),
                                                    len(points))


def recorded_mpi(environment):
    """The record's sweep.mpi, {} where it has none (a sweep of small)."""
    return section(section(environment, "sweep"), "mpi")


def count_is_bound(rows, mpi):
    """Whether the count is the most files a rank makes (a feature bounded
    the create phase), not what every run made."""
    return any(feature.count_is_bound(rows, mpi) for feature in FEATURES)


def cache_lines(summary):
    """What the summary's runs were: cold with their limit, or warm, as
    their evidence has it (cache_line); one line for each that it holds
    (runs of small-sweep 1.0 say nothing)."""
    kinds = sorted({(row["cache"], row["cache_limit"]) for row in summary})
    return [cache_line(mode, limit,
                       [row for row in summary if (row["cache"],
                                                   row["cache_limit"]) ==
                        (mode, limit)])
            for mode, limit in kinds if mode]


def json_value(field, value):
    """A field of a summary row as summary.json gives it: numbers as
    numbers, the flags as a list, an empty number as null."""
    kind = SUMMARY_KINDS[field]
    if kind == "flags":
        return value.split()
    if kind == "text":
        return value
    if value == "":
        return None
    if kind == "count":
        # Counts, whose median may fall between two.
        return float(value) if "." in value else int(value)
    return int(value) if kind == "integer" else float(value)


def write_summary_json(path, summary, environment):
    document = {"format": 1, "environment": environment,
                "summary": [{field: json_value(field, row[field])
                             for field in SUMMARY_FIELDS}
                            for row in summary]}
    def write(stream):
        json.dump(document, stream, indent=2, allow_nan=False)
        stream.write("\n")
    write_whole(path, write)


def make_report(out_dir, rows, environment, chart):
    """Writes summary.csv and summary.json, prints the summary and, if
    chart, draws it; then report.html, with the charts there are."""
    summary = summarise(rows)
    write_csv(os.path.join(out_dir, "summary.csv"), SUMMARY_FIELDS, summary)
    write_summary_json(os.path.join(out_dir, "summary.json"), summary,
                       environment)
    modes = cache_lines(summary)
    for line in modes + [line for feature in FEATURES
                         for line in feature.trust_lines(rows)]:
        print(line)
    columns = SUMMARY_COLUMNS
    if any(row["skew"] for row in summary):
        # small-mpi's runs: how far the slowest rank was behind.
        columns = columns[:-1] + (
            ("ranks", lambda row: row["ranks"]),
            ("skew", lambda row: row["skew"] and "%.2f" %
             float(row["skew"])),) + columns[-1:]
    if len(modes) > 1:
        columns = (("cache", lambda row: row["cache"]),) + columns
    if any(row["ranks"] for row in summary):
        print("the count is each rank's; files/s and KB/s are the whole "
              "job's, all ranks together")
    mpi = recorded_mpi(environment)
    for feature in FEATURES:
        for line in feature.count_lines(rows, mpi):
            print(line)
        for after, heading, cell in feature.table_columns(rows):
            at = [name for name, _ in columns].index(after) + 1
            columns = columns[:at] + ((heading, cell),) + columns[at:]
    print_table(summary, columns)
    if chart:
        titles = chart_titles(environment, rows) + (
            ["; ".join(modes)] if modes else [])
        draw_chart(summary, out_dir, titles)
        for feature in FEATURES:
            feature.draw(rows, out_dir, titles)
    write_sweep_page(out_dir, rows, summary, environment,
                     chart_titles(environment, rows)[0])
    return summary


def add_arguments(parser):
    parser.add_argument("--no-chart", action="store_true",
                        help="no chart; gnuplot is not needed")
    parser.add_argument("sweep", metavar="DIR")


def report(args):
    """small-sweep report DIR: the report again from DIR's raw.csv."""
    if not os.path.isdir(args.sweep):
        raise SweepError("%s is not a sweep's directory" % args.sweep)
    rows = read_raw_csv(raw_csv_of(args.sweep))
    make_report(args.sweep, rows, read_environment(args.sweep),
                not args.no_chart)
