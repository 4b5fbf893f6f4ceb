"""What the sweep tool's tests share: where the built command and small
are, the package imported from beside the command (so the tests import the
modules that run), and a scratch directory per test.

The ctest entries give SMALL_SWEEP (the small-sweep of the build tree) and
SMALL_BINARY (the built small)."""

import csv
import fcntl
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SWEEP = os.environ.get("SMALL_SWEEP") or os.path.join(
    HERE, "..", "..", "tools", "small-sweep")
SMALL = os.environ.get("SMALL_BINARY", "")
sys.path.insert(0, os.path.dirname(os.path.realpath(SWEEP)))

PROMPT = "creating a temporary file used to flush the cache: "
HEAD = PROMPT + "done.\nsmall file benchmark: 3 100-byte files\n"
CREAT = "creat: 3 100-byte files in  2.678201 sec = 0.112015 KB/sec\n"
READ = "read: 3 100-byte files in 0.000749 sec = 400.534045 KB/sec\n"
DELETE = "delete: 3 files in 0.001238 sec = 2423.263328 files/sec\n"
COMPLETE_RUN = HEAD + CREAT + READ + DELETE


# The sweep's notice that it waits for a launcher's trial run.
TRIAL_NOTICE = re.compile(r"small-sweep: waiting for \S+(: its trial run has "
                          r"printed nothing|, whose trial run has not ended) ")


class Scratch(unittest.TestCase):
    """A scratch directory per test, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sweep-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    # Set by own_memory_group: what the sweeps of this test run in.
    enter_group = None

    def run_sweep(self, *args, **kwargs):
        """The sweep run to its end, its standard error less the notice
        of a trial run that took long (launcher_test's to check): on a
        loaded machine mpirun's trial run may print nothing for 30 s."""
        if self.enter_group:
            kwargs.setdefault("preexec_fn", self.enter_group)
        result = subprocess.run([SWEEP] + list(args), capture_output=True,
                                text=True, cwd=self.dir, **kwargs)
        result.stderr = "".join(
            line for line in result.stderr.splitlines(True)
            if not TRIAL_NOTICE.match(line))
        return result

    def own_memory_group(self):
        """A memory control group of this test's own, a child of the one
        it runs in, which the sweeps of run_sweep (and those given
        preexec_fn=self.enter_group) enter before they start: their groups,
        and the leftovers a test makes or leaves, then lie below it, where
        no sweep of another test or another copy of the suite takes them
        for its own leftovers and removes them. Returns its path, or None
        where no group can be made here; it is removed afterwards."""
        from small_sweep import cgroups
        owns = [way.own for way, _ in cgroups.candidate_ways(2**24)
                if getattr(way, "own", None)]
        if not owns:
            return None
        group = os.path.join(owns[-1], "sweep-test.%d.%s" % (
            os.getpid(), os.path.basename(self.dir)))
        try:
            os.mkdir(group)
        except OSError:
            return None
        self.addCleanup(remove_groups, group)
        procs = os.path.join(group, "cgroup.procs")

        def enter():
            with open(procs, "w") as stream:
                stream.write(str(os.getpid()))
        self.enter_group = enter
        return group

    def read_csv(self, name):
        with open(name, newline="") as stream:
            return list(csv.DictReader(stream))


def remove_groups(group):
    """Removes a control group and the groups below it, once the processes
    in them have ended (a few seconds at the most)."""
    for _ in range(100):
        try:
            for top, dirs, _ in os.walk(group, topdown=False):
                for name in dirs:
                    os.rmdir(os.path.join(top, name))
            os.rmdir(group)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.1)
    os.rmdir(group)


def copy_of_sweep(directory):
    """A copy of the command and its package in directory (made if
    missing), readable by all: it runs without what lies beside the
    command in the build tree, and runs as another user, who may not be
    able to reach the build tree (a clone under a directory of mode
    0700). Returns the copy's path."""
    os.makedirs(directory, exist_ok=True)
    os.chmod(directory, 0o755)
    copy = os.path.join(directory, "small-sweep")
    shutil.copy(SWEEP, copy)
    shutil.copytree(os.path.join(os.path.dirname(os.path.realpath(SWEEP)),
                                 "small_sweep"),
                    os.path.join(directory, "small_sweep"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    for top, dirs, files in os.walk(directory):
        for name in dirs:
            os.chmod(os.path.join(top, name), 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o755 if name == "small-sweep"
                     else 0o644)
    return copy


class Terminal:
    """A command run on a terminal of its own, as from a shell: the
    terminal is its controlling terminal (Ctrl-C typed there reaches it as
    SIGINT) and, unless stdout is given, takes its standard output too.
    What it shows is read all along, as a terminal does, so that nothing
    waits in it when a Ctrl-C flushes what is pending."""

    def __init__(self, command, cwd, stdout=None):
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen(
            command, cwd=cwd, stdin=slave,
            stdout=slave if stdout is None else stdout, stderr=slave,
            text=True, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.shown = b""
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: the last writer has gone
                return
            if not chunk:
                return
            self.shown += chunk

    def type(self, keys):
        os.write(self.master, keys)

    def wait(self, timeout):
        """The exit status, once the command has ended and all it showed
        has been read."""
        try:
            status = self.process.wait(timeout=timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=10)
        os.close(self.master)
        return status

    def text(self):
        return self.shown.decode(errors="replace").replace("\r\n", "\n")


def needs_small(test):
    return unittest.skipUnless(
        SMALL and os.access(SMALL, os.X_OK),
        "SMALL_BINARY does not name the built small")(test)


def main(names):
    """Runs the named tests (module.Class or module.Class.test); the exit
    status is 77, ctest's skip, when every test run was skipped."""
    suite = unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromName(name) for name in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped and len(result.skipped) == result.testsRun:
        return 77
    return 0
