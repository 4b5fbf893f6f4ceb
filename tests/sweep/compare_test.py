"""small-sweep compare end to end, on raw.csv and environment.json files
written by the test: the table, compare.csv and the Markdown exact, with
their p-values worked out here; the cache-mode warning; the refusals."""

import json
import os
import subprocess
import sys
import unittest

from fixture import SWEEP, Scratch
from html_report_test import Tree, table_of
from rows import raw_row
from significance_test import exact_p, significance
from small_sweep import results
from small_sweep.table import three_figures


def point(count, size, phase, rates, first_run=1):
    """Rows of good runs with these rates: files/sec for the creat and read
    of 0-byte files (their KB/sec is 0), the printed rate otherwise."""
    rows = []
    for run, rate in enumerate(rates, start=first_run):
        text = rate if isinstance(rate, str) else "%f" % rate
        if size == 0 and phase != "delete":
            rows.append(raw_row("vm", count, size, phase, "0.010000",
                                "0.000000", run=run, files_per_sec=text))
        else:
            rows.append(raw_row("vm", count, size, phase, "0.010000", text,
                                run=run))
    return rows


def steps(first, step, n=6):
    return [first + step * i for i in range(n)]


BASE_ROWS = (
    point(100, 0, "creat", steps(1000, 100)) +
    point(100, 0, "read", steps(10000, 1000, 5) + ["nan"]) +
    point(100, 0, "delete", steps(500, 10)) +
    point(100, 4096, "creat", steps(400, 10)) +
    point(100, 4096, "read", steps(1000, 2000)) +
    point(100, 4096, "delete", steps(300, 10)) +
    point(100, 40960, "creat", [2000]) +
    point(100, 40960, "read", [30000]) +
    point(100, 40960, "delete", [290]))
NEW_ROWS = (
    point(100, 0, "creat", steps(2000, 100)) +
    point(100, 0, "read", steps(20000, 1000)) +
    point(100, 0, "delete", steps(505, 10)) +
    point(100, 4096, "creat", steps(800, 20)) +
    point(100, 4096, "read", steps(2000, 2000)) +
    point(100, 4096, "delete", steps(150, 4)) +
    [raw_row("vm", 100, 4096, phase, "", "", "failed", run=7)
     for phase in ("creat", "read", "delete")] +
    point(200, 4096, "creat", [900]) +
    point(200, 4096, "read", [15000]) +
    point(200, 4096, "delete", [640]))


def environment(file_system, mode="cold"):
    return {"format": 1, "small_sweep": {"version": "1.0"},
            "sweep": {"host": "vm", "seed": 1},
            "machine": {"host": "vm", "kernel": "6.1.0-18-amd64",
                        "processor": "AMD EPYC", "processors": 15,
                        "memory_bytes": 25273040896,
                        "file_system": file_system},
            "cache": {"mode": mode, "limit_bytes": 536870912,
                      "way": "cgroup v1"}}


EXT4 = {"type": "ext4", "mount_point": "/", "options": "rw,relatime",
        "source": "/dev/vda", "device": "vda", "rotational": True}
TMPFS = {"type": "tmpfs", "mount_point": "/mnt/t", "options":
         "rw,nosuid,nodev", "source": "tmpfs"}

# The two p-values of the fixture's points that are not far apart: every
# base rate a step below a new one (6 and 6), and five rates all below six.
INTERLEAVED = exact_p([1, 3, 5, 7, 9, 11], [2, 4, 6, 8, 10, 12])
APART_6_6 = exact_p([1, 2, 3, 4, 5, 6], [7, 8, 9, 10, 11, 12])
APART_5_6 = exact_p([1, 2, 3, 4, 5], [6, 7, 8, 9, 10, 11])

