"""What a feature of the sweep says for itself: a feature is a concern of
small-mpi's runs (its cache evidence, the layout of its files, the time
one file takes, the stonewall, the timeline) that runs through every
step of a sweep. Each is a subclass of Feature in a module of its own,
listed once in FEATURES (features/__init__.py), and overrides the hooks
it needs; the core calls every feature's hook at its step and names
none of them.

Its options' values travel by their names in the sweep (argparse's
dests): a sweep's settings hold them in Settings.options as given, a
run's in Job.given (with shift and flush_dir, the core's) and, with what
a feature sets beside them (a profile's options), in Job.options, which
every hook but words reads; environment.json records the latter. A
feature's data of one parsed run is the attribute of MpiRun named
NAME.

    the command line  add_arguments, OPTIONS, check_options, settings
    a run's options   job_options, job_phases, as_given
    the record        record, recorded, RECORD_BEFORE, refuse_resume
    the plan          plan_lines, files_beside
    a run             words, collect, files_made, banner_words,
                      expected_lines, take, check_run, keep
    raw.csv           SINCE, RAW_FIELDS, raw_fields
    the summary       SUMMARY_FIELDS, summary_fields, flags
    the report        trust_lines, count_lines, table_columns,
                      count_is_bound, title_text, page_sentences,
                      draw, CHARTS, RESULT_FILES
    compare           FIGURE, compared_samples
"""

import argparse
import dataclasses
import re

from .. import SweepError


@dataclasses.dataclass(frozen=True)
class Figure:
    """A figure that compare sets beside the rates: its unit in the
    table, the note that says what it is, and whether a higher one is
    better (a rate) or worse (a time)."""
    unit: str
    note: str
    higher_is_better: bool


class Feature:
    # Its name: the attribute of MpiRun that holds what it took of a run,
    # and the word of its messages ("timeline: it wrote no timeline.csv").
    NAME = None
    # The raw.csv schema that first had its columns: a new feature's
    # columns come after all others, in the next schema.
    SINCE = None
    RAW_FIELDS = ()
    # Its columns of summary.csv and what each holds: "integer",
    # "decimal", or "count" (a median of counts: whole, or a half).
    SUMMARY_FIELDS = {}
    # The names (dests) of its options, each an option of small-mpi that
    # needs --mpi.
    OPTIONS = ()
    # What a sweep recorded before it ran with, where it recorded nothing.
    RECORD_BEFORE = {}
    # Its charts' SVG files, with the caption the page gives each.
    CHARTS = {}
    # The files it writes in a sweep's results, which a new --out must not
    # hold.
    RESULT_FILES = ()
    FIGURE = None

    # The command line.

    def add_arguments(self, parser):
        """Its options of the sweep."""

    def check_options(self, args):
        """Refuses (SweepError) its options where they do not go
        together; each has been given with --mpi."""

    def settings(self, args):
        """Its options' values from the command line, by name."""
        return {}

    # A run's options and phases.

    def job_options(self, given):
        """Options it sets on a run beside those given (with shift), by
        name: those small-mpi takes from it where they were not given;
        {} where it sets none."""
        return {}

    def job_phases(self, options):
        """The phases a run with these options makes, in order; None
        where it leaves them to another (small-mpi's default)."""
        return None

    def as_given(self, options, mpi):
        """On resume: the options (with shift) the sweep recorded, back as
        they were given where it set some of them itself (job_options);
        mpi: the sweep's sweep.mpi."""
        return options

    # environment.json and --resume.

    def record(self, options):
        """What environment.json's sweep.mpi keeps of its options."""
        return {}

    def recorded(self, mpi):
        """Its options' values from sweep.mpi, as a resumed sweep runs."""
        return {}

    def refuse_resume(self, args, mpi, out):
        """Refuses (SweepError) options given to --resume out that the
        sweep recorded otherwise; mpi: its sweep.mpi, {} for small."""

    # The plan.

    def plan_lines(self, settings):
        """The plan's lines on it, each printed after "small-sweep: "."""
        return []

    def files_beside(self, options):
        """The files a run writes in its directory beside its test files
        (an inode each)."""
        return 0

    # A run of small-mpi.

    def words(self, job):
        """Its options of small-mpi for a run, from those given
        (job.options here holds Job.given)."""
        return []

    def collect(self, job):
        """What the run left in job.run_dir that the sweep keeps, taken
        before the directory goes; None where there is nothing."""
        return None

    def files_made(self, job, stdout, ranks):
        """The files each rank made, where its lines say fewer than the
        count were made; else None."""
        return None

    def banner_words(self, job):
        """A pattern of words small-mpi's banner may print before its
        count."""
        return ""

    def expected_lines(self, printed):
        """Its lines of a run (mpi_lines.Printed tells what the run
        printed and its counts), as [(part, name, pattern)]: part, the
        part of small-mpi's output the line stands in (mpi_lines.PARTS);
        name, unique to the feature."""
        return []

    def take(self, printed, named, run):
        """Sets run.NAME from the matches of its lines ({name: [match]});
        returns why its figures cannot be, "" where they can."""
        return ""

    def check_run(self, job, run, collected):
        """Why a complete run cannot be its own (what it collected does
        not fit its lines), "" where it can."""
        return ""

    def keep(self, job, out_dir, order, collected):
        """Keeps what the run collected in the results; returns its
        fields of every row of the run."""
        return {}

    # raw.csv and the summary.

    def raw_fields(self, job, run, phase):
        """Its columns of a phase's row; run is None for a failed run."""
        return dict.fromkeys(self.RAW_FIELDS, "")

    def summary_fields(self, good):
        """Its summary columns of a point and phase, over its good rows."""
        return dict.fromkeys(self.SUMMARY_FIELDS, "")

    def flags(self, rows):
        """Its flags of a point and phase."""
        return []

    # The report: the printed summary, the charts and the page.

    def trust_lines(self, rows):
        """Lines on what the runs' reads came from, printed under the cache
        modes and put in the page's verdict on the cache."""
        return []

    def count_lines(self, rows, mpi):
        """Lines on what the count of the summary is, printed above its
        table; mpi: the record's sweep.mpi."""
        return []

    def table_columns(self, rows):
        """Columns of the printed summary: [(the heading it follows,
        heading, cell of a summary row)]."""
        return []

    def count_is_bound(self, rows, mpi):
        """Whether the count is the most files a rank makes, not what every
        run made."""
        return False

    def title_text(self, mpi, rows):
        """Words after the launcher and ranks in the chart's title."""
        return ""

    def page_sentences(self, rows, mpi):
        """(sentences after the page's sentence on what was measured, the
        record's fields they tell, which that sentence then leaves out)."""
        return [], ()

    def draw(self, rows, out_dir, titles):
        """Draws its charts in out_dir, where the rows have what they
        show."""

    # compare.

    def compared_samples(self, rows):
        """compare's samples of its FIGURE: {(count, size, phase index):
        [values]} of the good runs that have it."""
        return {}


