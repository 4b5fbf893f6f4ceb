"""Tests of small-mpi's list phase, run with mpirun on this machine, on a
tmpfs where there is one: each rank reads every directory of its share
whole and makes one fstatat of each entry and nothing else, in both
layouts and with --dirs 1; a test file removed from under the job, or an
entry that should not be there, ends the job with status 1, named by the
rank that listed its directory.

Run one class per ctest entry: python3 list_test.py CLASS. The exit status
is 77 (ctest's skip) when every test of the class was skipped."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import strace_lines  # noqa: E402
from layout_test import TEST_NAME, TmpfsTest  # noqa: E402
from mpi_harness import (layout_line, matches, needs_mpi,  # noqa: E402
                         preamble, ranks_lines, rate_lines, run_named)

RANKS = 4
WITH_LIST = ("creat", "list", "delete")
LIST_LINE = re.compile(r"^list: ([0-9]+) entries in ", re.MULTILINE)


def share(shared, dirs, owner):
    """The directories the share of rank `owner` holds, in the order they
    are listed, each with the entries it should hold (sorted): a directory
    per rank, the whole tree; shared, the root to rank 0's share and d<j>
    to rank j mod RANKS's."""
    root = ("", sorted("d%d" % j for j in range(dirs)))
    if not shared:
        return [root] + [("d%d" % j, None) for j in range(dirs)]
    return ([root] if owner == 0 else []) + [
        ("d%d" % j, None) for j in range(owner, dirs, RANKS)]


def files_of(shared, dirs, n, directory):
    """The test files that d<j> of a tree should hold."""
    j = int(directory[1:])
    suffixes = [".%d" % r for r in range(RANKS)] if shared else [""]
    return sorted("g%d%s" % (i, suffix) for i in range(j, n, dirs)
                  for suffix in suffixes)


def list_phase(lines):
    """Of a rank's trace by thread, the main thread's (the one that made
    test files) list phase: every call from the first open of a directory
    after the last test file made to the last close of a directory before
    the first unlink, or [] where it lists nothing."""
    for thread in lines.values():
        calls = strace_lines.calls(thread)
        made = [k for k, call in enumerate(calls) if call.name == "openat"
                and "O_CREAT" in call.args and
                re.fullmatch(TEST_NAME, call.path or "")]
        if not made:
            continue
        after = calls[made[-1] + 1:]
        unlinks = [k for k, call in enumerate(after)
                   if call.name in ("unlink", "unlinkat")]
        after = after[:unlinks[0]] if unlinks else after
        opens = [k for k, call in enumerate(after) if call.name == "openat"
                 and "O_DIRECTORY" in call.args]
        if not opens:
            return []
        closes = [k for k, call in enumerate(after) if call.name == "close"
                  and call.fd_path in {after[o].result_path for o in opens}]
        return after[opens[0]:closes[-1] + 1]
    raise AssertionError("no thread makes a test file")


def walks(calls):
    """The walk of each directory a list phase reads, in order, as (the
    directory's path, the names fstatat()ed, whether it read to the end):
    an open, getdents64 and fstatat of its entries by name, one after
    another, and its close; any other call fails."""
    out = []
    for call in calls:
        if call.name == "openat":
            assert "O_DIRECTORY" in call.args, call.line
            out.append([call.result_path, [], False])
            continue
        directory = out[-1] if out else None
        assert directory and call.fd_path == directory[0], call.line
        if call.name == "getdents64":
            # Read whole: the last read before the close returned 0.
            directory[2] = call.result == "0"
        elif call.name == "newfstatat":
            assert call.args.endswith("AT_SYMLINK_NOFOLLOW"), call.line
            assert call.result == "0", call.line
            directory[1].append(call.path)
        else:
            assert call.name == "close", call.line
    return [tuple(walk) for walk in out]


