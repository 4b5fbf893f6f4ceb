"""Memory control groups for cold runs: each run of small in a group of its
own whose memory limit is smaller than the scratch file, so that the page
cache it fills is charged to the group and reading the scratch file evicts
the run's test files.

Three ways to make such a group, each tried only where it works, in this
order:

    cgroup v2    a group of the sweep's own under its group in the unified
                 hierarchy, the runs' groups inside it (memory.max,
                 memory.swap.max = 0)
    systemd-run  a transient scope per run (MemoryMax=, MemorySwapMax=0),
                 where systemd manages cgroup v2
    cgroup v1    a group of the sweep's own under its group in the memory
                 hierarchy, the runs' groups inside it (memory.limit_in_bytes
                 and, where it exists, memory.memsw.limit_in_bytes)

Groups are made only below the sweep's own group. Their names say that a
sweep made them and which one (small-sweep.PID.START), so that a later
sweep can remove the groups of a sweep that was killed outright.

Every file operation goes through make_group, remove_group, write_file and
read_file, so that a tree standing in for /sys/fs/cgroup can be used where
the kernel's cannot."""

import dataclasses
import errno
import os
import re
import shutil
import subprocess
import time

from .machine import parse_mountinfo, read_text
from .owner import is_running, this_process

NAME = re.compile(r"^small-sweep\.(\d+)\.(\d+)$")
PROBE = "probe"

MOUNTINFO = "/proc/self/mountinfo"
OWN_CGROUP = "/proc/self/cgroup"
SYSTEMD_RUNNING = "/run/systemd/system"


class Unavailable(Exception):
    """This way cannot give the sweep a memory control group: why."""


def make_group(path):
    os.mkdir(path)


def remove_group(path):
    """A group's directory goes with rmdir alone, its files and all. A run
    that just ended may still be leaving the group: try for a moment."""
    for attempt in range(50):
        try:
            os.rmdir(path)
            return
        except OSError as error:
            if error.errno != errno.EBUSY or attempt == 49:
                raise
            time.sleep(0.02)


def write_file(path, text):
    with open(path, "w") as stream:
        stream.write(text)


def read_file(path):
    with open(path) as stream:
        return stream.read()


def mounts(mountinfo):
    """(mount point, file system type, super options) of every mount."""
    return [(mount["mount_point"], mount["type"],
             mount["super_options"].split(","))
            for mount in parse_mountinfo(read_text(mountinfo) or "")]


def own_groups(own_cgroup):
    """{hierarchy's controllers or "": the group's path} from
    /proc/self/cgroup; "" is the unified (v2) hierarchy."""
    groups = {}
    try:
        with open(own_cgroup) as stream:
            for line in stream:
                number, controllers, path = line.rstrip("\n").split(":", 2)
                groups[controllers] = path
    except (OSError, ValueError):
        pass
    return groups


def sweep_group_name():
    me = this_process()
    return "small-sweep.%d.%d" % (me["pid"], me["start"])


@dataclasses.dataclass
class Evidence:
    """What a run's group shows after it: its highest memory use, whether
    it ran into its limit, and how many of its processes the kernel killed
    for want of memory."""
    peak_bytes: int = None
    limit_reached: bool = None
    oom_kills: int = 0


def counts(text):
    """{name: number} of a file of "name number" lines (memory.events,
    memory.oom_control)."""
    found = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[1].isdigit():
            found[words[0]] = int(words[1])
    return found


def entering(procs_path):
    """A function for the child, before small starts: moves the calling
    process into the group whose cgroup.procs is procs_path."""
    def enter():
        write_file(procs_path, str(os.getpid()))
    return enter


