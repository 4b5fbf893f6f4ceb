"""The machine's facts: on this machine, against what hostname, uname,
getconf, free, lscpu, findmnt and lsblk say; the lookups of the mount and
the device against a fixture tree of /proc and /sys."""

import os
import platform
import shlex
import shutil
import subprocess
import unittest

from fixture import Scratch
from small_sweep import machine


def command(*words):
    """The output of a command, stripped; None where it is missing or
    fails."""
    if not shutil.which(words[0]):
        return None
    result = subprocess.run(words, capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def findmnt(path):
    """{TARGET, SOURCE, FSTYPE, OPTIONS} of the mount holding path."""
    text = command("findmnt", "-n", "-v", "-P", "-o",
                   "TARGET,SOURCE,FSTYPE,OPTIONS", "-T", path)
    return dict(word.split("=", 1) for word in shlex.split(text))


class MachineTest(Scratch):
    """This machine, against the commands that tell the same facts."""

    def test_host_kernel_processors_memory(self):
        facts = machine.describe(self.dir)
        self.assertEqual(facts["host"], command("hostname"))
        self.assertEqual(facts["kernel"], command("uname", "-r"))
        self.assertEqual(facts["processors"],
                         int(command("getconf", "_NPROCESSORS_ONLN")))
        free = command("free", "-b")
        if free is not None:
            self.assertEqual(facts["memory_bytes"],
                             int(free.splitlines()[1].split()[1]))
        lscpu = command("lscpu") or ""
        models = [line.split(":", 1)[1].strip() for line in
                  lscpu.splitlines() if line.startswith("Model name:")]
        # Elsewhere lscpu names models that cpuinfo does not.
        if platform.machine() in ("x86_64", "i686") and models:
            self.assertEqual(facts["processor"], models[0])

    @unittest.skipUnless(shutil.which("findmnt"),
                         "findmnt is not installed (Debian: util-linux)")
    def test_file_systems_as_findmnt_sees_them(self):
        directories = [self.dir, "/", "/proc", "/dev/shm"]
        mounted = self.path("tmpfs")
        os.mkdir(mounted)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o",
                                "size=1m,noatime,mode=700", "small-test",
                                mounted], capture_output=True)
        if mount.returncode == 0:
            self.addCleanup(subprocess.run, ["umount", mounted])
            directories.append(mounted)
        for directory in directories:
            if not os.path.isdir(directory):
                continue
            with self.subTest(directory=directory):
                facts = machine.describe(directory)["file_system"]
                seen = findmnt(directory)
                self.assertEqual(
                    (facts["mount_point"], facts["source"], facts["type"],
                     facts["options"]),
                    (seen["TARGET"], seen["SOURCE"], seen["FSTYPE"],
                     seen["OPTIONS"]))
        if mount.returncode == 0:
            facts = machine.describe(mounted)["file_system"]
            self.assertEqual((facts["type"], facts["source"],
                              facts["mount_point"]),
                             ("tmpfs", "small-test", mounted))
            self.assertIn("noatime", facts["options"].split(","))
            self.assertNotIn("device", facts)

    @unittest.skipUnless(shutil.which("lsblk") and shutil.which("findmnt"),
                         "lsblk or findmnt is not installed (Debian: "
                         "util-linux)")
    def test_device_as_lsblk_sees_it(self):
        source = findmnt(self.dir)["SOURCE"]
        kind = command("lsblk", "-dno", "TYPE", source)
        if kind not in ("disk", "part", "loop"):
            self.skipTest("%s is no disk or partition but %s" %
                          (source, kind))
        disk = command("lsblk", "-no", "PKNAME", source) or \
            command("lsblk", "-dno", "KNAME", source)
        expected = {"device": disk, "rotational":
                    command("lsblk", "-dno", "ROTA", "/dev/" + disk) == "1"}
        model = command("lsblk", "-dno", "MODEL", "/dev/" + disk)
        if model:
            expected["model"] = model
        facts = machine.describe(self.dir)["file_system"]
        self.assertEqual({key: facts[key] for key in
                          ("device", "model", "rotational") if key in facts},
                         expected)


CPUINFO_X86 = """\
processor\t: 0
vendor_id\t: AuthenticAMD
model name\t: AMD EPYC 7763 64-Core Processor
flags\t\t: fpu vme

processor\t: 1
vendor_id\t: AuthenticAMD
model name\t: AMD EPYC 7763 64-Core Processor
flags\t\t: fpu vme
"""
CPUINFO_ARM = """\
processor\t: 0
BogoMIPS\t: 108.00
CPU implementer\t: 0x41

processor\t: 1
BogoMIPS\t: 108.00

processor\t: 2
BogoMIPS\t: 108.00
"""


