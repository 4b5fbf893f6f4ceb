"""The ways to make memory control groups that cannot be tried for real on
the machines this project is built on (cgroup v1, systemd not running):
cgroup v2 against a tree that stands in for /sys/fs/cgroup, with the
kernel's rules for it, and systemd-run through a stand-in that records its
arguments and runs the rest of its command line. Also what is read to find
the groups, and the removal of groups that killed sweeps left."""

import errno
import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from fixture import Scratch
from small_sweep import cgroups, owner
from small_sweep.runner import Stopper, run_once

LIMIT = 512 * 2**20
MEMORY_FILES = {"memory.max": "max", "memory.swap.max": "max",
                "memory.current": "0", "memory.peak": "0",
                "memory.events": "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n"}


def read(path):
    with open(path) as stream:
        return stream.read()


def write(path, text):
    with open(path, "w") as stream:
        stream.write(text)


class FakeCgroupFs:
    """The kernel's cgroup v2 file system on a plain directory tree: a
    group's control files appear when it is made, or when its parent gives
    it the controller, and go with it; the writes the kernel refuses are
    refused alike (a group other than the
    root that holds processes cannot give its children controllers, and
    cannot take processes while it does). The parent's calls are noted in
    journal; fail maps a path to the errno its next write gets."""

    def __init__(self, test, root):
        self.root = root
        self.journal = []
        self.fail = {}
        for name in ("make_group", "remove_group", "write_file"):
            patcher = mock.patch.object(cgroups, name, getattr(self, name))
            patcher.start()
            test.addCleanup(patcher.stop)
        for name, text in (("cgroup.controllers", "cpu io memory"),
                           ("cgroup.subtree_control", ""),
                           ("cgroup.procs", "")):
            write(os.path.join(root, name), text)

    def note(self, operation, path, *value):
        self.journal.append((operation, os.path.relpath(path, self.root)) +
                            value)

    def processes(self, group):
        """The processes of a group that still exist."""
        return [pid for pid in read(os.path.join(group,
                                                 "cgroup.procs")).split()
                if os.path.exists("/proc/" + pid)]

    def groups(self, top):
        for place, dirs, _ in os.walk(top):
            for name in dirs:
                yield os.path.join(place, name)

    def make_group(self, path):
        self.note("mkdir", path)
        os.mkdir(path)
        enabled = read(os.path.join(os.path.dirname(path),
                                    "cgroup.subtree_control")).split()
        files = {"cgroup.controllers": " ".join(enabled),
                 "cgroup.subtree_control": "", "cgroup.procs": ""}
        if "memory" in enabled:
            files.update(MEMORY_FILES)
        for name, text in files.items():
            write(os.path.join(path, name), text)

    def remove_group(self, path):
        self.note("rmdir", path)
        if self.processes(path) or any(self.groups(path)):
            raise OSError(errno.EBUSY, os.strerror(errno.EBUSY), path)
        shutil.rmtree(path)

    def write_file(self, path, text):
        self.note("write", path, text)
        if path in self.fail:
            number = self.fail.pop(path)
            raise OSError(number, os.strerror(number), path)
        group, name = os.path.split(path)
        if name == "cgroup.subtree_control":
            self.control(group, text)
        elif name == "cgroup.procs":
            if group != self.root and read(os.path.join(
                    group, "cgroup.subtree_control")).split():
                raise OSError(errno.EBUSY, os.strerror(errno.EBUSY), path)
            for other in [self.root] + list(self.groups(self.root)):
                procs = os.path.join(other, "cgroup.procs")
                write(procs, " ".join(pid for pid in read(procs).split()
                                      if pid != text))
            write(path, text)
        elif not os.path.exists(path):
            raise OSError(errno.ENOENT, os.strerror(errno.ENOENT), path)
        else:
            write(path, text)

    def control(self, group, text):
        path = os.path.join(group, "cgroup.subtree_control")
        enabled = set(read(path).split())
        available = read(os.path.join(group, "cgroup.controllers")).split()
        for word in text.split():
            controller = word[1:]
            if word[0] == "+":
                if controller not in available:
                    raise OSError(errno.ENOENT, os.strerror(errno.ENOENT),
                                  path)
                if group != self.root and self.processes(group):
                    raise OSError(errno.EBUSY, os.strerror(errno.EBUSY),
                                  path)
                enabled.add(controller)
            else:
                for child in self.groups(group):
                    if controller in read(os.path.join(
                            child, "cgroup.subtree_control")).split():
                        raise OSError(errno.EBUSY, os.strerror(errno.EBUSY),
                                      path)
                enabled.discard(controller)
        write(path, " ".join(sorted(enabled)))
        # The children's controllers follow, and so do their files.
        for child in next(os.walk(group))[1]:
            child = os.path.join(group, child)
            write(os.path.join(child, "cgroup.controllers"),
                  " ".join(sorted(enabled)))
            for name, initial in MEMORY_FILES.items():
                file = os.path.join(child, name)
                if "memory" in enabled and not os.path.exists(file):
                    write(file, initial)
                elif "memory" not in enabled and os.path.exists(file):
                    os.remove(file)


