"""The command line: the sweep, and its subcommands, parsed and dispatched.

    small-sweep [options]                 sweep a grid (the sweep module)
    small-sweep report DIR                its report again (report)
    small-sweep clean DIR                 leftovers of killed sweeps (scratch)
    small-sweep merge RAW.csv ...         several hosts' load (merge)
    small-sweep compare BASE NEW          did it change? (compare)
"""

import argparse
import sys

from . import PROG, SweepError
from . import compare
from .cache import parse_limit
from .merge import merge
from .mpi_lines import DEFAULT_DIRS, MAX_DIRS
from .report import report
from .scratch import clean
from .stonewall import seconds_value
from .sweep import sweep

# small refuses sizes outside this range before it makes anything.
MAX_FILE_BYTES = 40960


def parse_list(text, low, high, what):
    values = []
    for word in text.split(","):
        word = word.strip()
        if not word.isdigit() or not low <= int(word) <= high:
            raise argparse.ArgumentTypeError(
                "%s must be whole numbers from %d to %d, comma separated: "
                "%r" % (what, low, high, text))
        values.append(int(word))
    return sorted(set(values))


def counts_list(text):
    return parse_list(text, 1, 2**31 - 1, "counts")


def sizes_list(text):
    return parse_list(text, 0, MAX_FILE_BYTES, "sizes")


def positive(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError("must be a whole number from 1: %r"
                                         % text)
    return int(text)


def dirs_count(text):
    if not text.isdigit() or not 1 <= int(text) <= MAX_DIRS:
        raise argparse.ArgumentTypeError("must be a whole number from 1 to "
                                         "%d: %r" % (MAX_DIRS, text))
    return int(text)


def cache_limit(text):
    try:
        return parse_limit(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error))


def sweep_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Run small over a grid of file counts and sizes, "
        "repeat each point, summarise and draw the results.",
        epilog="Subcommands: '%s report DIR' makes a sweep's report again; "
        "'%s clean DIR' removes what killed sweeps left in DIR; '%s merge "
        "RAW.csv ...' combines the results of several hosts; '%s compare "
        "BASE NEW' compares two sweeps." % (PROG, PROG, PROG, PROG))
    parser.add_argument("--small", metavar="PATH",
                        help="the small to run, a path or a name on PATH "
                        "(default: the one installed beside this command, "
                        "else the one on PATH)")
    parser.add_argument("--counts", type=counts_list, metavar="LIST",
                        help="file counts (default: 1000)")
    parser.add_argument("--sizes", type=sizes_list, metavar="LIST",
                        help="file sizes in bytes, 0 to %d (default: "
                        "0,1024,4096,16384,40960)" % MAX_FILE_BYTES)
    parser.add_argument("--repeat", type=positive, metavar="R",
                        help="runs per point (default: 6)")
    parser.add_argument("--dir", metavar="DIR",
                        help="the file system to measure: runs are made "
                        "in a new directory under DIR (default: the "
                        "current directory)")
    parser.add_argument("--out", metavar="DIR",
                        help="where the results go (default: a new "
                        "sweep-HOST-TIME)")
    parser.add_argument("--resume", metavar="DIR",
                        help="go on with the stopped sweep whose results "
                        "are in DIR, with its grid, repeat and seed")
    parser.add_argument("--seed", type=int, metavar="N",
                        help="seed of the run order (default: random, "
                        "printed)")
    parser.add_argument("--host", metavar="NAME",
                        help="host name recorded in the rows (default: "
                        "this host's name)")
    parser.add_argument("--start-at", type=float, metavar="EPOCH",
                        help="wait until this Unix time before the first "
                        "run, for a common start on several clients")
    parser.add_argument("--cache", choices=("auto", "cold", "warm",
                                            "flush-file"),
                        help="cold: every run in a memory control group of "
                        "its own, so that reads come from storage (with "
                        "--mpi: small-mpi's --cache evict); warm: as small "
                        "runs by hand; auto (default): cold where this "
                        "machine allows it; flush-file: with --mpi, a "
                        "scratch file per node between the phases")
    parser.add_argument("--cache-limit", type=cache_limit, metavar="SIZE",
                        help="the memory limit of a cold run's group, with "
                        "K, M or G (default: 512M)")
    parser.add_argument("--mpi", metavar="LAUNCHER",
                        help="run small-mpi under this launcher and its "
                        "arguments, e.g. \"mpirun -np 16 --hostfile "
                        "hosts\" or \"srun -N 4 -n 16\"")
    parser.add_argument("--shift", type=positive, metavar="K",
                        help="with --mpi: each rank reads and deletes the "
                        "files of other ranks (see small-mpi)")
    parser.add_argument("--flush-dir", metavar="DIR",
                        help="with --mpi: where each node's scratch file "
                        "goes; implies --cache flush-file (see small-mpi)")
    parser.add_argument("--shared", action="store_true", default=None,
                        help="with --mpi: every rank works in one shared "
                        "tree, its file I in the directory of every other "
                        "rank's file I (see small-mpi)")
    parser.add_argument("--dirs", type=dirs_count, metavar="K",
                        help="with --mpi: the directories the files are "
                        "dealt over, 1 to %d (default: %d)" % (
                            MAX_DIRS, DEFAULT_DIRS))
    parser.add_argument("--verify", action="store_true", default=None,
                        help="with --mpi: every file read is checked byte "
                        "for byte against what was written")
    parser.add_argument("--latency", action="store_true", default=None,
                        help="with --mpi: record the time one file takes "
                        "(p50, p99, p99.9, max per phase) and draw it")
    parser.add_argument("--stonewall", type=seconds_value,
                        metavar="SECONDS",
                        help="with --mpi: each rank starts no new file of "
                        "the create phase after SECONDS, then all make as "
                        "many as the busiest one (see small-mpi); the "
                        "count is then the most a rank makes")
    parser.add_argument("--timeline", action="store_true", default=None,
                        help="with --mpi: keep each run's files per "
                        "interval of each phase in timelines/, and draw "
                        "those of the largest point")
    parser.add_argument("--interval", type=seconds_value, metavar="SECONDS",
                        help="with --timeline: the timeline's interval "
                        "(default: small-mpi's, 0.1)")
    parser.add_argument("--no-chart", action="store_true",
                        help="write the CSV files only; gnuplot is not "
                        "needed")
    parser.add_argument("--dry-run", action="store_true",
                        help="check and print the plan, make nothing")
    return parser


