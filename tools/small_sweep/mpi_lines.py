"""Parsing small-mpi's output, strictly. A complete run is, in the order
of its parts (PARTS; the features' lines are theirs, features/):

    profile  the options a --profile set (profile)
    files    the layout of the test files (layout)
    shift    where --shift is a multiple of the ranks, a note that it
             shifts nothing
    cache    the cache mode ("cache: evict", "cache: warm"), or small's
             prompt line where a flush file was made (evidence), then
             the sync where it is not per file (sync)
    trees    a note per directory that holds files of an earlier run,
             and where the files are not a profile's size, a note
             (profile)
    banner   small's banner, its count that of all ranks together (with
             --stonewall "at most" that, as a small-mpi since 1.3 says)
    rates    small's line per phase, counting the files made, which the
             stonewall may have made fewer
    score    with --profile, its phases' thousands of operations per
             second and their geometric mean (profile)
    ranks    a line per phase on the ranks
    bound    what bounded a phase (stonewall)
    per file a line per phase on the time one file took (latency)
    steps    a line per step between two phases on the pages it left
             cached (evidence)
    clock    where the ranks span more than one node, the offsets of
             their clocks
    notes    a last note on the steps (evidence)

A run with any line missing, extra or in another form, or with figures
that cannot be (percentiles out of order, more files not known than
files), is a failed run, described in small-mpi's own words."""

import dataclasses
import re

from . import phases
from .features import FEATURES
from .features.latency import PERCENTILES  # noqa: F401 (bench/ reads it)
from .output import NUMBER, expected_lines, match_lines, rate_texts
from .phases import CREATE

# The parts of small-mpi's output, in the order it prints them; each line,
# the core's or a feature's, names its part.
PARTS = ("profile", "files", "shift", "cache", "trees", "banner", "rates",
         "score", "ranks", "bound", "per file", "steps", "clock", "notes")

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
# name is the word it was started by; it names the phases by their verbs.)
VERBS = "|".join(phase.verb for phase in phases.PHASES)
WAIT_PLACE = (r"(before the trees are made|while the trees are made|"
              r"(before|at the end of|after) the (%s) phase|" % VERBS +
              r"at the create phase's stonewall|before the trees are removed|"
              r"in the report)")
