"""small-mpi's --phases, --sync and --profile in a sweep: passed on to
every run (the trial run too), recorded in raw.csv and environment.json,
the new phases in the rows, the summary, the chart and the page, the
profile's score summarised, a run whose lines do not fit refused, a
resume that changes them refused, and compare telling a change of --sync
as a difference of the environments; with the stand-in for small-mpi,
and the real small-mpi for the stat phase."""

import json
import math
import os
import re
import shutil
import unittest

from fixture import HERE, Scratch
from mpi_test import SMALL_MPI, mpi_environment, needs_small_mpi
from small_sweep import timeline_chart

STAND_IN = os.path.join(HERE, "small_mpi_stand_in.py")
ARROW = "\u2192"


class RecipeSweepTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))

    def sweep(self, *args, out="out", env=None):
        return self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", "fs", "--out", out,
            "--seed", "5", "--counts", "20", "--sizes", "0,4096",
            "--repeat", "2", "--no-chart", *args,
            env=dict(os.environ, STAND_IN_LOG=self.path("log"), **(env or {})))

    def calls(self):
        with open(self.path("log")) as stream:
            return [json.loads(line) for line in stream]

    def recorded(self, out="out"):
        with open(self.path(out, "environment.json")) as stream:
            return json.load(stream)["sweep"]["mpi"]

    def test_a_profile_sets_what_is_not_given_and_its_score_is_kept(self):
        result = self.sweep("--profile", "hard", "--shift", "3")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn("small-sweep: profile: hard: --phases "
                      "creat,stat,read,delete --sync phase --shared --dirs 1 "
                      "--verify; "
                      "the recipe's files are 3901 bytes, not 0 and 4096\n",
                      result.stdout)
        # Only what was given goes on the command line: small-mpi sets the
        # rest itself, and says so in its first line.
        calls = self.calls()
        self.assertEqual(calls[0], ["--shift", "3", "--cache", "evict",
                                    "--profile", "hard", "0", "0"])
        self.assertEqual(sorted(calls[1:]), [
            ["--shift", "3", "--cache", "evict", "--profile", "hard", "20",
             size] for size in ("0", "0", "4096", "4096")])
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual([row["phase"] for row in raw if row["run"] == "1"
                          and row["size"] == "4096"],
                         ["creat", "stat", "read", "delete"])
        self.assertEqual({(row["status"], row["layout"], row["dirs"],
                           row["sync"], row["profile"]) for row in raw},
                         {("ok", "shared", "1", "phase", "hard")})
        # The score: each phase's files per second over 1000, their
        # geometric mean as the stand-in printed it, on every row of a run.
        for run in {(row["size"], row["run"]) for row in raw}:
            rows = [row for row in raw if (row["size"], row["run"]) == run]
            parts = [float(row["files_per_sec"]) / 1000 for row in rows]
            mean = math.exp(sum(map(math.log, parts)) / len(parts))
            self.assertEqual({row["score_kiops"] for row in rows},
                             {"%.3f" % mean})
        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertEqual(
            {(row["size"], row["score_kiops"]) for row in summary},
            {(size, "%.6f" % float(next(row["score_kiops"] for row in raw
                                        if row["size"] == size)))
             for size in ("0", "4096")})
        self.assertIn("count  size   phase  score kIOPS  files/s",
                      result.stdout)
        mpi = self.recorded()
        self.assertEqual(
            (mpi["profile"], mpi["profile_set"], mpi["phases"], mpi["sync"],
             mpi["shift"], mpi["layout"], mpi["dirs"]),
            ("hard", ["phases", "sync", "shared", "dirs", "verify"],
             ["creat", "stat", "read", "delete"], "phase", 3, "shared", 1))

        # Resumed, it passes on what it passed on before, not what the
        # profile set.
        os.remove(self.path("log"))
        with open(self.path("out", "raw.csv")) as stream:
            kept = stream.readlines()[:5]
        with open(self.path("out", "raw.csv"), "w") as stream:
            stream.writelines(kept)
        result = self.run_sweep("--resume", "out", "--no-chart",
                                env=dict(os.environ,
                                         STAND_IN_LOG=self.path("log")))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual({tuple(call[:-2]) for call in self.calls()},
                         {("--shift", "3", "--cache", "evict", "--profile",
                           "hard")})

    def test_the_new_phases_and_the_sync_in_the_rows(self):
        result = self.sweep("--phases", "creat,list,stat,delete", "--sync",
                            "phase")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[2:4], [
            "small-sweep: phases: creat,list,stat,delete",
            "small-sweep: sync: phase, one syncfs per rank after its last "
            "file"])
        self.assertEqual({tuple(call[:-2]) for call in self.calls()},
                         {("--phases", "creat,list,stat,delete", "--cache",
                           "evict", "--sync", "phase")})
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual([row["phase"] for row in raw[:4]],
                         ["creat", "list", "stat", "delete"])
        listed = [row for row in raw if row["phase"] == "list"]
        self.assertEqual({(row["unit"], row["sync"], row["profile"],
                           row["score_kiops"]) for row in raw
                          if row["phase"] == "list"},
                         {("entries/sec", "phase", "", "")})
        # 40 files and 2 ranks' 100 directories, in a fifth of the create
        # phase's 0.0012 s.
        self.assertEqual({(row["seconds"], row["rate"]) for row in listed},
                         {("0.000240", "1000000.000000")})
        self.assertIn("before the list phase: 0 of 80 pages still cached "
                      "after the drop, over 4 runs", result.stdout)
        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertEqual([row["phase"] for row in summary],
                         ["creat", "stat", "list", "delete"] * 2)
        self.assertEqual(self.recorded()["phases"],
                         ["creat", "list", "stat", "delete"])

    def test_runs_whose_lines_do_not_fit_fail(self):
        cases = (
            # No sync line, where one was asked for.
            (["--sync", "none"], {"STAND_IN_DROP": "sync:"}, None),
            # A mean no geometric mean of its phases can be: refused in
            # the trial run already.
            (["--profile", "easy"], {"STAND_IN_SCORE_MEAN": "999"},
             "small-sweep: --mpi 'env': a trial run of %s with no files "
             "failed: a geometric mean outside its phases' figures: score "
             "easy: creat 0.000 stat 0.000 delete 0.000 kIOPS, geometric "
             "mean 999.000 kIOPS\n" % STAND_IN),
            # A line of a profile small-mpi did not run with.
            (["--phases", "creat,stat,delete"],
             {"STAND_IN_EXTRA": "score easy: creat 1.000 stat 1.000 delete "
              "1.000 kIOPS, geometric mean 1.000 kIOPS"}, None),
        )
        for number, (options, env, refusal) in enumerate(cases):
            with self.subTest(options=options, env=env):
                out = "out%d" % number
                result = self.sweep(*options, out=out, env=env)
                self.assertEqual(result.returncode, 1)
                if refusal:
                    self.assertEqual(result.stderr, refusal)
                    self.assertFalse(os.path.exists(self.path(out)))
                    continue
                raw = self.read_csv(self.path(out, "raw.csv"))
                self.assertEqual({row["status"] for row in raw}, {"failed"})
                self.assertEqual(result.stderr.splitlines()[-1],
                                 "small-sweep: 4 of 4 runs failed; see "
                                 "%s/raw.csv" % out)

    def test_refusals(self):
        cases = (
            ("read,creat,delete", "creat must come first and delete last: "
             "'read,creat,delete'"),
            ("creat,stat", "creat must come first and delete last: "
             "'creat,stat'"),
            ("creat,stat,stat,delete", "stat is named twice"),
            ("creat,find,delete", "'find' is none of creat, stat, read, "
             "list, delete"),
            ("", "'' is none of creat, stat, read, list, delete"),
        )
        for value, why in cases:
            with self.subTest(value):
                result = self.sweep("--phases", value)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr.splitlines()[-1],
                                 "small-sweep: error: argument --phases: " +
                                 why)
        for option in ("--sync", "--profile"):
            with self.subTest(option):
                result = self.sweep(option, "x")
                self.assertEqual(result.returncode, 2)
                self.assertIn("argument %s: invalid choice: 'x'" % option,
                              result.stderr)
        result = self.run_sweep("--sync", "none", "--dir", "fs")
        self.assertEqual((result.returncode, result.stderr), (
            1, "small-sweep: --sync is an option of small-mpi: give --mpi\n"))
        self.assertFalse(os.path.exists(self.path("log")))

    def test_resume_refuses_a_change_of_them(self):
        result = self.sweep("--phases", "creat,stat,read,delete", "--sync",
                            "phase", "--profile", "easy")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.sweep("--profile", "easy", out="second")
        cases = (
            ("out", ["--phases", "creat,read,delete"],
             "out was swept with --phases creat,stat,read,delete: resume it "
             "with the same or without --phases"),
            ("out", ["--sync", "none"], "out was swept with --sync phase: "
             "resume it with the same or without --sync"),
            ("out", ["--profile", "hard"], "out was swept with --profile "
             "easy: resume it with the same or without --profile"),
            # What the profile set, not given: a sync of phase.
            ("second", ["--sync", "none"], "second was swept with --sync "
             "phase: resume it with the same or without --sync"),
            ("second", ["--phases", "creat,read,delete"],
             "second was swept with --phases creat,stat,delete: resume it "
             "with the same or without --phases"),
        )
        for out, options, refusal in cases:
            with self.subTest(out=out, options=options):
                result = self.run_sweep("--resume", out, "--no-chart",
                                        *options)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "small-sweep: %s\n" % refusal))
        self.sweep(out="plain")
        for options, refusal in (
                (["--sync", "phase"], "plain was swept with --sync "
                 "per-file: resume it with the same or without --sync"),
                (["--profile", "easy"], "plain was swept without --profile: "
                 "resume it with the same or without --profile")):
            with self.subTest(options=options):
                result = self.run_sweep("--resume", "plain", "--no-chart",
                                        *options)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "small-sweep: %s\n" % refusal))
        # The same again is no change.
        result = self.run_sweep("--resume", "out", "--no-chart", "--sync",
                                "phase", "--phases",
                                "creat,stat,read,delete")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_compare_tells_another_sync_as_a_difference(self):
        self.sweep("--phases", "creat,stat,delete", out="base")
        self.sweep("--phases", "creat,stat,delete", "--sync", "phase",
                   out="new", env={"STAND_IN_SECONDS": "0.0024"})
        result = self.run_sweep("compare", "base", "new")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:3], ["base: base", "new:  new",
                                     "sync: per-file %s phase" % ARROW])
        self.assertEqual([line for line in lines if line in (
            "creat", "stat", "list", "read", "delete")],
            ["creat", "stat", "delete"])
        # Two runs a side are too few to tell: the change is shown, not
        # judged.
        stat = lines[lines.index("stat") + 2]
        self.assertEqual(stat.split()[:3] + stat.split()[-3:-2],
                         ["20", "0", "files/sec", "(-50.0%)"])
        # A profile, and phases other than the default, are differences
        # too.
        self.sweep("--profile", "easy", out="easy")
        result = self.run_sweep("compare", "base", "easy")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[2:7], [
            "dirs: 100 %s 1" % ARROW, "profile: (none) %s easy" % ARROW,
            "profile set: (none) %s phases,sync,shift,dirs" % ARROW,
            "shift: 0 %s 1" % ARROW, "sync: per-file %s phase" % ARROW])
        # Two sweeps of a profile compare their scores, in the create
        # phase's table: the stand-in's score falls with its rates.
        self.sweep("--profile", "easy", out="easy-slower",
                   env={"STAND_IN_SECONDS": "0.0024"})
        result = self.run_sweep("compare", "easy", "easy-slower")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        creat = lines[lines.index("creat"):lines.index("stat")]
        self.assertEqual([line.split()[2:5] for line in creat
                          if "score" in line],
                         [["score", "kIOPS", "90.5"]] * 2)
        self.assertIn("score kIOPS: the geometric mean of a --profile run's "
                      "phases, each its files (or entries) per second over "
                      "1000; a figure of the run, shown with creat", lines)
        self.sweep(out="plain")
        result = self.run_sweep("compare", "plain", "base")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[2],
                         "phases: creat,read,delete %s creat,stat,delete" %
                         ARROW)


