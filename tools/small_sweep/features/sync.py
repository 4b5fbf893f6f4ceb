"""small-mpi's --sync in a sweep: how the create phase makes its files
durable, per-file (an fsync per file, small's, the default), phase (one
syncfs per rank after its last file) or none; passed on where given,
recorded as sweep.mpi's sync where given (a sweep that recorded none
synced every file), kept on resume, said in the plan and the chart's title; small-mpi's line
right after its cache line where it is not the default,

    sync: phase

parsed strictly; and raw.csv's column of it in every row."""

import re

from .feature import Feature, refuse_other_word

MODES = ("per-file", "phase", "none")
DEFAULT = MODES[0]
WORDS = {"per-file": "an fsync per file",
         "phase": "one syncfs per rank after its last file",
         "none": "no sync"}


class SyncFeature(Feature):
    NAME = "sync"
    SINCE = 6
    RAW_FIELDS = ("sync",)
    OPTIONS = ("sync",)
    RECORD_BEFORE = {"sync": DEFAULT}

    def add_arguments(self, parser):
        parser.add_argument("--sync", choices=MODES,
                            help="with --mpi: how the create phase makes its "
                            "files durable: per-file, an fsync per file "
                            "(the default); phase, one syncfs per rank after "
                            "its last file; none (see small-mpi)")

    def settings(self, args):
        return {"sync": args.sync}

    def record(self, options):
        mode = options.get("sync")
        return {"sync": mode} if mode else {}

    def recorded(self, mpi):
        mode = mpi.get("sync", DEFAULT)
        return {"sync": None if mode == DEFAULT else mode}

    def refuse_resume(self, args, mpi, out):
        refuse_other_word(args, mpi, out, "sync", DEFAULT)

    def plan_lines(self, settings):
        mode = settings.options["sync"]
        return ["sync: %s, %s" % (mode, WORDS[mode])] if mode else []

    def words(self, job):
        mode = job.options.get("sync")
        return ["--sync", mode] if mode else []

    def expected_lines(self, printed):
        mode = printed.job.options.get("sync") or DEFAULT
        return [] if mode == DEFAULT else [
            ("cache", "sync", re.escape("sync: " + mode))]

    def raw_fields(self, job, run, phase):
        return {"sync": job.options.get("sync") or DEFAULT}

    def title_text(self, mpi, rows):
        mode = mpi.get("sync", DEFAULT)
        return "" if mode == DEFAULT else ", sync " + mode


FEATURE = SyncFeature()
