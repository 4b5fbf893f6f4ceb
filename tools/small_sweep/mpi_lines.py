"""Parsing small-mpi's output, strictly. A complete run is, in order:

    the cache mode ("cache: evict", "cache: warm"), or small's prompt line
        where a flush file was made (flush-file)
    small's four lines, their counts those of all ranks together
    a line per phase on the ranks
    with --stonewall, its line (stonewall), after which small's lines
        count the files made, which wear-out may have made fewer
    with --latency, a line per phase on the time one file took
    a line per phase that follows a drop of the cache (read, delete): the
        mode, the files, and the pages of them cached before and after
    on a tmpfs or ramfs, in the modes that drop, a note that its files
        stay in memory

A run with any line missing, extra or in another form, or with figures
that cannot be (percentiles out of order, more files not known than
files), is a failed run, described in small-mpi's own words."""

import dataclasses
import re

from . import stonewall
from .output import (NUMBER, PHASES, PROMPT, expected_lines, match_lines,
                     rate_texts)

# What srun says on standard error of a job that had to wait for its
# nodes, or of a step that waited: news of the launcher, not a failure of
# the run, so they are not held against it. Any other line still is.
LAUNCHER_NOTICE = re.compile(
    r"^srun: (job [0-9]+ queued and waiting for resources|"
    r"job [0-9]+ has been allocated resources|"
    r"Job [0-9]+ step creation temporarily disabled, retrying.*|"
    r"Step created for job [0-9]+)$")


def without_launcher_notices(stderr):
    """stderr less the launcher's notices of a job that waited."""
    return "".join(line for line in stderr.splitlines(True)
                   if not LAUNCHER_NOTICE.match(line.rstrip("\n")))


# The line per phase on the ranks: how many, their seconds (fastest,
# median, slowest) and the skew, slowest over fastest.
RANKS_LINE = ("ranks %s: %d, seconds min " + NUMBER + " median " + NUMBER +
              " max " + NUMBER + ", skew " + NUMBER)
RANKS_COUNT = re.compile(r"^ranks creat: ([0-9]+), ", re.MULTILINE)
BANNER_FILES = re.compile(r"^small file benchmark: ([0-9]+) ", re.MULTILINE)
MODES = ("evict", "flush-file", "warm")
# The phases that follow a drop of the cache, each with its evidence line.
CACHE_PHASES = ("read", "delete")
PERCENTILES = ("min", "p50", "p90", "p99", "p99.9", "max")
# p99.9 is printed only for a phase of at least this many files, "-"
# below.
P999_MIN_FILES = 1000
# The last line where a node kept the files in memory whatever was done.
IN_MEMORY_NOTE = ("note: the test files are on a tmpfs, which keeps files "
                  "in memory only: their pages stay cached whatever is done")
TENTHS = r"([0-9]+\.[0-9])"


@dataclasses.dataclass
class Evidence:
    """Rank 0's line on the files of a phase before it: how many, and how
    many of their pages were cached before the drop and after it, summed
    over the ranks; not_known: the files whose pages could not be
    counted."""
    files: int
    before: int
    after: int
    not_known: int


@dataclasses.dataclass
class MpiRun:
    """What small-mpi printed beyond small's lines. ranks: per phase,
    (ranks, min, median, max, skew) texts; cache: per phase of
    CACHE_PHASES, its Evidence; latency: per phase, {percentile: text as
    printed, "" for "-"}, empty without --latency; stonewall: its
    stonewall.Stonewall, None without --stonewall; files: those each rank
    made, on which every phase worked."""
    ranks: dict
    cache: dict
    latency: dict
    stonewall: object = None
    files: int = 0


def first_line(mode):
    if mode == "flush-file":
        return re.escape(PROMPT + "done.")
    return re.escape("cache: " + mode)


def latency_line(phase, files):
    """"latency PHASE: usec min X p50 X p90 X p99 X p99.9 X max X", in
    microseconds to a tenth; p99.9 is "-" below P999_MIN_FILES files, and
    every figure of a phase without files."""
    words = []
    for name in PERCENTILES:
        value = TENTHS
        if files == 0 or name == "p99.9" and files < P999_MIN_FILES:
            value = "(-)"
        words.append(re.escape(name) + " " + value)
    return re.escape("latency %s: usec " % phase) + " ".join(words)


