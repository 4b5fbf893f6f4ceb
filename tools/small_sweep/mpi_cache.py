"""The cache mode of small-mpi's runs. small-mpi drops its own files from
the page cache of every node between the phases, so runs under --mpi need
no control group (which would reach this machine only):

    --cache auto, cold   evict: each rank drops the pages of the files that
                         the phase before touched (the default)
    --cache warm         warm: nothing between the phases
    --cache flush-file   flush-file: a 1.6 GB scratch file per node, read
                         between the phases; --flush-dir says where, and
                         alone implies this mode

small-mpi's evidence, the pages of the files cached before each drop and
after it, goes into the rows of the phase that follows it; a run that
left more than 1 % of them cached is flagged "not-evicted"."""

import statistics

from . import SweepError
from .phases import with_cache_step
from .space import FLUSH_FILE_BYTES

MODE_OF = {"auto": "evict", "cold": "evict", "warm": "warm",
           "flush-file": "flush-file"}
# What raw.csv keeps of a phase's evidence, empty for creat and for small.
RAW_FIELDS = ("cache_files", "pages_before", "pages_after",
              "files_not_known")
# A run left its files in the cache when more than this part of their
# pages were still cached after the drop.
NOT_EVICTED_PART = 0.01
FLUSH_GB = FLUSH_FILE_BYTES / 1e9
TITLES = {
    "evict": "cold reads: page cache dropped per file (evict)",
    "flush-file": "reads after a %.1f GB flush file per node (flush-file): "
    "from memory where it holds both" % FLUSH_GB,
}


def check_options(cache, cache_limit, flush_dir, mpi):
    """Refuses the cache options that do not go together with --mpi, or
    without it."""
    if cache == "flush-file" and not mpi:
        raise SweepError("--cache flush-file is a mode of small-mpi: give "
                         "--mpi")
    if not mpi:
        return
    if cache_limit is not None:
        raise SweepError("--cache-limit is the limit of a control group, "
                         "which runs of small-mpi do not use: it drops "
                         "its own files from the cache")
    if flush_dir is not None and cache not in (None, "flush-file"):
        raise SweepError("--flush-dir is where --cache flush-file writes "
                         "each node's scratch file: give it with "
                         "--cache flush-file or no --cache")


def small_mpi_mode(cache, flush_dir):
    """small-mpi's --cache for the sweep's: --flush-dir alone implies
    flush-file; a mode recorded by a sweep is its own."""
    if cache in (None, "auto") and flush_dir:
        return "flush-file"
    return MODE_OF.get(cache or "auto", cache)


def small_mpi_options(mode, flush_dir, latency):
    """small-mpi's options for a run in mode."""
    options = ["--flush-dir", flush_dir] if flush_dir else []
    return options + ["--cache", mode] + (["--latency"] if latency else [])


def trial_mode(mode):
    """The mode of the trial run with no files, which makes no flush
    file: warm where the sweep's runs make one."""
    return "warm" if mode == "flush-file" else mode


def title(mode):
    return TITLES.get(mode)


class MpiCache:
    """The sweep's choice for small-mpi, with the interface of
    cache.Cache: no run has a control group."""
    limit = None
    way = None

    def __init__(self, mode, note=None):
        self.mode = mode
        self.note = note

    def line(self):
        if self.note:
            # On a tmpfs the mode's own title would promise cold reads.
            return "not cold: %s; small-mpi still runs --cache %s" % (
                self.note, self.mode)
        if self.mode == "evict":
            text = ("%s: each rank drops the pages of its files from its "
                    "node's cache between the phases" % TITLES["evict"])
        elif self.mode == "flush-file":
            text = TITLES["flush-file"]
        else:
            text = "warm: reads may come from memory, as asked with " \
                "--cache warm"
        return text

    def record(self):
        return {"mode": self.mode}

    def run_group(self, order):
        return None

    def finish(self):
        pass


def choose(cache, flush_dir, directory, file_system):
    """small-mpi's mode for the sweep. On a tmpfs or ramfs, which keep
    their files in memory whatever is done, cold is refused and auto says
    that the runs will be flagged."""
    mode = small_mpi_mode(cache, flush_dir)
    note = None
    if file_system in ("tmpfs", "ramfs") and mode != "warm":
        reason = "%s is on a %s, which keeps its files in memory" % (
            directory, file_system)
        if cache == "cold":
            raise SweepError("--cache cold: " + reason)
        note = reason + ": its runs will be flagged not-evicted"
    return MpiCache(mode, note)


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
        for phase in with_cache_step():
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
