"""Cold and warm sweeps for real, on whatever this machine offers (on the
project's machines, as root: cgroup v1): the cold reads slower by far, the
evidence in the rows, no control group left, also after a stop; the
refusals and the flags."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import time
import unittest

from fixture import SMALL, SWEEP, Scratch, copy_of_sweep, needs_small
from small_sweep import cache, cgroups

GROUP_NAME = re.compile(r"^small-sweep\.(\d+)\.\d+$")


def sweeps_groups(pids):
    """The control groups below this process's own groups that the sweeps
    with these process ids made (other tests' sweeps run beside)."""
    found = []
    groups = cgroups.own_groups(cgroups.OWN_CGROUP)
    for point, kind, options in cgroups.mounts(cgroups.MOUNTINFO):
        if kind == "cgroup2" and "" in groups:
            own = point + groups[""]
        elif kind == "cgroup" and "memory" in options:
            own = point + next((path for controllers, path in groups.items()
                                if "memory" in controllers.split(",")), "/")
        else:
            continue
        if os.path.isdir(own):
            for name in os.listdir(own):
                match = GROUP_NAME.match(name)
                if match and int(match.group(1)) in pids:
                    found.append(os.path.join(own, name))
    return found


def test_file_pages(run_dir):
    """(pages cached, pages) of the test files d*/g* in a run's directory,
    by fincore."""
    files = sorted(os.path.join(run_dir, d, name)
                   for d in os.listdir(run_dir) if re.fullmatch(r"d\d+", d)
                   for name in os.listdir(os.path.join(run_dir, d)))
    if not files:
        return 0, 0
    counted = subprocess.run(["fincore", "-b", "-n", "-r", "-o",
                              "PAGES,SIZE"] + files, capture_output=True,
                             text=True, check=True).stdout.split()
    cached = sum(int(pages) for pages in counted[0::2])
    size = sum((int(size) + 4095) // 4096 for size in counted[1::2])
    return cached, size


class ColdTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))
        self.pids = []

    def sweep(self, *args):
        process = subprocess.Popen(
            [SWEEP, "--small", SMALL, "--dir", "fs", "--no-chart"] +
            list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, cwd=self.dir)
        self.pids.append(process.pid)
        stdout, stderr = process.communicate(timeout=600)
        return subprocess.CompletedProcess(process.args, process.returncode,
                                           stdout, stderr)

    def skip_unless_cold(self, result):
        if result.returncode == 1 and "--cache cold: no memory control " \
                "group can be made here" in result.stderr:
            self.skipTest(result.stderr.strip())

    def stopped_at_the_read_phase(self, traces):
        """A stand-in for small, small under strace, which stops it with
        SIGSTOP at its read phase's first open (the second open of d0/g0),
        its traces in the directory `traces`: where it is stopped,
        stopped_runs() finds it."""
        os.mkdir(traces)
        wrapper = os.path.join(traces, "small")
        with open(wrapper, "w") as script:
            script.write(
                "#!/bin/sh\nexec strace -qq -o %s/trace.$$ -e trace=openat "
                "-P d0/g0 -e inject=openat:signal=SIGSTOP:when=2 %s \"$@\"\n"
                % (shlex.quote(traces), shlex.quote(SMALL)))
        os.chmod(wrapper, 0o755)
        return wrapper

    def stopped_runs(self, traces, seen):
        """The process ids of the runs of stopped_at_the_read_phase that
        are stopped now and not in `seen`: strace has said so in its
        trace, and the run's small is strace's child."""
        stopped = []
        for name in os.listdir(traces):
            if not name.startswith("trace."):
                continue
            tracer = int(name.split(".")[1])
            with open(os.path.join(traces, name)) as trace:
                if "--- stopped by SIGSTOP ---" not in trace.read():
                    continue
            try:
                with open("/proc/%d/task/%d/children" % (tracer,
                                                         tracer)) as stream:
                    children = [int(pid) for pid in stream.read().split()]
            except OSError:
                continue
            stopped += [pid for pid in children if pid not in seen]
        return stopped

    def cached_at_the_read_phase(self, out, *args):
        """Runs a sweep of small stopped where each run's read phase
        begins; there the pages of the run's test files in the page cache
        are counted (fincore, which reads nothing), before the run goes
        on. Returns the sweep's result and, per run, (pages cached, pages
        of the files)."""
        traces = self.path("traces-" + out)
        process = subprocess.Popen(
            [SWEEP, "--small", self.stopped_at_the_read_phase(traces),
             "--dir", "fs", "--no-chart", "--out", out] + list(args),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, cwd=self.dir)
        self.pids.append(process.pid)
        pages, seen = [], set()
        deadline = time.monotonic() + 600
        while process.poll() is None and time.monotonic() < deadline:
            for pid in self.stopped_runs(traces, seen):
                seen.add(pid)
                pages.append(test_file_pages(os.readlink(
                    "/proc/%d/cwd" % pid)))
                os.kill(pid, signal.SIGCONT)
            time.sleep(0.05)
        stdout, stderr = process.communicate(timeout=60)
        return subprocess.CompletedProcess(process.args, process.returncode,
                                           stdout, stderr), pages

    @needs_small
    def test_cold_reads_from_storage_with_the_evidence(self):
        if not shutil.which("strace") or not shutil.which("fincore"):
            self.skipTest("strace and fincore (util-linux) are needed")
        grid = ["--counts", "2000", "--sizes", "4096", "--repeat", "2"]
        cold, cold_pages = self.cached_at_the_read_phase(
            "cold", *grid, "--cache", "cold")
        self.skip_unless_cold(cold)
        self.assertEqual((cold.returncode, cold.stderr), (0, ""))
        warm, warm_pages = self.cached_at_the_read_phase(
            "warm", *grid, "--cache", "warm")
        self.assertEqual((warm.returncode, warm.stderr), (0, ""))
        self.assertRegex(cold.stdout, r"\nsmall-sweep: cold reads: page "
                         r"cache limited to 512 MiB, each run in a memory "
                         r"control group of its own \((cgroup v[12]|"
                         r"systemd-run)\)\n")
        self.assertIn("\ncold reads: page cache limited to 512 MiB\ncount",
                      cold.stdout)
        self.assertIn("\nwarm: reads may come from memory\ncount",
                      warm.stdout)
        # Each run's files, 2000 pages, as the read phase finds them: a
        # cold run's flush pass pushed them out of its group's 512 MiB, a
        # warm run's left them where the machine had room for them (most of
        # them: beside another suite, whose flush files fill the machine's
        # cache, a warm run once kept 88 %).
        self.assertEqual(len(cold_pages), 2, cold_pages)
        self.assertEqual(len(warm_pages), 2, warm_pages)
        for cached, pages in cold_pages:
            self.assertEqual(pages, 2000)
            self.assertLessEqual(cached, pages // 100, cold_pages)
        for cached, pages in warm_pages:
            self.assertEqual(pages, 2000)
            self.assertGreaterEqual(cached, pages // 2, warm_pages)
        for row in self.read_csv(self.path("cold", "raw.csv")):
            self.assertEqual((row["cache"], row["cache_limit"],
                              row["limit_reached"]),
                             ("cold", str(512 * 2**20), "yes"))
            self.assertLessEqual(int(row["peak_bytes"]), 512 * 2**20)
            self.assertGreater(int(row["peak_bytes"]), 256 * 2**20)
        for row in self.read_csv(self.path("warm", "raw.csv")):
            self.assertEqual((row["cache"], row["cache_limit"],
                              row["peak_bytes"], row["limit_reached"]),
                             ("warm", "", "", ""))
        for out, mode, limit in (("cold", "cold", str(512 * 2**20)),
                                 ("warm", "warm", "")):
            for row in self.read_csv(self.path(out, "summary.csv")):
                self.assertEqual((row["cache"], row["cache_limit"]),
                                 (mode, limit))
                self.assertNotIn("evicted", row["flags"])
        self.assertEqual(sweeps_groups(self.pids), [])
        self.assertEqual(os.listdir(self.path("fs")), [])

    @needs_small
    def test_a_stop_mid_run_leaves_no_group(self):
        process = subprocess.Popen(
            [SWEEP, "--small", SMALL, "--dir", "fs", "--no-chart", "--counts",
             "100", "--sizes", "4096", "--repeat", "3", "--out", "out",
             "--cache", "cold"], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, cwd=self.dir)
        raw = self.path("out", "raw.csv")
        deadline = time.monotonic() + 300
        while process.poll() is None and time.monotonic() < deadline and \
                not (os.path.exists(raw) and len(self.read_csv(raw)) >= 3):
            time.sleep(0.2)
        if process.poll() is not None:
            stdout, stderr = process.communicate()
            self.skip_unless_cold(subprocess.CompletedProcess(
                [], process.returncode, stdout, stderr))
        # Inside the second run, whose group is there.
        time.sleep(0.5)
        self.assertNotEqual(sweeps_groups([process.pid]), [])
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 1)
        self.assertIn("small-sweep: SIGTERM: stopping", stderr)
        self.assertEqual(sweeps_groups([process.pid]), [])
        self.assertEqual(os.listdir(self.path("fs")), [])

    @needs_small
    def test_a_point_that_does_not_fit_is_warned_about_and_flagged(self):
        # 12000 files of 0 bytes keep 36.9 MB in memory: more than half of
        # a 64 MiB limit, which holds 10922 of them. So tight a limit may
        # get the run killed while the disk is loaded (cgroup v1 cannot
        # hold back one group's writing): that is said, not tested here.
        result = self.sweep("--counts", "12000", "--sizes", "0",
                            "--repeat", "1", "--out", "out", "--cache",
                            "cold", "--cache-limit", "64M")
        self.skip_unless_cold(result)
        self.assertEqual(result.stderr.splitlines()[:2], [
            "small-sweep: warning: the files of 1 point do not fit in half "
            "the 64 MiB limit, at 3072 bytes a file beyond its data pages; "
            "their create phase evicts its own files as it goes, and their "
            "rows are flagged 'pressure':",
            "small-sweep:   12000 files of 0 bytes: at most 10922 fit; or "
            "raise --cache-limit"])
        for row in self.read_csv(self.path("out", "summary.csv")):
            self.assertTrue(row["flags"].endswith("pressure"), row)
        if result.returncode != 0:
            for row in self.read_csv(self.path("out", "raw.csv")):
                self.assertTrue(row["message"].endswith(
                    " | killed for want of memory in its control group: "
                    "give a larger --cache-limit"), row["message"])

    def test_cold_refused_where_no_group_can_be_made(self):
        # As root, made so by running as nobody, who may make no group,
        # and who runs a copy of the command in the scratch directory: the
        # build tree may lie where nobody cannot reach it.
        command = [SWEEP, "--small", "/bin/true", "--dir", "fs", "--out",
                   "out", "--no-chart", "--cache", "cold"]
        if os.geteuid() == 0:
            os.chmod(self.dir, 0o777)
            os.chmod(self.path("fs"), 0o777)
            command[0] = copy_of_sweep(self.path("bin"))
            command = ["setpriv", "--reuid=65534", "--regid=65534",
                       "--clear-groups"] + command
            reachable = subprocess.run(command[:4] + ["test", "-x",
                                                      command[4]])
            if reachable.returncode != 0:
                self.skipTest("nobody cannot reach %s (a directory above "
                              "it is closed)" % self.dir)
        result = subprocess.run(command, capture_output=True, text=True,
                                cwd=self.dir)
        if result.returncode == 0:
            self.skipTest("this user may make memory control groups here")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, (
            r"^small-sweep: --cache cold: no memory control group can be "
            r"made here \(cgroup v2: [^;]+; systemd-run: [^;]+; cgroup v1: "
            r"[^;]+\)\n$"))
        self.assertEqual(os.listdir(self.path("fs")), [])
        self.assertFalse(os.path.exists(self.path("out")))

    @unittest.skipUnless(os.geteuid() == 0, "mounting a tmpfs needs root")
    def test_a_tmpfs_is_never_cold(self):
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2G",
                                  "tmpfs", self.path("fs")],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", self.path("fs")],
                        check=True)
        reason = "fs is on a tmpfs, which keeps its files in memory"
        result = self.sweep("--cache", "cold", "--dry-run")
        self.assertEqual((result.returncode, result.stderr),
                         (1, "small-sweep: --cache cold: %s\n" % reason))
        result = self.sweep("--dry-run")
        self.assertEqual(result.returncode, 0)
        self.assertIn("\nsmall-sweep: warm: reads may come from memory: %s\n"
                      % reason, result.stdout)

    def test_limits_refused(self):
        cases = [("1638400000", "is not below the 1.6 GB scratch file, so "
                  "reading it could evict nothing"),
                 ("2G", "is not below the 1.6 GB scratch file"),
                 ("15M", "is too little for small itself to run; give at "
                  "least 16M"),
                 ("512MB", "is not a size: give bytes, or a number with K, "
                  "M or G")]
        for limit, message in cases:
            with self.subTest(limit=limit):
                result = self.run_sweep("--cache-limit", limit)
                self.assertEqual(result.returncode, 2)
                self.assertIn("argument --cache-limit: ", result.stderr)
                self.assertIn(message, result.stderr)
        self.assertEqual(os.listdir(self.path("fs")), [])


class RuleTest(unittest.TestCase):

    def test_limits_and_the_fit_rule(self):
        self.assertEqual(cache.parse_limit("512M"), 512 * 2**20)
        self.assertEqual(cache.parse_limit("524288k"), 512 * 2**20)
        self.assertEqual(cache.parse_limit("1G"), 2**30)
        self.assertEqual(cache.parse_limit(str(16 * 2**20)), 16 * 2**20)
        limit = 512 * 2**20
        # 4096 + 3072 bytes a file: 37449 fit in half of 512 MiB.
        self.assertEqual(cache.most_that_fit(4096, limit), 37449)
        self.assertTrue(cache.fits(37449, 4096, limit))
        self.assertFalse(cache.fits(37450, 4096, limit))
        # 0-byte files take no page, 1-byte files one.
        self.assertEqual(cache.file_bytes(10, 0), 30720)
        self.assertEqual(cache.file_bytes(10, 1), 71680)
