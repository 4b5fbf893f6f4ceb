"""A cluster on one machine, for tests and measurements (tests/cluster and
bench/cluster both import this module and ceph_storage.py beside it;
neither imports the other): nodes node1 ... nodeN, a Slurm controller host
(ctl) and a storage host, each a set of namespaces of its own (network,
host name, mounts) held open by one `sleep infinity`, joined by a bridge in
a further network namespace (the fabric). Open MPI launches across the
nodes with nsenter as its ssh, Slurm runs a slurmd per node, and a
GlusterFS volume served by the storage host (two bricks, in a tmpfs of its
own unless bricks_on_disk) is mounted with the FUSE client on every node;
or, with storage=ceph_storage.CephStorage(), CephFS, its daemons on the
storage host and ceph-fuse on every node.

    try:
        with cluster_fixture.cluster(programs=[small_mpi]) as cluster:
            result = cluster.run("node1", "cd %s && srun -N 3 -n 6 "
                                 "small-mpi 10 100" % cluster.volume)
    except cluster_fixture.ClusterUnavailable as reason:
        ...  # skip, showing the reason

start() and stop() do the same for a cluster that outlives one process
(bench/cluster up and down): attach(directory) finds, in another process,
the cluster that start() left in a directory, for stop().

Each node has a monotonic clock of its own (a time namespace), ahead of
the machine's by clocks[node] seconds (2000, 1000 and 4500 s), as the
clocks of unrelated machines differ; the wall clock is the machine's.

What a test gets: run(host, line) runs a shell line in a host's namespaces
with the environment that both mpirun and srun need there (PATH starting
with the directory of the programs given, copied into the cluster's
directory; Open MPI's agent and settings; SLURM_CONF); `volume` is the
volume's mount point, which only the nodes see mounted; `hostfile` names
two slots on each node, for mpirun started on node1; node_tmp(node) is
where a node's /tmp lies in the machine's own view.

Nothing of the machine is used or changed: the addresses (10.250.0.0/24)
and the ports of the daemons exist only inside the namespaces, the bridge
and every network device live in them, and each host has its own
/etc/hosts, /tmp and /dev/shm (a tmpfs), the storage host its own /run,
/var/log and /var/lib/glusterd too; munged's socket, Slurm's and
GlusterFS's state, the bricks and the logs are in the cluster's directory,
made afresh under /var/tmp (every directory above a munge socket must be
searchable by all). So two clusters, or a cluster and a one-node Slurm,
run side by side without meeting.

On leaving the block, whatever happened in it: the jobs are cancelled, the
storage stopped: the volume's client on each node sent SIGTERM, at which it
unmounts the volume, and SIGKILL 10 s later where it still waits for
servers that no longer answer (its end frees every call waiting on the
volume), then what a node still has mounted there unmounted lazily, and the
storage's own daemons stopped (the volume is never looked at: a stat of it
would wait as long as its client). What the storage's stop left running,
and a mount below the cluster's directory that a node still holds then,
read from the node's own mount table, are leftovers. Then every process in
one of the cluster's namespaces is sent SIGTERM and, 5 s later, SIGKILL
(the processes are found by the inodes of their namespaces, never by name,
and pid 1 is never signalled) and looked for again while the holders still
keep the namespaces (once they end, new namespaces may get their inode
numbers), then the holders end, which takes the namespaces, their mounts
and devices with them. Then it checks that no mount, /dev/shm entry or
directory of the cluster is left, and raises ClusterLeftovers naming what
is, processes and nodes' mounts included.

It needs root, util-linux's unshare and nsenter, iproute2, Debian's
openmpi-bin, slurm-wlm, munge, glusterfs-server and glusterfs-client (or
the storage's own packages), and vde2 for delay(). Where any is missing, or
a namespace cannot be made, it raises ClusterUnavailable with the reason
before anything is left behind.
"""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

NET = "10.250.0"
CTL_ADDRESS = NET + ".10"
STORAGE_ADDRESS = NET + ".20"
SLOTS = 2
PROGRAMS = ("unshare", "nsenter", "ip", "mount", "umount", "mpirun",
            "munged", "munge", "unmunge", "slurmctld", "slurmd", "srun",
            "sinfo", "squeue", "scancel")
PACKAGES = "util-linux iproute2 openmpi-bin slurm-wlm munge"
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
READY_SECONDS = 60
COMMAND_SECONDS = 60
STOP_SECONDS = 5
# A volume's client unmounts its node's volume when sent SIGTERM, and ends;
# one that waits for servers which no longer answer is killed this long
# after.
CLIENT_SECONDS = 10
BRICKS_TMPFS = "4g"
# How far each node's monotonic clock is ahead of the machine's (a time
# namespace of its own), as unrelated machines' clocks differ: far more
# than a job takes, node1's between the others', so that a job started
# there meets offsets of both signs. None is negative: a negative offset
# beyond the machine's uptime is refused, and CI's may have just booted.
MONOTONIC_SECONDS = (2000, 1000, 4500)


class ClusterUnavailable(Exception):
    """The cluster cannot be made here; the message says why."""


class ClusterLeftovers(Exception):
    """Something of the cluster outlived its teardown; the message names
    it."""


