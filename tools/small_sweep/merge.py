"""The load of several hosts that ran the same sweep at the same time
against one shared file system."""

import math
import os
import statistics

from . import PROG, SweepError
from .environment import read_environment
from .phases import PHASES
from .results import read_raw_csv, refuse_existing, write_csv
from .stats import MIN_GOOD_RUNS, number, point_key
from .table import print_table, rate_text

MERGE_FIELDS = ("count", "size", "phase", "unit", "hosts", "sum_rate",
                "aggregate_rate", "sum_files_per_sec",
                "aggregate_files_per_sec", "slowest_host", "slowest_seconds",
                "fastest_seconds", "skew", "flags")
MERGE_COLUMNS = (
    ("count", lambda row: str(row["count"])),
    ("size", lambda row: str(row["size"])),
    ("phase", lambda row: row["phase"]),
    ("hosts", lambda row: str(row["hosts"])),
    ("files/s", lambda row: rate_text(row["aggregate_files_per_sec"])),
    # KB/sec says nothing for delete, and is always 0 for 0-byte files.
    ("KB/s", lambda row: rate_text(row["aggregate_rate"])
     if row["unit"] == "KB/sec" and row["size"] else "-"),
    ("sum files/s", lambda row: rate_text(row["sum_files_per_sec"])),
    ("slowest", lambda row: row["slowest_host"]),
    ("skew", lambda row: row["skew"]),
    ("flags", lambda row: row["flags"]),
)


def host_medians(rows):
    """Per point and phase, per host: the median seconds, rate and files
    per second of its good runs, and how many there were."""
    good = {}
    for row in rows:
        if row["status"] != "ok" or not math.isfinite(number(row["rate"])):
            continue
        key = point_key(row)
        good.setdefault(key, {}).setdefault(row["host"], []).append(row)
    medians = {}
    for key, hosts in good.items():
        medians[key] = {
            host: (statistics.median(number(r["seconds"]) for r in runs),
                   statistics.median(number(r["rate"]) for r in runs),
                   len(runs),
                   statistics.median(number(r["files_per_sec"])
                                     for r in runs))
            for host, runs in hosts.items()}
    return medians


def merge_point(key, per_host, all_hosts):
    """The load of all hosts on one point and phase: the sum of their
    median rates, and the whole work (every host's files or kilobytes)
    over the slowest host's median time; both also in files per second."""
    count, size, phase_index = key
    phase = PHASES[phase_index]
    work = count if phase.counts == "files" else count * size / 1000.0
    slowest = max(per_host, key=lambda host: per_host[host][0])
    fastest = min(per_host, key=lambda host: per_host[host][0])
    slowest_seconds = per_host[slowest][0]
    fastest_seconds = per_host[fastest][0]
    total_work = work * len(per_host)
    aggregate = total_work / slowest_seconds if slowest_seconds > 0 else \
        math.inf
    aggregate_files = count * len(per_host) / slowest_seconds \
        if slowest_seconds > 0 else math.inf
    skew = slowest_seconds / fastest_seconds if fastest_seconds > 0 else \
        math.nan
    flags = ["missing:" + host for host in all_hosts if host not in per_host]
    flags += ["runs<%d:%s" % (MIN_GOOD_RUNS, host)
              for host in sorted(per_host)
              if per_host[host][2] < MIN_GOOD_RUNS]
    return {
        "count": count, "size": size, "phase": phase.name,
        "unit": phase.unit,
        "hosts": len(per_host),
        "sum_rate": "%.6f" % sum(v[1] for v in per_host.values()),
        "aggregate_rate": "%.6f" % aggregate,
        "sum_files_per_sec": "%.6f" % sum(v[3] for v in per_host.values()),
        "aggregate_files_per_sec": "%.6f" % aggregate_files,
        "slowest_host": slowest,
        "slowest_seconds": "%.6f" % slowest_seconds,
        "fastest_seconds": "%.6f" % fastest_seconds,
        "skew": "" if math.isnan(skew) else "%.3f" % skew,
        "flags": " ".join(flags),
    }


def host_runs(rows):
    """{host: its rows} in the order the hosts first appear."""
    hosts = {}
    for row in rows:
        hosts.setdefault(row["host"], []).append(row)
    return hosts


def points_text(points):
    """The grid of a host as its options give it, or its points one by
    one where it is not one."""
    counts = sorted({count for count, _ in points})
    sizes = sorted({size for _, size in points})
    if len(counts) * len(sizes) == len(points):
        return "--counts %s --sizes %s" % (",".join(map(str, counts)),
                                           ",".join(map(str, sizes)))
    return " ".join("%dx%d" % point for point in sorted(points))


