"""report.html: a sweep, or a comparison of two, as one page that a reader
opens alone, attaches to a ticket or prints on A4.

    sweep page    the title and what was measured; the verdicts (cold or
                  warm and its evidence, the flags explained, failed runs
                  with their messages); the summary, a table per phase;
                  the charts of the results directory; the environment,
                  the command line that sweeps again and the files beside
    compare page  the comparison (comparison.Comparison) as it is: what
                  differs between the two environments, the warnings on
                  rows of too few runs, per phase its table with each
                  change in words, and its notes

The page is one file: the styles are inline, the charts are the results
directory's SVG files put inline (their scripts, event attributes and
references to anything outside dropped, their ids made unique), and no
font, image or script is fetched. It needs no script to read. Everything
that comes from a run or an environment is escaped. The rows are those of
the other modules (summarise, and the comparison's), and fields this page
does not know by name are shown by their own name, so that new columns
appear without it."""

import html
import os
import re
import shlex
import xml.etree.ElementTree as ElementTree

from . import SweepError, phases
from .cache import ASKED
from .cache import title as cache_title
from .comparison import (ARROW, CHANGE, PLUS_MINUS, RATES, TILDE, TOO_FEW,
                         line_text, table_cells)
from .environment import WORDS, cache_mode, environment_facts, section
from .features import FEATURES
from .stats import MAX_GOOD_CV_PERCENT, MIN_GOOD_RUNS
from .table import byte_text, rate_text, three_figures

FILE_NAME = "report.html"
# The charts, the rate chart's and the features', each with its caption,
# in the order they are shown; any other *.svg follows by name.
CHART_CAPTIONS = dict([
    ("chart.svg", "The median rate of every point with min\u2013max bars "
     "against the file size: a panel of files per second per phase, then "
     "KB per second for %s." % phases.listed(phase.name for phase in phases.PHASES
                                 if phase.counts == "bytes"))] + [
    item for feature in FEATURES for item in feature.CHARTS.items()])
CHART_ORDER = tuple(CHART_CAPTIONS)
# The files beside the page that it links to.
LINKED = re.compile(r"[^/]+\.(csv|json|svg|png)")
FLAG_TEXTS = {
    "cv>%g%%" % MAX_GOOD_CV_PERCENT:
    "the point's runs spread by more than %g %% (the coefficient of "
    "variation of files per second): its median is not yet to be trusted; "
    "more runs, or a quieter machine, narrow it" % MAX_GOOD_CV_PERCENT,
    "runs<%d" % MIN_GOOD_RUNS:
    "fewer than %d good runs: too few for a confidence interval of the "
    "median, which a comparison needs" % MIN_GOOD_RUNS,
    "not-evicted":
    "the test files were not pushed out of the page cache (a cold run's "
    "group never reached its limit, or small-mpi's drop left more than "
    "1 % of their pages cached): the reads may have come from memory",
    "pressure":
    "the point's files do not fit in half the memory limit of a cold "
    "run's group: its create phase evicts its own files as it goes",
}
# The summary fields that the tables show in columns of their own, or
# that their section or the title tells; every other field that holds a
# value gets a column of its own name.
SHOWN_FIELDS = {"host", "cache", "cache_limit", "ranks", "count", "size",
                "phase", "unit", "runs", "failed", "median", "min", "max",
                "cv_percent", "files_per_sec", "files_per_sec_min",
                "files_per_sec_max", "skew", "flags"}
SVG_NAMESPACE = "http://www.w3.org/2000/svg"
XLINK_NAMESPACE = "http://www.w3.org/1999/xlink"

STYLE = """
body { font-family: sans-serif; color: #111; background: #fff;
  margin: 1.5em auto; max-width: 80em; padding: 0 1em; line-height: 1.35; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
h2 { font-size: 1.2em; border-bottom: 1px solid #999; margin-top: 1.6em; }
h3 { font-size: 1em; margin-bottom: 0.3em; }
table { border-collapse: collapse; margin: 0.3em 0 0.8em; }
th, td { border: 1px solid #bbb; padding: 0.15em 0.45em; }
th { background: #eee; text-align: left; vertical-align: bottom; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
a.flag { white-space: nowrap; }
table.facts th { background: none; font-weight: normal; color: #444; }
.verdict { padding: 0.3em 0.6em; border-left: 0.4em solid #777;
  background: #f4f4f4; margin: 0.6em 0; }
ul.verdict { list-style-position: inside; }
.warning, .failed { border-left-color: #b00; background: #fbeeee; }
.fine { border-left-color: #070; }
.note { color: #333; font-size: 0.92em; }
code, pre { font-family: monospace; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; background: #f4f4f4;
  padding: 0.4em 0.6em; }
figure { margin: 1em 0; }
figure svg { width: 100%; height: auto; border: 1px solid #ddd; }
figcaption { font-size: 0.92em; }
.significant { font-weight: bold; }
@page { size: A4; margin: 12mm; }
@media print {
  body { margin: 0; max-width: none; padding: 0; font-size: 9pt; }
  table { font-size: 8pt; }
  h2, h3 { break-after: avoid; }
  tr, figure, .verdict { break-inside: avoid; }
  figure svg { border: none; }
}
"""


