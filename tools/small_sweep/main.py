"""The command line: the sweep and its subcommands, each a row of
COMMANDS, from which the parsers, the dispatch and the list under the
sweep's --help come. A row names the module's add_arguments(parser),
which gives the command's options, and its run(args), which does it; a
run returns its status where it is not 0 without an error, and a
SweepError or OSError is one line and status 1."""

import argparse
import dataclasses
import sys

from . import PROG, SweepError
from . import compare, merge, report, scratch, settings, sweep


@dataclasses.dataclass(frozen=True)
class Command:
    """name: the word after small-sweep ("" for the sweep itself);
    operands: what follows it, as the sweep's list shows it; summary:
    what it does, in that list; description: the start of its --help."""
    name: str
    operands: str
    summary: str
    description: str
    add_arguments: object
    run: object


SWEEP = Command(
    "", "", "", "Run small over a grid of file counts and sizes, repeat "
    "each point, summarise and draw the results.", settings.add_arguments,
    sweep.sweep)
COMMANDS = (
    Command("report", "DIR", "makes a sweep's report again",
            "Make a sweep's summary.csv, printed summary and chart again "
            "from its raw.csv.", report.add_arguments, report.report),
    Command("clean", "DIR", "removes what killed sweeps left in DIR",
            "Remove the scratch directories in DIR of sweeps that were "
            "killed outright: those whose maker no longer runs on this host "
            "and in which no process works.", scratch.add_arguments,
            scratch.clean),
    Command("merge", "RAW.csv ...", "combines the results of several hosts",
            "Combine the raw.csv files of hosts that ran the same sweep at "
            "the same time.", merge.add_arguments, merge.merge),
    Command("compare", "BASE NEW", "compares two sweeps",
            "Compare two sweeps, point by point: medians, their confidence "
            "intervals, the change and its significance.",
            compare.add_arguments, compare.compare),
)


def command_list():
    """The sweep's word on its subcommands, under its --help."""
    return "Subcommands: %s." % "; ".join(
        "'%s %s %s' %s" % (PROG, command.name, command.operands,
                           command.summary) for command in COMMANDS)


def command_parser(command):
    parser = argparse.ArgumentParser(
        prog=" ".join(word for word in (PROG, command.name) if word),
        description=command.description,
        epilog=None if command.name else command_list())
    command.add_arguments(parser)
    return parser


def parse_arguments(argv):
    """The command of argv, the sweep where its first word names none,
    and its arguments."""
    named = {command.name: command for command in COMMANDS}
    command = named.get(argv[0]) if argv else None
    if command:
        args = command_parser(command).parse_args(argv[1:])
    else:
        command = SWEEP
        args = command_parser(command).parse_args(argv)
    args.action = command.run
    args.argv = argv
    return args


def main(argv, command_dir):
    """Runs the command; command_dir is where the command itself lies, so
    that the small installed beside it is found first."""
    args = parse_arguments(argv)
    args.command_dir = command_dir
    try:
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
