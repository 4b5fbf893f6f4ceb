"""A one-node Slurm for tests: munged, slurmctld and slurmd started in a
scratch directory of their own, and stopped again.

    import slurm_fixture

    try:
        with slurm_fixture.one_node_slurm(cpus=4) as env:
            subprocess.run(["srun", "-n", "3", "small-mpi", "10", "100"],
                           env=env, cwd=scratch, timeout=120)
    except slurm_fixture.SlurmUnavailable as reason:
        ...  # skip, showing the reason

one_node_slurm yields os.environ plus SLURM_CONF, which every Slurm
command (srun, sbatch, salloc, sinfo, scontrol) needs to find this
cluster. Everything the daemons keep (munge key and socket, state, spool,
pid and log files, and the job steps' temporary directories, which PMIx
names by the job id) lies in the scratch directory, the job ids begin at
a number picked at random, the two ports are free ones picked at the
start, the daemons meet on 127.0.0.1 whatever the host name resolves to,
and nothing is read from /etc/munge or /etc/slurm, so the fixture runs
beside a Slurm or a munged of the machine, and beside another copy of
itself. Open MPI jobs start with plain srun
(MpiDefault=pmix: Debian's Open MPI 4.1 starts with pmix only). More tasks
than `cpus` need srun -O (oversubscribe); without it the job waits for
ever. It needs Debian's slurm-wlm and munge, and root (slurmd runs jobs
as their users). A daemon that does not come up raises SlurmUnavailable
with the end of its log, after everything started is stopped; on leaving
the block every job is cancelled, the daemons are stopped by their
process ids (about 2 s) and the directory is removed.
"""

import contextlib
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PROGRAMS = ("munged", "munge", "unmunge", "slurmctld", "slurmd", "scontrol",
            "sinfo", "squeue", "scancel", "srun")
READY_SECONDS = 30
STOP_SECONDS = 15


class SlurmUnavailable(Exception):
    """Slurm cannot be started here; the message says why."""


def find(program):
    return shutil.which(program) or shutil.which(
        program, path="/usr/sbin:/sbin:/usr/bin:/bin")


def free_ports(count):
    """Ports nobody listens on now (the daemons bind them a moment later)."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def first_job_id():
    """A first job id of this cluster's own: the job step's PMIx directory
    and the like are named by the job id, so two clusters that both
    begin at 1 would meet in them."""
    return random.SystemRandom().randrange(1000, 60000000)


def log_tail(path, lines=15):
    try:
        with open(path, errors="replace") as log:
            return "".join(log.readlines()[-lines:])
    except OSError:
        return "(no log)"


def config(scratch, node, cpus, ports, first_job):
    return """\