TABLE = """\
base: ext4
new:  tmpfs
file system: ext4 (rw,relatime) → tmpfs (rw,nosuid,nodev)
source: /dev/vda → tmpfs
device: vda (rotational) → (none)

creat
  count   size  unit              base          new   change      p  runs
    100      0  files/sec  1.25k ± 20%  2.25k ± 11%   +80.0%  {a66}   6+6
    100   4096  KB/sec       425 ±  6%    850 ±  6%  +100.0%  {a66}   6+6
    100  40960  KB/sec     2.00k ±   ?      not run                   1+0
    200   4096  KB/sec         not run    900 ±   ?                   0+1
geomean                                               +89.7%

read
  count   size  unit              base          new   change      p  runs
    100      0  files/sec  12.0k ±   ?  22.5k ± 11%   +87.5%  {a56}   5+6
    100   4096  KB/sec     6.00k ± 83%  7.00k ± 71%        ~  {mix}   6+6
    100  40960  KB/sec     30.0k ±   ?      not run                   1+0
    200   4096  KB/sec         not run  15.0k ±   ?                   0+1
geomean                                               +47.9%

delete
  count   size  unit              base          new   change      p  runs
    100      0  files/sec    525 ±  5%    530 ±  5%        ~  {mix}   6+6
    100   4096  files/sec    325 ±  8%    160 ±  6%   -50.8%  {a66}   6+6
    100  40960  files/sec    290 ±   ?      not run                   1+0
    200   4096  files/sec      not run    640 ±   ?                   0+1
geomean         files/sec    413          291         -29.5%

±: the farther end of the 95% confidence interval of the median, in %
?: too few runs for that interval (it needs 6 good runs)
~: no significant change, p >= 0.05 (two-sided Mann-Whitney U test)
left out: base 1 rate that is not finite; new 1 failed run
""".format(a66="%.3f" % APART_6_6, a56="%.3f" % APART_5_6,
           mix="%.3f" % INTERLEAVED)


def every_kind(scale):
    """3 runs of a point of every kind of row compare makes, each figure
    times scale: the rates, the p99 of each phase, the stonewall's rate."""
    rows = []
    for run in (1, 2, 3):
        for phase, rate in (("creat", 400), ("read", 4000),
                            ("delete", 1000)):
            row = raw_row("vm", 1000, 4096, phase, "1.000000",
                          "%f" % ((rate + run) * scale), run=run,
                          latency_p99_us="%.1f" % ((100 + run) * scale))
            if phase == "creat":
                row.update(stonewall_reached="yes",
                           stonewall_files_per_sec="%.1f" % (
                               (1000 + 10 * run) * scale))
            rows.append(row)
    return rows


EVERY_KIND = """\
base: a
new:  b
a: no environment.json; its rows tell only the host and the cache mode
b: no environment.json; its rows tell only the host and the cache mode
no difference in what the two record
warning: 3 against 3 runs give p >= 0.100, never below 0.05: 7 rows untested

creat
count  size  unit            base        new     change      p  runs
 1000  4096  KB/sec       402 ± ?    804 ± ?  (+100.0%)  0.100   3+3
 1000  4096  wall f/s   1.02k ± ?  2.04k ± ?  (+100.0%)  0.100   3+3
 1000  4096  p99 usec     102 ± ?    204 ± ?  (+100.0%)  0.100   3+3

read
count  size  unit            base        new     change      p  runs
 1000  4096  KB/sec     4.00k ± ?  8.00k ± ?  (+100.0%)  0.100   3+3
 1000  4096  p99 usec     102 ± ?    204 ± ?  (+100.0%)  0.100   3+3

delete
count  size  unit            base        new     change      p  runs
 1000  4096  files/sec  1.00k ± ?  2.00k ± ?  (+100.0%)  0.100   3+3
 1000  4096  p99 usec     102 ± ?    204 ± ?  (+100.0%)  0.100   3+3

±: the farther end of the 95% confidence interval of the median, in %
?: too few runs for that interval (it needs 6 good runs)
~: no significant change, p >= 0.05 (two-sided Mann-Whitney U test)
(...): the change of the medians, untested: too few runs for p < 0.05
wall f/s: files/sec of all ranks in the create phase up to the stonewall
p99 usec: the 99th percentile of one file's time; a higher p99 is worse
"""


