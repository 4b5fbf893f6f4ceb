"""The merge of several hosts' raw.csv files, on files written by hand."""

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
            raw_row("b", 100, 4096, "delete", "0.400000", "250.000000")])
        result = self.run_sweep("merge", "--out", "merged.csv", a, b)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(self.read_csv(self.path("merged.csv")), [
            {"count": "100", "size": "4096", "phase": "creat",
             "unit": "KB/sec", "hosts": "2", "sum_rate": "253.600000",
             "aggregate_rate": "200.000000", "slowest_host": "b",
             "slowest_seconds": "4.096000", "fastest_seconds": "3.000000",
             "skew": "1.365", "flags": "runs<6:a runs<6:b"},
            {"count": "100", "size": "4096", "phase": "delete",
             "unit": "files/sec", "hosts": "2", "sum_rate": "450.000000",
             "aggregate_rate": "400.000000", "slowest_host": "a",
             "slowest_seconds": "0.500000", "fastest_seconds": "0.400000",
             "skew": "1.250", "flags": "runs<6:a runs<6:b"},
            {"count": "200", "size": "0", "phase": "delete",
             "unit": "files/sec", "hosts": "1", "sum_rate": "200.000000",
             "aggregate_rate": "200.000000", "slowest_host": "a",
             "slowest_seconds": "1.000000", "fastest_seconds": "1.000000",
             "skew": "1.000", "flags": "missing:b runs<6:a"}])
        self.assertTrue(result.stdout.startswith("hosts: a b\n"))

    def test_refusals(self):
        a = self.write_raw("a.csv", [
            raw_row("a", 1, 0, "delete", "1.000000", "1.000000")])
        again = self.write_raw("again.csv", [
            raw_row("a", 1, 0, "delete", "1.000000", "1.000000")])
        with open(self.path("other.csv"), "w") as stream:
            stream.write("x,y\n1,2\n")
        cases = [
            ([a, again], "small-sweep: host a is in both %s and %s; give "
             "each client its own --host\n" % (a, again)),
            ([a, self.path("other.csv")], "small-sweep: %s: not a raw.csv of "
             "small-sweep (its header is not %s)\n" %
             (self.path("other.csv"), ",".join(results.RAW_FIELDS))),
            ([a, self.path("none.csv")], "small-sweep: cannot read %s: No "
             "such file or directory\n" % self.path("none.csv")),
        ]
        for files, message in cases:
            with self.subTest(files=files):
                result = self.run_sweep("merge", *files)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, message))
