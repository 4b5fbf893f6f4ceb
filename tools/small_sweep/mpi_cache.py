"""The cache mode of small-mpi's runs, as cache.py is small's. small-mpi
drops its own files from the page cache of every node between the phases,
so runs under --mpi need no control group (which would reach this machine
only):

    --cache auto, cold   evict: each rank drops the pages of the files that
                         the phase before touched (the default)
    --cache warm         warm: nothing between the phases
    --cache flush-file   flush-file: a 1.6 GB scratch file per node, read
                         between the phases; --flush-dir says where, and
                         alone implies this mode

The options that ask small-mpi for its mode, the line that says it and
the evidence of each step, the pages of the files cached before it and
after, are a feature of the sweep (features/evidence)."""

from . import SweepError
from .space import FLUSH_FILE_BYTES

MODE_OF = {"auto": "evict", "cold": "evict", "warm": "warm",
           "flush-file": "flush-file"}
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
