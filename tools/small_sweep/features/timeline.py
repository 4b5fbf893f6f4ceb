"""small-mpi's --timeline in a sweep, with --interval: each run writes its
timeline, the files all ranks completed in each interval of each phase,
into its own directory, whence the sweep keeps it in the results as
timelines/ORDER.csv (ORDER: the run's place in the shuffled order) and
names it in the run's rows; a run whose timeline is missing or cannot be
(its files not those of the phase) is a failed run; the timelines of the
largest point are drawn (timeline_chart). small-mpi writes

    phase,start_sec,end_sec,files,ranks_working
    creat,0.000,0.100,1520,4

a row per interval per phase, the seconds since the phase's barrier,
ranks_working the ranks that had not yet ended the phase in it."""

import argparse
import csv
import io
import os
import re

from .. import SweepError, phases
from ..timeline_chart import draw_timeline_chart, largest_point_runs
from .feature import Feature, refuse_other_seconds, seconds_text, \
    seconds_value

# The run's file, in its directory; the results' directory of them.
FILE_NAME = "timeline.csv"
DIR_NAME = "timelines"
HEADER = ("phase", "start_sec", "end_sec", "files", "ranks_working")
# Seconds as printf prints them, %f or %g: never negative, never inf.
SECONDS = re.compile(r"^(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?$")


def plan_line(out_dir, interval):
    """The plan's word on the timelines."""
    return ("--timeline: the files of every %s of each phase, each run's "
            "kept in %s" % ("%s s" % seconds_text(interval) if interval else
                            "interval (small-mpi's, 0.1 s)",
                            os.path.join(out_dir, DIR_NAME)))


def take(run_dir):
    """The timeline a run wrote in run_dir, as text; None where it wrote
    none."""
    try:
        with open(os.path.join(run_dir, FILE_NAME), "rb") as stream:
            return stream.read().decode(errors="replace")
    except FileNotFoundError:
        return None


def parse(text, ranks):
    """(rows, message): the rows of a timeline, each a dict with its phase,
    start and end in seconds (floats), files and ranks_working (ints); or
    None and why it is not one: another header, a row of other fields,
    a phase out of order, an interval that ends before it starts or
    starts before the one before it, more ranks working than the job's."""
    lines = text.splitlines()
    if not lines or tuple(lines[0].split(",")) != HEADER:
        return None, "its first line is not %s" % ",".join(HEADER)
    rows = []
    for number, fields in enumerate(csv.reader(io.StringIO(
            "\n".join(lines[1:]))), start=2):
        why = None
        if len(fields) != len(HEADER) or fields[0] not in phases.NAMES \
                or not all(SECONDS.match(field) for field in fields[1:3]) \
                or not all(field.isdigit() for field in fields[3:]):
            why = "not a row of phase, seconds, seconds, files, ranks"
        else:
            row = {"phase": fields[0], "start_sec": float(fields[1]),
                   "end_sec": float(fields[2]), "files": int(fields[3]),
                   "ranks_working": int(fields[4])}
            before = rows[-1] if rows else None
            if row["end_sec"] < row["start_sec"]:
                why = "an interval that ends before it starts"
            elif before and phases.index(before["phase"]) > phases.index(
                    row["phase"]):
                why = "a phase out of order"
            elif before and before["phase"] == row["phase"] and \
                    row["start_sec"] < before["start_sec"]:
                why = "an interval before the one above it"
            elif row["ranks_working"] > ranks:
                why = "more ranks working than the job's %d" % ranks
        if why:
            return None, "line %d: %s: %s" % (number, why,
                                              ",".join(fields))
        rows.append(row)
    return rows, ""


def phase_files(rows, names):
    files = dict.fromkeys(names, 0)
    for row in rows:
        files[row["phase"]] += row["files"]
    return files


def check(text, ranks, files, names=phases.DEFAULT):
    """Why a complete run's timeline cannot be its own, or "": missing,
    not a timeline (parse), or the files of a phase not summing to the
    files the phase worked on (files, that of every phase)."""
    if text is None:
        return "it wrote no %s" % FILE_NAME
    rows, message = parse(text, ranks)
    if rows is None:
        return message
    for phase, summed in phase_files(rows, names).items():
        if summed != files:
            return "its %s intervals hold %d files, and the phase %d" % (
                phase, summed, files)
    return ""


