"""small-mpi's --stonewall and --timeline in a sweep: the stonewall line
parsed strictly in both forms, the options passed on (the trial run
included), the stonewall's columns in raw.csv and summary.json, each
run's timeline kept and drawn, the refusals and those of --resume, and
compare's stonewall rate. The sweeps run a stand-in that prints
small-mpi's lines (small_mpi_stand_in.py); StonewallRealTest runs the
built small-mpi."""

import json
import os
import shutil
import subprocess
import unittest

from compare_test import ComparingTest, environment, EXT4
from fixture import Scratch
from html_report_test import Tree
from mpi_cache_test import STAND_IN
from mpi_latency_test import needs_gnuplot
from mpi_lines_test import BANNER, EVICTED, LATENCY, RANKS, RATES
from mpi_test import SMALL_MPI, mpi_environment, needs_small_mpi
from rows import raw_row
from significance_test import exact_p, significance
from small_sweep import timeline_chart
from small_sweep.features import timeline
from small_sweep.features.evidence import Evidence
from small_sweep.features.stonewall import Stonewall
from small_sweep.mpi_lines import parse_small_mpi

# 3 files a rank given, 2 ranks: by the limit one rank made 1, the other
# 2, and wear-out made both 2: every phase then works on 4 files.
WALL = ("stonewall creat: 0.500 sec, 3 files = 6.0 files/sec, 1 to 2 per "
        "rank, wear-out to 2 per rank in 0.021 sec\n")
MADE = (RATES.replace(" 6 ", " 4 "), EVICTED.replace(" 6 files, 6 pages",
                                                     " 4 files, 4 pages"))
NOT_REACHED = "stonewall creat: not reached, 6 files in 0.012 sec\n"


def run(wall, rates=RATES, cache=EVICTED, latency=""):
    return "cache: evict\n" + BANNER + rates + RANKS + wall + latency + cache