@needs_mpi
class ListTest(TmpfsTest):
    """The list phase: the directories of the rank's share read whole with
    getdents64 and each entry fstatat()ed once, in both layouts and with
    one directory; its rate counts the entries of all ranks."""

    def test_every_directory_of_the_share_read_whole_one_fstatat_each(self):
        n, shift = 30, 1
        everything = ["-ttt", "-y"]
        for shared, dirs in ((False, 100), (False, 1), (True, 100),
                             (True, 1)):
            with self.subTest(shared=shared, dirs=dirs):
                self.clear_work()
                self.clear_traces()
                args = (["--shared"] if shared else []) + [
                    "--dirs", str(dirs), "--phases", ",".join(WITH_LIST),
                    "--shift", str(shift), "--cache", "warm", str(n), "100"]
                job = self.mpirun(RANKS, args, self.wrapper(
                    {1: everything, 3: everything}))
                self.assertEqual(job.status, 0, job)
                self.assertTrue(matches(job.out, preamble(
                    RANKS * n, 100, "warm", layout_line(shared, dirs)) +
                    rate_lines(RANKS * n, 100, WITH_LIST) +
                    ranks_lines(RANKS, WITH_LIST) + "".join(
                        "cache %s: warm, %d files, @ pages cached before, "
                        "@ after\n" % (phase, RANKS * n)
                        for phase in WITH_LIST[1:])), job)
                # Every entry: files and directories, none twice.
                roots = 1 if shared else RANKS
                self.assertEqual(LIST_LINE.findall(job.out),
                                 [str(RANKS * n + roots * dirs)], job)
                self.assertEqual(self.tree(), [])
                for rank in (1, 3):
                    owner = (rank + shift) % RANKS
                    tree = os.path.join(
                        self.work, "shared" if shared else "rank.%d" % owner)
                    want = [(os.path.join(tree, path) if path else tree,
                             entries or files_of(shared, dirs, n, path), True)
                            for path, entries in share(shared, dirs, owner)]
                    got = walks(list_phase(self.trace_so_far(rank)))
                    self.assertEqual([(path, sorted(names), whole)
                                      for path, names, whole in got], want,
                                     rank)

    def test_after_a_stonewall_the_files_made_are_listed(self):
        # A limit of a microsecond: the most any rank made by it is what
        # the listing expects, not the count asked for.
        n, dirs = 50, 10
        job = self.mpirun(RANKS, ["--phases", ",".join(WITH_LIST),
                                  "--stonewall", "0.000001", "--dirs",
                                  str(dirs), "--cache", "warm", str(n),
                                  "100"])
        self.assertEqual(job.status, 0, job)
        made = re.search(r"^creat: ([0-9]+) ", job.out, re.MULTILINE)
        self.assertIsNotNone(made, job)
        self.assertEqual(LIST_LINE.findall(job.out),
                         [str(int(made.group(1)) + RANKS * dirs)], job)
        self.assertEqual(self.tree(), [])

    def test_an_entry_that_hangs_is_said_to_by_the_entries_listed(self):
        # Rank 1's fstatat of g3 in its list of rank.2 is held 3 s, past
        # --stall 1: the line counts the entries listed before it, as no
        # test file's index names where a listing is.
        held = ["--seccomp-bpf", "-e", "trace=newfstatat", "-P", "g3",
                "-e", "inject=newfstatat:delay_enter=3s:when=1"]
        job = self.mpirun(RANKS, ["--phases", ",".join(WITH_LIST),
                                  "--shift", "1", "--stall", "1", "--cache",
                                  "warm", "10", "0"],
                          self.wrapper({1: held}))
        self.assertEqual(job.status, 0, job)
        lines = re.findall(r"^small-mpi: rank \d+: list .*\n", job.err, re.M)
        self.assertEqual(len(lines), 2, job)
        self.assertRegex(lines[0], r"^small-mpi: rank 1: list [0-9]+\("
                         r"entries listed\) has not returned for 1 s\n$")
        self.assertRegex(lines[1], r"^small-mpi: rank 1: list [0-9]+\("
                         r"entries listed\) returned after [0-9.]+ s\n$")
        self.assertEqual(self.tree(), [])

    def clear_traces(self):
        for name in os.listdir(self.aside):
            if name.startswith("trace."):
                os.remove(self.path(name))


@needs_mpi
class ListCheckTest(TmpfsTest):
    """What the listing finds is checked: a test file or directory removed
    from under the job, or an entry that should not be there, ends the
    job with status 1, the directory and the entry named by the rank that
    listed it."""

    def test_a_file_missing_or_one_too_many_is_named(self):
        n, shift = 120, 1
        # (shared, what is done to the tree between the create and the
        # list phase, the message). With --shift 1, rank 1 lists rank.2's
        # tree, and in the shared tree rank 0 lists d17 (rank 1's share).
        cases = [
            (False, ("unlink", "rank.2/d7/g7"),
             "rank 1: list d7: g7 missing"),
            (False, ("rmdir", "rank.2/d50/g50"),
             "rank 1: list rank.2: d50 missing"),
            (False, ("create", "rank.2/d7/x.txt"),
             "rank 1: list d7: x.txt should not be there"),
            (False, ("create", "rank.2/d27/g127"),  # beyond the count
             "rank 1: list d27: g127 should not be there"),
            (False, ("create", "rank.2/d8/g7"),  # in another directory
             "rank 1: list d8: g7 should not be there"),
            (True, ("unlink", "shared/d17/g117.3"),
             "rank 0: list d17: g117.3 missing"),
            (True, ("create", "shared/d17/g17.4"),  # beyond the ranks
             "rank 0: list d17: g17.4 should not be there"),
        ]
        for shared, (action, path), message in cases:
            with self.subTest(path=path, action=action):
                self.clear_work()
                job = self.with_rank_1_stopped_after_creat(
                    shared, n, shift, action, os.path.join(self.work, path))
                self.assertEqual(job.status, 1, job)
                line = "small-mpi: %s\n" % message
                lines = job.out.splitlines(keepends=True)
                self.assertEqual(lines.count(line), 1, job)
                lines.remove(line)
                self.assertTrue(matches("".join(lines), preamble(
                    RANKS * n, 100, "warm", layout_line(shared)) +
                    rate_lines(RANKS * n, 100, WITH_LIST[:1])), job)

    def with_rank_1_stopped_after_creat(self, shared, n, shift, action,
                                        path):
        """A job of the list phase whose rank 1 is stopped (SIGSTOP, from
        strace) at its first count of a page in the step after the create
        phase, when every rank has made its files and none has begun to
        list; meanwhile `action` is done at `path`, and rank 1 goes on."""
        job, go_on = self.stopped_after_creat(RANKS, (
            ["--shared"] if shared else []) + [
            "--phases", ",".join(WITH_LIST), "--shift", str(shift),
            "--cache", "warm", str(n), "100"],
            "d0/g0.1" if shared else "d0/g0")
        if action == "unlink":
            os.unlink(path)
        elif action == "rmdir":
            # The directory and the one file it holds.
            os.unlink(path)
            os.rmdir(os.path.dirname(path))
        else:
            with open(path, "w"):
                pass
        go_on()
        for name in os.listdir(self.aside):
            if name.startswith("trace."):
                os.remove(self.path(name))
        return self.end_job(job)


if __name__ == "__main__":
    run_named(sys.modules[__name__], sys.argv[1:])