class DirectWay:
    """A group of the sweep's own below its group, made in a hierarchy
    mounted here, and a group per run inside it."""

    name = ""
    limit_files = ()

    def __init__(self, own, limit):
        self.own = own
        self.limit = limit
        self.group = None

    def setup(self):
        """Makes the sweep's group and proves that a run can enter a
        limited group inside it; Unavailable says why not."""
        self.group = os.path.join(self.own, sweep_group_name())
        try:
            make_group(self.group)
        except OSError as error:
            self.group = None
            raise Unavailable("cannot make a group in %s: %s" %
                              (self.own, error.strerror))
        try:
            self.prepare()
            probe = self.run_group(PROBE)
            try:
                subprocess.run(["true"], preexec_fn=probe.enter(),
                               check=True)
            finally:
                probe.remove()
        except (OSError, subprocess.SubprocessError, Unavailable) as error:
            reason = str(error) if isinstance(error, Unavailable) else \
                "a run cannot be put in a limited group in %s: %s" % (
                    self.group, getattr(error, "strerror", None) or error)
            group = self.group
            try:
                self.finish()
            except OSError as failure:
                reason += "; and %s cannot be removed: %s" % (
                    group, failure.strerror)
            raise Unavailable(reason)

    def prepare(self):
        pass

    def run_group(self, label):
        path = os.path.join(self.group, "run-%s" % label)
        make_group(path)
        group = DirectGroup(self, path)
        try:
            for name, value in self.limit_values():
                file = os.path.join(path, name)
                if name in self.limit_files or os.path.exists(file):
                    write_file(file, value)
        except OSError:
            group.remove()
            raise
        return group

    def finish(self):
        if self.group is not None:
            remove_group(self.group)
            self.group = None


class V2Way(DirectWay):

    name = "cgroup v2"
    limit_files = ("memory.max",)

    def __init__(self, own, limit, is_root):
        super().__init__(own, limit)
        self.is_root = is_root
        self.enabled_in_own = False
        self.moved_to = None

    def limit_values(self):
        # memory.swap.max is there only where swap is accounted.
        return (("memory.max", str(self.limit)), ("memory.swap.max", "0"))

    def prepare(self):
        """Memory control for the runs' groups: enabled in the sweep's own
        group (unless it is already) and in the sweep's group. A group that
        enables controllers for its children may hold no process but in the
        root: when the sweep is the only process of its own group (a
        delegated group), it moves itself into a leaf of its own first."""
        controllers = read_file(os.path.join(self.own, "cgroup.controllers"))
        if "memory" not in controllers.split():
            raise Unavailable("the memory controller is not available in %s"
                              % self.own)
        enabled = read_file(os.path.join(self.own, "cgroup.subtree_control"))
        if "memory" not in enabled.split():
            self.enable_in_own()
        write_file(os.path.join(self.group, "cgroup.subtree_control"),
                   "+memory")

    def enable_in_own(self):
        control = os.path.join(self.own, "cgroup.subtree_control")
        try:
            write_file(control, "+memory")
        except OSError as error:
            if error.errno != errno.EBUSY or self.is_root:
                raise Unavailable("cannot enable memory in %s: %s" %
                                  (control, error.strerror))
            procs = read_file(os.path.join(self.own, "cgroup.procs")).split()
            if procs != [str(os.getpid())]:
                raise Unavailable(
                    "cannot enable memory for the groups in %s: it holds "
                    "other processes than this sweep, and a group that "
                    "controls its children's memory may hold none" %
                    self.own)
            leaf = os.path.join(self.group, "sweep")
            make_group(leaf)
            write_file(os.path.join(leaf, "cgroup.procs"), str(os.getpid()))
            self.moved_to = leaf
            try:
                write_file(control, "+memory")
            except OSError as error:
                raise Unavailable("cannot enable memory in %s: %s" %
                                  (control, error.strerror))
        self.enabled_in_own = True

    def finish(self):
        """Undoes what setup did, in reverse: the sweep's group goes, and
        the sweep's own group is left as the sweep found it."""
        if self.group is None:
            return
        try:
            if self.enabled_in_own:
                write_file(os.path.join(self.group, "cgroup.subtree_control"),
                           "-memory")
                try:
                    write_file(os.path.join(self.own,
                                            "cgroup.subtree_control"),
                               "-memory")
                except OSError:
                    # Another group below uses it now: it stays on. The
                    # sweep can go back only where it is off.
                    if self.moved_to:
                        raise
                self.enabled_in_own = False
            if self.moved_to:
                write_file(os.path.join(self.own, "cgroup.procs"),
                           str(os.getpid()))
                remove_group(self.moved_to)
                self.moved_to = None
        finally:
            super().finish()

    def evidence(self, path, highest_current):
        peak = highest_current
        peak_file = os.path.join(path, "memory.peak")
        if os.path.exists(peak_file):
            peak = int(read_file(peak_file))
        events = counts(read_file(os.path.join(path, "memory.events")))
        return Evidence(peak, events.get("max", 0) > 0,
                        events.get("oom_kill", 0))

    def current(self, path):
        return int(read_file(os.path.join(path, "memory.current")))


