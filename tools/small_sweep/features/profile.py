"""small-mpi's --profile in a sweep: a recipe (easy, hard) that sets the
options a published benchmark runs with, where they are not given;
passed on, recorded as sweep.mpi's profile with the options it set
(profile_set; the options themselves are recorded as the runs made
them), kept on resume, said in the plan and the chart's title.
small-mpi's lines of it,

    profile: easy: --phases creat,stat,delete --sync phase --shift 1 --dirs 1
    note: --profile hard's files are 3901 bytes, these are 4096
    score easy: creat 12.345 stat 456.789 delete 23.456 kIOPS, geometric
        mean 50.123 kIOPS

(the first before the layout line, naming in the order of small-mpi's
--help the options the profile set; the note before the banner where
the size is not the recipe's; the score, on one line, after the last rate
line: each phase's files, or entries, per second over 1000) parsed
strictly, a geometric mean outside its phases' figures refused; raw.csv's
columns of the profile and the run's geometric mean (score_kiops, the
same in every row of a run), its median per point in the summary and the
printed table, and compare's rows of it."""

import dataclasses
import math
import re

from .. import phases
from .feature import Feature, Figure, refuse_other_word
from .latency import median_text


@dataclasses.dataclass(frozen=True)
class Profile:
    """A recipe: its name, the size of its files, and the options it sets,
    (name, value) in the order of small-mpi's --help."""
    name: str
    size: int
    options: tuple


PROFILES = {profile.name: profile for profile in (
    Profile("easy", 0, (("phases", ("creat", "stat", "delete")),
                        ("sync", "phase"), ("shift", 1), ("dirs", 1))),
    Profile("hard", 3901, (("phases", ("creat", "stat", "read", "delete")),
                           ("sync", "phase"), ("shift", 1), ("shared", True),
                           ("dirs", 1), ("verify", True))),
)}
# Each option's value where it was not given, as the sweep holds it.
NOT_GIVEN = {"phases": None, "sync": None, "shift": 0, "shared": False,
             "dirs": None, "verify": False}
FIELD = "score_kiops"
KIOPS = r"([0-9]+\.[0-9]{3}|inf|nan)"
UNIT = "score kIOPS"
NOTE = ("%s: the geometric mean of a --profile run's phases, each its "
        "files (or entries) per second over 1000; a figure of the run, "
        "shown with %s" % (UNIT, phases.CREATE.name))


def option_words(name, value):
    """An option as small-mpi takes it: --phases creat,stat,delete,
    --shared."""
    flag = "--" + name
    if value is True:
        return [flag]
    return [flag, ",".join(value) if isinstance(value, tuple)
            else str(value)]


def profile_line(profile, names):
    """The profile line, naming the options of names it set."""
    words = [word for name, value in profile.options if name in names
             for word in option_words(name, value)]
    # Where every option it sets was given, it sets none.
    return "profile: %s: %s" % (profile.name, " ".join(words) or
                                "(all given)")


def score_line(profile, names):
    """The pattern of the score line of a run of the phases of names; its
    groups are each phase's figure, then the mean."""
    return re.escape("score %s: " % profile.name) + " ".join(
        re.escape(name) + " " + KIOPS for name in names) + re.escape(
        " kIOPS, geometric mean ") + KIOPS + re.escape(" kIOPS")


def size_note(profile, size):
    return "note: --profile %s's files are %d bytes, these are %d" % (
        profile.name, profile.size, size)


def mean_fits(parts, mean):
    """Whether a geometric mean lies within its parts (as printed, to a
    thousandth), where all are finite."""
    values = [float(text) for text in parts + [mean]]
    if not all(math.isfinite(value) for value in values):
        return True
    return min(values[:-1]) - 0.0005 <= values[-1] <= max(values[:-1]) + \
        0.0005


@dataclasses.dataclass
class Score:
    """A run's score line: each phase's figure and the geometric mean, in
    thousands of operations per second, as printed."""
    parts: dict
    mean: str


