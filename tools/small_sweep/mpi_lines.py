"""Parsing small-mpi's output, strictly. A complete run is, in order:

    the layout of the test files ("layout: a directory per rank, 100
        directories", "layout: shared, 100 directories"), which a
        small-mpi before --shared and --dirs does not print
    with --verify, that every file read is checked
    where --shift is a multiple of the ranks, a note that it shifts nothing
    the cache mode ("cache: evict", "cache: warm"), or small's prompt line
        where a flush file was made (flush-file)
    a note per directory that holds files of an earlier run
    small's four lines, their counts those of all ranks together
    a line per phase on the ranks
    with --stonewall, its line (stonewall), after which small's lines
        count the files made, which wear-out may have made fewer
    with --latency, a line per phase on the time one file took
    a line per phase that follows a drop of the cache (read, delete): the
        mode, the files, and the pages of them cached before and after
    where the ranks span more than one node, the offsets of their clocks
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


# What small-mpi says on standard error of a file call that takes long, or
# of a wait among its ranks that does (--stall): news of the file system or
# of the ranks, which the run's figures hold; the run is good. (Its program
# name is the word it was started by.)
WAIT_PLACE = (r"(before the trees are made|while the trees are made|"
              r"(before|at the end of|after) the (create|read|delete) phase|"
              r"at the create phase's stonewall|before the trees are removed|"
              r"in the report)")
RANKS_AND_HOSTS = r"[0-9]+(-[0-9]+)?(, [0-9]+(-[0-9]+)?)* \(\S+\)"
STALL_NOTICE = re.compile(
    r"^\S+: rank [0-9]+: ("
    r"((create|read|delete) [0-9]+\(\S+\)|mkdir \S+) "
    r"(has not returned for [0-9.]+ s|returned after [0-9.]+ s)|"
    r"(rank %s has|ranks %s(, %s)* have) not arrived for [0-9.]+ s %s|"
    r"every rank has arrived, and the wait has not ended for [0-9.]+ s %s|"
    r"the wait %s ended after [0-9.]+ s)$" % (
        RANKS_AND_HOSTS, RANKS_AND_HOSTS, RANKS_AND_HOSTS, WAIT_PLACE,
        WAIT_PLACE, WAIT_PLACE))


def without_launcher_notices(stderr):
    """stderr less the launcher's notices of a job that waited, and less
    small-mpi's of a file call or a wait that took long."""
    return "".join(line for line in stderr.splitlines(True)
                   if not LAUNCHER_NOTICE.match(line.rstrip("\n")) and
                   not STALL_NOTICE.match(line.rstrip("\n")))


def stall_notices(stderr):
    """small-mpi's lines of file calls and waits that took long, in
    order."""
    return [line.rstrip("\n") for line in stderr.splitlines(True)
            if STALL_NOTICE.match(line.rstrip("\n"))]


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
class Layout:
    """Where the ranks put their files: "per-rank" (a directory per rank)
    or "shared" (one directory for all), the number of directories in
    it, and whether every file read was checked byte for byte."""
    layout: str
    dirs: int
    verify: bool


@dataclasses.dataclass
class MpiRun:
    """What small-mpi printed beyond small's lines. ranks: per phase,
    (ranks, min, median, max, skew) texts; cache: per phase of
    CACHE_PHASES, its Evidence; latency: per phase, {percentile: text as
    printed, "" for "-"}, empty without --latency; layout: its Layout,
    None where small-mpi did not print one; notes: the notes on
    directories that held files of an earlier run; stonewall: its
    stonewall.Stonewall, None without --stonewall; files: those each rank
    made, on which every phase worked; clock: (nodes, largest offset,
    known within) texts where the ranks span nodes."""
    ranks: dict
    cache: dict
    latency: dict
    layout: Layout = None
    notes: list = dataclasses.field(default_factory=list)
    stonewall: object = None
    files: int = 0
    clock: tuple = None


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


# The lines of small-mpi's layout and of its checks, as patterns.
LAYOUT_WORDS = {"per-rank": "a directory per rank", "shared": "shared"}
LAYOUT_LINE = (r"layout: (a directory per rank|shared), ([1-9][0-9]*) "
               r"director(?:y|ies)")
# small-mpi's --dirs: its default, small's, and the most it takes.
DEFAULT_DIRS = 100
MAX_DIRS = 100000
VERIFY_LINE = "verify: every file read is checked byte for byte"
EARLIER_FILES = (r"note: (rank\.[0-9]+|shared) is not empty: files of an "
                 r"earlier run stay")
DECIMAL = r"([0-9]+\.[0-9]+|inf|nan)"
CLOCK_LINE = (r"clock: ([0-9]+) nodes, offsets to rank 0's clock up to " +
              DECIMAL + r" sec, known within " + DECIMAL + r" sec")


def layout_line(shared, dirs):
    """The layout line of a run; "1 directory" where there is one."""
    dirs = dirs or DEFAULT_DIRS
    return re.escape("layout: %s, %d director%s" % (
        LAYOUT_WORDS["shared" if shared else "per-rank"], dirs,
        "y" if dirs == 1 else "ies"))


def shift_note(shift, ranks):
    return re.escape("note: --shift %d is a multiple of the %d ranks: every "
                     "rank reads and deletes its own files" % (shift, ranks))


