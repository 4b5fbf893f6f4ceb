"""The estimate of the time a sweep still needs, on fixed runs."""

import unittest

from small_sweep.progress import Estimate, format_duration


class EstimateTest(unittest.TestCase):

    def test_learns_a_fixed_part_and_a_part_per_file_by_size(self):
        estimate = Estimate()
        self.assertIsNone(estimate.left([(1000, 0, 1)]))
        # 10 s outside the phases; 1000 files of 0 bytes in 1 s.
        estimate.add(1000, 0, 11.0, 1.0)
        self.assertAlmostEqual(estimate.run_seconds(5000, 0), 15.0)
        # A size not yet run is judged by the sizes that were.
        self.assertAlmostEqual(estimate.run_seconds(2000, 4096), 12.0)
        estimate.add(1000, 4096, 14.0, 4.0)
        self.assertAlmostEqual(estimate.run_seconds(2000, 4096), 18.0)
        self.assertAlmostEqual(estimate.left([(1000, 0, 2), (1000, 4096, 2)]),
                               25.0)

    def test_failed_runs_count_whole_until_a_run_succeeds(self):
        estimate = Estimate()
        estimate.add(1000, 0, 3.0, None)
        self.assertAlmostEqual(estimate.left([(10, 0, 1), (10, 0, 2)]), 6.0)

    def test_durations(self):
        for seconds, text in ((0.4, "0s"), (59.6, "1m00s"), (61, "1m01s"),
                              (3600 * 2 + 60 * 5, "2h05m")):
            with self.subTest(seconds=seconds):
                self.assertEqual(format_duration(seconds), text)
