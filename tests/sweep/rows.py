"""Raw rows written by hand, as the sweep writes them."""

from small_sweep.phases import UNITS
from small_sweep.results import RAW_FIELDS, files_per_sec


def raw_row(host, count, size, phase, seconds, rate, status="ok", run=1,
            **fields):
    """A row of raw.csv; fields not given are empty, but files_per_sec,
    which the count and the seconds (the rate, for delete) give."""
    row = dict.fromkeys(RAW_FIELDS, "")
    row.update({
        "host": host, "run": str(run), "count": str(count),
        "size": str(size), "phase": phase, "seconds": seconds, "rate": rate,
        "unit": UNITS[phase], "status": status,
        "files_per_sec": rate if phase == "delete" else
        files_per_sec(count, seconds),
        "message": "" if status == "ok" else "small: unlink failed -1"})
    row.update(fields)
    return row