class Html(str):
    """Text that is markup already: put in a page as it is."""


def text(value):
    """A value as text of the page: markup in it is escaped."""
    if isinstance(value, Html):
        return value
    return Html(html.escape(str(value), quote=True))


def element(tag, content="", **attributes):
    """An element of the page; content: text or Html, or a list of them.
    An attribute named class_ is the class."""
    if isinstance(content, (list, tuple)):
        content = Html("".join(text(part) for part in content))
    attrs = "".join(' %s="%s"' % (name.rstrip("_"), text(value))
                    for name, value in attributes.items()
                    if value is not None)
    return Html("<%s%s>%s</%s>" % (tag, attrs, text(content), tag))


def table(headers, rows, class_=None, numbers=()):
    """A table: headers, the text of each column's heading; rows, lists of
    cells (text or Html); numbers, the columns aligned right."""
    head = element("tr", [element("th", heading, scope="col")
                          for heading in headers])
    body = [element("tr", [element("td", cell, class_="number"
                                   if column in numbers else None)
                           for column, cell in enumerate(row)])
            for row in rows]
    return element("table", [element("thead", head),
                             element("tbody", body)], class_=class_)


def facts_table(facts):
    return element("table", [element("tr", [element("th", label,
                                                    scope="row"),
                                            element("td", value)])
                             for label, value in facts], class_="facts")


def page(title, parts):
    """The whole document. The icon is empty, so that a browser asks for
    no favicon beside the file."""
    return "".join((
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n",
        "<meta charset=\"utf-8\">\n",
        "<meta name=\"viewport\" content=\"width=device-width\">\n",
        "<link rel=\"icon\" href=\"data:,\">\n",
        element("title", title), "\n<style>", STYLE, "</style>\n",
        "</head>\n<body>\n", "\n".join(parts), "\n</body>\n</html>\n"))


def write_page(path, document):
    """Replaces the file whole, so that a reader never opens half a page."""
    partial = path + ".new"
    try:
        with open(partial, "w", encoding="utf-8") as stream:
            stream.write(document)
        os.replace(partial, path)
    except OSError as error:
        if os.path.lexists(partial):
            os.remove(partial)
        raise SweepError("cannot write %s: %s" % (path, error.strerror))


def plural(number, word):
    return "%d %s%s" % (number, word, "" if number == 1 else "s")


def number_text(value):
    """A field's value as a table shows it: rates in three figures, whole
    numbers as they are, other text as it is."""
    if value in ("", None):
        return ""
    if isinstance(value, (list, tuple)):
        return " ".join(str(item) for item in value)
    try:
        number = float(value)
    except (TypeError, ValueError):
        return str(value)
    if re.fullmatch(r"-?[0-9]+", str(value)):
        return str(value)
    return three_figures(number)


def field_label(field):
    return field.replace("_", " ")


# The sweep's page.

def run_rows(rows):
    """One row per run: that of its first phase, which every run has."""
    return [row for row in rows if row["phase"] == phases.CREATE.name]


def listed(values):
    """1, 2 and 3."""
    values = [str(value) for value in values]
    if len(values) > 1:
        return ", ".join(values[:-1]) + " and " + values[-1]
    return values[0] if values else ""


# The fields of a sweep that the sentence on what was measured tells
# itself, or that the environment's table holds; any other goes into the
# sentence by its name (a layout of the files, say).
SWEEP_TOLD = {"command", "seed", "counts", "sizes", "repeat", "host", "dir",
              "small", "started", "ended", "resumed", "mpi"}


