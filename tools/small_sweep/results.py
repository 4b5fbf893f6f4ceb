"""The sweep's result files: raw.csv, one row per run and phase, written as
each run ends, its columns those of the core and of every feature, schema
by schema; summary.csv, one row per point and phase. Read back, a raw.csv
is checked row by row, so that a file that is not one is refused with its
name and the reason."""

import csv
import math
import os

from . import PROG, SweepError
from .features import FEATURES, by_schema
from .phases import NAMES, counts_files

# raw.csv's columns, schema by schema: a raw.csv of any of them is read,
# and rewritten in the current one when its sweep is resumed; the columns
# it lacks are empty. Schema 1, small-sweep 1.0's, lacks the order, the
# cache and the files per second, which its seconds give.
RAW_FIELDS_1_0 = ("host", "run", "count", "size", "phase", "seconds",
                  "rate", "unit", "status", "message")
# Schema 2, small-sweep 1.1's: the columns of every raw.csv since. Each
# feature's columns follow, in the order of the schemas that first had
# them (features.by_schema): schema 3, small-sweep 1.2's, with small-mpi's
# cache evidence and latency; 4 with the layout of its files; 5, 1.3's,
# with the stonewall and the timeline. A new feature's columns make the
# next schema.
RAW_FIELDS_1_1 = ("host", "run", "order", "count", "size", "phase",
                  "seconds", "rate", "unit", "files_per_sec", "status",
                  "message", "start", "end", "cache", "cache_limit",
                  "peak_bytes", "limit_reached", "ranks", "fastest_seconds",
                  "slowest_seconds", "skew")


def schema_fields(schema):
    """The columns of a schema of raw.csv."""
    if schema == 1:
        return RAW_FIELDS_1_0
    return RAW_FIELDS_1_1 + tuple(
        field for feature in by_schema() if feature.SINCE <= schema
        for field in feature.RAW_FIELDS)


# The schema written, which environment.json records as raw_schema.
SCHEMA = max([2] + [feature.SINCE for feature in by_schema()])
SCHEMAS = {schema: schema_fields(schema) for schema in range(1, SCHEMA + 1)}
RAW_FIELDS = SCHEMAS[SCHEMA]
# summary.csv's columns and what each holds: "integer", "decimal", or
# "count" (a median of counts, whole or a half); the flags last.
SUMMARY_KINDS = dict(
    [("host", "text"), ("cache", "text"), ("cache_limit", "integer"),
     ("ranks", "integer"), ("count", "integer"), ("size", "integer"),
     ("phase", "text"), ("unit", "text"), ("runs", "integer"),
     ("failed", "integer")] +
    [(field, "decimal") for field in (
        "median", "min", "max", "cv_percent", "files_per_sec",
        "files_per_sec_min", "files_per_sec_max", "fastest_seconds",
        "slowest_seconds", "skew")] +
    [item for feature in by_schema()
     for item in feature.SUMMARY_FIELDS.items()] + [("flags", "flags")])
SUMMARY_FIELDS = tuple(SUMMARY_KINDS)
RESULT_FILES = ("raw.csv", "summary.csv", "summary.json", "chart.png",
                "chart.svg") + tuple(
    name for feature in FEATURES for name in feature.RESULT_FILES) + (
    "report.html",)


def files_per_sec(count, seconds):
    """count over the seconds small printed, as "%f" prints it; empty for a
    run without seconds."""
    if seconds == "":
        return ""
    seconds = float(seconds)
    return "%f" % (count / seconds if seconds > 0 else math.inf)


def csv_writer(stream, fields):
    """A writer of rows whose lines end in LF, as the Unix tools that read
    them (awk -F, cut -d,) expect; the reader takes LF and CR LF alike."""
    return csv.DictWriter(stream, fieldnames=fields, lineterminator="\n")


def write_whole(path, write):
    """Writes a file whole or not at all: write(stream) fills PATH.new
    beside it, which replaces path only once it is complete and on the
    disk, so that a full disk, a failed write or a stop leaves nothing
    new under path (a kill, the part under PATH.new). A failure is one
    SweepError naming path."""
    partial = path + ".new"
    try:
        with open(partial, "w", newline="") as stream:
            write(stream)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(partial, path)
    except BaseException as error:
        try:
            os.unlink(partial)
        except OSError:
            pass  # never made, or already renamed
        if isinstance(error, OSError):
            raise SweepError("cannot write %s: %s" % (
                path, error.strerror or error))
        raise


def write_csv(path, fields, rows):
    """A CSV of rows with these fields, written whole (write_whole)."""
    def write(stream):
        writer = csv_writer(stream, fields)
        writer.writeheader()
        writer.writerows(rows)
    write_whole(path, write)


def refuse_existing(path, what):
    if os.path.lexists(path):
        raise SweepError("%s already exists; give another %s" % (path, what))


def field_count(row, header_length):
    """The fields a row of csv.DictReader had: missing ones are None, extra
    ones are listed under the key None."""
    extra = len(row.get(None, ()))
    missing = sum(value is None for key, value in row.items()
                  if key is not None)
    return header_length + extra - missing


def check_row(path, line, row, header_length):
    fields = field_count(row, header_length)
    if fields != header_length:
        raise SweepError("%s:%d: a row of %d fields, where the header has %d"
                         % (path, line, fields, header_length))
    if row["phase"] not in NAMES or row["status"] not in ("ok", "failed") \
            or not all(row[f].isdigit() for f in ("run", "count", "size")):
        raise SweepError("%s:%d: not a row of %s's raw.csv" % (path, line,
                                                               PROG))


def read_raw_csv(path, allow_empty=False):
    """The rows of a raw.csv, every field of the current format present.
    Refuses a file that is not text, not a raw.csv of this tool, with a
    row too short or too long, or (unless allow_empty) without a run."""
    try:
        with open(path, newline="", encoding="utf-8") as stream:
            reader = csv.DictReader(stream)
            header = tuple(reader.fieldnames or ())
            if header not in SCHEMAS.values():
                raise SweepError("%s: not a raw.csv of %s (its header is "
                                 "not %s)" %
                                 (path, PROG, ",".join(RAW_FIELDS)))
            rows = []
            for row in reader:
                check_row(path, reader.line_num, row, len(header))
                rows.append(row)
    except UnicodeDecodeError:
        raise SweepError("%s: not a text file" % path)
    except csv.Error as error:
        raise SweepError("%s: not a CSV file (%s)" % (path, error))
    except OSError as error:
        raise SweepError("cannot read %s: %s" % (path, error.strerror))
    if not rows and not allow_empty:
        raise SweepError("%s: holds no runs" % path)
    for row in rows:
        for field in RAW_FIELDS:
            row.setdefault(field, "")
    if header == RAW_FIELDS_1_0:
        for row in rows:
            row["files_per_sec"] = row["rate"] \
                if counts_files(row["phase"]) \
                else files_per_sec(int(row["count"]), row["seconds"])
    return rows


def upgrade_raw_csv(path, rows):
    """Rewrites the raw.csv of an earlier small-sweep, its rows read back,
    in the current form, so that a resumed sweep appends rows of the same
    fields; the old file is replaced only once the new one is whole."""
    with open(path, newline="", encoding="utf-8") as stream:
        header = tuple(next(csv.reader(stream), ()))
    if header == RAW_FIELDS:
        return
    write_csv(path, RAW_FIELDS, rows)


def raw_csv_of(path):
    """A sweep's raw.csv, given the file or the sweep's directory."""
    if os.path.isdir(path):
        return os.path.join(path, "raw.csv")
    return path
