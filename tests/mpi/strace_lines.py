"""Reading strace's lines, as the tests trace the ranks (-ttt, -T, -y, one
file per thread or -f with pids).

A call that another thread's or a signal's line interrupts is split by
strace into "NAME(ARGS <unfinished ...>" and "<... NAME resumed>REST";
joined() puts the two halves back together, so that every reader sees one
line per call. call() takes a line apart; a line that is neither a call nor
one of strace's own (a signal, an exit) fails the test with the line
itself, not with an error further on."""

import collections
import re

# The optional pid of -f, then the optional -ttt time.
HEAD = r"^(?P<pid>\d+ +)?(?P<time>\d+\.\d+ +)?"
UNFINISHED = re.compile(HEAD + r"(?P<call>.*) <unfinished \.\.\.>$")
RESUMED = re.compile(HEAD + r"<\.\.\. (?P<name>\w+) resumed>(?P<rest>.*)$")
# strace's own lines: a signal delivered, a thread's end.
OWN = re.compile(HEAD + r"(?:--- .* ---|\+\+\+ .* \+\+\+)$")
CALL = re.compile(
    HEAD + r"(?P<name>\w+)\((?P<args>.*)\) += "
    r"(?P<result>-?\d+|0x[0-9a-f]+|\?)(?:<(?P<result_path>[^>]*)>)?"
    r"(?P<rest>.*?)(?: <(?P<took>\d+\.\d+)>)?$")
# The first argument: a string, or a descriptor (AT_FDCWD, -1, a number)
# with, under -y, its path.
STRING = r'"(?P<string>(?:[^"\\]|\\.)*)"(?:\.\.\.)?'
DESCRIPTOR = r"(?P<fd>AT_FDCWD|-?\d+)(?:<(?P<fd_path>[^>]*)>)?"
FIRST = re.compile(r"(?:%s|%s)(?:, |$)" % (STRING, DESCRIPTOR))

Call = collections.namedtuple(
    "Call", "time name args result result_path rest took path fd_path line")


def joined(lines):
    """The lines with every call that strace split joined into one line,
    at the place of its first half (a call cut off by the thread's end
    keeps its "<unfinished ...>")."""
    out, pending = [], {}
    for line in lines:
        unfinished = UNFINISHED.match(line)
        if unfinished:
            name = re.match(r"\w+", unfinished.group("call"))
            key = (unfinished.group("pid"), name and name.group(0))
            pending[key] = len(out)
            out.append(line)
            continue
        resumed = RESUMED.match(line)
        if resumed:
            key = (resumed.group("pid"), resumed.group("name"))
            if key not in pending:
                raise AssertionError("strace line resumes a call never "
                                     "begun: %r" % line)
            at = pending.pop(key)
            out[at] = out[at][:-len(" <unfinished ...>")] + \
                resumed.group("rest")
            continue
        out.append(line)
    return out


def call(line):
    """The call of a line, or None for strace's own lines (a signal, an
    exit) and a call cut off unfinished. path is the call's first string
    argument, or its second where the first is a directory's descriptor
    (openat, unlinkat, ...); fd_path the path of a first argument that is
    a descriptor; result_path that of a descriptor returned."""
    if OWN.match(line) or UNFINISHED.match(line):
        return None
    match = CALL.match(line)
    if not match:
        raise AssertionError("not a line of strace that this test can read: "
                             "%r" % line)
    args = match.group("args")
    first = FIRST.match(args)
    path = fd_path = None
    if first and first.group("string") is not None:
        path = first.group("string")
    elif first:
        fd_path = first.group("fd_path")
        second = FIRST.match(args, first.end())
        if second and second.group("string") is not None:
            path = second.group("string")
    time = match.group("time")
    took = match.group("took")
    return Call(time=float(time) if time else None, name=match.group("name"),
                args=args, result=match.group("result"),
                result_path=match.group("result_path"),
                rest=match.group("rest"),
                took=float(took) if took else None, path=path,
                fd_path=fd_path, line=line)


def calls(lines):
    """Every call of the lines, split ones joined (see call)."""
    return [c for c in map(call, joined(lines)) if c is not None]


def failed(found):
    """True if a call returned an error (a negative result)."""
    return found.result.startswith("-")
