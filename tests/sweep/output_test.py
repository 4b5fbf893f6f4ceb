"""small's output parsed: a complete run's texts kept as printed, every
failure described in small's own words. The outputs are those of real runs
of small 3 100, the failures made with strace fault injection."""

import unittest

from fixture import CREAT, DELETE, HEAD, PROMPT, READ
from small_sweep import output

NOSPACE = ("./small: failed to create temporary file used to flush the cache."
           " Make sure you have 1G free in this file system")


class ParseTest(unittest.TestCase):

    def test_complete_run_keeps_the_printed_texts(self):
        phases, message = output.parse_run(HEAD + CREAT + READ + DELETE, "",
                                           0, 3, 100)
        self.assertEqual(message, "")
        self.assertEqual(phases, {"creat": ("2.678201", "0.112015"),
                                  "read": ("0.000749", "400.534045"),
                                  "delete": ("0.001238", "2423.263328")})

    def test_rates_printf_gives_for_a_zero_interval(self):
        printed = (PROMPT + "done.\nsmall file benchmark: 1 0-byte files\n"
                   "creat: 1 0-byte files in  0.000012 sec = 0.000000 KB/sec\n"
                   "read: 1 0-byte files in 0.000000 sec = nan KB/sec\n"
                   "delete: 1 files in 0.000000 sec = inf files/sec\n")
        phases, _ = output.parse_run(printed, "", 0, 1, 0)
        self.assertEqual(phases["read"], ("0.000000", "nan"))
        self.assertEqual(phases["delete"], ("0.000000", "inf"))

    def test_failed_runs_carry_smalls_own_message(self):
        cases = [
            ("flush file cannot be made", PROMPT + NOSPACE, "", 1,
             NOSPACE + " | (exit status 1)"),
            ("flush file write fails", PROMPT + NOSPACE +
             " (No space left on device)", "", 1,
             NOSPACE + " (No space left on device) | (exit status 1)"),
            # An errno gets the system's text after it.
            ("create fails", HEAD + "./small: create 1(d1/g1) failed -1 28\n",
             "", 1, "./small: create 1(d1/g1) failed -1 28 (No space left "
             "on device) | (exit status 1)"),
            ("write fails", HEAD + "./small: write failed -1 5\n", "", 1,
             "./small: write failed -1 5 (Input/output error) | (exit "
             "status 1)"),
            ("short write, errno 0", HEAD + "./small: write failed 12 0\n",
             "", 1, "./small: write failed 12 0 | (exit status 1)"),
            ("errno already told", HEAD + "small-mpi: write failed -1 28 "
             "(No space left on device)\n", "", 1, "small-mpi: write failed "
             "-1 28 (No space left on device) | (exit status 1)"),
            ("on standard error", "", "rank 2: small-mpi: read failed -1 "
             "5\n", 1, "rank 2: small-mpi: read failed -1 5 (Input/output "
             "error) | (exit status 1)"),
            ("flush pass cannot open", HEAD + CREAT + "./small: failed to "
             "open the temporary file I use to flush the cache\n", "", 1,
             "./small: failed to open the temporary file I use to flush the "
             "cache | (exit status 1)"),
            ("open fails", HEAD + CREAT + "./small: open 1 failed -1 2\n", "",
             1, "./small: open 1 failed -1 2 (No such file or directory) | "
             "(exit status 1)"),
            ("unlink fails", HEAD + CREAT + READ +
             "./small: unlink failed -1\n", "", 1,
             "./small: unlink failed -1 | (exit status 1)"),
            ("fsync failure passed over, status 0", HEAD +
             "./small: fsync failed: Input/output error\n" + CREAT + READ +
             DELETE, "", 0, "./small: fsync failed: Input/output error"),
            ("standard output lost", "", "small: cannot write standard "
             "output\n", 1, "small: cannot write standard output | "
             "(exit status 1)"),
            ("usage", "./small: <num files> <file size (in bytes)>\n", "", 1,
             "./small: <num files> <file size (in bytes)> | "
             "(exit status 1)"),
            ("killed while reading", HEAD + CREAT, "", -9,
             "output ended after 3 of 5 lines | (killed by SIGKILL)"),
            ("delete line missing, status 0", HEAD + CREAT + READ, "", 0,
             "output ended after 4 of 5 lines"),
            ("trailing junk", HEAD + CREAT + READ + DELETE + "junk\n", "", 0,
             "junk"),
            ("no line end after the last line", HEAD + CREAT + READ +
             DELETE.rstrip("\n"), "", 0, "unexpected output"),
            ("another run's banner", HEAD.replace("3 100", "30 100") + CREAT +
             READ + DELETE, "", 0,
             "small file benchmark: 30 100-byte files"),
            ("a rate that is not printf's", HEAD + CREAT + READ +
             DELETE.replace("2423.263328", "2423.26"), "", 0,
             DELETE.replace("2423.263328", "2423.26").rstrip("\n")),
        ]
        for name, stdout, stderr, status, message in cases:
            with self.subTest(name):
                phases, got = output.parse_run(stdout, stderr, status, 3, 100)
                self.assertIsNone(phases)
                self.assertEqual(got, message)
