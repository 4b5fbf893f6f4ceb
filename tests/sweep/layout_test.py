"""small-mpi's layout in a sweep: --shared, --dirs and --verify passed on
to every run, recorded in raw.csv, environment.json and summary.json,
said in the chart's title, refused where they make no sense and held on
resume; with the stand-in for small-mpi."""

import json
import os
import shutil
import unittest

from fixture import HERE, Scratch
from rows import raw_row
from small_sweep import report

STAND_IN = os.path.join(HERE, "small_mpi_stand_in.py")


class LayoutTest(Scratch):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("fs"))

    def sweep(self, *args, out="out"):
        return self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", "fs", "--out", out,
            "--seed", "5", "--counts", "20", "--sizes", "4096", "--repeat",
            "2", "--no-chart", *args,
            env=dict(os.environ, STAND_IN_LOG=self.path("log")))

    def calls(self):
        with open(self.path("log")) as stream:
            return [json.loads(line) for line in stream]

    def test_passed_on_and_recorded(self):
        result = self.sweep("--shared", "--dirs", "7", "--verify")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout.splitlines()[2], (
            "small-sweep: layout: shared, 7 directories; every file read is "
            "checked byte for byte"))
        # The trial run too: a small-mpi without the options is refused
        # before the first run.
        self.assertEqual(self.calls(), [
            ["--shared", "--dirs", "7", "--verify", "--cache", "evict", "0",
             "0"]] + [["--shared", "--dirs", "7", "--verify", "--cache",
                       "evict", "20", "4096"]] * 2)
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual(len(raw), 6)
        self.assertEqual({(row["status"], row["layout"], row["dirs"],
                           row["verify"]) for row in raw},
                         {("ok", "shared", "7", "yes")})
        with open(self.path("out", "environment.json")) as stream:
            mpi = json.load(stream)["sweep"]["mpi"]
        self.assertEqual((mpi["layout"], mpi["dirs"], mpi["verify"]),
                         ("shared", 7, True))
        with open(self.path("out", "summary.json")) as stream:
            mpi = json.load(stream)["environment"]["sweep"]["mpi"]
        self.assertEqual((mpi["layout"], mpi["dirs"], mpi["verify"]),
                         ("shared", 7, True))

        # Without them: small-mpi's default, a directory per rank.
        os.remove(self.path("log"))
        result = self.sweep(out="plain")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertFalse([line for line in result.stdout.splitlines()
                          if line.startswith("small-sweep: layout:")],
                         result.stdout)
        self.assertEqual({call[0] for call in self.calls()}, {"--cache"})
        self.assertEqual({(row["layout"], row["dirs"], row["verify"])
                          for row in self.read_csv(self.path("plain",
                                                             "raw.csv"))},
                         {("per-rank", "100", "no")})

    def test_the_notes_and_the_clock_line_are_read(self):
        # --shift 2 on 2 ranks shifts nothing, which small-mpi notes; its
        # ranks span 3 nodes; a directory held files of an earlier run.
        env = dict(os.environ, STAND_IN_CLOCK="3", STAND_IN_EARLIER="rank.1")
        result = self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", "fs", "--out",
            "out", "--counts", "20", "--sizes", "4096", "--repeat", "1",
            "--no-chart", "--shift", "2", env=env)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        raw = self.read_csv(self.path("out", "raw.csv"))
        self.assertEqual({row["status"] for row in raw}, {"ok"})
        # A clock line in another form fails the run, in small-mpi's words.
        env["STAND_IN_EXTRA"] = "clock: 3 nodes, offsets unknown"
        result = self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", "fs", "--out",
            "bad", "--counts", "20", "--sizes", "4096", "--repeat", "1",
            "--no-chart", env=env)
        self.assertEqual((result.returncode, result.stderr), (1, (
            "small-sweep: 20 files of 4096 bytes, run 1 failed: clock: 3 "
            "nodes, offsets unknown\n"
            "small-sweep: 1 of 1 run failed; see bad/raw.csv\n")))

    def test_a_small_mpi_that_does_not_say_the_layout_asked_fails(self):
        # --dirs 7 asked; a stand-in that prints the default layout is
        # another run than the one asked for.
        wrapper = self.path("wrong-layout")
        with open(wrapper, "w") as stream:
            stream.write("#!/bin/sh\nexec %s \"$@\" | sed "
                         "'s/7 directories/100 directories/'\n" % STAND_IN)
        os.chmod(wrapper, 0o755)
        result = self.run_sweep(
            "--mpi", "env", "--small", wrapper, "--dir", "fs", "--out",
            "out", "--counts", "20", "--sizes", "4096", "--repeat", "1",
            "--no-chart", "--dirs", "7")
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr, (
            "small-sweep: --mpi 'env': a trial run of %s with no files "
            "failed: layout: a directory per rank, 100 directories\n" %
            wrapper))
        self.assertFalse(os.path.exists(self.path("out")))

    def test_refusals(self):
        cases = [
            (["--dirs", "0"], 2, "argument --dirs: must be a whole number "
             "from 1 to 100000: '0'"),
            (["--dirs", "-3"], 2, "argument --dirs: must be a whole number "
             "from 1 to 100000: '-3'"),
            (["--dirs", "x"], 2, "argument --dirs: must be a whole number "
             "from 1 to 100000: 'x'"),
            (["--dirs", "100001"], 2, "argument --dirs: must be a whole "
             "number from 1 to 100000: '100001'"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = self.sweep(*args)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr.splitlines()[-1],
                                 "small-sweep: error: " + message)
        for option in (["--shared"], ["--dirs", "7"], ["--verify"]):
            with self.subTest(option=option):
                result = self.run_sweep("--dir", "fs", "--no-chart",
                                        *option)
                self.assertEqual((result.returncode, result.stderr), (
                    1, "small-sweep: %s is an option of small-mpi: give "
                    "--mpi\n" % option[0]))
        self.assertEqual(os.listdir(self.dir), ["fs"])

    def test_resume_refuses_a_change_of_them(self):
        result = self.sweep("--dirs", "7", "--repeat", "1")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        cases = [
            (["--shared"], "out was swept with a directory per rank: resume "
             "it without --shared"),
            (["--dirs", "8"], "out was swept with --dirs 7: resume it with "
             "the same or without --dirs"),
            (["--verify"], "out was swept without --verify: resume it "
             "without it"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_sweep("--resume", "out", "--no-chart",
                                        *args)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "small-sweep: %s\n" % message))
        # The same, or none of them, goes on with the recorded ones.
        result = self.run_sweep("--resume", "out", "--no-chart", "--dirs",
                                "7", env=dict(os.environ,
                                              STAND_IN_LOG=self.path("log")))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(self.calls()[-1][:2], ["--dirs", "7"])

    def test_the_title_says_the_layout(self):
        def titled(environment, rows):
            return report.chart_titles(environment, rows)[0]
        rows = [raw_row("vm", 10, 0, "delete", "1.000000", "1.000000",
                        ranks="4", layout="shared", dirs="1", verify="yes")]
        mpi = {"sweep": {"mpi": {"launcher": "mpirun -np 4", "ranks": 4}}}
        self.assertEqual(titled(mpi, rows), "small-mpi from vm under "
                         "'mpirun -np 4', 4 ranks, shared, 1 directory, "
                         "verified")
        mpi["sweep"]["mpi"].update(layout="per-rank", dirs=100, verify=False)
        self.assertEqual(titled(mpi, rows), "small-mpi from vm under "
                         "'mpirun -np 4', 4 ranks, a directory per rank, "
                         "100 directories")
        # A sweep of small-mpi before the layout options says none.
        for row in rows:
            row.update(layout="", dirs="", verify="")
        self.assertEqual(titled({}, rows), "small-mpi from vm, 4 ranks")

    @unittest.skipUnless(shutil.which("gnuplot"),
                         "gnuplot is not installed (Debian: gnuplot-nox)")
    def test_the_chart_says_the_layout(self):
        result = self.run_sweep(
            "--mpi", "env", "--small", STAND_IN, "--dir", "fs", "--out",
            "out", "--counts", "20", "--sizes", "4096", "--repeat", "1",
            "--shared", "--dirs", "1")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(self.path("out", "chart.svg")) as stream:
            self.assertIn("2 ranks, shared, 1 directory:", stream.read())


if __name__ == "__main__":
    unittest.main()
