"""The sweep's result files: raw.csv, one row per run and phase, written as
each run ends; summary.csv, one row per point and phase."""

import csv
import os

from . import PROG, SweepError
from .output import PHASES

RAW_FIELDS = ("host", "run", "count", "size", "phase", "seconds", "rate",
              "unit", "status", "message")
SUMMARY_FIELDS = ("host", "count", "size", "phase", "unit", "runs", "failed",
                  "median", "min", "max", "cv_percent", "flags")
RESULT_FILES = ("raw.csv", "summary.csv", "chart.png", "chart.svg")


def write_csv(path, fields, rows):
    with open(path, "w", newline="") as stream:
        writer = csv.DictWriter(stream, fieldnames=fields)
        writer.writeheader()
        writer.writerows(rows)


def read_raw_csv(path):
    try:
        with open(path, newline="") as stream:
            reader = csv.DictReader(stream)
            if tuple(reader.fieldnames or ()) != RAW_FIELDS:
                raise SweepError("%s: not a raw.csv of %s (its header is not "
                                 "%s)" % (path, PROG, ",".join(RAW_FIELDS)))
            rows = list(reader)
    except OSError as error:
        raise SweepError("cannot read %s: %s" % (path, error.strerror))
    for line, row in enumerate(rows, start=2):
        if row["phase"] not in PHASES or not row["count"].isdigit() or \
                not row["size"].isdigit():
            raise SweepError("%s:%d: not a row of %s" % (path, line, PROG))
    return rows


def prepare_out_dir(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name in RESULT_FILES:
        if os.path.lexists(os.path.join(out_dir, name)):
            raise SweepError("%s already holds %s; give another --out" %
                             (out_dir, name))
