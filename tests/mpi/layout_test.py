"""Tests of small-mpi's layouts and of --verify, run with mpirun on this
machine, on a tmpfs where there is one: --shared puts every rank's files in
one tree, each name marked with its rank, in lock step; --dirs K deals them
over K directories in either layout; --verify writes content that names
each file and ends the job on the first file read that does not hold it;
a --dirs that is no count is refused before anything is made.

Run one class per ctest entry: python3 layout_test.py CLASS. The exit
status is 77 (ctest's skip) when every test of the class was skipped."""

import os
import re
import shlex
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import strace_lines  # noqa: E402
from mpi_harness import (PHASES, MpiTest, cache_lines,  # noqa: E402
                         layout_line, matches, needs_mpi, preamble,
                         ranks_lines, rate_lines, run_named)

# A test file's name as the phases give it, in either layout.
TEST_NAME = r"d\d+/g\d+(?:\.\d+)?"
# Every call that makes, enters, uses or removes a tree.
WATCH = ["--seccomp-bpf", "-ttt", "-y", "-e",
         "trace=openat,close,unlink,mkdir,rmdir,chdir,fchdir"]
DIRS_REFUSED = "small-mpi: --dirs must be a whole number from 1 to 100000\n"


def file_calls(trace, start):
    """A rank's calls on the test files and the trees, from its trace, as
    (time, phase, absolute path): "creat" and "read" for the phases' opens
    and the closes that follow them (the page-cache step's opens, which
    carry O_CLOEXEC, and their closes are left out), "delete" for the
    unlinks, "mkdir" and "rmdir" for the directories; relative names are
    resolved by the working directory that chdir and fchdir set."""
    cwd, calls, open_phase = start, [], None
    for call in strace_lines.calls(trace):
        if strace_lines.failed(call):
            continue
        time, name, path = call.time, call.name, call.path
        if name == "fchdir":
            cwd = call.fd_path
        elif name == "chdir":
            cwd = os.path.normpath(os.path.join(cwd, path))
            calls.append((time, "enter", cwd))
        elif name == "openat":
            open_phase = None
            if re.fullmatch(TEST_NAME, path or "") and \
                    "O_CLOEXEC" not in call.args:
                open_phase = "creat" if "O_CREAT" in call.args else "read"
                calls.append((time, open_phase, call.result_path))
        elif name == "close" and open_phase:
            calls.append((time, open_phase, call.fd_path))
            open_phase = None
        elif name == "unlink" and re.fullmatch(TEST_NAME, path or "") or \
                name in ("mkdir", "rmdir"):
            phase = "delete" if name == "unlink" else name
            where = os.path.normpath(os.path.join(cwd, path))
            # (The MPI library makes and removes its own elsewhere.)
            if where.startswith(start + os.sep):
                calls.append((time, phase, where))
    return calls


def of(calls, phase):
    return [path for _, kind, path in calls if kind == phase]


def times(calls, phase):
    return [time for time, kind, _ in calls if kind == phase]


class TmpfsTest(MpiTest):
    """Jobs in a work directory on a tmpfs where there is one: a traced
    create's fsync on a loaded disk takes long, and the layout is the same
    anywhere."""

    def setUp(self):
        super().setUp()
        if os.access("/dev/shm", os.W_OK):
            fast = tempfile.mkdtemp(prefix="small-mpi-layout-",
                                    dir="/dev/shm")
            self.addCleanup(shutil.rmtree, fast, ignore_errors=True)
            self.work = os.path.realpath(fast)


