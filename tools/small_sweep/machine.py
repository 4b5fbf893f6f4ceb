"""The machine a sweep runs on and the file system under its directory, as
/proc and /sys tell them: the "machine" section of environment.json.

    {"host": ..., "kernel": "6.1.0-18-amd64",
     "processor": "AMD EPYC 7763 64-Core Processor", "processors": 16,
     "memory_bytes": 33554432000,
     "file_system": {"type": "ext4", "mount_point": "/",
                     "options": "rw,relatime,errors=remount-ro",
                     "source": "/dev/sda1", "device": "sda",
                     "model": "Samsung SSD 870", "rotational": false}}

A fact that cannot be read is left out, never guessed: a virtio disk has
no model, a tmpfs no device, an ARM cpuinfo may name no model. The roots
of /proc and /sys are parameters, so that the lookups can be tried on a
fixture tree."""

import os
import re
import socket
import stat
import subprocess


def read_text(path):
    try:
        with open(path, encoding="utf-8") as stream:
            return stream.read()
    except (OSError, UnicodeDecodeError):
        return None


def processors(cpuinfo):
    """(model, count) of the processors in a /proc/cpuinfo: the model is
    the first "model name", None where there is none; the count is that of
    the online processors listed."""
    model, count = None, 0
    for line in cpuinfo.splitlines():
        key, _, value = line.partition(":")
        key = key.strip()
        if key == "processor":
            count += 1
        elif key == "model name" and model is None and value.strip():
            model = value.strip()
    return model, count


def memory_bytes(meminfo):
    """MemTotal of a /proc/meminfo in bytes, None where it has none."""
    match = re.search(r"^MemTotal:\s+([0-9]+) kB$", meminfo, re.MULTILINE)
    return int(match.group(1)) * 1024 if match else None


def unescape(text):
    """A field of mountinfo: the kernel writes space, tab, newline and
    backslash as octal escapes."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), text)


def parse_mountinfo(text):
    """The mounts of a /proc/PID/mountinfo, in its order; lines that are
    not mountinfo lines are passed over."""
    mounts = []
    for line in text.splitlines():
        fields = line.split(" ")
        try:
            separator = fields.index("-", 6)
            fs_type, source, super_options = fields[separator + 1:
                                                    separator + 4]
        except ValueError:
            continue
        mounts.append({"device_number": fields[2],
                       "mount_point": unescape(fields[4]),
                       "mount_options": fields[5], "type": fs_type,
                       "source": unescape(source),
                       "super_options": super_options})
    return mounts


def mount_of(path, mounts):
    """The mount that holds path (an absolute path without symbolic
    links): the longest mount point that contains it, and of several at
    one mount point the last, which hides the others. None where none
    contains it (in a chroot, say)."""
    best = None
    for mount in mounts:
        point = mount["mount_point"]
        inside = (path == point or point == "/" or
                  path.startswith(point + "/"))
        if inside and (best is None or
                       len(point) >= len(best["mount_point"])):
            best = mount
    return best


def merged_options(mount_options, super_options):
    """The options of the mount and of its file system in one list, as
    findmnt shows them: rw or ro first (ro when either says ro), then the
    others in their order."""
    mount_list = mount_options.split(",")
    super_list = super_options.split(",")
    flag = "ro" if "ro" in mount_list + super_list else "rw"
    others = [option for option in mount_list + super_list
              if option not in ("rw", "ro", "")]
    return ",".join([flag] + others)


def block_device(device_number, sys_root):
    """The disk behind a block device number ("major:minor") as /sys tells
    it: its name (a partition resolved to its disk), its model and whether
    it is rotational, each where /sys has it; {} for a number that is no
    block device (tmpfs, NFS, ...)."""
    node = os.path.join(sys_root, "dev", "block", device_number)
    if not os.path.isdir(node):
        return {}
    disk = os.path.realpath(node)
    if os.path.isfile(os.path.join(disk, "partition")):
        disk = os.path.dirname(disk)
    facts = {"device": os.path.basename(disk)}
    model = (read_text(os.path.join(disk, "device", "model")) or "").strip()
    if model:
        facts["model"] = model
    rotational = (read_text(os.path.join(disk, "queue", "rotational")) or
                  "").strip()
    if rotational in ("0", "1"):
        facts["rotational"] = rotational == "1"
    return facts


def source_device_number(source):
    """The device number of a mount's source where it is a block device
    node: btrfs and others show an anonymous number in mountinfo."""
    try:
        status = os.stat(source)
    except (OSError, ValueError):
        return None
    if not stat.S_ISBLK(status.st_mode):
        return None
    return "%d:%d" % (os.major(status.st_rdev), os.minor(status.st_rdev))


def file_system(path, mountinfo, sys_root):
    """The "file_system" facts of the mount that holds path, {} where no
    mount holds it."""
    mount = mount_of(path, parse_mountinfo(mountinfo))
    if mount is None:
        return {}
    facts = {"type": mount["type"], "mount_point": mount["mount_point"],
             "options": merged_options(mount["mount_options"],
                                       mount["super_options"]),
             "source": mount["source"]}
    device = block_device(mount["device_number"], sys_root)
    if not device and mount["source"].startswith("/"):
        number = source_device_number(mount["source"])
        if number:
            device = block_device(number, sys_root)
    facts.update(device)
    return facts


def describe(directory, proc_root="/proc", sys_root="/sys"):
    """The machine and the file system under directory."""
    facts = {"host": socket.gethostname(), "kernel": os.uname().release}
    model, count = processors(read_text(os.path.join(proc_root, "cpuinfo"))
                              or "")
    if model:
        facts["processor"] = model
    if count:
        facts["processors"] = count
    memory = memory_bytes(read_text(os.path.join(proc_root, "meminfo")) or
                          "")
    if memory:
        facts["memory_bytes"] = memory
    mounts = read_text(os.path.join(proc_root, "self", "mountinfo"))
    if mounts is not None:
        facts["file_system"] = file_system(os.path.realpath(directory),
                                           mounts, sys_root)
        if not facts["file_system"]:
            del facts["file_system"]
    return facts


def file_system_type(directory):
    """The type of the file system under directory; in a chroot, where no
    mount point need lie within the root, as stat -f names it (less
    precisely: ext4 is "ext2/ext3")."""
    facts = file_system(os.path.realpath(directory),
                        read_text("/proc/self/mountinfo") or "", "/sys")
    if facts:
        return facts["type"]
    result = subprocess.run(["stat", "-f", "-c", "%T", directory],
                            capture_output=True, text=True)
    return result.stdout.strip() or "unknown"
