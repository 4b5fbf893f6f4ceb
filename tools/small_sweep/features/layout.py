"""The layout of small-mpi's files in a sweep: --shared (one tree for all
ranks, rank R's file I beside every other rank's file I), --dirs (the
directories the files are dealt over) and --verify (every file read is
checked byte for byte); passed on, recorded, kept on resume, said in the
plan and the chart's title; small-mpi's lines on them,

    layout: shared, 7 directories
    verify: every file read is checked byte for byte

(the first printed by every small-mpi since --shared, the second with
--verify) parsed strictly; and raw.csv's columns of them in every row:
the layout (per-rank or shared), the directories and whether the files
read were checked (yes or no)."""

import argparse
import dataclasses
import re

from .. import SweepError
from .feature import Feature

# small-mpi's --dirs: its default, small's, and the most it takes.
DEFAULT_DIRS = 100
MAX_DIRS = 100000
LAYOUT_WORDS = {"per-rank": "a directory per rank", "shared": "shared"}
LAYOUT_LINE = (r"layout: (a directory per rank|shared), ([1-9][0-9]*) "
               r"director(?:y|ies)")
VERIFY_LINE = "verify: every file read is checked byte for byte"


def dirs_count(text):
    if not text.isdigit() or not 1 <= int(text) <= MAX_DIRS:
        raise argparse.ArgumentTypeError("must be a whole number from 1 to "
                                         "%d: %r" % (MAX_DIRS, text))
    return int(text)


def layout_line(shared, dirs):
    """The layout line of a run; "1 directory" where there is one."""
    dirs = dirs or DEFAULT_DIRS
    return re.escape("layout: %s, %d director%s" % (
        LAYOUT_WORDS["shared" if shared else "per-rank"], dirs,
        "y" if dirs == 1 else "ies"))


def layout_of(options):
    """The layout as the sweep records it: {"layout": "shared" or
    "per-rank", "dirs": K, "verify": bool}."""
    return {"layout": "shared" if options["shared"] else "per-rank",
            "dirs": options["dirs"] or DEFAULT_DIRS,
            "verify": options["verify"]}


@dataclasses.dataclass
class Layout:
    """Where the ranks put their files, as small-mpi said: "per-rank" (a
    directory per rank) or "shared" (one directory for all), the number
    of directories in it, and whether every file read was checked byte
    for byte."""
    layout: str
    dirs: int
    verify: bool


class LayoutFeature(Feature):
    NAME = "layout"
    SINCE = 4
    RAW_FIELDS = ("layout", "dirs", "verify")
    OPTIONS = ("shared", "dirs", "verify")
    # A sweep of small-mpi before --shared ran its files so.
    RECORD_BEFORE = {"layout": "per-rank", "dirs": DEFAULT_DIRS,
                     "verify": False}

    def add_arguments(self, parser):
        parser.add_argument("--shared", action="store_true", default=None,
                            help="with --mpi: every rank works in one "
                            "shared tree, its file I in the directory of "
                            "every other rank's file I (see small-mpi)")
        parser.add_argument("--dirs", type=dirs_count, metavar="K",
                            help="with --mpi: the directories the files are "
                            "dealt over, 1 to %d (default: %d)" % (
                                MAX_DIRS, DEFAULT_DIRS))
        parser.add_argument("--verify", action="store_true", default=None,
                            help="with --mpi: every file read is checked "
                            "byte for byte against what was written")

    def settings(self, args):
        return {"shared": bool(args.shared), "dirs": args.dirs,
                "verify": bool(args.verify)}

    def record(self, options):
        return layout_of(options)

    def recorded(self, mpi):
        return {"shared": mpi.get("layout") == "shared",
                "dirs": mpi.get("dirs"), "verify": mpi.get("verify", False)}

    def refuse_resume(self, args, mpi, out):
        """--shared, --dirs and --verify as the sweep recorded them (a sweep
        of small-mpi before them: a directory per rank, 100 directories,
        no check), or not given."""
        if not mpi:
            for option in self.OPTIONS:
                if getattr(args, option) is not None:
                    raise SweepError("%s was swept with small: --%s is an "
                                     "option of small-mpi; resume it "
                                     "without it" % (out, option))
            return
        recorded = dict(self.RECORD_BEFORE, **{
            key: mpi[key] for key in self.RECORD_BEFORE if key in mpi})
        if args.shared and recorded["layout"] != "shared":
            raise SweepError("%s was swept with a directory per rank: resume "
                             "it without --shared" % out)
        if args.dirs is not None and args.dirs != recorded["dirs"]:
            raise SweepError("%s was swept with --dirs %d: resume it with the "
                             "same or without --dirs" % (out,
                                                         recorded["dirs"]))
        if args.verify and not recorded["verify"]:
            raise SweepError("%s was swept without --verify: resume it "
                             "without it" % out)

    def plan_lines(self, settings):
        options = settings.options
        if not (options["shared"] or options["dirs"] or options["verify"]):
            return []
        dirs = layout_of(options)["dirs"]
        return ["layout: %s, %d director%s%s" % (
            "shared" if options["shared"] else "a directory per rank", dirs,
            "y" if dirs == 1 else "ies",
            "; every file read is checked byte for byte"
            if options["verify"] else "")]

    def words(self, job):
        options = job.options
        return ((["--shared"] if options.get("shared") else []) +
                (["--dirs", str(options["dirs"])] if options.get("dirs")
                 else []) + (["--verify"] if options.get("verify") else []))

    def expected_lines(self, printed):
        """The layout line where --shared, --dirs or --verify was given, or
        where small-mpi printed one (as every small-mpi since --shared
        does); the verify line with --verify."""
        options = printed.job.options
        if not (options.get("shared") or options.get("dirs") or
                options.get("verify") or printed.holds(LAYOUT_LINE)):
            return []
        return [("files", "layout", layout_line(options.get("shared"),
                                                options.get("dirs")))] + (
            [("files", "verify", re.escape(VERIFY_LINE))]
            if options.get("verify") else [])

    def take(self, printed, named, run):
        options = printed.job.options
        run.layout = Layout("shared" if options.get("shared") else
                            "per-rank", options.get("dirs") or DEFAULT_DIRS,
                            "verify" in named) if "layout" in named else None
        return ""

    def raw_fields(self, job, run, phase):
        layout = layout_of(job.options)
        return {"layout": layout["layout"], "dirs": str(layout["dirs"]),
                "verify": "yes" if layout["verify"] else "no"}

    def title_text(self, mpi, rows):
        """", shared, 7 directories, verified" from the layout the sweep
        recorded, else from its rows; nothing where neither tells (a
        sweep of small-mpi before --shared)."""
        layouts = {(row["layout"], row["dirs"], row["verify"])
                   for row in rows if row.get("layout")}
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


FEATURE = LayoutFeature()
