"""The sweep: every point of the grid run in shuffled order, each run's
rows written as it ends, then the summary, the table and the chart."""

import csv
import os
import random
import shutil
import socket
import tempfile
import time

from . import PROG, SweepError
from .chart import draw_chart
from .mounts import file_system_type
from .output import PHASES, UNITS, parse_run
from .progress import Progress, format_duration
from .results import (RAW_FIELDS, SUMMARY_FIELDS, files_per_sec,
                      prepare_out_dir, write_csv)
from .runner import find_small, plan, run_small
from .stats import summarise
from .table import print_table


class Stopped(Exception):
    """SIGINT or SIGTERM arrived: clean up and say how far the sweep got."""


def raw_rows(host, order, count, size, run, finished, phases, message):
    rows = []
    for phase in PHASES:
        seconds, rate = phases[phase] if phases else ("", "")
        per_file = rate if phase == "delete" else \
            files_per_sec(count, seconds)
        rows.append({"host": host, "run": run, "order": order,
                     "count": count, "size": size, "phase": phase,
                     "seconds": seconds, "rate": rate, "unit": UNITS[phase],
                     "files_per_sec": per_file,
                     "status": "ok" if phases else "failed",
                     "message": message, "start": finished.start,
                     "end": finished.end})
    return rows


def wait_until(epoch, progress):
    while True:
        left = epoch - time.time()
        if left <= 0:
            return
        progress.show(0, "starting in %s" % format_duration(left))
        time.sleep(min(left, 1.0))


def run_grid(small, host, runs, args, scratch_root, raw_path, progress,
             rows):
    """Waits for --start-at, then runs every point of the plan, appending
    its rows to rows and to raw_path as each run ends, so that a stopped
    sweep keeps them."""
    with open(raw_path, "w", newline="") as raw:
        writer = csv.DictWriter(raw, fieldnames=RAW_FIELDS)
        writer.writeheader()
        raw.flush()
        if args.start_at is not None:
            wait_until(args.start_at, progress)
            progress.started = time.monotonic()
        for done, (count, size, run) in enumerate(runs):
            progress.show(done, "%d files of %d bytes, run %d of %d" %
                          (count, size, run, args.repeat))
            finished = run_small(small, count, size, scratch_root)
            phases, message = parse_run(finished.stdout, finished.stderr,
                                        finished.status, count, size)
            if not phases:
                progress.say("%s: %d files of %d bytes, run %d failed: %s" %
                             (PROG, count, size, run, message))
            new_rows = raw_rows(host, done + 1, count, size, run, finished,
                                phases, message)
            writer.writerows(new_rows)
            raw.flush()
            rows.extend(new_rows)


def sweep(args):
    small = find_small(args.small, args.command_dir)
    if not args.no_chart and not shutil.which("gnuplot"):
        raise SweepError("gnuplot not found: install it (Debian: gnuplot-nox)"
                         " or pass --no-chart")
    if args.dir and not os.path.isdir(args.dir):
        raise SweepError("%s is not a directory" % args.dir)
    host = args.host or socket.gethostname()
    seed = args.seed if args.seed is not None else random.randrange(2**32)
    out_dir = args.out or "sweep-%s-%s" % (host, time.strftime(
        "%Y%m%d-%H%M%S"))
    prepare_out_dir(out_dir)
    runs = plan(args.counts, args.sizes, args.repeat, seed)
    scratch_root = tempfile.mkdtemp(prefix="small-sweep-",
                                    dir=args.dir or ".")
    file_system = file_system_type(scratch_root)
    progress = Progress(len(runs))
    print("%s: %d runs of %s in %s (%s), seed %d, results in %s" %
          (PROG, len(runs), small, os.path.realpath(args.dir or "."),
           file_system, seed, out_dir), flush=True)
    raw_path = os.path.join(out_dir, "raw.csv")
    rows = []
    try:
        run_grid(small, host, runs, args, scratch_root, raw_path, progress,
                 rows)
    except Stopped:
        raise SweepError("stopped after %d of %d runs; %s holds them" %
                         (len(rows) // len(PHASES), len(runs), raw_path))
    finally:
        progress.end()
        shutil.rmtree(scratch_root, ignore_errors=True)
    summary = summarise(rows)
    write_csv(os.path.join(out_dir, "summary.csv"), SUMMARY_FIELDS, summary)
    print_table(summary, ("count", "size", "phase", "median", "unit", "min",
                          "max", "cv_percent", "runs", "failed", "flags"))
    if not args.no_chart:
        draw_chart(summary, out_dir, "small on %s: %s (%s)" % (
            host, os.path.realpath(args.dir or "."), file_system))
    failed = sum(row["status"] != "ok" for row in rows) // len(PHASES)
    if failed:
        raise SweepError("%d of %d runs failed; see %s" %
                         (failed, len(runs), raw_path))
