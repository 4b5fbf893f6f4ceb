"""A sweep's report, made from its raw rows: summary.csv, the summary
printed on standard output, and the chart. The sweep makes it at its end
(also when stopped); 'small-sweep report DIR' makes it again."""

import json
import os

from . import SweepError, stonewall
from .cache import mebibytes
from .cache import title as cache_title
from .chart import draw_chart
from .environment import read_environment
from .html_report import write_sweep_page
from .latency import RAW_FIELDS as LATENCY_FIELDS
from .latency import has_latency
from .latency_chart import draw_latency_chart
from .mpi_cache import RAW_FIELDS as EVIDENCE_FIELDS
from .mpi_cache import FLUSH_GB, evidence_lines
from .phases import with_cache_step
from .results import (SUMMARY_FIELDS, raw_csv_of, read_raw_csv, write_csv,
                      write_whole)
from .stats import summarise
from .table import print_table, rate_text
from .timeline_chart import draw_timeline_chart, has_timelines

INTEGER_FIELDS = ("cache_limit", "ranks", "count", "size", "runs", "failed",
                  "stonewall_runs")
DECIMAL_FIELDS = ("median", "min", "max", "cv_percent", "files_per_sec",
                  "files_per_sec_min", "files_per_sec_max", "fastest_seconds",
                  "slowest_seconds", "skew") + LATENCY_FIELDS + \
    stonewall.SUMMARY_FIELDS[1:]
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
        title += layout_text(mpi, rows)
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
            "at most " if stonewall.walled_runs(rows) or
            mpi.get("stonewall") else "", counts[0],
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
    stepped = with_cache_step()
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


def stonewall_seconds(environment):
    """The --stonewall the sweep recorded, None where it did not."""
    sweep = (environment or {}).get("sweep", {})
    mpi = sweep.get("mpi") if isinstance(sweep.get("mpi"), dict) else {}
    return mpi.get("stonewall")


def layout_text(mpi, rows):
    """", shared, 7 directories, verified" from the layout the sweep
    recorded, else from its rows; nothing where neither tells (a sweep of
    small-mpi before --shared)."""
    layouts = {(row["layout"], row["dirs"], row["verify"]) for row in rows
               if row.get("layout")}
    if mpi.get("layout"):
        layout, dirs, verify = mpi["layout"], mpi.get("dirs"), \
            mpi.get("verify")
    elif len(layouts) == 1:
        layout, dirs, verify = layouts.pop()
        dirs, verify = int(dirs), verify == "yes"
    else:
        return ""
    text = ", %s, %s director%s" % (
        "shared" if layout == "shared" else "a directory per rank", dirs,
        "y" if dirs == 1 else "ies")
    return text + (", verified" if verify else "")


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
    if field == "flags":
        return value.split()
    if field in INTEGER_FIELDS + DECIMAL_FIELDS + EVIDENCE_FIELDS and \
            value == "":
        return None
    if field in EVIDENCE_FIELDS:
        # Page counts, whose median may fall between two.
        return float(value) if "." in value else int(value)
    if field in INTEGER_FIELDS:
        return int(value)
    if field in DECIMAL_FIELDS:
        return float(value)
    return value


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
    for line in modes + evidence_lines(rows):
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
    made = stonewall.made_by_point(rows)
    if made:
        # Where a limit applies the count is the most a rank makes.
        print(stonewall.summary_line(rows, stonewall_seconds(environment)))
        at = [heading for heading, _ in columns].index("count") + 1
        columns = columns[:at] + (("made", lambda row: stonewall.span_text(
            *made[row["count"], row["size"]], "-")
            if (row["count"], row["size"]) in made else ""),) + columns[at:]
    print_table(summary, columns)
    if chart:
        titles = chart_titles(environment, rows) + (
            ["; ".join(modes)] if modes else [])
        draw_chart(summary, out_dir, titles)
        if has_latency(rows):
            draw_latency_chart(rows, out_dir, titles)
        if has_timelines(rows):
            draw_timeline_chart(rows, out_dir, titles)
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
