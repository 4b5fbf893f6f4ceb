"""Tests of small-mpi's page-cache step between the phases (--cache evict,
flush-file or warm) and of its evidence lines: cold reads from a disk, a
tmpfs that keeps its pages, the eviction's calls in a trace, a file that
cannot be dropped, and the command line of the modes.

Run one class per ctest entry: python3 cache_test.py CLASS. The exit status
is 77 (ctest's skip) when every test of the class was skipped."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import strace_lines  # noqa: E402
from mpi_harness import (MpiTest, cache_lines, flush_note,  # noqa: E402
                         layout_line, matches, needs_mpi, preamble,
                         ranks_lines, rate_lines, run_named)

CACHE = re.compile(r"^cache (read|delete): (evict|flush-file|warm), (\d+) "
                   r"files, (\d+) pages cached before, (\d+) after"
                   r"(?:, (\d+) not known)?$", re.M)
TMPFS_NOTE = ("note: the test files are on a tmpfs, which keeps files in "
              "memory only: their pages stay cached whatever is done\n")
MODE_REFUSED = "small-mpi: --cache must be evict, flush-file or warm\n"


def file_system_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path],
                          capture_output=True, text=True).stdout.strip()


def evidence(out):
    """{phase: (mode, files, before, after, not known)} of the lines."""
    return {m[0]: (m[1], int(m[2]), int(m[3]), int(m[4]), int(m[5] or 0))
            for m in CACHE.findall(out)}


def complete(ranks, n, size, cache, extra=""):
    """A whole run's output, as matches() takes it."""
    total = ranks * n
    return (preamble(total, size, cache) + rate_lines(total, size) +
            ranks_lines(ranks) + cache_lines(cache, total) + extra)


@needs_mpi
class EvictDiskTest(MpiTest):
    """On a directory of a disk: the default drops every page, and the
    read phase then reads from the disk. None of the files' pages is cached
    when the read phase begins (0 after the step), and the read phase
    brings them back (more than 0 before the next step): pages enter the
    cache only from the file system. How much slower that is than memory
    is bench/run's to measure: a loaded machine slows warm reads as
    much."""

    def setUp(self):
        super().setUp()
        kind = file_system_type(self.work)
        if kind in ("tmpfs", "ramfs", ""):
            self.skipTest("the scratch directory %s is on %s, not on a disk: "
                          "set TMPDIR to a directory of a disk" % (
                              self.work, kind or "an unknown file system"))

    def test_default_drops_the_pages_and_reads_from_the_disk(self):
        ranks, n = 4, 250
        for cache, options in (("evict", []), ("warm", ["--cache", "warm"])):
            with self.subTest(cache=cache):
                csv = self.path("ranks.%s.csv" % cache)
                job = self.mpirun(ranks, options + ["--ranks-csv", csv,
                                                    str(n), "4096"])
                self.assertEqual(job.status, 0, job)
                self.assertTrue(matches(job.out, complete(
                    ranks, n, 4096, cache)), job)
                self.assertEqual(self.tree(), [])
                shown = evidence(job.out)
                rows = self.read_csv(csv)
                for phase in ("read", "delete"):
                    _, files, before, after, unknown = shown[phase]
                    self.assertEqual((files, unknown), (ranks * n, 0))
                    # A 4096-byte file is one page; memory pressure may
                    # take some before the step, never add any.
                    self.assertGreater(before, 0, job)
                    self.assertLessEqual(before, ranks * n, job)
                    if cache == "evict":
                        self.assertEqual(after, 0, job)
                    else:
                        # Reclaim may take a few between the two counts.
                        self.assertGreater(after, 0, job)
                        self.assertLessEqual(after, before, job)
                    # The ranks' rows add up to the line.
                    mine = [r for r in rows if r["phase"] == phase]
                    self.assertEqual(len(mine), ranks)
                    self.assertEqual(
                        [sum(int(r[c]) for r in mine) for c in (
                            "cached_before", "cached_after", "not_known")],
                        [before, after, 0])
                    seconds = [float(r["cache_seconds"]) for r in mine]
                    self.assertTrue(all(s > 0 for s in seconds)
                                    if cache == "evict" else
                                    all(s == 0 for s in seconds), seconds)
                # No step precedes the create phase.
                self.assertEqual({(r["cached_before"], r["cached_after"],
                                   r["not_known"], r["cache_seconds"])
                                  for r in rows if r["phase"] == "creat"},
                                 {("", "", "", "")})