RANKS_AND_HOSTS = r"[0-9]+(-[0-9]+)?(, [0-9]+(-[0-9]+)?)* \(\S+\)"
STALL_NOTICE = re.compile(
    r"^\S+: rank [0-9]+: ("
    r"((%s) [0-9]+\(\S+\)|mkdir \S+) "
    r"(has not returned for [0-9.]+ s|returned after [0-9.]+ s)|"
    r"(rank %s has|ranks %s(, %s)* have) not arrived for [0-9.]+ s %s|"
    r"every rank has arrived, and the wait has not ended for [0-9.]+ s %s|"
    r"the wait %s ended after [0-9.]+ s)$" % (
        VERBS, RANKS_AND_HOSTS, RANKS_AND_HOSTS, RANKS_AND_HOSTS, WAIT_PLACE,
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
RANKS_COUNT = re.compile(r"^ranks %s: ([0-9]+), " % CREATE.name,
                         re.MULTILINE)
BANNER_FILES = re.compile(r"^small file benchmark: (?:at most )?([0-9]+) ",
                          re.MULTILINE)
BANNER_START = "small file benchmark: "
EARLIER_FILES = (r"note: (rank\.[0-9]+|shared) is not empty: files of an "
                 r"earlier run stay")
DECIMAL = r"([0-9]+\.[0-9]+|inf|nan)"
CLOCK_LINE = (r"clock: ([0-9]+) nodes, offsets to rank 0's clock up to " +
              DECIMAL + r" sec, known within " + DECIMAL + r" sec")


@dataclasses.dataclass
class Job:
    """A run of small-mpi as the sweep asks for it: count files of size
    bytes on each rank, in cache mode (its --cache), with its options by
    their names in the sweep (the core's shift and flush_dir, and each
    feature's), those a feature set beside them included (a profile's);
    run_dir, where it runs and writes what it writes beside its files;
    phases, the names of those it makes, in order; given, its options as
    given, which its command line passes on (None: options)."""
    count: int
    size: int
    mode: str
    options: dict
    run_dir: str = None
    phases: tuple = phases.DEFAULT
    given: dict = None

    def as_passed(self):
        """The job with its options as given, whose words the command
        line passes on."""
        return dataclasses.replace(self, options=self.options
                                   if self.given is None else self.given)


@dataclasses.dataclass
class Printed:
    """What a run printed, as its lines are expected: its job, its
    standard output, its ranks and the files each made, on which every
    phase worked (fewer than the count where a stonewall stopped the
    create phase)."""
    job: Job
    stdout: str
    ranks: int
    made: int

    @property
    def files(self):
        """The files of all ranks."""
        return self.made * self.ranks

    def holds(self, pattern):
        """How many of its lines match the pattern."""
        return sum(bool(re.fullmatch(pattern, line))
                   for line in self.stdout.split("\n"))


@dataclasses.dataclass
class MpiRun:
    """What small-mpi printed beyond small's lines. ranks: per phase,
    (ranks, min, median, max, skew) texts; files: those each rank made,
    on which every phase worked; notes: the notes on directories that
    held files of an earlier run; clock: (nodes, largest offset, known
    within) texts where the ranks span nodes. Each feature sets the
    attribute of its NAME: cache (per phase after a step, its
    features.evidence.Evidence), layout (features.layout.Layout, None
    where small-mpi printed none), latency (per phase, {percentile: text
    as printed, "" for "-"}, empty without --latency), stonewall
    (features.stonewall.Stonewall, None without --stonewall), profile
    (features.profile.Score, None without --profile)."""
    ranks: dict
    files: int = 0
    notes: list = dataclasses.field(default_factory=list)
    clock: tuple = None


def shift_note(shift, ranks):
    return re.escape("note: --shift %d is a multiple of the %d ranks: every "
                     "rank reads and deletes its own files" % (shift, ranks))


def core_lines(printed):
    """The lines of every run, as (part, name, pattern). Those that
    small-mpi prints only at times (its notes and the clock line) are in
    it as often as the output holds them."""
    job, ranks = printed.job, printed.ranks
    lines = []
    shift = job.options.get("shift")
    if shift and shift % ranks == 0 and printed.holds(shift_note(shift,
                                                                 ranks)):
        lines.append(("shift", "shift note", shift_note(shift, ranks)))
    lines += [("trees", "earlier files", EARLIER_FILES)] * printed.holds(
        EARLIER_FILES)
    words = "".join(feature.banner_words(job) for feature in FEATURES)
    banner = re.escape(BANNER_START) + words + re.escape(
        "%d %d-byte files" % (job.count * ranks, job.size))
    lines.append(("banner", "banner", banner))
    rates = expected_lines(printed.files, job.size, job.phases)[2:]
    lines += [("rates", "rate " + phase, pattern)
              for phase, pattern in zip(job.phases, rates)]
    lines += [("ranks", "ranks " + phase, RANKS_LINE % (phase, ranks))
              for phase in job.phases]
    if printed.holds(CLOCK_LINE):
        lines.append(("clock", "clock", CLOCK_LINE))
    return lines


def slots(printed):
    """The lines of a complete run, the core's and the features', as
    (name, pattern), in the order of their parts."""
    lines = core_lines(printed)
    for feature in FEATURES:
        lines += feature.expected_lines(printed)
    lines.sort(key=lambda line: PARTS.index(line[0]))
    return [(name, pattern) for _, name, pattern in lines]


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


def parse(stdout, stderr, status, job):
    """small-mpi's run of job. Returns (phases, run, message): phases maps
    each phase to its (seconds, rate) texts as small's do, run is its
    MpiRun; both are None for a failed run, and message says why."""
    found = RANKS_COUNT.search(stdout)
    ranks = int(found.group(1)) if found else ranks_of_banner(stdout,
                                                              job.count)
    made = job.count
    for feature in FEATURES:
        fewer = feature.files_made(job, stdout, ranks)
        made = made if fewer is None else fewer
    printed = Printed(job, stdout, ranks, made)
    expected = slots(printed)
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
               for phase in job.phases},
        files=made,
        notes=[match.group(0) for match in named.get("earlier files", [])],
        clock=named["clock"][0].groups() if "clock" in named else None)
    for feature in FEATURES:
        message = feature.take(printed, named, run)
        if message:
            return None, None, message
    return rate_texts([named["rate " + phase][0] for phase in job.phases],
                      job.phases), run, ""


def parse_small_mpi(stdout, stderr, status, count, size, mode, latency,
                    shift=0, shared=False, dirs=None, verify=False,
                    with_stonewall=False, names=None, sync=None,
                    profile=None):
    """parse, for a run with these options of small-mpi (as bench/ and the
    tests name them): in cache mode, with --latency if latency, with the
    --shift, --shared, --dirs (None: not given) and --verify given, with
    --stonewall if with_stonewall, with --phases of names, --sync and
    --profile (None: not given), the options a profile sets where they
    were not given added as a sweep adds them."""
    given = {"shift": shift, "latency": latency, "shared": shared,
             "dirs": dirs, "verify": verify, "stonewall": with_stonewall,
             "phases": names, "sync": sync, "profile": profile}
    options = dict(given)
    for feature in FEATURES:
        options.update(feature.job_options(given))
    chosen = [each for each in (feature.job_phases(options)
                                for feature in FEATURES) if each]
    return parse(stdout, stderr, status, Job(
        count, size, mode, options,
        phases=chosen[0] if chosen else phases.DEFAULT))
