"""Numbers as the printed tables show them."""

import math
import unittest

from small_sweep.table import byte_text, three_figures


class TableTest(unittest.TestCase):

    def test_three_significant_figures(self):
        cases = [(0, "0"), (0.112, "0.112"), (1.5, "1.50"), (45, "45.0"),
                 (523.4, "523"), (999.4, "999"), (999.5, "1.00k"),
                 (12345, "12.3k"), (999600, "1.00M"),
                 (2611412.177239, "2.61M"), (3.4e10, "34.0G"),
                 (math.inf, "inf"), (math.nan, "nan")]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(three_figures(value), text)

    def test_bytes(self):
        cases = [(512, "512 bytes"), (1638400000, "1.6 GB"),
                 (209715200, "209.7 MB"), (81920000000000, "81.9 TB")]
        for count, text in cases:
            with self.subTest(count=count):
                self.assertEqual(byte_text(count), text)