def csv_point(count, size, phase, unit, base, new, change=None, p=None,
              method=None, significant=None, only_in=None):
    """A row of compare.csv; base and new are (runs, failed, median, low,
    high) or None for a side that did not run the point. A tested row has
    the smallest p of its numbers of runs: that of two samples apart."""
    smallest = None
    if p is not None:
        smallest = exact_p(range(base[0]), range(base[0], base[0] + new[0]))
    row = {"row": "point", "count": count, "size": size, "phase": phase,
           "unit": unit, "change_percent": change, "p": p,
           "method": method, "significant": significant,
           "only_in": only_in, "smallest_p": smallest}
    for prefix, side in (("base_", base), ("new_", new)):
        runs, failed, median, low, high = side or (None,) * 5
        row.update({prefix + "runs": runs, prefix + "failed": failed})
        for field, value in (("median", median), ("low", low),
                             ("high", high)):
            row[prefix + field] = None if value is None else float(value)
    return row


def csv_geomean(phase, unit, base, new):
    row = csv_point(None, None, phase, unit, None, None,
                    change=(new / base - 1) * 100.0, significant="yes")
    row.update(row="geomean", base_median=base, new_median=new)
    return row


CSV_HEADER = ("row,count,size,phase,unit,base_runs,base_failed,base_median,"
              "base_low,base_high,new_runs,new_failed,new_median,new_low,"
              "new_high,change_percent,p,method,significant,only_in,"
              "smallest_p\n")
EXPECTED_CSV = [
    csv_point(100, 0, "creat", "files/sec", (6, 0, 1250, 1000, 1500),
              (6, 0, 2250, 2000, 2500), 80.0, APART_6_6, "exact", "yes"),
    csv_point(100, 4096, "creat", "KB/sec", (6, 0, 425, 400, 450),
              (6, 1, 850, 800, 900), 100.0, APART_6_6, "exact", "yes"),
    csv_point(100, 40960, "creat", "KB/sec", (1, 0, 2000, None, None), None,
              only_in="base"),
    csv_point(200, 4096, "creat", "KB/sec", None, (1, 0, 900, None, None),
              only_in="new"),
    csv_geomean("creat", None, (1250 * 425) ** 0.5, (2250 * 850) ** 0.5),
    csv_point(100, 0, "read", "files/sec", (5, 1, 12000, None, None),
              (6, 0, 22500, 20000, 25000), 87.5, APART_5_6, "exact", "yes"),
    csv_point(100, 4096, "read", "KB/sec", (6, 0, 6000, 1000, 11000),
              (6, 1, 7000, 2000, 12000), 100 / 6, INTERLEAVED, "exact",
              "no"),
    csv_point(100, 40960, "read", "KB/sec", (1, 0, 30000, None, None), None,
              only_in="base"),
    csv_point(200, 4096, "read", "KB/sec", None, (1, 0, 15000, None, None),
              only_in="new"),
    csv_geomean("read", None, (12000 * 6000) ** 0.5, (22500 * 7000) ** 0.5),
    csv_point(100, 0, "delete", "files/sec", (6, 0, 525, 500, 550),
              (6, 0, 530, 505, 555), 500 / 525, INTERLEAVED, "exact", "no"),
    csv_point(100, 4096, "delete", "files/sec", (6, 0, 325, 300, 350),
              (6, 1, 160, 150, 170), -16500 / 325, APART_6_6, "exact",
              "yes"),
    csv_point(100, 40960, "delete", "files/sec", (1, 0, 290, None, None),
              None, only_in="base"),
    csv_point(200, 4096, "delete", "files/sec", None,
              (1, 0, 640, None, None), only_in="new"),
    csv_geomean("delete", "files/sec", (525 * 325) ** 0.5,
                (530 * 160) ** 0.5),
]