def settings_text(fields, told):
    """The fields not in told, as "name value", or "name" alone for one
    that is true."""
    return [field_label(key) if value is True else "%s %s" % (
        field_label(key), listed(value) if isinstance(value, list)
        else value) for key, value in sorted(fields.items())
        if key not in told and value not in (None, False, "")]


def measured_sentence(environment, rows):
    """What was measured: the program, its counts, sizes and runs; the
    launcher, ranks and the launcher's other settings; the sweep's other
    settings; when."""
    sweep = section(environment, "sweep")
    mpi = section(sweep, "mpi")
    counts = sweep.get("counts") or sorted({int(r["count"]) for r in rows})
    sizes = sweep.get("sizes") or sorted({int(r["size"]) for r in rows})
    runs = run_rows(rows)
    text_parts = []
    program = "small-mpi" if mpi or any(r["ranks"] for r in rows) else \
        "small"
    # What the features say beside the sentence, and the settings they
    # tell, which it then leaves out.
    said, told = [], ()
    for feature in FEATURES:
        sentences, fields = feature.page_sentences(rows, mpi)
        said += sentences
        told += fields
    sentence = "%s %s %s%s files of %s bytes" % (
        program, phases.listed(phase.done for phase in
                               phases.of_rows(rows) or phases.PHASES),
        "at most " if any(feature.count_is_bound(rows, mpi)
                          for feature in FEATURES) else "",
        listed(counts), listed(sizes))
    if mpi:
        ranks = mpi.get("ranks") or max(
            (int(r["ranks"]) for r in rows if r["ranks"]), default=None)
        sentence += " on each of %s" % (
            "%s ranks" % ranks if ranks else "its ranks")
        if mpi.get("launcher"):
            sentence += " started by \u2018%s\u2019" % mpi["launcher"]
        others = settings_text(mpi, ("launcher", "ranks") + told)
        if others:
            sentence += " (%s)" % ", ".join(others)
    others = settings_text(sweep, SWEEP_TOLD)
    if others:
        sentence += ", with %s" % ", ".join(others)
    sentence += ": %s" % plural(len(runs), "run")
    if sweep.get("repeat"):
        planned = len(counts) * len(sizes) * sweep["repeat"]
        sentence += ", %s per point" % plural(sweep["repeat"], "run")
        if len(runs) < planned:
            sentence += ", of the %d planned" % planned
    if sweep.get("seed") is not None:
        sentence += ", in the shuffled order of seed %s" % sweep["seed"]
    text_parts.append(sentence + ".")
    text_parts += said
    when = [str(sweep[key])[:19].replace("T", " ") + " UTC"
            for key in ("started", "ended") if sweep.get(key)]
    if when:
        text_parts.append("From %s." % " to ".join(when))
    if sweep.get("resumed"):
        text_parts.append("Resumed %s." % plural(len(sweep["resumed"]),
                                                 "time"))
    return " ".join(text_parts)


def title_text(environment, rows, program_title):
    """The chart's title, which names the program, host, directory and
    file system, and the cache mode."""
    mode = cache_mode(environment, rows)
    return program_title + (", " + mode if mode else "")


def mebibytes(count):
    return "%g MiB" % (count / 2**20)


def cold_evidence(rows):
    """A line on what the groups of cold runs did, or None."""
    cold = [row for row in run_rows(rows) if row["cache"] == "cold" and
            row["limit_reached"]]
    if not cold:
        return None
    reached = [row for row in cold if row["limit_reached"] == "yes"]
    peaks = [int(row["peak_bytes"]) for row in cold if row["peak_bytes"]]
    line = "%d of %s reached their group's memory limit" % (
        len(reached), plural(len(cold), "cold run"))
    if len(reached) == len(cold):
        line += ", so reading the scratch file evicted the test files"
    else:
        line += ": %d did not, and evicted nothing (not-evicted)" % (
            len(cold) - len(reached))
    if peaks:
        line += "; the highest peak was %s" % mebibytes(max(peaks))
    return line + "."


