#!/usr/bin/python3
"""A stand-in for small-mpi that runs nothing and prints a complete run's
lines for its options:

    small_mpi_stand_in.py [--profile NAME] [--phases LIST] [--shift K]
                          [--flush-dir DIR] [--shared] [--dirs K]
                          [--verify] --cache MODE [--sync MODE]
                          [--latency] [--stonewall SECONDS]
                          [--timeline FILE [--interval SECONDS]] COUNT SIZE

as small-mpi does on STAND_IN_RANKS ranks (default 2), its layout line
first (after the line of a --profile, whose recipe sets the options not
given), the lines of each phase of --phases (default: those a run makes
by default) as small_sweep's table of phases says, with --profile the
score line after the rate lines. The
creat phase takes STAND_IN_SECONDS (default a thousandth of a second and
one more per 100 files), stat a tenth, list a fifth, read a quarter and
delete half of it. A listing reads every file and every directory of
the tree. STAND_IN_SCORE_MEAN puts that figure in the score line in place
of the geometric mean. Every file's pages
are cached before a drop; after it none in evict mode, all of them in the
others, or STAND_IN_AFTER_PERMILLE per mille of them where set.
STAND_IN_EARLIER names directories that hold files of an earlier run
(comma separated), STAND_IN_CLOCK the nodes of a clock line.
STAND_IN_NOT_KNOWN files are not known; STAND_IN_TMPFS adds the note
small-mpi prints where the files are on a tmpfs, and STAND_IN_EVICTED_NOTHING
in flush-file mode the note that the flush file evicted nothing (never
together with the tmpfs note, as small-mpi). STAND_IN_P99 sets the p99 of
every phase (default 1520.7). In a run with files (not the sweep's trial
run), STAND_IN_DROP names the start of a line left out, STAND_IN_EXTRA a
line added at the end, STAND_IN_STDERR a line written to standard error.

With --stonewall the banner says "at most" before its count
(STAND_IN_BANNER=1.3: without it, as small-mpi 1.3 prints it), and
STAND_IN_WALL="LOW,HIGH" are the least and most files a rank made by the
limit (one rank LOW, the others HIGH), after which wear-out makes every
rank's HIGH; where it is unset, or HIGH is not below the count, the limit
is not reached. The stonewall line's seconds, the job's span from the
first rank's start to the last rank's stop at its limit, are
STAND_IN_WALL_SPAN (default the limit), and its rate the files over
them. --timeline writes, as small-mpi
does, the files of each --interval (default 0.1 s) of each phase, spread
over the phase's time by the ranks working: all of them, but for one
alone in the last STAND_IN_TAIL seconds of each phase; none complete a
file of the creat phase in the intervals that start from A to before B
of STAND_IN_STALL="A,B".
STAND_IN_TIMELINE="none" writes no timeline, "off-by-one" one file too
many in the last interval of each phase: in a run with files, and with
STAND_IN_TIMELINE_TRIAL set in the trial run too.

Each run's arguments are appended, a line of JSON, to STAND_IN_LOG where
set."""

import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The package beside the small-sweep the tests run, as fixture finds it.
sys.path.insert(0, os.path.dirname(os.path.realpath(
    os.environ.get("SMALL_SWEEP") or
    os.path.join(HERE, "..", "..", "tools", "small-sweep"))))
from small_sweep import phases  # noqa: E402
from small_sweep.features import profile  # noqa: E402
from small_sweep.features.profile import option_words  # noqa: E402

PAGE_BYTES = 4096
# Each phase's seconds, as a part of the creat phase's.
PART = {"creat": 1.0, "stat": 0.1, "list": 0.2, "read": 0.25,
        "delete": 0.5}
FLAGS = ("--latency", "--shared", "--verify")
# small-mpi's recipes, as the sweep holds them: the options each sets
# where they are not given, in the order of its --help, and the size of
# their files.
PROFILES = {
    name: (tuple(("--" + option, True if value is True else
                  option_words(option, value)[1])
                 for option, value in recipe.options), recipe.size)
    for name, recipe in profile.PROFILES.items()}


def score_figures(times, files, entries, size):
    """Each phase's files (or entries) per second over 1000, and their
    geometric mean, as small-mpi prints them."""
    parts = []
    for phase, phase_seconds in times:
        done = entries if phase.counts == "entries" else files
        parts.append((phase.name, done / phase_seconds / 1000.0))
    values = [value for _, value in parts]
    mean = 0.0 if min(values) <= 0 else math.exp(
        sum(math.log(value) for value in values) / len(values))
    return parts, mean