def cache_line(phase, mode, files):
    return (re.escape("cache %s: %s, %d files, " % (phase, mode, files)) +
            r"([0-9]+) pages cached before, ([0-9]+) after"
            r"(?:, ([1-9][0-9]*) not known)?")


def patterns(count, size, ranks, mode, latency, wall=None):
    """wall: the stonewall line's pattern and the files each rank made
    (stonewall.expected), None without --stonewall."""
    made = wall[1] if wall else count
    files = made * ranks
    lines = [first_line(mode)] + expected_lines(count * ranks, size)[1:2] + \
        expected_lines(files, size)[2:]
    lines += [RANKS_LINE % (phase, ranks) for phase in PHASES]
    if wall:
        lines.append(wall[0])
    if latency:
        lines += [latency_line(phase, files) for phase in PHASES]
    lines += [cache_line(phase, mode, files) for phase in CACHE_PHASES]
    return lines


def latency_texts(match):
    """{percentile: text} of a latency line's match, "" for "-"; None
    where the percentiles are out of order."""
    texts = dict(zip(PERCENTILES, match.groups()))
    values = [float(text) for text in texts.values() if text != "-"]
    if values != sorted(values):
        return None
    return {name: "" if text == "-" else text for name, text in texts.items()}


def evidence(match, files):
    before, after, not_known = match.groups()
    return Evidence(files, int(before), int(after), int(not_known or 0))


def ranks_of_banner(stdout, count):
    """The ranks of a run that failed before its lines on the ranks, from
    the files its banner counts, so that the banner is not taken for a
    line of its failure; 1 where it does not tell."""
    banner = BANNER_FILES.search(stdout)
    files = int(banner.group(1)) if banner else 0
    return files // count if count and files and files % count == 0 else 1


def parse_small_mpi(stdout, stderr, status, count, size, mode, latency,
                    with_stonewall=False):
    """small-mpi's run of count files of size bytes on each rank, in cache
    mode, with --latency if latency and --stonewall if with_stonewall.
    Returns (phases, run, message):
    phases maps each phase to its (seconds, rate) texts as small's do, run
    is its MpiRun; both are None for a failed run, and message says why."""
    found = RANKS_COUNT.search(stdout)
    ranks = int(found.group(1)) if found else ranks_of_banner(stdout, count)
    wall = stonewall.expected(stdout, count, ranks) if with_stonewall \
        else None
    made = wall[1] if wall else count
    expected = patterns(count, size, ranks, mode, latency, wall)
    if mode != "warm" and stdout.endswith("\n" + IN_MEMORY_NOTE + "\n"):
        expected.append(re.escape(IN_MEMORY_NOTE))
    matches, message = match_lines(stdout, without_launcher_notices(stderr),
                                   status, expected)
    if matches is None or not found:
        return None, None, message or "no line on the ranks"
    ranks_at = 5
    latency_at = ranks_at + len(PHASES) + (1 if wall else 0)
    cache_at = latency_at + (len(PHASES) if latency else 0)
    run = MpiRun(
        ranks={phase: (ranks,) + match.groups() for phase, match in
               zip(PHASES, matches[ranks_at:ranks_at + len(PHASES)])},
        cache={phase: evidence(match, made * ranks) for phase, match in
               zip(CACHE_PHASES, matches[cache_at:])},
        latency={}, files=made)
    if wall:
        run.stonewall, message = stonewall.figures(matches[latency_at - 1],
                                                   count, ranks)
        if run.stonewall is None:
            return None, None, message
    for phase, match in zip(PHASES, matches[latency_at:cache_at]):
        texts = latency_texts(match)
        if texts is None:
            return None, None, "percentiles out of order: " + match.group(0)
        run.latency[phase] = texts
    for phase, seen in run.cache.items():
        if seen.not_known > seen.files:
            return None, None, "more files not known than files: " + \
                matches[cache_at + CACHE_PHASES.index(phase)].group(0)
    return rate_texts(matches[2:5]), run, ""
