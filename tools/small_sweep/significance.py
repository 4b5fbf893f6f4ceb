"""The statistics of a comparison, with SciPy: the two-sided Mann-Whitney U
test of two samples of rates, and the distribution-free confidence
interval of a sample's median. SciPy is imported here only, and this
module only by compare, so that the sweep and the other subcommands work
without it."""

from scipy import stats

# The exact distribution of U is worked out where the product of the two
# sample sizes is at most this (30 runs against 30 take a twentieth of a
# second, 50 against 50 over a second); the normal approximation beyond.
MAX_EXACT_PRODUCT = 1000
LEVEL = 0.95


def mann_whitney(base, new):
    """(p, method) of the two-sided Mann-Whitney U test of two non-empty
    samples: the exact p-value where no two of the values are equal and
    the sizes allow it, else the normal approximation with the correction
    for ties and for continuity ("exact" or "asymptotic")."""
    values = list(base) + list(new)
    exact = (len(set(values)) == len(values) and
             len(base) * len(new) <= MAX_EXACT_PRODUCT)
    method = "exact" if exact else "asymptotic"
    result = stats.mannwhitneyu(base, new, alternative="two-sided",
                                method=method)
    return float(result.pvalue), method


def smallest_p(base_runs, new_runs):
    """The smallest p that mann_whitney can give samples of these sizes:
    that of two samples wholly apart, without ties."""
    return mann_whitney(range(base_runs), range(base_runs,
                                                base_runs + new_runs))[0]


def interval_coverage(n, k):
    """The chance that the k-th smallest and the k-th largest of n values
    enclose the median of the distribution they were drawn from: that
    between k and n - k of them fall below it."""
    return float(stats.binom.cdf(n - k, n, 0.5) -
                 stats.binom.cdf(k - 1, n, 0.5))


def median_interval(values, level=LEVEL):
    """(low, high) of the values: the k-th smallest and the k-th largest,
    for the largest k whose pair still holds the median with at least this
    confidence whatever the distribution (the narrowest such interval of
    order statistics); None when there are too few values for any."""
    ordered = sorted(values)
    n = len(ordered)
    chosen = None
    for k in range(1, n // 2 + 1):
        if interval_coverage(n, k) < level:
            break
        chosen = k
    if chosen is None:
        return None
    return ordered[chosen - 1], ordered[n - chosen]


def min_runs_for_interval(level=LEVEL):
    """The fewest values that give a median interval at this level."""
    n = 1
    while interval_coverage(n, 1) < level:
        n += 1
    return n
