"""Parsing small's output: a run is complete only with status 0 and exactly
its lines (the prompt, the banner, a line per phase); anything else is a failed run, described in small's own
words and never half-parsed."""

import os
import re
import signal

from . import phases
# The phases' names and units where bench/ reads them: small's own
# phases, those a run makes unless told which.
from .phases import DEFAULT as PHASES  # noqa: F401
from .phases import NUMBER, UNITS  # noqa: F401

PROMPT = "creating a temporary file used to flush the cache: "


def expected_lines(count, size, names=phases.DEFAULT):
    """The lines of a complete run, as patterns: the prompt, the banner
    and a line per phase (of names, the phases small makes by default),
    whose groups named seconds and rate are its seconds and rate."""
    return [
        re.escape(PROMPT + "done."),
        re.escape("small file benchmark: %d %d-byte files" % (count, size)),
    ] + [phases.line_pattern(phases.BY_NAME[name], count, size)
         for name in names]


def describe_status(status):
    if status < 0:
        try:
            return "killed by " + signal.Signals(-status).name
        except ValueError:
            return "killed by signal %d" % -status
    return "exit status %d" % status


# small's failure lines end in the call's result and errno, as numbers.
ERRNO_AT_END = re.compile(r" failed -?[0-9]+ ([0-9]+)")


def with_reason(line):
    """A line of small's that ends in an errno, with the system's text for
    it after it: "create 3(d3/g3) failed -1 28 (No space left on
    device)"."""
    found = ERRNO_AT_END.search(line)
    if not found or found.end() != len(line) or found.group(1) == "0":
        return line
    return "%s (%s)" % (line, os.strerror(int(found.group(1))))


def failure_message(lines, stderr, status, patterns):
    """small's own words for a failed run: every line of its output that is
    none of the expected ones (the prompt that a flush-file failure
    continues is cut off), then its standard error, then the status."""
    words = []
    for index, line in enumerate(lines):
        if any(re.fullmatch(pattern, line) for pattern in patterns):
            continue
        if index == 0 and line.startswith(PROMPT):
            line = line[len(PROMPT):]
        if line:
            words.append(with_reason(line))
    words.extend(with_reason(line) for line in stderr.splitlines()
                 if line.strip())
    if not words:
        if len(lines) < len(patterns):
            words.append("output ended after %d of %d lines" %
                         (len(lines), len(patterns)))
        else:
            words.append("unexpected output")
    if status != 0:
        words.append("(%s)" % describe_status(status))
    return " | ".join(words)


def match_lines(stdout, stderr, status, patterns):
    """(matches, message): the match of every line when the run is
    complete (status 0, nothing on standard error, exactly the lines of
    the patterns, each ended); else None and why."""
    lines = stdout.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    complete = (status == 0 and not stderr and stdout.endswith("\n") and
                len(lines) == len(patterns))
    matches = []
    if complete:
        matches = [re.fullmatch(p, line) for p, line in zip(patterns, lines)]
        complete = all(matches)
    if not complete:
        return None, failure_message(lines, stderr, status, patterns)
    return matches, ""


def rate_texts(matches, names=phases.DEFAULT):
    """{phase: (seconds, rate)} of the matches of the lines of the phases
    of names, in order."""
    return {phase: (match.group("seconds"), match.group("rate"))
            for phase, match in zip(names, matches)}


def parse_run(stdout, stderr, status, count, size):
    """Returns (phases, message). phases maps each phase to its (seconds,
    rate) texts, exactly as small printed them, when the run is complete;
    otherwise it is None and message says why."""
    matches, message = match_lines(stdout, stderr, status,
                                   expected_lines(count, size))
    if matches is None:
        return None, message
    return rate_texts(matches[2:]), ""

