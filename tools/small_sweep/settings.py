"""What a sweep is: its options (the core's and every feature's), and its
grid, repeat and seed, where it runs and writes, the program it runs and
how; made from the command line, or from what a stopped sweep recorded
when it is resumed."""

import argparse
import dataclasses
import os
import random
import socket
import time

from . import SweepError
from .cache import DEFAULT_LIMIT, parse_limit
from .features import FEATURES, OPTIONS
from .mpi_cache import check_options, small_mpi_mode, trial_mode
from .mpi_lines import Job
from .phases import DEFAULT, PHASES, listed
from .results import RESULT_FILES
from .runner import find_small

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


def cache_limit(text):
    try:
        return parse_limit(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error))


def add_arguments(parser):
    """The sweep's options."""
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
                        help="with --mpi: each rank %s the files of other "
                        "ranks (see small-mpi)" % listed(
                            phase.verb + "s" for phase in PHASES
                            if phase.works_on == "shifted"))
    parser.add_argument("--flush-dir", metavar="DIR",
                        help="with --mpi: where each node's scratch file "
                        "goes; implies --cache flush-file (see small-mpi)")
    for feature in FEATURES:
        feature.add_arguments(parser)
    parser.add_argument("--no-chart", action="store_true",
                        help="write the CSV files only; gnuplot is not "
                        "needed")
    parser.add_argument("--dry-run", action="store_true",
                        help="check and print the plan, make nothing")


DEFAULT_COUNTS = [1000]
DEFAULT_SIZES = [0, 1024, 4096, 16384, 40960]
DEFAULT_REPEAT = 6
# What makes a sweep the same sweep when it is resumed.
PLAN_FIELDS = ("counts", "sizes", "repeat", "seed")


@dataclasses.dataclass
class Settings:
    counts: list
    sizes: list
    repeat: int
    seed: int
    host: str
    dir: str
    out: str
    small: str
    cache: str = "auto"
    cache_limit: int = DEFAULT_LIMIT
    mpi: str = None
    shift: int = 0
    flush_dir: str = None
    ranks: int = 1
    # The features' options, by name.
    options: dict = dataclasses.field(default_factory=dict)
    start_at: float = None
    chart: bool = True
    resumed: bool = False

    def mpi_cache(self):
        """small-mpi's --cache (mpi_cache), or None for small."""
        return small_mpi_mode(self.cache, self.flush_dir) if self.mpi \
            else None

    def writes_flush_file(self):
        """Whether each run writes its 1.6 GB scratch file under --dir."""
        return self.flush_dir is None and self.mpi_cache() in (
            None, "flush-file")

    def run_options(self):
        """The options of every run (with shift), those the features set
        beside the ones given included (job_options)."""
        given = dict(self.options, shift=self.shift)
        options = dict(given)
        for feature in FEATURES:
            options.update(feature.job_options(given))
        return options

    def job(self, count, size, run_dir, trial=False):
        """A run of small-mpi of count files of size bytes in run_dir;
        trial: the trial run's, which makes no flush file."""
        mode = self.mpi_cache()
        flush_dir = None if trial else self.flush_dir
        options = dict(self.run_options(), flush_dir=flush_dir)
        chosen = [names for names in (feature.job_phases(options)
                                      for feature in FEATURES) if names]
        return Job(count, size, trial_mode(mode) if trial else mode,
                   options, os.path.realpath(run_dir),
                   chosen[0] if chosen else DEFAULT,
                   dict(self.options, shift=self.shift, flush_dir=flush_dir))


def new_settings(args):
    for option in ("shift", "flush_dir") + OPTIONS:
        if getattr(args, option) is not None and not args.mpi:
            raise SweepError("--%s is an option of small-mpi: give --mpi" %
                             option.replace("_", "-"))
    for feature in FEATURES:
        feature.check_options(args)
    check_options(args.cache, args.cache_limit, args.flush_dir, args.mpi)
    options = {}
    for feature in FEATURES:
        options.update(feature.settings(args))
    host = args.host or socket.gethostname()
    return Settings(
        counts=args.counts or DEFAULT_COUNTS,
        sizes=args.sizes if args.sizes is not None else DEFAULT_SIZES,
        repeat=args.repeat or DEFAULT_REPEAT,
        seed=args.seed if args.seed is not None else random.randrange(2**32),
        host=host, dir=args.dir or ".",
        out=args.out or "sweep-%s-%s" % (host, time.strftime(
            "%Y%m%d-%H%M%S")),
        small=find_small(args.small, args.command_dir,
                         "small-mpi" if args.mpi else "small"),
        cache=args.cache or "auto", cache_limit=args.cache_limit or
        DEFAULT_LIMIT, mpi=args.mpi, shift=args.shift or 0,
        flush_dir=args.flush_dir, options=options, start_at=args.start_at,
        chart=not args.no_chart)


