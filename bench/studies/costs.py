"""small's instructions, system calls, allocations and memory.

Its user-space instructions per file under callgrind against the floor
program's, its system calls per file under strace -c, its heap
allocations under memcheck, and its peak resident memory against a
hello-world; per file from the difference of two counts of files. On the
tmpfs, or the disk of --dir where there is none."""

import os
import re

from harness import HELLO, FLOOR, SMALL, log, run, scratch, spread

TITLE = "## small's instructions, system calls, allocations and memory"
NEEDS = ("valgrind", "strace", "/usr/bin/time")


def instructions(program, base, n, size):
    with scratch(base) as cwd:
        err = run(["valgrind", "--tool=callgrind",
                   "--callgrind-out-file=/dev/null", program, str(n),
                   str(size)], cwd).stderr
    return int(re.search(r"Collected : (\d+)", err).group(1))


def per_file_instructions(program, base, low, high):
    return (instructions(program, base, high, 4096) -
            instructions(program, base, low, 4096)) / (high - low)


def heap_allocations(base, n):
    with scratch(base) as cwd:
        err = run(["valgrind", SMALL, str(n), "4096"], cwd).stderr
    return int(re.search(r"total heap usage: ([\d,]+) allocs", err)
               .group(1).replace(",", ""))


def syscall_counts(base, n):
    with scratch(None) as out_dir, scratch(base) as cwd:
        summary = os.path.join(out_dir, "summary")
        run(["strace", "-f", "-c", "-o", summary, SMALL, str(n), "4096"], cwd)
        counts = {}
        with open(summary) as lines:
            for line in lines:
                fields = line.split()
                # "% time seconds usecs/call calls [errors] syscall"
                if len(fields) >= 5 and fields[3].isdigit():
                    counts[fields[-1]] = int(fields[3])
    counts.pop("total", None)
    return counts


def peak_memory_kib(program, base, arguments):
    with scratch(base) as cwd:
        err = run(["/usr/bin/time", "-v", program] + arguments, cwd).stderr
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                         err).group(1))


def instruction_table(work, low, high):
    log("instructions per file under callgrind")
    small_per_file = per_file_instructions(SMALL, work, low, high)
    floor_per_file = per_file_instructions(FLOOR, work, low, high)
    return ["## User-space instructions per file (callgrind, %d vs %d "
            "files of 4096 bytes)" % (low, high), "",
            "| small | floor | small - floor |", "| --- | --- | --- |",
            "| %.1f | %.1f | %.1f |" % (small_per_file, floor_per_file,
                                        small_per_file - floor_per_file), ""]


def syscall_table(work, low, high):
    log("system calls per file under strace -c")
    before = syscall_counts(work, low)
    after = syscall_counts(work, high)
    names = sorted(set(before) | set(after))
    per_file = {name: (after.get(name, 0) - before.get(name, 0)) /
                (high - low) for name in names}
    report = ["## System calls per file (strace -c, %d vs %d files)" % (
        low, high), "", "| call | per file |", "| --- | --- |"]
    report += ["| %s | %g |" % (name, count)
               for name, count in per_file.items() if count]
    return report + ["| all | %g |" % sum(per_file.values()), ""]


def heap_table(work, quick):
    log("heap allocations under memcheck")
    few, many = (200, 400) if quick else (1000, 10000)
    return ["## Heap allocations (valgrind)", "",
            "| %d files | %d files |" % (few, many), "| --- | --- |",
            "| %d | %d |" % (heap_allocations(work, few),
                             heap_allocations(work, many)), ""]


def memory_table(work, quick):
    log("peak resident memory")
    runs = 1 if quick else 5
    few, many = (200, 400) if quick else (1000, 100000)
    hello = [peak_memory_kib(HELLO, work, []) for _ in range(runs)]
    at_few = [peak_memory_kib(SMALL, work, [str(few), "4096"])
              for _ in range(runs)]
    at_many = [peak_memory_kib(SMALL, work, [str(many), "4096"])
               for _ in range(runs)]
    return ["## Peak resident memory, KiB, median of %d" % runs, "",
            "| hello-world | small, %d files | small, %d files |" % (
                few, many), "| --- | --- | --- |",
            "| %s | %s | %s |" % (spread(hello, "%d"), spread(at_few, "%d"),
                                  spread(at_many, "%d")), "",
            "Each cell: the median, with the least and the most of the "
            "runs.", ""]


def measure(context):
    work = context.fast or context.disk
    low, high = (200, 400) if context.quick else (1000, 3000)
    return (instruction_table(work, low, high) +
            syscall_table(work, low, high) +
            heap_table(work, context.quick) +
            memory_table(work, context.quick))