def cache_verdict(environment, rows, summary):
    """Cold or warm, and why it is to be believed."""
    cache = section(environment, "cache")
    modes = sorted({(row["cache"], row["cache_limit"]) for row in summary
                    if row["cache"]})
    parts = []
    for mode, limit in modes:
        line = cache_title(mode, int(limit or 0))
        if mode == "cold" and cache.get("way"):
            line += ", each run in a memory control group of its own (%s)" \
                % cache["way"]
        if mode == "warm" and cache.get("reason") == ASKED:
            line += ", as asked with " + ASKED
        elif mode == "warm" and cache.get("reason"):
            line += ": " + str(cache["reason"])
        parts.append(element("p", element("strong", line[0].upper() +
                                          line[1:] + ".")))
    if not modes:
        parts.append(element("p", "The rows do not say whether the runs "
                             "were cold or warm (small-sweep 1.0)."))
    evidence = [line + "." for feature in FEATURES
                for line in feature.trust_lines(rows)]
    cold = cold_evidence(rows)
    if cold:
        evidence.insert(0, cold)
    if evidence:
        parts.append(element("ul", [element("li", line)
                                    for line in evidence]))
    doubtful = any(mode == "warm" for mode, _ in modes) or any(
        "not-evicted" in row["flags"].split() for row in summary)
    return element("div", parts, class_="verdict " + (
        "warning" if doubtful else "fine"), id="cache")


def flag_id(flag):
    return "flag-" + re.sub(r"[^a-z0-9]+", "-", flag.lower()).strip("-")


def flag_words(flag):
    return FLAG_TEXTS.get(flag, "a flag of this sweep's rows; see man "
                          "small-sweep")


def flags_of(rows):
    flags = []
    for row in rows:
        for flag in row["flags"].split():
            if flag not in flags:
                flags.append(flag)
    return flags


def flags_verdict(summary):
    flags = flags_of(summary)
    if not flags:
        return element("p", "No row is flagged: every point has at least "
                       "%d good runs and a spread within %g %%." % (
                           MIN_GOOD_RUNS, MAX_GOOD_CV_PERCENT),
                       class_="verdict fine")
    items = []
    for flag in flags:
        flagged = sum(flag in row["flags"].split() for row in summary)
        items.append(element("li", [element("strong", flag), Html(": "),
                                    flag_words(flag),
                                    " (%d of %d rows)." % (flagged,
                                                           len(summary))],
                             id=flag_id(flag)))
    return element("div", [element("p", "Flagged rows, by flag:"),
                           element("ul", items)], class_="verdict warning")


def failed_verdict(rows, environment):
    failed = [row for row in run_rows(rows) if row["status"] != "ok"]
    parts = []
    sweep = section(environment, "sweep")
    if sweep.get("repeat") and sweep.get("counts") and sweep.get("sizes"):
        planned = len(sweep["counts"]) * len(sweep["sizes"]) * \
            sweep["repeat"]
        ended = len(run_rows(rows))
        if ended < planned:
            parts.append(element("p", "The sweep was stopped: %d of %s "
                                 "ended; small-sweep --resume goes on with "
                                 "the others." % (ended, plural(
                                     planned, "run")),
                                 class_="verdict warning"))
    if not failed:
        parts.append(element("p", "No run failed.", class_="verdict fine"))
        return parts
    program = "small-mpi" if any(r["ranks"] for r in rows) or \
        section(sweep, "mpi") else "small"
    parts.append(element("div", [
        element("p", "%s of %d failed, with %s's own message:" % (
            plural(len(failed), "run"), len(run_rows(rows)), program)),
        table(("host", "count", "size", "run", "started", "message"),
              [(row["host"], row["count"], row["size"], row["run"],
                row["start"], element("code", row["message"]))
               for row in failed], numbers=(1, 2, 3))],
        class_="verdict failed", id="failed"))
    return parts


def min_max(row, low, high):
    if row[low] == "":
        return ""
    return "%s\u2013%s" % (rate_text(row[low]), rate_text(row[high]))


