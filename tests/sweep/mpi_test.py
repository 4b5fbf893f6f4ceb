"""Sweeps of small-mpi under a launcher: mpirun on this machine and srun on
a one-node Slurm that the test starts itself; the rank columns, and the
refusals before the first run."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from fixture import HERE, Scratch, copy_of_sweep

SMALL_MPI = os.environ.get("SMALL_MPI_BINARY", "")
sys.path.insert(0, os.path.join(HERE, "..", "mpi"))
import slurm_fixture  # noqa: E402


def needs_small_mpi(test):
    return unittest.skipUnless(
        SMALL_MPI and os.access(SMALL_MPI, os.X_OK),
        "SMALL_MPI_BINARY does not name the built small-mpi (MPI was not "
        "found at the configure step)")(test)


def mpi_environment(directory):
    """Open MPI as root, with its session directory off the loaded disk."""
    session = tempfile.mkdtemp(prefix="ompi-", dir="/dev/shm")
    return dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1",
                OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                OMPI_MCA_orte_tmpdir_base=session), session


class MpiSweepTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))
        self.env, session = mpi_environment(self.dir)
        self.addCleanup(shutil.rmtree, session, True)

    def sweep(self, launcher, *args, env=None):
        return self.run_sweep("--mpi", launcher, "--small", SMALL_MPI,
                              "--counts", "20", "--sizes", "0,100",
                              "--repeat", "1", "--seed", "4", "--dir", "fs",
                              "--out", "out", "--no-chart", *args,
                              env=env or self.env)

    def assert_rank_columns(self, ranks, launcher):
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(len(raw), 6)
        for row in raw:
            self.assertEqual((row["status"], row["ranks"], row["count"],
                              row["cache"]), ("ok", str(ranks), "20", "evict"))
            fastest, slowest = (float(row["fastest_seconds"]),
                                float(row["slowest_seconds"]))
            self.assertLessEqual(fastest, slowest)
            # The phase's time is the job's, from the first rank's release
            # to the last rank's end: at least the slowest rank's loop.
            self.assertLessEqual(slowest, float(row["seconds"]))
            if fastest > 0:
                # The skew is of the unrounded seconds; each end is
                # printed to a microsecond, which moves the ratio by its
                # share of that end: much, where the fastest rank took
                # a few hundred microseconds and the slowest 547 times
                # more (a loaded machine).
                skew = slowest / fastest
                self.assertAlmostEqual(float(row["skew"]), skew, delta=(
                    skew * (1e-6 / fastest + 1e-6 / slowest) + 1e-6))
            if row["phase"] != "delete" and float(row["seconds"]) > 0:
                self.assertEqual(row["files_per_sec"], "%f" % (
                    20 * ranks / float(row["seconds"])))
        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertEqual({row["ranks"] for row in summary}, {str(ranks)})
        self.assertTrue(all(row["skew"] for row in summary))
        with open(self.path("out", "environment.json")) as stream:
            environment = json.load(stream)
        self.assertEqual(environment["sweep"]["mpi"],
                         {"launcher": launcher, "ranks": ranks, "shift": 1,
                          "cache": "evict", "latency": False,
                          "layout": "per-rank", "dirs": 100,
                          "verify": False})
        self.assertEqual(environment["cache"], {"mode": "evict"})
        self.assertEqual(os.listdir(self.path("fs")), [])

    @needs_small_mpi
    def test_mpirun_sweep_has_the_rank_columns(self):
        result = self.sweep("mpirun --oversubscribe -np 3", "--shift", "1")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[1], "small-sweep: 3 ranks started by "
                         "mpirun --oversubscribe -np 3")
        self.assertEqual(lines[3], (
            "small-sweep: cold reads: page cache dropped per file (evict): "
            "each rank drops the pages of its files from its node's cache "
            "between the phases"))
        header = [line for line in lines if line.startswith("count")][0]
        self.assertEqual(header.split(), [
            "count", "size", "phase", "files/s", "KB/s", "cv%", "runs",
            "failed", "ranks", "skew", "flags"])
        self.assert_rank_columns(3, "mpirun --oversubscribe -np 3")

    @needs_small_mpi
    def test_srun_on_a_one_node_slurm(self):
        # Processors for four jobs of 3 ranks: on a loaded machine a job
        # may still hold its processors while the sweep starts the next,
        # which would wait, and srun's notices of the wait on standard
        # error make the run a failed one.
        try:
            with slurm_fixture.one_node_slurm(cpus=12) as env:
                env.update({key: value for key, value in self.env.items()
                            if key.startswith("OMPI_")})
                result = self.sweep("srun -n 3", "--shift", "1", env=env)
        except slurm_fixture.SlurmUnavailable as reason:
            self.skipTest("Slurm cannot run here: %s" % reason)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assert_rank_columns(3, "srun -n 3")

    @needs_small_mpi
    def test_refusals_before_any_run(self):
        # A copy of the command with no small-mpi beside it, and a PATH of
        # an empty directory: the machine may have small-mpi installed.
        os.mkdir(self.path("empty"))
        result = subprocess.run(
            [copy_of_sweep(self.path("bin")), "--mpi", "mpirun -np 2",
             "--dir", "fs"], capture_output=True, text=True, cwd=self.dir,
            env=dict(self.env, PATH=self.path("empty")))
        self.assertEqual((result.returncode, result.stderr), (
            1, "small-sweep: no small-mpi beside small-sweep or on PATH; "
            "give --small PATH\n"))
        cases = [
            (["--mpi", "no-such-launcher -n 2", "--small", SMALL_MPI,
              "--dir", "fs"], self.env,
             "small-sweep: --mpi 'no-such-launcher -n 2': cannot run "
             "no-such-launcher: No such file or directory\n"),
            (["--mpi", "false", "--small", SMALL_MPI, "--dir", "fs"],
             self.env, "small-sweep: --mpi 'false': a trial run of %s with "
             "no files failed: output ended after 0 of 10 lines | (exit "
             "status 1)\n" % SMALL_MPI),
            (["--shift", "1", "--small", SMALL_MPI, "--dir", "fs"], self.env,
             "small-sweep: --shift is an option of small-mpi: give --mpi\n"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args):
                result = self.run_sweep(*args, "--out", "out", "--no-chart",
                                        env=env)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, message))
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual(os.listdir(self.path("fs")), [])
