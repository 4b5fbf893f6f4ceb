"""The command line: the sweep and its subcommands, parsed and dispatched.

    small-sweep [--small PATH] [--counts LIST] [--sizes LIST] [--repeat R]
                [--dir DIR] [--out DIR] [--seed N] [--host NAME]
                [--start-at EPOCH] [--no-chart]
    small-sweep merge [--out FILE] RAW.csv RAW.csv ...
    small-sweep compare [--alpha A] [--out FILE] [--format text|markdown]
                        BASE NEW
"""

import argparse
import signal
import sys

from . import PROG, SweepError
from . import compare
from .merge import merge
from .sweep import Stopped, sweep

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


def merge_parser():
    parser = argparse.ArgumentParser(
        prog=PROG + " merge",
        description="Combine the raw.csv files of hosts that ran the "
        "same sweep at the same time.")
    parser.add_argument("--out", metavar="FILE",
                        help="also write the merged table as CSV here")
    parser.add_argument("raw", nargs="+", metavar="RAW.csv")
    return parser


def compare_parser():
    parser = argparse.ArgumentParser(
        prog=PROG + " compare",
        description="Compare two sweeps, point by point: medians, their "
        "confidence intervals, the change and its significance.")
    compare.add_arguments(parser)
    return parser


def sweep_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Run small over a grid of file counts and sizes, "
        "repeat each point, summarise and draw the results.",
        epilog="'%s merge RAW.csv ...' combines the results of several "
        "hosts; '%s compare BASE NEW' compares two sweeps." % (PROG, PROG))
    parser.add_argument("--small", metavar="PATH",
                        help="the small to run (default: the one installed "
                        "beside this command, else the one on PATH)")
    parser.add_argument("--counts", type=counts_list, default=[1000],
                        metavar="LIST", help="file counts (default: 1000)")
    parser.add_argument("--sizes", type=sizes_list,
                        default=[0, 1024, 4096, 16384, 40960],
                        metavar="LIST",
                        help="file sizes in bytes, 0 to %d (default: "
                        "0,1024,4096,16384,40960)" % MAX_FILE_BYTES)
    parser.add_argument("--repeat", type=positive, default=6, metavar="R",
                        help="runs per point (default: 6)")
    parser.add_argument("--dir", metavar="DIR",
                        help="the file system to measure: runs are made "
                        "in a new directory under DIR (default: the "
                        "current directory)")
    parser.add_argument("--out", metavar="DIR",
                        help="where raw.csv, summary.csv, chart.png and "
                        "chart.svg go (default: a new sweep-HOST-TIME)")
    parser.add_argument("--seed", type=int, metavar="N",
                        help="seed of the run order (default: random, "
                        "printed)")
    parser.add_argument("--host", metavar="NAME",
                        help="host name recorded in the rows (default: "
                        "this host's name)")
    parser.add_argument("--start-at", type=float, metavar="EPOCH",
                        help="wait until this Unix time before the first "
                        "run, for a common start on several clients")
    parser.add_argument("--no-chart", action="store_true",
                        help="write the CSV files only; gnuplot is not "
                        "needed")
    return parser


def parse_arguments(argv):
    if argv[:1] == ["merge"]:
        args = merge_parser().parse_args(argv[1:])
        args.action = merge
    elif argv[:1] == ["compare"]:
        args = compare_parser().parse_args(argv[1:])
        args.action = compare.compare
    else:
        args = sweep_parser().parse_args(argv)
        args.action = sweep
    return args


def stop(signum, frame):
    raise Stopped()


def main(argv, command_dir):
    """Runs the command; command_dir is where the command itself lies, so
    that the small installed beside it is found first."""
    args = parse_arguments(argv)
    args.command_dir = command_dir
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        args.action(args)
    except SweepError as error:
        sys.stdout.flush()
        sys.stderr.write("%s: %s\n" % (PROG, error))
        return 1
    except OSError as error:
        sys.stdout.flush()
        where = error.filename if error.filename is not None else ""
        sys.stderr.write("%s: %s: %s\n" % (PROG, where, error.strerror))
        return 1
    except Stopped:
        sys.stderr.write("%s: stopped\n" % PROG)
        return 130
    return 0