class StonewallLinesTest(unittest.TestCase):

    def parse(self, stdout, latency=False, with_stonewall=True):
        return parse_small_mpi(stdout, "", 0, 3, 4096, "evict", latency,
                               with_stonewall=with_stonewall)

    def test_both_forms(self):
        phases, mpi, message = self.parse(run(WALL, *MADE))
        self.assertEqual(message, "")
        self.assertEqual(mpi.stonewall, Stonewall(
            True, "0.500", "3", "6.0", "1", "2", "0.021"))
        self.assertEqual(mpi.files, 2)
        self.assertEqual(phases["creat"], ("0.012000", "2000.000000"))
        self.assertEqual(mpi.cache["read"], Evidence(4, 4, 0, 0))

        phases, mpi, message = self.parse(run(NOT_REACHED))
        self.assertEqual(message, "")
        self.assertEqual((mpi.stonewall, mpi.files),
                         (Stonewall(reached=False), 3))
        # small-mpi since 1.3 says the banner's count is the most; its
        # stonewall line's seconds, the job's span, are taken as printed.
        at_most = run(WALL.replace("0.500 sec", "0.750 sec").replace(
            "6.0 files/sec", "4.0 files/sec"), *MADE).replace(
                "benchmark: 6", "benchmark: at most 6")
        phases, mpi, message = self.parse(at_most)
        self.assertEqual((message, mpi.stonewall), ("", Stonewall(
            True, "0.750", "3", "4.0", "1", "2", "0.021")))
        # Before the latency lines.
        _, mpi, message = self.parse(run(NOT_REACHED, latency=LATENCY),
                                     latency=True)
        self.assertEqual((message, mpi.latency["creat"]["p99"]),
                         ("", "1520.7"))

    def test_figures_that_cannot_be_fail_the_run(self):
        line = ("stonewall creat: 0.500 sec, %s files = %s files/sec, %s to "
                "%s per rank, wear-out to %s per rank in 0.021 sec")
        cases = [
            ("range out of order", ("3", "6.0", "2", "1", "1"),
             "a per-rank range out of order or past the count"),
            ("past the count", ("7", "14.0", "3", "4", "4"),
             "a per-rank range out of order or past the count"),
            ("wear-out short", ("3", "6.0", "1", "2", "1"),
             "a wear-out to other than the most a rank made"),
            ("sum past the range", ("5", "10.0", "1", "2", "2"),
             "more or fewer files than the ranks' range gives"),
            ("rate not files over seconds", ("3", "6.2", "1", "2", "2"),
             "a rate that is not the files over the seconds"),
        ]
        for label, figures, why in cases:
            with self.subTest(label):
                text = line % figures
                made = int(figures[4])
                stdout = run(text + "\n", RATES.replace(
                    " 6 ", " %d " % (2 * made)), EVICTED.replace(
                        " 6 files, 6 pages", " %d files, %d pages" % (
                            2 * made, 2 * made)))
                self.assertEqual(self.parse(stdout),
                                 (None, None, "%s: %s" % (why, text)))

    def test_lines_in_another_form_fail_the_run(self):
        cases = [
            ("no line", run(""), "output ended after 10 of 11 lines"),
            ("seconds to a hundredth", run(WALL.replace("0.500", "0.50"),
                                           *MADE), None),
            ("not reached, files of the count given",
             run(NOT_REACHED.replace(" 6 files", " 4 files")), None),
            ("phases that count the files given, not those made",
             run(WALL), None),
            ("reached, but read its files before wear-out",
             run(WALL, MADE[0], EVICTED), None),
        ]
        for label, stdout, message in cases:
            with self.subTest(label):
                phases, mpi, got = self.parse(stdout)
                self.assertEqual((phases, mpi), (None, None))
                self.assertNotEqual(got, "")
                if message:
                    self.assertEqual(got, message)
        # The rate is that of the limit unrounded: 3 files in 0.0004 s is
        # 7500 files/sec, and 0.0004 prints as 0.000.
        fine = WALL.replace("0.500 sec", "0.000 sec").replace(
            "6.0 files/sec", "7500.0 files/sec")
        self.assertEqual(self.parse(run(fine, *MADE))[2], "")
        # A line where none was asked for is one too many.
        self.assertEqual(self.parse(run(NOT_REACHED), with_stonewall=False),
                         (None, None, NOT_REACHED.strip()))


def calls(log):
    with open(log) as stream:
        return [json.loads(line) for line in stream]


def option(call, name):
    return call[call.index(name) + 1] if name in call else None


class StonewallSweepTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))

    def sweep(self, out, *args, **env):
        return self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", "fs", "--out", out,
            "--seed", "5", "--counts", "500,2000", "--sizes", "0,4096",
            "--repeat", "1", "--no-chart", *args,
            env=dict(os.environ, STAND_IN_LOG=self.path("log"), **env))

    def test_passed_on_recorded_and_summarised(self):
        # 2000 files a rank are not made by the limit, 500 are.
        result = self.sweep("out", "--stonewall", "2.5",
                            STAND_IN_WALL="1100,1200", STAND_IN_RANKS="3",
                            STAND_IN_SECONDS="4")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        runs = calls(self.path("log"))
        self.assertEqual(len(runs), 5)
        self.assertEqual([run[-2:] for run in runs[:1]], [["0", "0"]])
        for run in runs:
            self.assertEqual(option(run, "--stonewall"), "2.5")
        raw = self.read_csv(self.path("out", "raw.csv"))
        walls = {(row["count"], row["size"], row["phase"]): row
                 for row in raw}
        fields = ("stonewall_reached", "stonewall_seconds", "stonewall_files",
                  "stonewall_files_per_sec", "stonewall_rank_min",
                  "stonewall_rank_max", "wearout_seconds")
        for size in ("0", "4096"):
            self.assertEqual(
                [walls["2000", size, "creat"][field] for field in fields],
                ["yes", "2.500", "3500", "1400.0", "1100", "1200", "0.250"])
            self.assertEqual(
                [walls["500", size, "creat"][field] for field in fields],
                ["no"] + [""] * 6)
            for phase in ("read", "delete"):
                self.assertEqual({walls[count, size, phase][field]
                                  for count in ("500", "2000")
                                  for field in fields}, {""})
        # files_per_sec counts the files made: 1200 a rank after wear-out.
        self.assertEqual(walls["2000", "4096", "creat"]["files_per_sec"],
                         "%f" % (3 * 1200 / 4.0))
        self.assertEqual(walls["2000", "4096", "read"]["files_per_sec"],
                         "%f" % (3 * 1200 / 1.0))
        with open(self.path("out", "summary.json")) as stream:
            document = json.load(stream)
        summary = {(row["count"], row["phase"]): row
                   for row in document["summary"] if row["size"] == 4096}
        self.assertEqual(
            [summary[2000, "creat"][field] for field in (
                "stonewall_runs", "stonewall_files_per_sec",
                "stonewall_rank_min", "stonewall_rank_max",
                "wearout_seconds")], [1, 1400.0, 1100.0, 1200.0, 0.25])
        self.assertEqual(
            [summary[500, "creat"][field] for field in (
                "stonewall_runs", "stonewall_files_per_sec")], [0, None])
        self.assertIsNone(summary[2000, "read"]["stonewall_runs"])
        self.assertEqual(document["environment"]["sweep"]["mpi"]["stonewall"],
                         2.5)
        self.assertEqual(os.listdir(self.path("fs")), [])

        # Without the option: none passed on, the columns empty, nothing
        # recorded.
        os.remove(self.path("log"))
        result = self.sweep("plain")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for run in calls(self.path("log")):
            self.assertNotIn("--stonewall", run)
            self.assertNotIn("--timeline", run)
        raw = self.read_csv(self.path("plain", "raw.csv"))
        self.assertEqual({row[field] for row in raw
                          for field in fields + ("timeline",)}, {""})
        with open(self.path("plain", "environment.json")) as stream:
            mpi = json.load(stream)["sweep"]["mpi"]
        self.assertEqual(set(mpi) & {"stonewall", "timeline", "interval"},
                         set())

    def test_the_summary_and_the_page_say_what_the_limit_left(self):
        # With 3 ranks, 2000 files a rank are not made by the limit: each
        # made 1200 (3600 in all), 1100 to 1200 by it; 500 are. The
        # stonewall line's seconds, the job's span, are longer than the
        # limit, and are kept as printed.
        result = self.sweep("out", "--stonewall", "2.5",
                            STAND_IN_WALL="1100,1200", STAND_IN_RANKS="3",
                            STAND_IN_SECONDS="4", STAND_IN_WALL_SPAN="3.125")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[lines.index(
            "the count is each rank's; files/s and KB/s are the whole "
            "job's, all ranks together") + 1:], [
            "--stonewall 2.5 stopped the create phase of 2 of 4 good runs: "
            "the count is the most files a rank makes, and made is what "
            "each rank made",
            "count  made  size   phase  files/s   KB/s  cv%  runs  failed  "
            "ranks  skew  flags"] + [
            line + "          1       0      3  1.11  runs<6" for line in (
                "  500   500     0   creat      375      -",
                "  500   500     0    read    1.50k      -",
                "  500   500     0  delete      750      -",
                "  500   500  4096   creat      375  1.50k",
                "  500   500  4096    read    1.50k  6.00k",
                "  500   500  4096  delete      750      -",
                " 2000  1200     0   creat      900      -",
                " 2000  1200     0    read    3.60k      -",
                " 2000  1200     0  delete    1.80k      -",
                " 2000  1200  4096   creat      900  3.60k",
                " 2000  1200  4096    read    3.60k  14.4k",
                " 2000  1200  4096  delete    1.80k      -")])
        walls = {(row["count"], row["size"]): row for row in self.read_csv(
            self.path("out", "raw.csv")) if row["phase"] == "creat"}
        self.assertEqual((walls["2000", "4096"]["stonewall_seconds"],
                          walls["2000", "4096"]["stonewall_files_per_sec"]),
                         ("3.125", "1120.0"))

        with open(self.path("out", "report.html"), encoding="utf-8") as page:
            tree = Tree(page.read())
        self.assertEqual(next(next(tree.root.all("header")).all("p"))
                         .text().split(" From ")[0],
                         "small-mpi created, read and deleted at most 500 "
                         "and 2000 files of 0 and 4096 bytes on each of 3 "
                         "ranks started by \u2018env\u2019 (cache evict, "
                         "dirs 100, layout per-rank): 4 runs, 1 run "
                         "per point, in the shuffled order of seed 5. "
                         "--stonewall 2.5 stopped the create phase in 2 of "
                         "the 4 good runs: there each rank made 1200 files, "
                         "3600 in all, 1100 to 1200 of them by the limit and "
                         "the rest in wear-out; in the others every rank "
                         "made its count.")
        facts = {row.children[0].text(): row.children[1].text()
                 for row in tree.root.all("tr")
                 if row.children and row.children[0].tag == "th" and
                 row.children[0].attrs.get("scope") == "row"}
        self.assertEqual((facts["latency"], facts["verify"]), ("no", "no"))
        self.assertNotIn("False", tree.root.text())
        self.assertNotIn("True", tree.root.text())

    def test_the_plan_says_so(self):
        result = self.sweep("out", "--stonewall", "0.25", "--timeline",
                            "--interval", "0.5", "--dry-run")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[2:4], [
            "small-sweep: --stonewall 0.25: each rank starts no new file of "
            "the create phase after 0.25 s, then all make as many as the "
            "busiest one; the count is the most a rank makes",
            "small-sweep: --timeline: the files of every 0.5 s of each "
            "phase, each run's kept in out/timelines"])
        result = self.sweep("out", "--timeline", "--dry-run")
        self.assertEqual(result.stdout.splitlines()[2],
                         "small-sweep: --timeline: the files of every "
                         "interval (small-mpi's, 0.1 s) of each phase, each "
                         "run's kept in out/timelines")
        self.assertFalse(os.path.exists(self.path("out")))
        self.assertFalse(os.path.exists(self.path("log")))

    def test_refusals(self):
        usage = ("usage: small-sweep [-h]", "small-sweep: error: argument ")
        cases = [
            (["--stonewall", "0"], 2, "--stonewall: must be a number of "
             "seconds above 0, with at most 6 decimals: '0'"),
            (["--stonewall", "-1"], 2, "--stonewall: must be a number of "
             "seconds above 0, with at most 6 decimals: '-1'"),
            (["--stonewall", "x"], 2, "--stonewall: must be a number of "
             "seconds above 0, with at most 6 decimals: 'x'"),
            (["--stonewall", "1e3"], 2, "--stonewall: must be a number of "
             "seconds above 0, with at most 6 decimals: '1e3'"),
            (["--timeline", "--interval", "0"], 2, "--interval: must be a "
             "number of seconds above 0, with at most 6 decimals: '0'"),
            (["--timeline", "--interval", "0.0009"], 2, "--interval: must "
             "be a number of seconds of 0.001 or more: '0.0009'"),
            (["--interval", "0.5"], 1, "small-sweep: --interval is that of "
             "the timeline: give --timeline\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = self.sweep("out", *args)
                self.assertEqual(result.returncode, status)
                if status == 2:
                    self.assertTrue(result.stderr.startswith(usage[0]))
                    self.assertTrue(result.stderr.endswith(
                        usage[1] + message + "\n"), result.stderr)
                else:
                    self.assertEqual(result.stderr, message)
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertFalse(os.path.exists(self.path("log")))
        for args in (["--stonewall", "2"], ["--timeline"]):
            with self.subTest(args=args):
                result = self.run_sweep("--small", STAND_IN, "--dir", "fs",
                                        "--no-chart", *args)
                self.assertEqual((result.returncode, result.stderr), (
                    1, "small-sweep: %s is an option of small-mpi: give "
                    "--mpi\n" % args[0]))
        self.assertEqual(os.listdir(self.path("fs")), [])

    def test_resume_keeps_them(self):
        result = self.sweep("out", "--stonewall", "2", "--timeline",
                            "--interval", "0.25", "--repeat", "2")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        result = self.sweep("plain", "--repeat", "2")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        cases = [
            ("out", ["--stonewall", "3"], "out was swept with --stonewall 2: "
             "resume it with the same or without it"),
            ("out", ["--interval", "0.1"], "out was swept with --interval "
             "0.25: resume it with the same or without it"),
            ("plain", ["--stonewall", "2"], "plain was swept without "
             "--stonewall: resume it without it"),
            ("plain", ["--timeline"], "plain was swept without --timeline: "
             "resume it without it"),
        ]
        for out, args, message in cases:
            with self.subTest(out=out, args=args):
                result = self.run_sweep("--resume", out, "--no-chart", *args)
                self.assertEqual((result.returncode, result.stdout,
                                  result.stderr),
                                 (1, "", "small-sweep: %s\n" % message))
        # The same again is no change, and the runs resumed get them.
        with open(self.path("out", "raw.csv")) as stream:
            lines = stream.read().splitlines(True)
        with open(self.path("out", "raw.csv"), "w") as stream:
            stream.writelines(lines[:-6])
        os.remove(self.path("log"))
        result = self.run_sweep(
            "--resume", "out", "--no-chart", "--stonewall", "2.000",
            "--timeline", "--interval", "0.25",
            env=dict(os.environ, STAND_IN_LOG=self.path("log")))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        runs = calls(self.path("log"))
        self.assertEqual(len(runs), 3)
        for run in runs:
            self.assertEqual((option(run, "--stonewall"),
                              option(run, "--interval")), ("2", "0.25"))
            self.assertTrue(option(run, "--timeline").endswith(
                "/timeline.csv"))
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(len(raw), 24)
        self.assertEqual({row["stonewall_reached"] for row in raw
                          if row["phase"] == "creat"}, {"no"})


class TimelineSweepTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))

    def sweep(self, out, *args, **env):
        return self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", "fs", "--out", out,
            "--seed", "2", "--counts", "300,1000", "--sizes", "4096",
            "--repeat", "2", "--timeline", *args,
            env=dict(os.environ, STAND_IN_LOG=self.path("log"),
                     STAND_IN_SECONDS="2", STAND_IN_RANKS="4", **env))

    @needs_gnuplot
    def test_each_run_keeps_its_timeline_and_the_largest_point_is_drawn(self):
        result = self.sweep("out", "--interval", "0.5", STAND_IN_TAIL="0.5",
                            STAND_IN_STALL="0.5,1")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        runs = calls(self.path("log"))
        self.assertEqual(len(runs), 5)
        paths = [option(run, "--timeline") for run in runs]
        scratch = os.path.realpath(self.path("fs"))
        for path in paths:
            # In the run's own directory, in the sweep's under --dir.
            self.assertTrue(path.startswith(scratch + os.sep), path)
            self.assertEqual(os.path.basename(path), "timeline.csv")
        self.assertEqual(len(set(paths)), 5)
        self.assertEqual({option(run, "--interval") for run in runs}, {"0.5"})
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual({(row["order"], row["timeline"]) for row in raw},
                         {(str(order), "timelines/%d.csv" % order)
                          for order in range(1, 5)})
        self.assertEqual(sorted(os.listdir(self.path("out", "timelines"))),
                         ["1.csv", "2.csv", "3.csv", "4.csv"])
        order = next(row["order"] for row in raw if row["count"] == "1000")
        with open(self.path("out", "timelines", order + ".csv")) as stream:
            kept = stream.read()
        # 4000 files in creat's 2 s: none from 0.5 to 1 s, one rank alone
        # in the last half second, a weight of 4, 0, 4 and 1.
        self.assertEqual(kept.splitlines()[:5], [
            "phase,start_sec,end_sec,files,ranks_working",
            "creat,0.000000,0.500000,1778,4", "creat,0.500000,1.000000,0,4",
            "creat,1.000000,1.500000,1778,4",
            "creat,1.500000,2.000000,444,1"])
        self.assertEqual(timeline.check(kept, 4, 4000), "")
        with open(self.path("out", "timeline.svg")) as stream:
            svg = stream.read()
        for text in ("creat: files created per second",
                     "read: files read per second",
                     "delete: files deleted per second",
                     "run 1", "run 2", "1000 files of 4096 bytes a rank",
                     "seconds since the phase's barrier", "ranks"):
            self.assertIn(text, svg)
        self.assertNotIn("run 3", svg)
        with open(self.path("out", "timeline.png"), "rb") as stream:
            self.assertEqual(stream.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(os.listdir(self.path("fs")), [])
        # report draws it again from what the results hold.
        os.remove(self.path("out", "timeline.svg"))
        result = self.run_sweep("report", "out")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(os.path.isfile(self.path("out", "timeline.svg")))
        with open(self.path("out", "report.html"), encoding="utf-8") as page:
            figures = {node.attrs["id"]: node for node in
                       Tree(page.read()).root.all("figure")}
        self.assertEqual(next(figures["chart-timeline"].all(
            "figcaption")).text(), "timeline.svg (timeline.png): The files "
            "per second of all ranks in each interval against the seconds "
            "since the phase's barrier, a line per good run of the largest "
            "point and a panel per phase, with the ranks still working "
            "under each panel: a stall is a rate of 0 in mid-phase, a "
            "straggler a trickle at the end.")
        with open(self.path("out", "timelines", order + ".csv"), "a") as out:
            out.write("creat,x\n")
        result = self.run_sweep("report", "out")
        self.assertEqual((result.returncode, result.stderr), (
            1, "small-sweep: %s: not a timeline of small-mpi: line %d: not "
            "a row of phase, seconds, seconds, files, ranks: creat,x\n" % (
                os.path.join("out", "timelines", order + ".csv"),
                len(kept.splitlines()) + 1)))

    def test_a_timeline_that_cannot_be_the_runs_fails_it(self):
        result = self.sweep("out", "--no-chart",
                            STAND_IN_TIMELINE="off-by-one")
        self.assertEqual(result.returncode, 1)
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(
            {(row["count"], row["status"], row["message"]) for row in raw},
            {("300", "failed", "timeline: its creat intervals hold 1201 "
              "files, and the phase 1200"),
             ("1000", "failed", "timeline: its creat intervals hold 4001 "
              "files, and the phase 4000")})
        # Kept all the same, for what it shows.
        self.assertEqual({row["timeline"] for row in raw},
                         {"timelines/%d.csv" % order
                          for order in range(1, 5)})
        self.assertEqual(os.listdir(self.path("fs")), [])

        result = self.sweep("none", "--no-chart", STAND_IN_TIMELINE="none")
        self.assertEqual(result.returncode, 1)
        self.assertEqual({(row["message"], row["timeline"]) for row in
                          self.read_csv(self.path("none", "raw.csv"))},
                         {("timeline: it wrote no timeline.csv", "")})

        # A small-mpi that writes none is refused before the first run.
        result = self.sweep("trial", "--no-chart", STAND_IN_TIMELINE="none",
                            STAND_IN_TIMELINE_TRIAL="1")
        self.assertEqual((result.returncode, result.stderr), (
            1, "small-sweep: --mpi 'env': the timeline of a trial run of %s "
            "with no files: it wrote no timeline.csv\n" % STAND_IN))
        self.assertFalse(os.path.exists(self.path("trial")))
        self.assertEqual(os.listdir(self.path("fs")), [])

    def test_timelines_parsed_strictly(self):
        header = "phase,start_sec,end_sec,files,ranks_working\n"
        cases = [
            ("", "its first line is not "
             "phase,start_sec,end_sec,files,ranks_working"),
            (header + "creat,0.1,0.0,1,1\n", "line 2: an interval that ends "
             "before it starts: creat,0.1,0.0,1,1"),
            (header + "read,0,1,1,1\ncreat,0,1,1,1\n", "line 3: a phase out "
             "of order: creat,0,1,1,1"),
            (header + "creat,0.5,1,1,1\ncreat,0,0.5,1,1\n", "line 3: an "
             "interval before the one above it: creat,0,0.5,1,1"),
            (header + "creat,0,1,1,3\n", "line 2: more ranks working than "
             "the job's 2: creat,0,1,1,3"),
            (header + "creat,0,1,-1,1\n", "line 2: not a row of phase, "
             "seconds, seconds, files, ranks: creat,0,1,-1,1"),
            (header + "creat,0,inf,1,1\n", "line 2: not a row of phase, "
             "seconds, seconds, files, ranks: creat,0,inf,1,1"),
            (header + "creat,0,1,1\n", "line 2: not a row of phase, "
             "seconds, seconds, files, ranks: creat,0,1,1"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                self.assertEqual(timeline.parse(text, 2), (None, message))
                self.assertEqual(timeline.check(text, 2, 1), message)
        whole = header + "creat,0,1,1,2\nread,0,1,1,1\ndelete,0,1,1,1\n"
        self.assertEqual(timeline.check(whole, 2, 1), "")
        # The seconds as %g prints them.
        self.assertEqual(timeline.parse(
            header + "creat,0,2.5e-05,0,2\nread,.5,1.,0,0\n", 2), ([
                {"phase": "creat", "start_sec": 0.0, "end_sec": 2.5e-05,
                 "files": 0, "ranks_working": 2},
                {"phase": "read", "start_sec": 0.5, "end_sec": 1.0,
                 "files": 0, "ranks_working": 0}], ""))
        self.assertEqual(timeline.check(whole, 2, 2), "its creat intervals "
                         "hold 1 files, and the phase 2")

    def test_the_chart_draws_each_interval_its_full_width(self):
        rows = [{"phase": "creat", "start_sec": start, "end_sec": end,
                 "files": files, "ranks_working": working}
                for start, end, files, working in (
                    (0.0, 0.125, 50, 4), (0.125, 0.25, 0, 4),
                    (0.25, 0.25, 0, 4), (0.25, 0.5, 10, 1))]
        self.assertEqual(timeline_chart.steps(rows, "creat"), [
            (0.0, 400.0, 4), (0.125, 0.0, 4), (0.25, 40.0, 1),
            (0.5, 40.0, 1)])
        self.assertEqual(timeline_chart.steps(rows, "read"), [])
        # One rank left stands apart from none and from all.
        self.assertEqual([timeline_chart.ranks_tics(ranks)
                          for ranks in (1, 4, 10, 128)],
                         [[1], [1, 4], [1, 10], [1, 10, 100, 128]])
        # The largest point with good runs that kept a timeline.
        raw = [raw_row("vm", count, size, "creat", "1.000000", "1.000000",
                       status, run=run, order=str(order), ranks="4",
                       timeline=name)
               for count, size, status, run, order, name in (
                   (100, 4096, "ok", 1, 1, "timelines/1.csv"),
                   (1000, 0, "ok", 2, 2, "timelines/2.csv"),
                   (1000, 0, "ok", 1, 3, "timelines/3.csv"),
                   (1000, 40960, "failed", 1, 4, "timelines/4.csv"))]
        self.assertEqual(timeline_chart.largest_point_runs(raw), (
            (1000, 0), [(1, 3, 4, "timelines/3.csv"),
                        (2, 2, 4, "timelines/2.csv")]))


@unittest.skipIf(significance is None,
                 "SciPy is not installed (Debian: python3-scipy)")
class StonewallCompareTest(ComparingTest):

    def rows(self, walls):
        rows = []
        for run, wall in enumerate(walls, start=1):
            rows += [raw_row("vm", 1000000, 4096, phase, "10.000000",
                             "400000.000000", run=run)
                     for phase in ("creat", "read", "delete")]
            rows[-3].update(stonewall_reached="yes" if wall else "no",
                            stonewall_files_per_sec=wall)
        return rows

    def test_the_stonewall_rate_compared_where_both_have_it(self):
        # The base's seventh run made its count before the limit.
        base = ["1000.0", "1010.0", "1020.0", "1030.0", "1040.0", "1050.0",
                ""]
        new = ["2000.0", "2010.0", "2020.0", "2030.0", "2040.0", "2050.0"]
        self.write_sweep("base", self.rows(base), environment(EXT4))
        self.write_sweep("new", self.rows(new), environment(EXT4))
        result = self.run_compare("--out", "compare.csv", "base", "new")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        same = "%.3f" % exact_p([1] * 7, [1] * 6)
        apart = "%.3f" % exact_p([1, 2, 3, 4, 5, 6], [7, 8, 9, 10, 11, 12])
        lines = result.stdout.splitlines()
        self.assertEqual(lines[lines.index("creat"):lines.index("read")], [
            "creat",
            "  count  size  unit             base         new  change"
            "      p  runs",
            "1000000  4096  KB/sec      400k ± 0%   400k ± 0%       ~"
            "  " + same + "   7+6",
            "1000000  4096  wall f/s   1.02k ± 2%  2.02k ± 1%  +97.6%"
            "  " + apart + "   6+6",
            ""])
        self.assertIn("wall f/s: files/sec of all ranks in the create phase "
                      "up to the stonewall", lines)
        for line in lines:
            self.assertLessEqual(len(line), 80, line)
        written = [row for row in self.read_csv(self.path("compare.csv"))
                   if row["unit"] == "wall f/s"]
        self.assertEqual([(row["phase"], row["base_runs"], row["base_median"],
                           row["new_median"], row["significant"])
                          for row in written],
                         [("creat", "6", "1025.0", "2025.0", "yes")])

        # One side without it: no such row.
        self.write_sweep("plain", self.rows([""] * 6), environment(EXT4))
        result = self.run_compare("base", "plain")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertNotIn("wall f/s", result.stdout)


def has_stonewall(small_mpi, env, directory):
    """Whether the built small-mpi takes --stonewall and --timeline."""
    result = subprocess.run(
        ["mpirun", "-np", "1", small_mpi, "--cache", "warm", "--stonewall",
         "1", "--timeline", os.path.join(directory, "probe.csv"), "0", "0"],
        capture_output=True, text=True, cwd=directory, env=env)
    return result.returncode == 0


class StonewallRealTest(Scratch):
    """The built small-mpi --stonewall --timeline under mpirun."""

    @needs_small_mpi
    @needs_gnuplot
    def test_a_sweep_with_a_stonewall_and_timelines(self):
        env, session = mpi_environment(self.dir)
        self.addCleanup(shutil.rmtree, session, True)
        os.mkdir(self.path("fs"))
        if not has_stonewall(SMALL_MPI, env, self.path("fs")):
            self.skipTest("the built small-mpi has no --stonewall or "
                          "--timeline yet")
        os.remove(self.path("fs", "probe.csv"))
        result = self.run_sweep(
            "--mpi", "mpirun --oversubscribe -np 2", "--small", SMALL_MPI, "--counts",
            "50,20000", "--sizes", "0", "--repeat", "2", "--seed", "3",
            "--dir", "fs", "--out", "out", "--stonewall", "0.2",
            "--timeline", "--interval", "0.05", "--cache", "warm", env=env)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        raw = self.read_csv(self.path("out", "raw.csv"))
        for row in raw:
            self.assertEqual(row["status"], "ok")
            with open(self.path("out", row["timeline"])) as stream:
                self.assertEqual(stream.readline(),
                                 "phase,start_sec,end_sec,files,"
                                 "ranks_working\n")
            if row["phase"] != "creat":
                continue
            # 20,000 creates with an fsync each take a disk more than
            # 0.2 s; 50 may or may not, as the disk's load decides.
            if row["count"] == "20000":
                self.assertEqual(row["stonewall_reached"], "yes")
            if row["stonewall_reached"] == "yes":
                self.assertLessEqual(int(row["stonewall_rank_min"]),
                                     int(row["stonewall_rank_max"]))
        self.assertTrue(os.path.isfile(self.path("out", "timeline.svg")))
        self.assertEqual(os.listdir(self.path("fs")), [])


if __name__ == "__main__":
    unittest.main()
