"""Tests of tools/small-sweep: its parser on real outputs of small, its
statistics on fixed samples, its merge, and whole sweeps of a tiny grid
with the built small.

Run one class per ctest entry: python3 small_sweep_test.py CLASS. The exit
status is 77 (ctest's skip) when every test of the class was skipped."""

import csv
import math
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SWEEP = os.path.join(HERE, "..", "..", "tools", "small-sweep")
SMALL = os.environ.get("SMALL_BINARY", "")


def load_sweep():
    """The command as a module; its file has no .py to import it by."""
    module = types.ModuleType("small_sweep")
    module.__file__ = SWEEP
    with open(SWEEP) as source:
        exec(compile(source.read(), SWEEP, "exec"), module.__dict__)
    return module


sweep = load_sweep()

PROMPT = "creating a temporary file used to flush the cache: "
HEAD = PROMPT + "done.\nsmall file benchmark: 3 100-byte files\n"
CREAT = "creat: 3 100-byte files in  2.678201 sec = 0.112015 KB/sec\n"
READ = "read: 3 100-byte files in 0.000749 sec = 400.534045 KB/sec\n"
DELETE = "delete: 3 files in 0.001238 sec = 2423.263328 files/sec\n"
NOSPACE = ("./small: failed to create temporary file used to flush the cache."
           " Make sure you have 1G free in this file system")


class ParseTest(unittest.TestCase):
    """parse_run on outputs of small 3 100, taken from real runs (failures
    made with strace fault injection)."""

    def test_complete_run_keeps_the_printed_texts(self):
        phases, message = sweep.parse_run(HEAD + CREAT + READ + DELETE, "", 0,
                                          3, 100)
        self.assertEqual(message, "")
        self.assertEqual(phases, {"creat": ("2.678201", "0.112015"),
                                  "read": ("0.000749", "400.534045"),
                                  "delete": ("0.001238", "2423.263328")})

    def test_rates_printf_gives_for_a_zero_interval(self):
        output = (PROMPT + "done.\nsmall file benchmark: 1 0-byte files\n"
                  "creat: 1 0-byte files in  0.000012 sec = 0.000000 KB/sec\n"
                  "read: 1 0-byte files in 0.000000 sec = nan KB/sec\n"
                  "delete: 1 files in 0.000000 sec = inf files/sec\n")
        phases, _ = sweep.parse_run(output, "", 0, 1, 0)
        self.assertEqual(phases["read"], ("0.000000", "nan"))
        self.assertEqual(phases["delete"], ("0.000000", "inf"))

    def test_failed_runs_carry_smalls_own_message(self):
        cases = [
            ("flush file cannot be made", PROMPT + NOSPACE, "", 1,
             NOSPACE + " | (exit status 1)"),
            ("flush file write fails", PROMPT + NOSPACE +
             " (No space left on device)", "", 1,
             NOSPACE + " (No space left on device) | (exit status 1)"),
            ("create fails", HEAD + "./small: create 1(d1/g1) failed -1 24\n",
             "", 1, "./small: create 1(d1/g1) failed -1 24 | (exit status 1)"),
            ("write fails", HEAD + "./small: write failed -1 5\n", "", 1,
             "./small: write failed -1 5 | (exit status 1)"),
            ("flush pass cannot open", HEAD + CREAT + "./small: failed to "
             "open the temporary file I use to flush the cache\n", "", 1,
             "./small: failed to open the temporary file I use to flush the "
             "cache | (exit status 1)"),
            ("open fails", HEAD + CREAT + "./small: open 1 failed -1 2\n", "",
             1, "./small: open 1 failed -1 2 | (exit status 1)"),
            ("unlink fails", HEAD + CREAT + READ +
             "./small: unlink failed -1\n", "", 1,
             "./small: unlink failed -1 | (exit status 1)"),
            ("fsync failure passed over, status 0", HEAD +
             "./small: fsync failed: Input/output error\n" + CREAT + READ +
             DELETE, "", 0, "./small: fsync failed: Input/output error"),
            ("standard output lost", "", "small: cannot write standard "
             "output\n", 1, "small: cannot write standard output | "
             "(exit status 1)"),
            ("usage", "./small: <num files> <file size (in bytes)>\n", "", 1,
             "./small: <num files> <file size (in bytes)> | "
             "(exit status 1)"),
            ("killed while reading", HEAD + CREAT, "", -9,
             "output ended after 3 of 5 lines | (killed by SIGKILL)"),
            ("delete line missing, status 0", HEAD + CREAT + READ, "", 0,
             "output ended after 4 of 5 lines"),
            ("trailing junk", HEAD + CREAT + READ + DELETE + "junk\n", "", 0,
             "junk"),
            ("no line end after the last line", HEAD + CREAT + READ +
             DELETE.rstrip("\n"), "", 0, "unexpected output"),
            ("another run's banner", HEAD.replace("3 100", "30 100") + CREAT +
             READ + DELETE, "", 0,
             "small file benchmark: 30 100-byte files"),
            ("a rate that is not printf's", HEAD + CREAT + READ +
             DELETE.replace("2423.263328", "2423.26"), "", 0,
             DELETE.replace("2423.263328", "2423.26").rstrip("\n")),
        ]
        for name, stdout, stderr, status, message in cases:
            with self.subTest(name):
                phases, got = sweep.parse_run(stdout, stderr, status, 3, 100)
                self.assertIsNone(phases)
                self.assertEqual(got, message)


