"""environment.json: where a sweep's results came from, beside its CSVs.

    {"format": 1,
     "small_sweep": {"version": ..., "commit": ...},
     "sweep": {"command": [...], "seed": N, "counts": [...], "sizes": [...],
               "repeat": R, "host": ..., "dir": ..., "small": ...,
               "started": ..., "ended": ...},
     "cache": {...},
     "machine": {...}}

Facts that could not be found are left out, never guessed. The sweep
section is also what --resume and report read back. Read, an environment
gives its facts as labelled texts (environment_facts), which compare
lists where two differ and the sweep's page shows in its table."""

import json
import os

from . import PROG, SweepError
from .features import FEATURES

FILE_NAME = "environment.json"
FORMAT = 1


def build_facts():
    """The version and commit that the build recorded; nothing when run
    from a source tree that was not built."""
    try:
        from .build import COMMIT, VERSION
    except ImportError:
        return {}
    facts = {"version": VERSION}
    if COMMIT:
        facts["commit"] = COMMIT
    return facts


def write_environment(out_dir, environment):
    """Replaces the file whole, so that a sweep killed while writing it
    leaves the previous one."""
    path = os.path.join(out_dir, FILE_NAME)
    with open(path + ".new", "w") as stream:
        json.dump(environment, stream, indent=2, sort_keys=True)
        stream.write("\n")
    os.replace(path + ".new", path)


def read_environment(out_dir):
    """The environment recorded in out_dir, or None where there is none."""
    path = os.path.join(out_dir, FILE_NAME)
    try:
        with open(path, encoding="utf-8") as stream:
            environment = json.load(stream)
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise SweepError("%s: not an environment.json of %s (%s)" %
                         (path, PROG, getattr(error, "strerror", error)))
    if not isinstance(environment, dict) or \
            environment.get("format") != FORMAT:
        raise SweepError("%s: not an environment.json of %s" % (path, PROG))
    return environment


# The facts of an environment as labelled texts.

def section(mapping, key):
    """A section of an environment, {} where it is missing or no object."""
    value = mapping.get(key) if isinstance(mapping, dict) else None
    return value if isinstance(value, dict) else {}


def binary_bytes(value):
    for unit, scale in (("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20),
                        ("KiB", 2**10)):
        if value >= scale:
            return "%.3g %s" % (value / scale, unit)
    return "%d bytes" % value


def rows_cache_mode(rows):
    modes = sorted({row.get("cache") for row in rows if row.get("cache")})
    if len(modes) > 1:
        return "mixed (%s)" % ", ".join(modes)
    return modes[0] if modes else None


def cache_mode(environment, rows):
    """The cache mode of a side: its environment's, else its rows'."""
    mode = section(environment, "cache").get("mode")
    return str(mode) if mode else rows_cache_mode(rows)


# A recorded true or false as compare has always printed it, and in words.
PYTHON_TRUTH = ("True", "False")
WORDS = ("yes", "no")


def environment_facts(environment, rows, truth=PYTHON_TRUTH):
    """{label: text} of what a side was measured on, a recorded true or
    false as truth's words. Without an environment.json only the rows
    tell: the host and the cache mode."""
    facts = {}
    tool = section(environment, "small_sweep")
    sweep = section(environment, "sweep")
    machine = section(environment, "machine")
    file_system = section(machine, "file_system")
    cache = section(environment, "cache")
    if tool.get("version"):
        facts["small-sweep"] = str(tool["version"]) + (
            " (%s)" % tool["commit"] if tool.get("commit") else "")
    facts["host"] = str(sweep.get("host") or machine.get("host") or
                        ", ".join(sorted({row["host"] for row in rows})))
    if machine.get("kernel"):
        facts["kernel"] = str(machine["kernel"])
    processor = [str(machine["processor"])] if machine.get("processor") \
        else []
    if machine.get("processors"):
        processor.append("%s processors" % machine["processors"])
    if processor:
        facts["processor"] = ", ".join(processor)
    if isinstance(machine.get("memory_bytes"), int):
        facts["memory"] = binary_bytes(machine["memory_bytes"])
    if file_system.get("type"):
        facts["file system"] = str(file_system["type"]) + (
            " (%s)" % file_system["options"] if file_system.get("options")
            else "")
    if file_system.get("source"):
        facts["source"] = str(file_system["source"])
    if file_system.get("device"):
        details = [str(file_system["model"])] if file_system.get("model") \
            else []
        if isinstance(file_system.get("rotational"), bool):
            details.append("rotational" if file_system["rotational"] else
                           "not rotational")
        facts["device"] = str(file_system["device"]) + (
            " (%s)" % ", ".join(details) if details else "")
    mode = cache_mode(environment, rows)
    if mode:
        details = []
        if isinstance(cache.get("limit_bytes"), int):
            details.append("limit " + binary_bytes(cache["limit_bytes"]))
        if cache.get("way"):
            details.append(str(cache["way"]))
        facts["cache"] = mode + (" (%s)" % ", ".join(details) if details
                                 else "")
    launcher = section(sweep, "mpi").get("launcher")
    if launcher:
        facts["launcher"] = str(launcher)
    facts.update(recorded_facts(sweep, cache, truth))
    return facts


# What the two sides were measured on, in the order it is listed; then
# every other field of the sweep, of its launcher and of its cache, by name.
FACT_ORDER = ("small-sweep", "host", "kernel", "processor", "memory",
              "file system", "source", "device", "cache", "launcher")
# Fields told above, or that differ between any two sweeps: when and how
# each was started (the command's options are the fields themselves).
SHOWN_ABOVE = {"sweep": ("host", "mpi", "command", "started", "ended",
                         "resumed"),
               "mpi": ("launcher",), "cache": ("mode", "limit_bytes", "way")}




def field_text(value, truth):
    """A recorded field as text; truth, the words for true and false."""
    if isinstance(value, bool):
        return truth[0] if value else truth[1]
    if isinstance(value, list):
        return ",".join(str(item) for item in value)
    if isinstance(value, dict):
        return ", ".join("%s %s" % (key, field_text(value[key], truth))
                         for key in sorted(value))
    return str(value)


def recorded_facts(sweep, cache, truth):
    """{label: text} of every field of the sweep, its launcher and its
    cache that the facts above leave out: "repeat", "seed", "shift",
    "flush dir", "cache reason", ..."""
    facts = {}
    mpi = section(sweep, "mpi")
    if mpi:
        # What a sweep of small-mpi recorded before a feature had it ran
        # with.
        before = {}
        for feature in FEATURES:
            before.update(feature.RECORD_BEFORE)
        mpi = dict(before, **mpi)
    for name, fields, prefix in (("sweep", sweep, ""), ("mpi", mpi, ""),
                                 ("cache", cache, "cache ")):
        for key in sorted(fields):
            if key in SHOWN_ABOVE[name] or fields[key] is None:
                continue
            label = prefix + key.replace("_", " ")
            if label in facts or label in FACT_ORDER:
                label = name + " " + key.replace("_", " ")
            facts[label] = field_text(fields[key], truth)
    return facts