def subcommand_parsers():
    parsers = {}
    parser = argparse.ArgumentParser(
        prog=PROG + " report",
        description="Make a sweep's summary.csv, printed summary and chart "
        "again from its raw.csv.")
    parser.add_argument("--no-chart", action="store_true",
                        help="no chart; gnuplot is not needed")
    parser.add_argument("sweep", metavar="DIR")
    parsers["report"] = (parser, report)

    parser = argparse.ArgumentParser(
        prog=PROG + " clean",
        description="Remove the scratch directories in DIR of sweeps that "
        "were killed outright: those whose maker no longer runs on this "
        "host and in which no process works.")
    parser.add_argument("directory", metavar="DIR")
    parsers["clean"] = (parser, clean)

    parser = argparse.ArgumentParser(
        prog=PROG + " merge",
        description="Combine the raw.csv files of hosts that ran the "
        "same sweep at the same time.")
    parser.add_argument("--out", metavar="FILE",
                        help="also write the merged table as CSV here")
    parser.add_argument("raw", nargs="+", metavar="RAW.csv")
    parsers["merge"] = (parser, merge)

    parser = argparse.ArgumentParser(
        prog=PROG + " compare",
        description="Compare two sweeps, point by point: medians, their "
        "confidence intervals, the change and its significance.")
    compare.add_arguments(parser)
    parsers["compare"] = (parser, compare.compare)
    return parsers


def parse_arguments(argv):
    parsers = subcommand_parsers()
    if argv[:1] and argv[0] in parsers:
        parser, action = parsers[argv[0]]
        args = parser.parse_args(argv[1:])
    else:
        args = sweep_parser().parse_args(argv)
        action = sweep
    args.action = action
    args.argv = argv
    return args


def main(argv, command_dir):
    """Runs the command; command_dir is where the command itself lies, so
    that the small installed beside it is found first."""
    args = parse_arguments(argv)
    args.command_dir = command_dir
    try:
        # An action returns its status where it is not 0 without an error.
        status = args.action(args)
    except SweepError as error:
        sys.stdout.flush()
        sys.stderr.write("%s: %s\n" % (PROG, error))
        return 1
    except OSError as error:
        sys.stdout.flush()
        where = "%s: " % error.filename if error.filename is not None \
            else ""
        sys.stderr.write("%s: %s%s\n" % (PROG, where, error.strerror or
                                          error))
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % PROG)
        return 130
    return status or 0
