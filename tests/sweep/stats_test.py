"""The statistics of a point and the summary rows, on fixed samples."""

import math
import unittest

from rows import raw_row
from small_sweep import stats
from small_sweep.features import evidence, latency, profile, stonewall

# small-mpi's evidence, latency, stonewall and score, which runs of small
# leave empty.
NO_MPI_FIELDS = dict.fromkeys(evidence.RAW_FIELDS + latency.RAW_FIELDS +
                              tuple(stonewall.SUMMARY_FIELDS) +
                              tuple(profile.FEATURE.SUMMARY_FIELDS), "")


class StatisticsTest(unittest.TestCase):

    def test_point_statistics(self):
        cases = [
            ([1.0, 2.0, 3.0, 4.0], (2.5, 1.0, 4.0, 51.639778)),
            ([10.0, 10.0, 10.0], (10.0, 10.0, 10.0, 0.0)),
            ([7.0], (7.0, 7.0, 7.0, math.nan)),
            ([0.0, 0.0], (0.0, 0.0, 0.0, math.nan)),
        ]
        for rates, expected in cases:
            with self.subTest(rates=rates):
                got = stats.point_statistics(rates)
                for value, want in zip(got, expected):
                    if math.isnan(want):
                        self.assertTrue(math.isnan(value))
                    else:
                        self.assertAlmostEqual(value, want, places=6)

    def test_flags(self):
        cases = [(6, 5.0, ""), (6, 5.01, "cv>5%"), (5, 1.0, "runs<6"),
                 (1, math.nan, "runs<6"), (2, 40.0, "cv>5% runs<6")]
        for runs, cv, flags in cases:
            with self.subTest(runs=runs, cv=cv):
                self.assertEqual(stats.point_flags(runs, cv), flags)

    def test_summary_counts_failed_and_non_finite_rates_apart(self):
        rows = [raw_row("a", 10, 0, "delete", "0.000100", "%d.000000" % r,
                        run=i) for i, r in enumerate([90, 100, 110, 100,
                                                      100, 100], start=1)]
        rows.append(raw_row("a", 10, 0, "delete", "0.000000", "inf", run=7))
        rows.append(raw_row("a", 10, 0, "delete", "", "", "failed", run=8))
        rows.append(raw_row("a", 10, 0, "read", "0.000010", "0.000000"))
        summary = stats.summarise(rows)
        self.assertEqual(summary, [
            {"host": "a", "cache": "", "cache_limit": "", "ranks": "",
             "count": "10", "size": "0", "phase": "read",
             "unit": "KB/sec", "runs": 1, "failed": 0, "median": "0.000000",
             "min": "0.000000", "max": "0.000000", "cv_percent": "",
             "files_per_sec": "1000000.000000",
             "files_per_sec_min": "1000000.000000",
             "files_per_sec_max": "1000000.000000", "fastest_seconds": "",
             "slowest_seconds": "", "skew": "", **NO_MPI_FIELDS,
             "flags": "runs<6"},
            {"host": "a", "cache": "", "cache_limit": "", "ranks": "",
             "count": "10", "size": "0", "phase": "delete",
             "unit": "files/sec", "runs": 6, "failed": 2,
             "median": "100.000000", "min": "90.000000",
             "max": "110.000000", "cv_percent": "6.32",
             "files_per_sec": "100.000000", "files_per_sec_min": "90.000000",
             "files_per_sec_max": "110.000000", "fastest_seconds": "",
             "slowest_seconds": "", "skew": "", **NO_MPI_FIELDS,
             "flags": "cv>5%"}])

    def test_cold_points_flag_what_their_evidence_says(self):
        limit = str(512 * 2**20)
        cold = dict(cache="cold", cache_limit=limit)
        cases = [
            ("evicted", 1000, [("yes", "1.000000"), ("yes", "1.100000")],
             "cv>5% runs<6"),
            ("one run not evicted", 1000, [("yes", "1.000000"),
                                           ("no", "1.000000")],
             "runs<6 not-evicted"),
            ("too many files", 100000, [("yes", "1.000000")],
             "runs<6 pressure"),
        ]
        for label, count, runs, flags in cases:
            with self.subTest(label):
                rows = [raw_row("a", count, 4096, "delete", "1.000000", rate,
                                run=run, limit_reached=reached, **cold)
                        for run, (reached, rate) in enumerate(runs, 1)]
                (summary,) = stats.summarise(rows)
                self.assertEqual((summary["cache"], summary["cache_limit"],
                                  summary["flags"]), ("cold", limit, flags))
