"""The phases of a run, a row each, in the order a run makes them: every
module that needs a phase's name, what its rate counts, its line or its
look in a chart takes it from here. A new phase is a row (and, in the
programs, its loop).

    name        as the programs print it, the first word of its line
    default     whether a run makes it unless told which phases to make
                (small's runs make these alone)
    unit        its rate's unit
    counts      what the rate counts: "bytes" (in KB/sec), "files" or
                "entries" (those a listing read, files and directories)
    line        the line small prints for it, whose fields are the files
                it worked on, their size, the seconds, the rate and the
                unit; any other field is a count the run does not know
                before it ends
    works_on    whose files it works on under small-mpi's --shift: its
                rank's "own", or those of the rank --shift away
                ("shifted")
    cache_step  whether the cache step comes before it (small's pass over
                the flush file, small-mpi's --cache), whose evidence
                small-mpi prints for it
    verb        a file's call in small-mpi's words ("create 3(d3/g3) has
                not returned for 10 s")
    done        what the phase did to the files, in a sentence
    calls       what the time one file took holds
    colour, point, dashes
                its curves in the charts: a colour of Okabe and Ito's
                palette, gnuplot's point type and dash type"""

import dataclasses
import re


@dataclasses.dataclass(frozen=True)
class Phase:
    name: str
    default: bool
    unit: str
    counts: str
    line: str
    works_on: str
    cache_step: bool
    verb: str
    done: str
    calls: str
    colour: str
    point: int
    dashes: int


PHASES = (
    Phase("creat", True, "KB/sec", "bytes",
          "creat: {files} {size}-byte files in  {seconds} sec = {rate} "
          "{unit}", "own", False, "create", "created",
          "open, write, fsync and close", "#0072B2", 7, 1),
    Phase("stat", False, "files/sec", "files",
          "stat: {files} files in {seconds} sec = {rate} {unit}",
          "shifted", True, "stat", "statted", "stat", "#CC79A7", 11, 4),
    Phase("read", True, "KB/sec", "bytes",
          "read: {files} {size}-byte files in {seconds} sec = {rate} {unit}",
          "shifted", True, "read", "read", "open, read and close",
          "#009E73", 5, 2),
    Phase("list", False, "entries/sec", "entries",
          "list: {entries} entries in {seconds} sec = {rate} {unit}",
          "shifted", True, "list", "listed", "getdents64 and fstatat",
          "#E69F00", 13, 5),
    Phase("delete", True, "files/sec", "files",
          "delete: {files} files in {seconds} sec = {rate} {unit}",
          "shifted", True, "delete", "deleted", "unlink", "#D55E00", 9, 3),
)
NAMES = tuple(phase.name for phase in PHASES)
# The phases a run makes unless told otherwise, in order.
DEFAULT = tuple(phase.name for phase in PHASES if phase.default)
UNITS = {phase.name: phase.unit for phase in PHASES}
BY_NAME = {phase.name: phase for phase in PHASES}
# The phase that makes the files: every run has it, first.
CREATE = PHASES[0]
# "%f" of a finite or infinite or not-a-number double, as printf prints it.
NUMBER = r"(-?(?:[0-9]+\.[0-9]{6}|inf|nan))"
FIELD = re.compile(r"\{(\w+)\}")


def index(name):
    """A phase's place in the order of a run."""
    return NAMES.index(name)


def counts_files(name):
    """Whether a phase's rate counts files, so that its files per second
    are its rate."""
    return BY_NAME[name].counts == "files"



def with_cache_step(names=DEFAULT):
    """The names of the phases of a run (default: DEFAULT's) that the
    cache step comes before."""
    return tuple(name for name in names if BY_NAME[name].cache_step)


def of_rows(rows):
    """The phases that rows hold, in the order of a run."""
    present = {row["phase"] for row in rows}
    return tuple(phase for phase in PHASES if phase.name in present)


def listed(words):
    """"a, b and c"."""
    words = list(words)
    return ", ".join(words[:-1]) + " and " + words[-1] if len(words) > 1 \
        else "".join(words)


def line_text(phase, files, size, seconds, rate, **counts):
    """A phase's line as small prints it, seconds and rate as given, and
    any count it holds (entries=) by its name."""
    return phase.line.format(files=files, size=size, seconds=seconds,
                             rate=rate, unit=phase.unit, **counts)


def line_pattern(phase, files, size):
    """A phase's line as a pattern for a run of files of size bytes: its
    groups named seconds and rate, and a group for any count it holds."""
    known = {"files": str(files), "size": str(size), "unit": phase.unit}
    parts, at = [], 0
    for field in FIELD.finditer(phase.line):
        parts.append(re.escape(phase.line[at:field.start()]))
        name = field.group(1)
        parts.append(re.escape(known[name]) if name in known else
                     "(?P<%s>%s)" % (name, NUMBER[1:-1])
                     if name in ("seconds", "rate") else "([0-9]+)")
        at = field.end()
    return "".join(parts) + re.escape(phase.line[at:])