def sweep_group():
    me = owner.this_process()
    return "small-sweep.%d.%d" % (me["pid"], me["start"])


class V2Test(Scratch):

    def setUp(self):
        super().setUp()
        self.fs = FakeCgroupFs(self, self.dir)
        self.group = sweep_group()

    def delegated_group(self, processes):
        """own: a group below the root with memory available, holding the
        given processes."""
        write(os.path.join(self.dir, "cgroup.subtree_control"), "memory")
        self.fs.make_group(self.path("user.slice"))
        write(self.path("user.slice", "cgroup.subtree_control"), "memory")
        self.fs.make_group(self.path("user.slice", "me"))
        write(self.path("user.slice", "me", "cgroup.procs"),
              " ".join(str(pid) for pid in processes))
        self.fs.journal.clear()
        return self.path("user.slice", "me")

    def test_from_the_root_the_runs_get_limited_groups_in_the_sweeps(self):
        write(self.path("cgroup.subtree_control"), "memory")
        way = cgroups.V2Way(self.dir, LIMIT, is_root=True)
        way.setup()
        group = way.run_group("1")
        child = subprocess.Popen(["true"], preexec_fn=group.enter())
        child.wait()
        run = os.path.join(self.group, "run-1")
        self.assertEqual(read(self.path(run, "cgroup.procs")), str(child.pid))
        self.assertEqual(read(self.path(run, "memory.max")), str(LIMIT))
        self.assertEqual(read(self.path(run, "memory.swap.max")), "0")
        write(self.path(run, "memory.peak"), "123456")
        write(self.path(run, "memory.events"), "low 0\nhigh 0\nmax 2\n")
        self.assertEqual(group.evidence(), cgroups.Evidence(123456, True))
        group.remove()
        way.finish()
        probe = os.path.join(self.group, "run-probe")
        self.assertEqual(self.fs.journal, [
            ("mkdir", self.group),
            ("write", os.path.join(self.group, "cgroup.subtree_control"),
             "+memory"),
            ("mkdir", probe),
            ("write", os.path.join(probe, "memory.max"), str(LIMIT)),
            ("write", os.path.join(probe, "memory.swap.max"), "0"),
            ("rmdir", probe),
            ("mkdir", run),
            ("write", os.path.join(run, "memory.max"), str(LIMIT)),
            ("write", os.path.join(run, "memory.swap.max"), "0"),
            ("rmdir", run),
            ("rmdir", self.group)])
        self.assertEqual(sorted(os.listdir(self.dir)), [
            "cgroup.controllers", "cgroup.procs", "cgroup.subtree_control"])

    def test_a_group_holding_only_the_sweep_is_emptied_first(self):
        # A delegated group: memory for its children needs it empty, so
        # the sweep moves into a leaf of its own and back at the end.
        own = self.delegated_group([os.getpid()])
        way = cgroups.V2Way(own, LIMIT, is_root=False)
        way.setup()
        mine = os.path.join("user.slice", "me", self.group)
        self.assertEqual(read(self.path(mine, "sweep", "cgroup.procs")),
                         str(os.getpid()))
        way.finish()
        me = os.path.join("user.slice", "me")
        control = os.path.join(me, "cgroup.subtree_control")
        probe = os.path.join(mine, "run-probe")
        self.assertEqual(self.fs.journal, [
            ("mkdir", mine),
            ("write", control, "+memory"),
            ("mkdir", os.path.join(mine, "sweep")),
            ("write", os.path.join(mine, "sweep", "cgroup.procs"),
             str(os.getpid())),
            ("write", control, "+memory"),
            ("write", os.path.join(mine, "cgroup.subtree_control"),
             "+memory"),
            ("mkdir", probe),
            ("write", os.path.join(probe, "memory.max"), str(LIMIT)),
            ("write", os.path.join(probe, "memory.swap.max"), "0"),
            ("rmdir", probe),
            ("write", os.path.join(mine, "cgroup.subtree_control"),
             "-memory"),
            ("write", control, "-memory"),
            ("write", os.path.join(me, "cgroup.procs"), str(os.getpid())),
            ("rmdir", os.path.join(mine, "sweep")),
            ("rmdir", mine)])
        self.assertEqual(read(self.path(control)), "")
        self.assertEqual(read(self.path(me, "cgroup.procs")),
                         str(os.getpid()))
        self.assertFalse(os.path.exists(self.path(mine)))

    def test_refusals_leave_nothing(self):
        def mine(own):
            return os.path.join(own, self.group)
        cases = []
        own = self.delegated_group([os.getpid(), 1])
        cases.append(("other processes", own, {}, (
            "cannot enable memory for the groups in %s: it holds other "
            "processes than this sweep, and a group that controls its "
            "children's memory may hold none" % own)))
        write(self.path("cgroup.subtree_control"), "memory")
        cases.append(("memory.max refused", self.dir, {
            os.path.join(mine(self.dir), "run-probe", "memory.max"):
            errno.EINVAL}, (
            "a run cannot be put in a limited group in %s: Invalid "
            "argument" % mine(self.dir))))
        cases.append(("sweep's group refused", self.dir, {
            os.path.join(mine(self.dir), "cgroup.subtree_control"):
            errno.EACCES}, (
            "a run cannot be put in a limited group in %s: Permission "
            "denied" % mine(self.dir))))
        for label, own, fail, reason in cases:
            with self.subTest(label):
                self.fs.fail = fail
                way = cgroups.V2Way(own, LIMIT, is_root=own == self.dir)
                with self.assertRaises(cgroups.Unavailable) as raised:
                    way.setup()
                self.assertEqual(str(raised.exception), reason)
                self.assertFalse(os.path.exists(mine(own)))
                self.assertEqual(self.fs.journal[-1], (
                    "rmdir", os.path.relpath(mine(own), self.dir)))

    def test_no_memory_controller_to_give(self):
        write(self.path("cgroup.controllers"), "cpu io")
        way = cgroups.V2Way(self.dir, LIMIT, is_root=True)
        with self.assertRaises(cgroups.Unavailable) as raised:
            way.setup()
        self.assertEqual(str(raised.exception), "the memory controller is "
                         "not available in %s" % self.dir)
        self.assertFalse(os.path.exists(self.path(self.group)))

    def test_peak_from_memory_current_where_memory_peak_is_missing(self):
        write(self.path("cgroup.subtree_control"), "memory")
        way = cgroups.V2Way(self.dir, LIMIT, is_root=True)
        way.setup()
        self.addCleanup(way.finish)
        group = way.run_group("1")
        self.addCleanup(group.remove)
        run = self.path(self.group, "run-1")
        os.remove(os.path.join(run, "memory.peak"))
        for current in (100, 300, 200):
            write(os.path.join(run, "memory.current"), str(current))
            group.poll(os.getpid())
        self.assertEqual(group.evidence(), cgroups.Evidence(300, False))


