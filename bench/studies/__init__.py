"""bench/run's studies, in the order they run. Each is a module of this
package that says everything about itself:

    its docstring  what it measures; the first line is its line of --help
    TITLE          the heading of its section where it is skipped
    NEEDS          what it needs, names of harness.NEEDS: where one is
                   missing, the study is skipped with the reason
    ONLY           (WORD, help): its option --WORD-only, which runs the
                   studies it names alone; absent where it has none
    ALSO           the WORDs of other studies' --WORD-only that run it too
    add_arguments(parser)  its own options, where it has any
    measure(context)  its measurements, given a harness.Context: the
                   lines of its section

Adding a study is one module here and its line in NAMES."""

import importlib
import sys

import harness

NAMES = (
    "floor",         # small against the floor program, tmpfs and disk
    "untimed",       # the flush file and a flush pass against dd
    "costs",         # instructions, system calls, allocations, memory
    "mpi_floor",     # small-mpi against the MPI floor, and scaling
    "launch",        # what a job of no files costs to start
    "cache_step",    # the page-cache step between the phases
    "latency_cost",  # the cost of --latency, and its lines
    "many_ranks",    # the cost of many ranks
    "watch_cost",    # the cost of --stonewall, --timeline and --stall
    "layouts",       # --shared and --dirs against the floor, --verify
    "profiles",      # --profile easy and hard against mdtest, the floor
)
STUDIES = tuple(importlib.import_module(__name__ + "." + name)
                for name in NAMES)


def name(study):
    return study.__name__.rsplit(".", 1)[-1]


def only_words(study):
    """The WORDs of the --WORD-only options that run the study."""
    own = (study.ONLY[0],) if hasattr(study, "ONLY") else ()
    return own + tuple(getattr(study, "ALSO", ()))


def check():
    """Ends bench/run where a study names a need or an option that no
    table has: a mistake of the study's, which would otherwise show only
    when it runs."""
    words = {study.ONLY[0] for study in STUDIES if hasattr(study, "ONLY")}
    for study in STUDIES:
        unknown = [need for need in study.NEEDS if need not in harness.NEEDS]
        unknown += ["--%s-only" % word for word in only_words(study)
                    if word not in words]
        if unknown:
            sys.exit("bench/run: study %s names what bench/run does not "
                     "know: %s" % (name(study), ", ".join(unknown)))


def add_arguments(parser):
    """Each study's --WORD-only and its own options."""
    group = parser.add_argument_group(
        "studies", "By default every study runs; each --WORD-only runs the "
        "studies it names\nalone, and several run them all, in order.")
    for study in STUDIES:
        if hasattr(study, "ONLY"):
            word, text = study.ONLY
            runs = [name(other) for other in STUDIES
                    if word in only_words(other)]
            group.add_argument("--%s-only" % word, action="store_true",
                               help="%s (%s)" % (text, ", ".join(runs)))
        if hasattr(study, "add_arguments"):
            study.add_arguments(group)


def listing():
    """The studies for --help: each one's name, what it measures and what
    it needs."""
    width = max(len(name(study)) for study in STUDIES)
    lines = ["the studies, in the order they run:"]
    for study in STUDIES:
        summary = study.__doc__.splitlines()[0].rstrip(".")
        lines.append("  %-*s  %s" % (width, name(study), summary))
        if study.NEEDS:
            lines.append("  %*s  needs %s" % (width, "",
                                              ", ".join(study.NEEDS)))
    return "\n".join(lines)


def chosen(options):
    """The studies the options select: those of every --WORD-only given,
    or all."""
    words = {word for study in STUDIES for word in only_words(study)
             if getattr(options, word + "_only")}
    if not words:
        return STUDIES
    return tuple(study for study in STUDIES
                 if words.intersection(only_words(study)))


def run(study, context):
    """The study's section: its measurements, or why it was skipped."""
    reason = harness.missing(study.NEEDS, context)
    if reason:
        return harness.skipped(study.TITLE, reason)
    return study.measure(context)