MARKDOWN = """\
- base: ext4
- new:  tmpfs
- file system: ext4 (rw,relatime) → tmpfs (rw,nosuid,nodev)
- source: /dev/vda → tmpfs
- device: vda (rotational) → (none)

| phase | count | size | unit | base | new | change | p | runs |
| --- | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: |
| creat | 100 | 0 | files/sec | 1.25k ± 20% | 2.25k ± 11% | +80.0% \
| {a66} | 6+6 |
| creat | 100 | 4096 | KB/sec | 425 ± 6% | 850 ± 6% | +100.0% \
| {a66} | 6+6 |
| creat | 100 | 40960 | KB/sec | 2.00k ± ? | not run |  |  | 1+0 |
| creat | 200 | 4096 | KB/sec | not run | 900 ± ? |  |  | 0+1 |
| creat | geomean |  |  |  |  | +89.7% |  |  |
| read | 100 | 0 | files/sec | 12.0k ± ? | 22.5k ± 11% | +87.5% \
| {a56} | 5+6 |
| read | 100 | 4096 | KB/sec | 6.00k ± 83% | 7.00k ± 71% | \\~ \
| {mix} | 6+6 |
| read | 100 | 40960 | KB/sec | 30.0k ± ? | not run |  |  | 1+0 |
| read | 200 | 4096 | KB/sec | not run | 15.0k ± ? |  |  | 0+1 |
| read | geomean |  |  |  |  | +47.9% |  |  |
| delete | 100 | 0 | files/sec | 525 ± 5% | 530 ± 5% | \\~ \
| {mix} | 6+6 |
| delete | 100 | 4096 | files/sec | 325 ± 8% | 160 ± 6% | -50.8% \
| {a66} | 6+6 |
| delete | 100 | 40960 | files/sec | 290 ± ? | not run |  |  | 1+0 |
| delete | 200 | 4096 | files/sec | not run | 640 ± ? |  |  | 0+1 |
| delete | geomean |  | files/sec | 413 | 291 | -29.5% |  |  |

- ±: the farther end of the 95% confidence interval of the median, in %
- ?: too few runs for that interval (it needs 6 good runs)
- \\~: no significant change, p >= 0.05 (two-sided Mann-Whitney U test)
- left out: base 1 rate that is not finite; new 1 failed run
""".format(a66="%.3f" % APART_6_6, a56="%.3f" % APART_5_6,
           mix="%.3f" % INTERLEAVED)


class ComparingTest(Scratch):
    """Two sweeps written by hand, each a directory with its raw.csv and,
    where given, its environment.json."""

    def write_sweep(self, name, rows, environment=None):
        os.mkdir(self.path(name))
        results.write_csv(self.path(name, "raw.csv"), results.RAW_FIELDS,
                          rows)
        if environment is not None:
            with open(self.path(name, "environment.json"), "w") as stream:
                json.dump(environment, stream)

    def run_compare(self, *args, python=(), encoding="utf-8"):
        """small-sweep compare, its standard output in this encoding."""
        env = dict(os.environ, PYTHONIOENCODING=encoding)
        return subprocess.run(list(python) + [SWEEP, "compare"] + list(args),
                              capture_output=True, encoding=encoding,
                              cwd=self.dir, env=env)


@unittest.skipIf(significance is None,
                 "SciPy is not installed (Debian: python3-scipy)")
