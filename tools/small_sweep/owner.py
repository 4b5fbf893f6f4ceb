"""Who made a scratch directory or a control group, so that a later sweep
can tell whether its maker still runs: the host, the boot, the process id
and the process's start time (a process id alone may have been reused)."""

import os
import socket

BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id"


def boot_id():
    try:
        with open(BOOT_ID_PATH) as stream:
            return stream.read().strip()
    except OSError:
        return ""


def start_time(pid):
    """The process's start, in clock ticks after boot (field 22 of
    /proc/PID/stat), or None when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as stream:
            stat = stream.read()
    except OSError:
        return None
    # The command name, field 2, is in parentheses and may hold anything.
    return int(stat[stat.rindex(")") + 2:].split()[19])


def this_process():
    pid = os.getpid()
    return {"host": socket.gethostname(), "boot_id": boot_id(), "pid": pid,
            "start": start_time(pid)}


def is_running(pid, start):
    """Whether the process that had this id and start time still runs."""
    return start_time(pid) == start


def maker_gone(owner):
    """True when the maker is known to be gone, False when it runs, None
    when this host cannot tell (another host made it)."""
    try:
        if owner["host"] != socket.gethostname():
            return None
        if owner["boot_id"] != boot_id():
            return True
        return not is_running(int(owner["pid"]), owner["start"])
    except (KeyError, TypeError, ValueError):
        return None
