"""What a sweep needs of the file system under --dir, checked before the
first run: room for the largest run (its scratch file, its test files
rounded up to the file system's block, its directories) and inodes for
its files."""

import os

from . import SweepError
from .table import byte_text

FLUSH_FILE_BYTES = 16384 * 100000
DIRECTORIES = 100


def rounded_up(size, block):
    return -(-size // block) * block


def run_bytes(count, size, block, ranks=1, flush=True):
    """Bytes one run writes: the scratch file (unless it goes elsewhere),
    the test files of each rank as the file system allocates them, and the
    hundred directories of each."""
    return (FLUSH_FILE_BYTES * flush + ranks * (
        count * rounded_up(size, block) + (DIRECTORIES + 1) * block))


def run_inodes(count):
    return count + DIRECTORIES + 1


def check_space(directory, points, ranks=1, flush=True):
    """Refuses a grid whose largest run does not fit under directory, naming
    the point and both figures. ranks: the ranks of small-mpi, each with
    its files; flush: whether the scratch file goes there."""
    stat = os.statvfs(directory)
    block = stat.f_frsize or 4096
    free = stat.f_bavail * stat.f_frsize
    count, size = max(points, key=lambda p: run_bytes(p[0], p[1], block))
    needed = run_bytes(count, size, block, ranks, flush)
    if needed > free:
        raise SweepError(
            "%s has %s free, and a run of %d files of %d bytes needs %s (the "
            "1.6 GB scratch file, the files in blocks of %d bytes and the "
            "directories)" % (directory, byte_text(free), count, size,
                              byte_text(needed), block))
    # Some file systems (btrfs) report no inode count at all.
    largest = max(count for count, _ in points)
    if stat.f_files > 0 and ranks * run_inodes(largest) > stat.f_favail:
        raise SweepError(
            "%s has %d inodes free, and a run of %d files needs %d" %
            (directory, stat.f_favail, largest, ranks * run_inodes(largest)))


def grid_bytes(runs, ranks=1, flush=True):
    """Bytes all runs write, each with its scratch file, in 4 KiB blocks."""
    return sum(run_bytes(count, size, 4096, ranks, flush)
               for count, size, _ in runs)
