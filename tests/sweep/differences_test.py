"""What compare tells beyond the rates: every recorded field of the two
sweeps that differs, and a geometric mean that shows no change where none
of its points does; on files written by the test."""

import copy
import unittest

from compare_test import EXT4, ComparingTest, environment, point, steps
from significance_test import significance


def mpi_environment(**mpi):
    recorded = environment(EXT4, "warm")
    recorded["cache"] = {"mode": "warm", "reason": "with --mpi, ranks may "
                         "run on other nodes"}
    recorded["sweep"].update(
        counts=[100], sizes=[0, 4096], repeat=6, dir="/mnt/gluster",
        small="/usr/bin/small-mpi", command=["small-sweep", "--out", "a"],
        started="2026-12-20T10:00:00.000Z", ended="2026-12-20T10:30:00.000Z",
        mpi=dict({"launcher": "srun -n 8", "ranks": 8, "shift": 1}, **mpi))
    return recorded


@unittest.skipIf(significance is None,
                 "SciPy is not installed (Debian: python3-scipy)")
class EnvironmentDifferenceTest(ComparingTest):

    def preamble(self, base_environment, new_environment, case):
        """The lines before the table, but the two naming the sides and
        the warning that one run a side is too few for the test."""
        names = ("a%d" % case, "b%d" % case)
        self.write_sweep(names[0], point(10, 0, "delete", [1.0]),
                         base_environment)
        self.write_sweep(names[1], point(10, 0, "delete", [2.0]),
                         new_environment)
        result = self.run_compare(*names)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.split("\n\n")[0].splitlines()[2:]
        self.assertEqual(lines[-1], "warning: 1 against 1 run give p >= "
                         "1.000, never below 0.05: 1 row untested")
        return lines[:-1]

    def test_every_field_of_the_sweep_its_launcher_and_cache(self):
        base = mpi_environment()
        changed = [
            ("shift and flush dir", mpi_environment(
                shift=2, flush_dir="/tmp/flush"),
             ["flush dir: (none) → /tmp/flush", "shift: 1 → 2"]),
            ("ranks and launcher", mpi_environment(
                launcher="srun -n 16", ranks=16),
             ["launcher: srun -n 8 → srun -n 16", "ranks: 8 → 16"]),
            ("a field the launcher gained", mpi_environment(
                cache="evict"), ["mpi cache: (none) → evict"]),
            # A sweep before the layout options ran a directory per rank,
            # 100 directories, unchecked: the same as one that says so.
            ("the layout as before", mpi_environment(
                layout="per-rank", dirs=100, verify=False),
             ["no difference in what the two record"]),
            ("the layout", mpi_environment(layout="shared", dirs=1,
                                           verify=True),
             ["dirs: 100 → 1", "layout: per-rank → shared",
              "verify: False → True"]),
        ]
        sweep_fields = copy.deepcopy(base)
        sweep_fields["sweep"].update(
            counts=[100, 1000], sizes=[4096], repeat=3, seed=2,
            dir="/mnt/other", small="/opt/small-mpi")
        changed.append(("the grid and where", sweep_fields, [
            "counts: 100 → 100,1000", "dir: /mnt/gluster → /mnt/other",
            "repeat: 6 → 3", "seed: 1 → 2", "sizes: 0,4096 → 4096",
            "small: /usr/bin/small-mpi → /opt/small-mpi"]))
        reason = copy.deepcopy(base)
        reason["cache"]["reason"] = "as asked with --cache warm"
        changed.append(("why warm", reason, [
            "cache reason: with --mpi, ranks may run on other nodes → as "
            "asked with --cache warm"]))
        # When and how each was started differs between any two sweeps.
        timing = copy.deepcopy(base)
        timing["sweep"].update(command=["small-sweep", "--out", "b"],
                               started="2026-12-21T10:00:00.000Z",
                               ended="2026-12-21T11:00:00.000Z",
                               resumed=["2026-12-21T10:40:00.000Z"])
        changed.append(("only the times", timing,
                        ["no difference in what the two record"]))
        for case, (name, new, lines) in enumerate(changed):
            with self.subTest(name):
                self.assertEqual(self.preamble(base, new, case), lines)


@unittest.skipIf(significance is None,
                 "SciPy is not installed (Debian: python3-scipy)")
class GeomeanTest(ComparingTest):

    def test_no_change_shown_where_no_point_changed(self):
        # An A/A comparison: the medians differ by chance, the runs
        # interleave, and the geomean of the medians moves by 20 %.
        base = point(10, 100, "creat", steps(10, 1)) + \
            point(10, 200, "creat", steps(14, 1))
        new = point(10, 100, "creat", steps(11, 1)) + \
            point(10, 200, "creat", steps(12, 1))
        moved = base + point(10, 400, "creat", steps(10, 1))
        moved_new = new + point(10, 400, "creat", steps(30, 1))
        cases = [("a/a", base, new, "~", "no"),
                 ("one point moved", moved, moved_new, "+35.1%", "yes")]
        for name, base_rows, new_rows, change, significant in cases:
            with self.subTest(name):
                self.write_sweep("a-" + name[0], base_rows)
                self.write_sweep("b-" + name[0], new_rows)
                out = self.path(name[0] + ".csv")
                result = self.run_compare("--out", out, "a-" + name[0],
                                          "b-" + name[0])
                self.assertEqual((result.returncode, result.stderr),
                                 (0, ""))
                lines = result.stdout.splitlines()
                geomean = [line for line in lines
                           if line.startswith("geomean")]
                self.assertEqual(len(geomean), 1, lines)
                self.assertEqual(geomean[0].split()[-1], change)
                note = ("~ on a geomean row: none of its points changed "
                        "significantly")
                self.assertEqual(note in lines, significant == "no", lines)
                rows = self.read_csv(out)
                self.assertEqual(rows[-1]["row"], "geomean")
                self.assertEqual(rows[-1]["significant"], significant)
                with open(out, "rb") as stream:
                    self.assertNotIn(b"\r", stream.read())
