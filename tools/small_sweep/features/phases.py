"""small-mpi's --phases in a sweep: the phases of every run, in order,
checked as small-mpi checks them (creat first, delete last, each at most
once, every name one of the table of phases), passed on, recorded as
sweep.mpi's phases where given (a sweep that recorded none made the
default ones), kept on resume and said in the plan (the chart's key
names them). The phases a run makes then set its rate, ranks, latency
and evidence lines, its rows of raw.csv and summary.csv, its curves and
its rows in compare (mpi_lines.Job.phases); the option has no column of
its own, as a run's rows are its phases."""

import argparse

from .. import phases
from .feature import Feature, refuse_other_word

FIRST, LAST = phases.CREATE.name, "delete"


def phases_list(text):
    """The phases of --phases LIST, refused as small-mpi refuses them."""
    names = text.split(",")
    for name in names:
        if name not in phases.NAMES:
            raise argparse.ArgumentTypeError(
                "%r is none of %s" % (name, ", ".join(phases.NAMES)))
        if names.count(name) > 1:
            raise argparse.ArgumentTypeError("%s is named twice" % name)
    if names[0] != FIRST or names[-1] != LAST:
        raise argparse.ArgumentTypeError(
            "%s must come first and %s last: %r" % (FIRST, LAST, text))
    return tuple(names)


class PhasesFeature(Feature):
    NAME = "phases"
    OPTIONS = ("phases",)
    RECORD_BEFORE = {"phases": list(phases.DEFAULT)}

    def add_arguments(self, parser):
        parser.add_argument("--phases", type=phases_list, metavar="LIST",
                            help="with --mpi: the phases of every run, in "
                            "order, parted by commas: %s first and %s last, "
                            "between them any of %s, each at most once "
                            "(default: %s)" % (
                                FIRST, LAST, phases.listed(
                                    name for name in phases.NAMES
                                    if name not in (FIRST, LAST)),
                                ",".join(phases.DEFAULT)))

    def settings(self, args):
        return {"phases": args.phases}

    def job_phases(self, options):
        return tuple(options["phases"]) if options.get("phases") else None

    def record(self, options):
        names = options.get("phases")
        return {"phases": list(names)} if names else {}

    def recorded(self, mpi):
        names = tuple(mpi.get("phases", phases.DEFAULT))
        return {"phases": None if names == phases.DEFAULT else names}

    def refuse_resume(self, args, mpi, out):
        refuse_other_word(args, mpi, out, "phases", phases.DEFAULT)

    def plan_lines(self, settings):
        names = settings.options["phases"]
        return ["phases: %s" % ",".join(names)] if names else []

    def words(self, job):
        names = job.options.get("phases")
        return ["--phases", ",".join(names)] if names else []


FEATURE = PhasesFeature()