def raw_row(host, count, size, phase, seconds, rate, status="ok", run=1):
    return {"host": host, "run": str(run), "count": str(count),
            "size": str(size), "phase": phase, "seconds": seconds,
            "rate": rate, "unit": sweep.UNITS[phase], "status": status,
            "message": "" if status == "ok" else "small: unlink failed -1"}


class StatisticsTest(unittest.TestCase):

    def test_point_statistics(self):
        cases = [
            ([1.0, 2.0, 3.0, 4.0], (2.5, 1.0, 4.0, 51.639778)),
            ([10.0, 10.0, 10.0], (10.0, 10.0, 10.0, 0.0)),
            ([7.0], (7.0, 7.0, 7.0, math.nan)),
            ([0.0, 0.0], (0.0, 0.0, 0.0, math.nan)),
        ]
        for rates, expected in cases:
            with self.subTest(rates=rates):
                got = sweep.point_statistics(rates)
                for value, want in zip(got, expected):
                    if math.isnan(want):
                        self.assertTrue(math.isnan(value))
                    else:
                        self.assertAlmostEqual(value, want, places=6)

    def test_flags(self):
        cases = [(6, 5.0, ""), (6, 5.01, "cv>5%"), (5, 1.0, "runs<6"),
                 (1, math.nan, "runs<6"), (2, 40.0, "cv>5% runs<6")]
        for runs, cv, flags in cases:
            with self.subTest(runs=runs, cv=cv):
                self.assertEqual(sweep.point_flags(runs, cv), flags)

    def test_summary_counts_failed_and_non_finite_rates_apart(self):
        rows = [raw_row("a", 10, 0, "delete", "0.000100", "%d.000000" % r,
                        run=i) for i, r in enumerate([90, 100, 110, 100,
                                                      100, 100], start=1)]
        rows.append(raw_row("a", 10, 0, "delete", "0.000000", "inf", run=7))
        rows.append(raw_row("a", 10, 0, "delete", "", "", "failed", run=8))
        rows.append(raw_row("a", 10, 0, "read", "0.000010", "0.000000"))
        summary = sweep.summarise(rows)
        self.assertEqual(summary, [
            {"host": "a", "count": "10", "size": "0", "phase": "read",
             "unit": "KB/sec", "runs": 1, "failed": 0, "median": "0.000000",
             "min": "0.000000", "max": "0.000000", "cv_percent": "",
             "flags": "runs<6"},
            {"host": "a", "count": "10", "size": "0", "phase": "delete",
             "unit": "files/sec", "runs": 6, "failed": 2,
             "median": "100.000000", "min": "90.000000",
             "max": "110.000000", "cv_percent": "6.32",
             "flags": "cv>5%"}])