def keep(out_dir, order, text):
    """Keeps a run's timeline as timelines/ORDER.csv in out_dir, replacing
    one a killed sweep left, whole or not at all; returns the name relative
    to out_dir, "" where there is none."""
    if text is None:
        return ""
    name = os.path.join(DIR_NAME, "%d.csv" % order)
    path = os.path.join(out_dir, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w") as stream:
        stream.write(text)
    os.replace(path + ".new", path)
    return name


def read_kept(out_dir, name, ranks):
    """The rows of a kept timeline; refused with its name where it is
    missing or is not one."""
    path = os.path.join(out_dir, name)
    try:
        with open(path, "rb") as stream:
            text = stream.read().decode(errors="replace")
    except OSError as error:
        raise SweepError("cannot read %s: %s" % (path, error.strerror))
    rows, message = parse(text, ranks)
    if rows is None:
        raise SweepError("%s: not a timeline of small-mpi: %s" % (path,
                                                                  message))
    return rows


# small-mpi's least --interval: each rank's watcher wakes once per interval
# and the timeline's CSV has six decimals.
LEAST_INTERVAL = 0.001


def interval_value(text):
    """--interval: seconds as small-mpi takes them, 0.001 or more."""
    seconds = seconds_value(text)
    if seconds < LEAST_INTERVAL:
        raise argparse.ArgumentTypeError(
            "must be a number of seconds of 0.001 or more: %r" % text)
    return seconds


class Timeline(Feature):
    NAME = "timeline"
    SINCE = 5
    RAW_FIELDS = ("timeline",)
    OPTIONS = ("timeline", "interval")
    CHARTS = {"timeline.svg": "The files per second of all ranks in each "
              "interval against the seconds since the phase's barrier, a "
              "line per good run of the largest point and a panel per "
              "phase, with the ranks still working under each panel: a "
              "stall is a rate of 0 in mid-phase, a straggler a trickle at "
              "the end."}
    RESULT_FILES = ("timeline.png", "timeline.svg", DIR_NAME)

    def add_arguments(self, parser):
        parser.add_argument("--timeline", action="store_true", default=None,
                            help="with --mpi: keep each run's files per "
                            "interval of each phase in timelines/, and draw "
                            "those of the largest point")
        parser.add_argument("--interval", type=interval_value,
                            metavar="SECONDS",
                            help="with --timeline: the timeline's interval "
                            "(default: small-mpi's, 0.1)")

    def check_options(self, args):
        if args.interval is not None and not args.timeline:
            raise SweepError("--interval is that of the timeline: give "
                             "--timeline")

    def settings(self, args):
        return {"timeline": bool(args.timeline), "interval": args.interval}

    def record(self, options):
        # Recorded where given, so that --resume keeps them.
        return {option: options[option] for option in self.OPTIONS
                if options[option]}

    def recorded(self, mpi):
        return {"timeline": mpi.get("timeline", False),
                "interval": mpi.get("interval")}

    def refuse_resume(self, args, mpi, out):
        if args.timeline is not None and not mpi.get("timeline"):
            raise SweepError("%s was swept without --timeline: resume it "
                             "without it" % out)
        refuse_other_seconds(args, mpi, out, "interval")

    def plan_lines(self, settings):
        if not settings.options["timeline"]:
            return []
        return [plan_line(settings.out, settings.options["interval"])]

    def files_beside(self, options):
        return 1 if options["timeline"] else 0

    def words(self, job):
        if not job.options.get("timeline"):
            return []
        interval = job.options.get("interval")
        return ["--timeline", os.path.join(job.run_dir, FILE_NAME)] + (
            ["--interval", seconds_text(interval)] if interval else [])

    def collect(self, job):
        return take(job.run_dir) if job.options.get("timeline") else None

    def check_run(self, job, run, collected):
        if not job.options.get("timeline"):
            return ""
        ranks = run.ranks[phases.CREATE.name][0]
        return check(collected, ranks, run.files * ranks, job.phases)

    def keep(self, job, out_dir, order, collected):
        if not job.options.get("timeline"):
            return {}
        return {"timeline": keep(out_dir, order, collected)}

    def draw(self, rows, out_dir, titles):
        """The timelines of the largest point's good runs, read back."""
        if not any(row.get("timeline") for row in rows):
            return
        found = largest_point_runs(rows)
        point = None
        if found:
            (count, size), runs = found
            point = ((count, size), [
                (run, order, read_kept(out_dir, name, ranks))
                for run, order, ranks, name in runs])
        draw_timeline_chart(point, out_dir, titles,
                            [phase.name for phase in phases.of_rows(rows)])


FEATURE = Timeline()