def resumed_settings(args, environment):
    """The recorded sweep, with the options given now; a grid, repeat or
    seed other than the recorded one is refused."""
    if environment is None:
        raise SweepError("%s holds no environment.json, so what was swept "
                         "there is not known; it cannot be resumed" %
                         args.resume)
    recorded = environment["sweep"]
    for field in PLAN_FIELDS:
        given = getattr(args, field)
        if given is not None and given != recorded[field]:
            shown = ",".join(map(str, recorded[field])) \
                if isinstance(recorded[field], list) else recorded[field]
            raise SweepError("%s was swept with --%s %s: resume it with the "
                             "same or without --%s" % (args.resume, field,
                                                       shown, field))
    cache = environment.get("cache", {})
    mode, limit = cache.get("mode", "warm"), cache.get("limit_bytes")
    mpi = recorded.get("mpi", {})
    if mpi and "cache" not in mpi:
        # Its runs made a flush file and were recorded warm: the runs of
        # small-mpi now would not be run alike.
        raise SweepError("%s was swept by an earlier small-sweep, before "
                         "small-mpi's cache modes: it cannot be resumed; "
                         "start a new sweep" % args.resume)
    given = small_mpi_mode(args.cache, mpi.get("flush_dir")) \
        if mpi and args.cache else args.cache
    if given not in (None, mode) or \
            args.cache_limit not in (None, limit):
        swept = "with small-mpi's --cache " + mode if mpi else \
            "cold, with --cache-limit %d" % limit if mode == "cold" else \
            "warm"
        raise SweepError("%s was swept %s: resume it with the same or "
                         "without --cache and --cache-limit" % (
                             args.resume, swept))
    for feature in FEATURES:
        feature.refuse_resume(args, mpi, args.resume)
    for option, field in (("mpi", "launcher"), ("shift", "shift"),
                          ("flush_dir", "flush_dir")):
        if getattr(args, option) not in (None, mpi.get(field)):
            raise SweepError("%s was swept with --%s %s: resume it with the "
                             "same or without it" % (
                                 args.resume, option.replace("_", "-"),
                                 mpi.get(field, "not given")))
    if args.out:
        raise SweepError("--resume %s writes to %s: give no --out" %
                         (args.resume, args.resume))
    if args.dir is not None and \
            os.path.realpath(args.dir) != recorded["dir"]:
        raise SweepError("%s was swept in --dir %s: resume it with the "
                         "same or without --dir" % (args.resume,
                                                    recorded["dir"]))
    small = recorded["small"]
    if args.small is not None and find_small(
            args.small, args.command_dir) != recorded["small"]:
        raise SweepError("%s was swept with --small %s: resume it with the "
                         "same or without --small" % (args.resume, small))
    options = {"shift": mpi.get("shift", 0)}
    for feature in FEATURES:
        options.update(feature.recorded(mpi))
    for feature in FEATURES:
        options = feature.as_given(options, mpi)
    shift = options.pop("shift")
    return Settings(
        counts=recorded["counts"], sizes=recorded["sizes"],
        repeat=recorded["repeat"], seed=recorded["seed"],
        host=args.host or recorded["host"], dir=args.dir or recorded["dir"],
        out=args.resume, small=find_small(small, args.command_dir),
        cache=mode, cache_limit=limit or DEFAULT_LIMIT,
        mpi=mpi.get("launcher"), shift=shift,
        flush_dir=mpi.get("flush_dir"), options=options,
        start_at=args.start_at, chart=not args.no_chart, resumed=True)


def check_same_file_system(settings, environment, now):
    """On resume: the file system under --dir must be the one the sweep
    began on (a tmpfs mounted there since, or unmounted, is another), so
    that one sweep never mixes two. now: its facts as machine.describe
    gives them; a sweep that recorded none is not checked."""
    recorded = environment.get("machine", {}).get("file_system")
    if not isinstance(recorded, dict) or not recorded.get("type"):
        return
    fields = ("type", "source", "mount_point")
    if all(recorded.get(field) == now.get(field) for field in fields):
        return

    def text(facts):
        return "%s (%s on %s)" % (facts.get("type", "unknown"),
                                  facts.get("source", "?"),
                                  facts.get("mount_point", "?"))
    raise SweepError("%s was swept on %s, and %s is now on %s: resume it "
                     "on the file system it began on" % (
                         settings.out, text(recorded), settings.dir,
                         text(now)))


def check_out_dir(out_dir, resumed):
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise SweepError("%s is a file, not a directory; give another --out"
                         % out_dir)
    if resumed:
        if not os.path.isfile(os.path.join(out_dir, "raw.csv")):
            raise SweepError("%s holds no raw.csv: nothing to resume" %
                             out_dir)
        return
    for name in RESULT_FILES + ("environment.json",):
        if os.path.lexists(os.path.join(out_dir, name)):
            raise SweepError("%s already holds %s; give another --out, or "
                             "--resume %s to go on with it" %
                             (out_dir, name, out_dir))