def summary_columns(rows):
    """(heading, cell of a row, is a number) of a phase's table."""
    columns = []
    if len({row["host"] for row in rows}) > 1:
        columns.append(("host", lambda row: row["host"], False))
    if len({(row["cache"], row["cache_limit"]) for row in rows}) > 1:
        columns.append(("cache", lambda row: row["cache"] + (
            " " + mebibytes(int(row["cache_limit"])) if row["cache_limit"]
            else ""), False))
    columns += [
        ("count", lambda row: row["count"], True),
        ("size (bytes)", lambda row: row["size"], True),
        ("files/s median", lambda row: rate_text(row["files_per_sec"]),
         True),
        ("files/s min\u2013max", lambda row: min_max(
            row, "files_per_sec_min", "files_per_sec_max"), True),
    ]
    # KB/sec says nothing for delete, and is always 0 for 0-byte files.
    if any(row["unit"] == "KB/sec" and row["size"] != "0" for row in rows):
        def kilobytes(cell):
            return lambda row: cell(row) if row["size"] != "0" else "\u2013"
        columns += [
            ("KB/s median", kilobytes(lambda row: rate_text(row["median"])),
             True),
            ("KB/s min\u2013max", kilobytes(lambda row: min_max(
                row, "min", "max")), True)]
    columns += [
        ("cv %", lambda row: row["cv_percent"] and "%.1f" %
         float(row["cv_percent"]), True),
        ("good runs", lambda row: str(row["runs"]), True),
        ("failed runs", lambda row: str(row["failed"]), True)]
    if any(row["ranks"] for row in rows):
        columns.append(("ranks", lambda row: row["ranks"], True))
    if any(row["skew"] for row in rows):
        columns.append(("skew", lambda row: row["skew"] and "%.2f" %
                        float(row["skew"]), True))
    columns.append(("flags", lambda row: Html(" ".join(
        element("a", flag, href="#" + flag_id(flag), class_="flag")
        for flag in row["flags"].split())), False))
    return columns


def further_columns(rows):
    """The columns of the summary fields that the main table does not
    show and that hold a value, by their names, after the point's."""
    columns = [(field_label(field),
                lambda row, field=field: number_text(row[field]), True)
               for field in rows[0] if field not in SHOWN_FIELDS and
               any(row[field] not in ("", None) for row in rows)]
    if not columns:
        return []
    return [("count", lambda row: row["count"], True),
            ("size (bytes)", lambda row: row["size"], True)] + columns


def summary_section(summary):
    parts = [element("h2", "Summary")]
    if any(row["ranks"] for row in summary):
        parts.append(element("p", "The count is each rank's; files/s and "
                             "KB/s are the whole job's, all ranks together.",
                             class_="note"))
    parts.append(element("p", "Medians over the good runs of each point, "
                         "their range and the coefficient of variation of "
                         "files per second.", class_="note"))
    for phase in phases.NAMES:
        rows = [row for row in summary if row["phase"] == phase]
        if not rows:
            continue
        parts.append(element("h3", phase, id="summary-" + phase))
        for columns in (summary_columns(rows),
                        further_columns(rows)):
            if columns:
                parts.append(table(
                    [heading for heading, _, _ in columns],
                    [[cell(row) for _, cell, _ in columns] for row in rows],
                    numbers=[i for i, (_, _, number) in enumerate(columns)
                             if number]))
        flags = flags_of(rows)
        if flags:
            parts.append(element("p", [Html("; ".join(
                "%s: %s" % (element("a", flag, href="#" + flag_id(flag)),
                            text(flag_words(flag))) for flag in flags))],
                class_="note"))
    return element("section", parts, id="summary")


def local_name(name):
    return name.rsplit("}", 1)[-1]


