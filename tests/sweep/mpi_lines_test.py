"""small-mpi's output parsed: every cache mode's first line, the evidence
lines and the latency lines kept as printed; every line missing, extra or
in another form makes a failed run, said in small-mpi's own words."""

import unittest

from small_sweep.features.evidence import Evidence
from small_sweep.features.layout import Layout
from small_sweep.features.stonewall import Stonewall
from small_sweep.mpi_lines import parse_small_mpi, stall_notices

BANNER = "small file benchmark: 6 4096-byte files\n"
RATES = ("creat: 6 4096-byte files in  0.012000 sec = 2000.000000 KB/sec\n"
         "read: 6 4096-byte files in 0.003000 sec = 8000.000000 KB/sec\n"
         "delete: 6 files in 0.006000 sec = 1000.000000 files/sec\n")
RANKS = ("ranks creat: 2, seconds min 0.010000 median 0.011000 max "
         "0.012000, skew 1.200000\n"
         "ranks read: 2, seconds min 0.002000 median 0.002500 max "
         "0.003000, skew 1.500000\n"
         "ranks delete: 2, seconds min 0.005000 median 0.005500 max "
         "0.006000, skew 1.200000\n")
LATENCY = ("latency creat: usec min 412.3 p50 655.1 p90 803.0 p99 1520.7 "
           "p99.9 - max 12044.9\n"
           "latency read: usec min 20.0 p50 31.5 p90 40.2 p99 99.9 p99.9 - "
           "max 150.0\n"
           "latency delete: usec min 8.1 p50 9.0 p90 9.0 p99 9.0 p99.9 - "
           "max 9.0\n")
EVICTED = ("cache read: evict, 6 files, 6 pages cached before, 0 after\n"
           "cache delete: evict, 6 files, 6 pages cached before, 0 after\n")
FLUSH_PROMPT = "creating a temporary file used to flush the cache: done.\n"
IN_MEMORY = ("note: the test files are on a tmpfs, which keeps files in "
             "memory only: their pages stay cached whatever is done\n")
EVICTED_NOTHING = ("note: the flush file evicted nothing: the page cache "
                   "holds it and the test files together (--cache evict "
                   "drops the files' pages)\n")
KEPT = ("cache read: flush-file, 6 files, 6 pages cached before, 6 after\n"
        "cache delete: flush-file, 6 files, 6 pages cached before, 6 "
        "after\n")


LAYOUT = "layout: a directory per rank, 100 directories\n"
VERIFY = "verify: every file read is checked byte for byte\n"
SHIFT_NOTE = ("note: --shift 4 is a multiple of the 2 ranks: every rank "
              "reads and deletes its own files\n")
EARLIER = "note: rank.1 is not empty: files of an earlier run stay\n"
# By the limit one rank made 2 of its 3 files, the other all 3.
STONEWALL = ("stonewall creat: 30.000 sec, 5 files = 0.2 files/sec, 2 to 3 "
             "per rank, wear-out to 3 per rank in 2.116 sec\n")
CLOCK = ("clock: 3 nodes, offsets to rank 0's clock up to 0.000123 sec, "
         "known within 0.000045 sec\n")


def run(first, latency="", cache=EVICTED, head="", notes="", stonewall="",
        tail=""):
    return head + first + notes + BANNER + RATES + RANKS + stonewall + \
        latency + cache + tail


