"""The results of small-sweep 1.1, 1.2 and 1.3, as those versions wrote
them (old/NAME: a tiny sweep of small and one of small-mpi by each, their
raw.csv, environment.json and timelines, the paths of the machine they ran
on made neutral): read by report, compared and resumed, each exactly as
this small-sweep did it when they were made (old/expected).

    SMALL_SWEEP_WRITE_EXPECTED=1 run.py old_sweeps_test.OldSweepsTest

writes old/expected anew from what this small-sweep does; the difference
is then a change of what it prints or writes, to be read before it is
committed."""

import csv
import io
import json
import os
import shutil
import unittest

from fixture import HERE, Scratch
from small_sweep.machine import describe, file_system_type
from small_sweep.results import SCHEMA

OLD = os.path.join(HERE, "old")
EXPECTED = os.path.join(OLD, "expected")
WRITE = bool(os.environ.get("SMALL_SWEEP_WRITE_EXPECTED"))
SWEEPS = ("1.1-small", "1.2-small", "1.3-small", "1.1-mpi", "1.2-mpi",
          "1.3-mpi")
# Each version's sweep of small against 1.3's; small-mpi's of 1.1 against
# 1.2's (1.3's ran another count), and 1.3's against itself, whose
# stonewall and latency rows only it has.
COMPARED = (("1.1-small", "1.3-small"), ("1.2-small", "1.3-small"),
            ("1.1-mpi", "1.2-mpi"), ("1.3-mpi", "1.3-mpi"))
STAND_IN_MPI = os.path.join(HERE, "small_mpi_stand_in.py")
# small's lines for its count and size, at once.
STAND_IN_SMALL = """#!/bin/sh
printf 'creating a temporary file used to flush the cache: done.\\n'
printf 'small file benchmark: %d %d-byte files\\n' "$1" "$2"
printf 'creat: %d %d-byte files in  0.002000 sec = 150.000000 KB/sec\\n' \
  "$1" "$2"
printf 'read: %d %d-byte files in 0.000500 sec = 600.000000 KB/sec\\n' \
  "$1" "$2"
printf 'delete: %d files in 0.001000 sec = 5000.000000 files/sec\\n' "$1"
"""

try:
    import scipy  # noqa: F401
    HAVE_SCIPY = True
except ImportError:
    HAVE_SCIPY = False


class OldSweepsTest(Scratch):

    def copy(self, name, to=None):
        """A copy of an old sweep's results in the scratch directory."""
        path = self.path(to or name)
        shutil.copytree(os.path.join(OLD, name), path)
        return path

    def expect(self, name, text):
        """text is old/expected/name, or is written there."""
        path = os.path.join(EXPECTED, name)
        if WRITE:
            os.makedirs(EXPECTED, exist_ok=True)
            with open(path, "w") as stream:
                stream.write(text)
            return
        with open(path) as stream:
            self.assertEqual(text, stream.read(), name)

    def expect_file(self, name, path):
        with open(path) as stream:
            self.expect(name, stream.read())

    def outcome(self, result):
        """What a run of small-sweep said and how it ended, paths of this
        test made neutral."""
        text = "status %d\n--- stdout\n%s--- stderr\n%s" % (
            result.returncode, result.stdout, result.stderr)
        return text.replace(os.path.realpath(self.dir), "TEST").replace(
            self.dir, "TEST")

    def test_read_by_report(self):
        for name in SWEEPS:
            with self.subTest(name):
                sweep = self.copy(name)
                result = self.run_sweep("report", "--no-chart", name)
                self.expect(name + ".report", self.outcome(result))
                self.expect_file(name + ".summary.csv",
                                 os.path.join(sweep, "summary.csv"))
                self.expect_file(name + ".report.html",
                                 os.path.join(sweep, "report.html"))

    @unittest.skipUnless(HAVE_SCIPY,
                         "SciPy is not installed (Debian: python3-scipy)")
    def test_compared(self):
        for base, new in COMPARED:
            with self.subTest(base=base, new=new):
                self.copy(base, "base")
                self.copy(new, "new")
                result = self.run_sweep("compare", "--out", "compare.csv",
                                        "--html", "compare.html", "base",
                                        "new")
                stem = "compare-%s-%s" % (base, new)
                self.expect(stem + ".txt", self.outcome(result))
                self.expect_file(stem + ".csv", self.path("compare.csv"))
                self.expect_file(stem + ".html", self.path("compare.html"))
                for made in ("base", "new", "compare.csv", "compare.html"):
                    shutil.rmtree(self.path(made), True)
                    if os.path.exists(self.path(made)):
                        os.remove(self.path(made))

    def stopped(self, name):
        """The sweep as if stopped before its last run, to be resumed by a
        stand-in of its program, here, on this machine's file system."""
        out = self.copy(name, "out")
        raw = os.path.join(out, "raw.csv")
        with open(raw, newline="") as stream:
            text = stream.read()
        rows = list(csv.DictReader(io.StringIO(text)))
        last = max(int(row["order"]) for row in rows)
        lines = text.splitlines(True)
        with open(raw, "w", newline="") as stream:
            stream.write(lines[0])
            stream.writelines(line for line, row in zip(lines[1:], rows)
                              if int(row["order"]) != last)
        os.mkdir(self.path("fs"))
        path = os.path.join(out, "environment.json")
        with open(path) as stream:
            environment = json.load(stream)
        sweep = environment["sweep"]
        sweep["dir"] = os.path.realpath(self.path("fs"))
        environment["machine"]["file_system"] = describe(
            self.path("fs"))["file_system"]
        if sweep.get("mpi"):
            sweep["small"] = STAND_IN_MPI
            sweep["mpi"]["launcher"] = "env"
        else:
            sweep["small"] = self.path("small")
            with open(sweep["small"], "w") as stream:
                stream.write(STAND_IN_SMALL)
            os.chmod(sweep["small"], 0o755)
        with open(path, "w") as stream:
            json.dump(environment, stream)
        return out

    def test_resumed(self):
        in_memory = file_system_type(self.dir) in ("tmpfs", "ramfs")
        for name in SWEEPS:
            with self.subTest(name):
                if in_memory and name.endswith("-mpi"):
                    # Its plan would say its evict mode is not cold.
                    self.skipTest("the scratch directory is on a %s" %
                                  file_system_type(self.dir))
                out = self.stopped(name)
                result = self.run_sweep("--resume", "out", "--no-chart")
                text = self.outcome(result).replace(
                    STAND_IN_MPI, "STAND_IN").replace(
                    "(%s)" % file_system_type(self.path("fs")), "(FS)")
                self.expect(name + ".resume", text)
                # A resumed sweep's raw.csv is rewritten in the current
                # schema, which its environment.json then records.
                with open(os.path.join(out, "environment.json")) as stream:
                    self.assertEqual(json.load(stream).get("raw_schema"),
                                     SCHEMA if result.returncode == 0
                                     else None)
                with open(os.path.join(out, "raw.csv"), newline="") as stream:
                    rows = list(csv.DictReader(stream))
                    fields = list(rows[0])
                last = max(int(row["order"]) for row in rows)
                for row in rows:
                    if int(row["order"]) == last:
                        row.update(start="START", end="END")
                resumed = io.StringIO()
                writer = csv.DictWriter(resumed, fieldnames=fields,
                                        lineterminator="\n")
                writer.writeheader()
                writer.writerows(rows)
                self.expect(name + ".resumed.csv", resumed.getvalue())
                shutil.rmtree(out)
                shutil.rmtree(self.path("fs"))
                if os.path.exists(self.path("small")):
                    os.remove(self.path("small"))
