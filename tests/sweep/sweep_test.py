"""Whole sweeps with the built small, each in the test's scratch directory:
the results and the chart, failed runs, a stop, concurrent clients, how
small is found, and the refusals before any run."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from fixture import (COMPLETE_RUN, SMALL, SWEEP, Scratch, Terminal,
                     needs_small)
from small_sweep.machine import file_system_type
from small_sweep.phases import DEFAULT as PHASES, UNITS
from small_sweep.table import byte_text, three_figures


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
        terminal = Terminal(
            [SWEEP, "--small", SMALL, "--counts", "20", "--sizes", "100,0",
             "--repeat", "2", "--dir", "fs", "--out", "out", "--seed", "7",
             "--host", "tester", "--cache", "warm"], self.dir,
            stdout=subprocess.PIPE)
        stdout = terminal.process.stdout.read()
        result = subprocess.CompletedProcess(
            [], terminal.wait(timeout=600), stdout, "")
        progress = terminal.text()
        self.assertEqual(result.returncode, 0)
        for number in (1, 4):
            self.assertRegex(progress, r"tester: run %d of 4: 20 files of "
                             r"(0|100) bytes, run [12] of 2, 0s" % number)
        self.assertIn("; about ", progress)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:3], [
            "small-sweep: 4 runs of %s in %s (%s), seed 7, results in out" %
            (SMALL, os.path.realpath(self.path("fs")),
             file_system_type(self.path("fs"))),
            "small-sweep: 2 points x 2 runs: 6.6 GB to write (a 1.6 GB "
            "scratch file a run)",
            "small-sweep: warm: reads may come from memory, as asked with "
            "--cache warm"])
        self.assertRegex(lines[3], r"^small-sweep: the first run took "
                         r"[0-9hms]+: about [0-9hms]+ to go$")
        self.assertEqual(lines[4], "warm: reads may come from memory")
        # All but the first line, which names paths, fit a terminal.
        self.assertTrue(all(len(line) <= 80 for line in lines[1:]), lines)
        self.assert_nothing_left()

        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(len(raw), 12)
        seen = sorted((r["size"], r["run"], r["phase"]) for r in raw)
        self.assertEqual(seen, sorted((size, run, phase)
                                      for size in ("0", "100")
                                      for run in ("1", "2")
                                      for phase in PHASES))
        for row in raw:
            self.assertEqual((row["host"], row["count"], row["status"],
                              row["message"]), ("tester", "20", "ok", ""))
            self.assertEqual(row["unit"], UNITS[row["phase"]])
            work = 20 if row["phase"] == "delete" else \
                20 * int(row["size"]) / 1000
            self.assertAlmostEqual(float(row["rate"]),
                                   work / float(row["seconds"]),
                                   delta=float(row["rate"]) * 1e-5 + 1e-6)
            self.assertEqual(row["files_per_sec"], row["rate"]
                             if row["phase"] == "delete" else
                             "%f" % (20 / float(row["seconds"])))
            for moment in ("start", "end"):
                self.assertRegex(row[moment], r"^\d{4}-\d\d-\d\dT"
                                 r"\d\d:\d\d:\d\d\.\d{3}Z$")
        # Each run has its place in the order, and they follow each other.
        runs = sorted({(int(r["order"]), r["start"], r["end"]) for r in raw})
        self.assertEqual([order for order, _, _ in runs], [1, 2, 3, 4])
        for (_, _, end), (_, start, _) in zip(runs, runs[1:]):
            self.assertLessEqual(end, start)

        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertEqual([(r["size"], r["phase"], r["runs"], r["failed"])
                          for r in summary],
                         [(size, phase, "2", "0") for size in ("0", "100")
                          for phase in PHASES])
        for row in summary:
            self.assertIn("runs<6", row["flags"])
        # The printed table, row by row, is summary.csv's, in files per
        # second for every phase and KB per second where it says anything.
        table = lines[5:]
        self.assertEqual(table[0].split(), ["count", "size", "phase",
                                            "files/s", "KB/s", "cv%", "runs",
                                            "failed", "flags"])
        for line, row in zip(table[1:], summary):
            kilobytes = "-" if row["size"] == "0" or \
                row["phase"] == "delete" else three_figures(
                    float(row["median"]))
            self.assertEqual(line.split()[:8], [
                "20", row["size"], row["phase"],
                three_figures(float(row["files_per_sec"])), kilobytes,
                "%.1f" % float(row["cv_percent"]), "2", "0"])
        self.assertEqual(len(table), 1 + len(summary))
        self.assert_environment_and_summary_json(summary)
        with open(self.path("out", "chart.png"), "rb") as png:
            self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")
        with open(self.path("out", "chart.svg")) as svg:
            drawing = svg.read()
        for text in ("small on tester: %s (" % os.path.realpath(
                self.path("fs")), ", 2 runs per point, seed 7",
                "warm: reads may come from memory",
                "files per second", "KB per second, creat and read", ">0<",
                "Linux " + os.uname().release):
            self.assertIn(text, drawing)

    def assert_environment_and_summary_json(self, summary):
        with open(self.path("out", "environment.json")) as stream:
            environment = json.load(stream)
        sweep = environment["sweep"]
        self.assertEqual((environment["format"], sweep["counts"],
                          sweep["sizes"], sweep["repeat"], sweep["seed"],
                          sweep["host"], sweep["small"]),
                         (1, [20], [0, 100], 2, 7, "tester", SMALL))
        self.assertEqual(sweep["command"][:3], ["small-sweep", "--small",
                                                SMALL])
        self.assertLessEqual(sweep["started"], sweep["ended"])
        self.assertIsInstance(environment["small_sweep"]["version"], str)
        self.assertEqual(environment["cache"]["mode"], "warm")
        machine = environment["machine"]
        self.assertEqual((machine["kernel"], machine["file_system"]["type"]),
                         (os.uname().release,
                          file_system_type(self.path("fs"))))
        for field in ("processors", "memory_bytes"):
            self.assertIsInstance(machine[field], int)
        with open(self.path("out", "summary.json")) as stream:
            document = json.load(stream)
        self.assertEqual((document["format"], document["environment"]),
                         (1, environment))
        self.assertEqual(len(document["summary"]), len(summary))
        for row, text in zip(document["summary"], summary):
            self.assertEqual((row["count"], row["size"], row["runs"],
                              row["phase"], row["flags"]),
                             (20, int(text["size"]), 2, text["phase"],
                              text["flags"].split()))
            self.assertEqual(row["files_per_sec"],
                             float(text["files_per_sec"]))
            self.assertIsInstance(row["median"], float)

    @needs_small
    def test_failed_runs_are_kept_and_cleaned_up(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        # Every run fails at its second test file, after small made its
        # tree and its 1.6 GB flush file. Each run first notes what the
        # sweep's scratch directory holds: the note of who made it, and
        # the run's own directory alone.
        fake = self.path("failing-small")
        with open(fake, "w") as script:
            script.write("#!/bin/sh\necho $(ls -A ..) >> %s\n"
                         "exec strace -f -qq -o /dev/null -P d1/g1"
                         " -e inject=openat:error=EMFILE:when=1 %s \"$@\"\n"
                         % (self.path("seen"), SMALL))
        os.chmod(fake, 0o755)
        result = self.run_sweep("--small", fake, "--counts", "5", "--sizes",
                                "10", "--repeat", "2", "--dir", "fs", "--out",
                                "out", "--no-chart")
        message = ("%s: create 1(d1/g1) failed -1 24 (Too many open files) "
                   "| (exit status 1)" % SMALL)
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
            self.assertEqual(seen.read().splitlines(),
                             ["owner.json run-1", "owner.json run-2"])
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
    def test_concurrent_clients_in_one_directory_merged(self):
        # Each sweep makes a scratch directory of its own under --dir, and
        # each run one inside it, so that clients may share --dir.
        hosts = ("client1", "client2", "client3")
        start_at = time.time() + 1
        clients = []
        for host in hosts:
            clients.append(subprocess.Popen(
                [SWEEP, "--small", SMALL, "--host", host,
                 "--counts", "30", "--sizes", "200", "--repeat", "1",
                 "--seed", "3", "--start-at", str(start_at),
                 "--dir", "fs", "--out", "out-" + host,
                 "--no-chart"], stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, text=True, cwd=self.dir))
        for client in clients:
            _, stderr = client.communicate(timeout=600)
            self.assertEqual((client.returncode, stderr), (0, ""))
        self.assert_nothing_left()
        raw = {}
        started = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(start_at))
        for host in hosts:
            for row in self.read_csv(self.path("out-" + host, "raw.csv")):
                raw[host, row["phase"]] = row
                self.assertGreaterEqual(row["start"], started)
        result = self.run_sweep("merge", "--out", "merged.csv",
                                *("out-%s/raw.csv" % host for host in hosts))
        self.assertEqual(result.returncode, 0, result.stderr)
        merged = self.read_csv(self.path("merged.csv"))
        self.assertEqual([row["phase"] for row in merged],
                         list(PHASES))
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
            self.assertEqual(row["aggregate_files_per_sec"],
                             "%.6f" % (3 * 30 / max(seconds)))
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
                    name, self.path("ran"),
                    COMPLETE_RUN.replace("\n", "\\n")))
            os.chmod(path, 0o755)
        os.mkdir(self.path("bin"))
        shutil.copy(SWEEP, self.path("bin", "small-sweep"))
        shutil.copytree(os.path.join(os.path.dirname(SWEEP), "small_sweep"),
                        self.path("bin", "small_sweep"))
        stand_in(self.path("path"), "on-path")
        environment = dict(os.environ, PATH=self.path("path") + ":" +
                           os.environ["PATH"])
        args = [self.path("bin", "small-sweep"), "--counts", "3", "--sizes",
                "100", "--repeat", "1", "--dir", "fs", "--no-chart"]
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

    def test_a_seed_gives_a_repeatable_order_unlike_the_grid(self):
        # A stand-in that prints a complete run of the count and size it
        # is given, at once.
        stand_in = self.path("small")
        with open(stand_in, "w") as script:
            script.write("#!/bin/sh\n" + "".join(
                "echo '%s'\n" % line.replace("3 100-byte", "'$1 $2'-byte")
                .replace("3 files", "'$1' files")
                for line in COMPLETE_RUN.splitlines()))
        os.chmod(stand_in, 0o755)

        def order(out, seed):
            result = self.run_sweep(
                "--small", stand_in, "--counts", "1,2,3", "--sizes", "0,1",
                "--repeat", "2", "--seed", str(seed), "--dir", "fs", "--out",
                out, "--no-chart", "--cache", "warm")
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            rows = [row for row in self.read_csv(self.path(out, "raw.csv"))
                    if row["phase"] == "creat"]
            self.assertTrue(all(row["status"] == "ok" for row in rows))
            rows.sort(key=lambda row: int(row["order"]))
            return [(int(row["count"]), int(row["size"]), int(row["run"]))
                    for row in rows]

        grid = [(count, size, run) for count in (1, 2, 3)
                for size in (0, 1) for run in (1, 2)]
        first = order("first", 7)
        self.assertEqual(sorted(first), grid)
        self.assertNotEqual(first, grid)
        self.assertEqual(order("again", 7), first)
        self.assertNotEqual(order("other", 8), first)
        self.assert_nothing_left()

    @unittest.skipUnless(os.geteuid() == 0, "mounting a tmpfs needs root")
    def test_a_point_with_more_files_than_free_inodes_is_refused(self):
        # Room for the bytes of every run, but inodes for 1000 files only.
        mount_point = self.path("fs")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o",
                                  "size=4G,nr_inodes=1000", "tmpfs",
                                  mount_point], capture_output=True,
                                 text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", mount_point], check=True)
        free = os.statvfs(mount_point).f_favail
        result = self.run_sweep("--small", sys.executable, "--no-chart",
                                "--dir", "fs", "--counts", "100,5000",
                                "--sizes", "0", "--cache", "warm")
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        refused = re.fullmatch(
            r"small-sweep: fs has %d inodes free, and a run of 5000 files "
            r"needs (\d+)\n" % free, result.stderr)
        self.assertTrue(refused, result.stderr)
        # The files and the run's 101 directories, and at most a few more.
        self.assertIn(int(refused.group(1)) - 5101, range(10))
        self.assert_nothing_left()
        self.assertEqual(sorted(os.listdir(self.dir)), ["fs"])

    def test_refusals_before_any_run(self):
        os.mkdir(self.path("out"))
        with open(self.path("out", "raw.csv"), "w") as stream:
            stream.write("an earlier sweep\n")
        with open(self.path("a-file"), "w") as stream:
            stream.write("mine\n")
        block = os.statvfs(self.path("fs")).f_frsize
        cases = [
            (["--small", sys.executable, "--out", "out", "--no-chart",
              "--dir", "fs"],
             "small-sweep: out already holds raw.csv; give another --out, or "
             "--resume out to go on with it\n"),
            (["--small", sys.executable, "--out", "a-file", "--no-chart",
              "--dir", "fs"],
             "small-sweep: a-file is a file, not a directory; give another "
             "--out\n"),
            (["--small", self.path("none"), "--no-chart", "--dir", "fs"],
             "small-sweep: %s is not an executable file\n" %
             self.path("none")),
            (["--small", "no-such-small", "--no-chart", "--dir", "fs"],
             "small-sweep: no no-such-small on PATH\n"),
            (["--small", sys.executable, "--no-chart", "--out", "new",
              "--dir", "missing"],
             "small-sweep: missing is not a directory\n"),
            # About 82 TB of data: refused before anything is made. The
            # free space of a shared disk moves while the test runs.
            (["--small", sys.executable, "--no-chart", "--out", "new",
              "--dir", "fs", "--counts", "1000,2000000000", "--sizes",
              "0,40960"],
             re.compile(r"small-sweep: fs has [0-9.]+ [kMGT]B free, and a "
                        r"run of 2000000000 files of 40960 bytes needs 81\.9 "
                        r"TB \(the 1\.6 GB scratch file, the files in blocks "
                        r"of %d bytes and the directories\)\n$" % block)),
            (["--resume", "fs", "--no-chart"],
             "small-sweep: fs holds no environment.json, so what was swept "
             "there is not known; it cannot be resumed\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_sweep(*args)
                self.assertEqual(result.returncode, 1)
                if isinstance(message, str):
                    self.assertEqual(result.stderr, message)
                else:
                    self.assertRegex(result.stderr, message)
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

    @needs_small
    def test_dry_run_prints_the_plan_and_makes_nothing(self):
        # --small by name, looked up on PATH.
        environment = dict(os.environ, PATH=os.path.dirname(SMALL) + ":" +
                           os.environ["PATH"])
        result = self.run_sweep("--small", os.path.basename(SMALL),
                                "--counts", "10,100", "--sizes", "0,4096",
                                "--repeat", "3", "--seed", "1", "--dir", "fs",
                                "--out", "out", "--no-chart", "--dry-run",
                                "--cache", "warm", env=environment)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout.splitlines(), [
            "small-sweep: 12 runs of %s in %s (%s), seed 1, results in out"
            % (SMALL, os.path.realpath(self.path("fs")),
               file_system_type(self.path("fs"))),
            "small-sweep: 4 points x 3 runs: 19.7 GB to write (a 1.6 GB "
            "scratch file a run)",
            "small-sweep: warm: reads may come from memory, as asked with "
            "--cache warm",
            "small-sweep: a dry run: nothing was made"])
        self.assertEqual(sorted(os.listdir(self.dir)), ["fs"])
        self.assert_nothing_left()

    @unittest.skipUnless(os.geteuid() == 0, "mounting a tmpfs needs root")
    def test_a_file_system_too_small_is_refused_with_both_figures(self):
        mount_point = self.path("fs")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200M",
                                  "tmpfs", mount_point], capture_output=True,
                                 text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", mount_point], check=True)
        fs = os.statvfs(mount_point)
        result = self.run_sweep("--small", sys.executable, "--no-chart",
                                "--dir", "fs", "--counts", "1000",
                                "--sizes", "0")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (
            1, "", "small-sweep: fs has %s free, and a run of 1000 files of "
            "0 bytes needs %s (the 1.6 GB scratch file, the files in blocks "
            "of %d bytes and the directories)\n" % (
                byte_text(fs.f_bavail * fs.f_frsize),
                byte_text(1638400000 + 101 * fs.f_frsize), fs.f_frsize)))
        self.assert_nothing_left()
        self.assertEqual(sorted(os.listdir(self.dir)), ["fs"])
