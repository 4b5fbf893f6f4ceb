"""The sweep: checks before the first run, the plan, every run of the grid
in shuffled order with its rows written as it ends, and the report; also
when it is stopped, and when a stopped sweep is resumed.

    check   small, gnuplot, --dir, --out, leftovers, the launcher, space
    plan    the runs still to do, printed; --dry-run ends here
    runs    one scratch directory for the sweep, one per run inside it
    report  summary.csv, the table and the chart of every run that ended
"""

import os
import shutil
import subprocess
import sys
import time

from . import PROG, SweepError, mpi_cache
from .cache import choose as choose_cache
from .cache import pressure_warning
from .environment import build_facts, read_environment, write_environment
from .machine import describe, file_system_type
from .mpi_lines import stall_notices
from .phases import CREATE, DEFAULT, UNITS, counts_files
from .progress import Estimate, Progress, format_duration
from .report import make_report
from .features import FEATURES
from .results import (RAW_FIELDS, SCHEMA, csv_writer, files_per_sec,
                      read_raw_csv, upgrade_raw_csv)
from .runner import (Stopper, collect, parse, plan, run_command, run_once,
                     try_launcher, utc_now)
from .scratch import describe_leftovers, leftovers, make_scratch_root, remove
from .settings import (check_out_dir, check_same_file_system, new_settings,
                       resumed_settings)
from .space import check_flush_dir, check_space, grid_bytes
from .table import byte_text


def raw_rows(settings, cache, order, count, size, run, finished, phases,
             message, evidence, job, mpi):
    """The run's rows, every field a string, as read back from raw.csv.
    job: the run of small-mpi asked (mpi_lines.Job), mpi: what it printed
    beyond small's lines (mpi_lines.MpiRun); both None for small."""
    common = dict.fromkeys(RAW_FIELDS, "")
    common.update({"host": settings.host, "run": str(run),
                   "order": str(order), "count": str(count),
                   "size": str(size),
                   "status": "ok" if phases else "failed",
                   "message": message, "start": finished.start,
                   "end": finished.end, "cache": cache.mode})
    if cache.mode == "cold":
        common["cache_limit"] = str(cache.limit)
        if evidence.peak_bytes is not None:
            common["peak_bytes"] = str(evidence.peak_bytes)
        common["limit_reached"] = "yes" if evidence.limit_reached else "no"
    rows = []
    for phase in job.phases if job else DEFAULT:
        seconds, rate = phases[phase] if phases else ("", "")
        row = dict(common, phase=phase, seconds=seconds, rate=rate,
                   unit=UNITS[phase])
        for feature in FEATURES if job else ():
            row.update(feature.raw_fields(job, mpi, phase))
        files = count
        if mpi:
            ranks = mpi.ranks
            # The files each rank made, fewer than the count where the
            # stonewall stopped the create phase.
            files = mpi.files * ranks[phase][0]
            row.update(ranks=str(ranks[phase][0]),
                       fastest_seconds=ranks[phase][1],
                       slowest_seconds=ranks[phase][3], skew=ranks[phase][4])
        row["files_per_sec"] = rate if counts_files(phase) else \
            files_per_sec(files, seconds)
        rows.append(row)
    return rows


def run_rows(rows):
    """A row per run: that of the phase every run has."""
    return [row for row in rows if row["phase"] == CREATE.name]


def phase_seconds(phases):
    if not phases:
        return None
    return sum(float(seconds) for seconds, _ in phases.values())


# A common start further off than this is a mistake (a time in
# milliseconds, a wrong day), not a plan.
MOST_START_SECONDS = 24 * 3600


def check_start_at(epoch, now):
    if epoch is not None and epoch - now > MOST_START_SECONDS:
        raise SweepError("--start-at %s is %s away, more than a day: give "
                         "a Unix time in seconds (date +%%s -d TIME), within "
                         "a day" % (utc_text(epoch), format_duration(
                             epoch - now)))