def pair(name):
    text = os.environ.get(name)
    return tuple(float(word) for word in text.split(",")) if text else None


def timeline_rows(phase, files, seconds, ranks, interval):
    """The timeline's rows of a phase, the files spread by the ranks
    working in each interval."""
    tail = float(os.environ.get("STAND_IN_TAIL", "0"))
    stall = pair("STAND_IN_STALL") if phase == phases.CREATE.name else None
    intervals = []
    for index in range(max(1, math.ceil(seconds / interval - 1e-9))):
        start, end = index * interval, min((index + 1) * interval, seconds)
        working = 1 if tail and start >= seconds - tail else ranks
        weight = (end - start) * working
        if stall and stall[0] <= start < stall[1]:
            weight = 0
        intervals.append([start, end, weight, working])
    total = sum(weight for _, _, weight, _ in intervals)
    if not total:
        intervals[-1][2] = total = 1
    rows, weighed, placed = [], 0, 0
    for start, end, weight, working in intervals:
        weighed += weight
        share = round(files * weighed / total) - placed
        rows.append([phase, start, end, share, working])
        placed += share
    return rows


def write_timeline(path, phases, ranks, interval, with_files):
    fault = os.environ.get("STAND_IN_TIMELINE", "")
    if fault and not (with_files or os.environ.get("STAND_IN_TIMELINE_TRIAL")):
        fault = ""
    if fault == "none":
        return
    lines = ["phase,start_sec,end_sec,files,ranks_working"]
    for phase, files, seconds in phases:
        rows = timeline_rows(phase, files, seconds, ranks, interval)
        if fault == "off-by-one":
            rows[-1][3] += 1
        lines += ["%s,%f,%f,%d,%d" % tuple(row) for row in rows]
    with open(path, "w") as stream:
        stream.write("".join(line + "\n" for line in lines))


