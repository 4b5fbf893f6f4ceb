"""CephFS as the cluster's shared file system (cluster_fixture's storage
hook): one monitor (mon.a), one manager (mgr.x), one OSD (osd.0, bluestore
on a 16 GiB sparse file, full at a fifth of it, 3.2 GiB, where the volume
answers ENOSPC) and one metadata server (mds.a), all in the storage host's
namespaces, and the file system mounted with ceph-fuse at the cluster's
volume path in every node's own mount namespace.

    with cluster_fixture.cluster(storage=ceph_storage.CephStorage()) as c:
        c.run("storage", "ceph -s")       # CEPH_CONF is set for every host

Every path of the daemons and clients is set in the cluster's ceph.conf,
under DIR/ceph: state (data/), sockets and pid files (run/), logs (log/),
crash reports, keyrings, and the OSD's block file (data/osd/ceph-0.block,
beside its data directory: bluestore makes a link to it inside). The
monitor listens on the storage host's address of the cluster's network
(10.250.0.20, ports 3300 and 6789), the other daemons on ports of that
namespace only; the machine's own /etc/ceph, /var/lib/ceph and /run/ceph
are never read or written, and the storage host has a /run of its own.
So a second cluster, of either file system, does not meet this one.

The daemons run in the foreground, each the process the fixture started
(nsenter execs them), so each is known by its pid. stop() ends every
node's ceph-fuse (SIGTERM, at which it unmounts its node's volume; SIGKILL
where it still waits for servers that no longer answer, 10 s later), then
stops the metadata server, the OSD, the manager and the monitor in that
order, each by its pid (SIGTERM, SIGKILL 5 s later: the metadata server,
which on SIGTERM takes 9-10 s or starts itself again, is killed then, the
others end at once; nothing of the file system outlives the cluster
anyway). Up takes about 20 s, down 7 s.

leftovers() names a client or daemon still running under its pid and
name, and a process holding the OSD's block file open. The fixture asks
for them, and for mounts a node still holds, as soon as stop() returns,
before its sweep of the namespaces ends whatever stop() forgot.
"""

import contextlib
import json
import os
import subprocess
import uuid

import cluster_fixture
from cluster_fixture import ClusterUnavailable, find

PROGRAMS = ("ceph-mon", "ceph-mgr", "ceph-osd", "ceph-mds", "ceph-fuse",
            "ceph", "ceph-authtool", "monmaptool")
PACKAGES = "ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common"
FSTYPE = "fuse.ceph-fuse"
CLIENT = "ceph-fuse"
BLOCK_BYTES = 16 << 30
# Writing the volume full (a fifth of BLOCK_BYTES) takes no longer.
FILL_SECONDS = 300
# The order of the stop: the clients' server first, the monitor last.
DAEMONS = (("mds", "a"), ("osd", "0"), ("mgr", "x"), ("mon", "a"))

CONFIG = """\
[global]
fsid = {fsid}
mon_host = [v2:{address}:3300,v1:{address}:6789]
public_network = {network}
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
keyring = {d}/etc/$cluster.$name.keyring
run_dir = {d}/run
admin_socket = {d}/run/$cluster-$name.asok
pid_file = {d}/run/$cluster-$name.pid
log_file = {d}/log/$cluster-$name.log
mon_cluster_log_file = {d}/log/$cluster.log
crash_dir = {d}/crash
mon_data = {d}/data/mon/$cluster-$id
mgr_data = {d}/data/mgr/$cluster-$id
osd_data = {d}/data/osd/$cluster-$id
mds_data = {d}/data/mds/$cluster-$id
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_crush_chooseleaf_type = 0
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
auth_allow_insecure_global_id_reclaim = false
ms_bind_ipv6 = false
mon_allow_pool_delete = true
# The machine's disk may be fuller than the monitor's 30 % warning.
mon_data_avail_warn = 5
# A full volume must answer ENOSPC, as a full disk does. The monitor marks
# the OSD full at mon_osd_full_ratio, and the clients' writes then fail;
# but a writer goes on until the mark reaches it (the OSD looks at its use
# at each heartbeat: every second here, not every 6), and one of 200 MB/s
# got up to 0.8 GiB past the ratio first on an OSD of 4 GiB. Past the
# failsafe ratio the OSD drops writes, its metadata server's too, and
# every client hangs; at the device's end bluestore ends the OSD ("ENOSPC
# from bluestore, misconfigured cluster"), as it did with the defaults
# (0.95 and 0.97 of 4 GiB). So the OSD's file is large and sparse (the
# machine's disk holds only what is written), the volume full at a fifth.
mon_osd_full_ratio = 0.2
mon_osd_backfillfull_ratio = 0.18
mon_osd_nearfull_ratio = 0.15
osd_failsafe_full_ratio = 0.7
osd_heartbeat_interval = 1
[mon]
keyring = $mon_data/keyring
[mgr]
keyring = $mgr_data/keyring
[mds]
keyring = $mds_data/keyring
[osd]
keyring = $osd_data/keyring
osd_objectstore = bluestore
bluestore_block_path = {d}/data/osd/$cluster-$id.block
bluestore_block_create = true
bluestore_block_size = {block}
bluestore_fsck_on_mkfs = false
osd_memory_target = 1073741824
[client]
admin_socket = {d}/run/$cluster-$name.$pid.asok
log_file = {d}/log/$cluster-$name.$pid.log
"""