def utc_text(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


def wait_until(epoch, progress, stopper):
    """Waits until the Unix time epoch, saying so once (no one may watch
    a terminal: the sweep may run under pdsh), and counting down on a
    terminal."""
    left = epoch - time.time()
    if left > 0:
        progress.note("%s: waiting until %s (in %s) to start the first run"
                      % (PROG, utc_text(epoch), format_duration(left)))
    while not stopper.requested:
        left = epoch - time.time()
        if left <= 0:
            return
        progress.waiting(left)
        time.sleep(min(left, 1.0))


class Grid:
    """The runs still to do, and what is known of how long they take."""

    def __init__(self, settings, runs, done):
        self.settings = settings
        self.all = runs
        self.todo = [(order, run) for order, run in enumerate(runs, start=1)
                     if run not in done]
        self.estimate = Estimate()

    def left(self, position, running_for):
        """Seconds still to go while the run at position has been running
        for running_for, or None before the first run has ended."""
        (_, (count, size, _)) = self.todo[position]
        this_run = self.estimate.run_seconds(count, size)
        after = self.estimate.left([run for _, run in
                                    self.todo[position + 1:]])
        if this_run is None or after is None:
            return None
        return after + max(0.0, this_run - running_for)


def run_one(settings, cache, scratch_root, order, count, size, stopper,
            tick):
    """One run of small in a fresh directory and, for a cold run, a memory
    control group of its own; both are removed right after it, whatever
    it did. Returns what it printed, with what the features collected of
    it, the group's evidence and the run of small-mpi asked (None for
    small)."""
    run_dir = os.path.join(scratch_root, "run-%d" % order)
    os.mkdir(run_dir)
    group = None
    job = settings.job(count, size, run_dir) if settings.mpi else None
    try:
        group = cache.run_group(order)
        command, keep_fds = run_command(settings, count, size, job), ()
        enter = poll = None
        if group:
            command, keep_fds = group.command(command)
            enter, poll = group.enter(), group.poll
        try:
            finished = run_once(command, run_dir, stopper, enter_group=enter,
                                tick=tick, poll=poll, pass_fds=keep_fds)
        except subprocess.SubprocessError as error:
            raise SweepError("a run could not be put in its control group "
                             "%s: %s" % (group.path, error))
        collect(job, finished)
        return finished, group.evidence() if group else None, job
    finally:
        remove(run_dir)
        if group:
            group.remove()


def run_grid(settings, cache, grid, scratch_root, writer, progress, stopper,
             rows):
    """Runs every run still to do, each in a fresh directory under
    scratch_root that is removed right after it, and writes its rows as it
    ends; stops early when asked to."""
    if settings.start_at is not None:
        wait_until(settings.start_at, progress, stopper)
    for position, (order, (count, size, run)) in enumerate(grid.todo):
        if stopper.requested:
            return
        text = "%d files of %d bytes%s, run %d of %d" % (
            count, size, " on %d ranks" % settings.ranks if settings.mpi
            else "", run, settings.repeat)

        def tick(seconds):
            progress.show(order, text, seconds, grid.left(position, seconds))
        tick(0.0)
        finished, evidence, job = run_one(settings, cache, scratch_root,
                                          order, count, size, stopper, tick)
        if stopper.requested:
            return
        phases, mpi, message = parse(settings, finished, count, size, job)
        if not phases and evidence and evidence.oom_kills:
            message += (" | killed for want of memory in its control group: "
                        "give a larger --cache-limit")
        if not phases:
            progress.say("%s: %d files of %d bytes, run %d failed: %s" %
                         (PROG, count, size, run, message))
        # A file call that took long is no failure, but the user hears of
        # it, in small-mpi's words.
        for line in stall_notices(finished.stderr) if settings.mpi else ():
            progress.say("%s: %d files of %d bytes, run %d: %s" %
                         (PROG, count, size, run, line))
        new_rows = raw_rows(settings, cache, order, count, size, run,
                            finished, phases, message, evidence, job, mpi)
        for feature in FEATURES if job else ():
            kept = feature.keep(job, settings.out, order,
                                finished.collected.get(feature.NAME))
            for row in new_rows:
                row.update(kept)
        writer(new_rows)
        rows.extend(new_rows)
        first = position == 0
        grid.estimate.add(count, size, finished.seconds,
                          phase_seconds(phases))
        if first and position + 1 < len(grid.todo):
            progress.note("%s: the first run took %s: about %s to go" % (
                PROG, format_duration(finished.seconds),
                format_duration(grid.left(position + 1, 0.0))))


def runs_text(runs):
    return "%d run%s" % (runs, "" if runs == 1 else "s")


def print_plan(settings, grid, file_system):
    """The plan: the runs still to do (on resume, those left), where and
    with what."""
    print("%s: %s of %s in %s (%s), seed %d, results in %s" % (
        PROG, runs_text(len(grid.todo)), settings.small,
        os.path.realpath(settings.dir), file_system, settings.seed,
        settings.out))
    if settings.mpi and settings.ranks is None:
        print("%s: ranks started by %s: not counted, as a dry run starts "
              "nothing" % (PROG, settings.mpi))
    elif settings.mpi:
        print("%s: %d ranks started by %s" % (PROG, settings.ranks,
                                              settings.mpi))
    for feature in FEATURES if settings.mpi else ():
        for line in feature.plan_lines(settings):
            print("%s: %s" % (PROG, line))
    points = len(settings.counts) * len(settings.sizes)
    runs = [run for _, run in grid.todo]
    if settings.resumed:
        print("%s: resuming %s: %d of %s to go" % (
            PROG, settings.out, len(runs), runs_text(len(grid.all))))
    flush = settings.writes_flush_file()
    print("%s: %d point%s x %d run%s: %s%s to write%s" % (
        PROG, points, "" if points == 1 else "s", settings.repeat,
        "" if settings.repeat == 1 else "s",
        "at least " if settings.mpi and settings.ranks is None else "",
        byte_text(grid_bytes(runs, settings.ranks or 1, flush)),
        " (a 1.6 GB scratch file a run)" if flush else ""), flush=True)


def sweep_environment(settings, argv, file_system):
    environment = {
        "format": 1,
        "raw_schema": SCHEMA,
        "small_sweep": build_facts(),
        "sweep": {
            "command": [PROG] + argv, "seed": settings.seed,
            "counts": settings.counts, "sizes": settings.sizes,
            "repeat": settings.repeat, "host": settings.host,
            "dir": os.path.realpath(settings.dir), "small": settings.small,
            "started": utc_now()},
        "machine": machine_facts(settings.dir, file_system),
    }
    if settings.mpi:
        # What the runs ran with, a profile's options included.
        options = settings.run_options()
        environment["sweep"]["mpi"] = {
            "launcher": settings.mpi, "ranks": settings.ranks,
            "shift": options["shift"]}
        if settings.flush_dir:
            environment["sweep"]["mpi"]["flush_dir"] = settings.flush_dir
        environment["sweep"]["mpi"]["cache"] = settings.mpi_cache()
        for feature in FEATURES:
            environment["sweep"]["mpi"].update(feature.record(options))
    return environment


def machine_facts(directory, file_system):
    facts = describe(directory)
    facts.setdefault("file_system", {"type": file_system})
    return facts


def open_raw(path, resumed):
    """A writer that appends rows to raw.csv and flushes them at once, so
    that a sweep stopped or killed keeps every run that ended."""
    stream = open(path, "a" if resumed else "w", newline="")
    writer = csv_writer(stream, RAW_FIELDS)
    if not resumed:
        writer.writeheader()
        stream.flush()

    def write(rows):
        writer.writerows(rows)
        stream.flush()
    return stream, write


def why_warm(settings, file_system):
    """A reason the runs of small cannot be cold whatever this machine
    offers."""
    if file_system in ("tmpfs", "ramfs"):
        # Their pages cannot be evicted: the scratch file would not fit in
        # a group's limit, and the test files are read from memory anyway.
        return "%s is on a %s, which keeps its files in memory" % (
            settings.dir, file_system)
    return None


def say(text):
    print("%s: %s" % (PROG, text), file=sys.stderr)


def run_all(settings, cache, grid, raw_path, host_shown, stopper):
    """Every run still to do, in the sweep's scratch directory under --dir;
    the directory goes at the end, also when the sweep is stopped. Returns
    the new rows and whether the sweep was stopped."""
    progress = Progress(len(grid.all), host_shown)
    rows = []
    stream, writer = open_raw(raw_path, settings.resumed)
    scratch_root = make_scratch_root(settings.dir)
    try:
        run_grid(settings, cache, grid, scratch_root, writer, progress,
                 stopper, rows)
    finally:
        progress.end()
        remove(scratch_root)
        stream.close()
    return rows, stopper.requested


def sweep(args):
    # A stop is a request from the start: the trial run of a launcher may
    # wait long for its job.
    stopper = Stopper()
    stopper.install()
    environment = read_environment(args.resume) if args.resume else None
    settings = resumed_settings(args, environment) if args.resume else \
        new_settings(args)
    if settings.chart and not shutil.which("gnuplot"):
        raise SweepError("gnuplot not found: install it (Debian: gnuplot-nox)"
                         " or pass --no-chart")
    if not os.path.isdir(settings.dir):
        raise SweepError("%s is not a directory" % settings.dir)
    check_start_at(settings.start_at, time.time())
    check_out_dir(settings.out, settings.resumed)
    if settings.resumed:
        check_same_file_system(settings, environment, describe(
            settings.dir).get("file_system", {}))
    raw_path = os.path.join(settings.out, "raw.csv")
    earlier = read_raw_csv(raw_path, allow_empty=True) \
        if settings.resumed else []
    done = {(int(r["count"]), int(r["size"]), int(r["run"])) for r in earlier}
    grid = Grid(settings, plan(settings.counts, settings.sizes,
                               settings.repeat, settings.seed), done)
    points = {(count, size) for _, (count, size, _) in grid.todo}

    found = leftovers(settings.dir)
    if found:
        for line in describe_leftovers(settings.dir, found):
            print(line, file=sys.stderr)
    if settings.mpi and args.dry_run:
        # A dry run starts nothing, not even the launcher to count ranks.
        settings.ranks = None
    elif settings.mpi:
        settings.ranks = try_launcher(settings, stopper)
    if points:
        # A --flush-dir on --dir's own file system puts the scratch file
        # there as well; one elsewhere is checked by itself.
        flush = settings.writes_flush_file() or (
            settings.flush_dir is not None and
            check_flush_dir(settings.flush_dir, settings.dir))
        check_space(settings.dir, points, settings.ranks or 1,
                    flush=flush, mpi=bool(settings.mpi),
                    beside=sum(feature.files_beside(settings.options)
                               for feature in FEATURES)
                    if settings.mpi else 0)
    file_system = file_system_type(settings.dir)
    if settings.mpi:
        cache = mpi_cache.choose(settings.cache, settings.flush_dir,
                                 settings.dir, file_system)
    else:
        cache = choose_cache(settings.cache, settings.cache_limit, say,
                             why_warm(settings, file_system), args.dry_run)
    try:
        print_plan(settings, grid, file_system)
        print("%s: %s" % (PROG, cache.line()), flush=True)
        if cache.mode == "cold":
            for line in pressure_warning(points, cache.limit):
                say(line)
        if args.dry_run:
            print("%s: a dry run: nothing was made" % PROG)
            return
        if stopper.requested:
            raise SweepError("stopped before the first run; nothing was "
                             "made")
        os.makedirs(settings.out, exist_ok=True)
        if environment is None:
            environment = sweep_environment(settings, args.argv, file_system)
            environment["cache"] = cache.record()
        else:
            environment["sweep"].setdefault("resumed", []).append(utc_now())
            # Its raw.csv is now in the current form (upgrade_raw_csv).
            environment["raw_schema"] = SCHEMA
        write_environment(settings.out, environment)
        if settings.resumed:
            upgrade_raw_csv(raw_path, earlier)
        rows, stopped = run_all(settings, cache, grid, raw_path, args.host,
                                stopper)
    finally:
        cache.finish()

    environment["sweep"]["ended"] = utc_now()
    write_environment(settings.out, environment)
    every_row = earlier + rows
    if every_row:
        make_report(settings.out, every_row, environment, settings.chart)
    ended = len(run_rows(every_row))
    if stopped:
        raise SweepError("stopped after %d of %s; %s holds them, and "
                         "'%s --resume %s' goes on" % (
                             ended, runs_text(len(grid.all)), raw_path, PROG,
                             settings.out))
    failed = sum(row["status"] != "ok" for row in run_rows(every_row))
    if failed:
        raise SweepError("%d of %s failed; see %s" %
                         (failed, runs_text(len(grid.all)), raw_path))