@needs_mpi
class SharedTest(TmpfsTest):
    """--shared: one tree, rank R's file I at d<I mod 100>/g<I>.R, made by
    rank 0 before any other rank enters it and removed by rank 0 after
    every rank's last unlink; the phases in lock step."""

    def test_every_rank_works_in_the_shared_directories_in_lock_step(self):
        ranks, n, shift = 4, 120, 1
        # Something of the user's in the working directory stays as it is.
        with open(os.path.join(self.work, "keep"), "w") as stream:
            stream.write("mine\n")
        job = self.mpirun(ranks, [
            "--shared", "--shift", str(shift), "--cache", "warm", str(n),
            "100"], self.wrapper({r: WATCH for r in range(ranks)}))
        self.assertEqual(job.status, 0, job)
        self.assertTrue(matches(job.out, preamble(
            ranks * n, 100, "warm", layout_line(shared=True)) +
            rate_lines(ranks * n, 100) + ranks_lines(ranks) +
            cache_lines("warm", ranks * n)), job)
        self.assertEqual(self.tree(), ["keep"])
        shared = os.path.join(self.work, "shared")
        calls = {r: file_calls(self.trace(r), self.work)
                 for r in range(ranks)}

        def files(owner):
            return ["%s/d%d/g%d.%d" % (shared, i % 100, i, owner)
                    for i in range(n)]
        for rank in range(ranks):
            with self.subTest(rank=rank):
                mine = calls[rank]
                # Each open is followed by its close, of the same file.
                self.assertEqual(of(mine, "creat"),
                                 [p for p in files(rank) for _ in (0, 1)])
                self.assertEqual(of(mine, "read"), [
                    p for p in files((rank + shift) % ranks)
                    for _ in (0, 1)])
                self.assertEqual(of(mine, "delete"),
                                 files((rank + 2 * shift) % ranks))
                made = of(mine, "mkdir")
                removed = of(mine, "rmdir")
                if rank == 0:
                    tree = [shared] + ["%s/d%d" % (shared, k)
                                       for k in range(100)]
                    self.assertEqual(made, tree)
                    self.assertEqual(removed, tree[1:] + [shared])
                else:
                    self.assertEqual((made, removed), ([], []))
        # The lock step: no rank begins a phase before every rank has
        # ended the one before, nor enters the tree before it is made, nor
        # is any of it removed before every rank's last unlink.
        everyone = [c for r in range(ranks) for c in calls[r]]
        made = max(times(calls[0], "mkdir"))
        for rank in range(1, ranks):
            entered = [t for t, kind, path in calls[rank]
                       if kind == "enter" and path == shared]
            self.assertGreaterEqual(min(entered), made, rank)
        for before, after in zip(("mkdir",) + PHASES, PHASES + ("rmdir",)):
            with self.subTest(before=before, after=after):
                self.assertGreaterEqual(min(times(everyone, after)),
                                        max(times(everyone, before)))


@needs_mpi
class DirsTest(TmpfsTest):
    """--dirs K: the files dealt over d0 ... d<K-1> of each tree."""

    def test_the_files_are_dealt_over_the_directories_asked_for(self):
        ranks, n = 4, 12
        cases = [(True, 1), (False, 1), (True, 5), (False, 7)]
        for shared, dirs in cases:
            with self.subTest(shared=shared, dirs=dirs):
                args = (["--shared"] if shared else []) + [
                    "--dirs", str(dirs), "--cache", "warm", str(n), "100"]
                job = self.mpirun(ranks, args, self.wrapper(
                    {r: WATCH for r in range(ranks)}))
                self.assertEqual(job.status, 0, job)
                self.assertTrue(matches(job.out, preamble(
                    ranks * n, 100, "warm", layout_line(shared, dirs)) +
                    rate_lines(ranks * n, 100) + ranks_lines(ranks) +
                    cache_lines("warm", ranks * n)), job)
                self.assertEqual(self.tree(), [])
                for rank in range(ranks):
                    calls = file_calls(self.trace(rank), self.work)
                    tree = "shared" if shared else "rank.%d" % rank
                    suffix = ".%d" % rank if shared else ""
                    self.assertEqual(of(calls, "delete"), [
                        os.path.join(self.work, tree, "d%d" % (i % dirs),
                                     "g%d%s" % (i, suffix))
                        for i in range(n)], rank)
                    makes = rank == 0 or not shared
                    self.assertEqual(len(of(calls, "mkdir")),
                                     1 + dirs if makes else 0, rank)


