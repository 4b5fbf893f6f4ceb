"""The progress line: one line on standard error, rewritten in place, only
when standard error is a terminal."""

import sys
import time


def format_duration(seconds):
    seconds = int(seconds + 0.5)
    if seconds >= 3600:
        return "%dh%02dm" % (seconds // 3600, seconds % 3600 // 60)
    if seconds >= 60:
        return "%dm%02ds" % (seconds // 60, seconds % 60)
    return "%ds" % seconds


class Progress:

    def __init__(self, total):
        self.total = total
        self.shown = sys.stderr.isatty()
        self.started = time.monotonic()

    def show(self, done, text):
        if not self.shown:
            return
        left = ""
        if done:
            per_run = (time.monotonic() - self.started) / done
            left = ", about %s left" % format_duration(
                per_run * (self.total - done))
        line = "[%d/%d] %s%s" % (done, self.total, text, left)
        sys.stderr.write("\r\033[K" + line)
        sys.stderr.flush()

    def say(self, text):
        """A line that stays, above the progress line."""
        if self.shown:
            sys.stderr.write("\r\033[K")
        sys.stderr.write(text + "\n")
        sys.stderr.flush()

    def end(self):
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
