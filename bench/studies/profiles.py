"""small-mpi's profiles and stat phase against mdtest and the MPI floor.

On the tmpfs, 4 ranks: small-mpi --profile easy and --profile hard
against mdtest (hpc/ior's, --mdtest PATH) run by IO500's recipe, each of
its phases a run of its own as IO500 runs them (easy: -n N -u -L -F -P
-N 1, then -C -Y, -T, -r; hard: -n N -t -w 3901 -e 3901 -P -N 1 -F, then
-C -Y, -T, -E -X, -r), and against the MPI floor program given the same
phases, sync, shift and layout; in rounds of the three, each round in
another order. Per phase the median rate ratio with its 95 % interval:
the stat rows are the stat phase against mdtest -T. Then the create
phase without any sync (small-mpi --sync none against mdtest without
-Y), since mdtest's -Y runs sync(1), which writes out every file system
of the machine, where small-mpi syncs the tmpfs alone."""

import argparse
import re
import shutil
import statistics

from harness import (FLOOR_MPI, SMALL_MPI, interval_row, log,
                     mpi_environment, mpirun, not_taken, run, scratch, settle)

TITLE = "## small-mpi's profiles against mdtest"
NEEDS = ("small-mpi", "tmpfs", "mdtest")
ONLY = ("profiles", "the profiles against mdtest and the floor alone")
RANKS = 4
# Each profile: its phases, the size of its files, the options the MPI
# floor needs for the same work, mdtest's options for every phase and its
# options per phase, as IO500's scripts give them.
RECIPES = {
    "easy": (("creat", "stat", "delete"), 0,
             ("--phases", "creat,stat,delete", "--sync", "phase", "--shift",
              "1", "--dirs", "1"),
             ("-u", "-L", "-F", "-P", "-N", "1"),
             {"creat": ("-C", "-Y"), "stat": ("-T",), "delete": ("-r",)}),
    "hard": (("creat", "stat", "read", "delete"), 3901,
             ("--phases", "creat,stat,read,delete", "--sync", "phase",
              "--shift", "1", "--shared", "--dirs", "1"),
             ("-t", "-w", "3901", "-e", "3901", "-P", "-N", "1", "-F"),
             {"creat": ("-C", "-Y"), "stat": ("-T",), "read": ("-E", "-X"),
              "delete": ("-r",)}),
}
# mdtest's rows of its summary of rates, by phase.
MDTEST_ROWS = {"creat": "File creation", "stat": "File stat",
               "read": "File read", "delete": "File removal"}
RATE_LINE = re.compile(r"^(creat|stat|read|delete): ([0-9]+) .*in +"
                       r"([0-9.]+) sec = ", re.M)


def positive(text):
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError("not a count above 0: " + text)
    return int(text)


def add_arguments(parser):
    parser.add_argument("--mdtest", metavar="PATH", default="mdtest",
                        help="the mdtest program of hpc/ior for the "
                        "profiles study (default: mdtest on PATH)")
    parser.add_argument("--profile-rounds", type=positive, default=21,
                        metavar="N", help="rounds of the profiles study "
                        "(default 21)")


def small_mpi_seconds(env, base, options, n, size, phases):
    """One job of small-mpi: {phase: the job's seconds}, from its rate
    lines."""
    command = mpirun(RANKS, [SMALL_MPI] + list(options) + [str(n), str(size)])
    settle()
    with scratch(base) as cwd:
        result = run(command, cwd, env=env)
    found = {phase: float(seconds) for phase, files, seconds in
             RATE_LINE.findall(result.stdout) if int(files) == RANKS * n}
    if sorted(found) != sorted(phases):
        not_taken(command, result, "not one rate line per phase")
    return found


def floor_seconds(env, base, options, n, size, phases):
    """One job of the MPI floor: {phase: seconds}, its lines "PHASE
    SECONDS" in the order of the phases."""
    command = mpirun(RANKS, [FLOOR_MPI] + list(options) + [str(n), str(size)])
    settle()
    with scratch(base) as cwd:
        result = run(command, cwd, env=env)
    words = [line.split() for line in result.stdout.splitlines()]
    if [word[0] for word in words] != list(phases):
        not_taken(command, result, "not one line per phase")
    return {phase: float(seconds) for phase, seconds in words}


def mdtest_seconds(env, base, program, common, per_phase, n, phases):
    """The phases as IO500 runs them, each a run of mdtest of its own on
    the same directory: {phase: seconds}, the files of all ranks over the
    rate of mdtest's summary (its time from rank 0's release to the
    barrier after the phase, as small-mpi's is the job's)."""
    seconds = {}
    with scratch(base) as cwd:
        for phase in phases:
            command = mpirun(RANKS, [program, "-n", str(n)] + list(common) +
                             ["-d", cwd + "/mdtest"] +
                             list(per_phase[phase]))
            settle()
            result = run(command, cwd, env=env)
            row = re.search(r"^ +%s +([0-9.]+) " % MDTEST_ROWS[phase],
                            result.stdout, re.M)
            if not row or float(row.group(1)) <= 0:
                not_taken(command, result, "no rate of %s" %
                          MDTEST_ROWS[phase])
            seconds[phase] = RANKS * n / float(row.group(1))
    return seconds


