"""Cold and warm runs. The scratch file pushes a run's test files out of
the page cache only when the cache cannot hold both; on a machine with more
memory than that, reads come from memory. A cold run is one in a memory
control group of its own (cgroups) whose limit is smaller than the scratch
file: its page cache is charged to the group, and reading the scratch file
evicts the test files.

    --cache auto   cold where a group can be made here, else warm, saying
                   why (the default)
    --cache cold   cold, or refused before the first run with the reasons
    --cache warm   as small is run by hand

A point whose files do not fit under the limit with room to spare still
runs, but its create phase evicts its own files as it goes; it is warned
about and flagged "pressure". A cold run whose group never reached its
limit evicted nothing, and its point is flagged "not-evicted"."""

import re

from . import SweepError
from .cgroups import candidate_ways, choose_way, orphans, remove_orphans
from .mpi_cache import title as mpi_title
from .space import FLUSH_FILE_BYTES

DEFAULT_LIMIT = 512 * 2**20
# small itself needs about 1.5 MiB, and room for the pages it writes: under
# 1 MiB it was killed here, under 4 MiB a run took twice as long as at
# 64 MiB.
MINIMUM_LIMIT = 16 * 2**20
PAGE_BYTES = 4096
# What the file system keeps in memory per file beyond its data pages
# (inode, dentry): about 2.4 kB on ext4 here, measured in a group's usage
# after creating 20,000 files.
PER_FILE_BYTES = 3072
UNITS = {"": 1, "K": 2**10, "M": 2**20, "G": 2**30}
ASKED = "--cache warm"


def parse_limit(text):
    """SIZE: bytes, or a whole number with K, M or G (powers of 1024)."""
    match = re.fullmatch(r"([0-9]+)([KMG]?)", text.strip().upper())
    if not match:
        raise ValueError("%r is not a size: give bytes, or a number with K, "
                         "M or G" % text)
    limit = int(match.group(1)) * UNITS[match.group(2)]
    if limit >= FLUSH_FILE_BYTES:
        raise ValueError("%s is not below the 1.6 GB scratch file, so "
                         "reading it could evict nothing" % text)
    if limit < MINIMUM_LIMIT:
        raise ValueError("%s is too little for small itself to run; give at "
                         "least 16M" % text)
    return limit


def mebibytes(limit):
    return "%g MiB" % (limit / 2**20)


def title(mode, limit):
    """The line the summary and the chart carry; small-mpi's modes that
    drop its files have their own (mpi_cache)."""
    if mpi_title(mode):
        return mpi_title(mode)
    if mode == "cold":
        return "cold reads: page cache limited to %s" % mebibytes(limit)
    return "warm: reads may come from memory"


def file_bytes(count, size):
    """What count files of size bytes keep in memory: their data in whole
    pages, and what the file system keeps per file."""
    pages = -(-size // PAGE_BYTES)
    return count * (pages * PAGE_BYTES + PER_FILE_BYTES)


def fits(count, size, limit):
    """Room to spare: the files take at most half the limit."""
    return file_bytes(count, size) <= limit // 2


def most_that_fit(size, limit):
    return (limit // 2) // (-(-size // PAGE_BYTES) * PAGE_BYTES +
                            PER_FILE_BYTES)


class Cache:
    """The sweep's choice: the mode, the limit of a cold run's group and
    the way the groups are made, or why the runs are warm."""

    def __init__(self, mode, limit=None, way=None, reason=None):
        self.mode = mode
        self.limit = limit
        self.way = way
        self.reason = reason

    def line(self):
        if self.mode == "cold":
            return "%s, each run in a memory control group of its own (%s)" \
                % (title("cold", self.limit), self.way.name)
        if self.reason == ASKED:
            return "%s, as asked with --cache warm" % title("warm", None)
        return "%s: %s" % (title("warm", None), self.reason)

    def record(self):
        """What environment.json keeps of it."""
        if self.mode == "cold":
            return {"mode": "cold", "limit_bytes": self.limit,
                    "way": self.way.name}
        return {"mode": "warm", "reason": self.reason}

    def run_group(self, order):
        return self.way.run_group(order) if self.mode == "cold" else None

    def finish(self):
        if self.way is not None:
            self.way.finish()
            self.way = None


def remove_orphan_groups(ways, say, dry_run=False):
    """The groups that sweeps killed outright left below this sweep's own
    group go before anything else, each said; a dry run only says them, as
    it changes nothing."""
    for way, _ in ways:
        own = getattr(way, "own", None)
        if own is None:
            continue
        if dry_run:
            for path in orphans(own):
                say("the control group %s was left by a sweep that no "
                    "longer runs; a sweep that is no dry run removes it" %
                    path)
            continue
        removed, kept = remove_orphans(own)
        for path in removed:
            say("removed the control group %s, left by a sweep that no "
                "longer runs" % path)
        for path in kept:
            say("left the control group %s of a sweep that no longer runs: "
                "a process is still in it" % path)


def choose(mode, limit, say, why_warm=None, dry_run=False):
    """The cache mode of the sweep. why_warm: a reason runs cannot be cold
    whatever this machine offers (with it, cold is refused and auto is
    warm); dry_run: leftover groups are said, not removed."""
    if mode == "warm":
        return Cache("warm", reason=ASKED)
    if why_warm:
        if mode == "cold":
            raise SweepError("--cache cold: %s" % why_warm)
        return Cache("warm", reason=why_warm)
    ways = candidate_ways(limit)
    remove_orphan_groups(ways, say, dry_run)
    way, reasons = choose_way(ways)
    if way is not None:
        return Cache("cold", limit, way)
    reasons = "; ".join(reasons)
    if mode == "cold":
        raise SweepError("--cache cold: no memory control group can be made "
                         "here (%s)" % reasons)
    return Cache("warm", reason="no memory control group can be made here "
                 "(%s); for cold reads run as root, or where systemd or a "
                 "delegated cgroup v2 group gives one; --cache warm says "
                 "warm is meant" % reasons)


def pressure_warning(points, limit):
    """Lines about the points whose files do not fit under the limit with
    room to spare, or none."""
    crowded = sorted(point for point in points if not fits(*point, limit))
    if not crowded:
        return []
    lines = ["warning: the files of %d point%s do not fit in half the %s "
             "limit, at %d bytes a file beyond its data pages; their create "
             "phase evicts its own files as it goes, and their rows are "
             "flagged 'pressure':" % (len(crowded),
                                      "" if len(crowded) == 1 else "s",
                                      mebibytes(limit), PER_FILE_BYTES)]
    for count, size in crowded:
        lines.append("  %d files of %d bytes: at most %d fit; or raise "
                     "--cache-limit" % (count, size, most_that_fit(size,
                                                                   limit)))
    return lines