@needs_mpi
class TmpfsCacheTest(MpiTest):
    """On a tmpfs nothing can be dropped: the evidence shows it, and the
    output says why."""

    def setUp(self):
        super().setUp()
        shm = "/dev/shm"
        if not (os.access(shm, os.W_OK) and file_system_type(shm) == "tmpfs"):
            self.skipTest("%s is not a writable tmpfs" % shm)
        self.work = tempfile.mkdtemp(prefix="small-mpi-cache-", dir=shm)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_the_pages_stay_cached_and_the_output_says_why(self):
        cases = [("evict", [], TMPFS_NOTE),
                 ("warm", ["--no-flush"], "")]
        for cache, options, note in cases:
            with self.subTest(cache=cache):
                job = self.mpirun(3, options + ["20", "4096"])
                self.assertEqual(job.status, 0, job)
                self.assertTrue(matches(job.out, complete(
                    3, 20, 4096, cache, note)), job)
                for phase, shown in evidence(job.out).items():
                    self.assertEqual(shown, (cache, 60, 60, 60, 0), phase)
                self.assertEqual(self.tree(), [])


@needs_mpi
class FlushFileTest(MpiTest):
    """--cache flush-file in the tests' scratch directory (a disk, as a
    rule): the directory a shared tree's flusher made for its flush file is
    removed with it, and a step that evicted none of the pages it found
    cached is said to, unless the tmpfs's note says why."""

    def test_a_shared_run_leaves_nothing_and_notes_a_flush_in_vain(self):
        job = self.mpirun(3, ["--shared", "--cache", "flush-file", "10",
                              "4096"])
        self.assertEqual(job.status, 0, job)
        self.assertEqual(self.tree(), [])
        note = TMPFS_NOTE if file_system_type(self.work) in (
            "tmpfs", "ramfs") else flush_note(job.out, "flush-file")
        self.assertTrue(matches(job.out, preamble(
            30, 4096, "flush-file", layout_line(shared=True)) +
            rate_lines(30, 4096) + ranks_lines(3) +
            cache_lines("flush-file", 30) + note), job)


def timestamp(line):
    return float(line.split()[0])


TEST_FILE = re.compile(r"/rank\.\d+/d\d+/g\d+$")


def windows(trace):
    """Each phase's window in a rank's trace, (first call, last call), and
    the test files given a POSIX_FADV_DONTNEED, with the time of each."""
    phases = {"creat": [], "read": [], "delete": []}
    advised = []
    opened_for = {}  # test file: the phase of its last open, or "cache"
    for found in strace_lines.calls(trace):
        time, call, args, result_path = (found.time, found.name, found.args,
                                         found.result_path)
        path = re.search(r"<([^>]*)>", args)
        path = path.group(1) if path else ""
        if call == "openat" and TEST_FILE.search(result_path or ""):
            kind = "creat" if "O_CREAT" in args else \
                "cache" if "O_CLOEXEC" in args else "read"
            opened_for[result_path] = kind
            path = result_path
        elif call == "close" and TEST_FILE.search(path):
            kind = opened_for.get(path)
        elif call == "unlink" and re.fullmatch(r'"d\d+/g\d+"', args):
            kind = "delete"
        elif call == "fadvise64" and TEST_FILE.search(path):
            if "POSIX_FADV_DONTNEED" in args:
                advised.append((time, path))
            continue
        else:
            continue
        if kind in phases:
            phases[kind].append(time)
    return {name: (min(t), max(t)) for name, t in phases.items() if t}, \
        advised


@needs_mpi
class EvictTraceTest(MpiTest):
    """The eviction as a trace shows it: no flush file, one drop per test
    file between the phases, none inside any rank's phase."""

    def test_one_drop_per_file_between_the_phases_and_none_inside(self):
        ranks, n = 3, 20
        trace = ["--seccomp-bpf", "-ttt", "-y", "-e",
                 "trace=openat,close,unlink,fadvise64"]
        # Rank 1's last create is held back: a drop made before every rank
        # had ended its create phase would fall inside rank 1's. -P narrows
        # the trace, so it names each of rank 1's files, by the relative
        # name its opens and unlinks give and by the absolute one of its
        # closes and drops; its 20th open is then its last create.
        slowed = list(trace)
        for i in range(n):
            name = "d%d/g%d" % (i % 100, i)
            slowed += ["-P", name, "-P",
                       os.path.join(self.work, "rank.1", name)]
        slowed += ["-e", "inject=openat:delay_enter=1000000:when=%d" % n]
        job = self.mpirun(ranks, [str(n), "100"], self.wrapper(
            {0: trace, 1: slowed, 2: trace}))
        self.assertEqual(job.status, 0, job)
        self.assertTrue(matches(job.out, complete(ranks, n, 100, "evict")),
                        job)
        traces = {rank: self.trace(rank) for rank in range(ranks)}
        # Every rank's phases, and every drop, of the whole job.
        seen = {rank: windows(traces[rank]) for rank in range(ranks)}
        for rank in range(ranks):
            with self.subTest(rank=rank):
                self.assertEqual([line for line in traces[rank]
                                  if "openat(" in line and
                                  "FLUSH_TMP" in line], [])
                phases, advised = seen[rank]
                self.assertEqual(sorted(phases), ["creat", "delete", "read"])
                own = os.path.join(self.work, "rank.%d" % rank)
                names = ["%s/d%d/g%d" % (own, i % 100, i) for i in range(n)]
                before_read = [p for t, p in advised
                               if phases["creat"][1] < t < phases["read"][0]]
                before_delete = [p for t, p in advised
                                 if phases["read"][1] < t <
                                 phases["delete"][0]]
                # Exactly one drop per file it created, before it reads,
                # and per file it read, before it deletes (its own again:
                # no shift).
                self.assertEqual(sorted(before_read), sorted(names))
                self.assertEqual(sorted(before_delete), sorted(names))
                self.assertEqual(len(advised), 2 * n)
                for other in range(ranks):
                    for phase, (first, last) in seen[other][0].items():
                        inside = [t for t, _ in advised if first <= t <= last]
                        self.assertEqual(inside, [], "rank %d's %s phase" % (
                            other, phase))