# The features' options of seconds (--stonewall, --interval).

# Seconds as the sweep passes them on: a plain decimal, to the microsecond
# at most, so that they read the same everywhere.
DECIMAL = re.compile(r"^(?:[0-9]+(?:\.[0-9]{1,6})?|\.[0-9]{1,6})$")


def seconds_value(text):
    """A number of seconds above 0, as an option's argument."""
    if not DECIMAL.match(text) or float(text) <= 0:
        raise argparse.ArgumentTypeError(
            "must be a number of seconds above 0, with at most 6 decimals: "
            "%r" % text)
    return float(text)


def seconds_text(value):
    """The seconds as passed on to small-mpi: 30, 0.5, 2.116."""
    return ("%.6f" % value).rstrip("0").rstrip(".")


def refuse_other_word(args, mpi, out, option, default):
    """On resume: an option of a word (or of words, a tuple) as the
    sweep recorded it (default where it recorded none), or not given."""
    given = getattr(args, option)
    if given is None:
        return
    if not mpi:
        raise SweepError("%s was swept with small: --%s is an option of "
                         "small-mpi; resume it without it" % (out, option))
    recorded = mpi.get(option, default)
    if isinstance(given, tuple):
        given, recorded = ",".join(given), ",".join(recorded or ())
    if given != recorded:
        raise SweepError("%s was swept %s: resume it with the same or "
                         "without --%s" % (
                             out, "with --%s %s" % (option, recorded)
                             if recorded else "without --" + option,
                             option))


def refuse_other_seconds(args, mpi, out, option):
    """On resume: an option of seconds as the sweep recorded it, or not
    given."""
    given = getattr(args, option)
    if given is None or given == mpi.get(option):
        return
    if mpi.get(option) is None:
        raise SweepError("%s was swept without --%s: resume it without it"
                         % (out, option))
    raise SweepError("%s was swept with --%s %s: resume it with the same or "
                     "without it" % (out, option, seconds_text(mpi[option])))