def cache_text(row):
    if row["cache"] == "cold" and row["cache_limit"]:
        return "cold (limit %s bytes)" % row["cache_limit"]
    return row["cache"] or "of unknown cache mode"


def check_together(hosts, grids):
    """Refuses hosts that did not run the same sweep at the same time: a
    grid or cache mode of their own, or a time span (first start to last
    end) that does not overlap those of the others. grids: {host: its
    points, (count, size)}. Rows of small-sweep 1.0 tell no time or cache,
    and are not held to them."""
    first = next(iter(hosts))
    for host in hosts:
        if grids[host] != grids[first]:
            raise SweepError(
                "host %s swept %s, host %s %s: merge adds up hosts that ran "
                "the same sweep" % (host, points_text(grids[host]), first,
                                    points_text(grids[first])))
        modes = {cache_text(row) for row in hosts[host]}
        if len(modes) > 1 or modes != {cache_text(hosts[first][0])}:
            raise SweepError(
                "host %s ran %s, host %s %s: merge adds up hosts whose "
                "runs read alike" % (host, " and ".join(sorted(modes)),
                                     first, cache_text(hosts[first][0])))
    spans = {host: (min(row["start"] for row in runs),
                    max(row["end"] for row in runs))
             for host, runs in hosts.items()
             if all(row["start"] and row["end"] for row in runs)}
    if len(spans) < 2:
        return
    latest = max(spans, key=lambda host: spans[host][0])
    earliest = min(spans, key=lambda host: spans[host][1])
    if spans[latest][0] >= spans[earliest][1]:
        raise SweepError(
            "host %s ran from %s to %s, after host %s had ended (%s to %s): "
            "merge adds up hosts that ran at the same time (give them a "
            "common --start-at)" % (latest, spans[latest][0],
                                    spans[latest][1], earliest,
                                    spans[earliest][0], spans[earliest][1]))


def grid_of(path, file_rows):
    """The points of a raw.csv's sweep: those its environment.json
    records, where one lies beside a file named raw.csv (a stopped sweep
    holds only some), else those of its rows."""
    environment = read_environment(os.path.dirname(path) or ".") \
        if os.path.basename(path) == "raw.csv" else None
    sweep = (environment or {}).get("sweep", {})
    if sweep.get("counts") and sweep.get("sizes") is not None:
        return {(count, size) for count in sweep["counts"]
                for size in sweep["sizes"]}
    return {(int(row["count"]), int(row["size"])) for row in file_rows}


# The cache modes of small-mpi's runs alone.
MPI_MODES = ("evict", "flush-file")


def of_small_mpi(path, file_rows):
    """Whether a raw.csv holds runs of small-mpi: rows with ranks or in
    its own cache modes, or an environment.json beside a file named
    raw.csv that records a launcher (a sweep whose runs all failed, in
    warm mode, tells no other way)."""
    if any(row["ranks"] or row["cache"] in MPI_MODES for row in file_rows):
        return True
    if os.path.basename(path) != "raw.csv":
        return False
    environment = read_environment(os.path.dirname(path) or ".") or {}
    return bool(environment.get("sweep", {}).get("mpi"))


def add_arguments(parser):
    parser.add_argument("--out", metavar="FILE",
                        help="also write the merged table as CSV here")
    parser.add_argument("raw", nargs="+", metavar="RAW.csv")


def merge(args):
    if args.out:
        refuse_existing(args.out, "--out")
    rows, seen, grids = [], {}, {}
    for path in args.raw:
        file_rows = read_raw_csv(path)
        if of_small_mpi(path, file_rows):
            raise SweepError(
                "%s holds runs of small-mpi, which merge does not add up: "
                "each is one job over all its ranks and nodes, its rates "
                "the whole job's already; run one sweep with all the ranks, "
                "or compare two with '%s compare'" % (path, PROG))
        for host in sorted({row["host"] for row in file_rows}):
            if host in seen:
                raise SweepError("host %s is in both %s and %s; give each "
                                 "client its own --host" %
                                 (host, seen[host], path))
            seen[host] = path
            grids[host] = grid_of(path, file_rows)
        rows.extend(file_rows)
    check_together(host_runs(rows), grids)
    all_hosts = sorted(seen)
    medians = host_medians(rows)
    merged = [merge_point(key, medians[key], all_hosts)
              for key in sorted(medians)]
    if args.out:
        write_csv(args.out, MERGE_FIELDS, merged)
    print("hosts: " + " ".join(all_hosts))
    print_table(merged, MERGE_COLUMNS)