def inline_svg(path, prefix):
    """The SVG file as an element of the page, or None where it is not
    one: scripts, foreign content, event attributes and references to
    anything but its own elements are dropped, and its ids take the
    prefix, so that two charts' ids never meet."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    svg = "{%s}" % SVG_NAMESPACE
    if root.tag != svg + "svg":
        return None
    for parent in list(root.iter()):
        for child in list(parent):
            if not isinstance(child.tag, str) or \
                    not child.tag.startswith(svg) or \
                    local_name(child.tag) in ("script", "foreignObject"):
                parent.remove(child)

    def own(match):
        return "url(#%s%s)" % (prefix, match.group(1))

    for node in root.iter():
        for name, value in list(node.attrib.items()):
            attribute = local_name(name).lower()
            if attribute.startswith("on"):
                del node.attrib[name]
            elif attribute == "id":
                node.set(name, prefix + value)
            elif attribute == "href":
                if value.startswith("#"):
                    node.set(name, "#" + prefix + value[1:])
                else:
                    del node.attrib[name]
            elif "url(" in value:
                value = re.sub(r"url\(\s*#([^)\s]*)\s*\)", own, value)
                if "url(" in value.replace("url(#" + prefix, ""):
                    del node.attrib[name]
                else:
                    node.set(name, value)
        if local_name(node.tag) == "style" and node.text:
            node.text = re.sub(r"url\(\s*#([^)\s]*)\s*\)", own, node.text)
            if "@import" in node.text or re.search(r"url\((?!#)",
                                                   node.text):
                node.text = ""
        if local_name(node.tag) == "title":
            node.text = os.path.basename(path)
    root.set("role", "img")
    root.set("aria-label", os.path.basename(path))
    ElementTree.register_namespace("", SVG_NAMESPACE)
    ElementTree.register_namespace("xlink", XLINK_NAMESPACE)
    return Html(ElementTree.tostring(root, encoding="unicode"))


def chart_names(out_dir):
    names = sorted(name for name in os.listdir(out_dir)
                   if name.endswith(".svg") and
                   os.path.isfile(os.path.join(out_dir, name)))
    return [name for name in CHART_ORDER if name in names] + [
        name for name in names if name not in CHART_ORDER]


def charts_section(out_dir):
    parts = [element("h2", "Charts")]
    names = chart_names(out_dir)
    raw = os.path.join(out_dir, "raw.csv")
    for number, name in enumerate(names, start=1):
        path = os.path.join(out_dir, name)
        drawing = inline_svg(path, "c%d-" % number)
        caption = [element("a", name, href=name)]
        png = name[:-len(".svg")] + ".png"
        if os.path.isfile(os.path.join(out_dir, png)):
            caption += [Html(" ("), element("a", png, href=png), Html(")")]
        if name in CHART_CAPTIONS:
            caption += [Html(": "), CHART_CAPTIONS[name]]
        else:
            caption.append(".")
        if os.path.exists(raw) and \
                os.path.getmtime(path) < os.path.getmtime(raw):
            caption.append(" Drawn before the last runs in raw.csv ended: "
                           "small-sweep report draws it again.")
        if drawing is None:
            parts.append(element("p", [name, " is not an SVG drawing this "
                                       "page can show."], class_="note"))
            continue
        parts.append(element("figure", [drawing, element("figcaption",
                                                          caption)],
                             id="chart-" + name[:-len(".svg")]))
    if not names:
        parts.append(element("p", "No chart was drawn (--no-chart, or "
                             "small-sweep report --no-chart).",
                             class_="note"))
    return element("section", parts, id="charts")


def sweep_again(environment):
    """The command line that sweeps the same grid in the same order in the
    same directory, or None where the sweep did not record it."""
    sweep = section(environment, "sweep")
    command = sweep.get("command")
    if not isinstance(command, list) or not command:
        return None
    words = [str(word) for word in command]
    if sweep.get("dir"):
        # The directory as the sweep found it, wherever one starts from.
        for index, word in enumerate(words):
            if word == "--dir" and index + 1 < len(words):
                words[index + 1] = str(sweep["dir"])
            elif word.startswith("--dir="):
                words[index] = "--dir=" + str(sweep["dir"])
    options = {word.split("=", 1)[0] for word in words}
    if "--dir" not in options and sweep.get("dir"):
        words += ["--dir", str(sweep["dir"])]
    if "--seed" not in options and sweep.get("seed") is not None:
        words += ["--seed", str(sweep["seed"])]
    return shlex.join(words)


def environment_section(out_dir, environment, rows):
    parts = [element("h2", "Environment")]
    facts = environment_facts(environment, rows, WORDS)
    machine = section(environment, "machine")
    mount = section(machine, "file_system").get("mount_point")
    if mount:
        facts["mount point"] = str(mount)
    if environment is None:
        parts.append(element("p", "This sweep has no environment.json: "
                             "its rows tell only the host and the cache "
                             "mode.", class_="note"))
    parts.append(facts_table(list(facts.items())))
    again = sweep_again(environment)
    if again:
        parts += [element("h3", "Sweeping again"),
                  element("p", "The same grid, in the same order, in the "
                          "same directory (give another --out):",
                          class_="note"),
                  element("pre", element("code", again))]
    names = sorted(name for name in os.listdir(out_dir)
                   if LINKED.fullmatch(name) and
                   os.path.isfile(os.path.join(out_dir, name)))
    parts += [element("h3", "Files beside this page"),
              element("ul", [element("li", [element("a", name, href=name),
                                            " (%s)" % byte_text(
                                                os.path.getsize(os.path.join(
                                                    out_dir, name)))])
                             for name in names])]
    return element("section", parts, id="environment")


def sweep_page(out_dir, rows, summary, environment, program_title):
    """The sweep's page from its raw rows, their summary and its
    environment (None where it has none), with the charts in out_dir;
    program_title: the chart's title."""
    title = title_text(environment, rows, program_title)
    return page(title, [
        element("header", [element("h1", title),
                           element("p", measured_sentence(environment,
                                                          rows))]),
        element("section", [element("h2", "What to trust"),
                            cache_verdict(environment, rows, summary),
                            flags_verdict(summary)] +
                failed_verdict(rows, environment), id="verdicts"),
        summary_section(summary),
        charts_section(out_dir),
        environment_section(out_dir, environment, rows),
        element("footer", element("p", "Made by small-sweep from raw.csv "
                                  "and environment.json; small-sweep report "
                                  "makes it again.", class_="note")),
    ])


