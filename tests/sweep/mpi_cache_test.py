"""Sweeps of small-mpi in its cache modes: cold by default through its
evict mode, the options given to it, the evidence in raw.csv and
summary.json, the not-evicted flag, tmpfs, the strict parse, resuming, and
the refusals. A stand-in prints small-mpi's lines (small_mpi_stand_in.py);
MpiCacheRealTest runs the built small-mpi under mpirun."""

import csv
import json
import os
import shutil
import tempfile
import unittest

from fixture import HERE, COMPLETE_RUN, Scratch
from mpi_test import mpi_environment, needs_small_mpi, SMALL_MPI
from small_sweep.machine import file_system_type
from small_sweep.results import RAW_FIELDS_1_1

STAND_IN = os.path.join(HERE, "small_mpi_stand_in.py")
EVICT_LINE = ("small-sweep: cold reads: page cache dropped per file (evict): "
              "each rank drops the pages of its files from its node's cache "
              "between the phases")
EVICT_TITLE = "cold reads: page cache dropped per file (evict)"
FLUSH_TITLE = ("reads after a 1.6 GB flush file per node (flush-file): from "
               "memory where it holds both")
# The title where every point's files stayed cached, as the evidence has it.
FLUSH_KEPT = ("not cold: every point is not-evicted, its files still cached "
              "after the 1.6 GB flush file per node (flush-file): its reads "
              "came from memory")
EVICT_KEPT = ("not cold: every point is not-evicted, its files still cached "
              "after each rank's drop (evict): its reads came from memory")


class MpiCacheTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))

    def sweep(self, *args, out="out", **env):
        return self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", "fs", "--out", out,
            "--seed", "5", "--no-chart", *args,
            env=dict(os.environ, STAND_IN_LOG=self.path("log"), **env))

    def small_mpi_calls(self):
        with open(self.path("log")) as stream:
            return [json.loads(line) for line in stream]

    def summary(self, out="out"):
        with open(self.path(out, "summary.json")) as stream:
            return {(row["count"], row["size"], row["phase"]): row
                    for row in json.load(stream)["summary"]}

    def test_cold_by_default_with_the_evidence(self):
        result = self.sweep("--counts", "20", "--sizes", "0,4096",
                            "--repeat", "2")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[1:4], [
            "small-sweep: 2 ranks started by env",
            "small-sweep: 2 points x 2 runs: 3.6 MB to write", EVICT_LINE])
        self.assertEqual(lines[5:8], [
            EVICT_TITLE,
            "before the read phase: 0 of 80 pages still cached after the "
            "drop, over 4 runs",
            "before the delete phase: 0 of 80 pages still cached after the "
            "drop, over 4 runs"])
        calls = self.small_mpi_calls()
        self.assertEqual(calls[0], ["--cache", "evict", "0", "0"])
        self.assertEqual(sorted(calls[1:]),
                         [["--cache", "evict", "20", "0"]] * 2 +
                         [["--cache", "evict", "20", "4096"]] * 2)

        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(len(raw), 12)
        for row in raw:
            evidence = (row["cache_files"], row["pages_before"],
                        row["pages_after"], row["files_not_known"])
            pages = "40" if row["size"] == "4096" else "0"
            self.assertEqual((row["cache"], row["cache_limit"]),
                             ("evict", ""))
            self.assertEqual(evidence, ("", "", "", "") if row["phase"] ==
                             "creat" else ("40", pages, "0", "0"))
            self.assertEqual(row["latency_p99_us"], "")
        summary = self.summary()
        self.assertEqual(
            [summary[20, 4096, "read"][field] for field in
             ("cache", "cache_files", "pages_before", "pages_after",
              "files_not_known", "flags")],
            ["evict", 40, 40, 0, 0, ["runs<6"]])
        self.assertIsNone(summary[20, 4096, "creat"]["pages_before"])
        with open(self.path("out", "environment.json")) as stream:
            environment = json.load(stream)
        self.assertEqual(environment["cache"], {"mode": "evict"})
        self.assertEqual(environment["sweep"]["mpi"], {
            "launcher": "env", "ranks": 2, "shift": 0, "cache": "evict",
            "latency": False, "layout": "per-rank", "dirs": 100,
            "verify": False})
        self.assertEqual({(row["layout"], row["dirs"], row["verify"])
                          for row in raw}, {("per-rank", "100", "no")})
        self.assertEqual(os.listdir(self.path("fs")), [])

    def test_cache_options_map_to_small_mpis(self):
        flush_dir = self.path("flush")
        cases = [
            (["--cache", "cold"], "evict", ["--cache", "evict"], None,
             EVICT_LINE, EVICT_TITLE, []),
            (["--cache", "warm"], "warm", ["--cache", "warm"], None,
             "small-sweep: warm: reads may come from memory, as asked with "
             "--cache warm", "warm: reads may come from memory", []),
            # Its trial run makes no flush file; its evidence shows the
            # pages that stayed cached.
            (["--cache", "flush-file"], "flush-file",
             ["--cache", "flush-file"], ["--cache", "warm"],
             "small-sweep: " + FLUSH_TITLE, FLUSH_KEPT, ["not-evicted"]),
            (["--flush-dir", flush_dir], "flush-file",
             ["--flush-dir", flush_dir, "--cache", "flush-file"],
             ["--cache", "warm"], "small-sweep: " + FLUSH_TITLE, FLUSH_KEPT,
             ["not-evicted"]),
            (["--flush-dir", flush_dir, "--cache", "flush-file"],
             "flush-file",
             ["--flush-dir", flush_dir, "--cache", "flush-file"],
             ["--cache", "warm"], "small-sweep: " + FLUSH_TITLE, FLUSH_KEPT,
             ["not-evicted"]),
        ]
        for index, (args, mode, options, trial, line, title, flags) in \
                enumerate(cases):
            with self.subTest(args=args):
                out = "out%d" % index
                if os.path.exists(self.path("log")):
                    os.remove(self.path("log"))
                # small-mpi's note that the flush file evicted nothing
                # (printed in flush-file mode alone) is no failure.
                result = self.sweep("--counts", "20", "--sizes", "4096",
                                    "--repeat", "1", *args, out=out,
                                    STAND_IN_EVICTED_NOTHING="1")
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                lines = result.stdout.splitlines()
                flush = mode == "flush-file" and "--flush-dir" not in args
                self.assertEqual(lines[2], (
                    "small-sweep: 1 point x 1 run: %s to write%s" % (
                        "1.6 GB" if flush else "991.2 kB",
                        " (a 1.6 GB scratch file a run)" if flush else "")))
                self.assertEqual(lines[3], line)
                self.assertEqual(lines[4], title)
                self.assertEqual(self.small_mpi_calls(), [
                    (trial or options) + ["0", "0"],
                    options + ["20", "4096"]])
                raw = self.read_csv(self.path(out, "raw.csv"))
                self.assertEqual({row["cache"] for row in raw}, {mode})
                summary = self.summary(out)
                self.assertEqual(summary[20, 4096, "read"]["flags"],
                                 ["runs<6"] + flags)
                self.assertEqual(summary[20, 4096, "creat"]["flags"],
                                 ["runs<6"])

    def test_not_evicted_above_one_per_cent(self):
        # 500 files of one page on each of 2 ranks: 1000 pages.
        cases = [("10", "", []), ("11", ", 1 of them not-evicted",
                                  ["not-evicted"])]
        for permille, said, flags in cases:
            with self.subTest(permille=permille):
                out = "out" + permille
                result = self.sweep("--counts", "500", "--sizes", "4096",
                                    "--repeat", "1", out=out,
                                    STAND_IN_AFTER_PERMILLE=permille,
                                    STAND_IN_NOT_KNOWN="3")
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                lines = result.stdout.splitlines()
                self.assertEqual(lines[5:7], [
                    "before the %s phase: %s of 1000 pages still cached "
                    "after the drop, over 1 run%s; 3 files not known" % (
                        phase, permille, said)
                    for phase in ("read", "delete")])
                summary = self.summary(out)
                for phase in ("read", "delete"):
                    self.assertEqual(summary[500, 4096, phase]["flags"],
                                     ["runs<6"] + flags)
                    self.assertEqual(
                        summary[500, 4096, phase]["files_not_known"], 3)
                self.assertEqual(summary[500, 4096, "creat"]["flags"],
                                 ["runs<6"])

    def test_on_a_tmpfs(self):
        directory = tempfile.mkdtemp(prefix="sweep-test-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, directory)
        if file_system_type(directory) != "tmpfs":
            self.skipTest("/dev/shm is not a tmpfs here")
        result = self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", directory,
            "--out", "out", "--counts", "20", "--sizes", "4096",
            "--repeat", "1", "--no-chart",
            env=dict(os.environ, STAND_IN_TMPFS="1",
                     STAND_IN_AFTER_PERMILLE="1000"))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout.splitlines()[3], (
            "small-sweep: not cold: %s is on a tmpfs, which keeps its files "
            "in memory: its runs will be flagged not-evicted; small-mpi "
            "still runs --cache evict" % directory))
        summary = {row["phase"]: row["flags"] for row in
                   self.read_csv(self.path("out", "summary.csv"))}
        self.assertEqual(summary, {"creat": "runs<6",
                                   "read": "runs<6 not-evicted",
                                   "delete": "runs<6 not-evicted"})
        # The title follows the evidence, not the mode asked for.
        self.assertEqual(result.stdout.splitlines()[4], EVICT_KEPT)
        self.assertNotIn(EVICT_TITLE, result.stdout)
        result = self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", directory,
            "--out", "cold", "--cache", "cold", "--no-chart")
        self.assertEqual((result.returncode, result.stderr), (
            1, "small-sweep: --cache cold: %s is on a tmpfs, which keeps its "
            "files in memory\n" % directory))
        self.assertFalse(os.path.exists(self.path("cold")))
        self.assertEqual(os.listdir(directory), [])

    def test_a_run_without_the_lines_in_their_form_fails(self):
        cases = [
            ({"STAND_IN_DROP": "cache delete"},
             "output ended after 10 of 11 lines"),
            ({"STAND_IN_EXTRA": "cache: junk"}, "cache: junk"),
        ]
        for env, message in cases:
            with self.subTest(env=env):
                out = "out-" + "-".join(env)
                result = self.sweep("--counts", "20", "--sizes", "4096",
                                    "--repeat", "1", out=out, **env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, (
                    "small-sweep: 20 files of 4096 bytes, run 1 failed: %s\n"
                    "small-sweep: 1 of 1 run failed; see %s/raw.csv\n" %
                    (message, out)))
                raw = self.read_csv(self.path(out, "raw.csv"))
                self.assertEqual([(row["status"], row["message"],
                                   row["pages_before"]) for row in raw],
                                 [("failed", message, "")] * 3)

    def test_refusals(self):
        cases = [
            (["--small", STAND_IN, "--cache", "flush-file"],
             "--cache flush-file is a mode of small-mpi: give --mpi"),
            (["--small", STAND_IN, "--latency"],
             "--latency is an option of small-mpi: give --mpi"),
            (["--mpi", "env", "--small", STAND_IN, "--cache-limit", "64M"],
             "--cache-limit is the limit of a control group, which runs of "
             "small-mpi do not use: it drops its own files from the cache"),
            (["--mpi", "env", "--small", STAND_IN, "--flush-dir", "fs",
              "--cache", "warm"],
             "--flush-dir is where --cache flush-file writes each node's "
             "scratch file: give it with --cache flush-file or no --cache"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_sweep(*args, "--dir", "fs", "--out", "out")
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "small-sweep: %s\n" % message))
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual(os.listdir(self.path("fs")), [])

    def test_resume(self):
        result = self.sweep("--counts", "20", "--sizes", "4096",
                            "--repeat", "1")
        self.assertEqual(result.returncode, 0)
        cases = [
            (["--cache", "warm"], "out was swept with small-mpi's --cache "
             "evict: resume it with the same or without --cache and "
             "--cache-limit"),
            (["--latency"], "out was swept without --latency: resume it "
             "without it"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_sweep("--resume", "out", *args)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "small-sweep: %s\n" % message))
        # auto and cold are evict's own words.
        for cache in ("auto", "cold"):
            result = self.run_sweep("--resume", "out", "--cache", cache,
                                    "--no-chart")
            self.assertEqual((result.returncode, result.stderr), (0, ""))
        # A sweep of small-mpi before its cache modes, whose runs made a
        # flush file, recorded warm.
        with open(self.path("out", "environment.json")) as stream:
            environment = json.load(stream)
        del environment["sweep"]["mpi"]["cache"]
        environment["cache"] = {"mode": "warm", "reason": "--mpi"}
        with open(self.path("out", "environment.json"), "w") as stream:
            json.dump(environment, stream)
        result = self.run_sweep("--resume", "out")
        self.assertEqual((result.returncode, result.stderr), (
            1, "small-sweep: out was swept by an earlier small-sweep, before "
            "small-mpi's cache modes: it cannot be resumed; start a new "
            "sweep\n"))

    def test_a_raw_csv_of_the_format_before_is_rewritten_when_resumed(self):
        small = self.path("small")
        with open(small, "w") as script:
            script.write("#!/bin/sh\nprintf '%s'\n" % COMPLETE_RUN)
        os.chmod(small, 0o755)
        result = self.run_sweep("--small", small, "--counts", "3", "--sizes",
                                "100", "--repeat", "2", "--cache", "warm",
                                "--dir", "fs", "--out", "out", "--no-chart")
        self.assertEqual(result.returncode, 0)
        # The first run's rows as small-sweep 1.1 wrote them.
        raw = self.read_csv(self.path("out", "raw.csv"))
        first = [row for row in raw if row["order"] == "1"]
        with open(self.path("out", "raw.csv"), "w", newline="") as stream:
            writer = csv.DictWriter(stream, RAW_FIELDS_1_1,
                                    extrasaction="ignore")
            writer.writeheader()
            writer.writerows(first)
        result = self.run_sweep("--resume", "out", "--no-chart")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn("small-sweep: resuming out: 1 of 2 runs to go",
                      result.stdout)
        resumed = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(resumed[:3], first)
        self.assertEqual([row["order"] for row in resumed[3:]], ["2"] * 3)
        self.assertEqual(os.listdir(self.path("out")).count("raw.csv.new"),
                         0)


