#!/usr/bin/python3
"""A stand-in for small-mpi that runs nothing and prints a complete run's
lines for its options:

    small_mpi_stand_in.py [--shift K] [--flush-dir DIR] --cache MODE
                          [--latency] COUNT SIZE

as small-mpi does on STAND_IN_RANKS ranks (default 2). Every file's pages
are cached before a drop; after it none in evict mode, all of them in the
others, or STAND_IN_AFTER_PERMILLE per mille of them where set.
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


def main(argv):
    log = os.environ.get("STAND_IN_LOG")
    if log:
        with open(log, "a") as stream:
            stream.write(json.dumps(argv) + "\n")
    options = {}
    words = list(argv)
    while words and words[0].startswith("--"):
        word = words.pop(0)
        options[word] = True if word == "--latency" else words.pop(0)
    count, size = int(words[0]), int(words[1])
    ranks = int(os.environ.get("STAND_IN_RANKS", "2"))
    mode = options["--cache"]
    files = count * ranks
    lines = []
    if mode == "flush-file":
        lines.append("creating a temporary file used to flush the cache: "
                     "done.")
    else:
        lines.append("cache: " + mode)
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
