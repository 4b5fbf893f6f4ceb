#!/usr/bin/python3
"""A stand-in for small-mpi that runs nothing and prints a complete run's
lines for its options:

    small_mpi_stand_in.py [--shift K] [--flush-dir DIR] [--shared]
                          [--dirs K] [--verify] [--stonewall SECONDS]
                          --cache MODE [--latency] COUNT SIZE

as small-mpi does on STAND_IN_RANKS ranks (default 2), its layout line
first. Every file's pages
are cached before a drop; after it none in evict mode, all of them in the
others, or STAND_IN_AFTER_PERMILLE per mille of them where set.
STAND_IN_EARLIER names directories that hold files of an earlier run
(comma separated), STAND_IN_CLOCK the nodes of a clock line.
STAND_IN_NOT_KNOWN files are not known; STAND_IN_TMPFS adds the note
small-mpi prints where the files are on a tmpfs. STAND_IN_P99 sets the p99 of
every phase (default 1520.7). In a run with files (not the sweep's trial
run), STAND_IN_DROP names the start of a line left out, STAND_IN_EXTRA a
line added at the end. Each run's arguments are appended, a line of JSON,
to STAND_IN_LOG where set."""

import json
import os
import sys

PAGE_BYTES = 4096
FLAGS = ("--latency", "--shared", "--verify")


def main(argv):
    log = os.environ.get("STAND_IN_LOG")
    if log:
        with open(log, "a") as stream:
            stream.write(json.dumps(argv) + "\n")
    options = {}
    words = list(argv)
    while words and words[0].startswith("--"):
        word = words.pop(0)
        options[word] = True if word in FLAGS else words.pop(0)
    count, size = int(words[0]), int(words[1])
    ranks = int(os.environ.get("STAND_IN_RANKS", "2"))
    mode = options["--cache"]
    files = count * ranks
    dirs = int(options.get("--dirs", "100"))
    lines = ["layout: %s, %d director%s" % (
        "shared" if options.get("--shared") else "a directory per rank",
        dirs, "y" if dirs == 1 else "ies")]
    if options.get("--verify"):
        lines.append("verify: every file read is checked byte for byte")
    shift = int(options.get("--shift", "0"))
    if shift and shift % ranks == 0:
        lines.append("note: --shift %d is a multiple of the %d ranks: every "
                     "rank reads and deletes its own files" % (shift, ranks))
    if mode == "flush-file":
        lines.append("creating a temporary file used to flush the cache: "
                     "done.")
    else:
        lines.append("cache: " + mode)
    for name in filter(None, os.environ.get("STAND_IN_EARLIER",
                                            "").split(",")):
        lines.append("note: %s is not empty: files of an earlier run stay"
                     % name)
    seconds = 0.001 * (1 + count / 100.0)
    kilobytes = files * size / 1024.0
    lines += [
        "small file benchmark: %d %d-byte files" % (files, size),
        "creat: %d %d-byte files in  %f sec = %f KB/sec" % (
            files, size, seconds, kilobytes / seconds),
        "read: %d %d-byte files in %f sec = %f KB/sec" % (
            files, size, seconds / 4, kilobytes / seconds * 4),
        "delete: %d files in %f sec = %f files/sec" % (
            files, seconds / 2, files / seconds * 2),
    ]
    for phase, phase_seconds in (("creat", seconds), ("read", seconds / 4),
                                 ("delete", seconds / 2)):
        lines.append("ranks %s: %d, seconds min %f median %f max %f, skew "
                     "%f" % (phase, ranks, phase_seconds * 0.9,
                             phase_seconds * 0.95, phase_seconds, 1 / 0.9))
    if options.get("--stonewall"):
        lines.append("stonewall creat: not reached, %d files in %.3f sec" %
                     (files, seconds))
    if options.get("--latency"):
        p99 = float(os.environ.get("STAND_IN_P99", "1520.7"))
        figures = ["%.1f" % value for value in (
            p99 / 4, p99 / 2, p99 / 1.5, p99, p99 * 5, p99 * 8)]
        if files < 1000:
            figures[4] = "-"
        if files == 0:
            figures = ["-"] * 6
        for phase in ("creat", "read", "delete"):
            lines.append("latency %s: usec min %s p50 %s p90 %s p99 %s "
                         "p99.9 %s max %s" % ((phase,) + tuple(figures)))
    pages = files * -(-size // PAGE_BYTES)
    permille = os.environ.get("STAND_IN_AFTER_PERMILLE")
    if permille is not None:
        after = pages * int(permille) // 1000
    else:
        after = 0 if mode == "evict" else pages
    not_known = min(files, int(os.environ.get("STAND_IN_NOT_KNOWN", "0")))
    for phase in ("read", "delete"):
        lines.append("cache %s: %s, %d files, %d pages cached before, %d "
                     "after%s" % (phase, mode, files, pages, after,
                                  ", %d not known" % not_known
                                  if not_known else ""))
    if os.environ.get("STAND_IN_CLOCK"):
        lines.append("clock: %s nodes, offsets to rank 0's clock up to "
                     "0.000123 sec, known within 0.000045 sec" %
                     os.environ["STAND_IN_CLOCK"])
    if os.environ.get("STAND_IN_TMPFS") and mode != "warm":
        lines.append("note: the test files are on a tmpfs, which keeps files "
                     "in memory only: their pages stay cached whatever is "
                     "done")
    drop = os.environ.get("STAND_IN_DROP")
    if drop and count:
        lines = [line for line in lines if not line.startswith(drop)]
    if os.environ.get("STAND_IN_EXTRA") and count:
        lines.append(os.environ["STAND_IN_EXTRA"])
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
