"""merge refuses raw.csv files of hosts that did not run the same sweep at
the same time; on files written by the test."""

import json
import os

from fixture import Scratch
from rows import raw_row
from small_sweep import results


def runs(host, start, end, points=((100, 0),), cache="warm", limit=""):
    """Rows of one run per point, all between start and end (times of
    day on one date)."""
    return [raw_row(host, count, size, phase, "1.000000", "100.000000",
                    start="2026-12-20T%s.000Z" % start,
                    end="2026-12-20T%s.000Z" % end, cache=cache,
                    cache_limit=limit)
            for count, size in points for phase in ("creat", "read",
                                                    "delete")]


class MergeTogetherTest(Scratch):

    def write_raw(self, name, rows, sweep=None):
        os.mkdir(self.path(name))
        results.write_csv(self.path(name, "raw.csv"), results.RAW_FIELDS,
                          rows)
        if sweep is not None:
            with open(self.path(name, "environment.json"), "w") as stream:
                json.dump({"format": 1, "sweep": sweep}, stream)
        return os.path.join(name, "raw.csv")

    def test_hosts_that_ran_apart_or_another_sweep_are_refused(self):
        a = self.write_raw("a", runs("a", "10:00:00", "10:05:00"))
        cases = [
            ("after the other ended", runs("b", "10:05:00", "10:09:00"),
             None, "small-sweep: host b ran from 2026-12-20T10:05:00.000Z "
             "to 2026-12-20T10:09:00.000Z, after host a had ended "
             "(2026-12-20T10:00:00.000Z to 2026-12-20T10:05:00.000Z): merge "
             "adds up hosts that ran at the same time (give them a common "
             "--start-at)\n"),
            ("another cache mode", runs("b", "10:01:00", "10:04:00",
                                        cache="cold", limit="536870912"),
             None, "small-sweep: host b ran cold (limit 536870912 bytes), "
             "host a warm: merge adds up hosts whose runs read alike\n"),
            ("another grid", runs("b", "10:01:00", "10:04:00",
                                  points=((100, 0), (100, 4096))),
             None, "small-sweep: host b swept --counts 100 --sizes 0,4096, "
             "host a --counts 100 --sizes 0: merge adds up hosts that ran "
             "the same sweep\n"),
            # A stopped sweep holds only some of its points: its grid is
            # the one it recorded.
            ("another recorded grid", runs("b", "10:01:00", "10:04:00"),
             {"counts": [100, 1000], "sizes": [0]},
             "small-sweep: host b swept --counts 100,1000 --sizes 0, host a "
             "--counts 100 --sizes 0: merge adds up hosts that ran the same "
             "sweep\n"),
        ]
        for number, (name, rows, sweep, message) in enumerate(cases):
            with self.subTest(name):
                b = self.write_raw("b%d" % number, rows, sweep)
                result = self.run_sweep("merge", "--out", "m.csv", a, b)
                self.assertEqual((result.returncode, result.stdout,
                                  result.stderr), (1, "", message))
                self.assertFalse(os.path.exists(self.path("m.csv")))

    def test_hosts_that_overlapped_are_merged(self):
        # b began before a ended; c, stopped early, recorded a's grid.
        a = self.write_raw("a", runs("a", "10:00:00", "10:05:00"))
        b = self.write_raw("b", runs("b", "10:04:59", "10:06:00"))
        c = self.write_raw("c", runs("c", "09:59:00", "10:05:00"),
                           {"counts": [100], "sizes": [0]})
        result = self.run_sweep("merge", "--out", "m.csv", a, b, c)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        merged = self.read_csv(self.path("m.csv"))
        self.assertEqual([(row["phase"], row["hosts"]) for row in merged],
                         [("creat", "3"), ("read", "3"), ("delete", "3")])
        with open(self.path("m.csv"), "rb") as stream:
            self.assertNotIn(b"\r", stream.read())