@needs_mpi
class NotKnownTest(MpiTest):
    """A file that cannot be opened for its drop is counted as not known;
    the run goes on."""

    def test_a_file_that_cannot_be_dropped_is_not_known(self):
        csv = self.path("ranks.csv")
        # Rank 1's third open of d3/g3: after its create and the count
        # before the drop, the drop's own.
        job = self.mpirun(3, ["--ranks-csv", csv, "20", "4096"], self.wrapper(
            {1: ["--seccomp-bpf", "-e", "trace=openat", "-P", "d3/g3", "-e",
                 "inject=openat:error=EACCES:when=3"]}))
        self.assertEqual(job.status, 0, job)
        out = complete(3, 20, 4096, "evict").replace(
            "cache read: evict, 60 files, @ pages cached before, @ after\n",
            "cache read: evict, 60 files, @ pages cached before, @ after, "
            "1 not known\n")
        self.assertTrue(matches(job.out, out), job)
        shown = evidence(job.out)
        self.assertEqual(shown["read"][3:], (0, 1))
        self.assertEqual(shown["delete"][3:], (0, 0))
        self.assertEqual(self.tree(), [])
        self.assertEqual([(r["rank"], r["not_known"]) for r in
                          self.read_csv(csv) if r["phase"] == "read"],
                         [("0", "0"), ("1", "1"), ("2", "0")])


@needs_mpi
class CacheOptionsTest(MpiTest):
    """--cache refused by name, --no-flush its warm alias, --flush-dir
    giving way to a mode that is named."""

    def test_an_unknown_mode_is_refused_before_anything_is_made(self):
        for args in (["--cache", "cold", "10", "100"],
                     ["--cache", "", "10", "100"],
                     ["--cache", "evict", "--cache", "Warm", "10", "100"]):
            with self.subTest(args=args):
                job = self.mpirun(3, args)
                self.assertEqual((job.status, job.out), (1, MODE_REFUSED),
                                 job)
                self.assertEqual(self.tree(), [])

    def test_no_flush_is_warm_and_a_named_mode_wins_over_flush_dir(self):
        place = self.path("place")
        os.mkdir(place)
        trace = ["--seccomp-bpf", "-e", "trace=openat,fadvise64", "-P",
                 "FLUSH_TMP", "-P", os.path.join(self.work, "rank.0/d0/g0")]
        cases = [("warm", ["--no-flush"]),
                 ("warm", ["--cache", "warm"]),
                 ("warm", ["--flush-dir", place, "--no-flush"]),
                 ("evict", ["--cache", "evict", "--flush-dir", place])]
        for cache, options in cases:
            with self.subTest(options=options):
                job = self.mpirun(3, options + ["10", "100"], self.wrapper(
                    {0: trace}))
                self.assertEqual(job.status, 0, job)
                self.assertTrue(matches(job.out, complete(3, 10, 100, cache)),
                                job)
                calls = self.trace(0)
                self.assertEqual([c for c in calls if "FLUSH_TMP" in c], [])
                # Only evict drops anything.
                self.assertEqual(len([c for c in calls if c.startswith(
                    "fadvise64(")]), 2 if cache == "evict" else 0)
                self.assertEqual(os.listdir(place), [])
                self.assertEqual(self.tree(), [])


if __name__ == "__main__":
    run_named(sys.modules[__name__], sys.argv[1:])