class CompareTest(ComparingTest):

    def setUp(self):
        super().setUp()
        self.write_sweep("ext4", BASE_ROWS, environment(EXT4))
        self.write_sweep("tmpfs", NEW_ROWS, environment(TMPFS))

    def test_table_and_csv(self):
        result = self.run_compare("--out", "compare.csv", "ext4", "tmpfs")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, TABLE)
        for line in result.stdout.splitlines():
            self.assertLessEqual(len(line), 80, line)
        with open(self.path("compare.csv")) as stream:
            self.assertEqual(stream.readline(), CSV_HEADER)
        written = self.read_csv(self.path("compare.csv"))
        self.assertEqual(len(written), len(EXPECTED_CSV))
        for got, want in zip(written, EXPECTED_CSV):
            with self.subTest(row=(want["row"], want["count"], want["size"],
                                   want["phase"])):
                self.assertEqual(sorted(got), sorted(want))
                for field, value in want.items():
                    if isinstance(value, float):
                        # Full precision: the text reads back as the
                        # number, not rounded to the table's figures.
                        self.assertAlmostEqual(float(got[field]), value,
                                               delta=abs(value) * 1e-12)
                    else:
                        self.assertEqual(got[field], "" if value is None
                                         else str(value), field)

    def test_markdown(self):
        result = self.run_compare("--format", "markdown", "ext4", "tmpfs")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, MARKDOWN)

    def test_ascii_where_standard_output_cannot_write_the_signs(self):
        result = self.run_compare("ext4", "tmpfs", encoding="ascii")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, TABLE.replace("→", "->")
                         .replace("±", "+-"))

    def test_alpha(self):
        # At 0.001 not even six runs all above six others are significant:
        # 6 against 6 give p = 0.002 at the least, so no row is tested,
        # and none reads ~; at 0.75 the interleaved ones are significant.
        untested = [
            "warning: 5 against 6 runs give p >= %.3f, never below 0.001: "
            "1 row untested" % APART_5_6,
            "warning: 6 against 6 runs give p >= %.3f, never below 0.001: "
            "5 rows untested" % APART_6_6]
        for alpha, creat, delete, warnings in (
                ("0.001", "(+80.0%)", "(+1.0%)", untested),
                ("0.75", "+80.0%", "+1.0%", [])):
            with self.subTest(alpha=alpha):
                result = self.run_compare("--alpha", alpha, "ext4", "tmpfs")
                self.assertEqual(result.returncode, 0, result.stderr)
                blocks = result.stdout.split("\n\n")
                self.assertEqual(blocks[0].splitlines()[5:], warnings)
                self.assertEqual(blocks[1].splitlines()[2].split()[9],
                                 creat)
                self.assertEqual(blocks[3].splitlines()[2].split()[9],
                                 delete)
                lines = result.stdout.splitlines()
                self.assertEqual("(...): the change of the medians, "
                                 "untested: too few runs for p < %s" % alpha
                                 in lines, bool(warnings))
                self.assertIn("~: no significant change, p >= %s "
                              "(two-sided Mann-Whitney U test)" % alpha,
                              lines)

    def test_too_few_runs_to_tell_are_not_read_as_no_change(self):
        # 3 runs against 3 give p = 0.100 at the least: a change of 120
        # times is untested, not ~; so is the geomean of untested points.
        # 4 against 4 can reach p = 0.029, and there p = 0.343 is ~.
        self.write_sweep("a", point(10, 100, "creat", [100, 110, 105]) +
                         point(10, 200, "creat", [200, 210, 205]) +
                         point(10, 100, "delete", [50, 52, 51, 53]))
        self.write_sweep("b", point(10, 100, "creat", [12000, 12100, 12500]) +
                         point(10, 200, "creat", [24000, 24500, 25000]) +
                         point(10, 100, "delete", [50.5, 54, 49.5, 52.5]))
        result = self.run_compare("--out", "c.csv", "a", "b")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        blocks = result.stdout.split("\n\n")
        self.assertEqual(blocks[0].splitlines()[-1], "warning: 3 against 3 "
                         "runs give p >= 0.100, never below 0.05: 2 rows "
                         "untested")
        self.assertEqual(blocks[1:3], ["""\
creat
  count  size  unit           base        new       change      p  runs
     10   100  KB/sec      105 ± ?  12.1k ± ?  (+11423.8%)  0.100   3+3
     10   200  KB/sec      205 ± ?  24.5k ± ?  (+11851.2%)  0.100   3+3
geomean        KB/sec      147      17.2k      (+11635.6%)""", """\
delete
  count  size  unit           base        new       change      p  runs
     10   100  files/sec  51.5 ± ?   51.5 ± ?            ~  %.3f   4+4""" % (
            exact_p([50, 52, 51, 53], [50.5, 54, 49.5, 52.5]))])
        self.assertEqual([(row["significant"], row["smallest_p"]) for row in
                          self.read_csv(self.path("c.csv"))],
                         [("too-few-runs", "0.1")] * 2 +
                         [("too-few-runs", "")] +
                         [("no", repr(exact_p([1, 2, 3, 4], [5, 6, 7, 8])))])
        self.assertIn("(...): the change of the medians, untested: too few "
                      "runs for p < 0.05", blocks[-1].splitlines())

    def test_three_runs_against_three_of_every_kind_of_row(self):
        # Every figure doubled, 3 runs a side: the rates, the stonewall's
        # rate and the p99s are all too few to tell, in the text, the
        # Markdown, the CSV and the page alike; none reads as ~.
        self.write_sweep("a", every_kind(1))
        self.write_sweep("b", every_kind(2))
        result = self.run_compare("--out", "c.csv", "--html", "c.html",
                                  "a", "b")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, EVERY_KIND)
        self.assertEqual([(row["unit"], row["significant"], row["smallest_p"])
                          for row in self.read_csv(self.path("c.csv"))],
                         [(unit, "too-few-runs", "0.1") for unit in (
                             "KB/sec", "wall f/s", "p99 usec", "KB/sec",
                             "p99 usec", "files/sec", "p99 usec")])
        markdown = self.run_compare("--format", "markdown", "a", "b")
        self.assertEqual((markdown.returncode, markdown.stderr), (0, ""))
        lines = markdown.stdout.splitlines()
        self.assertIn("- warning: 3 against 3 runs give p >= 0.100, never "
                      "below 0.05: 7 rows untested", lines)
        self.assertEqual([line.split(" | ")[6] for line in lines
                          if line.startswith("| ") and "3+3" in line],
                         ["(+100.0%)"] * 7)

        with open(self.path("c.html"), encoding="utf-8") as stream:
            tree = Tree(stream.read())
        sections = {node.attrs.get("id"): node
                    for node in tree.root.all("section")}
        words = []
        for phase in ("creat", "read", "delete"):
            headers, rows = table_of(next(sections["compare-" + phase].all(
                "table")))
            words += [(row[2], row[5], row[6]) for row in rows]
        self.assertEqual(words, [(unit, "(+100.0%)", "too few runs to tell")
                                 for unit in ("KB/sec", "wall f/s",
                                              "p99 usec", "KB/sec",
                                              "p99 usec", "files/sec",
                                              "p99 usec")])
        # The page says every line that the text says above and under
        # its table.
        printed = result.stdout.split("\n\n")
        above = printed[0].splitlines()[2:]
        under = printed[-1].splitlines()
        self.assertEqual(
            [node.text() for name in ("differences", "warnings")
             for node in sections[name].all("li")], above)
        self.assertEqual([node.text() for node in
                          sections["notes"].all("li")], under)

    def test_the_page_explains_every_row_it_shows(self):
        # Every unit of the page's tables but a rate's own has its note
        # (wall f/s and p99 usec, which compare --html once showed without
        # one), and so has every sign in their cells.
        self.write_sweep("a", every_kind(1))
        self.write_sweep("b", every_kind(2))
        for base, new in (("ext4", "tmpfs"), ("a", "b")):
            with self.subTest(base=base, new=new):
                page = self.path("%s-%s.html" % (base, new))
                result = self.run_compare("--html", page, base, new)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                with open(page, encoding="utf-8") as stream:
                    tree = Tree(stream.read())
                sections = {node.attrs.get("id"): node
                            for node in tree.root.all("section")}
                notes = [node.text() for node in
                         sections["notes"].all("li")]

                def explained(start):
                    return any(note.startswith(start) for note in notes)
                units = set()
                for phase in ("creat", "read", "delete"):
                    _, rows = table_of(next(sections["compare-" +
                                                     phase].all("table")))
                    for row in rows:
                        unit, sides, change = row[2], row[3:5], row[5]
                        units.add(unit)
                        self.assertTrue(unit in ("files/sec", "KB/sec", "")
                                        or explained(unit + ": "), row)
                        for side in sides:
                            if "\u00b1" in side:
                                self.assertTrue(explained("\u00b1: "), row)
                            if side.endswith("?"):
                                self.assertTrue(explained("?: "), row)
                        if change == "~":
                            self.assertTrue(explained(
                                "~ on a geomean row: " if row[0] ==
                                "geomean" else "~: "), row)
                        if change.startswith("("):
                            self.assertTrue(explained("(...): "), row)
                self.assertLessEqual({"wall f/s", "p99 usec"} if base == "a"
                                     else {"files/sec", "KB/sec"}, units)

    def test_tiny_p_and_a_median_of_zero(self):
        # 1-byte files written slowly enough print 0.000000 KB/sec: such a
        # point has no change and stays out of the geometric mean.
        self.write_sweep("a", point(10, 1, "creat", [0.0] * 10) +
                         point(10, 100, "creat", steps(1, 1, 10)) +
                         point(10, 200, "creat", steps(2, 1, 10)))
        self.write_sweep("b", point(10, 1, "creat", [0.0] * 10) +
                         point(10, 100, "creat", steps(21, 1, 10)) +
                         point(10, 200, "creat", steps(42, 1, 10)))
        result = self.run_compare("a", "b")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout.split("\n\n")[1], """\
creat
  count  size  unit          base         new   change       p   runs
     10     1  KB/sec     0 ±  0%     0 ±  0%            1.000  10+10
     10   100  KB/sec  5.50 ± 64%  25.5 ± 14%  +363.6%  <0.001  10+10
     10   200  KB/sec  6.50 ± 54%  46.5 ±  8%  +615.4%  <0.001  10+10
geomean        KB/sec  5.98        34.4        +475.9%""")

    def test_three_significant_figures(self):
        cases = [(0, "0"), (0.112015, "0.112"), (0.99949, "0.999"),
                 (0.9996, "1.00"), (7.25, "7.25"), (99.94, "99.9"),
                 (99.96, "100"), (523.4, "523"), (999.4, "999"),
                 (999.6, "1.00k"), (7174.37, "7.17k"), (523400, "523k"),
                 (999600, "1.00M"), (2614000, "2.61M"),
                 (12345678901234, "12.3T")]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(three_figures(value), text)


