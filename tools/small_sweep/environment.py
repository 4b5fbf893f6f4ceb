"""environment.json: where a sweep's results came from, beside its CSVs.

    {"format": 1,
     "small_sweep": {"version": ..., "commit": ...},
     "sweep": {"command": [...], "seed": N, "counts": [...], "sizes": [...],
               "repeat": R, "host": ..., "dir": ..., "small": ...,
               "started": ..., "ended": ...},
     "cache": {...},
     "machine": {...}}

Facts that could not be found are left out, never guessed. The sweep
section is also what --resume and report read back."""

import json
import os

from . import PROG, SweepError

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
