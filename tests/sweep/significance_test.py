"""The statistics of a comparison against answers worked out here without
SciPy: the Mann-Whitney p-value by enumerating every way of splitting the
pooled values in two, or by the normal approximation written out; the
median's interval from binomial sums of whole numbers."""

import itertools
import math
import random
import unittest

try:
    from small_sweep import significance
except ImportError:
    significance = None


def u_statistic(x, y):
    """Pairs in which the value of x is the larger, ties counting half."""
    return sum(1.0 if a > b else 0.5 if a == b else 0.0
               for a in x for b in y)


def exact_p(x, y):
    """The two-sided p of the U of x and y: the share of all splits of the
    pooled values into groups of their sizes whose U lies as far or
    farther from its mean."""
    pooled = list(x) + list(y)
    mean = len(x) * len(y) / 2.0
    observed = abs(u_statistic(x, y) - mean)
    far = total = 0
    for chosen in itertools.combinations(range(len(pooled)), len(x)):
        first = [pooled[i] for i in chosen]
        second = [pooled[i] for i in range(len(pooled)) if i not in chosen]
        total += 1
        if abs(u_statistic(first, second) - mean) >= observed - 1e-9:
            far += 1
    return far / total


def exact_p_by_counts(x, y):
    """exact_p for samples too large to enumerate: the number of orders of
    the pooled values (all distinct) that give each U, the coefficients of
    the Gaussian binomial [n1 + n2 choose n1] in q, built as the product
    of (1 - q^(n2 + i)) / (1 - q^i) for i = 1 ... n1, in whole numbers."""
    n1, n2 = len(x), len(y)
    counts = [1] + [0] * (n1 * n2)
    for i in range(1, n1 + 1):
        for u in range(len(counts) - 1, n2 + i - 1, -1):
            counts[u] -= counts[u - n2 - i]
        for u in range(i, len(counts)):
            counts[u] += counts[u - i]
    larger = int(max(u_statistic(x, y), n1 * n2 - u_statistic(x, y)))
    return min(1.0, 2 * sum(counts[larger:]) / math.comb(n1 + n2, n1))


def normal_p(x, y):
    """The two-sided p of the normal approximation to U, its variance
    corrected for ties and its distance from the mean for continuity."""
    n1, n2 = len(x), len(y)
    n = n1 + n2
    counts = {}
    for value in list(x) + list(y):
        counts[value] = counts.get(value, 0) + 1
    ties = sum(t ** 3 - t for t in counts.values())
    sigma = math.sqrt(n1 * n2 / 12.0 * ((n + 1) - ties / (n * (n - 1))))
    z = (abs(u_statistic(x, y) - n1 * n2 / 2.0) - 0.5) / sigma
    return min(1.0, math.erfc(z / math.sqrt(2)))