class TimelineOfFivePhasesTest(unittest.TestCase):

    def test_every_phase_has_its_block_on_a_taller_page(self):
        names = ("creat", "stat", "list", "read", "delete")
        script = timeline_chart.timeline_script(None, "data", ["title"],
                                                "t.png", "t.svg", names)
        self.assertEqual(re.findall(r"size 1100,(\d+)", script),
                         ["2000", "2000"])
        margins = [float(value) for value in re.findall(
            r"^set [tb]margin at screen (\S+)$", script, re.M)]
        # Four margins a block, each below the last, all on the page.
        self.assertEqual(len(margins), 2 * 4 * len(names))
        self.assertEqual(margins[:20], sorted(margins[:20], reverse=True))
        self.assertGreater(min(margins), 0)
        # Three phases keep 1.3's page.
        script = timeline_chart.timeline_script(None, "data", ["title"],
                                                "t.png", "t.svg")
        self.assertIn("size 1100,1200 dynamic", script)
        self.assertIn("set tmargin at screen 0.85\n", script)


@needs_small_mpi
class StatRealTest(Scratch):
    """The real small-mpi's stat phase through the sweep: its rows, summary,
    chart and page."""

    def test_a_sweep_of_the_stat_phase(self):
        os.mkdir(self.path("fs"))
        env, session = mpi_environment(self.dir)
        self.addCleanup(shutil.rmtree, session, True)
        result = self.run_sweep(
            "--mpi", "mpirun --oversubscribe -np 2", "--small", SMALL_MPI,
            "--counts", "20", "--sizes", "0,100", "--repeat", "1", "--seed",
            "4", "--dir", "fs", "--out", "out", "--cache", "warm",
            "--phases", "creat,stat,read,delete", env=env)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual([(row["phase"], row["unit"]) for row in raw[:4]],
                         [("creat", "KB/sec"), ("stat", "files/sec"),
                          ("read", "KB/sec"), ("delete", "files/sec")])
        for row in raw:
            self.assertEqual((row["status"], row["ranks"], row["sync"]),
                             ("ok", "2", "per-file"), row)
        for row in raw:
            if row["phase"] == "stat":
                # Its rate is its files per second: 40 over its seconds,
                # which are printed to the microsecond.
                self.assertEqual(row["rate"], row["files_per_sec"])
                self.assertAlmostEqual(40 / float(row["rate"]),
                                       float(row["seconds"]), delta=5e-7)
                self.assertEqual(row["pages_before"],
                                 "0" if row["size"] == "0" else "40")
        summary = self.read_csv(self.path("out", "summary.csv"))
        self.assertEqual([(row["size"], row["phase"]) for row in summary],
                         [(size, phase) for size in ("0", "100")
                          for phase in ("creat", "stat", "read", "delete")])
        with open(self.path("out", "chart.svg")) as stream:
            chart = stream.read()
        self.assertIn(">stat</text>", chart)
        with open(self.path("out", "report.html")) as stream:
            page = stream.read()
        self.assertIn('<h3 id="summary-stat">stat</h3>', page)
        self.assertIn('<th scope="row">phases</th><td>creat,stat,read,delete'
                      '</td>', page)


if __name__ == "__main__":
    unittest.main()