def rounds_of(jobs, rounds):
    """The jobs ({name: job()}, each giving {phase: seconds}) in rounds,
    each round in the order of the one before turned by one, so that none
    always runs first or after the same one: {name: [seconds of each
    round]}."""
    names = list(jobs)
    results = {name: [] for name in names}
    for round_ in range(rounds):
        log("round %d of %d" % (round_ + 1, rounds))
        turn = round_ % len(names)
        for name in names[turn:] + names[:turn]:
            results[name].append(jobs[name]())
    return results


def ratios(results, of, to, phases):
    """Per phase, each round's rate ratio `of`/`to`: `to`'s seconds over
    `of`'s (above 1, `of` was faster)."""
    return {phase: [theirs[phase] / ours[phase] for ours, theirs in
                    zip(results[of], results[to])] for phase in phases}


HEADER = ["| profile | phase | median | 95 % interval of the median "
          "(coverage) | min ... max | median at least the goal |",
          "| --- | --- | --- | --- | --- | --- |"]


def measure(context):
    n = 200 if context.quick else 10000
    rounds = 1 if context.quick else context.options.profile_rounds
    program = shutil.which(context.options.mdtest)
    base = context.fast
    mdtest_rows, floor_rows, rates = [], [], []
    unsynced = {}
    with mpi_environment() as env:
        for name, (phases, size, floor_options, common, per_phase) in \
                RECIPES.items():
            log("profile %s, %d ranks x %d files" % (name, RANKS, n))
            results = rounds_of({
                "small-mpi": lambda: small_mpi_seconds(
                    env, base, ("--profile", name), n, size, phases),
                "mdtest": lambda: mdtest_seconds(
                    env, base, program, common, per_phase, n, phases),
                "floor": lambda: floor_seconds(
                    env, base, floor_options, n, size, phases),
            }, rounds)
            against = ratios(results, "small-mpi", "mdtest", phases)
            mdtest_rows += [interval_row(name, phase, against[phase], 1.0)
                            for phase in phases]
            at_floor = ratios(results, "small-mpi", "floor", phases)
            floor_rows += [interval_row(name, phase, at_floor[phase], 0.97)
                           for phase in phases]
            for phase in phases:
                rates.append("| %s | %s | %.1f | %.1f | %.1f |" % (
                    name, phase, *(RANKS * n / statistics.median(
                        [r[phase] for r in results[program_name]]) / 1000
                        for program_name in ("small-mpi", "mdtest",
                                             "floor"))))
            # Each profile's rows as soon as they are known, for a run
            # that is stopped before its end.
            for row in mdtest_rows[-len(phases):] + floor_rows[-len(phases):] \
                    + rates[-len(phases):]:
                log(row)
            log("profile %s's create phase without a sync" % name)
            plain = {key: value for key, value in per_phase.items()}
            plain["creat"] = ("-C",)
            creat_only = ("creat",)
            results = rounds_of({
                "small-mpi": lambda: small_mpi_seconds(
                    env, base, ("--profile", name, "--sync", "none",
                                "--phases", "creat,delete"), n, size,
                    ("creat", "delete")),
                "mdtest": lambda: mdtest_seconds(
                    env, base, program, common, plain, n,
                    ("creat", "delete")),
            }, rounds)
            unsynced[name] = ratios(results, "small-mpi", "mdtest",
                                    creat_only)["creat"]
            log(interval_row(name, "creat", unsynced[name], 1.0))
    report = [
        "## small-mpi --profile / mdtest by IO500's recipe, rate ratio, "
        "tmpfs, %d ranks x %d files per rank, %d rounds" % (RANKS, n, rounds),
        "", *HEADER, *mdtest_rows, "",
        "The stat rows are the stat phase against mdtest -T. The ratio is "
        "mdtest's time over small-mpi's (small-mpi's the job's, mdtest's "
        "its summary's rate): above 1, small-mpi was faster.", "",
        "## small-mpi --profile / MPI floor of the same phases, sync, shift "
        "and layout, rate ratio", "", *HEADER, *floor_rows, "",
        "## Rates, median kIOPS of all ranks", "",
        "| profile | phase | small-mpi | mdtest | floor |",
        "| --- | --- | --- | --- | --- |", *rates, "",
        "## The create phase without a sync: small-mpi --sync none / "
        "mdtest without -Y, rate ratio", "", *HEADER,
        *[interval_row(name, "creat", values, 1.0)
          for name, values in unsynced.items()], "",
        "Rounds of the three programs (of two, without a sync), each round "
        "in another order; mdtest's phases each a run of mdtest of its own "
        "on the same directory, as IO500 runs them.", ""]
    return report