def interval_rank(n, level=0.95):
    """The largest k for which the k-th smallest and k-th largest of n
    values enclose the median with at least this chance (between k and
    n - k of them below it), or None."""
    best = None
    for k in range(1, n // 2 + 1):
        inside = sum(math.comb(n, i) for i in range(k, n - k + 1))
        if inside / 2 ** n >= level:
            best = k
    return best


@unittest.skipIf(significance is None,
                 "SciPy is not installed (Debian: python3-scipy)")
class SignificanceTest(unittest.TestCase):

    def test_exact_p_without_ties(self):
        cases = [
            ("no overlap, 4 and 4", [1, 2, 3, 4], [5, 6, 7, 8]),
            ("no overlap, reversed", [15, 16, 17, 18], [1, 2, 3, 4]),
            ("complete overlap", [1, 4, 5, 8], [2, 3, 6, 7]),
            ("one value crosses", [1, 2, 3, 5], [4, 6, 7, 8]),
            ("3 and 5", [0.5, 2.5, 9.0], [1.0, 3.0, 4.0, 7.0, 8.0]),
            ("no overlap, 6 and 6", [10, 11, 12, 13, 14, 15],
             [20, 21, 22, 23, 24, 25]),
            ("1 and 1", [1.0], [2.0]),
            ("10 and 10", list(range(0, 40, 4)), list(range(3, 43, 4))),
        ]
        for name, x, y in cases:
            with self.subTest(name):
                p, method = significance.mann_whitney(x, y)
                self.assertEqual(method, "exact")
                self.assertAlmostEqual(p, exact_p(x, y), places=12)
        self.assertAlmostEqual(significance.mann_whitney(
            [1, 2, 3, 4], [5, 6, 7, 8])[0], 2 / 70, places=12)

    def test_normal_approximation_with_ties_or_many_runs(self):
        spread = random.Random(3).sample(range(1000), 64)
        cases = [
            ("ties across the samples", [1, 2, 2, 3], [2, 3, 3, 4]),
            ("one side constant", [5, 5, 5, 5, 5, 5], [1, 2, 3, 4, 6, 7]),
            ("both constant, apart", [1, 1, 1], [2, 2, 2]),
            ("ties within one sample", [1, 1, 2, 9], [3, 4, 5, 6]),
            ("32 and 32 without ties", spread[:32], spread[32:]),
        ]
        for name, x, y in cases:
            with self.subTest(name):
                p, method = significance.mann_whitney(x, y)
                self.assertEqual(method, "asymptotic")
                self.assertAlmostEqual(p, normal_p(x, y), places=12)

    def test_exact_up_to_a_product_of_1000_and_normal_beyond(self):
        # Sizes whose product is the documented limit are worked out
        # exactly, one more is approximated. The samples are a random
        # split of distinct values, whose two p-values differ by far more
        # than is checked.
        for sizes, method in (((25, 40), "exact"), ((40, 25), "exact"),
                              ((20, 50), "exact"), ((7, 143), "asymptotic"),
                              ((11, 91), "asymptotic")):
            with self.subTest(sizes=sizes):
                pooled = random.Random(sum(sizes)).sample(
                    range(100000), sum(sizes))
                x, y = pooled[:sizes[0]], pooled[sizes[0]:]
                p, found = significance.mann_whitney(x, y)
                self.assertEqual(found, method)
                expected = exact_p_by_counts(x, y) if method == "exact" \
                    else normal_p(x, y)
                self.assertAlmostEqual(p, expected, places=12)
                self.assertGreater(abs(exact_p_by_counts(x, y) -
                                       normal_p(x, y)), 1e-9)
        # The counts against the enumeration, where both can be made.
        self.assertAlmostEqual(exact_p_by_counts([0.5, 2.5, 9.0], [
            1.0, 3.0, 4.0, 7.0, 8.0]), exact_p([0.5, 2.5, 9.0], [
                1.0, 3.0, 4.0, 7.0, 8.0]), places=12)
        self.assertAlmostEqual(exact_p_by_counts([1, 4, 5, 8], [2, 3, 6, 7]),
                               exact_p([1, 4, 5, 8], [2, 3, 6, 7]),
                               places=12)

    def test_one_value_on_both_sides_is_no_difference(self):
        self.assertEqual(significance.mann_whitney([7.0] * 6, [7.0] * 5),
                         (1.0, "asymptotic"))

    def test_median_interval_from_order_statistics(self):
        for n in range(1, 41):
            with self.subTest(n=n):
                values = random.Random(n).sample(range(1000), n)
                ordered = sorted(values)
                k = interval_rank(n)
                expected = None if k is None else \
                    (ordered[k - 1], ordered[n - k])
                self.assertEqual(significance.median_interval(values),
                                 expected)
        # The published table of the interval: 6 runs are the fewest, 9
        # the fewest that leave out the extremes.
        for n, k in ((5, None), (6, 1), (8, 1), (9, 2), (12, 3), (20, 6)):
            self.assertEqual(interval_rank(n), k)
        self.assertEqual(significance.median_interval([3, 1, 2, 2, 2, 5]),
                         (1, 5))
        self.assertEqual(significance.min_runs_for_interval(), 6)


if __name__ == "__main__":
    unittest.main()
