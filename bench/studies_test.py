#!/usr/bin/python3
"""The table of bench/run's studies: the options it makes mean what they
meant in 1.3, --help lists them all, a study whose needs are missing is
skipped with the reason, and the median's interval is small_sweep's.
Builds and measures nothing: /usr/bin/python3 bench/studies_test.py."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)

import harness  # noqa: E402
import studies  # noqa: E402

ALL = ("floor", "untimed", "costs", "mpi_floor", "launch", "cache_step",
       "latency_cost", "many_ranks", "watch_cost", "layouts", "profiles")


def parse(arguments):
    parser = argparse.ArgumentParser()
    studies.add_arguments(parser)
    return parser.parse_args(arguments)


def context(fast="/dev/shm", disk_kind="ext4"):
    return harness.Context(False, "/scratch", disk_kind, fast, "/dev/shm",
                           parse([]))


class OptionsTest(unittest.TestCase):
    def test_each_option_runs_what_it_ran(self):
        cases = (
            ([], ALL),
            (["--mpi-only"], ("mpi_floor", "launch", "cache_step")),
            (["--cache-only"], ("cache_step",)),
            (["--latency-only"], ("latency_cost",)),
            (["--ranks-only"], ("many_ranks",)),
            (["--watch-only"], ("watch_cost",)),
            (["--layout-only"], ("layouts",)),
            (["--profiles-only"], ("profiles",)),
            # Several together: all they name, once each, in the table's
            # order.
            (["--layout-only", "--cache-only", "--mpi-only"],
             ("mpi_floor", "launch", "cache_step", "layouts")),
        )
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(
                    tuple(studies.name(study)
                          for study in studies.chosen(parse(arguments))),
                    expected)

    def test_the_studies_own_options_keep_their_defaults(self):
        options = parse([])
        self.assertEqual((options.pairs, options.chart), (31, None))
        options = parse(["--pairs", "5", "--chart", "c.png"])
        self.assertEqual((options.pairs, options.chart), (5, "c.png"))

    def test_help_names_every_option_and_study(self):
        result = subprocess.run(
            [sys.executable, os.path.join(HERE, "run"), "--help"],
            capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for option in ("--quick", "--dir DIR", "--chart FILE", "--mpi-only",
                       "--cache-only", "--latency-only", "--ranks-only",
                       "--watch-only", "--layout-only", "--pairs N",
                       "--profiles-only", "--mdtest PATH",
                       "--profile-rounds N"):
            self.assertIn("\n  %s " % option, result.stdout)
        for name in ALL:
            self.assertIn("\n  %s " % name, result.stdout)
        self.assertIn("  cache_step    The page-cache step between "
                      "small-mpi's phases\n                needs small-mpi\n",
                      result.stdout)

    def test_a_bad_count_of_pairs_is_refused(self):
        result = subprocess.run(
            [sys.executable, os.path.join(HERE, "run"), "--pairs", "0"],
            capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.endswith(
            "bench/run: error: argument --pairs: not a count above 0: 0\n"))


class NeedsTest(unittest.TestCase):
    def sections(self, given, small_mpi=harness.SMALL_MPI):
        with mock.patch.object(harness, "SMALL_MPI", small_mpi):
            return {studies.name(study): studies.run(study, given)
                    for study in studies.STUDIES
                    if studies.name(study) in ("mpi_floor", "cache_step",
                                               "layouts")}

    def test_without_small_mpi_each_of_its_studies_says_so(self):
        mpi = ("MPI was not found, so small-mpi was not built (Debian: "
               "libopenmpi-dev openmpi-bin)")
        self.assertEqual(
            self.sections(context(), small_mpi="/nonexistent/small-mpi"),
            {"mpi_floor": ["## MPI", "", "Skipped: %s." % mpi, ""],
             "cache_step": ["## Page cache between the phases", "",
                            "Skipped: %s." % mpi, ""],
             "layouts": ["## small-mpi's layouts", "",
                         "Skipped: %s." % mpi, ""]})

    def test_without_a_tmpfs_only_what_needs_one_is_skipped(self):
        with mock.patch.object(harness, "SMALL_MPI", "/bin/true"), \
                mock.patch("studies.cache_step.measure",
                           return_value=["measured"]):
            sections = self.sections(context(fast=None), "/bin/true")
        self.assertEqual(sections, {
            "mpi_floor": ["## MPI", "", "Skipped: no tmpfs.", ""],
            "cache_step": ["measured"],
            "layouts": ["## small-mpi's layouts", "", "Skipped: no tmpfs.",
                        ""]})

    def test_the_first_need_missing_is_the_reason(self):
        cases = (
            (("disk",), context(disk_kind="tmpfs"),
             "--dir /scratch is on a tmpfs, which keeps files in memory "
             "only"),
            (("tmpfs", "disk"), context(fast=None, disk_kind="ramfs"),
             "no tmpfs"),
            (("tmpfs", "disk"), context(), None),
            (("tmpfs", "no-such-program-here"), context(),
             "no-such-program-here is not installed"),
        )
        harness.NEEDS["no-such-program-here"] = harness.program(
            "no-such-program-here")
        try:
            for needs, given, reason in cases:
                with self.subTest(needs=needs):
                    self.assertEqual(harness.missing(needs, given), reason)
        finally:
            del harness.NEEDS["no-such-program-here"]

    def test_a_study_that_names_an_unknown_need_or_word_is_refused(self):
        for bad, word in (({"NEEDS": ("gpu",)}, "gpu"),
                          ({"NEEDS": (), "ALSO": ("cluster",)},
                           "--cluster-only")):
            study = types.ModuleType("studies.bad")
            study.__dict__.update(bad)
            with self.subTest(word=word), \
                    mock.patch.object(studies, "STUDIES",
                                      studies.STUDIES + (study,)):
                with self.assertRaises(SystemExit) as ended:
                    studies.check()
                self.assertEqual(str(ended.exception),
                                 "bench/run: study bad names what bench/run "
                                 "does not know: " + word)


class IntervalTest(unittest.TestCase):
    def test_the_order_statistics_of_small_sweep_with_their_coverage(self):
        # 31 pairs: the 10th smallest and the 10th largest hold the median
        # with 97.06 %; 61 pairs: the 23rd, with 96.04 %. Below 6 values
        # there is no 95 % interval: the whole range, with what it holds.
        cases = ((31, 10, 0.9706), (61, 23, 0.9604), (5, 1, 0.9375),
                 (3, 1, 0.75), (1, 1, 0.0))
        for count, k, coverage in cases:
            with self.subTest(count=count):
                values = [float(value) for value in range(count, 0, -1)]
                low, high, covered = harness.median_interval(values)
                self.assertEqual((low, high), (k, count + 1 - k))
                self.assertAlmostEqual(covered, coverage, places=4)

    def test_interval_row(self):
        self.assertEqual(
            harness.interval_row("4 x 200 x 0", "read",
                                 [1.0, 0.9, 1.2, 0.8, 1.1, 0.95, 1.05],
                                 0.98),
            "| 4 x 200 x 0 | read | 1.000 | 0.800 ... 1.200 (98.4 %) | "
            "0.800 ... 1.200 | yes |")


class ParsedRunTest(unittest.TestCase):
    """A program's lines are read by its parser, and what that refuses
    ends bench/run with a message naming the command."""

    LINES = ("creating a temporary file used to flush the cache: done.\n"
             "small file benchmark: 10 100-byte files\n"
             "creat: 10 100-byte files in  0.000500 sec = 2000.000000 "
             "KB/sec\n"
             "read: 10 100-byte files in 0.000250 sec = 4000.000000 KB/sec\n"
             "delete: 10 files in %s sec = 10000.000000 files/sec\n")

    def stand_in(self, printed):
        """A program in its own directory that prints the lines."""
        directory = tempfile.mkdtemp(prefix="studies-test-")
        self.addCleanup(shutil.rmtree, directory)
        path = os.path.join(directory, "small")
        with open(path, "w") as script:
            script.write("#!/bin/sh\nprintf '%s'\n" % printed)
        os.chmod(path, 0o755)
        return path, directory

    def test_small_seconds_as_printed(self):
        small, scratch = self.stand_in(self.LINES % "0.001000")
        with mock.patch.object(harness, "SMALL", small):
            self.assertEqual(harness.small_phases(scratch, 10, 100),
                             {"creat": 0.0005, "read": 0.00025,
                              "delete": 0.001})

    def test_lines_the_parsers_refuse_end_the_run(self):
        small, scratch = self.stand_in(self.LINES % "fast")
        floor_cases = (("creat 1\nread 2\n", "not one line per phase"),
                       ("creat 1\nread 2\ndelete 3 s\n",
                        "not one line per phase"),
                       ("creat 1\nread x\ndelete 3\n",
                        "seconds that are not a number"))
        with mock.patch.object(harness, "SMALL", small), \
                self.assertRaises(SystemExit) as ended:
            harness.small_phases(scratch, 10, 100)
        self.assertTrue(str(ended.exception).startswith(
            "bench/run: %s 10 100 printed what bench/run cannot read: "
            "delete: 10 files in fast sec" % small), str(ended.exception))
        for printed, message in floor_cases:
            with self.subTest(printed=printed), \
                    self.assertRaises(SystemExit) as ended:
                harness.floor_seconds(
                    ["floor"], types.SimpleNamespace(stdout=printed,
                                                     stderr=""))
            self.assertEqual(str(ended.exception),
                             "bench/run: floor printed what bench/run "
                             "cannot read: %s\n%s" % (message, printed))


class ExpectedOutputTest(unittest.TestCase):
    def test_what_the_parser_is_told_of_each_command_line(self):
        plain = dict(mode="evict", latency=False, shift=0, shared=False,
                     dirs=None, verify=False, with_stonewall=False)
        cases = (
            ([], {}),
            (["--no-flush", "--stall", "0"], {"mode": "warm"}),
            (["--ranks-csv", "r.csv", "--cache", "flush-file"],
             {"mode": "flush-file"}),
            (["--flush-dir", "f"], {"mode": "flush-file"}),
            (["--no-flush", "--latency"], {"mode": "warm", "latency": True}),
            (["--no-flush", "--shared", "--dirs", "1", "--verify"],
             {"mode": "warm", "shared": True, "dirs": 1, "verify": True}),
            (["--no-flush", "--stonewall", "100000"],
             {"mode": "warm", "with_stonewall": True}),
            (["--shift", "3"], {"shift": 3}),
        )
        for options, differences in cases:
            with self.subTest(options=options):
                self.assertEqual(harness.expected_output(options),
                                 dict(plain, **differences))


if __name__ == "__main__":
    unittest.main()
