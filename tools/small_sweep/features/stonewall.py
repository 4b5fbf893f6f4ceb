"""small-mpi's --stonewall in a sweep: the option, passed on and kept on
resume; its line in small-mpi's output, parsed strictly, and the "at
most" of its banner; the columns raw.csv keeps of it in the create
phase's row, the summary's medians of them, what the summary and the
page say the runs made, and what compare compares of it: the stonewall
rate.

With --stonewall SECONDS each rank of the create phase starts no new file
once SECONDS have passed, then every rank creates on up to the count the
busiest one reached (wear-out), and the read and delete phases work on
those files. The line after the lines on the ranks is one of

    stonewall creat: 30.000 sec, 51234 files = 1707.8 files/sec, 12101 to
        13020 per rank, wear-out to 13020 per rank in 2.116 sec
    stonewall creat: not reached, 40000 files in 12.345 sec

(the first on one line): the stonewall's seconds (the job's span, from
the first rank's release of the barrier to the last rank's stop at its
limit; the limit itself in small-mpi 1.3), the files all ranks had made by
their limits and the rate over those seconds, the least and most any rank
had made, the count every rank made after wear-out and the seconds that
took; or, where every rank made its count before the limit, the files and
the phase's seconds. The sweep keeps seconds and rate as printed and
works out neither again. With --stonewall the count is the most files a
rank makes; what each made, the runs' create phase rows tell
(made_by_point), and the summary and the page say."""

import dataclasses
import re
import statistics

from .. import phases
from ..phases import CREATE
from .feature import (Feature, Figure, refuse_other_seconds, seconds_text,
                      seconds_value)

THOUSANDTHS = r"([0-9]+\.[0-9]{3})"
# The line names the phase it bounds, the one that makes the files.
START = "stonewall %s: " % CREATE.name
REACHED = re.compile(
    r"^" + re.escape(START) + THOUSANDTHS + r" sec, ([0-9]+) files = "
    r"([0-9]+\.[0-9]) files/sec, ([0-9]+) to ([0-9]+) per rank, wear-out "
    r"to ([0-9]+) per rank in " + THOUSANDTHS + " sec$", re.MULTILINE)
NOT_REACHED = START + "not reached, %d files in "
# raw.csv's columns, filled in the create phase's row of a run with
# --stonewall and empty otherwise: whether the limit was reached (yes or
# no), and where it was, the seconds, the files of all ranks by then and
# their rate, the least and most of one rank (after wear-out every rank
# has the most) and the wear-out's seconds, as small-mpi printed them.
RAW_FIELDS = ("stonewall_reached", "stonewall_seconds", "stonewall_files",
              "stonewall_files_per_sec", "stonewall_rank_min",
              "stonewall_rank_max", "wearout_seconds")
# summary.csv's: the good runs that reached the limit, and the medians of
# the figures over them.
SUMMARY_FIELDS = ("stonewall_runs", "stonewall_files_per_sec",
                  "stonewall_rank_min", "stonewall_rank_max",
                  "wearout_seconds")
RATE_FIELD = "stonewall_files_per_sec"
# compare's unit of the stonewall rate: the create phase's files per
# second up to the limit, all ranks together.
UNIT = "wall f/s"
NOTE = ("%s: files/sec of all ranks in the create phase up to the "
        "stonewall" % UNIT)


def plan_line(seconds):
    """The plan's word on the stonewall."""
    return ("--stonewall %s: each rank starts no new file of the create "
            "phase after %s s, then all make as many as the busiest one; "
            "the count is the most a rank makes" % ((seconds_text(seconds),)
                                                    * 2))


@dataclasses.dataclass
class Stonewall:
    """small-mpi's stonewall line: texts as printed; reached is False for
    "not reached", whose other figures are then empty."""
    reached: bool
    seconds: str = ""
    files: str = ""
    files_per_sec: str = ""
    rank_min: str = ""
    rank_max: str = ""
    wearout_seconds: str = ""


def expected(stdout, count, ranks):
    """(pattern, made) of the stonewall line of a run of count files per
    rank: made is the files each rank made by the end of the create
    phase, on which the read and delete phases then work: the count after
    wear-out where the line says the limit was reached, else the count."""
    found = REACHED.search(stdout)
    if found:
        return REACHED.pattern.strip("^$"), int(found.group(6))
    return (re.escape(NOT_REACHED % (count * ranks)) + THOUSANDTHS +
            re.escape(" sec")), count


def rate_fits(files, seconds, rate):
    """Whether rate, printed to a tenth, can be files over seconds printed
    to a thousandth (a limit below half a millisecond prints as 0.000)."""
    slack = 0.05 + 1e-9
    if rate < files / (seconds + 0.0005) - slack:
        return False
    return seconds <= 0.0005 or rate <= files / (seconds - 0.0005) + slack