class Scratch(unittest.TestCase):
    """A scratch directory per test, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sweep-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def run_sweep(self, *args, **kwargs):
        return subprocess.run([sys.executable, SWEEP] + list(args),
                              capture_output=True, text=True, cwd=self.dir,
                              **kwargs)

    def read_csv(self, name):
        with open(name, newline="") as stream:
            return list(csv.DictReader(stream))


class MergeTest(Scratch):

    def write_raw(self, name, rows):
        sweep.write_csv(self.path(name), sweep.RAW_FIELDS, rows)
        return self.path(name)

    def test_merge_of_two_hosts(self):
        a = self.write_raw("a.csv", [
            raw_row("a", 100, 4096, "creat", "2.000000", "204.800000"),
            raw_row("a", 100, 4096, "creat", "4.000000", "102.400000", run=2),
            raw_row("a", 100, 4096, "creat", "", "", "failed", run=3),
            raw_row("a", 100, 4096, "delete", "0.500000", "200.000000"),
            raw_row("a", 200, 0, "delete", "1.000000", "200.000000")])
        b = self.write_raw("b.csv", [
            raw_row("b", 100, 4096, "creat", "4.096000", "100.000000"),
            raw_row("b", 100, 4096, "delete", "0.400000", "250.000000")])
        result = self.run_sweep("merge", "--out", "merged.csv", a, b)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(self.read_csv(self.path("merged.csv")), [
            {"count": "100", "size": "4096", "phase": "creat",
             "unit": "KB/sec", "hosts": "2", "sum_rate": "253.600000",
             "aggregate_rate": "200.000000", "slowest_host": "b",
             "slowest_seconds": "4.096000", "fastest_seconds": "3.000000",
             "skew": "1.365", "flags": "runs<6:a runs<6:b"},
            {"count": "100", "size": "4096", "phase": "delete",
             "unit": "files/sec", "hosts": "2", "sum_rate": "450.000000",
             "aggregate_rate": "400.000000", "slowest_host": "a",
             "slowest_seconds": "0.500000", "fastest_seconds": "0.400000",
             "skew": "1.250", "flags": "runs<6:a runs<6:b"},
            {"count": "200", "size": "0", "phase": "delete",
             "unit": "files/sec", "hosts": "1", "sum_rate": "200.000000",
             "aggregate_rate": "200.000000", "slowest_host": "a",
             "slowest_seconds": "1.000000", "fastest_seconds": "1.000000",
             "skew": "1.000", "flags": "missing:b runs<6:a"}])
        self.assertTrue(result.stdout.startswith("hosts: a b\n"))

    def test_refusals(self):
        a = self.write_raw("a.csv", [
            raw_row("a", 1, 0, "delete", "1.000000", "1.000000")])
        again = self.write_raw("again.csv", [
            raw_row("a", 1, 0, "delete", "1.000000", "1.000000")])
        with open(self.path("other.csv"), "w") as stream:
            stream.write("x,y\n1,2\n")
        cases = [
            ([a, again], "small-sweep: host a is in both %s and %s; give "
             "each client its own --host\n" % (a, again)),
            ([a, self.path("other.csv")], "small-sweep: %s: not a raw.csv of "
             "small-sweep (its header is not %s)\n" %
             (self.path("other.csv"), ",".join(sweep.RAW_FIELDS))),
            ([a, self.path("none.csv")], "small-sweep: cannot read %s: No "
             "such file or directory\n" % self.path("none.csv")),
        ]
        for files, message in cases:
            with self.subTest(files=files):
                result = self.run_sweep("merge", *files)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, message))


def needs_small(test):
    return unittest.skipUnless(
        SMALL and os.access(SMALL, os.X_OK),
        "SMALL_BINARY does not name the built small")(test)


class SweepTest(Scratch):
    """Whole sweeps with the built small, each run in the test's scratch
    directory."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))

    def assert_nothing_left(self):
        self.assertEqual(os.listdir(self.path("fs")), [])

    @needs_small
    @unittest.skipUnless(shutil.which("gnuplot"),
                         "gnuplot is not installed (Debian: gnuplot-nox)")
    def test_tiny_grid_with_chart_and_progress(self):
        # Standard error on a terminal, so that progress is shown.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        with open(slave, "w") as terminal:
            result = subprocess.run(
                [sys.executable, SWEEP, "--small", SMALL, "--counts", "20",
                 "--sizes", "100,0", "--repeat", "2", "--dir", "fs",
                 "--out", "out", "--seed", "7", "--host", "tester"],
                stdout=subprocess.PIPE, stderr=terminal, text=True,
                cwd=self.dir)
        progress = os.read(master, 65536).decode()
        self.assertEqual(result.returncode, 0)
        self.assertIn("[0/4] 20 files of ", progress)
        self.assertIn("[3/4] 20 files of ", progress)
        self.assertIn("left", progress)
        self.assertTrue(result.stdout.startswith(
            "small-sweep: 4 runs of %s in %s (" % (SMALL, os.path.realpath(
                self.path("fs")))))
        self.assert_nothing_left()

        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(len(raw), 12)
        seen = sorted((r["size"], r["run"], r["phase"]) for r in raw)
        self.assertEqual(seen, sorted((size, run, phase)
                                      for size in ("0", "100")
                                      for run in ("1", "2")
                                      for phase in sweep.PHASES))
        for row in raw:
            self.assertEqual((row["host"], row["count"], row["status"],
                              row["message"]), ("tester", "20", "ok", ""))
            self.assertEqual(row["unit"], sweep.UNITS[row["phase"]])
            work = 20 if row["phase"] == "delete" else \
                20 * int(row["size"]) / 1000
            self.assertAlmostEqual(float(row["rate"]),
                                   work / float(row["seconds"]),
                                   delta=float(row["rate"]) * 1e-5 + 1e-6)

        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertEqual([(r["size"], r["phase"], r["runs"], r["failed"])
                          for r in summary],
                         [(size, phase, "2", "0") for size in ("0", "100")
                          for phase in sweep.PHASES])
        for row in summary:
            self.assertIn("runs<6", row["flags"])
        with open(self.path("out", "chart.png"), "rb") as png:
            self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")
        with open(self.path("out", "chart.svg")) as svg:
            self.assertIn("<svg", svg.read())

    @needs_small
    def test_failed_runs_are_kept_and_cleaned_up(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        # Every run fails at its second test file, after small made its
        # tree and its 1.6 GB flush file. Each run first notes what the
        # sweep's scratch directory holds: its own directory alone.
        fake = self.path("failing-small")
        with open(fake, "w") as script:
            script.write("#!/bin/sh\nls -A .. | wc -l >> %s\n"
                         "exec strace -f -qq -o /dev/null -P d1/g1"
                         " -e inject=openat:error=EMFILE:when=1 %s \"$@\"\n"
                         % (self.path("seen"), SMALL))
        os.chmod(fake, 0o755)
        result = self.run_sweep("--small", fake, "--counts", "5", "--sizes",
                                "10", "--repeat", "2", "--dir", "fs", "--out",
                                "out", "--no-chart")
        message = "%s: create 1(d1/g1) failed -1 24 | (exit status 1)" % SMALL
        if "Operation not permitted" in result.stderr:
            self.skipTest("strace cannot trace here")
        self.assertEqual(result.returncode, 1)
        # The runs are made in shuffled order; the summing-up comes last.
        reports = result.stderr.splitlines()
        self.assertEqual(sorted(reports[:2]), [
            "small-sweep: 5 files of 10 bytes, run %d failed: %s" %
            (run, message) for run in (1, 2)])
        self.assertEqual(reports[2:], [
            "small-sweep: 2 of 2 runs failed; see out/raw.csv"])
        self.assert_nothing_left()
        with open(self.path("seen")) as seen:
            self.assertEqual(seen.read().split(), ["1", "1"])
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(len(raw), 6)
        for row in raw:
            self.assertEqual((row["seconds"], row["rate"], row["status"],
                              row["message"]), ("", "", "failed", message))
        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertEqual([(r["runs"], r["failed"], r["median"], r["flags"])
                          for r in summary], [("0", "2", "", "runs<6")] * 3)
        self.assertFalse(os.path.exists(self.path("out", "chart.png")))

    @needs_small
    def test_stopped_sweep_keeps_finished_runs_and_leaves_nothing(self):
        sweep_process = subprocess.Popen(
            [sys.executable, SWEEP, "--small", SMALL, "--counts", "50",
             "--sizes", "100", "--repeat", "50", "--dir", "fs", "--out",
             "out", "--no-chart"], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, cwd=self.dir)
        raw_path = self.path("out", "raw.csv")
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            if os.path.exists(raw_path) and len(self.read_csv(raw_path)) >= 3:
                break
            time.sleep(0.2)
        # Let the next run start, so that the stop lands inside small.
        time.sleep(0.5)
        sweep_process.send_signal(signal.SIGTERM)
        stdout, stderr = sweep_process.communicate(timeout=120)
        raw = self.read_csv(raw_path)
        runs = len(raw) // 3
        self.assertEqual(sweep_process.returncode, 1)
        self.assertEqual(stderr, "small-sweep: stopped after %d of 50 runs; "
                         "out/raw.csv holds them\n" % runs)
        self.assertEqual(len(raw), 3 * runs)
        self.assertTrue(all(row["status"] == "ok" for row in raw))
        self.assert_nothing_left()
        self.assertFalse(os.path.exists(self.path("out", "summary.csv")))

    @needs_small
    def test_concurrent_clients_each_in_its_own_directory_merged(self):
        hosts = ("client1", "client2", "client3")
        clients = []
        for host in hosts:
            os.mkdir(self.path("fs", host))
            clients.append(subprocess.Popen(
                [sys.executable, SWEEP, "--small", SMALL, "--host", host,
                 "--counts", "30", "--sizes", "200", "--repeat", "1",
                 "--seed", "3", "--start-at", str(time.time() + 1),
                 "--dir", os.path.join("fs", host), "--out", "out-" + host,
                 "--no-chart"], stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, text=True, cwd=self.dir))
        for client in clients:
            _, stderr = client.communicate(timeout=600)
            self.assertEqual((client.returncode, stderr), (0, ""))
        raw = {}
        for host in hosts:
            self.assertEqual(os.listdir(self.path("fs", host)), [])
            for row in self.read_csv(self.path("out-" + host, "raw.csv")):
                raw[host, row["phase"]] = row
        result = self.run_sweep("merge", "--out", "merged.csv",
                                *("out-%s/raw.csv" % host for host in hosts))
        self.assertEqual(result.returncode, 0, result.stderr)
        merged = self.read_csv(self.path("merged.csv"))
        self.assertEqual([row["phase"] for row in merged],
                         list(sweep.PHASES))
        for row in merged:
            phase = row["phase"]
            rows = [raw[host, phase] for host in hosts]
            seconds = [float(r["seconds"]) for r in rows]
            work = 30 if phase == "delete" else 30 * 200 / 1000
            self.assertEqual(row["hosts"], "3")
            self.assertEqual(row["sum_rate"], "%.6f" % sum(
                float(r["rate"]) for r in rows))
            self.assertEqual(row["aggregate_rate"],
                             "%.6f" % (3 * work / max(seconds)))
            self.assertEqual(row["skew"], "%.3f" % (max(seconds) /
                                                    min(seconds)))
            self.assertEqual(row["flags"], " ".join(
                "runs<6:" + host for host in hosts))

    def test_small_is_found_beside_the_command_then_on_path(self):
        # Stand-ins that print a complete run of small and say which one
        # ran; the sweep is run from a copy of itself.
        def stand_in(directory, name):
            os.makedirs(directory, exist_ok=True)
            path = os.path.join(directory, "small")
            with open(path, "w") as script:
                script.write("#!/bin/sh\necho %s >>%s\nprintf '%s'\n" % (
                    name, self.path("ran"), (HEAD + CREAT + READ + DELETE)
                    .replace("\n", "\\n")))
            os.chmod(path, 0o755)
        os.mkdir(self.path("bin"))
        shutil.copy(SWEEP, self.path("bin", "small-sweep"))
        stand_in(self.path("path"), "on-path")
        environment = dict(os.environ, PATH=self.path("path") + ":" +
                           os.environ["PATH"])
        args = [sys.executable, self.path("bin", "small-sweep"), "--counts",
                "3", "--sizes", "100", "--repeat", "1", "--dir", "fs",
                "--no-chart"]
        for beside, ran in ((False, "on-path"), (True, "beside")):
            if beside:
                stand_in(self.path("bin"), "beside")
            with self.subTest(beside=beside):
                result = subprocess.run(args + ["--out", ran],
                                        capture_output=True, text=True,
                                        cwd=self.dir, env=environment)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                with open(self.path("ran")) as log:
                    self.assertEqual(log.read().split()[-1], ran)
                raw = self.read_csv(self.path(ran, "raw.csv"))
                self.assertEqual([(r["phase"], r["seconds"], r["rate"])
                                  for r in raw],
                                 [("creat", "2.678201", "0.112015"),
                                  ("read", "0.000749", "400.534045"),
                                  ("delete", "0.001238", "2423.263328")])

    def test_refusals_before_any_run(self):
        os.mkdir(self.path("out"))
        with open(self.path("out", "raw.csv"), "w") as stream:
            stream.write("an earlier sweep\n")
        cases = [
            (["--small", sys.executable, "--out", "out", "--no-chart",
              "--dir", "fs"], 1,
             "small-sweep: out already holds raw.csv; give another --out\n"),
            (["--small", self.path("none"), "--no-chart", "--dir", "fs"], 1,
             "small-sweep: %s is not an executable file\n" %
             self.path("none")),
            (["--small", sys.executable, "--no-chart", "--out", "new",
              "--dir", "missing"], 1,
             "small-sweep: missing is not a directory\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = self.run_sweep(*args)
                self.assertEqual((result.returncode, result.stderr),
                                 (status, message))
        for bad in (["--sizes", "40961"], ["--sizes", "1,x"],
                    ["--counts", "0"], ["--repeat", "0"]):
            with self.subTest(bad=bad):
                result = self.run_sweep(*bad)
                self.assertEqual(result.returncode, 2)
                self.assertIn("small-sweep: error: argument", result.stderr)
        with open(self.path("out", "raw.csv")) as stream:
            self.assertEqual(stream.read(), "an earlier sweep\n")
        self.assertFalse(os.path.exists(self.path("new")))
        self.assert_nothing_left()


def main(names):
    suite = unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromName(name, sys.modules[
            __name__]) for name in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped and len(result.skipped) == result.testsRun:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
