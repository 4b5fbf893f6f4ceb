"""--start-at without a terminal, as under pdsh: one line says that the
sweep waits, nothing rewrites a line, and a start more than a day away is
refused; with a stand-in small that prints a complete run at once."""

import os
import re
import time

from fixture import COMPLETE_RUN, Scratch


class StartAtTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))
        self.small = self.path("small")
        with open(self.small, "w") as script:
            script.write("#!/bin/sh\nprintf '%s'\n" %
                         COMPLETE_RUN.replace("\n", "\\n"))
        os.chmod(self.small, 0o755)

    def sweep(self, start_at):
        # A sweep that does wait for a day is ended by the timeout.
        return self.run_sweep("--small", self.small, "--counts", "3",
                              "--sizes", "100", "--repeat", "1", "--dir",
                              "fs", "--out", "out", "--no-chart", "--cache",
                              "warm", "--start-at", "%.3f" % start_at,
                              timeout=300)

    def test_waiting_is_said_once_without_terminal_codes(self):
        # Far enough ahead that the checks before it end first on a
        # loaded machine.
        start_at = time.time() + 10
        result = self.sweep(start_at)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        waiting = [line for line in result.stdout.splitlines()
                   if "waiting" in line]
        self.assertEqual(len(waiting), 1, result.stdout)
        self.assertRegex(waiting[0], r"^small-sweep: waiting until %s \(in "
                         r"[0-9]+s\) to start the first run$" % re.escape(
                             time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                           time.gmtime(start_at))))
        self.assertNotRegex(result.stdout, "[\r\x1b]")
        (row, *_) = self.read_csv(self.path("out", "raw.csv"))
        self.assertGreaterEqual(row["start"], time.strftime(
            "%Y-%m-%dT%H:%M:%S", time.gmtime(start_at)))

    def test_a_start_more_than_a_day_away_is_refused(self):
        start_at = time.time() + 25 * 3600
        result = self.sweep(start_at)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, (
            r"^small-sweep: --start-at %s is 2[45]h[0-9]{2}m away, more than "
            r"a day: give a Unix time in seconds \(date \+%%s -d TIME\), "
            r"within a day\n$" % re.escape(time.strftime(
                "%Y-%m-%dT%H:%M:%SZ", time.gmtime(start_at)))))
        self.assertEqual(os.listdir(self.path("fs")), [])
        self.assertFalse(os.path.exists(self.path("out")))
        # In milliseconds by mistake.
        result = self.sweep(time.time() * 1000)
        self.assertEqual(result.returncode, 1)
        self.assertIn("more than a day", result.stderr)