class OrphansTest(Scratch):

    def test_only_groups_of_sweeps_that_no_longer_run_go(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        gone = "small-sweep.%d.1" % ended.pid
        for name in (gone, os.path.join(gone, "run-3"), sweep_group(),
                     "small-sweep.x.1", "someone-else"):
            os.mkdir(self.path(name))
        removed, kept = cgroups.remove_orphans(self.dir)
        self.assertEqual((removed, kept), ([self.path(gone)], []))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(
            [sweep_group(), "small-sweep.x.1", "someone-else"]))


class FindingTest(unittest.TestCase):

    def files(self, mountinfo, own):
        directory = tempfile.mkdtemp(prefix="cgroups-test-")
        self.addCleanup(shutil.rmtree, directory)
        paths = []
        for name, text in (("mountinfo", mountinfo), ("cgroup", own)):
            paths.append(os.path.join(directory, name))
            write(paths[-1], text)
        return paths + [directory]

    def test_hybrid_hierarchies_as_on_this_projects_machines(self):
        mountinfo, own, directory = self.files(
            "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
            "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup "
            "rw,memory\n"
            "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
            "4:memory:/process_api/abc\n2:cpuacct:/\n0::/\n")
        (v2, none), (systemd, reason), (v1, _) = cgroups.candidate_ways(
            LIMIT, mountinfo, own, os.path.join(directory, "no-systemd"))
        self.assertEqual((type(v2), v2.own, v2.is_root, none),
                         (cgroups.V2Way, "/sys/fs/cgroup/unified", True,
                          None))
        self.assertIsNone(systemd)
        self.assertIn(reason, ("systemd-run: not installed",
                               "systemd-run: systemd does not run this "
                               "system"))
        self.assertEqual((type(v1), v1.own, v1.limit), (
            cgroups.V1Way, "/sys/fs/cgroup/memory/process_api/abc", LIMIT))

    def test_a_systemd_machine_offers_v2_then_systemd_run(self):
        mountinfo, own, directory = self.files(
            "25 21 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
            "0::/user.slice/user-1000.slice/session-2.scope\n")
        os.mkdir(os.path.join(directory, "bin"))
        stand_in = os.path.join(directory, "bin", "systemd-run")
        write(stand_in, "#!/bin/sh\n")
        os.chmod(stand_in, 0o755)
        with mock.patch.dict(os.environ, PATH=os.path.dirname(stand_in)):
            ways = cgroups.candidate_ways(LIMIT, mountinfo, own, directory)
        (v2, _), (systemd, _), (v1, reason) = ways
        self.assertEqual((v2.own, v2.is_root), (
            "/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope",
            False))
        self.assertEqual((type(systemd), systemd.user, systemd.limit), (
            cgroups.SystemdWay, os.geteuid() != 0, LIMIT))
        self.assertEqual((v1, reason), (None, "cgroup v1: no memory "
                                        "hierarchy is mounted"))