class MpiLinesTest(unittest.TestCase):

    def parse(self, stdout, mode="evict", latency=False, count=3, status=0,
              stderr=""):
        return parse_small_mpi(stdout, stderr, status, count, 4096, mode,
                               latency)

    def test_a_job_that_waited_for_its_nodes_is_not_a_failure(self):
        waited = ("srun: job 17 queued and waiting for resources\n"
                  "srun: job 17 has been allocated resources\n"
                  "srun: Job 17 step creation temporarily disabled, "
                  "retrying (Requested nodes are busy)\n"
                  "srun: Step created for job 17\n")
        phases, mpi, message = self.parse(run("cache: evict\n"),
                                          stderr=waited)
        self.assertEqual((message, mpi.ranks["creat"][0]), ("", 2))
        # Any other line fails the run, also one that speaks of the job:
        # only the notices themselves are the launcher's news.
        for line in ("srun: error: node2: task 3: Exited with exit code 1",
                     "srun: Job step aborted: Waiting up to 32 seconds for "
                     "job step to finish.",
                     "srun: error: Unable to create step for job 17: Job/step"
                     " already completing or completed",
                     "slurmstepd: error: *** JOB 17 ON node1 CANCELLED ***",
                     "srun: job 17 queued and waiting for resources, and "
                     "more",
                     "small-mpi: rank 1: stopped by SIGTERM in the read "
                     "phase, job ended"):
            with self.subTest(line):
                phases, mpi, message = self.parse(
                    run("cache: evict\n"), stderr=waited + line + "\n")
                self.assertEqual((phases, message), (None, line))

    def test_a_file_call_that_took_long_is_news_not_a_failure(self):
        stalled = ("small-mpi: rank 1: create 1055(d55/g1055) has not "
                   "returned for 10 s\n"
                   "small-mpi: rank 1: create 1055(d55/g1055) returned after "
                   "48.2 s\n"
                   "/usr/bin/small-mpi: rank 12: read 7(d7/g7.3) has not "
                   "returned for 0.5 s\n")
        phases, mpi, message = self.parse(run("cache: evict\n"),
                                          stderr=stalled)
        self.assertEqual(message, "")
        self.assertEqual(len(stall_notices(stalled)), 3)
        for line in ("small-mpi: rank 1: create 1055(d55/g1055) failed -1 5 "
                     "(Input/output error)",
                     "small-mpi: rank 1: create 1055(d55/g1055) has not "
                     "returned for 10 s, and more"):
            with self.subTest(line):
                phases, mpi, message = self.parse(
                    run("cache: evict\n"), stderr=stalled + line + "\n")
                self.assertEqual((phases, message), (None, line))

    def test_a_wait_that_took_long_is_news_not_a_failure(self):
        # small-mpi's lines of a wait among its ranks, and of the tree's
        # mkdir, as tests/mpi's WaitStallTest sees them.
        stalled = ("small-mpi: rank 0: rank 2 (node2) has not arrived for "
                   "10 s at the end of the delete phase\n"
                   "small-mpi: rank 0: the wait at the end of the delete "
                   "phase ended after 48.2 s\n"
                   "small-mpi: rank 2: ranks 0-1 (node1) have not arrived "
                   "for 1 s before the read phase\n"
                   "small-mpi: rank 1: ranks 0, 2-3 (node1), 4 (node3) have "
                   "not arrived for 0.5 s at the create phase's stonewall\n"
                   "small-mpi: rank 1: rank 0 (vm) has not arrived for 1 s "
                   "while the trees are made\n"
                   "small-mpi: rank 1: mkdir rank.1 has not returned for "
                   "1 s\n"
                   "small-mpi: rank 1: mkdir rank.1 returned after 3.0 s\n"
                   "small-mpi: rank 0: every rank has arrived, and the wait "
                   "has not ended for 10 s in the report\n"
                   "/usr/bin/small-mpi: rank 1: the wait after the create "
                   "phase ended after 3.2 s\n")
        phases, mpi, message = self.parse(run("cache: evict\n"),
                                          stderr=stalled)
        self.assertEqual(message, "")
        self.assertEqual(len(stall_notices(stalled)), 9)
        for line in ("small-mpi: rank 0: rank 2 (node2) has not arrived for "
                     "10 s somewhere else",
                     "small-mpi: rank 0: ranks 2 (node2) have not arrived "
                     "for 10 s in the report, and more",
                     "small-mpi: rank 0: the wait in the report ended "):
            with self.subTest(line):
                phases, mpi, message = self.parse(
                    run("cache: evict\n"), stderr=stalled + line + "\n")
                self.assertEqual((phases, message), (None, line))

    def test_complete_runs_keep_what_was_printed(self):
        phases, mpi, message = self.parse(run("cache: evict\n"))
        self.assertEqual(message, "")
        self.assertEqual(phases["read"], ("0.003000", "8000.000000"))
        self.assertEqual(mpi.ranks["delete"],
                         (2, "0.005000", "0.005500", "0.006000", "1.200000"))
        self.assertEqual(mpi.cache, {"read": Evidence(6, 6, 0, 0),
                                     "delete": Evidence(6, 6, 0, 0)})
        self.assertEqual(mpi.latency, {})

        cases = [
            ("warm", "cache: warm\n",
             "cache read: warm, 6 files, 6 pages cached before, 6 after\n"
             "cache delete: warm, 6 files, 6 pages cached before, 6 after\n",
             Evidence(6, 6, 6, 0)),
            ("flush-file", FLUSH_PROMPT,
             "cache read: flush-file, 6 files, 6 pages cached before, 5 "
             "after\ncache delete: flush-file, 6 files, 6 pages cached "
             "before, 5 after\n", Evidence(6, 6, 5, 0)),
            ("evict", "cache: evict\n",
             "cache read: evict, 6 files, 6 pages cached before, 0 after, "
             "2 not known\ncache delete: evict, 6 files, 6 pages cached "
             "before, 0 after, 2 not known\n", Evidence(6, 6, 0, 2)),
            ("evict", "cache: evict\n", EVICTED.replace(" 0 after", " 6 after")
             + IN_MEMORY, Evidence(6, 6, 6, 0)),
            ("flush-file", FLUSH_PROMPT, KEPT + EVICTED_NOTHING,
             Evidence(6, 6, 6, 0)),
        ]
        for mode, first, cache, evidence in cases:
            with self.subTest(mode):
                phases, mpi, message = self.parse(run(first, cache=cache),
                                                  mode)
                self.assertEqual(message, "")
                self.assertEqual(mpi.cache["delete"], evidence)

    def test_latency_lines(self):
        _, mpi, message = self.parse(run("cache: evict\n", LATENCY),
                                     latency=True)
        self.assertEqual(message, "")
        self.assertEqual(mpi.latency["creat"], {
            "min": "412.3", "p50": "655.1", "p90": "803.0", "p99": "1520.7",
            "p99.9": "", "max": "12044.9"})
        self.assertEqual(mpi.latency["delete"]["max"], "9.0")
        # From 1000 files in the phase on, p99.9 is a number.
        many = run("cache: evict\n", LATENCY.replace(" p99.9 - ",
                                                     " p99.9 1600.0 ", 1)
                   .replace("p99.9 -", "p99.9 150.0", 1)
                   .replace("p99.9 -", "p99.9 9.0"),
                   EVICTED.replace(" 6 ", " 1000 "))
        many = many.replace(" 6 ", " 1000 ")
        _, mpi, message = self.parse(many, latency=True, count=500)
        self.assertEqual(message, "")
        self.assertEqual([mpi.latency[phase]["p99.9"] for phase in
                          ("creat", "read", "delete")],
                         ["1600.0", "150.0", "9.0"])

    def test_a_run_without_files_has_no_latency(self):
        empty = ("cache: evict\nsmall file benchmark: 0 0-byte files\n"
                 "creat: 0 0-byte files in  0.000010 sec = 0.000000 KB/sec\n"
                 "read: 0 0-byte files in 0.000010 sec = 0.000000 KB/sec\n"
                 "delete: 0 files in 0.000010 sec = 0.000000 files/sec\n" +
                 "".join("ranks %s: 2, seconds min 0.000010 median 0.000010 "
                         "max 0.000010, skew 1.000000\n" % phase
                         for phase in ("creat", "read", "delete")) +
                 "".join("latency %s: usec min - p50 - p90 - p99 - p99.9 - "
                         "max -\n" % phase
                         for phase in ("creat", "read", "delete")) +
                 "cache read: evict, 0 files, 0 pages cached before, 0 "
                 "after\ncache delete: evict, 0 files, 0 pages cached "
                 "before, 0 after\n")
        phases, mpi, message = parse_small_mpi(empty, "", 0, 0, 0, "evict",
                                               True)
        self.assertEqual(message, "")
        self.assertEqual(mpi.latency["read"], dict.fromkeys(
            ("min", "p50", "p90", "p99", "p99.9", "max"), ""))
        # A phase with files has figures.
        phases, mpi, message = parse_small_mpi(
            run("cache: evict\n", LATENCY.replace("p50 655.1", "p50 -")), "",
            0, 3, 4096, "evict", True)
        self.assertIsNone(phases)

    def test_the_lines_of_layout_checks_and_clocks(self):
        first = "cache: evict\n"
        shared = LAYOUT.replace("a directory per rank", "shared")
        cases = [
            ("small-mpi before the layout line", run(first), {}, None, [],
             None, None),
            ("the default layout", run(first, head=LAYOUT), {},
             Layout("per-rank", 100, False), [], None, None),
            ("shared, 7 directories, verified",
             run(first, head=shared.replace("100", "7") + VERIFY),
             {"shared": True, "dirs": 7, "verify": True},
             Layout("shared", 7, True), [], None, None),
            ("one directory", run(first, head=LAYOUT.replace(
                "100 directories", "1 directory")), {"dirs": 1},
             Layout("per-rank", 1, False), [], None, None),
            ("a shift of every rank onto itself, files of earlier runs, "
             "the stonewall, the clocks of three nodes, a tmpfs",
             run(first, head=LAYOUT + SHIFT_NOTE, notes=EARLIER +
                 EARLIER.replace("rank.1", "rank.0"), stonewall=STONEWALL,
                 cache=EVICTED.replace(" 0 after", " 6 after"),
                 tail=CLOCK + IN_MEMORY), {"shift": 4, "with_stonewall": True},
             Layout("per-rank", 100, False),
             [EARLIER.rstrip("\n"),
              EARLIER.replace("rank.1", "rank.0").rstrip("\n")],
             Stonewall(True, "30.000", "5", "0.2", "2", "3", "2.116"),
             ("3", "0.000123", "0.000045")),
            ("a stonewall not reached, in flush-file mode, files of an "
             "earlier run in the shared directory",
             run(FLUSH_PROMPT, head=shared, notes=EARLIER.replace(
                 "rank.1", "shared"), stonewall="stonewall creat: not "
                 "reached, 6 files in 12.345 sec\n",
                 cache=EVICTED.replace("evict", "flush-file")),
             {"shared": True, "mode": "flush-file", "with_stonewall": True},
             Layout("shared", 100, False),
             [EARLIER.replace("rank.1", "shared").rstrip("\n")],
             Stonewall(reached=False), None),
        ]
        for name, stdout, options, layout, notes, stonewall, clock in cases:
            with self.subTest(name):
                options = dict(options)
                mode = options.pop("mode", "evict")
                phases, mpi, message = parse_small_mpi(
                    stdout, "", 0, 3, 4096, mode, False, **options)
                self.assertEqual(message, "")
                self.assertEqual(phases["read"], ("0.003000", "8000.000000"))
                self.assertEqual((mpi.layout, mpi.notes, mpi.stonewall,
                                  mpi.clock),
                                 (layout, notes, stonewall, clock))

    def test_the_new_lines_out_of_place_or_form_fail(self):
        first = "cache: evict\n"
        cases = [
            ("--dirs given, no layout line", run(first), {"dirs": 100},
             "output ended after 10 of 11 lines"),
            ("another number of directories", run(first, head=LAYOUT),
             {"dirs": 50}, LAYOUT.rstrip("\n")),
            ("shared asked, per rank done", run(first, head=LAYOUT),
             {"shared": True}, LAYOUT.rstrip("\n")),
            ("--verify given, not said", run(first, head=LAYOUT),
             {"verify": True}, "output ended after 11 of 12 lines"),
            ("verified, not asked", run(first, head=LAYOUT + VERIFY), {},
             VERIFY.rstrip("\n")),
            ("the layout line after the cache line",
             run(first + LAYOUT), {}, "lines out of order from: cache: "
             "evict"),
            ("a note of a shift that shifts", run(first, head=LAYOUT +
                                                  SHIFT_NOTE.replace(
                                                      "4", "3")),
             {"shift": 3}, SHIFT_NOTE.replace("4", "3").rstrip("\n")),
            ("the note of earlier files after the banner",
             run(first).replace(BANNER, BANNER + EARLIER), {},
             "lines out of order from: " + BANNER.rstrip("\n")),
            ("the clock line before the cache lines",
             run(first, stonewall=CLOCK), {},
             "lines out of order from: " + CLOCK.rstrip("\n")),
            ("a stonewall line in another form",
             run(first, stonewall=STONEWALL.replace(" sec,", "s,", 1)),
             {"with_stonewall": True},
             STONEWALL.replace(" sec,", "s,", 1).rstrip("\n")),
            ("a stonewall line not asked for", run(first,
                                                   stonewall=STONEWALL),
             {}, STONEWALL.rstrip("\n")),
        ]
        for name, stdout, options, message in cases:
            with self.subTest(name):
                phases, mpi, got = parse_small_mpi(
                    stdout, "", 0, 3, 4096, "evict", False, **options)
                self.assertEqual((phases, mpi, got), (None, None, message))

    def test_failed_runs_say_why(self):
        first = "cache: evict\n"
        cases = [
            ("a flush file where evict was asked",
             run(FLUSH_PROMPT), "evict", False, "done."),
            ("another mode's line", run("cache: warm\n"), "evict", False,
             "cache: warm"),
            ("another mode's evidence",
             run(first, cache=EVICTED.replace("evict,", "warm,")), "evict",
             False, EVICTED.replace("evict,", "warm,").replace("\n", " | ")
             .rstrip(" |")),
            ("no cache lines: a small-mpi before the modes",
             run(FLUSH_PROMPT, cache=""), "flush-file", False,
             "output ended after 8 of 10 lines"),
            ("delete's evidence missing",
             run(first, cache=EVICTED.split("\n")[0] + "\n"), "evict",
             False, "output ended after 9 of 10 lines"),
            ("the files of another run",
             run(first, cache=EVICTED.replace(" 6 files", " 3 files")),
             "evict", False, EVICTED.replace(" 6 files", " 3 files")
             .replace("\n", " | ").rstrip(" |")),
            ("0 not known is never printed",
             run(first, cache=EVICTED.replace(" 0 after", " 0 after, 0 not "
                                              "known", 1)), "evict", False,
             "cache read: evict, 6 files, 6 pages cached before, 0 after, 0 "
             "not known"),
            ("more files not known than files",
             run(first, cache=EVICTED.replace(" 0 after", " 0 after, 7 not "
                                              "known", 1)), "evict", False,
             "more files not known than files: cache read: evict, 6 files, "
             "6 pages cached before, 0 after, 7 not known"),
            ("a page count that is not a count",
             run(first, cache=EVICTED.replace("0 after", "-1 after", 1)),
             "evict", False,
             "cache read: evict, 6 files, 6 pages cached before, -1 after"),
            ("latency asked, not printed", run(first), "evict", True,
             "output ended after 10 of 13 lines"),
            ("latency printed, not asked", run(first, LATENCY), "evict",
             False, LATENCY.replace("\n", " | ").rstrip(" |")),
            ("p99.9 below 1000 files",
             run(first, LATENCY.replace("p99.9 -", "p99.9 1600.0", 1)),
             "evict", True, "latency creat: usec min 412.3 p50 655.1 p90 "
             "803.0 p99 1520.7 p99.9 1600.0 max 12044.9"),
            ("two decimals",
             run(first, LATENCY.replace("655.1", "655.12")), "evict", True,
             "latency creat: usec min 412.3 p50 655.12 p90 803.0 p99 1520.7 "
             "p99.9 - max 12044.9"),
            ("percentiles out of order",
             run(first, LATENCY.replace("p90 40.2", "p90 30.2")), "evict",
             True, "percentiles out of order: latency read: usec min 20.0 "
             "p50 31.5 p90 30.2 p99 99.9 p99.9 - max 150.0"),
            ("killed after the ranks", run(first, cache=""), "evict", False,
             "output ended after 8 of 10 lines | (killed by SIGKILL)"),
            ("the note on a tmpfs in warm mode, which drops nothing",
             run("cache: warm\n", cache=EVICTED.replace("evict", "warm") +
                 IN_MEMORY), "warm", False, IN_MEMORY.rstrip("\n")),
            ("the note before the cache lines",
             run(first, cache=IN_MEMORY + EVICTED), "evict", False,
             IN_MEMORY.rstrip("\n")),
            ("the flush file's note in evict mode",
             run(first, cache=EVICTED + EVICTED_NOTHING), "evict", False,
             EVICTED_NOTHING.rstrip("\n")),
            ("the flush file's note and the tmpfs note together",
             run(FLUSH_PROMPT, cache=KEPT + IN_MEMORY + EVICTED_NOTHING),
             "flush-file", False, IN_MEMORY.rstrip("\n")),
            ("the flush file's note before the cache lines",
             run(FLUSH_PROMPT, cache=EVICTED_NOTHING + KEPT), "flush-file",
             False, EVICTED_NOTHING.rstrip("\n")),
            ("a banner at most the count, without --stonewall",
             run(first).replace("benchmark: 6", "benchmark: at most 6"),
             "evict", False, "small file benchmark: at most 6 4096-byte "
             "files"),
            ("a rank's failure", first + BANNER +
             "small-mpi: rank 1: create 3(d3/g3) failed -1 28\n", "evict",
             False, "small-mpi: rank 1: create 3(d3/g3) failed -1 28 (No "
             "space left on device) | (exit status 1)"),
        ]
        for name, stdout, mode, latency, message in cases:
            with self.subTest(name):
                status = -9 if "killed" in name else \
                    1 if "failure" in name else 0
                phases, mpi, got = self.parse(stdout, mode, latency,
                                              status=status)
                self.assertEqual((phases, mpi), (None, None))
                self.assertEqual(got, message)


if __name__ == "__main__":
    unittest.main()
