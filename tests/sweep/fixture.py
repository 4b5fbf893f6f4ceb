"""What the sweep tool's tests share: where the built command and small
are, the package imported from beside the command (so the tests import the
modules that run), and a scratch directory per test.

The ctest entries give SMALL_SWEEP (the small-sweep of the build tree) and
SMALL_BINARY (the built small)."""

import csv
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SWEEP = os.environ.get("SMALL_SWEEP") or os.path.join(
    HERE, "..", "..", "tools", "small-sweep")
SMALL = os.environ.get("SMALL_BINARY", "")
sys.path.insert(0, os.path.dirname(os.path.realpath(SWEEP)))

PROMPT = "creating a temporary file used to flush the cache: "
HEAD = PROMPT + "done.\nsmall file benchmark: 3 100-byte files\n"
CREAT = "creat: 3 100-byte files in  2.678201 sec = 0.112015 KB/sec\n"
READ = "read: 3 100-byte files in 0.000749 sec = 400.534045 KB/sec\n"
DELETE = "delete: 3 files in 0.001238 sec = 2423.263328 files/sec\n"
COMPLETE_RUN = HEAD + CREAT + READ + DELETE


class Scratch(unittest.TestCase):
    """A scratch directory per test, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sweep-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def run_sweep(self, *args, **kwargs):
        return subprocess.run([SWEEP] + list(args), capture_output=True,
                              text=True, cwd=self.dir, **kwargs)

    def read_csv(self, name):
        with open(name, newline="") as stream:
            return list(csv.DictReader(stream))


def needs_small(test):
    return unittest.skipUnless(
        SMALL and os.access(SMALL, os.X_OK),
        "SMALL_BINARY does not name the built small")(test)


def main(names):
    """Runs the named tests (module.Class or module.Class.test); the exit
    status is 77, ctest's skip, when every test run was skipped."""
    suite = unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromName(name) for name in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped and len(result.skipped) == result.testsRun:
        return 77
    return 0