def main(argv):
    log = os.environ.get("STAND_IN_LOG")
    if log:
        with open(log, "a") as stream:
            stream.write(json.dumps(argv) + "\n")
    options = {}
    words = list(argv)
    while words and words[0].startswith("--"):
        word = words.pop(0)
        options[word] = True if word in FLAGS else words.pop(0)
    count, size = int(words[0]), int(words[1])
    ranks = int(os.environ.get("STAND_IN_RANKS", "2"))
    mode = options["--cache"]
    first = []
    if "--profile" in options:
        recipe, recipe_size = PROFILES[options["--profile"]]
        chosen = [(word, value) for word, value in recipe
                  if word not in options]
        first.append("profile: %s: %s" % (options["--profile"], " ".join(
            word + ("" if value is True else " " + value)
            for word, value in chosen) or "(all given)"))
        options.update(chosen)
    names = options["--phases"].split(",") if "--phases" in options \
        else phases.DEFAULT
    wall = pair("STAND_IN_WALL") if "--stonewall" in options else None
    reached = wall is not None and wall[1] < count
    made = int(wall[1]) if reached else count
    files = made * ranks
    dirs = int(options.get("--dirs", "100"))
    lines = first + ["layout: %s, %d director%s" % (
        "shared" if options.get("--shared") else "a directory per rank",
        dirs, "y" if dirs == 1 else "ies")]
    if options.get("--verify"):
        lines.append("verify: every file read is checked byte for byte")
    shift = int(options.get("--shift", "0"))
    if shift and shift % ranks == 0:
        lines.append("note: --shift %d is a multiple of the %d ranks: every "
                     "rank reads and deletes its own files" % (shift, ranks))
    if "--profile" in options and size != recipe_size:
        lines.append("note: --profile %s's files are %d bytes, these are %d"
                     % (options["--profile"], recipe_size, size))
    if mode == "flush-file":
        lines.append("creating a temporary file used to flush the cache: "
                     "done.")
    else:
        lines.append("cache: " + mode)
    if options.get("--sync", "per-file") != "per-file":
        lines.append("sync: " + options["--sync"])
    for name in filter(None, os.environ.get("STAND_IN_EARLIER",
                                            "").split(",")):
        lines.append("note: %s is not empty: files of an earlier run stay"
                     % name)
    seconds = float(os.environ.get("STAND_IN_SECONDS",
                                   0.001 * (1 + count / 100.0)))
    times = [(phases.BY_NAME[name], seconds * PART.get(name, 0.5))
             for name in names]
    entries = files + (1 if options.get("--shared") else ranks) * dirs
    at_most = "at most " if "--stonewall" in options and \
        os.environ.get("STAND_IN_BANNER") != "1.3" else ""
    lines.append("small file benchmark: %s%d %d-byte files" % (
        at_most, count * ranks, size))
    for phase, phase_seconds in times:
        work = files * size / 1024.0 if phase.counts == "bytes" else files
        if phase.counts == "entries":
            work = entries
        lines.append(phases.line_text(phase, files, size,
                                      "%f" % phase_seconds,
                                      "%f" % (work / phase_seconds),
                                      entries=entries))
    if "--profile" in options:
        parts, mean = score_figures(times, files, entries, size)
        mean = float(os.environ.get("STAND_IN_SCORE_MEAN", mean))
        lines.append("score %s: %s kIOPS, geometric mean %.3f kIOPS" % (
            options["--profile"], " ".join("%s %.3f" % part
                                           for part in parts), mean))
    for phase, phase_seconds in times:
        lines.append("ranks %s: %d, seconds min %f median %f max %f, skew "
                     "%f" % (phase.name, ranks, phase_seconds * 0.9,
                             phase_seconds * 0.95, phase_seconds, 1 / 0.9))
    if reached:
        span = float(os.environ.get("STAND_IN_WALL_SPAN",
                                    options["--stonewall"]))
        at_limit = int(wall[0]) + int(wall[1]) * (ranks - 1)
        lines.append("stonewall creat: %.3f sec, %d files = %.1f files/sec, "
                     "%d to %d per rank, wear-out to %d per rank in 0.250 "
                     "sec" % (span, at_limit, at_limit / span, wall[0],
                              wall[1], wall[1]))
    elif "--stonewall" in options:
        lines.append("stonewall creat: not reached, %d files in %.3f sec" %
                     (files, seconds))
    if options.get("--latency"):
        p99 = float(os.environ.get("STAND_IN_P99", "1520.7"))
        figures = ["%.1f" % value for value in (
            p99 / 4, p99 / 2, p99 / 1.5, p99, p99 * 5, p99 * 8)]
        if files < 1000:
            figures[4] = "-"
        if files == 0:
            figures = ["-"] * 6
        for phase in names:
            lines.append("latency %s: usec min %s p50 %s p90 %s p99 %s "
                         "p99.9 %s max %s" % ((phase,) + tuple(figures)))
    pages = files * -(-size // PAGE_BYTES)
    permille = os.environ.get("STAND_IN_AFTER_PERMILLE")
    if permille is not None:
        after = pages * int(permille) // 1000
    else:
        after = 0 if mode == "evict" else pages
    not_known = min(files, int(os.environ.get("STAND_IN_NOT_KNOWN", "0")))
    for phase in phases.with_cache_step(names):
        lines.append("cache %s: %s, %d files, %d pages cached before, %d "
                     "after%s" % (phase, mode, files, pages, after,
                                  ", %d not known" % not_known
                                  if not_known else ""))
    if os.environ.get("STAND_IN_CLOCK"):
        lines.append("clock: %s nodes, offsets to rank 0's clock up to "
                     "0.000123 sec, known within 0.000045 sec" %
                     os.environ["STAND_IN_CLOCK"])
    if os.environ.get("STAND_IN_TMPFS") and mode != "warm":
        lines.append("note: the test files are on a tmpfs, which keeps files "
                     "in memory only: their pages stay cached whatever is "
                     "done")
    elif os.environ.get("STAND_IN_EVICTED_NOTHING") and mode == "flush-file":
        lines.append("note: the flush file evicted nothing: the page cache "
                     "holds it and the test files together (--cache evict "
                     "drops the files' pages)")
    drop = os.environ.get("STAND_IN_DROP")
    if drop and count:
        lines = [line for line in lines if not line.startswith(drop)]
    if os.environ.get("STAND_IN_EXTRA") and count:
        lines.append(os.environ["STAND_IN_EXTRA"])
    if "--timeline" in options:
        write_timeline(options["--timeline"],
                       [(phase.name, files, phase_seconds)
                        for phase, phase_seconds in times], ranks,
                       float(options.get("--interval", "0.1")), count > 0)
    sys.stdout.write("".join(line + "\n" for line in lines))
    if os.environ.get("STAND_IN_STDERR") and count:
        sys.stderr.write(os.environ["STAND_IN_STDERR"] + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
