"""The load of several hosts that ran the same sweep at the same time
against one shared file system."""

import math
import statistics

from . import SweepError
from .output import PHASES, UNITS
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
    work = count if phase == "delete" else count * size / 1000.0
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
        "count": count, "size": size, "phase": phase, "unit": UNITS[phase],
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


def merge(args):
    if args.out:
        refuse_existing(args.out, "--out")
    rows, seen = [], {}
    for path in args.raw:
        file_rows = read_raw_csv(path)
        if any(row["ranks"] for row in file_rows):
            raise SweepError("%s holds runs of small-mpi, whose ranks are "
                             "merged already" % path)
        for host in sorted({row["host"] for row in file_rows}):
            if host in seen:
                raise SweepError("host %s is in both %s and %s; give each "
                                 "client its own --host" %
                                 (host, seen[host], path))
            seen[host] = path
        rows.extend(file_rows)
    all_hosts = sorted(seen)
    medians = host_medians(rows)
    merged = [merge_point(key, medians[key], all_hosts)
              for key in sorted(medians)]
    if args.out:
        write_csv(args.out, MERGE_FIELDS, merged)
    print("hosts: " + " ".join(all_hosts))
    print_table(merged, MERGE_COLUMNS)
