"""The progress line and the estimate of the time left.

The line is shown on standard error, rewritten in place, only when that is
a terminal; it ticks with the running run's time. The estimate learns from
the runs that ended: a fixed part per run (the scratch file, written and
read twice) and a part per file that depends on the size."""

import statistics
import sys


def format_duration(seconds):
    seconds = int(seconds + 0.5)
    if seconds >= 3600:
        return "%dh%02dm" % (seconds // 3600, seconds % 3600 // 60)
    if seconds >= 60:
        return "%dm%02ds" % (seconds // 60, seconds % 60)
    return "%ds" % seconds


class Estimate:

    def __init__(self):
        self.fixed = []      # seconds of a run outside its phases
        self.per_file = {}   # size: [seconds of the phases per file]
        self.whole = []      # seconds of runs that gave no phase times

    def add(self, count, size, seconds, phase_seconds):
        """phase_seconds: the three phases' seconds together, or None for
        a run that failed."""
        if phase_seconds is None:
            self.whole.append(seconds)
            return
        self.fixed.append(max(0.0, seconds - phase_seconds))
        self.per_file.setdefault(size, []).append(phase_seconds / count)

    def run_seconds(self, count, size):
        if not self.fixed:
            return statistics.fmean(self.whole) if self.whole else None
        per_file = self.per_file.get(size) or [
            value for values in self.per_file.values() for value in values]
        return statistics.median(self.fixed) + \
            count * statistics.median(per_file)

    def left(self, runs):
        """Seconds the runs (count, size, run) still to do should take, or
        None before any run has ended."""
        seconds = [self.run_seconds(count, size) for count, size, _ in runs]
        return None if None in seconds else sum(seconds)


class Progress:

    def __init__(self, total, host=None):
        self.total = total
        self.host = host
        self.shown = sys.stderr.isatty()
        self.line = None

    def show(self, number, text, running_for, left):
        """number: the place of the running run, 1 to total."""
        if not self.shown:
            return
        line = "%srun %d of %d: %s, %s" % (
            self.host + ": " if self.host else "", number, self.total, text,
            format_duration(running_for))
        if left is not None:
            line += "; about %s left" % format_duration(left)
        if line != self.line:
            sys.stderr.write("\r\033[K" + line)
            sys.stderr.flush()
            self.line = line

    def waiting(self, seconds):
        if self.shown:
            sys.stderr.write("\r\033[Kstarting in %s" %
                             format_duration(seconds))
            sys.stderr.flush()

    def note(self, text):
        """A line of the plan on standard output, above the progress
        line."""
        self.line = None
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
        print(text, flush=True)

    def say(self, text):
        """A line that stays, above the progress line."""
        self.line = None
        if self.shown:
            sys.stderr.write("\r\033[K")
        sys.stderr.write(text + "\n")
        sys.stderr.flush()

    def end(self):
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