def write_sweep_page(out_dir, rows, summary, environment, program_title):
    write_page(os.path.join(out_dir, FILE_NAME),
               sweep_page(out_dir, rows, summary, environment,
                          program_title))


# The comparison's page.

RATE_UNITS = ("files/sec", "KB/sec")


def change_words(row):
    """The change of a row in words, as the comparison judged it."""
    if row["significant"] == TOO_FEW:
        return "too few runs to tell"
    if row["significant"] == "no":
        if row["row"] == "geomean":
            return "~ none of its points changed significantly"
        return "~ no significant change"
    if row["significant"] == "yes":
        words = "significant"
        if row["unit"] in RATE_UNITS and row["change_percent"]:
            words += ", faster" if row["change_percent"] > 0 else \
                ", slower"
        return words
    if row.get("only_in"):
        return "only in %s" % row["only_in"]
    return "no good run on one side" if row["row"] == "point" else ""


def compare_table(rows, plus_minus):
    """A phase's table: the comparison's cells, with each side's interval
    beside its median and each change in words."""
    headers = ("count", "size", "unit", "base", "new", "change", "in words",
               "p", "test", "runs")
    lines = []
    for row in rows:
        cells = table_cells(row)
        sides = [cells[rate] + (" %s %s" % (plus_minus, cells[rate + 1])
                                if cells[rate + 1] else "")
                 for rate in RATES]
        words = change_words(row)
        change = element("span", cells[CHANGE], class_="significant") \
            if row["significant"] == "yes" and cells[CHANGE] else \
            cells[CHANGE]
        lines.append(cells[:3] + sides + [
            change, element("span", words, class_="significant")
            if row["significant"] == "yes" and words else words,
            cells[CHANGE + 1], row.get("method") or "", cells[CHANGE + 2]])
    return table(headers, lines, numbers=(0, 1, 3, 4, 5, 7, 9))


# The page writes the comparison's signs as these.
SIGNS = {ARROW: "\u2192", PLUS_MINUS: "\u00b1", TILDE: "~"}


def line_items(lines):
    """The lines as items of a list, a warning in bold."""
    items = []
    for line in lines:
        words = line_text(line, SIGNS)
        warning = words.startswith("warning:")
        items.append(element("li", element("strong", words) if warning
                             else words,
                             class_="warning" if warning else None))
    return items


def compare_page(comparison):
    """The comparison's page: what differs between the two environments,
    the warnings on rows of too few runs, a table per phase and the
    notes."""
    paths = comparison.paths
    title = "small-sweep compare: %s \u2192 %s" % paths
    warned = any(line_text(line, SIGNS).startswith("warning:")
                 for line in comparison.differences)
    parts = [
        element("header", [element("h1", title), element("p", [
            "Base: ", element("code", paths[0]), "; new: ",
            element("code", paths[1]), ". Per point and phase, each "
            "side's median with its confidence interval, the change of "
            "the median and the p-value of the two-sided Mann\u2013Whitney "
            "U test."])]),
        element("section", [element("h2", "What differs"),
                            element("ul", line_items(
                                comparison.differences),
                                class_="verdict" + (
                                    " warning" if warned else ""))],
                id="differences")]
    if comparison.warnings:
        parts.append(element("section", [
            element("h2", "What to trust"),
            element("ul", line_items(comparison.warnings),
                    class_="verdict warning")], id="warnings"))
    for phase in phases.NAMES:
        rows = [row for row in comparison.rows if row["phase"] == phase]
        if rows:
            parts.append(element("section", [
                element("h2", phase), compare_table(rows, SIGNS[PLUS_MINUS])],
                id="compare-" + phase))
    parts.append(element("section", [element("h2", "Notes"), element(
        "ul", [element("li", line_text(line, SIGNS))
               for line in comparison.notes])], id="notes"))
    return page(title, parts)


def write_compare_page(path, comparison):
    write_page(path, compare_page(comparison))
