"""The trial run under --mpi, before the first run: a stop while the
launcher waits (a job pending on a batch system) ends it and leaves
nothing, whatever SIGINT's inherited disposition; a dry run starts no
launcher. The launcher is a stand-in that waits as a pending srun does,
and srun itself on a one-node Slurm with fewer processors than ranks."""

import os
import re
import signal
import subprocess
import sys
import time

from fixture import HERE, SWEEP, Scratch

sys.path.insert(0, os.path.join(HERE, "..", "mpi"))
import slurm_fixture  # noqa: E402

# A launcher whose job never starts: it and its child wait until ended,
# and note their process ids first.
PENDING = """#!/bin/sh
sleep 600 &
echo $$ $! > {pids}
wait
"""


def running(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as stream:
            return stream.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class LauncherScratch(Scratch):
    """A scratch directory with fs, the stand-in launcher and a stand-in
    small-mpi, which no test here gets to run."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))
        self.launcher = self.path("pending-launcher")
        with open(self.launcher, "w") as script:
            script.write(PENDING.format(pids=self.path("pids")))
        os.chmod(self.launcher, 0o755)
        # Never run: the launcher does not start it.
        self.small_mpi = self.path("small-mpi")
        with open(self.small_mpi, "w") as script:
            script.write("#!/bin/sh\nexit 1\n")
        os.chmod(self.small_mpi, 0o755)

    def end(self, sweep, pids):
        """What a failed test leaves running: the sweep and the launcher,
        by their process ids."""
        if sweep.poll() is None:
            sweep.kill()
            sweep.wait()
        for pid in pids:
            if running(pid):
                os.kill(pid, signal.SIGKILL)


class TrialRunTest(LauncherScratch):

    def sweep_args(self, *args):
        return [SWEEP, "--mpi", self.launcher + " -n 4", "--small",
                self.small_mpi, "--dir", "fs", "--out", "out", "--no-chart",
                "--counts", "10", "--sizes", "0", *args]

    def test_a_stop_ends_the_waiting_launcher_and_leaves_nothing(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            name = signal.Signals(signum).name
            with self.subTest(name), open(self.path("err"), "w+") as err:
                # Started as a shell starts a job with &: SIGINT ignored.
                sweep = subprocess.Popen(
                    self.sweep_args(), cwd=self.dir, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=err, text=True,
                    preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                     signal.SIG_IGN))
                pids = []
                self.addCleanup(self.end, sweep, pids)
                deadline = time.monotonic() + 120
                while sweep.poll() is None:
                    err.seek(0)
                    waiting = err.read()
                    if waiting.endswith("\n"):
                        break
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.1)
                # Said once the launcher has been silent for 30 s (more on
                # a loaded machine, by a tick or two).
                self.assertRegex(waiting, r"^small-sweep: waiting for %s: "
                                 r"its trial run has printed nothing for "
                                 r"3[0-4]s \(a job may wait for its "
                                 r"nodes\)\n$" % re.escape(self.launcher))
                with open(self.path("pids")) as stream:
                    pids.extend(int(pid) for pid in stream.read().split())
                self.assertTrue(all(running(pid) for pid in pids))
                sweep.send_signal(signum)
                stdout, _ = sweep.communicate(timeout=60)
                err.seek(0)
                self.assertEqual((sweep.returncode, stdout, err.read()), (
                    1, "", waiting + "small-sweep: %s: stopping: ending the "
                    "running run and cleaning up; the runs that ended are "
                    "kept\nsmall-sweep: stopped during the trial run under "
                    "--mpi '%s -n 4', which was ended; nothing was run\n" %
                    (name, self.launcher)))
                self.assertEqual([pid for pid in pids if running(pid)], [])
                self.assertEqual(os.listdir(self.path("fs")), [])
                self.assertFalse(os.path.exists(self.path("out")))
                os.remove(self.path("pids"))

    def test_a_dry_run_starts_no_launcher(self):
        # One that would end at once, noting that it ran.
        with open(self.launcher, "w") as script:
            script.write("#!/bin/sh\necho $$ > %s\nexit 1\n" %
                         self.path("pids"))
        result = subprocess.run(self.sweep_args("--dry-run", "--seed", "1",
                                                "--repeat", "2"),
                                cwd=self.dir, capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[1:3], [
            "small-sweep: ranks started by %s -n 4: not counted, as a dry "
            "run starts nothing" % self.launcher,
            "small-sweep: 1 point x 2 runs: at least 827.4 kB to write"])
        self.assertEqual(lines[-1], "small-sweep: a dry run: nothing was "
                         "made")
        self.assertFalse(os.path.exists(self.path("pids")))
        self.assertEqual(os.listdir(self.path("fs")), [])
        self.assertFalse(os.path.exists(self.path("out")))


class SrunPendingTest(LauncherScratch):

    def test_a_stop_cancels_the_pending_job(self):
        try:
            with slurm_fixture.one_node_slurm(cpus=2) as env:
                self.stop_pending(env)
        except slurm_fixture.SlurmUnavailable as reason:
            self.skipTest("Slurm cannot run here: %s" % reason)

    def jobs(self, env):
        return subprocess.run(["squeue", "-h", "-o", "%i %T"], env=env,
                              capture_output=True, text=True,
                              check=True).stdout.split()

    def stop_pending(self, env):
        # Three ranks on two processors: the job waits for ever.
        with open(self.path("err"), "w+") as err:
            sweep = subprocess.Popen(
                [SWEEP, "--mpi", "srun -n 3", "--small", self.small_mpi,
                 "--dir", "fs", "--out", "out", "--no-chart"], cwd=self.dir,
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=err, text=True,
                preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                 signal.SIG_IGN))
            self.addCleanup(self.end, sweep, [])
            deadline = time.monotonic() + 60
            while sweep.poll() is None:
                err.seek(0)
                if err.read():
                    break
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            (job, state) = self.jobs(env)
            self.assertEqual(state, "PENDING")
            sweep.send_signal(signal.SIGTERM)
            stdout, _ = sweep.communicate(timeout=60)
            err.seek(0)
            waiting, rest = err.read().split("\n", 1)
            self.assertEqual((sweep.returncode, stdout, rest), (
                1, "", "small-sweep: SIGTERM: stopping: ending the running "
                "run and cleaning up; the runs that ended are kept\n"
                "small-sweep: stopped during the trial run under --mpi "
                "'srun -n 3', which was ended; nothing was run\n"))
            # srun's last line so far, 5 s on (or a tick or two more): that
            # the job is queued, unless a loaded machine held that back.
            said = re.fullmatch(r"small-sweep: waiting for srun, whose trial "
                                r"run has not ended after [5-9]s: (.*)",
                                waiting)
            self.assertTrue(said, waiting)
            self.assertIn(said.group(1), (
                "srun: job %s queued and waiting for resources" % job,
                "srun: Requested partition configuration not available "
                "now"))
        self.assertEqual(self.jobs(env), [])
        self.assertEqual(os.listdir(self.path("fs")), [])
        self.assertFalse(os.path.exists(self.path("out")))
