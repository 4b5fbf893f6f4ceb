"""What the chart and the printed summary say was measured: the program,
launcher and ranks, the file count of a one-count sweep, why a panel is
empty, and curves in a palette that prints and reads well."""

import json
import os
import re
import shutil
import unittest

from fixture import Scratch
from rows import raw_row
from small_sweep import chart, latency_chart, report, results, stats
from small_sweep.features import latency

YELLOWS = ("yellow", "#F0E442", "#FFFF00", "#FFD700")


def good_runs(host, count, sizes, **fields):
    return [raw_row(host, count, size, phase, "0.500000", "100.000000",
                    **fields)
            for size in sizes for phase in ("creat", "read", "delete")]


class ChartTest(Scratch):

    def test_titles_name_the_program_launcher_ranks_and_count(self):
        mpi = {"sweep": {"dir": "/mnt/g", "repeat": 6, "seed": 3,
                         "mpi": {"launcher": "srun -n 8", "ranks": 8,
                                 "shift": 1}},
               "machine": {"file_system": {"type": "fuse.glusterfs"}}}
        small = {"sweep": {"dir": "/mnt/e", "repeat": 6, "seed": 3},
                 "machine": {"file_system": {"type": "ext4"}}}
        cases = [
            ("mpi", mpi, good_runs("vm", 100, (0, 4096), ranks="8"), [
                "small-mpi from vm under 'srun -n 8', 8 ranks: /mnt/g "
                "(fuse.glusterfs)",
                "100 files a rank, 6 runs per point, seed 3"]),
            ("a stonewall", dict(mpi, sweep=dict(mpi["sweep"], mpi=dict(
                mpi["sweep"]["mpi"], stonewall=2.5))),
             good_runs("vm", 100, (0, 4096), ranks="8"), [
                 "small-mpi from vm under 'srun -n 8', 8 ranks: /mnt/g "
                 "(fuse.glusterfs)",
                 "at most 100 files a rank, 6 runs per point, seed 3"]),
            ("one count", small, good_runs("vm", 1000, (0,)), [
                "small on vm: /mnt/e (ext4)",
                "1000 files a run, 6 runs per point, seed 3"]),
            ("two counts", small, good_runs("vm", 10, (0,)) +
             good_runs("vm", 20, (0,)), [
                 "small on vm: /mnt/e (ext4)", "6 runs per point, seed 3"]),
        ]
        for name, environment, rows, titles in cases:
            with self.subTest(name):
                self.assertEqual(report.chart_titles(environment, rows),
                                 titles)

    def test_the_cache_line_follows_the_evidence(self):
        def point(count, cache, flags, limit=""):
            return [{"count": count, "size": "4096", "phase": phase,
                     "cache": cache, "cache_limit": limit,
                     "flags": "runs<6" if phase == "creat" else flags}
                    for phase in ("creat", "read", "delete")]
        kept = ("not cold: every point is not-evicted, its files still "
                "cached after ")
        cases = [
            ("evicted", point("10", "evict", "") + point("20", "evict", ""),
             ["cold reads: page cache dropped per file (evict)"]),
            ("one of two points kept", point("10", "evict", "not-evicted") +
             point("20", "evict", "cv>5%"),
             ["cold reads: page cache dropped per file (evict), but 1 of 2 "
              "points not-evicted"]),
            ("a tmpfs", point("10", "evict", "runs<6 not-evicted") +
             point("20", "evict", "not-evicted"),
             [kept + "each rank's drop (evict): its reads came from "
              "memory"]),
            ("a flush file too small", point("10", "flush-file",
                                             "not-evicted"),
             [kept + "the 1.6 GB flush file per node (flush-file): its "
              "reads came from memory"]),
            ("a group that never reached its limit",
             point("10", "cold", "not-evicted", str(2**29)),
             [kept + "a run in a group limited to 512 MiB that never "
              "reached it (cold): its reads came from memory"]),
            ("warm", point("10", "warm", "not-evicted"),
             ["warm: reads may come from memory"]),
        ]
        for name, summary, lines in cases:
            with self.subTest(name):
                self.assertEqual(report.cache_lines(summary), lines)

    def curves(self, rows):
        script = chart.chart_script(stats.summarise(rows), self.dir,
                                    ["title"], "c.png", "c.svg")
        plots = [line for line in script.splitlines()
                 if line.startswith("plot ")]
        curves = {}
        for plot in plots:
            for curve in plot[len("plot "):].split(", '"):
                found = re.search(r"-(creat|read|delete)-(\d+)-\w+\.dat' "
                                  r"using 1:2:3:4 with \w+ lc rgb '(#\w+)'",
                                  curve)
                self.assertTrue(found, curve)
                curves.setdefault(found.group(1, 2), set()).add(
                    found.group(3))
        for yellow in YELLOWS:
            self.assertNotIn(yellow.lower(), script.lower())
        return script, curves

    def test_one_colour_per_phase_or_per_count(self):
        script, curves = self.curves(good_runs("vm", 10, (0, 4096)))
        colours = {key: colour.pop() for key, colour in curves.items()
                   if len(colour) == 1}
        self.assertEqual(len(colours), len(curves))
        self.assertEqual(len({colours[phase, "10"] for phase in
                              ("creat", "read", "delete")}), 3)
        self.assertNotRegex(script, r" lc [0-9]")

        script, curves = self.curves(good_runs("vm", 10, (0, 1024, 4096)) +
                                     good_runs("vm", 20, (0, 1024, 4096)))
        by_count = {}
        for (phase, count), colours in curves.items():
            by_count.setdefault(count, set()).update(colours)
        self.assertEqual([len(colours) for colours in by_count.values()],
                         [1, 1])
        self.assertNotEqual(by_count["10"], by_count["20"])

    def plotted(self, script):
        """{(panel, phase, count or size): [x]} of the data files that
        the script draws, as written."""
        drawn = {}
        for name in set(re.findall(r"'([^']+\.dat)'", script)):
            panel, phase, key = os.path.basename(name).split("-")[:3]
            with open(name) as stream:
                drawn.setdefault((panel, phase, int(key)), []).extend(
                    float(line.split()[0]) for line in stream)
        return {key: sorted(xs) for key, xs in drawn.items()}

    def test_bars_of_a_point_stand_apart_and_panels_share_x(self):
        script = chart.chart_script(stats.summarise(
            good_runs("vm", 10, (0, 1024, 4096))), self.dir, ["title"],
            "c.png", "c.svg")
        drawn = self.plotted(script)
        # At each size the three phases stand apart, creat left of read
        # left of delete, by the same factor, around the true place.
        for index, size in enumerate((256, 1024, 4096)):
            xs = [drawn["files", phase, 10][index]
                  for phase in ("creat", "read", "delete")]
            self.assertEqual(xs, sorted(set(xs)))
            self.assertAlmostEqual(xs[0] * xs[2], size * size,
                                   delta=size * size * 1e-4)
        # Every panel spans the same x, so that a size is at one place: a
        # panel per phase, then the KB panel, which has no 0-byte tick.
        ranges = re.findall(r"^set xrange \[(.*)\]$", script, re.M)
        self.assertEqual(len(set(ranges)), 1, ranges)
        ticks = re.findall(r"^set xtics \((.*)\)$", script, re.M)
        self.assertEqual(ticks, (["'0' 256, '1024' 1024, '4096' 4096"] * 3 +
                                 ["'1024' 1024, '4096' 4096"]) * 2)
        self.assertEqual(re.findall(r"^set title '(.*)'$", script, re.M), [
            phase + " (median, min-max bars)" for phase in (
                "creat: files per second", "read: files per second",
                "delete: files per second", "KB per second, creat and read")
        ] * 2)
        self.assertEqual(re.findall(r"^set multiplot layout (\d+),1", script,
                                    re.M), ["4", "4"])
        # Each phase's panel draws its own curve alone.
        panels = script.split("set title ")[1:4]
        for panel, phase in zip(panels, ("creat", "read", "delete")):
            self.assertEqual(set(re.findall(r"files-(\w+)-10-", panel)),
                             {phase})

    def test_several_counts_of_one_size_are_drawn_against_the_count(self):
        rows = [row for count in (100, 1000, 10000)
                for row in good_runs("vm", count, (0, 4096))]
        script = chart.chart_script(stats.summarise(rows), self.dir,
                                    ["title"], "c.png", "c.svg")
        self.assertIn("set xlabel 'file count, log scale'", script)
        self.assertIn("set xtics ('100' 100, '1000' 1000, '10000' 10000)",
                      script)
        drawn = self.plotted(script)
        self.assertEqual(sorted(drawn), sorted(
            [("files", phase, size) for phase in ("creat", "read", "delete")
             for size in (0, 4096)] +
            [("KB", phase, 4096) for phase in ("creat", "read")]))
        for xs in drawn.values():
            self.assertEqual(len(xs), 3)
            for x, count in zip(xs, (100, 1000, 10000)):
                self.assertLess(abs(x / count - 1), 0.3)
        self.assertIn("'read, 4096 B'", script)
        # Several sizes are drawn against the size, as before.
        rows = [row for count in (100, 1000)
                for row in good_runs("vm", count, (1024, 4096))]
        self.assertIn("set xlabel 'file size (bytes), log scale'",
                      chart.chart_script(stats.summarise(rows), self.dir,
                                         ["title"], "c.png", "c.svg"))

    def test_the_latency_bars_of_a_point_stand_apart(self):
        figures = {"latency_p50_us": "100.0", "latency_p99_us": "300.0",
                   "latency_p999_us": "600.0", "latency_max_us": "900.0"}
        rows = good_runs("vm", 2000, (0, 4096), **figures)
        script = latency_chart.latency_script(rows, latency.FIELDS,
                                              self.dir, ["title"],
                                              "l.png", "l.svg")
        drawn = {}
        for name in set(re.findall(r"'([^']+\.dat)'", script)):
            phase, percentile = os.path.basename(name).split("-")[:2]
            with open(name) as stream:
                drawn.setdefault(phase, {}).setdefault(percentile, []).extend(
                    float(line.split()[0]) for line in stream)
        for phase in ("creat", "read", "delete"):
            places = [sorted(drawn[phase][name]) for name in
                      ("p50", "p99", "p99.9", "max")]
            # At 0 bytes (drawn at 1024) and at 4096 bytes: four x in
            # order, around the true one.
            for index, size in enumerate((1024, 4096)):
                xs = [x[index] for x in places]
                self.assertEqual(xs, sorted(set(xs)), phase)
                self.assertAlmostEqual(xs[0] * xs[3], size * size,
                                       delta=size * size * 1e-4)
        rows = [row for count in (100, 1000)
                for row in good_runs("vm", count, (4096,), **figures)]
        script = latency_chart.latency_script(rows, latency.FIELDS,
                                              self.dir, ["title"],
                                              "l.png", "l.svg")
        self.assertIn("set xlabel 'file count, log scale'", script)
        self.assertIn("set xtics ('100' 100, '1000' 1000)", script)

    def test_a_sweep_whose_runs_all_failed_says_so(self):
        failed = [raw_row("vm", 100, 4096, phase, "", "", "failed")
                  for phase in ("creat", "read", "delete")]
        script = chart.chart_script(stats.summarise(good_runs(
            "vm", 10, (0,))), self.dir, ["title"], "c.png", "c.svg")
        self.assertIn("no file size above 0 bytes", script)
        script = chart.chart_script(stats.summarise(failed), self.dir,
                                    ["title"], "c.png", "c.svg")
        # In each of the phases' panels and the KB panel, PNG and SVG.
        self.assertEqual(script.count("'every run failed: no rate to draw'"),
                         8)
        self.assertNotIn("no file size above 0 bytes", script)

    @unittest.skipUnless(shutil.which("gnuplot"),
                         "gnuplot is not installed (Debian: gnuplot-nox)")
    def test_the_report_of_a_failed_mpi_sweep(self):
        os.mkdir(self.path("out"))
        rows = [raw_row("vm", 100, 4096, phase, "", "", "failed", ranks="")
                for phase in ("creat", "read", "delete")]
        results.write_csv(self.path("out", "raw.csv"), results.RAW_FIELDS,
                          rows + good_runs("vm", 100, (0,), ranks="4",
                                           skew="1.5",
                                           fastest_seconds="0.3",
                                           slowest_seconds="0.5"))
        with open(self.path("out", "environment.json"), "w") as stream:
            json.dump({"format": 1, "sweep": {
                "dir": "/mnt/g", "mpi": {"launcher": "mpirun -np 4",
                                         "ranks": 4}}}, stream)
        result = self.run_sweep("report", "out")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "the count is each rank's; files/s and "
                         "KB/s are the whole job's, all ranks together")
        self.assertEqual(lines[1].split()[0], "count")
        with open(self.path("out", "chart.svg")) as svg:
            drawing = svg.read()
        self.assertIn("small-mpi from vm under 'mpirun -np 4', 4 ranks: "
                      "/mnt/g", drawing.replace("&#39;", "'"))
        self.assertIn("100 files a rank", drawing)
        self.assertIn("no rate above 0 to draw", drawing)