class ProfileFeature(Feature):
    # run.profile: its Score, None without --profile.
    NAME = "profile"
    SINCE = 6
    RAW_FIELDS = ("profile", FIELD)
    SUMMARY_FIELDS = {FIELD: "decimal"}
    OPTIONS = ("profile",)
    FIGURE = Figure(UNIT, NOTE, higher_is_better=True)

    def add_arguments(self, parser):
        parser.add_argument("--profile", choices=sorted(PROFILES),
                            help="with --mpi: a recipe of small-mpi's, which "
                            "sets the options a published benchmark runs "
                            "with where they are not given, and prints its "
                            "score (see small-mpi)")

    def settings(self, args):
        return {"profile": args.profile}

    def job_options(self, given):
        if not given.get("profile"):
            return {}
        profile = PROFILES[given["profile"]]
        chosen = {name: value for name, value in profile.options
                  if not given.get(name)}
        return dict(chosen, profile_set=tuple(chosen))

    def as_given(self, options, mpi):
        options = dict(options)
        for name in mpi.get("profile_set", ()):
            options[name] = NOT_GIVEN[name]
        return options

    def record(self, options):
        if not options.get("profile"):
            return {}
        return {"profile": options["profile"],
                "profile_set": list(options["profile_set"])}

    def recorded(self, mpi):
        return {"profile": mpi.get("profile")}

    def refuse_resume(self, args, mpi, out):
        refuse_other_word(args, mpi, out, "profile", None)

    def plan_lines(self, settings):
        name = settings.options["profile"]
        if not name:
            return []
        profile = PROFILES[name]
        line = profile_line(profile, settings.run_options()["profile_set"])
        others = [str(size) for size in settings.sizes
                  if size != profile.size]
        return [line + ("; the recipe's files are %d bytes, not %s" % (
            profile.size, phases.listed(others)) if others else "")]

    def words(self, job):
        name = job.options.get("profile")
        return ["--profile", name] if name else []

    def expected_lines(self, printed):
        job = printed.job
        name = job.options.get("profile")
        if not name:
            return []
        profile = PROFILES[name]
        lines = [("profile", "profile", re.escape(profile_line(
            profile, job.options["profile_set"]))),
            ("score", "score", score_line(profile, job.phases))]
        if job.size != profile.size:
            lines.append(("shift", "profile size",
                          re.escape(size_note(profile, job.size))))
        return lines

    def take(self, printed, named, run):
        run.profile = None
        if not printed.job.options.get("profile"):
            return ""
        match = named["score"][0]
        parts = list(match.groups()[:-1])
        if not mean_fits(parts, match.groups()[-1]):
            return "a geometric mean outside its phases' figures: " + \
                match.group(0)
        run.profile = Score(dict(zip(printed.job.phases, parts)),
                            match.groups()[-1])
        return ""

    def raw_fields(self, job, run, phase):
        score = run.profile if run else None
        return {"profile": job.options.get("profile") or "",
                FIELD: score.mean if score else ""}

    def summary_fields(self, good):
        return {FIELD: median_text(good, FIELD)}

    def table_columns(self, rows):
        if not any(row.get(FIELD) for row in rows):
            return []
        return [("phase", "score kIOPS",
                 lambda row: row[FIELD] and "%.3f" % float(row[FIELD]))]

    def title_text(self, mpi, rows):
        return ", profile %s" % mpi["profile"] if mpi.get("profile") else ""

    def compared_samples(self, rows):
        points = {}
        for row in rows:
            if row["status"] == "ok" and row.get(FIELD) and \
                    row["phase"] == phases.CREATE.name:
                key = (int(row["count"]), int(row["size"]),
                       phases.index(row["phase"]))
                points.setdefault(key, []).append(float(row[FIELD]))
        return points


FEATURE = ProfileFeature()

