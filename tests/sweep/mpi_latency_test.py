"""small-mpi's latency in a sweep: --latency passed on, the percentiles in
raw.csv and summary.json, the latency chart, and compare's p99 rows. The
sweeps run a stand-in that prints small-mpi's lines
(small_mpi_stand_in.py); LatencyRealTest runs the built small-mpi."""

import json
import os
import shutil
import unittest

from compare_test import ComparingTest, environment, EXT4, point
from fixture import Scratch
from mpi_cache_test import STAND_IN
from mpi_test import SMALL_MPI, mpi_environment, needs_small_mpi
from rows import raw_row
from significance_test import exact_p, significance
from small_sweep.stats import summarise


def needs_gnuplot(test):
    return unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not "
                               "installed (Debian: gnuplot-nox)")(test)


class LatencySweepTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))

    def sweep(self, out, *args):
        return self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", "fs", "--out", out,
            "--seed", "5", "--counts", "20,500", "--sizes", "0,4096",
            "--repeat", "1", *args,
            env=dict(os.environ, STAND_IN_LOG=self.path("log"),
                     STAND_IN_P99="1000.0"))

    @needs_gnuplot
    def test_recorded_and_drawn(self):
        result = self.sweep("out", "--latency")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(self.path("log")) as stream:
            calls = [json.loads(line) for line in stream]
        self.assertEqual(len(calls), 5)
        for call in calls:
            self.assertEqual(call[:3], ["--cache", "evict", "--latency"])
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(len(raw), 12)
        for row in raw:
            # 500 files on each of 2 ranks have a p99.9; 20 do not.
            self.assertEqual(
                (row["latency_p50_us"], row["latency_p99_us"],
                 row["latency_p999_us"], row["latency_max_us"]),
                ("500.0", "1000.0", "5000.0" if row["count"] == "500" else "",
                 "8000.0"))
        with open(self.path("out", "summary.json")) as stream:
            summary = json.load(stream)["summary"]
        self.assertEqual(
            {(row["count"], row["latency_p99_us"], row["latency_p999_us"])
             for row in summary}, {(20, 1000.0, None), (500, 1000.0, 5000.0)})
        with open(self.path("out", "latency.svg")) as stream:
            svg = stream.read()
        # Two counts of one size above 0 bytes: drawn against the count,
        # a curve per percentile and size.
        for text in ("creat: open, write, fsync and close of one file",
                     "read: open, read and close of one file",
                     "delete: unlink of one file", "p99.9, 4096 B",
                     "max, 0 B", "microseconds, log scale",
                     "file count, log scale"):
            self.assertIn(text, svg)
        with open(self.path("out", "latency.png"), "rb") as stream:
            self.assertEqual(stream.read(8), b"\x89PNG\r\n\x1a\n")

        # Without --latency: no option, no column, no chart.
        os.remove(self.path("log"))
        result = self.sweep("plain")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(self.path("log")) as stream:
            self.assertNotIn("--latency", stream.read())
        raw = self.read_csv(self.path("plain", "raw.csv"))
        self.assertEqual({row["latency_p99_us"] for row in raw}, {""})
        self.assertEqual(sorted(os.listdir(self.path("plain"))), [
            "chart.png", "chart.svg", "environment.json", "raw.csv",
            "report.html", "summary.csv", "summary.json"])

    def test_summary_is_the_median_of_the_runs(self):
        rows = [raw_row("vm", 100, 4096, "read", "0.010000", "40.000000",
                        run=run, latency_p50_us=p50, latency_p99_us=p99,
                        latency_p999_us="", latency_max_us=top)
                for run, (p50, p99, top) in enumerate(
                    [("10.0", "100.0", "900.0"), ("30.0", "300.0", "700.0"),
                     ("20.0", "200.0", "800.0")], start=1)]
        rows.append(raw_row("vm", 100, 4096, "read", "", "", "failed", run=4,
                            latency_p99_us=""))
        [row] = summarise(rows)
        self.assertEqual((row["latency_p50_us"], row["latency_p99_us"],
                          row["latency_p999_us"], row["latency_max_us"]),
                         ("20.000000", "200.000000", "", "800.000000"))


def with_p99(rows, values):
    return [dict(row, latency_p99_us=value)
            for row, value in zip(rows, values)]


# Six runs a side of one point: read's p99 doubles, delete's halves,
# creat's interleave; both sides' rates are alike.
RATES = [1000, 1010, 1020, 1030, 1040, 1050]
BASE = (with_p99(point(100, 4096, "creat", RATES),
                 ["100.0", "120.0", "140.0", "160.0", "180.0", "200.0"]) +
        with_p99(point(100, 4096, "read", RATES),
                 ["100.0", "101.0", "102.0", "103.0", "104.0", "105.0"]) +
        with_p99(point(100, 4096, "delete", RATES),
                 ["400.0", "401.0", "402.0", "403.0", "404.0", "405.0"]))
