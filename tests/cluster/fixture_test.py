"""The cluster fixture's promises for CephFS (tools/cluster/ceph_storage.py):
the file system comes up on every node and goes down leaving nothing, its
own stop alone already, beside a GlusterFS cluster that goes on working; the
teardown's check names a mount it could not take from a node and a
process holding the OSD's block file; bench/cluster down ends a CephFS
whose OSD died under its clients; and a missing program is named with
its packages before anything is made.

Run one class per ctest entry: python3 fixture_test.py CLASS. The exit
status is 77 (ctest's skip) when every test was skipped, with the reason
printed; where SMALL_CLUSTER_REQUIRED is set (CI), a cluster that cannot
be made is an error instead."""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mpi"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "cluster"))

import ceph_storage  # noqa: E402
import cluster_fixture  # noqa: E402
from cluster_fixture import (ClusterLeftovers,  # noqa: E402
                             ClusterUnavailable, namespace_of, process_name)
from mpi_harness import run_named  # noqa: E402

# Connects to a host's port from inside a node: prints "connected" or the
# error's name.
CONNECT = ("import socket, sys\n"
           "try:\n"
           "    socket.create_connection((sys.argv[1], 6789), 5).close()\n"
           "    print('connected')\n"
           "except OSError as error:\n"
           "    print(type(error).__name__)\n")


# What runs of a CephFS: its daemons and clients.
CEPH_PROGRAMS = ("ceph-mon", "ceph-mgr", "ceph-osd", "ceph-mds", "ceph-fuse")

# bench/cluster down ends a cluster well within this, a hung one too.
DOWN_SECONDS = 120

# The machine's own places of Ceph, which the cluster's never uses.
MACHINE_CEPH = ("/etc/ceph", "/var/lib/ceph", "/var/log/ceph", "/run/ceph")


def machine_ceph():
    """Every path under the machine's own places of Ceph, with its size and
    time of change."""
    found = []
    for top in MACHINE_CEPH:
        for directory, _, files in os.walk(top):
            for name in [""] + files:
                path = os.path.join(directory, name)
                with contextlib.suppress(OSError):
                    status = os.lstat(path)
                    found.append((path, status.st_size, status.st_ctime_ns))
    return sorted(found)


def waits_in(pid):
    """The kernel function in which a process sleeps (/proc/PID/wchan): a
    call on a FUSE file system waits for its client in
    request_wait_answer."""
    try:
        with open("/proc/%d/wchan" % pid) as wchan:
            return wchan.read()
    except OSError:
        return ""


def ticks():
    """The time since boot in clock ticks, as /proc/PID/stat gives a
    process's start."""
    with open("/proc/uptime") as uptime:
        return float(uptime.read().split()[0]) * os.sysconf("SC_CLK_TCK")


