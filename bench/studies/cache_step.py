"""The page-cache step between small-mpi's phases.

On the file system of --dir, 4 ranks of small-mpi in its default mode
(evict) against --cache warm and --cache flush-file, in rounds: the read
rate, the pages cached before and after the step (small-mpi's evidence
lines), the slowest rank's drop or flush pass (its ranks CSV) and the
wall time of whole runs, with files and without; on the tmpfs, small-mpi
in its default mode against the MPI floor, per phase, the median rate
ratio with its 95 % interval."""

import csv
import os
import statistics

from harness import (PHASES, log, median_interval, mpi_environment,
                     mpi_pairs, rates_of, scratch, seconds_of, small_mpi_job,
                     spread)

TITLE = "## Page cache between the phases"
NEEDS = ("small-mpi",)
ONLY = ("cache", "the page-cache step's measurements alone")
ALSO = ("mpi",)
MODES = (("evict", []), ("warm", ["--cache", "warm"]),
         ("flush-file", ["--cache", "flush-file"]))
# The phases that follow a step, each with its evidence line.
STEP_PHASES = ("read", "delete")


def cache_run(env, base, ranks, n, size, options):
    """One whole run of small-mpi with the options: its wall time from
    outside, its read rate, its evidence and, per step, the slowest
    rank's drop or flush pass from the ranks CSV."""
    with scratch(None) as aside:
        rows = os.path.join(aside, "ranks.csv")
        phases, job, wall = small_mpi_job(
            env, base, ranks, n, size, ["--ranks-csv", rows] + options)
        with open(rows, newline="") as table:
            rows = list(csv.DictReader(table))
    step_seconds = {phase: max(float(r["cache_seconds"]) for r in rows
                               if r["phase"] == phase)
                    for phase in STEP_PHASES}
    return {"wall": wall, "outside": wall - sum(seconds_of(phases).values()),
            "read": rates_of(phases)["read"],
            "evidence": job.cache, "step": step_seconds}


def pages(done, phase):
    """Every run's pages cached before and after the step."""
    return ", ".join("%d / %d%s" % (
        r["evidence"][phase].before, r["evidence"][phase].after,
        " (%d not known)" % r["evidence"][phase].not_known
        if r["evidence"][phase].not_known else "") for r in done)


def disk_table(env, context, ranks, n):
    rounds = 1 if context.quick else 3
    runs = {mode: [] for mode, _ in MODES}
    for round_ in range(rounds):
        for mode, options in MODES:
            log("page cache on %s, %s, round %d of %d" % (
                context.disk_kind, mode, round_ + 1, rounds))
            runs[mode].append(cache_run(env, context.disk, ranks, n, 4096,
                                        options))
    report = [TITLE + ": %s, %d ranks x %d files x 4096 bytes, %d rounds" % (
        context.disk_kind, ranks, n, rounds), "",
        "| mode | read rate, KB/sec | pages cached before / after "
        "the step, read; delete | drop or flush pass, s, read; "
        "delete | wall time of the run, s | of it outside the "
        "phases, s |",
        "| --- | --- | --- | --- | --- | --- |"]
    for mode, _ in MODES:
        done = runs[mode]
        steps = "; ".join(spread([r["step"][phase] for r in done])
                          for phase in STEP_PHASES)
        report.append("| %s | %s | %s | %s | %s | %s |" % (
            mode, spread([r["read"] for r in done], "%.0f"),
            "; ".join(pages(done, phase) for phase in STEP_PHASES), steps,
            spread([r["wall"] for r in done], "%.1f"),
            spread([r["outside"] for r in done], "%.2f")))
    # The flush file's own cost, without the create phase's fsyncs that
    # swamp it on a busy disk: whole runs of no files, in turn.
    empty = {mode: [] for mode, _ in MODES}
    for round_ in range(1 if context.quick else 5):
        for mode, options in MODES:
            log("no files on %s, %s, round %d" % (context.disk_kind, mode,
                                                  round_ + 1))
            empty[mode].append(cache_run(env, context.disk, ranks, 0, 0,
                                         options)["wall"])
    report += ["", "Whole runs of no files (`small-mpi [--cache MODE] 0 "
               "0`, %d ranks), wall time, s: %s." % (ranks, ", ".join(
                   "%s %s" % (mode, spread(empty[mode], "%.2f"))
                   for mode, _ in MODES))]
    warm = statistics.median(r["read"] for r in runs["warm"])
    cold = statistics.median(r["read"] for r in runs["evict"])
    return report + [
        "", "Rounds of evict, warm, flush-file in turn, each run in a fresh "
        "directory. Each cell: the median (least ... most), or every run's "
        "pages. The wall time is mpirun's, from outside; outside the phases "
        "is the wall time less the three phases' printed seconds. Read rate "
        "warm / evict: %.1f (at least 5: %s)." % (
            warm / cold, "yes" if warm / cold >= 5 else "no"), ""]


def floor_table(env, context, ranks, n):
    pairs = 1 if context.quick else 31
    report = ["## Phases in the default mode (evict) / MPI floor, tmpfs,"
              " rate ratio", "",
              "| ranks x files per rank x bytes | phase | median | 95 % "
              "interval of the median | min ... max | at least 0.97 |",
              "| --- | --- | --- | --- | --- | --- |"]
    for size in (4096, 0):
        log("MPI phases in evict mode, %d ranks x %d files x %d bytes" % (
            ranks, n, size))
        ratios, _ = mpi_pairs(env, context.fast, ranks, n, size, pairs, ())
        for phase in PHASES:
            values = ratios[phase]
            median = statistics.median(values)
            low, high, _ = median_interval(values)
            report.append("| %d x %d x %d | %s | %.3f | %.3f ... %.3f | "
                          "%.3f ... %.3f | %s |" % (
                              ranks, n, size, phase, median, low, high,
                              min(values), max(values),
                              "yes" if median >= 0.97 else "no"))
    return report + ["", "%d pairs, alternating, floor first; the ratio is "
                     "the floor's time over small-mpi's (the job's each)."
                     % pairs, ""]


def measure(context):
    ranks, n = 4, (200 if context.quick else 10000)
    with mpi_environment() as env:
        report = disk_table(env, context, ranks, n)
        if not context.fast:
            return report + ["Phases against the floor: skipped, no tmpfs.",
                             ""]
        return report + floor_table(env, context, ranks, n)
