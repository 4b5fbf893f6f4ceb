"""What a sweep killed outright leaves, and who says so: clean names the
process that still works in a scratch directory instead of saying there is
nothing to clean; a dry run says a leftover control group and leaves it,
as it changes nothing."""

import json
import os
import re
import subprocess

from fixture import SWEEP, Scratch
from small_sweep import owner


def ended_process():
    ended = subprocess.Popen(["true"])
    ended.wait()
    return ended.pid


class BusyCleanTest(Scratch):

    def test_a_directory_still_in_use_is_named_with_its_process(self):
        root = self.path("fs", "small-sweep-killed")
        os.makedirs(os.path.join(root, "run-1"))
        with open(os.path.join(root, "owner.json"), "w") as stream:
            json.dump(dict(owner.this_process(), pid=ended_process()), stream)
        with open(os.path.join(root, "run-1", "FLUSH_TMP"), "wb") as stream:
            stream.write(b"\xc5" * 65536)
        # A run of small that outlived its sweep, still working there.
        worker = subprocess.Popen(["sleep", "600"],
                                  cwd=os.path.join(root, "run-1"))
        self.addCleanup(worker.wait)
        self.addCleanup(worker.kill)
        result = self.run_sweep("clean", "fs")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertRegex(result.stderr, (
            r"^small-sweep: kept fs/small-sweep-killed \([0-9.]+ kB\) of a "
            r"sweep that no longer runs: process %d \(sleep\) still works "
            r"in it; end it, then clean again\n$" % worker.pid))
        self.assertTrue(os.path.isdir(root))
        worker.kill()
        worker.wait()
        result = self.run_sweep("clean", "fs")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"^small-sweep: removed "
                         r"fs/small-sweep-killed \([0-9.]+ kB\)\n$")
        self.assertEqual(os.listdir(self.path("fs")), [])


class DryRunGroupTest(Scratch):

    def test_a_dry_run_leaves_a_leftover_group(self):
        own = self.own_memory_group()
        if not own:
            self.skipTest("no memory control group can be made here")
        # The group a sweep killed outright leaves, below the own group
        # of this test, which the sweep below runs in.
        group = os.path.join(own, "small-sweep.%d.1" % ended_process())
        os.mkdir(group)
        os.mkdir(self.path("fs"))
        small = self.path("small")
        with open(small, "w") as script:
            script.write("#!/bin/sh\nexit 1\n")
        os.chmod(small, 0o755)
        result = subprocess.run(
            [SWEEP, "--small", small, "--dir", "fs", "--counts", "10",
             "--sizes", "0", "--no-chart", "--dry-run"], cwd=self.dir,
            capture_output=True, text=True, preexec_fn=self.enter_group)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("small-sweep: the control group %s was left by a sweep "
                      "that no longer runs; a sweep that is no dry run "
                      "removes it\n" % group, result.stderr)
        self.assertNotRegex(result.stderr, "removed the control group")
        self.assertTrue(os.path.isdir(group))
        self.assertEqual(result.stdout.splitlines()[-1],
                         "small-sweep: a dry run: nothing was made")
        self.assertEqual(sorted(os.listdir(self.dir)), ["fs", "small"])
        self.assertEqual(os.listdir(self.path("fs")), [])
        self.assertTrue(re.search(r"\S", result.stdout))
