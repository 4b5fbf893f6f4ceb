"""The merge of several hosts' raw.csv files, on files written by hand."""

import json
import os

from fixture import Scratch
from rows import raw_row
from small_sweep import results


class MergeTest(Scratch):

    def write_raw(self, name, rows):
        results.write_csv(self.path(name), results.RAW_FIELDS, rows)
        return self.path(name)

    def test_merge_of_two_hosts(self):
        a = self.write_raw("a.csv", [
            raw_row("a", 100, 4096, "creat", "2.000000", "204.800000"),
            raw_row("a", 100, 4096, "creat", "4.000000", "102.400000", run=2),
            raw_row("a", 100, 4096, "creat", "", "", "failed", run=3),
            raw_row("a", 100, 4096, "delete", "0.500000", "200.000000"),
            raw_row("a", 200, 0, "delete", "1.000000", "200.000000")])
        b = self.write_raw("b.csv", [
            raw_row("b", 100, 4096, "creat", "4.096000", "100.000000"),
            raw_row("b", 100, 4096, "delete", "0.400000", "250.000000"),
            raw_row("b", 200, 0, "delete", "", "", "failed")])
        result = self.run_sweep("merge", "--out", "merged.csv", a, b)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(self.read_csv(self.path("merged.csv")), [
            {"count": "100", "size": "4096", "phase": "creat",
             "unit": "KB/sec", "hosts": "2", "sum_rate": "253.600000",
             "aggregate_rate": "200.000000",
             "sum_files_per_sec": "61.914062",
             "aggregate_files_per_sec": "48.828125", "slowest_host": "b",
             "slowest_seconds": "4.096000", "fastest_seconds": "3.000000",
             "skew": "1.365", "flags": "runs<6:a runs<6:b"},
            {"count": "100", "size": "4096", "phase": "delete",
             "unit": "files/sec", "hosts": "2", "sum_rate": "450.000000",
             "aggregate_rate": "400.000000",
             "sum_files_per_sec": "450.000000",
             "aggregate_files_per_sec": "400.000000", "slowest_host": "a",
             "slowest_seconds": "0.500000", "fastest_seconds": "0.400000",
             "skew": "1.250", "flags": "runs<6:a runs<6:b"},
            {"count": "200", "size": "0", "phase": "delete",
             "unit": "files/sec", "hosts": "1", "sum_rate": "200.000000",
             "aggregate_rate": "200.000000",
             "sum_files_per_sec": "200.000000",
             "aggregate_files_per_sec": "200.000000", "slowest_host": "a",
             "slowest_seconds": "1.000000", "fastest_seconds": "1.000000",
             "skew": "1.000", "flags": "missing:b runs<6:a"}])
        self.assertEqual(result.stdout, """\
hosts: a b
count  size   phase  hosts  files/s  KB/s  sum files/s  slowest   skew  flags
  100  4096   creat      2     48.8   200         61.9        b  1.365  \
runs<6:a runs<6:b
  100  4096  delete      2      400     -          450        a  1.250  \
runs<6:a runs<6:b
  200     0  delete      1      200     -          200        a  1.000  \
missing:b runs<6:a
""")

    def test_raw_csv_of_small_sweep_1_0_is_read(self):
        # Its ten fields; files/sec comes from the count and the seconds.
        with open(self.path("old.csv"), "w") as stream:
            stream.write("host,run,count,size,phase,seconds,rate,unit,status,"
                         "message\n"
                         "old,1,100,0,creat,0.500000,0.000000,KB/sec,ok,\n")
        result = self.run_sweep("merge", "--out", "merged.csv", "old.csv")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        merged = self.read_csv(self.path("merged.csv"))
        self.assertEqual([(row["phase"], row["aggregate_files_per_sec"])
                          for row in merged], [("creat", "200.000000")])

    def test_refusals(self):
        a = self.write_raw("a.csv", [
            raw_row("a", 1, 0, "delete", "1.000000", "1.000000")])
        again = self.write_raw("again.csv", [
            raw_row("a", 1, 0, "delete", "1.000000", "1.000000")])
        header = ",".join(results.RAW_FIELDS) + "\n"
        files = {
            "other.csv": b"x,y\n1,2\n",
            "binary.csv": bytes(range(256)),
            "short.csv": (header + "a,1,1,1,0,delete\n").encode(),
            "long.csv": (header + ",".join(raw_row(
                "a", 1, 0, "delete", "1.000000", "1.000000").values()) +
                ",extra\n").encode(),
            "header-only.csv": header.encode(),
            "bad-phase.csv": (header + header.replace(
                "host,run,order,count,size,phase",
                "a,1,1,1,0,write")).encode(),
        }
        for name, content in files.items():
            with open(self.path(name), "wb") as stream:
                stream.write(content)
        with open(self.path("taken.csv"), "w") as stream:
            stream.write("an earlier merge\n")
        fields = len(results.RAW_FIELDS)
        cases = [
            ([a, again], "small-sweep: host a is in both %s and %s; give "
             "each client its own --host\n" % (a, again)),
            ([a, "other.csv"], "small-sweep: other.csv: not a raw.csv of "
             "small-sweep (its header is not %s)\n" %
             ",".join(results.RAW_FIELDS)),
            ([a, "none.csv"], "small-sweep: cannot read none.csv: No such "
             "file or directory\n"),
            (["binary.csv"], "small-sweep: binary.csv: not a text file\n"),
            (["short.csv"], "small-sweep: short.csv:2: a row of 6 fields, "
             "where the header has %d\n" % fields),
            (["long.csv"], "small-sweep: long.csv:2: a row of %d fields, "
             "where the header has %d\n" % (fields + 1, fields)),
            (["header-only.csv"], "small-sweep: header-only.csv: holds no "
             "runs\n"),
            (["bad-phase.csv"], "small-sweep: bad-phase.csv:2: not a row of "
             "small-sweep's raw.csv\n"),
            (["--out", "taken.csv", a], "small-sweep: taken.csv already "
             "exists; give another --out\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_sweep("merge", *args)
                self.assertEqual((result.returncode, result.stdout,
                                  result.stderr), (1, "", message))
        with open(self.path("taken.csv")) as stream:
            self.assertEqual(stream.read(), "an earlier merge\n")

    def test_sweeps_of_small_mpi_are_not_merged(self):
        # Told by the ranks, by small-mpi's cache modes, or, for a warm
        # sweep whose runs all failed, by its environment.json alone.
        os.mkdir(self.path("failed"))
        failed = self.write_raw("failed/raw.csv", [raw_row(
            "b", 1, 0, "delete", "", "", "failed", cache="warm")])
        with open(self.path("failed", "environment.json"), "w") as stream:
            json.dump({"format": 1, "sweep": {"mpi": {
                "launcher": "mpirun -np 4", "ranks": 4}}}, stream)
        cases = [
            ("ranks", self.write_raw("ranks.csv", [raw_row(
                "b", 1, 0, "delete", "1.000000", "1.000000", ranks="4",
                cache="warm")])),
            ("evict", self.write_raw("evict.csv", [raw_row(
                "b", 1, 0, "delete", "", "", "failed", cache="evict")])),
            ("environment", failed),
        ]
        small = self.write_raw("a.csv", [
            raw_row("a", 1, 0, "delete", "1.000000", "1.000000",
                    cache="warm")])
        for name, path in cases:
            with self.subTest(name):
                result = self.run_sweep("merge", small, path)
                self.assertEqual((result.returncode, result.stdout,
                                  result.stderr), (1, "", (
                    "small-sweep: %s holds runs of small-mpi, which merge "
                    "does not add up: each is one job over all its ranks "
                    "and nodes, its rates the whole job's already; run one "
                    "sweep with all the ranks, or compare two with "
                    "'small-sweep compare'\n" % path)))