def figures(match, count, ranks):
    """(Stonewall, message) of the stonewall line's match; the Stonewall is
    None, and message says why, where its figures cannot be: a range out of
    order or past the count, a wear-out to another count than the most,
    a sum outside the range or a rate that is not the files over the
    seconds."""
    if match.group(0).startswith(START + "not reached"):
        return Stonewall(reached=False), ""
    seconds, files, rate, low, high, wearout, wearout_seconds = \
        match.groups()
    why = None
    if not int(low) <= int(high) <= count:
        why = "a per-rank range out of order or past the count"
    elif int(wearout) != int(high):
        why = "a wear-out to other than the most a rank made"
    elif not int(low) * ranks <= int(files) <= int(high) * ranks:
        why = "more or fewer files than the ranks' range gives"
    elif not rate_fits(int(files), float(seconds), float(rate)):
        why = "a rate that is not the files over the seconds"
    if why:
        return None, "%s: %s" % (why, match.group(0))
    return Stonewall(True, seconds, files, rate, low, high,
                     wearout_seconds), ""


def raw_fields(run, phase):
    """The stonewall columns of a phase's row: filled for the create
    phase's in a run with --stonewall, else empty."""
    wall = getattr(run, "stonewall", None) if phase == CREATE.name \
        else None
    if wall is None:
        return dict.fromkeys(RAW_FIELDS, "")
    return {"stonewall_reached": "yes" if wall.reached else "no",
            "stonewall_seconds": wall.seconds,
            "stonewall_files": wall.files,
            "stonewall_files_per_sec": wall.files_per_sec,
            "stonewall_rank_min": wall.rank_min,
            "stonewall_rank_max": wall.rank_max,
            "wearout_seconds": wall.wearout_seconds}


def summary_fields(rows):
    """The summary's stonewall fields of a point and phase's good runs:
    how many reached the limit, and the medians of their figures; all
    empty where no run was given a stonewall."""
    given = [row for row in rows if row.get("stonewall_reached")]
    if not given:
        return dict.fromkeys(SUMMARY_FIELDS, "")
    reached = [row for row in given if row["stonewall_reached"] == "yes"]
    fields = {"stonewall_runs": str(len(reached))}
    for field in SUMMARY_FIELDS[1:]:
        values = [float(row[field]) for row in reached]
        fields[field] = "%.6f" % statistics.median(values) if values else ""
    return fields


def has_stonewall(rows):
    return any(row.get(RATE_FIELD) for row in rows)


# What the runs of a sweep with --stonewall made: the count is then the
# most files a rank makes, and each run's create phase row says how many
# each rank made (stonewall_rank_max after wear-out where the limit was
# reached, the count where it was not), which small-mpi's rate lines count
# over all ranks.

def walled_runs(rows):
    """The create phase's rows of the good runs given a stonewall."""
    return [row for row in rows if row["phase"] == CREATE.name and
            row["status"] == "ok" and row.get("stonewall_reached")]


def files_made(row):
    """The files each rank made in the run of a create phase's row."""
    if row["stonewall_reached"] == "yes":
        return int(row["stonewall_rank_max"])
    return int(row["count"])


def made_by_point(rows):
    """{(count, size) texts: (fewest, most)} of the files each rank made
    in the good runs given a stonewall, by point; {} without any."""
    made = {}
    for row in walled_runs(rows):
        files = files_made(row)
        fewest, most = made.get((row["count"], row["size"]), (files, files))
        made[row["count"], row["size"]] = (min(fewest, files),
                                           max(most, files))
    return made


def span_text(fewest, most, dash):
    return str(fewest) if fewest == most else "%d%s%d" % (fewest, dash, most)


def limit_text(seconds):
    """The stonewall as the sweep gave it, where its record tells."""
    return "--stonewall " + seconds_text(seconds) if seconds else \
        "the stonewall"


def summary_line(rows, seconds):
    """The printed summary's line on the stonewall, None without one:
    the limit, the good runs it stopped, what the made column holds."""
    walled = walled_runs(rows)
    if not walled:
        return None
    reached = sum(row["stonewall_reached"] == "yes" for row in walled)
    return ("%s stopped the create phase of %d of %d good runs: the count "
            "is the most files a rank makes, and made is what each rank "
            "made" % (limit_text(seconds), reached, len(walled)))