class CephStorage:
    """The storage of a cluster: CephFS, served by the storage host."""

    name = "CephFS"
    fstype = FSTYPE
    programs = PROGRAMS
    packages = PACKAGES

    def __init__(self):
        self.daemons = {}  # "mds.a" ...: Popen
        self.clients = {}  # node: Popen of its ceph-fuse

    def up(self, cluster):
        """Makes the file system and mounts it on every node; raises
        ClusterUnavailable, with the log's end, where a step fails."""
        self.directory = d = cluster.path("ceph")
        for part in ("etc", "run", "log", "crash", "data/mon",
                     "data/mgr/ceph-x", "data/osd/ceph-0", "data/mds/ceph-a"):
            os.makedirs(os.path.join(d, part))
        os.mkdir(cluster.volume)
        self.config = os.path.join(d, "etc", "ceph.conf")
        self.block = os.path.join(d, "data", "osd", "ceph-0.block")
        cluster.env["CEPH_CONF"] = self.config
        fsid = str(uuid.uuid4())
        address = cluster_fixture.STORAGE_ADDRESS
        with open(self.config, "w") as out:
            out.write(CONFIG.format(fsid=fsid, address=address, d=d,
                                    network=cluster_fixture.NET + ".0/24",
                                    block=BLOCK_BYTES))
        etc = os.path.join(d, "etc")
        # A /run of the storage host's own: nothing of the daemons may land
        # in the machine's.
        cluster.must("storage", "mount -t tmpfs -o size=16m,mode=755 run "
                     "/run")
        cluster.must("storage", (
            "cd {e} && ceph-authtool --create-keyring ceph.mon.keyring "
            "--gen-key -n mon. --cap mon 'allow *' >/dev/null && "
            "ceph-authtool --create-keyring ceph.client.admin.keyring "
            "--gen-key -n client.admin --cap mon 'allow *' --cap osd "
            "'allow *' --cap mds 'allow *' --cap mgr 'allow *' >/dev/null && "
            "ceph-authtool ceph.mon.keyring --import-keyring "
            "ceph.client.admin.keyring >/dev/null && "
            "monmaptool --create --fsid {f} --addv a "
            "'[v2:{a}:3300,v1:{a}:6789]' --enable-all-features "
            "--set-min-mon-release pacific monmap >/dev/null && "
            "ceph-mon --mkfs -i a --monmap monmap --keyring ceph.mon.keyring"
            ).format(e=etc, f=fsid, a=address))
        self.start(cluster, "mon", "a")
        self.wait(cluster, "the monitor", "ceph -s --connect-timeout 5",
                  "mon.a")
        self.must_ceph(cluster, "auth get-or-create mgr.x mon 'allow profile "
                       "mgr' osd 'allow *' mds 'allow *' -o %s/data/mgr/"
                       "ceph-x/keyring" % d)
        self.start(cluster, "mgr", "x")
        osd_uuid = str(uuid.uuid4())
        osd = self.must_ceph(cluster, "osd new " + osd_uuid).strip()
        if osd != "0":
            raise ClusterUnavailable("the OSD got the id %r" % osd)
        self.must_ceph(cluster, "auth get-or-create osd.0 mon 'allow profile "
                       "osd' mgr 'allow profile osd' osd 'allow *' -o "
                       "%s/data/osd/ceph-0/keyring" % d)
        cluster.must("storage", "ceph-osd -i 0 --mkfs --osd-uuid %s "
                     ">%s/log/osd-mkfs.out 2>&1" % (osd_uuid, d))
        self.start(cluster, "osd", "0")
        self.wait(cluster, "the OSD", "ceph osd stat | grep -q ' 1 up'",
                  "osd.0")
        self.must_ceph(cluster, "osd pool create cephfs_metadata 8")
        self.must_ceph(cluster, "osd pool create cephfs_data 8")
        self.must_ceph(cluster, "fs new cephfs cephfs_metadata cephfs_data")
        self.must_ceph(cluster, "auth get-or-create mds.a mon 'allow profile "
                       "mds' osd 'allow rwx' mds 'allow' mgr 'allow profile "
                       "mds' -o %s/data/mds/ceph-a/keyring" % d)
        self.start(cluster, "mds", "a")
        self.wait(cluster, "the metadata server",
                  "ceph fs status cephfs | grep -q active", "mds.a")
        self.wait(cluster, "the placement groups",
                  "ceph pg stat | grep -qE '^[0-9]+ pgs: [0-9]+ "
                  "active\\+clean;'", "osd.0")
        for node in cluster.nodes:
            self.clients[node] = cluster.start_daemon(
                "ceph-fuse", node, [
                    find("ceph-fuse"), "-f", "-n", "client.admin",
                    "--pid-file", os.path.join(d, "run", "fuse-%s.pid" % node),
                    cluster.volume], os.path.join(d, "log", "fuse-%s.out" %
                                                  node))
        for node in cluster.nodes:
            cluster.wait_for(
                "ceph-fuse on " + node,
                lambda: self.mounted(cluster, node),
                os.path.join(d, "log", "fuse-%s.out" % node),
                [("ceph-fuse on " + node, self.clients[node])])

    def start(self, cluster, kind, name):
        daemon = "%s.%s" % (kind, name)
        self.daemons[daemon] = cluster.start_daemon(
            "ceph-" + kind, "storage",
            [find("ceph-" + kind), "-f", "-i", name],
            os.path.join(self.directory, "log", "%s.out" % daemon))

    def must_ceph(self, cluster, args):
        return cluster.must("storage", "ceph --connect-timeout 10 " + args)

    def wait(self, cluster, what, line, daemon):
        def ready():
            try:
                return cluster.run("storage", line, timeout=15).status == 0
            except subprocess.TimeoutExpired:
                return False

        cluster.wait_for(what, ready, os.path.join(
            self.directory, "log", "ceph-%s.log" % daemon),
            list(self.daemons.items()))

    def counters(self, cluster, socket, group):
        """A group of a daemon's or client's performance counters, read
        through its admin socket (a file of the cluster's directory)."""
        result = cluster.run("storage", "ceph --admin-daemon %s perf dump "
                             "%s" % (os.path.join(self.directory, "run",
                                                  socket), group))
        if result.status != 0:
            raise AssertionError("perf dump %s of %s: %r" % (group, socket,
                                                             result))
        return json.loads(result.out)[group]

    def osd_reads(self, cluster):
        """The read operations the OSD has served, the metadata server's
        included."""
        return self.counters(cluster, "ceph-osd.0.asok", "osd")["op_r"]

    def client_cache(self, cluster):
        """Each node's ceph-fuse object cache: {node: (reads answered from
        it, reads that went to the OSD)}."""
        found = {}
        for node, client in self.clients.items():
            cache = self.counters(
                cluster, "ceph-client.admin.%d.asok" % client.pid,
                "objectcacher-libcephfs")
            found[node] = (cache["cache_ops_hit"], cache["cache_ops_miss"])
        return found

    def mounted(self, cluster, node):
        return any(" - %s " % FSTYPE in line
                   for line in cluster.mounts(node, cluster.volume))

    def stop(self, cluster):
        """Ends every node's client (Cluster.end_volume_clients), then the
        daemons started here, in the order of DAEMONS, each by its pid:
        a child of this process, whose pid no other takes until it is
        reaped. (Not by its name: on SIGTERM the metadata server may
        start itself again, its name "exe" for a moment.)"""
        cluster.end_volume_clients(CLIENT)
        for kind, name in DAEMONS:
            process = self.daemons.get("%s.%s" % (kind, name))
            if process:
                cluster.end(lambda: [(process.pid, "", "")]
                            if process.poll() is None else [])

    @contextlib.contextmanager
    def filled(self, cluster):
        """The volume full, as a test needs it, for a `with` block: a file
        written through it from node1 until the write fails with ENOSPC,
        the monitor having marked the OSD full (mon_osd_full_ratio), the
        OSD alive. Then the file is removed, and the block left once the
        OSD is no longer full. Raises AssertionError, with the OSD's log,
        where the write does not fail so or the OSD ends."""
        fill = os.path.join(cluster.volume, ".fill")
        try:
            written = cluster.run("node1", "dd if=/dev/zero of=%s bs=4M "
                                  "conv=fsync" % fill, timeout=FILL_SECONDS)
            if "No space left on device" not in written.err or \
                    self.daemons["osd.0"].poll() is not None:
                raise AssertionError("the full volume: %r\nthe OSD's log:\n"
                                     "%s" % (written, cluster_fixture.log_tail(
                                         os.path.join(self.directory, "log",
                                                      "ceph-osd.0.log"))))
            yield
        finally:
            cluster.run("node1", "rm -f " + fill)
        cluster_fixture.wait_until(lambda: "full" not in cluster.run(
            "storage", "ceph health").out, "the OSD no longer full")
        if self.daemons["osd.0"].poll() is not None:
            raise AssertionError("the OSD ended on a full volume")

    def leftovers(self, cluster):
        left = []
        named = [("ceph-fuse on " + node, process)
                 for node, process in self.clients.items()]
        named += list(self.daemons.items())
        for what, process in named:
            if process.poll() is None:
                left.append("%s runs as pid %d" % (what, process.pid))
        try:
            block = os.stat(self.block)
        except (OSError, AttributeError):
            return left
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                descriptors = os.listdir("/proc/%s/fd" % entry)
            except OSError:
                continue
            for descriptor in descriptors:
                try:
                    held = os.stat("/proc/%s/fd/%s" % (entry, descriptor))
                except OSError:
                    continue
                if (held.st_dev, held.st_ino) == (block.st_dev, block.st_ino):
                    left.append("the OSD's block file is open in pid %s: %s"
                                % (entry, cluster_fixture.command_line(
                                    int(entry))))
                    break
        return left