@unittest.skipIf(significance is None,
                 "SciPy is not installed (Debian: python3-scipy)")
class CompareCacheTest(ComparingTest):

    def preamble(self, base_environment, new_environment, base_rows=None,
                 new_rows=None, names=("a", "b")):
        """The lines before the table, but the two naming the sides and
        the warning that one run a side is too few for the test."""
        self.write_sweep(names[0], base_rows or
                         point(10, 0, "delete", [1.0]), base_environment)
        self.write_sweep(names[1], new_rows or
                         point(10, 0, "delete", [2.0]), new_environment)
        result = self.run_compare(*names)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.split("\n\n")[0].splitlines()[2:]
        self.assertRegex(lines[-1], "^warning: 1 against [12] runs? give p "
                         ">= [.0-9]+, never below 0.05: 1 row untested$")
        return lines[:-1]

    def test_cache_modes_from_environment(self):
        cases = [
            ("cold", "warm", [
                "cache: cold (limit 512 MiB, cgroup v1) → warm (limit "
                "512 MiB, cgroup v1)",
                "warning: the cache modes differ, cold → warm: the rates "
                "are not comparable"]),
            ("cold", "cold", ["no difference in what the two record"]),
        ]
        for base, new, lines in cases:
            with self.subTest(base=base, new=new):
                self.assertEqual(self.preamble(
                    environment(EXT4, base), environment(EXT4, new),
                    names=("a-" + base + new, "b-" + base + new)), lines)

    def test_without_environment_only_the_rows_tell(self):
        lines = self.preamble(environment(EXT4), None)
        self.assertEqual(lines, [
            "b: no environment.json; its rows tell only the host and the "
            "cache mode",
            "cache: cold (limit 512 MiB, cgroup v1) → (none)"])

    @unittest.skipUnless("cache" in results.RAW_FIELDS,
                         "raw.csv has no cache column in this format")
    def test_cache_modes_from_the_rows(self):
        base = [dict(row, cache="cold") for row in point(10, 0, "delete",
                                                         [1.0])]
        new = [dict(row, cache=mode) for row, mode in
               zip(point(10, 0, "delete", [1.0, 2.0]), ("warm", "cold"))]
        self.assertEqual(self.preamble(None, None, base, new), [
            "a: no environment.json; its rows tell only the host and the "
            "cache mode",
            "b: no environment.json; its rows tell only the host and the "
            "cache mode",
            "cache: cold → mixed (cold, warm)",
            "warning: the cache modes differ, cold → mixed (cold, warm): "
            "the rates are not comparable"])


