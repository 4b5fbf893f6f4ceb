"""small against the floor program, per phase, tmpfs and disk.

small and the floor program (the same file calls, paths formed before the
clock) run side by side, alternating, floor first, pinned to one
processor, on the tmpfs and on the file system of --dir; per phase the
median ratio small/floor of their seconds, with the floor's own spread.
A single run on tmpfs varies by tens of per cent, far more than the
overhead sought, so the median there is taken over 31 pairs."""

import statistics

from harness import PHASES, floor_phases, log, small_phases, spread

TITLE = "## Phases: small / floor"
NEEDS = ()


def compare_phases(where, base, n, size, pairs, warm_up):
    """Alternates floor and small; returns a table row per phase."""
    if warm_up:
        small_phases(base, n, size)
    ratios = {phase: [] for phase in PHASES}
    floors = {phase: [] for phase in PHASES}
    for _ in range(pairs):
        floor = floor_phases(base, n, size)
        small = small_phases(base, n, size)
        for phase in PHASES:
            ratios[phase].append(small[phase] / floor[phase])
            floors[phase].append(floor[phase])
    rows = []
    for phase in PHASES:
        floor_median = statistics.median(floors[phase])
        floor_spread = (max(floors[phase]) - min(floors[phase])) / floor_median
        rows.append("| %s | %d x %d | %s | %s | %.6f | %.1f%% |" % (
            where, n, size, phase, spread(ratios[phase]), floor_median,
            100 * floor_spread))
    return rows


def measure(context):
    fast_n, pairs = (200, 1) if context.quick else (50000, 31)
    disk_n, disk_pairs = (200, 1) if context.quick else (2000, 6)
    report = [TITLE + ", median (min ... max)", "",
              "| where | files x bytes | phase | small / floor "
              "| floor median s | floor spread |",
              "| --- | --- | --- | --- | --- | --- |"]
    if context.fast:
        for size in (4096, 0):
            log("phases on %s, %d x %d" % (context.fast_name, fast_n, size))
            report += compare_phases("tmpfs", context.fast, fast_n, size,
                                     pairs, True)
    log("phases on %s (%s), %d x 4096" % (context.disk, context.disk_kind,
                                          disk_n))
    report += compare_phases("disk", context.disk, disk_n, 4096, disk_pairs,
                             False)
    report += ["", "tmpfs: %s, %d pairs after one discarded warm-up run. "
               "disk: %s, %d pairs. The floor spread is (max - min) / "
               "median of the floor's own times." % (
                   context.fast_name, pairs, context.disk_kind, disk_pairs),
               ""]
    return report