@needs_mpi
class VerifyTest(TmpfsTest):
    """--verify: the content that names each file, and a read that does
    not give it back ends the job with the file, its owner and what was
    wrong."""

    def test_a_clean_run_writes_the_named_content_and_ends_well(self):
        # The first bytes of each write on the test files, as strace -xx
        # shows them: the header of rank 1's file 7 (4096 bytes), then the
        # pattern; without --verify, zeros.
        show = ["--seccomp-bpf", "-xx", "-s", "20", "-e", "trace=write",
                "-P", os.path.join(self.work, "shared", "d7", "g7.1"),
                "-P", os.path.join(self.work, "rank.1", "d7", "g7")]
        header = ("\\x73\\x6d\\x6c\\x31\\x01\\x00\\x00\\x00\\x07\\x00\\x00"
                  "\\x00\\x00\\x10\\x00\\x00" + "\\x5a" * 4)
        cases = [(["--shared", "--verify"], header, True),
                 (["--shared"], "\\x00" * 20, True),
                 (["--verify"], header, False)]
        for options, content, shared in cases:
            with self.subTest(options=options):
                job = self.mpirun(4, options + ["--shift", "1", "--cache",
                                                "warm", "10", "4096"],
                                  self.wrapper({1: show}))
                self.assertEqual(job.status, 0, job)
                verify = "--verify" in options
                self.assertTrue(matches(job.out, preamble(
                    40, 4096, "warm", layout_line(shared), verify) +
                    rate_lines(40, 4096) + ranks_lines(4) +
                    cache_lines("warm", 40)), job)
                writes = [line for line in self.trace(1)
                          if line.startswith("write(")]
                self.assertEqual(len(writes), 1, writes)
                self.assertIn(', "%s"..., 4096) = 4096' % content, writes[0])
                self.assertEqual(self.tree(), [])

    def test_a_file_not_as_written_ends_the_job_naming_it(self):
        size = 4096
        created = "creat: 40 4096-byte files in  # sec = # KB/sec\n"

        def fault(path, call, result):
            return ["--seccomp-bpf", "-e", "trace=" + call, "-P",
                    os.path.join(self.work, path), "-e",
                    "inject=%s:retval=%d:when=1" % (call, result)]
        # (label, layout options, straced rank, its strace, the reading
        # rank's message)
        cases = [
            # The write is not made: the file stays empty.
            ("skipped write, shared", ["--shared"], 1,
             fault("shared/d7/g7.1", "write", size),
             "small-mpi: rank 0: read 7(d7/g7.1) of rank 1: 0 of 4096 "
             "bytes\n"),
            ("skipped write, per rank", [], 1,
             fault("rank.1/d7/g7", "write", size),
             "small-mpi: rank 0: read 7(d7/g7) of rank 1: 0 of 4096 bytes\n"),
            ("short read", ["--shared"], 2,
             fault("shared/d5/g5.3", "read", 4000),
             "small-mpi: rank 2: read 5(d5/g5.3) of rank 3: 4000 of 4096 "
             "bytes\n"),
            # The read says it got every byte but is not made: the block
            # still holds the file read before, rank 3's file 4.
            ("stale read", ["--shared"], 2,
             fault("shared/d5/g5.3", "read", size),
             "small-mpi: rank 2: read 5(d5/g5.3) of rank 3: byte 8 is 0x04, "
             "want 0x05\n"),
        ]
        for label, options, rank, strace, message in cases:
            with self.subTest(label):
                self.clear_work()
                job = self.mpirun(4, options + [
                    "--verify", "--shift", "1", "--cache", "warm", "10",
                    str(size)], self.wrapper({rank: strace}))
                self.assertEqual(job.status, 1, job)
                lines = job.out.splitlines(keepends=True)
                self.assertEqual(lines.count(message), 1, job)
                lines.remove(message)
                self.assertTrue(matches("".join(lines), preamble(
                    40, size, "warm", layout_line("--shared" in options),
                    True) + created), job)

    def test_a_byte_changed_between_create_and_read_is_named(self):
        # Rank 1 is stopped (SIGSTOP, from strace) at its first count of a
        # page in the step after the create phase, when every rank has
        # made its files and none has begun to read; meanwhile the last
        # byte of rank 0's file 7, past the header, is changed, and rank 0
        # reads it once rank 1 goes on.
        size = 4096
        job, go_on = self.stopped_after_creat(4, [
            "--verify", "--cache", "warm", "10", str(size)])
        changed = os.open(os.path.join(self.work, "rank.0", "d7", "g7"),
                          os.O_WRONLY)
        os.pwrite(changed, b"\x00", size - 1)
        os.close(changed)
        go_on()
        job = self.end_job(job)
        self.assertEqual(job.status, 1, job)
        message = ("small-mpi: rank 0: read 7(d7/g7) of rank 0: byte 4095 is "
                   "0x00, want 0x5a\n")
        lines = job.out.splitlines(keepends=True)
        self.assertEqual(lines.count(message), 1, job)
        lines.remove(message)
        self.assertTrue(matches("".join(lines), preamble(
            40, size, "warm", verify=True) + "creat: 40 4096-byte files in  "
            "# sec = # KB/sec\n"), job)

    def test_the_rank_that_ends_the_job_says_only_its_own_failure(self):
        # The launcher ends every rank of a failed job with SIGTERM, the
        # rank that failed as well where it is still in MPI_Abort (srun
        # across nodes). Here rank 2 gets it from strace at the write of
        # its message (its standard output a file of its own, so that the
        # write can be aimed at): it reads stale data, says which file of
        # which rank, and must say nothing of the signal.
        out = self.path("out.2")
        strace = ["-qq", "-o", "/dev/null", "-e", "trace=read,write",
                  "-P", os.path.join(self.work, "shared", "d5", "g5.3"),
                  "-P", out, "-e", "inject=read:retval=4096:when=1",
                  "-e", "inject=write:signal=SIGTERM:when=1"]
        self.require_strace()
        wrapper = self.path("wrapper")
        with open(wrapper, "w") as script:
            script.write('#!/bin/sh\n'
                         'if [ "$OMPI_COMM_WORLD_RANK" = 2 ]; then\n'
                         '  exec strace %s "$@" > %s\n'
                         'fi\n'
                         'exec "$@"\n' % (" ".join(map(shlex.quote, strace)),
                                          shlex.quote(out)))
        os.chmod(wrapper, 0o755)
        job = self.mpirun(4, ["--shared", "--verify", "--shift", "1",
                              "--cache", "warm", "10", "4096"], wrapper)
        self.assertNotEqual(job.status, 0, job)
        with open(out) as stream:
            self.assertEqual(stream.read(), "small-mpi: rank 2: read "
                             "5(d5/g5.3) of rank 3: byte 8 is 0x04, want "
                             "0x05\n")
        self.assertNotIn("small-mpi: rank 2: stopped by", job.err, job)

    def test_files_shorter_than_the_header_are_checked_too(self):
        fault = ["--seccomp-bpf", "-e", "trace=write", "-P",
                 os.path.join(self.work, "shared", "d3", "g3.2"), "-e",
                 "inject=write:retval=5:when=1"]
        for size, strace, status in ((5, None, 0), (5, fault, 1),
                                     (0, None, 0)):
            with self.subTest(size=size, fault=bool(strace)):
                self.clear_work()
                job = self.mpirun(4, [
                    "--shared", "--verify", "--cache", "warm", "10",
                    str(size)], self.wrapper({2: strace}) if strace else None)
                self.assertEqual(job.status, status, job)
                if strace:
                    self.assertIn("small-mpi: rank 2: read 3(d3/g3.2) of rank "
                                  "2: 0 of 5 bytes\n", job.out)
                else:
                    self.assertEqual(self.tree(), [])


@needs_mpi
class DirsRefusalTest(MpiTest):
    """A --dirs that is no count from 1 to 100000 is refused, naming the
    option, before anything is made."""

    def test_refused_before_anything_is_made(self):
        for value in ("0", "-3", "x", "100001", "5x", ""):
            with self.subTest(value=value):
                job = self.mpirun(3, ["--shared", "--dirs", value, "10",
                                      "100"])
                self.assertEqual((job.status, job.out), (1, DIRS_REFUSED),
                                 job)
                self.assertEqual(self.tree(), [])


if __name__ == "__main__":
    run_named(sys.modules[__name__], sys.argv[1:])
