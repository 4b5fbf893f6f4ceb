"""Which scratch directories under --dir are leftovers of sweeps that no
longer run, told by the note of their maker, and what clean removes."""

import json
import os
import socket
import subprocess

from fixture import Scratch
from small_sweep import owner


class LeftoversTest(Scratch):

    def make_root(self, name, maker):
        root = self.path("fs", name)
        os.makedirs(os.path.join(root, "run-1"))
        with open(os.path.join(root, "run-1", "FLUSH_TMP"), "wb") as stream:
            stream.write(b"\xc5" * 8192)
        if maker is not None:
            with open(os.path.join(root, "owner.json"), "w") as stream:
                json.dump(maker, stream)
        return root

    def test_only_roots_whose_maker_is_gone_and_unused_are_leftovers(self):
        me = owner.this_process()
        ended = subprocess.Popen(["true"])
        ended.wait()
        gone = dict(me, pid=ended.pid)
        busy_root = self.make_root("small-sweep-busy", gone)
        # A process still working inside: a run that outlived its sweep.
        worker = subprocess.Popen(["sleep", "60"], cwd=busy_root)
        self.addCleanup(worker.wait)
        self.addCleanup(worker.kill)
        self.make_root("small-sweep-gone", gone)
        self.make_root("small-sweep-rebooted", dict(me, boot_id="another"))
        self.make_root("small-sweep-running", me)
        self.make_root("small-sweep-elsewhere", dict(gone, host="other-" +
                                                     socket.gethostname()))
        self.make_root("small-sweep-no-note", None)
        self.make_root("mine", gone)

        result = self.run_sweep("clean", "fs")
        # The busy one is kept, named with its process (clean_test).
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^small-sweep: kept "
                         r"fs/small-sweep-busy .*: process %d \(sleep\) "
                         r"still works in it; end it, then clean again\n$" %
                         worker.pid)
        self.assertRegex(result.stdout, (
            r"^small-sweep: removed fs/small-sweep-gone \([0-9.]+ kB\)\n"
            r"small-sweep: removed fs/small-sweep-rebooted \([0-9.]+ kB\)\n$"))
        self.assertEqual(sorted(os.listdir(self.path("fs"))), [
            "mine", "small-sweep-busy", "small-sweep-elsewhere",
            "small-sweep-no-note", "small-sweep-running"])

        os.rename(self.path("fs", "small-sweep-busy"), self.path("fs",
                                                                "busy"))
        result = self.run_sweep("clean", "fs")
        self.assertEqual((result.returncode, result.stdout), (
            0, "small-sweep: fs holds no scratch directory of a sweep that "
            "no longer runs\n"))
        result = self.run_sweep("clean", "missing")
        self.assertEqual((result.returncode, result.stderr), (
            1, "small-sweep: missing is not a directory\n"))
