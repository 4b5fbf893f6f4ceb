"""The checks before the first run, on small tmpfs mounts: a grid that
needs one inode more than --dir has is refused, one that needs all of
them runs, and a timeline needs one more; a --flush-dir without room for
the scratch file is refused."""

import os
import subprocess
import unittest

from fixture import SMALL, SWEEP, Scratch, needs_small


@unittest.skipUnless(os.geteuid() == 0, "mounting a tmpfs needs root")
class PreflightTest(Scratch):

    def mount(self, name, options):
        mount_point = self.path(name)
        os.mkdir(mount_point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options,
                                  "tmpfs", mount_point], capture_output=True,
                                 text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", mount_point], check=True)
        return os.statvfs(mount_point)

    @needs_small
    def test_the_inodes_of_a_run_are_counted_to_the_last(self):
        # Room for the scratch file; 499 inodes free after the root's.
        stat = self.mount("fs", "size=1700M,nr_inodes=500")
        # A run of small takes its files, its hundred directories and the
        # scratch file; the sweep its scratch directory, owner.json and
        # the run's directory.
        most = stat.f_favail - 104
        result = self.run_sweep("--small", SMALL, "--counts", str(most + 1),
                                "--sizes", "0", "--dir", "fs", "--no-chart",
                                "--out", "refused")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (
            1, "", "small-sweep: fs has %d inodes free, and a run of %d "
            "files needs %d\n" % (stat.f_favail, most + 1,
                                  stat.f_favail + 1)))
        self.assertFalse(os.path.exists(self.path("refused")))
        result = self.run_sweep("--small", SMALL, "--counts", str(most),
                                "--sizes", "0", "--repeat", "1", "--dir",
                                "fs", "--no-chart", "--cache", "warm",
                                "--out", "out")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual({row["status"] for row in raw}, {"ok"})
        self.assertEqual(os.listdir(self.path("fs")), [])

    def test_a_timeline_takes_an_inode_of_its_own(self):
        from mpi_cache_test import STAND_IN
        stat = self.mount("fs", "size=8M,nr_inodes=500")
        # Two ranks' files, hundred directories and own directory each, the
        # sweep's three: one inode short of all of them with a timeline.
        count = (stat.f_favail - 3) // 2 - 101
        self.assertEqual(2 * (count + 101) + 3, stat.f_favail)
        sweep = ("--mpi", "env", "--small", STAND_IN, "--counts", str(count),
                 "--sizes", "0", "--repeat", "1", "--dir", "fs",
                 "--no-chart", "--cache", "warm")
        result = self.run_sweep(*sweep, "--timeline", "--out", "refused")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (
            1, "", "small-sweep: fs has %d inodes free, and a run of %d "
            "files needs %d\n" % (stat.f_favail, count, stat.f_favail + 1)))
        self.assertFalse(os.path.exists(self.path("refused")))
        result = self.run_sweep(*sweep, "--out", "out")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(os.listdir(self.path("fs")), [])

    def test_a_flush_dir_without_room_is_refused(self):
        os.mkdir(self.path("fs"))
        stat = self.mount("flush", "size=64M")
        small_mpi = self.path("small-mpi")
        with open(small_mpi, "w") as script:
            script.write("#!/bin/sh\nexit 1\n")
        os.chmod(small_mpi, 0o755)
        result = subprocess.run(
            [SWEEP, "--mpi", "mpirun -np 2", "--small", small_mpi,
             "--flush-dir", self.path("flush"), "--dir", "fs", "--no-chart",
             "--dry-run"], cwd=self.dir, capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (
            1, "", "small-sweep: --flush-dir %s has %.1f MB free, and the "
            "1.6 GB scratch file needs 1.6 GB\n" % (
                self.path("flush"), stat.f_bavail * stat.f_frsize / 1e6)))
        self.assertEqual(os.listdir(self.path("fs")), [])