def made_sentence(rows, seconds):
    """The page's sentence on what the stonewall left of the count, None
    without one: in how many good runs it stopped the create phase, the
    files each rank then made and all ranks together (the rate lines'
    count), and those made by the limit."""
    walled = walled_runs(rows)
    if not walled:
        return None
    reached = [row for row in walled if row["stonewall_reached"] == "yes"]
    if not reached:
        return ("%s was not reached in the %s: every rank made its count."
                % (limit_text(seconds).capitalize(), plural_runs(walled)))
    made = [files_made(row) for row in reached]
    together = [files_made(row) * int(row["ranks"] or 1) for row in reached]
    by_limit = (min(int(row["stonewall_rank_min"]) for row in reached),
                max(int(row["stonewall_rank_max"]) for row in reached))
    sentence = ("%s stopped the create phase in %d of the %s: there each "
                "rank made %s files, %s in all, %s of them by the limit "
                "and the rest in wear-out" % (
                    limit_text(seconds).capitalize(), len(reached),
                    plural_runs(walled), span_text(min(made), max(made),
                                                   " to "),
                    span_text(min(together), max(together), " to "),
                    span_text(by_limit[0], by_limit[1], " to ")))
    if len(reached) < len(walled):
        sentence += "; in the others every rank made its count"
    return sentence + "."


def plural_runs(walled):
    return "%d good run%s" % (len(walled), "" if len(walled) == 1 else "s")


def compared_samples(rows):
    """compare's samples of the stonewall rate: {(count, size, phase
    index): [rate]} of the good runs that reached the limit."""
    points = {}
    for row in rows:
        if row["status"] == "ok" and row.get(RATE_FIELD):
            key = (int(row["count"]), int(row["size"]),
                   phases.index(row["phase"]))
            points.setdefault(key, []).append(float(row[RATE_FIELD]))
    return points


# With --stonewall the banner's count is the most the ranks make, and
# says so ("at most"), as the small-mpi of 1.3 did not.
AT_MOST = "at most "


def recorded_seconds(mpi):
    """The --stonewall the sweep recorded, None where it did not."""
    return mpi.get("stonewall") if isinstance(mpi, dict) else None


class StonewallFeature(Feature):
    NAME = "stonewall"
    SINCE = 5
    RAW_FIELDS = RAW_FIELDS
    SUMMARY_FIELDS = dict([("stonewall_runs", "integer")] + [
        (field, "decimal") for field in SUMMARY_FIELDS[1:]])
    OPTIONS = ("stonewall",)
    FIGURE = Figure(UNIT, NOTE, higher_is_better=True)

    def add_arguments(self, parser):
        parser.add_argument("--stonewall", type=seconds_value,
                            metavar="SECONDS",
                            help="with --mpi: each rank starts no new file "
                            "of the create phase after SECONDS, then all "
                            "make as many as the busiest one (see "
                            "small-mpi); the count is then the most a rank "
                            "makes")

    def settings(self, args):
        return {"stonewall": args.stonewall}

    def record(self, options):
        # Recorded where given, so that --resume keeps it.
        return {"stonewall": options["stonewall"]} if options["stonewall"] \
            else {}

    def recorded(self, mpi):
        return {"stonewall": mpi.get("stonewall")}

    def refuse_resume(self, args, mpi, out):
        refuse_other_seconds(args, mpi, out, "stonewall")

    def plan_lines(self, settings):
        seconds = settings.options["stonewall"]
        return [plan_line(seconds)] if seconds else []

    def words(self, job):
        seconds = job.options.get("stonewall")
        return ["--stonewall", seconds_text(seconds)] if seconds else []

    def files_made(self, job, stdout, ranks):
        if not job.options.get("stonewall"):
            return None
        return expected(stdout, job.count, ranks)[1]

    def banner_words(self, job):
        return "(?:" + re.escape(AT_MOST) + ")?" \
            if job.options.get("stonewall") else ""

    def expected_lines(self, printed):
        if not printed.job.options.get("stonewall"):
            return []
        return [("bound", "stonewall", expected(
            printed.stdout, printed.job.count, printed.ranks)[0])]

    def take(self, printed, named, run):
        run.stonewall = None
        if "stonewall" not in named:
            return ""
        run.stonewall, message = figures(named["stonewall"][0],
                                         printed.job.count, printed.ranks)
        return message

    def raw_fields(self, job, run, phase):
        return raw_fields(run, phase)

    def summary_fields(self, good):
        return summary_fields(good)

    def count_lines(self, rows, mpi):
        line = summary_line(rows, recorded_seconds(mpi))
        return [line] if line else []

    def table_columns(self, rows):
        made = made_by_point(rows)
        if not made:
            return []

        def cell(row):
            point = (row["count"], row["size"])
            return span_text(*made[point], "-") if point in made else ""
        # Where a limit applies the count is the most a rank makes.
        return [("count", "made", cell)]

    def count_is_bound(self, rows, mpi):
        return bool(walled_runs(rows) or recorded_seconds(mpi))

    def page_sentences(self, rows, mpi):
        sentence = made_sentence(rows, recorded_seconds(mpi))
        # The sentence tells the limit the record holds.
        return ([sentence], ("stonewall",)) if sentence else ([], ())

    def compared_samples(self, rows):
        return compared_samples(rows)


FEATURE = StonewallFeature()