STAND_IN = """#!/bin/sh
# Records its arguments, one a line, then runs what follows "--".
printf '%s\\n' "$@" END >>"$(dirname "$0")/calls"
while [ "$1" != -- ]; do shift; done
shift
exec "$@"
"""


class SystemdRunTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("bin"))
        write(self.path("bin", "systemd-run"), STAND_IN)
        os.chmod(self.path("bin", "systemd-run"), 0o755)
        patcher = mock.patch.dict(os.environ, PATH=self.path("bin") + ":" +
                                  os.environ["PATH"])
        patcher.start()
        self.addCleanup(patcher.stop)

    def calls(self):
        text = read(self.path("bin", "calls"))
        return [call.strip("\n").split("\n")
                for call in text.split("END\n") if call]

    def test_the_probe_and_a_run_in_a_scope_with_its_evidence(self):
        own = cgroups.own_groups("/proc/self/cgroup").get("")
        if own is None:
            self.skipTest("this process is in no cgroup v2 group")
        # What the scope's group shows after the run, where the wrapper
        # reads it: the unified hierarchy's root is the test's directory.
        group = self.path(own.lstrip("/"))
        os.makedirs(group, exist_ok=True)
        write(os.path.join(group, "memory.peak"), "4242\n")
        write(os.path.join(group, "memory.events"), "low 0\nmax 1\n")
        for user in (False, True):
            with self.subTest(user=user):
                way = cgroups.SystemdWay(LIMIT, user, self.dir)
                way.setup()
                run = way.run_group("1")
                command, keep = run.command(["sh", "-c", "echo out; exit 3"])
                finished = run_once(command, self.dir, Stopper(),
                                    pass_fds=keep)
                evidence = run.evidence()
                run.remove()
                self.assertEqual((finished.stdout, finished.stderr,
                                  finished.status), ("out\n", "", 3))
                self.assertEqual(evidence, cgroups.Evidence(4242, True))
                options = ["--scope", "--quiet"] + (
                    ["--user"] if user else []) + [
                    "-p", "MemoryMax=%d" % LIMIT, "-p", "MemorySwapMax=0",
                    "--"]
                probe, scoped = self.calls()[-2:]
                self.assertEqual(probe, options + ["true"])
                self.assertEqual(scoped[:len(options) + 2],
                                 options + ["sh", "-c"])
                self.assertEqual(scoped[-4:], [self.dir, "sh", "-c",
                                               "echo out; exit 3"])

    def test_a_failing_systemd_run_is_a_reason(self):
        write(self.path("bin", "systemd-run"),
              "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n")
        with self.assertRaises(cgroups.Unavailable) as raised:
            cgroups.SystemdWay(LIMIT, True, self.dir).setup()
        self.assertEqual(str(raised.exception), "systemd-run --scope --user "
                         "failed: Failed to connect to bus")
