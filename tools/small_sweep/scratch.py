"""The sweep's scratch directory under --dir, in which each run gets a
directory of its own, and the leftovers of sweeps that were killed
outright: scratch directories whose maker no longer runs."""

import json
import os
import shutil
import sys
import tempfile

from . import PROG, SweepError
from .machine import read_text
from .owner import maker_gone, this_process
from .table import byte_text

PREFIX = "small-sweep-"
OWNER_FILE = "owner.json"


def make_scratch_root(directory):
    """A new directory under directory, holding a note of who made it."""
    root = tempfile.mkdtemp(prefix=PREFIX, dir=directory)
    with open(os.path.join(root, OWNER_FILE), "w") as stream:
        json.dump(this_process(), stream)
        stream.write("\n")
    return root


def disk_usage(path):
    """Bytes the files under path take on disk."""
    used = 0
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            try:
                used += os.lstat(os.path.join(top, name)).st_blocks * 512
            except OSError:
                pass
    return used


def processes_inside(path):
    """Process ids whose working directory lies under path: a run of small
    that outlived its sweep still works there."""
    inside = []
    prefix = os.path.realpath(path) + os.sep
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % entry)
        except OSError:
            continue
        if (cwd + os.sep).startswith(prefix):
            inside.append(int(entry))
    return inside


def read_owner(root):
    try:
        with open(os.path.join(root, OWNER_FILE)) as stream:
            owner = json.load(stream)
    except (OSError, ValueError):
        return None
    return owner if isinstance(owner, dict) else None


def process_name(pid):
    name = read_text("/proc/%d/comm" % pid)
    return name.strip() if name else "?"


def leftovers(directory, busy=None):
    """The scratch directories under directory whose maker is known to be
    gone and in which no process works: [(path, bytes, owner)]. A directory
    made on another host, or whose maker runs, is not one of them. busy, a
    list, gets those whose maker is gone but in which a process still
    works (a run of small that outlived a sweep killed outright):
    [(path, bytes, process ids)]."""
    found = []
    try:
        names = sorted(os.listdir(directory))
    except OSError:
        return found
    for name in names:
        root = os.path.join(directory, name)
        if not name.startswith(PREFIX) or os.path.islink(root) or \
                not os.path.isdir(root):
            continue
        owner = read_owner(root)
        if owner is None or maker_gone(owner) is not True:
            continue
        inside = processes_inside(root)
        if inside:
            if busy is not None:
                busy.append((root, disk_usage(root), inside))
            continue
        found.append((root, disk_usage(root), owner))
    return found


def describe_leftovers(directory, found):
    lines = ["%s: %s holds %d scratch director%s of sweeps that no longer "
             "run (%s in all):" % (PROG, directory, len(found),
                                   "y" if len(found) == 1 else "ies",
                                   byte_text(sum(f[1] for f in found)))]
    for root, used, owner in found:
        lines.append("  %s: %s, made by process %s" % (
            root, byte_text(used), owner.get("pid")))
    lines.append("  '%s clean %s' removes them" % (PROG, directory))
    return lines


def remove(root):
    shutil.rmtree(root, ignore_errors=True)


def add_arguments(parser):
    parser.add_argument("directory", metavar="DIR")


def clean(args):
    """small-sweep clean DIR: removes exactly the leftovers that a sweep
    lists before its first run; those in which a process still works are
    kept, each named with its processes, and the status is then 1."""
    if not os.path.isdir(args.directory):
        raise SweepError("%s is not a directory" % args.directory)
    busy = []
    found = leftovers(args.directory, busy)
    if not found and not busy:
        print("%s: %s holds no scratch directory of a sweep that no longer "
              "runs" % (PROG, args.directory))
    for root, used, _ in found:
        remove(root)
        print("%s: removed %s (%s)" % (PROG, root, byte_text(used)))
    for root, used, inside in busy:
        print("%s: kept %s (%s) of a sweep that no longer runs: %s still "
              "work%s in it; end %s, then clean again" % (
                  PROG, root, byte_text(used), ", ".join(
                      "process %d (%s)" % (pid, process_name(pid))
                      for pid in inside), "s" if len(inside) == 1 else "",
                  "it" if len(inside) == 1 else "them"), file=sys.stderr)
    return 1 if busy else 0
