"""Resuming a sweep: what it refuses to change, the plan of the runs left,
and CSV files read with either line end and written with LF; with a
stand-in small that prints a complete run at once."""

import os
import subprocess
import unittest

from fixture import COMPLETE_RUN, Scratch


class ResumeTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))
        self.small = self.stand_in("small")
        result = self.sweep("--repeat", "2", "--out", "out")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(self.path("out", "raw.csv"), "rb") as stream:
            self.raw = stream.read()

    def stand_in(self, name):
        path = self.path(name)
        with open(path, "w") as script:
            script.write("#!/bin/sh\nprintf '%s'\n" %
                         COMPLETE_RUN.replace("\n", "\\n"))
        os.chmod(path, 0o755)
        return path

    def sweep(self, *args):
        return self.run_sweep("--small", self.small, "--counts", "3",
                              "--sizes", "100", "--seed", "1", "--dir", "fs",
                              "--no-chart", "--cache", "warm", *args)

    def resume(self, *args):
        return self.run_sweep("--resume", "out", "--no-chart", *args)

    def test_what_the_sweep_was_run_with_is_refused_otherwise(self):
        os.mkdir(self.path("other-fs"))
        other = self.stand_in("other-small")
        cases = [
            (["--dir", "other-fs"], "out was swept in --dir %s: resume it "
             "with the same or without --dir" %
             os.path.realpath(self.path("fs"))),
            (["--small", other], "out was swept with --small %s: resume it "
             "with the same or without --small" % self.small),
            (["--mpi", "mpirun -np 2"], "out was swept with --mpi not "
             "given: resume it with the same or without it"),
            (["--cache", "cold"], "out was swept warm: resume it with the "
             "same or without --cache and --cache-limit"),
            (["--cache-limit", "64M"], "out was swept warm: resume it with "
             "the same or without --cache and --cache-limit"),
            (["--counts", "3,4"], "out was swept with --counts 3: resume it "
             "with the same or without --counts"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.resume(*args)
                self.assertEqual((result.returncode, result.stdout,
                                  result.stderr),
                                 (1, "", "small-sweep: %s\n" % message))
        with open(self.path("out", "raw.csv"), "rb") as stream:
            self.assertEqual(stream.read(), self.raw)
        # The same, given again or by another path, is no change.
        result = self.resume("--dir", self.path("fs"), "--small",
                             self.small, "--cache", "warm")
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    @unittest.skipUnless(os.geteuid() == 0, "mounting a tmpfs needs root")
    def test_another_file_system_under_the_same_dir_is_refused(self):
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8M",
                                  "tmpfs", self.path("fs")],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", self.path("fs")],
                        check=True)
        result = self.resume()
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, (
            r"^small-sweep: out was swept on \S+ \(\S+ on /\S*\), and %s "
            r"is now on tmpfs \(tmpfs on %s\): resume it on the file system "
            r"it began on\n$" % ((os.path.realpath(self.path("fs")),) * 2)))
        self.assertEqual(os.listdir(self.path("fs")), [])

    def test_the_plan_counts_the_runs_left_and_csv_ends_lines_in_lf(self):
        # The sweep as 1.1 left it, stopped after its first run: CR LF line
        # ends, the second run's rows missing.
        lines = self.raw.split(b"\n")
        self.assertNotIn(b"\r", self.raw)
        self.assertEqual(len(lines), 1 + 6 + 1)
        with open(self.path("out", "raw.csv"), "wb") as stream:
            stream.write(b"\r\n".join(lines[:4]) + b"\r\n")
        result = self.resume()
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        plan = result.stdout.splitlines()
        self.assertEqual(plan[0], "small-sweep: 1 run of %s in %s (%s), "
                         "seed 1, results in out" % (
                             self.small, os.path.realpath(self.path("fs")),
                             plan[0].split("(")[1].split(")")[0]))
        self.assertEqual(plan[1], "small-sweep: resuming out: 1 of 2 runs "
                         "to go")
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(sorted(row["run"] for row in raw), ["1"] * 3 +
                         ["2"] * 3)
        with open(self.path("out", "raw.csv"), "rb") as stream:
            self.assertFalse(stream.read().endswith(b"\r\n"))
        with open(self.path("out", "summary.csv"), "rb") as stream:
            summary = stream.read()
        self.assertNotIn(b"\r", summary)
        self.assertEqual(len(summary.split(b"\n")), 1 + 3 + 1)

    def test_one_run_is_one_run(self):
        result = self.sweep("--repeat", "1", "--out", "one", "--dry-run")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout.splitlines()[0],
                         r"^small-sweep: 1 run of ")
        self.assertIn("small-sweep: 1 point x 1 run: ", result.stdout)
        self.assertFalse(os.path.exists(self.path("one")))