def printed(pattern, lines):
    """How many of the lines match the pattern."""
    return sum(bool(re.fullmatch(pattern, line)) for line in lines)


def slots(stdout, count, size, ranks, mode, latency, shift=0, shared=False,
          dirs=None, verify=False, wall=None):
    """The lines of a complete run, as (name, pattern), in order. Those
    that small-mpi prints only at times (its notes and clock line) are in
    it as often as stdout holds them; so is the layout line where none of
    --shared, --dirs and --verify was given, as a small-mpi before them
    does not print it. wall: with --stonewall, its line's pattern and the
    files each rank made (stonewall.expected), which small's lines after
    the banner count."""
    lines = stdout.split("\n")
    made = wall[1] if wall else count
    files = made * ranks
    expected = []
    if shared or dirs or verify or printed(LAYOUT_LINE, lines):
        expected.append(("layout", layout_line(shared, dirs)))
        if verify:
            expected.append(("verify", re.escape(VERIFY_LINE)))
    if shift and shift % ranks == 0 and printed(shift_note(shift, ranks),
                                                lines):
        expected.append(("shift note", shift_note(shift, ranks)))
    expected.append(("cache mode", first_line(mode)))
    expected += [("earlier files", EARLIER_FILES)] * printed(EARLIER_FILES,
                                                              lines)
    banner = expected_lines(count * ranks, size)[1]
    rates = expected_lines(files, size)[2:]
    expected.append(("banner", banner))
    expected += [("rate " + phase, pattern)
                 for phase, pattern in zip(PHASES, rates)]
    expected += [("ranks " + phase, RANKS_LINE % (phase, ranks))
                 for phase in PHASES]
    if wall:
        expected.append(("stonewall", wall[0]))
    if latency:
        expected += [("latency " + phase, latency_line(phase, files))
                     for phase in PHASES]
    expected += [("cache " + phase, cache_line(phase, mode, files))
                 for phase in CACHE_PHASES]
    if printed(CLOCK_LINE, lines):
        expected.append(("clock", CLOCK_LINE))
    if mode != "warm" and stdout.endswith("\n" + IN_MEMORY_NOTE + "\n"):
        expected.append(("in memory", re.escape(IN_MEMORY_NOTE)))
    return expected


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


def out_of_place(stdout, patterns):
    """Where every line is one of a run's but not all in their order: the
    first line that is not where it belongs."""
    for line, pattern in zip(stdout.split("\n"), patterns):
        if not re.fullmatch(pattern, line):
            return "lines out of order from: " + line
    return "unexpected output"


def parse_small_mpi(stdout, stderr, status, count, size, mode, latency,
                    shift=0, shared=False, dirs=None, verify=False,
                    with_stonewall=False):
    """small-mpi's run of count files of size bytes on each rank, in cache
    mode, with --latency if latency, with the --shift, --shared, --dirs
    (None: not given) and --verify given, and with --stonewall if
    with_stonewall. Returns (phases, run, message): phases maps each phase
    to its (seconds, rate) texts as small's do, run is its MpiRun; both
    are None for a failed run, and message says why."""
    found = RANKS_COUNT.search(stdout)
    ranks = int(found.group(1)) if found else ranks_of_banner(stdout, count)
    wall = stonewall.expected(stdout, count, ranks) if with_stonewall \
        else None
    made = wall[1] if wall else count
    expected = slots(stdout, count, size, ranks, mode, latency, shift,
                     shared, dirs, verify, wall)
    patterns = [pattern for _, pattern in expected]
    matches, message = match_lines(stdout, without_launcher_notices(stderr),
                                   status, patterns)
    if message.startswith("unexpected output"):
        message = out_of_place(stdout, patterns) + message[17:]
    if matches is None or not found:
        return None, None, message or "no line on the ranks"
    named = {}
    for (name, _), match in zip(expected, matches):
        named.setdefault(name, []).append(match)
    run = MpiRun(
        ranks={phase: (ranks,) + named["ranks " + phase][0].groups()
               for phase in PHASES},
        cache={phase: evidence(named["cache " + phase][0], made * ranks)
               for phase in CACHE_PHASES},
        latency={}, files=made,
        notes=[match.group(0) for match in named.get("earlier files", [])])
    if "layout" in named:
        run.layout = Layout("shared" if shared else "per-rank",
                            dirs or DEFAULT_DIRS, "verify" in named)
    if "stonewall" in named:
        run.stonewall, message = stonewall.figures(named["stonewall"][0],
                                                   count, ranks)
        if run.stonewall is None:
            return None, None, message
    if "clock" in named:
        run.clock = named["clock"][0].groups()
    for phase in PHASES if latency else ():
        match = named["latency " + phase][0]
        texts = latency_texts(match)
        if texts is None:
            return None, None, "percentiles out of order: " + match.group(0)
        run.latency[phase] = texts
    for phase in CACHE_PHASES:
        seen = run.cache[phase]
        if seen.not_known > seen.files:
            return None, None, "more files not known than files: " + \
                named["cache " + phase][0].group(0)
    rates = [named["rate " + phase][0] for phase in PHASES]
    return rate_texts(rates), run, ""
