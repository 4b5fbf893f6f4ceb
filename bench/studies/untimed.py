"""small's untimed work against dd: the flush file, a flush pass.

Writing the flush file and small's first flush pass, timed from strace's
timestamps of the flush file's opens and closes only (so that strace
stops nothing else), against dd making the same calls with the same
block size, timed from outside; on the tmpfs and on the disk of --dir."""

import os
import re
import time

from harness import (FLUSH_BLOCK, FLUSH_BLOCKS, SMALL, log, run, scratch,
                     spread)

TITLE = "## Untimed work: small / dd"
NEEDS = ("strace",)


def flush_times_small(base):
    """Seconds small spends writing the flush file and on its first pass,
    from strace timestamps of the flush file's opens and closes only."""
    with scratch(None) as trace_dir, scratch(base) as cwd:
        trace = os.path.join(trace_dir, "trace")
        run(["strace", "-f", "-qq", "--seccomp-bpf", "-ttt", "-e",
             "trace=openat,close", "-o", trace, SMALL, "0", "0"], cwd)
        with open(trace) as lines:
            events = [line.split(None, 2) for line in lines]
    opened = {}
    spans = []
    for _, stamp, call in events:
        match = re.match(r'openat\(AT_FDCWD, "FLUSH_TMP", .*\) = (\d+)', call)
        if match:
            opened[match.group(1)] = float(stamp)
            continue
        match = re.match(r"close\((\d+)\)", call)
        if match and match.group(1) in opened:
            spans.append(float(stamp) - opened.pop(match.group(1)))
    return spans[0], spans[1]


def flush_times_dd(base):
    with scratch(base) as cwd:
        began = time.monotonic()
        run(["dd", "if=/dev/zero", "of=F", "bs=%d" % FLUSH_BLOCK,
             "count=%d" % FLUSH_BLOCKS, "status=none"], cwd)
        written = time.monotonic()
        run(["dd", "if=F", "of=/dev/null", "bs=%d" % FLUSH_BLOCK,
             "status=none"], cwd)
        read = time.monotonic()
    return written - began, read - written


def compare_untimed(base, repetitions):
    write_ratios, pass_ratios = [], []
    for _ in range(repetitions):
        dd_write, dd_pass = flush_times_dd(base)
        small_write, small_pass = flush_times_small(base)
        write_ratios.append(small_write / dd_write)
        pass_ratios.append(small_pass / dd_pass)
    return write_ratios, pass_ratios


def measure(context):
    report = [TITLE + ", median (min ... max)", "",
              "| file system | writing the flush file | one flush pass |",
              "| --- | --- | --- |"]
    repetitions = 1 if context.quick else 5
    for name, base in (("tmpfs", context.fast), ("disk", context.disk)):
        if base:
            log("untimed work on " + name)
            writes, passes = compare_untimed(base, repetitions)
            report.append("| %s | %s | %s |" % (name, spread(writes),
                                                spread(passes)))
    report.append("")
    return report
