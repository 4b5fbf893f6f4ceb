"""small-mpi's cache step in a sweep: the options that ask for its mode
(--cache, and --flush-dir where the flush file goes; the mode is the
sweep's, mpi_cache), the first line that says it ("cache: evict", or the
flush file's prompt), and its evidence: after each step between two
phases, small-mpi prints the pages of the test files cached before it and
after it, summed over the ranks,

    cache read: evict, 40 files, 40 pages cached before, 0 after
    cache delete: evict, 40 files, 40 pages cached before, 0 after, 2 not
        known

(the second on one line), and, where a node's files are on a tmpfs or
ramfs, in the modes that drop, or where in flush-file mode a step evicted
none of the pages it found cached, a note as its last line; parsed
strictly. The evidence goes into the rows of the phase that follows the
step (cache_files, pages_before, pages_after, files_not_known); a run
that left more than 1 % of the pages cached is flagged "not-evicted",
and the summary says, per phase, what the steps left cached."""

import dataclasses
import re
import statistics

from ..output import PROMPT
from ..phases import of_rows, with_cache_step
from .feature import Feature

# What raw.csv keeps of a phase's evidence, empty for creat and for small.
RAW_FIELDS = ("cache_files", "pages_before", "pages_after",
              "files_not_known")
# A run left its files in the cache when more than this part of their
# pages were still cached after the drop.
NOT_EVICTED_PART = 0.01
# The last line where a node kept the files in memory whatever was done.
IN_MEMORY_NOTE = ("note: the test files are on a tmpfs, which keeps files "
                  "in memory only: their pages stay cached whatever is done")
# Or, in flush-file mode, where a step between the phases dropped none of
# the test files' pages it found cached.
EVICTED_NOTHING_NOTE = ("note: the flush file evicted nothing: the page "
                        "cache holds it and the test files together "
                        "(--cache evict drops the files' pages)")


@dataclasses.dataclass
class Evidence:
    """Rank 0's line on the files of a phase before it: how many, and how
    many of their pages were cached before the drop and after it, summed
    over the ranks; not_known: the files whose pages could not be
    counted."""
    files: int
    before: int
    after: int
    not_known: int


def first_line(mode):
    """The pattern of small-mpi's line that says its mode: the flush
    file's prompt, done, in flush-file mode."""
    if mode == "flush-file":
        return re.escape(PROMPT + "done.")
    return re.escape("cache: " + mode)


def cache_line(phase, mode, files):
    return (re.escape("cache %s: %s, %d files, " % (phase, mode, files)) +
            r"([0-9]+) pages cached before, ([0-9]+) after"
            r"(?:, ([1-9][0-9]*) not known)?")


def evidence(match, files):
    before, after, not_known = match.groups()
    return Evidence(files, int(before), int(after), int(not_known or 0))


def raw_fields(run, phase):
    """The evidence columns of a phase's row: empty for the create phase,
    which no drop precedes."""
    seen = run.cache.get(phase) if run else None
    if seen is None:
        return dict.fromkeys(RAW_FIELDS, "")
    return {"cache_files": str(seen.files), "pages_before": str(seen.before),
            "pages_after": str(seen.after),
            "files_not_known": str(seen.not_known)}


def summary_fields(rows):
    """The summary's median of each evidence column over a point and
    phase's good runs: a whole number where it is one, else to a half;
    empty where no run has it."""
    fields = {}
    for field in RAW_FIELDS:
        values = [int(row[field]) for row in rows if row[field] != ""]
        if not values:
            fields[field] = ""
            continue
        median = statistics.median(values)
        fields[field] = "%d" % median if median == int(median) else \
            "%.1f" % median
    return fields


def still_cached(row):
    """Whether a row's run left more than NOT_EVICTED_PART of its pages in
    the cache after evict or flush-file's drop."""
    if row.get("cache") not in ("evict", "flush-file") or \
            row.get("pages_after", "") == "":
        return False
    return int(row["pages_after"]) > NOT_EVICTED_PART * int(
        row["pages_before"])


def evict_flags(rows):
    """The flags of a point and phase's runs: not-evicted where one of
    them left its files in the cache."""
    return ["not-evicted"] if any(still_cached(row) for row in rows) else []


def evidence_lines(rows):
    """A line per phase that follows a drop, over every run of a mode that
    drops: the pages still cached after it, of those cached before, and
    the files not known; none for a sweep without evidence."""
    modes = [mode for mode in ("evict", "flush-file")
             if any(row["cache"] == mode and row["pages_after"]
                    for row in rows)]
    lines = []
    for mode in modes:
        for phase in with_cache_step(each.name for each in of_rows(rows)):
            runs = [row for row in rows if row["cache"] == mode and
                    row["phase"] == phase and row["pages_after"]]
            before = sum(int(row["pages_before"]) for row in runs)
            after = sum(int(row["pages_after"]) for row in runs)
            not_known = sum(int(row["files_not_known"]) for row in runs)
            flagged = sum(still_cached(row) for row in runs)
            text = "before the %s phase: %d of %d pages still cached " \
                "after the drop, over %d run%s" % (
                    phase, after, before, len(runs),
                    "" if len(runs) == 1 else "s")
            if len(modes) > 1:
                text = "%s, %s" % (mode, text)
            if flagged:
                text += ", %d of them not-evicted" % flagged
            if not_known:
                text += "; %d files not known" % not_known
            lines.append(text)
    return lines


class EvidenceFeature(Feature):
    # run.cache: the evidence of each step, by the phase after it.
    NAME = "cache"
    SINCE = 3
    RAW_FIELDS = RAW_FIELDS
    SUMMARY_FIELDS = dict.fromkeys(RAW_FIELDS, "count")

    def words(self, job):
        flush_dir = job.options.get("flush_dir")
        return (["--flush-dir", flush_dir] if flush_dir else []) + [
            "--cache", job.mode]

    def expected_lines(self, printed):
        job, stdout = printed.job, printed.stdout
        lines = [("cache", "cache mode", first_line(job.mode))]
        lines += [("steps", "cache " + phase,
                   cache_line(phase, job.mode, printed.files))
                  for phase in with_cache_step(job.phases)]
        if job.mode != "warm" and stdout.endswith(
                "\n" + IN_MEMORY_NOTE + "\n"):
            lines.append(("notes", "in memory", re.escape(IN_MEMORY_NOTE)))
        elif job.mode == "flush-file" and stdout.endswith(
                "\n" + EVICTED_NOTHING_NOTE + "\n"):
            lines.append(("notes", "evicted nothing",
                          re.escape(EVICTED_NOTHING_NOTE)))
        return lines

    def take(self, printed, named, run):
        run.cache = {phase: evidence(named["cache " + phase][0],
                                     printed.files)
                     for phase in with_cache_step(printed.job.phases)}
        for phase, seen in run.cache.items():
            if seen.not_known > seen.files:
                return "more files not known than files: " + \
                    named["cache " + phase][0].group(0)
        return ""

    def raw_fields(self, job, run, phase):
        return raw_fields(run, phase)

    def summary_fields(self, good):
        return summary_fields(good)

    def flags(self, rows):
        return evict_flags(rows)

    def trust_lines(self, rows):
        return evidence_lines(rows)


FEATURE = EvidenceFeature()
