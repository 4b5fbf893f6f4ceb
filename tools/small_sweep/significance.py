"""The statistics of a comparison, with SciPy: the two-sided Mann-Whitney U
test of two samples of rates, and the distribution-free confidence
interval of a sample's median. SciPy is imported here only, and this
module only by compare, so that the sweep and the other subcommands work
without it."""

import statistics

from scipy import stats

from .phases import NAMES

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


def sample_rows(base, new, fields, unit):
    """compare's rows of a figure beside the rates (a p99, a stonewall's
    rate), one per (count, size, phase index) that both base and new
    ({key: [values]}) have, each with every field of fields: the medians
    with their intervals, the change and its p-value, which the
    comparison then judges as it judges every row."""
    rows = []
    for key in sorted(set(base) & set(new)):
        count, size, phase_index = key
        row = dict.fromkeys(fields)
        row.update(row="point", count=count, size=size,
                   phase=NAMES[phase_index], unit=unit)
        for prefix, values in (("base_", base[key]), ("new_", new[key])):
            row[prefix + "runs"] = len(values)
            row[prefix + "failed"] = 0
            row[prefix + "median"] = statistics.median(values)
            interval = median_interval(values)
            if interval:
                row[prefix + "low"], row[prefix + "high"] = interval
        if row["base_median"] > 0:
            row["change_percent"] = (row["new_median"] - row["base_median"]) \
                / row["base_median"] * 100.0
        row["p"], row["method"] = mann_whitney(base[key], new[key])
        rows.append(row)
    return rows
