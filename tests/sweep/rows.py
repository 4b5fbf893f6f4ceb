"""Raw rows written by hand, as the sweep writes them."""

from small_sweep.output import UNITS


def raw_row(host, count, size, phase, seconds, rate, status="ok", run=1):
    return {"host": host, "run": str(run), "count": str(count),
            "size": str(size), "phase": phase, "seconds": seconds,
            "rate": rate, "unit": UNITS[phase], "status": status,
            "message": "" if status == "ok" else "small: unlink failed -1"}