NEW = (with_p99(point(100, 4096, "creat", RATES),
                ["110.0", "130.0", "150.0", "170.0", "190.0", "210.0"]) +
       with_p99(point(100, 4096, "read", RATES),
                ["200.0", "201.0", "202.0", "203.0", "204.0", "205.0"]) +
       with_p99(point(100, 4096, "delete", RATES),
                ["200.0", "201.0", "202.0", "203.0", "204.0", "205.0"]))


@unittest.skipIf(significance is None,
                 "SciPy is not installed (Debian: python3-scipy)")
class LatencyCompareTest(ComparingTest):

    def test_p99_compared_where_both_have_it(self):
        self.write_sweep("base", BASE, environment(EXT4))
        self.write_sweep("new", NEW, environment(EXT4))
        result = self.run_compare("--out", "compare.csv", "base", "new")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        apart = "%.3f" % exact_p([1, 2, 3, 4, 5, 6], [7, 8, 9, 10, 11, 12])
        same = "%.3f" % exact_p(RATES, RATES)
        mixed = "%.3f" % exact_p([1, 3, 5, 7, 9, 11], [2, 4, 6, 8, 10, 12])
        lines = result.stdout.splitlines()
        block = lines[lines.index("creat"):]
        self.assertEqual(block, [
            "creat",
            "count  size  unit              base          new         change"
            "      p  runs",
            "  100  4096  KB/sec     1.02k ±  2%  1.02k ±  2%              ~"
            "  " + same + "   6+6",
            "  100  4096  p99 usec     150 ± 33%    160 ± 31%              ~"
            "  " + mixed + "   6+6",
            "",
            "read",
            "count  size  unit              base          new         change"
            "      p  runs",
            "  100  4096  KB/sec     1.02k ±  2%  1.02k ±  2%              ~"
            "  " + same + "   6+6",
            "  100  4096  p99 usec     102 ±  2%    202 ±  1%   +97.6% worse"
            "  " + apart + "   6+6",
            "",
            "delete",
            "count  size  unit              base          new         change"
            "      p  runs",
            "  100  4096  files/sec  1.02k ±  2%  1.02k ±  2%              ~"
            "  " + same + "   6+6",
            "  100  4096  p99 usec     402 ±  1%    202 ±  1%  -49.7% better"
            "  " + apart + "   6+6",
            "",
            "±: the farther end of the 95% confidence interval of the "
            "median, in %",
            "~: no significant change, p >= 0.05 (two-sided Mann-Whitney U "
            "test)",
            "p99 usec: the 99th percentile of one file's time; a higher p99 "
            "is worse"])
        for line in lines:
            self.assertLessEqual(len(line), 80, line)
        written = [row for row in self.read_csv(self.path("compare.csv"))
                   if row["unit"] == "p99 usec"]
        self.assertEqual([(row["phase"], row["base_median"],
                           row["new_median"], row["significant"])
                          for row in written],
                         [("creat", "150.0", "160.0", "no"),
                          ("read", "102.5", "202.5", "yes"),
                          ("delete", "402.5", "202.5", "yes")])
        self.assertAlmostEqual(float(written[1]["change_percent"]),
                               100.0 / 102.5 * 100.0)

    def test_no_p99_rows_where_one_side_lacks_it(self):
        self.write_sweep("base", BASE, environment(EXT4))
        self.write_sweep("new", with_p99(NEW, [""] * len(NEW)),
                         environment(EXT4))
        result = self.run_compare("base", "new")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertNotIn("p99", result.stdout)


class LatencyRealTest(Scratch):
    """The built small-mpi --latency under mpirun."""

    @needs_small_mpi
    @needs_gnuplot
    def test_a_sweep_with_latency(self):
        env, session = mpi_environment(self.dir)
        self.addCleanup(shutil.rmtree, session, True)
        os.mkdir(self.path("fs"))
        result = self.run_sweep(
            "--mpi", "mpirun --oversubscribe -np 2", "--small", SMALL_MPI, "--counts",
            "20,500", "--sizes", "0,4096", "--repeat", "1", "--seed", "3",
            "--dir", "fs", "--out", "out", "--latency", env=env)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        raw = self.read_csv(self.path("out", "raw.csv"))
        for row in raw:
            p50, p99, p999, top = (row[field] for field in (
                "latency_p50_us", "latency_p99_us", "latency_p999_us",
                "latency_max_us"))
            self.assertLessEqual(float(p50), float(p99))
            self.assertLessEqual(float(p99), float(top))
            self.assertEqual(p999 == "", row["count"] == "20")
        self.assertTrue(os.path.isfile(self.path("out", "latency.svg")))
        self.assertEqual(os.listdir(self.path("fs")), [])


if __name__ == "__main__":
    unittest.main()
