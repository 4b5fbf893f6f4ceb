"""What a sweep needs of the file system under --dir, checked before the
first run: room for the largest run (its scratch file, its test files
rounded up to the file system's block, its directories) and inodes for
its files; and room for the scratch file under small-mpi's --flush-dir."""

import os

from . import SweepError
from .table import byte_text

FLUSH_FILE_BYTES = 16384 * 100000
DIRECTORIES = 100
# The sweep's own inodes beside a run's: its scratch directory, the note
# of who made it (owner.json) and the run's directory.
SWEEP_INODES = 3
# The largest fragment taken for the unit a file is allocated in. CephFS
# reports its 4 MiB object size as the fragment, yet keeps a small file in
# an object of about the file's size: there files are counted in pages.
ALLOCATION_BYTES_MAX = 65536


def rounded_up(size, block):
    return -(-size // block) * block


def run_bytes(count, size, block, ranks=1, flush=True):
    """Bytes one run writes: the scratch file (unless it goes elsewhere),
    the test files of each rank as the file system allocates them, and the
    hundred directories of each."""
    return (FLUSH_FILE_BYTES * flush + ranks * (
        count * rounded_up(size, block) + (DIRECTORIES + 1) * block))


def run_inodes(count, ranks=1, flush=True, mpi=False, beside=0):
    """Inodes one run takes: each rank's files and hundred directories (and,
    for small-mpi, the rank's own directory), the scratch file unless it
    goes elsewhere, the files small-mpi writes in the run's directory
    beside them (a timeline), and the sweep's own."""
    return ranks * (count + DIRECTORIES + mpi) + flush + beside + \
        SWEEP_INODES


def check_flush_dir(flush_dir, directory):
    """Refuses a --flush-dir of this machine without room for the scratch
    file; one on the same file system as directory is checked with it.
    Returns whether it is. A --flush-dir that exists only on the nodes
    cannot be checked here."""
    try:
        stat = os.statvfs(flush_dir)
        same = os.stat(flush_dir).st_dev == os.stat(directory).st_dev
    except OSError:
        return False
    free = stat.f_bavail * stat.f_frsize
    if not same and free < FLUSH_FILE_BYTES:
        raise SweepError("--flush-dir %s has %s free, and the 1.6 GB scratch "
                         "file needs %s" % (flush_dir, byte_text(free),
                                            byte_text(FLUSH_FILE_BYTES)))
    return same


def check_space(directory, points, ranks=1, flush=True, mpi=False,
                beside=0):
    """Refuses a grid whose largest run does not fit under directory, naming
    the point and both figures. ranks: the ranks of small-mpi, each with
    its files; flush: whether the scratch file goes there; mpi: whether
    the runs are small-mpi's; beside: the files each writes beside its
    test files (whose few bytes are not counted)."""
    stat = os.statvfs(directory)
    block = stat.f_frsize or 4096
    if block > ALLOCATION_BYTES_MAX:
        block = 4096
    free = stat.f_bavail * stat.f_frsize
    count, size = max(points, key=lambda p: run_bytes(p[0], p[1], block))
    needed = run_bytes(count, size, block, ranks, flush)
    if needed > free:
        raise SweepError(
            "%s has %s free, and a run of %d files of %d bytes needs %s (the "
            "1.6 GB scratch file, the files in blocks of %d bytes and the "
            "directories)" % (directory, byte_text(free), count, size,
                              byte_text(needed), block))
    # Some file systems (btrfs) report no inode count at all, and CephFS
    # reports no limit (all bits set, which os.statvfs gives as -1).
    largest = max(count for count, _ in points)
    inodes = run_inodes(largest, ranks, flush, mpi, beside)
    if stat.f_files > 0 and 0 <= stat.f_favail < inodes:
        raise SweepError(
            "%s has %d inodes free, and a run of %d files needs %d" %
            (directory, stat.f_favail, largest, inodes))


def grid_bytes(runs, ranks=1, flush=True):
    """Bytes all runs write, each with its scratch file, in 4 KiB blocks."""
    return sum(run_bytes(count, size, 4096, ranks, flush)
               for count, size, _ in runs)
