"""Sweeps stopped before their end: by Ctrl-C pressed three times on a
terminal, and killed outright; what each leaves, and how it goes on."""

import json
import os
import re
import shutil
import signal
import subprocess
import time

from fixture import SMALL, SWEEP, Scratch, Terminal, needs_small
from small_sweep import scratch


def bytes_of(text):
    """The bytes of a size as byte_text writes it, and how far the true
    count may lie from that: half of the last digit shown ("1.0 GB" stands
    for anything from 0.95 to 1.05 GB)."""
    number, unit = text.split()
    scale = {"bytes": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}[unit]
    return float(number) * scale, 0.5 if unit == "bytes" else 0.05 * scale


def end_session(leader):
    try:
        os.killpg(leader, signal.SIGKILL)
    except ProcessLookupError:
        pass


class StopTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))

    def wait_for_runs(self, runs, process, timeout=300):
        """Waits until raw.csv holds at least this many runs."""
        raw_path = self.path("out", "raw.csv")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and process.poll() is None:
            if os.path.exists(raw_path) and \
                    len(self.read_csv(raw_path)) >= 3 * runs:
                return
            time.sleep(0.2)
        self.fail("the sweep did not get to %d runs" % runs)

    def assert_runs_once(self, runs, of):
        """raw.csv holds the first runs of the order, each with its three
        rows, all complete; with runs == of, every run of the point."""
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(len(raw), 3 * runs)
        numbers = [int(r["run"]) for r in raw]
        self.assertEqual(sorted(numbers), sorted(list(set(numbers)) * 3))
        self.assertEqual(len(set(numbers)), runs)
        self.assertTrue(set(numbers) <= set(range(1, of + 1)))
        self.assertEqual(sorted({int(r["order"]) for r in raw}),
                         list(range(1, runs + 1)))
        self.assertTrue(all(r["status"] == "ok" for r in raw))

    def resume(self, runs_left, runs, stderr=""):
        result = self.run_sweep("--resume", "out", "--no-chart")
        self.assertEqual((result.returncode, result.stderr), (0, stderr))
        self.assertIn("small-sweep: resuming out: %d of %d runs to go\n" %
                      (runs_left, runs), result.stdout)
        self.assert_runs_once(runs, runs)
        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertEqual({row["runs"] for row in summary}, {str(runs)})
        with open(self.path("out", "environment.json")) as stream:
            self.assertEqual(len(json.load(stream)["sweep"]["resumed"]), 1)
        self.assertEqual(os.listdir(self.path("fs")), [])

    @needs_small
    def test_ctrl_c_three_times_leaves_nothing_and_resume_finishes(self):
        # small behind a stand-in that, asked to end, ends small and then
        # takes a second more, as a launcher does: the presses after the
        # first land while the sweep cleans up.
        slow = self.path("slow-to-end-small")
        with open(slow, "w") as script:
            script.write("#!/bin/sh\n%s \"$@\" & child=$!\n"
                         "trap 'kill $child; wait $child; sleep 1; exit 143' "
                         "TERM\nwait $child\n" % SMALL)
        os.chmod(slow, 0o755)
        terminal = Terminal(
            [SWEEP, "--small", slow, "--counts", "50", "--sizes", "100",
             "--repeat", "8", "--seed", "5", "--dir", "fs", "--out", "out",
             "--no-chart", "--cache", "warm"], self.dir)
        self.wait_for_runs(2, terminal.process)
        # Let the next run start, so that the stop lands inside small.
        time.sleep(0.5)
        for _ in range(3):
            terminal.type(b"\x03")
            time.sleep(0.3)
        self.assertEqual(terminal.wait(timeout=120), 1)
        text = terminal.text()
        lines = [re.sub(r".*\x1b\[K", "", line) for line in text.split("\n")]
        raw = self.read_csv(self.path("out", "raw.csv"))
        runs = len(raw) // 3
        self.assertEqual(lines.count(
            "small-sweep: SIGINT: stopping: ending the running run and "
            "cleaning up; the runs that ended are kept"), 1, text)
        self.assertEqual(lines.count(
            "small-sweep: SIGINT: already stopping, cleaning up"), 2, text)
        self.assertIn("small-sweep: stopped after %d of 8 runs; out/raw.csv "
                      "holds them, and 'small-sweep --resume out' goes on" %
                      runs, lines)
        self.assertEqual(os.listdir(self.path("fs")), [])
        self.assert_runs_once(runs, 8)
        # The runs that ended have their summary.
        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertEqual({row["runs"] for row in summary}, {str(runs)})

        result = self.run_sweep("--resume", "out", "--seed", "6")
        self.assertEqual((result.returncode, result.stderr), (1, (
            "small-sweep: out was swept with --seed 5: resume it with the "
            "same or without --seed\n")))
        self.resume(8 - runs, 8)

    def test_a_run_that_ignores_sigterm_is_killed_after_the_grace_period(self):
        # A stand-in small that makes a file in its run's directory and,
        # asked to end, notes the time and goes on sleeping. (The sleep it
        # waits for ends with the signal; the shell does not.)
        stand_in = self.path("stubborn-small")
        with open(stand_in, "w") as script:
            script.write("#!/bin/sh\n"
                         ": >left-by-the-run\n"
                         "trap 'date +%%s.%%N >>%s' TERM\n"
                         "echo $$ >%s\n"
                         "while :; do sleep 1; done\n" % (
                             self.path("asked"), self.path("pid")))
        os.chmod(stand_in, 0o755)
        process = subprocess.Popen(
            [SWEEP, "--small", stand_in, "--counts", "5", "--sizes", "0",
             "--repeat", "1", "--dir", "fs", "--out", "out", "--no-chart",
             "--cache", "warm"], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, cwd=self.dir)
        self.addCleanup(process.kill)
        deadline = time.monotonic() + 120
        while not os.path.exists(self.path("pid")) or \
                not os.path.getsize(self.path("pid")):
            if process.poll() is not None:
                self.fail("the sweep ended first: %s %s" %
                          process.communicate())
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        with open(self.path("pid")) as stream:
            pid = int(stream.read())
        # Should the sweep fail to, the test ends the stand-in's session.
        self.addCleanup(end_session, pid)
        process.send_signal(signal.SIGTERM)
        # A sweep that never kills the run never ends: it fails here.
        stdout, stderr = process.communicate(timeout=120)
        ended = time.time()
        self.assertEqual(process.returncode, 1, stderr)
        # What a terminal would show, whether or not the sweep clears the
        # line before its message on a standard error that is none (the
        # carriage return of "\r\x1b[K" reads as a newline here).
        self.assertEqual(re.sub(r"\n?\x1b\[K", "", stderr).splitlines(), [
            "small-sweep: SIGTERM: stopping: ending the running run and "
            "cleaning up; the runs that ended are kept",
            "small-sweep: stopped after 0 of 1 run; out/raw.csv holds "
            "them, and 'small-sweep --resume out' goes on"])
        # Asked to end once, and killed no sooner than 10 s after that.
        with open(self.path("asked")) as stream:
            asked = [float(line) for line in stream]
        self.assertEqual(len(asked), 1)
        self.assertGreaterEqual(ended - asked[0], 10)
        self.assertFalse(os.path.exists("/proc/%d/cmdline" % pid) and
                         stand_in in open("/proc/%d/cmdline" % pid).read(),
                         "the stand-in still runs")
        self.assertEqual(os.listdir(self.path("fs")), [])
        self.assertEqual(self.read_csv(self.path("out", "raw.csv")), [])

    @needs_small
    def test_killed_outright_is_found_cleaned_reported_and_resumed(self):
        # Cold where this machine allows it, so that the sweep killed
        # leaves its memory control group too, below a group of this
        # test's own, where no other sweep finds it.
        self.own_memory_group()
        process = subprocess.Popen(
            [SWEEP, "--small", SMALL, "--counts", "50", "--sizes", "100",
             "--repeat", "2", "--seed", "5", "--dir", "fs", "--out", "out",
             "--no-chart"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, cwd=self.dir,
            preexec_fn=self.enter_group)
        self.wait_for_runs(1, process)
        time.sleep(0.5)
        process.kill()
        process.wait()
        # A crash takes its run of small with it, which leaves its scratch
        # file and tree behind.
        (root,) = os.listdir(self.path("fs"))
        for pid in scratch.processes_inside(self.path("fs", root)):
            os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while scratch.processes_inside(self.path("fs", root)):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        # The killed run's scratch file may still be getting its blocks
        # from the file system: its size is checked to the sweep's own
        # rounding and a per cent, not to the byte.
        used = scratch.disk_usage(self.path("fs", root))
        size = r"([0-9.]+ [kMGT]B|[0-9]+ bytes)"
        runs = len(self.read_csv(self.path("out", "raw.csv"))) // 3

        with open(self.path("out", "environment.json")) as stream:
            cold = json.load(stream)["cache"]["mode"] == "cold"
        result = self.run_sweep("--small", SMALL, "--dir", "fs", "--out",
                                "other", "--no-chart", "--dry-run")
        self.assertEqual(result.returncode, 0)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 4 if cold else 3, lines)
        listed = re.fullmatch(
            r"small-sweep: fs holds 1 scratch directory of sweeps that no "
            r"longer run \(%s in all\):" % size, lines[0])
        self.assertTrue(listed, lines[0])
        # Rounded as the sweep shows sizes, and grown by at most a per
        # cent since the test measured it.
        shown, rounding = bytes_of(listed.group(1))
        self.assertAlmostEqual(shown, used, delta=rounding + used * 0.01)
        self.assertRegex(lines[1], r"^  fs/%s: %s, made by process %d$" % (
            re.escape(root), size, process.pid))
        self.assertEqual(lines[2], "  'small-sweep clean fs' removes them")
        removed = ""
        if cold:
            # A dry run changes nothing: the group stays for the next run.
            left = re.fullmatch(
                r"small-sweep: the control group (/\S+/small-sweep\.%d\.\d+)"
                r" was left by a sweep that no longer runs; a sweep that is "
                r"no dry run removes it" % process.pid, lines[3])
            self.assertTrue(left, lines[3])
            self.assertTrue(os.path.isdir(left.group(1)))
            removed = ("small-sweep: removed the control group %s, left by "
                       "a sweep that no longer runs\n" % left.group(1))
        result = self.run_sweep("clean", "fs")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"^small-sweep: removed fs/%s "
                         r"\(%s\)\n$" % (re.escape(root), size))
        self.assertEqual(os.listdir(self.path("fs")), [])

        result = self.run_sweep("report", "out", "--no-chart")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertEqual({row["runs"] for row in summary}, {str(runs)})
        if shutil.which("gnuplot"):
            result = self.run_sweep("report", "out")
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertTrue(os.path.getsize(self.path("out", "chart.png")))
        self.resume(2 - runs, 2, removed)
        if cold:
            self.assertFalse(os.path.exists(left.group(1)))