class V1Way(DirectWay):

    name = "cgroup v1"
    limit_files = ("memory.limit_in_bytes",)

    def limit_values(self):
        # memsw, the limit of memory and swap together, may not be set
        # below the memory limit: it comes second.
        return (("memory.limit_in_bytes", str(self.limit)),
                ("memory.memsw.limit_in_bytes", str(self.limit)))

    def evidence(self, path, highest_current):
        def number(name):
            file = os.path.join(path, name)
            return int(read_file(file)) if os.path.exists(file) else 0
        peak = number("memory.max_usage_in_bytes")
        # With both limits set, a kernel may count no failure at all when
        # the group runs into them: the peak at the limit says it too.
        reached = (number("memory.failcnt") > 0 or
                   number("memory.memsw.failcnt") > 0 or peak >= self.limit)
        oom = counts(read_file(os.path.join(path, "memory.oom_control")))
        return Evidence(peak, reached, oom.get("oom_kill", 0))

    def current(self, path):
        return int(read_file(os.path.join(path, "memory.usage_in_bytes")))


class DirectGroup:
    """One run's group in a hierarchy the sweep writes itself."""

    def __init__(self, way, path):
        self.way = way
        self.path = path
        self.highest = None

    def command(self, command):
        return command, ()

    def enter(self):
        return entering(os.path.join(self.path, "cgroup.procs"))

    def poll(self, pid):
        try:
            current = self.way.current(self.path)
        except (OSError, ValueError):
            return
        self.highest = max(current, self.highest or 0)

    def evidence(self):
        return self.way.evidence(self.path, self.highest)

    def remove(self):
        remove_group(self.path)


# Run in the transient scope that systemd-run makes: small, then the
# evidence of the scope's group, written while the scope still exists to
# the pipe whose number is $1. $2 is where the unified hierarchy is.
SCOPE_WRAPPER = """\
fd=$1 root=$2; shift 2
"$@"; status=$?
group=$root$(sed -n 's/^0:://p' /proc/self/cgroup)
{ cat "$group/memory.peak" 2>/dev/null || echo; cat "$group/memory.events"
} >/dev/fd/$fd 2>/dev/null
exit $status
"""