ClusterName=scratch
SlurmctldHost={node}(127.0.0.1)
SlurmctldPort={ports[0]}
SlurmdPort={ports[1]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={scratch}/munge/socket
CredType=cred/munge
StateSaveLocation={scratch}/state
SlurmdSpoolDir={scratch}/spool
SlurmctldPidFile={scratch}/run/slurmctld.pid
SlurmdPidFile={scratch}/run/slurmd.pid
SlurmctldLogFile={scratch}/log/slurmctld.log
SlurmdLogFile={scratch}/log/slurmd.log
TmpFS={scratch}/tmp
FirstJobId={first_job}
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
NodeName={node} NodeAddr=127.0.0.1 CPUs={cpus} RealMemory=1 State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
""".format(scratch=scratch, node=node, cpus=cpus, ports=ports,
           first_job=first_job)


class Daemons:
    """The processes started, stopped in the reverse order."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.started = []

    def start(self, name, command, env):
        log = open(os.path.join(self.scratch, "log", name + ".out"), "w")
        with log:
            process = subprocess.Popen(
                command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)
        self.started.append((name, process))
        return process

    def stop(self):
        for _, process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for _, process in reversed(self.started):
            try:
                process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def wait_for(what, ready, processes, log):
    """Polls ready() until it is true; a daemon that ends, or no readiness
    within READY_SECONDS, raises SlurmUnavailable with the log's end."""
    deadline = time.monotonic() + READY_SECONDS
    while not ready():
        for name, process in processes:
            if process.poll() is not None:
                raise SlurmUnavailable("%s ended with status %d:\n%s" % (
                    name, process.returncode, log_tail(log(name))))
        if time.monotonic() > deadline:
            raise SlurmUnavailable("%s not ready within %d s:\n%s" % (
                what, READY_SECONDS, log_tail(log(processes[-1][0]))))
        time.sleep(0.1)


def succeeds(command, env, expect=None):
    result = subprocess.run(command, env=env, capture_output=True, text=True)
    return result.returncode == 0 and (expect is None or
                                       expect in result.stdout)


@contextlib.contextmanager
def one_node_slurm(cpus=4):
    """Starts a one-node Slurm with `cpus` processors and yields the
    environment its commands need; stops it when the block ends."""
    missing = [program for program in PROGRAMS if not find(program)]
    if missing:
        raise SlurmUnavailable("not installed: %s (Debian: slurm-wlm munge)"
                               % " ".join(missing))
    if os.geteuid() != 0:
        raise SlurmUnavailable("slurmd must run as root here")

    scratch = tempfile.mkdtemp(prefix="slurm-fixture-")
    daemons = Daemons(scratch)
    try:
        # munged insists that every directory above its socket can be
        # entered by all, and that the key is the daemon user's alone.
        os.chmod(scratch, 0o711)
        for part in ("munge", "state", "spool", "run", "log", "tmp"):
            os.mkdir(os.path.join(scratch, part), 0o711)
        munge = os.path.join(scratch, "munge")
        key = os.path.join(munge, "key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as out:
            out.write(os.urandom(128))
        conf = os.path.join(scratch, "slurm.conf")
        node = socket.gethostname().split(".")[0]
        with open(conf, "w") as out:
            out.write(config(scratch, node, cpus, free_ports(2),
                             first_job_id()))
        env = dict(os.environ, SLURM_CONF=conf)

        def log(name):
            return os.path.join(scratch, "log", name + ".out")

        socket_path = os.path.join(munge, "socket")
        munged = daemons.start("munged", [
            find("munged"), "--foreground", "--socket", socket_path,
            "--key-file", key, "--pid-file", os.path.join(munge, "pid"),
            "--seed-file", os.path.join(munge, "seed"), "--log-file",
            os.path.join(munge, "log")], env)

        def munge_works():
            credential = subprocess.run(
                [find("munge"), "-n", "-S", socket_path], capture_output=True)
            return credential.returncode == 0 and subprocess.run(
                [find("unmunge"), "-S", socket_path],
                input=credential.stdout, capture_output=True).returncode == 0

        wait_for("munged", munge_works, [("munged", munged)], log)
        controller = daemons.start(
            "slurmctld", [find("slurmctld"), "-D", "-c"], env)
        node_daemon = daemons.start("slurmd", [find("slurmd"), "-D"], env)
        processes = [("munged", munged), ("slurmctld", controller),
                     ("slurmd", node_daemon)]
        wait_for("slurmctld", lambda: succeeds(
            [find("scontrol"), "ping"], env, "is UP"), processes, log)
        wait_for("the node", lambda: succeeds(
            [find("sinfo"), "-h", "-o", "%T"], env, "idle"), processes, log)

        try:
            yield env
        finally:
            jobs = subprocess.run(
                [find("squeue"), "-h", "-o", "%i"], env=env,
                capture_output=True, text=True).stdout.split()
            if jobs:
                subprocess.run([find("scancel")] + jobs, env=env,
                               capture_output=True)
    finally:
        daemons.stop()
        shutil.rmtree(scratch, ignore_errors=True)