def started(pid):
    """A process's start in clock ticks since boot, or None."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def snapshot(cluster):
    """What must be gone once the cluster is: its namespaces, the pids and
    names of what it started, its directory, and the time before its
    teardown."""
    spaces = {namespace_of(holder.pid, kind)
              for holder in cluster.holders.values()
              for kind in cluster_fixture.NAMESPACES}
    spaces.discard(None)
    spaces -= {namespace_of(os.getpid(), kind)
               for kind in cluster_fixture.NAMESPACES}
    processes = [(process.pid, process_name(process.pid))
                 for process in cluster.started()]
    return spaces, processes, cluster.directory, ticks()


class CephFixtureTest(unittest.TestCase):

    def available(self, storage):
        """Skips (or, where SMALL_CLUSTER_REQUIRED is set, fails) where a
        cluster of `storage` cannot be made."""
        try:
            cluster_fixture.check_machine(storage)
        except ClusterUnavailable as reason:
            message = "no cluster here: %s" % reason
            if os.environ.get("SMALL_CLUSTER_REQUIRED"):
                raise RuntimeError(message + " (SMALL_CLUSTER_REQUIRED is "
                                   "set: the cluster must run here)")
            print(message, file=sys.stderr)
            self.skipTest(message)

    def make(self, **options):
        """The fixture's cluster context, where one can be made."""
        self.available(options.get("storage") or
                       cluster_fixture.GlusterStorage())
        return cluster_fixture.cluster(**options)

    def assert_gone(self, what):
        spaces, processes, directory, before = what
        left = []
        for entry in os.listdir("/proc"):
            # A namespace's inode is given again once it is gone: a
            # process of another cluster made since may be in one of that
            # number, but one of ours started before the teardown.
            if entry.isdigit() and int(entry) > 1 and any(
                    namespace_of(int(entry), kind) in spaces
                    for kind in cluster_fixture.NAMESPACES) and (
                        started(int(entry)) or 0) <= before:
                left.append("%s %s" % (entry, process_name(int(entry))))
        self.assertEqual(left, [])
        self.assertEqual([(pid, name) for pid, name in processes
                          if name and process_name(pid) == name], [])
        with open("/proc/self/mountinfo") as mounts:
            self.assertEqual([line for line in mounts if directory in line],
                             [])
        self.assertFalse(os.path.exists(directory))

    def reach(self, cluster, node, address):
        return cluster.run(node, "/usr/bin/python3 -c %s %s" % (
            shell_quote(CONNECT), address)).out

    def test_cephfs_beside_glusterfs_comes_up_and_leaves_nothing(self):
        machine = machine_ceph()
        with self.make() as gluster:
            with self.make(storage=ceph_storage.CephStorage()) as ceph:
                daemons = ceph.storage.daemons
                self.assertEqual(sorted(daemons), ["mds.a", "mgr.x", "mon.a",
                                                   "osd.0"])
                self.assertEqual(sorted(ceph.running(name) for name in
                                        CEPH_PROGRAMS[:4]), [["storage"]] * 4)
                self.assertEqual(ceph.running("ceph-fuse"), ceph.nodes)
                for cluster, fstype in ((ceph, "fuse.ceph-fuse"),
                                        (gluster, "fuse.glusterfs")):
                    for node in cluster.nodes:
                        self.assertEqual(cluster.run(
                            node, "findmnt -n -o FSTYPE %s" %
                            cluster.volume).out, fstype + "\n", node)
                    # Only the nodes see the volume mounted.
                    self.assertEqual(os.listdir(cluster.volume), [])
                # A file made on node1 is read on node3, through the
                # metadata server, which knows the three clients.
                ceph.must("node1", "echo made on node1 > %s/f" % ceph.volume)
                self.assertEqual(ceph.must("node3", "cat %s/f" % ceph.volume),
                                 "made on node1\n")
                clients = ceph.must("storage", "ceph tell mds.a client ls "
                                    "2>/dev/null")
                self.assertEqual(len(re.findall(r'"hostname": "node[123]"',
                                                clients)), 3, clients)
                self.assertEqual(gluster.must("node3", "ls %s" %
                                              gluster.volume), "")
                # The same address is each cluster's own storage host: the
                # monitor answers in the Ceph cluster only.
                address = cluster_fixture.STORAGE_ADDRESS
                self.assertEqual(self.reach(ceph, "node2", address),
                                 "connected\n")
                self.assertEqual(self.reach(gluster, "node2", address),
                                 "ConnectionRefusedError\n")
                block = ceph.storage.block
                self.assertGreater(os.path.getsize(block), 0)
                self.assertTrue(block.startswith(ceph.directory + "/"))
                # The storage's own stop, before the sweep of the namespaces
                # that would end whatever it forgot: nothing of CephFS runs
                # on any host, no node mounts it.
                ceph.storage.stop(ceph)
                self.assertEqual([
                    (host, line) for pid, host, line in ceph.processes()
                    if any(cluster_fixture.runs_as(pid, program)
                           for program in CEPH_PROGRAMS)], [])
                self.assertEqual([line for node in ceph.nodes for line in
                                  ceph.mounts(node, ceph.volume)], [])
                self.assertEqual(ceph.storage.leftovers(ceph), [])
                gone = snapshot(ceph)
            self.assert_gone(gone)
            self.assertFalse(os.path.exists(block))
            self.assertEqual(machine_ceph(), machine)
            # The GlusterFS cluster is untouched.
            self.assertEqual(gluster.running("glusterd"), ["storage"])
            gluster.must("node1", "echo still > %s/g" % gluster.volume)
            self.assertEqual(gluster.must("node3", "cat %s/g" %
                                          gluster.volume), "still\n")
            gone = snapshot(gluster)
        self.assert_gone(gone)

    def test_the_teardown_names_a_mount_it_left_and_the_block_held(self):
        holder = None
        with self.assertRaises(ClusterLeftovers) as caught:
            with self.make(storage=ceph_storage.CephStorage()) as ceph:
                # Two tmpfs over node2's ceph-fuse mount: the teardown's
                # unmount takes one, ceph-fuse's own at its exit another.
                ceph.must("node2", "mount -t tmpfs -o size=1m tmpfs {v} && "
                          "mount -t tmpfs -o size=1m tmpfs {v}".format(
                              v=ceph.volume))
                holder = subprocess.Popen(
                    ["/usr/bin/python3", "-c", "import sys, time\n"
                     "block = open(sys.argv[1], 'rb')\n"
                     "print('open', flush=True)\n"
                     "time.sleep(600)\n", ceph.storage.block],
                    stdout=subprocess.PIPE, text=True)
                self.addCleanup(holder.wait)
                self.addCleanup(holder.kill)
                self.assertEqual(holder.stdout.readline(), "open\n")
                volume = ceph.volume
        message = str(caught.exception)
        self.assertRegex(message, r"\nmount on node2: .* %s .* - "
                         r"(fuse\.ceph-fuse|tmpfs) " % re.escape(volume))
        self.assertNotRegex(message, r"mount on node[13]")
        self.assertIn("\nthe OSD's block file is open in pid %d: "
                      "/usr/bin/python3 -c" % holder.pid, message)

    def test_bench_cluster_down_ends_a_cephfs_whose_osd_died(self):
        # The only OSD killed, then a writer started on every node: each
        # waits in a call on the volume (its create needs the metadata
        # server's journal, on the OSD), unkillable until its client ends,
        # and a stat of the volume (mountpoint, umount) would wait with it.
        # bench/cluster down, in another process, must still end it all.
        storage = ceph_storage.CephStorage()
        self.available(storage)
        ceph = cluster_fixture.start(storage=storage)
        writers = {}
        # (Cleanups run last first: the writers end with the cluster.)
        self.addCleanup(lambda: [w.wait() for w in writers.values()])
        # Where the test fails before bench/cluster down has ended it.
        self.addCleanup(lambda: os.path.exists(ceph.directory) and
                        cluster_fixture.stop(ceph, ClusterLeftovers()))
        # A sleeping process's wchan names where it waits, but for a kernel
        # that hides it.
        if waits_in(ceph.holder("node1")) == "0":
            self.skipTest("the kernel does not say where a process waits "
                          "(/proc/PID/wchan)")
        osd = ceph.storage.daemons["osd.0"]
        osd.kill()
        osd.wait()
        for node in ceph.nodes:
            writers[node] = ceph.popen(
                node, "exec dd if=/dev/zero of=%s/%s bs=1M count=4 "
                "conv=fsync" % (ceph.volume, node), stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
        # Each waits for its node's client, in a call on the volume.
        for node, writer in writers.items():
            while waits_in(writer.pid) != "request_wait_answer":
                self.assertIsNone(writer.poll(), node)
                time.sleep(0.1)
        gone = snapshot(ceph)
        down = subprocess.run([os.path.join(HERE, "..", "..", "bench",
                                            "cluster"), "down",
                               ceph.directory], capture_output=True,
                              text=True, timeout=DOWN_SECONDS)
        self.assertEqual((down.returncode, down.stdout, down.stderr), (
            0, "cluster in %s down, nothing of it left\n" % ceph.directory,
            ""))
        # Reaped here, where they were started: what bench/cluster down
        # ended is a zombie until then.
        for process in ceph.started():
            process.poll()
        for node, writer in writers.items():
            self.assertIsNotNone(writer.poll(), node)
        self.assert_gone(gone)

    def test_a_missing_program_is_named_before_anything_is_made(self):
        storage = ceph_storage.CephStorage()
        storage.programs = storage.programs + ("ceph-not-installed",)
        base = tempfile.mkdtemp(prefix="small-fixture-")
        self.addCleanup(shutil.rmtree, base)
        if os.geteuid() != 0:
            self.skipTest("the check for programs comes after the one for "
                          "root")
        with self.assertRaises(ClusterUnavailable) as caught:
            with cluster_fixture.cluster(storage=storage, base=base):
                pass
        missing = str(caught.exception)
        self.assertRegex(missing, r"^not installed: (\S+ )*ceph-not-installed"
                         r" \(Debian: ")
        self.assertTrue(missing.endswith(
            " ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common)"),
            missing)
        self.assertEqual(os.listdir(base), [])


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    run_named(sys.modules[__name__], sys.argv[1:])