def find(program):
    return shutil.which(program, path=SYSTEM_PATH)


def wait_until(condition, what):
    """Returns once condition() is true; raises AssertionError, naming
    `what`, where it is not within READY_SECONDS."""
    deadline = time.monotonic() + READY_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not within %d s: %s" % (READY_SECONDS,
                                                          what))
        time.sleep(0.2)


def makes_a_directory(cluster):
    """True if node1 can make (and remove) a directory on the volume."""
    return cluster.run("node1", "mkdir {p} && rmdir {p}".format(
        p=os.path.join(cluster.volume, ".probe"))).status == 0


def monotonic_offset(index):
    """The offset of the monotonic clock of node index+1: MONOTONIC_SECONDS,
    then 1000 s further for each node beyond them."""
    last = len(MONOTONIC_SECONDS) - 1
    return MONOTONIC_SECONDS[min(index, last)] + 1000 * max(0, index - last)


def log_tail(path, lines=20):
    try:
        with open(path, errors="replace") as log:
            return "".join(log.readlines()[-lines:])
    except OSError:
        return "(no log %s)\n" % path


class Result:
    """The end of a command: status, standard output and standard error."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return "status %s\n--- out:\n%s--- err:\n%s" % (
            self.status, self.out, self.err)


NAMESPACES = ("net", "uts", "mnt")


def namespace_of(pid, kind):
    """The (device, inode) of a process's namespace, or None where the
    link cannot be read (even root cannot read pid 1's here): such a
    process is never taken for one of ours."""
    try:
        status = os.stat("/proc/%d/ns/%s" % (pid, kind))
    except OSError:
        return None
    return status.st_dev, status.st_ino


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as stream:
            return stream.read().replace(b"\0", b" ").decode(
                errors="replace").strip()
    except OSError:
        return ""


def monotonic_ahead(pid):
    """How many seconds the monotonic clock of a process's time namespace
    is ahead of the machine's, or None where that cannot be read."""
    try:
        with open("/proc/%d/timens_offsets" % pid) as offsets:
            for line in offsets:
                name, seconds, _ = line.split()
                if name == "monotonic":
                    return int(seconds)
    except (OSError, ValueError):
        pass
    return None


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as stream:
            return stream.read().rstrip("\n")
    except OSError:
        return ""


def runs_as(pid, program):
    """True if the process runs, not a zombie, as `program`."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z" and process_name(pid) == program


class GlusterStorage:
    """The storage of a cluster: a GlusterFS volume served by the storage
    host (Cluster.gluster). Another file system (ceph_storage.py) offers
    the same: its name, the type of the nodes' mounts, the programs it
    needs and their packages, up(cluster), stop(cluster), which unmounts
    the nodes and stops its daemons before the fixture's sweep of the
    namespaces, and leftovers(cluster), what of it that stop left, looked
    for before the sweep. Here the daemons of the storage host end with
    its namespaces: stop ends the nodes' clients only."""

    name = "GlusterFS"
    fstype = "fuse.glusterfs"
    client = "glusterfs"
    programs = ("glusterd", "gluster", "mount.glusterfs", "glusterfs")
    packages = "glusterfs-server glusterfs-client"

    def __init__(self, bricks_on_disk=False):
        self.bricks_on_disk = bricks_on_disk

    def up(self, cluster):
        cluster.gluster(self.bricks_on_disk)

    def stop(self, cluster):
        cluster.end_volume_clients(self.client)

    def leftovers(self, cluster):
        return []

    @contextlib.contextmanager
    def filled(self, cluster):
        """The volume full, as a test needs it, for a `with` block: the
        bricks' tmpfs shrunk to 1 MiB beyond what it holds and that 1 MiB
        taken by a file beside the bricks, and the block entered once the
        bricks refuse a directory (GlusterFS looks at their room every
        5 s: storage.reserve). Not filled through the volume: a client
        whose writes meet ENOSPC sometimes crashed there (GlusterFS 10.3,
        io-stats' writev_cbk). Then the file is removed, the tmpfs given
        its size again, and the block left once a directory can be
        made."""
        bricks = cluster.path("gluster", "bricks")
        fill = os.path.join(bricks, ".fill")
        used = int(cluster.must("storage", "df -k --output=used %s | tail -1"
                                % bricks))
        cluster.must("storage", "mount -o remount,size=%dk %s" % (
            used + 1024, bricks))
        try:
            cluster.run("storage", "dd if=/dev/zero of=%s bs=64k" % fill)
            wait_until(lambda: not makes_a_directory(cluster),
                       "the bricks refuse a directory")
            yield
        finally:
            cluster.run("storage", "rm -f " + fill)
            cluster.must("storage", "mount -o remount,size=%s %s" % (
                BRICKS_TMPFS, bricks))
            wait_until(lambda: makes_a_directory(cluster),
                       "the bricks take a directory again")


class Cluster:
    """The cluster of a `with cluster(...)` block."""

    def __init__(self, directory, nodes, storage):
        self.directory = directory
        self.storage = storage
        self.nodes = ["node%d" % i for i in range(1, nodes + 1)]
        # node: how far its monotonic clock is ahead of the machine's
        self.clocks = {node: monotonic_offset(i)
                       for i, node in enumerate(self.nodes)}
        self.hosts = self.nodes + ["ctl", "storage"]
        self.bin = os.path.join(directory, "bin")
        self.volume = os.path.join(directory, "shared")
        self.hostfile = os.path.join(directory, "hostfile")
        self.agent = os.path.join(directory, "on")
        self.slurm_conf = os.path.join(directory, "slurm", "slurm.conf")
        self.munge_socket = os.path.join(directory, "munge", "socket")
        self.holders = {}  # host (or "fabric"): its Popen
        self.daemons = []  # (name, Popen), in the order started
        self.namespaces = {kind: {} for kind in NAMESPACES}
        # Hosts whose holder had ended when attach() found the cluster.
        self.orphaned = []
        self.delays = {}  # host: [Popen of vde_switch, of wirefilter]
        self.env = {
            "PATH": self.bin + os.pathsep + SYSTEM_PATH,
            "HOME": directory,
            "LANG": "C.UTF-8",
            "SLURM_CONF": self.slurm_conf,
            "OMPI_ALLOW_RUN_AS_ROOT": "1",
            "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
            "OMPI_MCA_plm_rsh_agent": self.agent,
            # Each node's own /dev/shm, a tmpfs: with its session
            # directory on a loaded disk, mpirun sometimes ends a complete
            # job with status 1 ("exiting improperly").
            "OMPI_MCA_orte_tmpdir_base": "/dev/shm",
            "OMPI_MCA_btl": "self,vader,tcp",
            "OMPI_MCA_btl_tcp_if_include": NET + ".0/24",
            "OMPI_MCA_oob_tcp_if_include": NET + ".0/24",
            "OMPI_MCA_hwloc_base_binding_policy": "none",
            # Slurm 22.05's PMIx fence by tree (its default) sometimes
            # completes MPI_Init's closing fence on one node before the
            # other nodes have left the fence before it, the exchange of
            # addresses: that node's ranks then send to a rank still in
            # MPI_Init, which crashes on the message ("Segmentation fault",
            # "Failing at address: (nil)"). The ring has not.
            "SLURM_PMIX_FENCE": "ring",
            # As mpi_harness.ASAN_OPTIONS: no leak check under ptrace, and
            # a quarantine that many ranks' memory can hold.
            "ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=8",
        }

    def path(self, *parts):
        return os.path.join(self.directory, *parts)

    def node_tmp(self, node):
        """A node's /tmp, as the machine sees it."""
        return self.path(node, "tmp")

    def holder(self, host):
        return self.holders[host].pid

    def enter(self, host, command):
        """The command line that runs `command` (a list) in a host's
        namespaces, a node's clock among them."""
        return [find("nsenter"), "-t", str(self.holder(host)), "--net",
                "--uts", "--mount", "--time", "--"] + command

    def popen(self, host, line, env=None, **options):
        """Starts a shell line in a host's namespaces, in a session of its
        own; nsenter starts in /, so the line should begin with cd DIR &&."""
        return subprocess.Popen(
            self.enter(host, ["/bin/sh", "-c", line]),
            env=env or self.env, stdin=subprocess.DEVNULL,
            start_new_session=True, **options)

    def run(self, host, line, env=None, timeout=COMMAND_SECONDS):
        """Runs a shell line in a host's namespaces and returns its end; a
        line that outlives `timeout` is killed with its process group and
        raises subprocess.TimeoutExpired."""
        process = self.popen(host, line, env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            # A process waiting in a call on a FUSE volume whose client
            # hangs outlives SIGKILL, and keeps the pipes open.
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.communicate(timeout=STOP_SECONDS)
            raise
        return Result(process.returncode, out, err)

    def must(self, host, line, timeout=COMMAND_SECONDS):
        """Runs a setup step, which must succeed."""
        result = self.run(host, line, timeout=timeout)
        if result.status != 0:
            raise ClusterUnavailable("on %s, %s: %s" % (host, line, result))
        return result.out

    def processes(self):
        """The processes in the cluster's namespaces other than the
        holders, as (pid, host, command line), pid 1 never among them."""
        held = {p.pid for p in self.holders.values()}
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) <= 1 or int(entry) in held:
                continue
            pid = int(entry)
            for kind in NAMESPACES:
                host = self.namespaces[kind].get(namespace_of(pid, kind))
                if host:
                    found.append((pid, host, command_line(pid)))
                    break
        return found

    def running(self, program):
        """The hosts on which `program` runs (by its process name), one
        entry per process."""
        return sorted(host for pid, host, _ in self.processes()
                      if process_name(pid) == program)

    def start_daemon(self, name, host, command, log):
        with open(log, "w") as out:
            process = subprocess.Popen(
                self.enter(host, command), env=self.env,
                stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT, start_new_session=True)
        self.daemons.append((name, process))
        return process

    def wait_for(self, what, ready, log, processes=()):
        deadline = time.monotonic() + READY_SECONDS
        while not ready():
            for name, process in processes:
                if process.poll() is not None:
                    raise ClusterUnavailable("%s ended with status %d:\n%s" % (
                        name, process.returncode, log_tail(log)))
            if time.monotonic() > deadline:
                raise ClusterUnavailable("%s not ready within %d s:\n%s" % (
                    what, READY_SECONDS, log_tail(log)))
            time.sleep(0.05)

    # Bringing it up.

    def hold(self, host, clock=0):
        """Starts the process that keeps a host's namespaces, with its
        host name, /etc/hosts, /tmp and /dev/shm, and, where `clock` is
        not 0, a monotonic clock that many seconds ahead of the machine's
        (which the kernel gives the holder as it starts its program)."""
        home = self.path(host)
        os.makedirs(os.path.join(home, "tmp"))
        os.chmod(os.path.join(home, "tmp"), 0o1777)
        script = ('hostname "$1" && mount --bind "$3" /etc/hosts && '
                  'mount --bind "$2/tmp" /tmp && '
                  'mount -t tmpfs -o size=1g,mode=1777 tmpfs /dev/shm && '
                  'ip link set lo up && : > "$2/ready" && exec sleep infinity')
        own_clock = ["--time", "--monotonic", str(clock)] if clock else []
        self.start_holder(host, [
            find("unshare"), "--net", "--uts", "--mount", "--propagation",
            "private"] + own_clock + ["/bin/sh", "-c", script, "sh", host,
                                      home, self.path("hosts")])
        ahead = monotonic_ahead(self.holder(host))
        if clock and ahead != clock:
            raise ClusterUnavailable(
                "%s's clock is %s s ahead of the machine's, not %d: this "
                "kernel does not put a program that unshare --time starts "
                "in the new time namespace" % (host, ahead, clock))

    def start_holder(self, host, command):
        home = self.path(host)
        with open(os.path.join(home, "holder.log"), "w") as log:
            holder = subprocess.Popen(command, env=self.env,
                                      stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=subprocess.STDOUT,
                                      start_new_session=True)
        self.holders[host] = holder
        ready = os.path.join(home, "ready")
        self.wait_for("the namespaces of " + host, lambda: os.path.exists(
            ready), os.path.join(home, "holder.log"), [(host, holder)])
        # The pid file is what the launch agent reads.
        with open(os.path.join(home, "holder.pid"), "w") as out:
            out.write("%d\n" % holder.pid)
        self.adopt(host, holder.pid)

    def adopt(self, host, pid):
        """Takes the namespaces of process `pid` as the host's, those that
        are not this process's own."""
        for kind in NAMESPACES:
            space = namespace_of(pid, kind)
            if space not in (None, namespace_of(os.getpid(), kind)):
                self.namespaces[kind][space] = host

    def fabric(self, line):
        subprocess.run([find("nsenter"), "-t", str(self.holder("fabric")),
                        "--net", "--", "/bin/sh", "-c", line], env=self.env,
                       check=True, capture_output=True, text=True,
                       timeout=COMMAND_SECONDS)

    def plug(self, host, address):
        self.fabric("ip link add v-{h} type veth peer name cl0 netns {p} && "
                    "ip link set v-{h} master br0 up".format(
                        h=host, p=self.holder(host)))
        self.must(host, "ip addr add %s/24 dev cl0 && ip link set cl0 up" %
                  address)

    def network(self):
        with open(self.path("hosts"), "w") as out:
            out.write("127.0.0.1 localhost\n")
            for i, node in enumerate(self.nodes, 1):
                out.write("%s.%d %s\n" % (NET, i, node))
            out.write("%s ctl\n%s storage\n" % (CTL_ADDRESS, STORAGE_ADDRESS))
        # The launch agent, called as ssh is: on HOST COMMAND...
        with open(self.agent, "w") as out:
            out.write('#!/bin/sh\nhost=$1; shift\n'
                      'pid=$(cat "%s/$host/holder.pid" 2>/dev/null) || '
                      '{ echo "on: no host $host" >&2; exit 255; }\n'
                      'exec %s -t "$pid" --net --uts --mount --time -- '
                      '/bin/sh -c "$*"\n' % (self.directory, find("nsenter")))
        os.chmod(self.agent, 0o755)
        with open(self.hostfile, "w") as out:
            out.write("".join("%s slots=%d\n" % (node, SLOTS)
                              for node in self.nodes))
        os.mkdir(self.path("fabric"))
        self.start_holder("fabric", [
            find("unshare"), "--net", "/bin/sh", "-c",
            'ip link set lo up && ip link add br0 type bridge && '
            'ip link set br0 up && : > "$1/ready" && exec sleep infinity',
            "sh", self.path("fabric")])
        for i, node in enumerate(self.nodes, 1):
            self.hold(node, self.clocks[node])
            self.plug(node, "%s.%d" % (NET, i))
        self.hold("ctl")
        self.plug("ctl", CTL_ADDRESS)
        self.hold("storage")
        self.plug("storage", STORAGE_ADDRESS)

    def slurm(self):
        munge = self.path("munge")
        slurm = self.path("slurm")
        for part in ("state", "spool", "run", "log"):
            os.makedirs(os.path.join(slurm, part))
        # munged: "execute permissions for all required" on the socket's
        # directory and every one above it; the key is its user's alone.
        os.mkdir(munge, 0o755)
        os.chmod(munge, 0o755)
        key = os.path.join(munge, "key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o400), "wb") as out:
            out.write(os.urandom(1024))
        log = os.path.join(munge, "out")
        munged = self.start_daemon("munged", "ctl", [
            find("munged"), "--foreground", "--socket", self.munge_socket,
            "--key-file", key, "--pid-file", os.path.join(munge, "pid"),
            "--seed-file", os.path.join(munge, "seed"), "--log-file",
            os.path.join(munge, "log")], log)

        def munge_works():
            credential = subprocess.run(
                [find("munge"), "-n", "-S", self.munge_socket],
                capture_output=True)
            return credential.returncode == 0 and subprocess.run(
                [find("unmunge"), "-S", self.munge_socket],
                input=credential.stdout, capture_output=True).returncode == 0

        self.wait_for("munged", munge_works, log, [("munged", munged)])
        with open(self.slurm_conf, "w") as out:
            out.write(slurm_config(slurm, self.munge_socket, len(self.nodes)))
        started = [("munged", munged)]
        started.append(("slurmctld", self.start_daemon(
            "slurmctld", "ctl", [find("slurmctld"), "-D", "-c"],
            os.path.join(slurm, "log", "slurmctld.out"))))
        for node in self.nodes:
            started.append(("slurmd on " + node, self.start_daemon(
                "slurmd", node, [find("slurmd"), "-D", "-N", node],
                os.path.join(slurm, "log", "slurmd.%s.out" % node))))

        def idle():
            try:
                state = self.run("node1", "sinfo -h -N -o '%N %t'",
                                 timeout=10).out.split("\n")
            except subprocess.TimeoutExpired:
                return False
            return sorted(state) == sorted(
                ["%s idle" % node for node in self.nodes] + [""])

        self.wait_for("Slurm's nodes", idle,
                      os.path.join(slurm, "log", "slurmctld.log"), started)

    def gluster(self, bricks_on_disk, bricks=2):
        gluster = self.path("gluster")
        for part in ("lib", "log/glusterfs", "run/gluster", "bricks"):
            os.makedirs(os.path.join(gluster, part))
        os.mkdir(self.volume)
        groups = "/var/lib/glusterd/groups"
        if os.path.isdir(groups):
            shutil.copytree(groups, os.path.join(gluster, "lib", "groups"))
        # glusterd's state, logs and sockets, private to the storage host.
        self.must("storage", "mount --bind {g}/lib /var/lib/glusterd && "
                  "mount --bind {g}/log /var/log && "
                  "mount --bind {g}/run /run".format(g=gluster))
        if not bricks_on_disk:
            # A brick keeps a tree of 65,536 directories (.glusterfs) that
            # takes minutes to remove from a busy disk; a tmpfs of the
            # storage host goes with its namespace.
            self.must("storage", "mount -t tmpfs -o size=%s,mode=0755 tmpfs "
                      "%s/bricks" % (BRICKS_TMPFS, gluster))
        log = os.path.join(gluster, "log", "glusterd.log")
        glusterd = self.start_daemon("glusterd", "storage", [
            find("glusterd"), "-N", "-p", os.path.join(gluster,
                                                       "glusterd.pid"),
            "--log-file=" + log], os.path.join(gluster, "glusterd.out"))

        def answers():
            try:
                return self.run("storage", "gluster --mode=script pool list",
                                timeout=10).status == 0
            except subprocess.TimeoutExpired:
                return False

        self.wait_for("glusterd", answers, log, [("glusterd", glusterd)])
        self.must("storage", "gluster --mode=script volume create shared "
                  "transport tcp %s force && "
                  "gluster --mode=script volume start shared" % " ".join(
                      "storage:%s/bricks/b%d" % (gluster, b)
                      for b in range(1, bricks + 1)))
        for node in self.nodes:
            self.must(node, "mount -t glusterfs -o log-file=%s "
                      "storage:/shared %s" % (
                          os.path.join(gluster, "client.%s.log" % node),
                          self.volume))

    def delay(self, host, milliseconds):
        """Delays both directions of a host's link by `milliseconds` (a
        vde hub and wirefilter between its veth and the bridge, in the
        fabric namespace); a later call changes the delay, 0 included."""
        vde = self.path("fabric", "vde-" + host)
        if host not in self.delays:
            for program in ("vde_switch", "wirefilter"):
                if not find(program):
                    raise ClusterUnavailable("%s is not installed (Debian: "
                                             "vde2)" % program)
            os.mkdir(vde)
            self.fabric(
                "ip link add br-{h} type bridge && ip link set br-{h} up && "
                "ip link set v-{h} nomaster && ip link set v-{h} master "
                "br-{h} && ip tuntap add ta-{h} mode tap && "
                "ip tuntap add tb-{h} mode tap && "
                "ip link set ta-{h} master br-{h} up && "
                "ip link set tb-{h} master br0 up".format(h=host))
            fabric = ["nsenter", "-t", str(self.holder("fabric")), "--net",
                      "--"]
            switch = subprocess.Popen(
                fabric + ["vde_switch", "--hub", "--tap", "ta-" + host,
                          "--sock", os.path.join(vde, "sw")],
                env=self.env, stdin=subprocess.PIPE,
                stdout=open(os.path.join(vde, "switch.log"), "w"),
                stderr=subprocess.STDOUT, start_new_session=True)
            self.delays[host] = [switch, None]
            control = os.path.join(vde, "sw", "ctl")
            self.wait_for("vde_switch", lambda: os.path.exists(control),
                          os.path.join(vde, "switch.log"),
                          [("vde_switch", switch)])
        switch, wirefilter = self.delays[host]
        if wirefilter:
            wirefilter.terminate()
            wirefilter.wait()
        # wirefilter's own console reads standard input: a pipe kept open.
        self.delays[host][1] = subprocess.Popen(
            ["nsenter", "-t", str(self.holder("fabric")), "--net", "--",
             "wirefilter", "-v", "%s:tap://tb-%s" % (
                 os.path.join(vde, "sw"), host), "-d", str(milliseconds)],
            env=self.env, stdin=subprocess.PIPE,
            stdout=open(os.path.join(vde, "wirefilter.log"), "a"),
            stderr=subprocess.STDOUT, start_new_session=True)

    # Taking it down.

    def down(self):
        """Stops everything; returns what could not be removed."""
        if "node1" in self.holders and os.path.exists(self.slurm_conf):
            with contextlib.suppress(Exception):
                self.run("node1", "squeue -h -o %i | xargs -r scancel",
                         timeout=10)
        with contextlib.suppress(Exception):
            self.storage.stop(self)
        # What the storage's stop left, looked for before the sweep below
        # ends it: a node's mounts are in its own mount namespace, out of
        # the sight of this process's mount table, and go with it.
        left = self.storage.leftovers(self) + self.node_mounts()
        for pipe in [p for pair in self.delays.values() for p in pair if p]:
            with contextlib.suppress(OSError):
                pipe.stdin.close()
        self.end(self.processes)
        # Looked for while the holders keep the namespaces: once they end,
        # the kernel gives their inode numbers to new namespaces, another
        # cluster's being made beside this one among them.
        left += ["process %d on %s: %s" % found for found in self.processes()]
        daemons = [p for p in self.started()
                   if p not in self.holders.values()]
        self.end(lambda: [(p.pid, "", "") for p in daemons
                          if p.poll() is None])
        self.end(lambda: [(p.pid, host, "holder") for host, p in
                          self.holders.items() if p.poll() is None])
        left += ["holder of %s: process %d" % (host, p.pid) for host, p in
                 self.holders.items() if p.poll() is None]
        return left + self.leftovers()

    def end_volume_clients(self, program):
        """Ends the volume's clients, the processes named `program` on the
        nodes, then unmounts lazily what a node still has mounted at the
        volume. At SIGTERM a client unmounts its node's volume and ends;
        one that waits for servers that no longer answer ends at SIGKILL,
        CLIENT_SECONDS later, which aborts its FUSE connection and so
        frees every process waiting in a call on the volume (unkillable
        until then). The volume itself is never looked at, as mountpoint
        or umount would (a stat waits as long as its client): the nodes'
        own mount tables say what is mounted there."""
        clients = [pid for pid, host, _ in self.processes()
                   if host in self.nodes and runs_as(pid, program)]
        self.end(lambda: [(pid, "", "") for pid in clients
                          if runs_as(pid, program)], CLIENT_SECONDS)
        for node in self.nodes:
            if self.mounts(node, self.volume):
                with contextlib.suppress(subprocess.TimeoutExpired):
                    subprocess.run(self.enter(node, [
                        find("umount"), "--lazy", "--no-canonicalize",
                        self.volume]), env=self.env,
                        stdin=subprocess.DEVNULL, capture_output=True,
                        timeout=COMMAND_SECONDS)

    def mounts(self, node, below):
        """The lines of a node's own mount table (its holder's) for the
        mounts at `below` or under it, [] where the node is gone."""
        holder = self.holders.get(node)
        if not holder or holder.poll() is not None:
            return []
        try:
            with open("/proc/%d/mountinfo" % holder.pid) as table:
                lines = table.read().splitlines()
        except OSError:
            return []
        # ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
        return [line for line in lines if line.split()[4] == below or
                line.split()[4].startswith(below + "/")]

    def node_mounts(self):
        """The mounts below the cluster's directory that a node still
        holds: its /tmp, /etc/hosts and /dev/shm are mounted elsewhere."""
        return ["mount on %s: %s" % (node, line) for node in self.nodes
                for line in self.mounts(node, self.directory)]

    def started(self):
        """The processes started here: daemons, delays and holders."""
        return [process for _, process in self.daemons] + [
            process for pair in self.delays.values() for process in pair
            if process] + list(self.holders.values())

    def end(self, find_them, seconds=STOP_SECONDS):
        """SIGTERM to each process found, SIGKILL to those still there
        `seconds` later."""
        for signal_number in (signal.SIGTERM, signal.SIGKILL):
            for pid, _, _ in find_them():
                if pid > 1:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal_number)
            deadline = time.monotonic() + seconds
            while find_them() and time.monotonic() < deadline:
                # Reap the ones started here, which would stay as zombies.
                for process in self.started():
                    process.poll()
                time.sleep(0.05)
            if not find_them():
                return

    def leftovers(self):
        """What of the cluster the machine's own namespaces still hold.
        Every host has a /dev/shm of its own, gone with it: an entry of the
        machine's named after a host (vader_segment.node1...) is another
        cluster's."""
        left = []
        with open("/proc/self/mountinfo") as mounts:
            left += ["mount: " + line.strip() for line in mounts
                     if self.directory in line]
        # The name as a word of the entry's: a short one (bench/cluster up
        # DIR) is part of other names.
        word = re.compile(r"(^|[^A-Za-z0-9])%s([^A-Za-z0-9]|$)" % re.escape(
            os.path.basename(self.directory)))
        for entry in os.listdir("/dev/shm"):
            if word.search(entry):
                left.append("/dev/shm/" + entry)
        return left


def slurm_config(slurm, socket, nodes):
    return """\
ClusterName=cluster
SlurmctldHost=ctl({ctl})
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={socket}
CredType=cred/munge
StateSaveLocation={slurm}/state
SlurmdSpoolDir={slurm}/spool/%n
SlurmctldPidFile={slurm}/run/slurmctld.pid
SlurmdPidFile={slurm}/run/slurmd.%n.pid
SlurmctldLogFile={slurm}/log/slurmctld.log
SlurmdLogFile={slurm}/log/slurmd.%n.log
SlurmdParameters=config_overrides
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=pmix
MailProg=/bin/true
ReturnToService=2
NodeName=node[1-{nodes}] NodeAddr={net}.[1-{nodes}] CPUs={slots} RealMemory=1 State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
""".format(ctl=CTL_ADDRESS, socket=socket, slurm=slurm, nodes=nodes,
           net=NET, slots=SLOTS)


# The places every host mounts one of its own over (hold), or the storage
# host does (its storage's up): a cluster's directory under one is out of
# its hosts' sight.
OWN_PLACES = ("/tmp", "/dev/shm", "/etc/hosts", "/run", "/var/log",
              "/var/lib/glusterd")


def hidden_under(directory):
    """The place of OWN_PLACES that `directory` lies in, or None."""
    directory = os.path.realpath(directory)
    for place in OWN_PLACES:
        if directory == place or directory.startswith(place + "/"):
            return place
    return None


def unseen(directory, place):
    """Why a cluster cannot lie in `directory`, under `place`."""
    return ("%s lies under %s, which the cluster's hosts each mount one of "
            "their own over, so they would not see it: choose a directory "
            "elsewhere, on a disk (under /var/tmp, say)" % (directory, place))


def searchable_above(directory):
    """The first directory above `directory` that others cannot enter, or
    None."""
    parent = os.path.dirname(directory)
    while parent != "/":
        if not os.stat(parent).st_mode & 0o001:
            return parent
        parent = os.path.dirname(parent)
    return None


def check_machine(storage):
    if os.geteuid() != 0:
        raise ClusterUnavailable("the namespaces, mounts and daemons need "
                                 "root")
    missing = [program for program in PROGRAMS + tuple(storage.programs)
               if not find(program)]
    if missing:
        raise ClusterUnavailable("not installed: %s (Debian: %s %s)" % (
            " ".join(missing), PACKAGES, storage.packages))
    if not os.path.exists("/dev/fuse"):
        raise ClusterUnavailable("no /dev/fuse for the volume's client")
    probe = subprocess.run(
        [find("unshare"), "--net", "--uts", "--mount", "/bin/true"],
        capture_output=True, text=True)
    if probe.returncode != 0:
        raise ClusterUnavailable("unshare cannot make namespaces here: " +
                                 probe.stderr.strip())
    probe = subprocess.run(
        [find("unshare"), "--time", "--monotonic", "1", "/bin/true"],
        capture_output=True, text=True)
    if probe.returncode != 0:
        raise ClusterUnavailable("unshare cannot make time namespaces here "
                                 "(Linux 5.6), which give each node a clock "
                                 "of its own: " + probe.stderr.strip())


def ceph_storage():
    # Imported when asked for: the module builds on this one.
    import ceph_storage as module
    return module.CephStorage()


# The file systems a cluster's volume can be: name -> the storage that
# serves it and mounts it at cluster.volume on every node, given the
# options of start().
FILE_SYSTEMS = {
    "glusterfs": GlusterStorage,
    "cephfs": lambda bricks_on_disk: ceph_storage(),
}


def start(nodes=3, programs=(), packages=(), base="/var/tmp",
          bricks_on_disk=False, directory=None, file_system="glusterfs",
          storage=None):
    """Brings a cluster of `nodes` nodes up and returns it; stop() takes it
    down. Its directory is a new one under `base`, or `directory`, which
    must not exist or be empty. `programs` are copied into the cluster's
    bin directory, first on its PATH; `packages` (directories) beside
    them. The volume is `storage`, or else of `file_system` (a name of
    FILE_SYSTEMS); a GlusterFS volume's bricks are in a tmpfs of the
    storage host unless `bricks_on_disk`, where they lie in the cluster's
    directory. Where the cluster cannot be made, what was started is
    stopped and the exception raised."""
    if storage is None:
        if file_system not in FILE_SYSTEMS:
            raise ClusterUnavailable("no such file system: %s (one of: %s)"
                                     % (file_system,
                                        ", ".join(sorted(FILE_SYSTEMS))))
        storage = FILE_SYSTEMS[file_system](bricks_on_disk)
    check_machine(storage)
    place = hidden_under(directory or base)
    if place:
        raise ClusterUnavailable(unseen(directory or base, place))
    if directory:
        directory = os.path.realpath(directory)
        if os.path.exists(directory) and os.listdir(directory):
            raise ClusterUnavailable("%s is not empty" % directory)
        os.makedirs(directory, exist_ok=True)
    else:
        directory = os.path.realpath(tempfile.mkdtemp(
            prefix="small-cluster-", dir=base))
    closed = searchable_above(directory)
    if closed:
        os.rmdir(directory)
        raise ClusterUnavailable("%s must be searchable by others (chmod "
                                 "o+x): munged refuses its socket below it"
                                 % closed)
    os.chmod(directory, 0o711)
    the_cluster = Cluster(directory, nodes, storage)
    try:
        os.mkdir(the_cluster.bin, 0o755)
        for program in programs:
            shutil.copy2(program, the_cluster.bin)
        for package in packages:
            shutil.copytree(package, os.path.join(
                the_cluster.bin, os.path.basename(package)),
                ignore=shutil.ignore_patterns("__pycache__"))
        the_cluster.network()
        the_cluster.slurm()
        storage.up(the_cluster)
    except BaseException as error:
        stop(the_cluster, error)
        raise
    return the_cluster


def stop(the_cluster, failure=None):
    """Takes a cluster down and removes its directory; raises
    ClusterLeftovers naming what outlived it, unless `failure` (what ended
    its use, if anything did) is already one."""
    left = the_cluster.down()
    shutil.rmtree(the_cluster.directory, ignore_errors=True)
    if os.path.exists(the_cluster.directory):
        left.append("directory " + the_cluster.directory)
    if left and not isinstance(failure, ClusterLeftovers):
        raise ClusterLeftovers("left after the cluster's teardown:\n" +
                               "\n".join(left))


class Held:
    """A holder started by another process, known by its pid: what down()
    asks of a Popen."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        # The process that started it has ended, so another reaps it.
        try:
            with open("/proc/%d/stat" % self.pid) as stat:
                ended = stat.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            ended = True
        if ended:
            self.returncode = 0
        return self.returncode


def keeping_tmp(directory):
    """A process whose /tmp is `directory`, a host's, which its holder
    mounted there: one in that host's namespaces, or None. While it runs
    they are alive, so that no namespace made later has their numbers."""
    try:
        place = os.stat(directory)
    except OSError:
        return None
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) <= 1:
            continue
        try:
            seen = os.stat("/proc/%s/root/tmp" % entry)
        except OSError:
            continue
        if (seen.st_dev, seen.st_ino) == (place.st_dev, place.st_ino):
            return int(entry)
    return None


def attach(directory):
    """The cluster that start() made in `directory` from another process,
    for stop(): its holders are found by their pid files, its daemons by
    their namespaces. A host whose holder has ended, as when a test's
    process and its children are killed (ctest at its timeout), may still
    have daemons that left their parent (glusterfsd, the volume's
    clients): its namespaces are found by a process whose /tmp is the
    host's, and the host is named in `orphaned`."""
    directory = os.path.realpath(directory)
    if not os.path.isfile(os.path.join(directory, "hosts")):
        raise ClusterUnavailable("%s holds no cluster" % directory)
    nodes = len([name for name in os.listdir(directory)
                 if name.startswith("node") and name[4:].isdigit()])
    # The storage's stop ends the nodes' clients of its file system (CephFS
    # keeps its state in DIR/ceph); the daemons started there, unknown
    # here, end with the namespaces.
    storage = ceph_storage() if os.path.isdir(os.path.join(
        directory, "ceph")) else GlusterStorage()
    the_cluster = Cluster(directory, nodes, storage)
    for host in ["fabric"] + the_cluster.hosts:
        try:
            with open(the_cluster.path(host, "holder.pid")) as pid:
                holder = Held(int(pid.read()))
        except (OSError, ValueError):
            continue
        # A pid file outlives its holder, whose pid may be another's now.
        if holder.poll() is not None or process_name(holder.pid) != "sleep":
            continue
        the_cluster.holders[host] = holder
        the_cluster.adopt(host, holder.pid)
    for host in the_cluster.hosts:
        if host not in the_cluster.holders:
            stray = keeping_tmp(the_cluster.node_tmp(host))
            if stray:
                the_cluster.orphaned.append(host)
                the_cluster.adopt(host, stray)
    return the_cluster


@contextlib.contextmanager
def cluster(nodes=3, programs=(), packages=(), base="/var/tmp",
            bricks_on_disk=False, file_system="glusterfs", storage=None):
    """A cluster made by start() for a `with` block, which stop() takes
    down when the block ends."""
    the_cluster = start(nodes, programs, packages, base, bricks_on_disk,
                        file_system=file_system, storage=storage)
    failure = None
    try:
        yield the_cluster
    except BaseException as error:
        failure = error
        raise
    finally:
        stop(the_cluster, failure)
