"""The CSV files that the sweep, merge and compare write at once are whole
or absent under their names: on a tmpfs that is full (made as root in a
mount namespace of the test's own, which ends with it), and when the
writer is stopped or killed in the middle of a write (strace injects the
signal at the write)."""

import os
import shutil
import subprocess
import tempfile
import unittest

from compare_test import BASE_ROWS, NEW_ROWS
from fixture import SWEEP, Scratch
from small_sweep import results

# What a full tmpfs of its own takes: mount it, leave a file in it, fill
# the rest, then run the command in it and list what it left.
FULL_TMPFS = """set -e
mount -t tmpfs -o size=256k tmpfs "$MOUNT"
cp -r "$SEED"/. "$MOUNT"
head -c 1M /dev/zero >"$MOUNT/filler" 2>/dev/null || true
cd "$MOUNT"
set +e
"$@" >"$OUTPUT/stdout" 2>"$OUTPUT/stderr"
echo $? >"$OUTPUT/status"
ls -A >"$OUTPUT/left"
cp -r "$MOUNT"/. "$OUTPUT/copy"
"""


def mount_namespaces():
    """Why a tmpfs of the test's own cannot be made here, or None."""
    if os.geteuid() != 0:
        return "a tmpfs is mounted as root only"
    for tool in ("unshare", "mount"):
        if not shutil.which(tool):
            return "no %s here" % tool
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private",
                            "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "no mount namespace here: " + probe.stderr.strip()
    return None


class WholeFileTest(Scratch):

    def setUp(self):
        super().setUp()
        for name, rows in (("base", BASE_ROWS), ("new", NEW_ROWS)):
            os.mkdir(self.path(name))
            results.write_csv(self.path(name, "raw.csv"), results.RAW_FIELDS,
                              rows)

    def in_full_tmpfs(self, seed, *command):
        """Runs command in a full tmpfs that holds a copy of seed's files;
        returns (status, stdout, stderr, the names it left there, its
        directory as it was)."""
        reason = mount_namespaces()
        if reason:
            self.skipTest(reason)
        output = tempfile.mkdtemp(prefix="output-", dir=self.dir)
        mount = tempfile.mkdtemp(prefix="mount-", dir=self.dir)
        environment = dict(os.environ, MOUNT=mount, SEED=seed, OUTPUT=output)
        subprocess.run(["unshare", "--mount", "--propagation", "private",
                        "sh", "-c", FULL_TMPFS, "sh"] + list(command),
                       env=environment, check=True)
        # The mount went with its namespace.
        self.assertEqual(os.listdir(mount), [])

        def text(name):
            with open(os.path.join(output, name)) as stream:
                return stream.read()
        return (int(text("status")), text("stdout"), text("stderr"),
                sorted(text("left").split()), os.path.join(output, "copy"))

    def test_a_full_disk_leaves_no_part_under_the_asked_name(self):
        cases = [
            ("compare", ["compare", "--out", "compare.csv",
                         self.path("base"), self.path("new")],
             "compare.csv"),
            ("merge", ["merge", "--out", "load.csv",
                       self.path("base", "raw.csv")], "load.csv"),
        ]
        os.mkdir(self.path("empty"))
        for name, arguments, target in cases:
            with self.subTest(name):
                status, stdout, stderr, left, _ = self.in_full_tmpfs(
                    self.path("empty"), SWEEP, *arguments)
                self.assertEqual((status, stderr), (
                    1, "small-sweep: cannot write %s: No space left on "
                    "device\n" % target))
                self.assertEqual(left, ["filler"])

    def test_a_report_on_a_full_disk_keeps_the_summary_it_had(self):
        seed = self.path("base")
        with open(self.path("base", "summary.csv"), "w") as stream:
            stream.write("the summary of an earlier report\n")
        status, stdout, stderr, left, copy = self.in_full_tmpfs(
            seed, SWEEP, "report", "--no-chart", ".")
        self.assertEqual((status, stderr), (
            1, "small-sweep: cannot write ./summary.csv: No space left on "
            "device\n"))
        self.assertEqual(left, ["filler", "raw.csv", "summary.csv"])
        with open(os.path.join(copy, "summary.csv")) as stream:
            self.assertEqual(stream.read(),
                             "the summary of an earlier report\n")

    def stopped_at_the_write(self, signal_name, target, *arguments):
        """compare or merge run under strace, which sends the signal at
        the first write of target's part; returns the status and what
        it left in the scratch directory."""
        if not shutil.which("strace"):
            self.skipTest("no strace here")
        partial = self.path(target + ".new")
        result = subprocess.run(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-P", partial,
             "-e", "trace=write", "-e",
             "inject=write:signal=%s:when=1" % signal_name, SWEEP] +
            list(arguments), capture_output=True, text=True, cwd=self.dir)
        return result, sorted(os.listdir(self.dir))

    def test_a_stop_or_a_kill_in_the_write_leaves_no_part(self):
        for signal_name, status, left in (("SIGINT", 130, []),
                                          ("SIGKILL", -9, ["out.csv.new"])):
            for command, arguments in (
                    ("compare", ["compare", "--out", "out.csv", "base",
                                 "new"]),
                    ("merge", ["merge", "--out", "out.csv",
                               "base/raw.csv"])):
                with self.subTest(signal=signal_name, command=command):
                    result, names = self.stopped_at_the_write(
                        signal_name, "out.csv", *arguments)
                    self.assertEqual(result.returncode, status,
                                     result.stderr)
                    self.assertEqual(names, ["base", "new"] + left)
                    for name in left:
                        os.unlink(self.path(name))


if __name__ == "__main__":
    unittest.main()