class MpiCacheRealTest(Scratch):
    """The built small-mpi under mpirun, on a directory of the disk and on
    a tmpfs."""

    def setUp(self):
        super().setUp()
        self.env, session = mpi_environment(self.dir)
        self.addCleanup(shutil.rmtree, session, True)

    def sweep(self, directory, *args):
        return self.run_sweep(
            "--mpi", "mpirun --oversubscribe -np 2", "--small", SMALL_MPI, "--counts", "200",
            "--sizes", "4096", "--repeat", "1", "--seed", "2", "--dir",
            directory, "--out", "out", "--no-chart", *args, env=self.env)

    @needs_small_mpi
    def test_cold_on_the_disk(self):
        os.mkdir(self.path("fs"))
        if file_system_type(self.path("fs")) in ("tmpfs", "ramfs"):
            self.skipTest("the test's directory is on a %s, which keeps its "
                          "files in memory" % file_system_type(self.dir))
        result = self.sweep("fs")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn(EVICT_TITLE, result.stdout.splitlines())
        raw = {row["phase"]: row for row in
               self.read_csv(self.path("out", "raw.csv"))}
        for phase in ("read", "delete"):
            self.assertEqual((raw[phase]["cache"], raw[phase]["cache_files"],
                              raw[phase]["pages_after"],
                              raw[phase]["files_not_known"]),
                             ("evict", "400", "0", "0"))
            # Written and fsynced, read back: a page each, cached unless
            # memory pressure took it before the drop (a loaded machine
            # may), which never adds any.
            self.assertGreater(int(raw[phase]["pages_before"]), 0)
            self.assertLessEqual(int(raw[phase]["pages_before"]), 400)
        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertFalse(any("not-evicted" in row["flags"]
                             for row in summary))
        self.assertEqual(os.listdir(self.path("fs")), [])

    @needs_small_mpi
    def test_a_tmpfs_is_flagged_not_evicted(self):
        directory = tempfile.mkdtemp(prefix="sweep-test-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, directory)
        if file_system_type(directory) != "tmpfs":
            self.skipTest("/dev/shm is not a tmpfs here")
        result = self.sweep(directory)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        summary = {row["phase"]: row for row in
                   self.read_csv(self.path("out", "summary.csv"))}
        self.assertEqual([summary[phase]["flags"] for phase in
                          ("creat", "read", "delete")],
                         ["runs<6", "runs<6 not-evicted",
                          "runs<6 not-evicted"])
        self.assertEqual(summary["read"]["pages_after"],
                         summary["read"]["pages_before"])
        self.assertEqual(os.listdir(directory), [])


if __name__ == "__main__":
    unittest.main()