class SystemdWay:
    """A transient scope per run, made by systemd-run, where systemd
    manages cgroup v2."""

    name = "systemd-run"

    def __init__(self, limit, user, unified_root):
        self.limit = limit
        self.user = user
        self.unified_root = unified_root

    def scope_command(self, command):
        return (["systemd-run", "--scope", "--quiet"] +
                (["--user"] if self.user else []) +
                ["-p", "MemoryMax=%d" % self.limit, "-p", "MemorySwapMax=0",
                 "--"] + command)

    def setup(self):
        result = subprocess.run(self.scope_command(["true"]),
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise Unavailable("systemd-run --scope%s failed: %s" % (
                " --user" if self.user else "",
                result.stderr.strip() or "status %d" % result.returncode))

    def run_group(self, label):
        return ScopeGroup(self)

    def finish(self):
        pass


class ScopeGroup:
    """One run's scope: systemd makes and removes its group; a wrapper in
    the scope reports the group's peak and events after small ends."""

    def __init__(self, way):
        self.way = way
        self.reading, self.writing = os.pipe()
        self.highest = None

    def command(self, command):
        wrapped = self.way.scope_command(
            ["sh", "-c", SCOPE_WRAPPER, "sh", str(self.writing),
             self.way.unified_root] + command)
        return wrapped, (self.writing,)

    def enter(self):
        return None

    def poll(self, pid):
        """The highest memory.current seen, for kernels without
        memory.peak: the scope's group is that of the running process."""
        groups = own_groups("/proc/%d/cgroup" % pid)
        if "" not in groups:
            return
        try:
            current = int(read_file(os.path.join(
                self.way.unified_root + groups[""], "memory.current")))
        except (OSError, ValueError):
            return
        self.highest = max(current, self.highest or 0)

    def evidence(self):
        os.close(self.writing)
        self.writing = None
        with os.fdopen(self.reading) as stream:
            lines = stream.read().splitlines()
        self.reading = None
        peak = int(lines[0]) if lines and lines[0].strip().isdigit() else \
            self.highest
        events = counts("\n".join(lines[1:]))
        return Evidence(peak, events.get("max", 0) > 0,
                        events.get("oom_kill", 0))

    def remove(self):
        for fd in (self.reading, self.writing):
            if fd is not None:
                os.close(fd)
        self.reading = self.writing = None


def candidate_ways(limit, mountinfo=MOUNTINFO, own_cgroup=OWN_CGROUP,
                   systemd_running=SYSTEMD_RUNNING):
    """Every way in the order they are tried, each with the reason it
    cannot be tried here, or None."""
    found = mounts(mountinfo)
    groups = own_groups(own_cgroup)
    unified = [point for point, kind, _ in found if kind == "cgroup2"]
    memory_v1 = [point for point, kind, options in found
                 if kind == "cgroup" and "memory" in options]
    is_root = os.geteuid() == 0
    ways = []
    if unified and "" in groups:
        own = unified[0] + groups[""].rstrip("/")
        ways.append((V2Way(own, limit, groups[""] == "/"), None))
    else:
        ways.append((None, "cgroup v2: no unified hierarchy is mounted"))
    if not shutil.which("systemd-run"):
        ways.append((None, "systemd-run: not installed"))
    elif not os.path.isdir(systemd_running):
        ways.append((None, "systemd-run: systemd does not run this system"))
    elif "/sys/fs/cgroup" not in unified:
        ways.append((None, "systemd-run: systemd does not manage cgroup v2 "
                     "here"))
    else:
        ways.append((SystemdWay(limit, not is_root, "/sys/fs/cgroup"), None))
    v1_own = [path for controllers, path in groups.items()
              if "memory" in controllers.split(",")]
    if memory_v1 and v1_own:
        ways.append((V1Way(memory_v1[0] + v1_own[0].rstrip("/"), limit),
                     None))
    else:
        ways.append((None, "cgroup v1: no memory hierarchy is mounted"))
    return ways


def choose_way(ways):
    """The first way that sets up, or None; and why each other failed."""
    reasons = []
    for way, reason in ways:
        if way is None:
            reasons.append(reason)
            continue
        try:
            way.setup()
            return way, reasons
        except Unavailable as error:
            reasons.append("%s: %s" % (way.name, error))
    return None, reasons


def orphans(own):
    """The groups under own that a sweep killed outright left: a name of
    ours whose maker no longer runs."""
    try:
        names = sorted(os.listdir(own))
    except OSError:
        return []
    found = []
    for name in names:
        match = NAME.match(name)
        path = os.path.join(own, name)
        if match and os.path.isdir(path) and \
                not is_running(int(match.group(1)), int(match.group(2))):
            found.append(path)
    return found


def remove_orphans(own):
    """Removes the groups under own that a sweep killed outright left (see
    orphans) and in which no process is. Returns (removed, kept) paths;
    kept ones still hold a process."""
    removed, kept = [], []
    for path in orphans(own):
        try:
            for top, dirs, _ in os.walk(path, topdown=False):
                for child in dirs:
                    remove_group(os.path.join(top, child))
            remove_group(path)
            removed.append(path)
        except OSError:
            kept.append(path)
    return removed, kept