class CompareRefusalTest(ComparingTest):

    def test_refusals(self):
        self.write_sweep("good", point(10, 0, "delete", [1.0]))
        os.mkdir(self.path("empty"))
        with open(self.path("other.csv"), "w") as stream:
            stream.write("x,y\n1,2\n")
        self.write_sweep("broken", point(10, 0, "delete", [1.0]))
        with open(self.path("broken", "environment.json"), "w") as stream:
            stream.write("[1, 2]\n")
        with open(self.path("taken.csv"), "w") as stream:
            stream.write("mine\n")
        cases = [
            (["empty", "good"], 1, "small-sweep: empty is not a sweep "
             "directory: it holds no raw.csv\n"),
            (["good", "other.csv"], 1, "small-sweep: other.csv: not a raw.csv "
             "of small-sweep (its header is not %s)\n" %
             ",".join(results.RAW_FIELDS)),
            (["good", "none"], 1, "small-sweep: cannot read none: No such "
             "file or directory\n"),
            (["good", "broken"], 1, "small-sweep: %s: not an "
             "environment.json of small-sweep\n" %
             os.path.join("broken", "environment.json")),
            (["--out", "taken.csv", "good", "good"], 1, "small-sweep: "
             "taken.csv already exists; give another --out\n"),
            (["--alpha", "1", "good", "good"], 2, "small-sweep compare: "
             "error: argument --alpha: must be a number between 0 and 1: "
             "'1'\n"),
        ]
        if significance is None:
            cases = [case for case in cases if case[1] == 2]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = self.run_compare(*args)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.splitlines()[-1] + "\n",
                                 message)
                if status == 1:
                    self.assertEqual(result.stderr, message)
        with open(self.path("taken.csv")) as stream:
            self.assertEqual(stream.read(), "mine\n")

    def test_without_scipy_compare_says_what_to_install(self):
        # Without site-packages (-S), Debian's python3-scipy is not seen.
        python = [sys.executable, "-S"]
        probe = subprocess.run(python + ["-c", "import scipy"],
                               capture_output=True)
        if probe.returncode == 0:
            self.skipTest("SciPy is importable without site-packages")
        self.write_sweep("good", point(10, 0, "delete", [1.0]))
        result = self.run_compare("--out", "c.csv", "good", "good",
                                  python=python)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "small-sweep: compare needs SciPy: install "
                          "it (Debian: python3-scipy)\n"))
        self.assertFalse(os.path.exists(self.path("c.csv")))
        # The other subcommands do not need it.
        merged = subprocess.run(python + [SWEEP, "merge",
                                          self.path("good", "raw.csv")],
                                capture_output=True, text=True)
        self.assertEqual((merged.returncode, merged.stderr), (0, ""))
        self.assertTrue(merged.stdout.startswith("hosts: vm\n"))


if __name__ == "__main__":
    unittest.main()
