"""The mounted file system under a directory."""

import os
import re
import subprocess


def file_system_type(path):
    """The type of the mounted file system holding path, from the longest
    mount point in /proc/self/mountinfo that contains it."""
    path = os.path.realpath(path)
    best, best_type = "", "unknown"
    try:
        with open("/proc/self/mountinfo") as stream:
            for line in stream:
                fields = line.split()
                separator = fields.index("-")
                mount_point = re.sub(r"\\([0-7]{3})",
                                     lambda m: chr(int(m.group(1), 8)),
                                     fields[4])
                inside = (path == mount_point or mount_point == "/" or
                          path.startswith(mount_point + "/"))
                if inside and len(mount_point) >= len(best):
                    best, best_type = mount_point, fields[separator + 1]
    except (OSError, ValueError, IndexError):
        pass
    if best:
        return best_type
    # In a chroot no mount point need lie within the root; stat -f still
    # names the type, if less precisely (ext4 is "ext2/ext3").
    result = subprocess.run(["stat", "-f", "-c", "%T", path],
                            capture_output=True, text=True)
    return result.stdout.strip() or "unknown"