class MountLookupTest(Scratch):
    """The lookups on a fixture tree: a SATA disk with a partition, an
    NVMe disk and one of its partitions, a virtio disk without a model."""

    def make(self, path, text=None, link=None):
        path = self.path(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if link is not None:
            os.symlink(link, path)
        elif text is not None:
            with open(path, "w") as stream:
                stream.write(text)
        else:
            os.makedirs(path)

    def setUp(self):
        super().setUp()
        sata = "sys/devices/pci0000:00/ata1/host0/target0:0:0/0:0:0:0"
        self.make(sata + "/model", "Samsung SSD 870 \n")
        self.make(sata + "/block/sda/device", link="../../../0:0:0:0")
        self.make(sata + "/block/sda/queue/rotational", "0\n")
        self.make(sata + "/block/sda/sda1/partition", "1\n")
        nvme = "sys/devices/pci0000:00/0000:00:04.0/nvme/nvme0"
        self.make(nvme + "/model", "WDC PC SN730 SDBPNTY-512G-1006\n")
        self.make(nvme + "/nvme0n1/device", link="../../nvme0")
        self.make(nvme + "/nvme0n1/queue/rotational", "0\n")
        self.make(nvme + "/nvme0n1/nvme0n1p2/partition", "2\n")
        virtio = "sys/devices/pci0000:00/0000:00:02.0/virtio1"
        self.make(virtio + "/block/vda/device", link="../../../virtio1")
        self.make(virtio + "/block/vda/queue/rotational", "1\n")
        for number, target in (("8:0", sata + "/block/sda"),
                               ("8:1", sata + "/block/sda/sda1"),
                               ("259:0", nvme + "/nvme0n1"),
                               ("259:2", nvme + "/nvme0n1/nvme0n1p2"),
                               ("254:0", virtio + "/block/vda")):
            self.make("sys/dev/block/" + number,
                      link="../../" + target[len("sys/"):])
        self.sys_root = self.path("sys")
        self.mountinfo = (
            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 "
            "rw,errors=remount-ro\n"
            "23 22 259:0 / /home rw,noatime shared:2 - xfs /dev/nvme0n1 "
            "rw,attr2,inode64\n"
            "24 22 0:30 / /tmp rw,nosuid,nodev shared:5 - tmpfs tmpfs "
            "rw,size=1024k\n"
            "25 22 254:0 / /mnt/my\\040disk rw,relatime - ext4 /dev/vda rw\n"
            "26 22 259:2 / /data rw,relatime - ext4 /dev/nvme0n1p2 rw\n"
            "27 26 0:31 / /data rw,relatime - tmpfs tmpfs rw\n"
            "28 22 8:1 /srv /srv ro,relatime - ext4 /dev/sda1 "
            "rw,errors=remount-ro\n"
            "29 22 0:45 / /pool rw,relatime - btrfs %s rw,space_cache\n"
            "not a line of mountinfo\n" % self.path("no-such-device"))

    def test_mount_and_device(self):
        sda = {"device": "sda", "model": "Samsung SSD 870",
               "rotational": False}
        root = dict(type="ext4", mount_point="/", source="/dev/sda1",
                    options="rw,relatime,errors=remount-ro", **sda)
        cases = [
            ("/", root),
            ("/homework/x", root),
            ("/home/user/x", {"type": "xfs", "mount_point": "/home",
                              "options": "rw,noatime,attr2,inode64",
                              "source": "/dev/nvme0n1", "device": "nvme0n1",
                              "model": "WDC PC SN730 SDBPNTY-512G-1006",
                              "rotational": False}),
            ("/tmp", {"type": "tmpfs", "mount_point": "/tmp",
                      "options": "rw,nosuid,nodev,size=1024k",
                      "source": "tmpfs"}),
            ("/mnt/my disk/f", {"type": "ext4", "mount_point": "/mnt/my disk",
                                "options": "rw,relatime", "source":
                                "/dev/vda", "device": "vda",
                                "rotational": True}),
            ("/data/x", {"type": "tmpfs", "mount_point": "/data",
                         "options": "rw,relatime", "source": "tmpfs"}),
            ("/srv/www", dict(root, mount_point="/srv",
                              options="ro,relatime,errors=remount-ro")),
            ("/pool/a", {"type": "btrfs", "mount_point": "/pool",
                         "options": "rw,relatime,space_cache",
                         "source": self.path("no-such-device")}),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(machine.file_system(path, self.mountinfo,
                                                     self.sys_root),
                                 expected)
        self.assertEqual(machine.file_system("/", "", self.sys_root), {})

    def test_device_of_a_source_node_where_the_number_is_anonymous(self):
        # btrfs shows a number of its own in mountinfo; its source node
        # names the partition.
        node = self.path("sda1")
        try:
            os.mknod(node, 0o600 | 0o060000, os.makedev(8, 1))
        except PermissionError:
            self.skipTest("making a device node needs root")
        mountinfo = ("29 1 0:46 / / rw,relatime - btrfs %s rw,ssd\n" %
                     node)
        self.assertEqual(machine.file_system("/x", mountinfo, self.sys_root),
                         {"type": "btrfs", "mount_point": "/",
                          "options": "rw,relatime,ssd", "source": node,
                          "device": "sda", "model": "Samsung SSD 870",
                          "rotational": False})

    def test_processors_and_memory(self):
        cases = [(CPUINFO_X86, ("AMD EPYC 7763 64-Core Processor", 2)),
                 (CPUINFO_ARM, (None, 3)), ("", (None, 0))]
        for text, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(machine.processors(text), expected)
        self.assertEqual(machine.memory_bytes(
            "MemTotal:       24680704 kB\nMemFree:  1 kB\n"), 25273040896)
        self.assertIsNone(machine.memory_bytes("MemFree:  1 kB\n"))

    def test_facts_not_found_are_left_out(self):
        self.make("proc/cpuinfo", CPUINFO_ARM)
        self.assertEqual(
            machine.describe("/home", self.path("proc"), self.sys_root),
            {"host": command("hostname"), "kernel": command("uname", "-r"),
             "processors": 3})
        self.make("proc/meminfo", "MemTotal:  1024 kB\n")
        self.make("proc/self/mountinfo", self.mountinfo)
        facts = machine.describe("/tmp", self.path("proc"), self.sys_root)
        self.assertEqual((facts["memory_bytes"], facts["file_system"]),
                         (1048576, {"type": "tmpfs", "mount_point": "/tmp",
                                    "options": "rw,nosuid,nodev,size=1024k",
                                    "source": "tmpfs"}))


if __name__ == "__main__":
    unittest.main()
