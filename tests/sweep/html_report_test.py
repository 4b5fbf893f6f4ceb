"""report.html and compare --html: the page built from the rows (fields it
does not know by name, the charts put inline alone, a change in words),
and each page as headless Chromium renders it: its sections and tables,
figures equal to summary.csv's, markup from a directory name and a failure
message shown as text, no request for anything outside the file, a
screenshot that shows the chart, and A4 when printed."""

import ast
import csv
import html.parser
import http.server
import json
import os
import re
import shutil
import struct
import subprocess
import threading
import unittest
import zlib

from fixture import COMPLETE_RUN, Scratch
from rows import raw_row
from small_sweep import comparison, html_report, results
from small_sweep.chart import PHASE_COLOURS
from small_sweep.phases import DEFAULT as PHASES
from small_sweep.stats import summarise
from small_sweep.table import rate_text

CHROMIUM = shutil.which("chromium")
# Markup and an ampersand, which a page must show as text (a script that
# ran would not stop the browser, as alert() would: the test then finds the
# element).
MARKUP = "<script>document.title = 1</script> & <b>"
# The same in a directory name, which holds no slash.
NAME_MARKUP = "<script>document.title = 1 & <b>"
SECTIONS = ["What to trust", "Summary", "Charts", "Environment"]
A4_POINTS = (595.3, 841.9)
# Attributes by which an element refers to another resource.
REFERRING = ("src", "href", "xlink:href", "srcset", "data", "poster",
             "action", "formaction", "background", "ping")


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.children = []

    def text(self):
        return "".join(child if isinstance(child, str) else child.text()
                       for child in self.children)

    def all(self, tag=None):
        for child in self.children:
            if isinstance(child, Node):
                if tag is None or child.tag == tag:
                    yield child
                yield from child.all(tag)


class Tree(html.parser.HTMLParser):
    """The DOM that Chromium dumps, as a tree of Nodes."""
    VOID = {"meta", "link", "br", "img", "input", "hr", "wbr", "area",
            "base", "col", "embed", "source", "track"}

    def __init__(self, document):
        super().__init__(convert_charrefs=True)
        self.root = self.current = Node("#document", {}, None)
        self.feed(document)
        self.close()

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.current)
        self.current.children.append(node)
        if tag not in self.VOID:
            self.current = node

    def handle_startendtag(self, tag, attrs):
        self.current.children.append(Node(tag, attrs, self.current))

    def handle_endtag(self, tag):
        node = self.current
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.current = node.parent

    def handle_data(self, data):
        self.current.children.append(data)


def table_of(node):
    """(header cells, body rows) of a table, as text."""
    headers = [cell.text() for cell in next(node.all("thead")).all("th")]
    rows = [[cell.text() for cell in row.all("td")]
            for row in next(node.all("tbody")).all("tr")]
    return headers, rows


def png_pixels(path):
    """(width, height, channels, rows of bytes) of an 8-bit RGB or RGBA
    PNG without interlacing, as Chromium writes its screenshots."""
    with open(path, "rb") as stream:
        data = stream.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    position, parts = 8, []
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(
                ">IIBBBBB", body)
            assert (depth, interlace) == (8, 0) and colour in (2, 6)
        elif kind == b"IDAT":
            parts.append(body)
        position += 12 + length
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(parts))
    stride = width * channels
    previous, rows = bytearray(stride), []
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 255
            elif kind == 4:
                corner = previous[i - channels] if i >= channels else 0
                guess = left + up - corner
                nearest = min((abs(guess - left), 0, left),
                              (abs(guess - up), 1, up),
                              (abs(guess - corner), 2, corner))[2]
                line[i] = (line[i] + nearest) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def colour_counts(path, colours, tolerance=24):
    """The pixels of the screenshot near each colour ('#RRGGBB'), and the
    share of pixels that are not near white."""
    width, height, channels, rows = png_pixels(path)
    targets = [tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
               for colour in colours]
    counts, coloured = [0] * len(targets), 0
    for line in rows:
        for x in range(0, width * channels, channels):
            pixel = line[x:x + 3]
            if min(pixel) < 235:
                coloured += 1
                for index, target in enumerate(targets):
                    if all(abs(a - b) <= tolerance
                           for a, b in zip(pixel, target)):
                        counts[index] += 1
    return width, counts, coloured / (width * height)


def pdf_page_sizes(path):
    """The width and height in points of each page of a PDF."""
    with open(path, "rb") as stream:
        data = stream.read().decode("latin-1")
    return [tuple(float(number) for number in match.split()[2:4])
            for match in re.findall(r"/MediaBox\s*\[([^\]]*)\]", data)]


class Requests(http.server.SimpleHTTPRequestHandler):
    seen = None

    def log_message(self, *args):
        self.seen.append(self.path)


class Browser:
    """Headless Chromium with a profile of its own under directory, and a
    server on a port of its own that serves the directory of a page and
    notes every request made to it."""

    def __init__(self, directory):
        self.directory = directory
        self.home = os.path.join(directory, "browser-home")
        os.makedirs(self.home, exist_ok=True)
        self.runs = 0

    def run(self, *args):
        self.runs += 1
        profile = os.path.join(self.home, "profile-%d" % self.runs)
        command = [CHROMIUM, "--headless"] + (
            ["--no-sandbox"] if os.geteuid() == 0 else []) + [
            "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync",
            "--no-first-run", "--user-data-dir=" + profile] + list(args)
        return subprocess.run(command, capture_output=True, text=True,
                              timeout=300, env=dict(
                                  os.environ, HOME=self.home,
                                  XDG_CONFIG_HOME=self.home,
                                  XDG_CACHE_HOME=self.home))

    def dom(self, page):
        """(the DOM after loading page over HTTP, the paths requested)."""
        seen = []
        handler = type("Handler", (Requests,), {"seen": seen})

        def serve(*args, **kwargs):
            return handler(*args, directory=os.path.dirname(page), **kwargs)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), serve)
        thread = threading.Thread(target=server.serve_forever)
        thread.start()
        try:
            result = self.run("--dump-dom", "http://127.0.0.1:%d/%s" % (
                server.server_address[1], os.path.basename(page)))
        finally:
            server.shutdown()
            thread.join()
            server.server_close()
        assert result.returncode == 0, result.stderr
        return result.stdout, seen

    def screenshot(self, page, out, height):
        # Headless Chromium shoots the top of the page, whatever fragment
        # the address names: the window is as tall as the page.
        result = self.run("--screenshot=" + out, "--window-size=1280,%d" %
                          height, "--hide-scrollbars", "file://" + page)
        assert result.returncode == 0 and os.path.isfile(out), result.stderr
        return out

    def pdf(self, page, out):
        result = self.run("--print-to-pdf=" + out, "--no-pdf-header-footer",
                          "file://" + page)
        assert result.returncode == 0 and os.path.isfile(out), result.stderr
        return out


def needs_chromium(test):
    return unittest.skipUnless(CHROMIUM, "chromium is not installed "
                               "(Debian: chromium)")(test)


def needs_gnuplot(test):
    return unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not "
                               "installed (Debian: gnuplot-nox)")(test)


def stand_in(path):
    """A small that prints a complete run of the count and size it is
    given at once, but fails with markup in its message for 0 bytes."""
    with open(path, "w") as script:
        script.write("#!/bin/sh\nif [ \"$2\" = 0 ]; then\n"
                     "  echo 'small: %s failed'\n  exit 1\nfi\n" % MARKUP)
        script.write("".join(
            "echo '%s'\n" % line.replace("3 100-byte", "'$1 $2'-byte")
            .replace("3 files", "'$1' files")
            for line in COMPLETE_RUN.splitlines()))
    os.chmod(path, 0o755)


class PageTest(Scratch):
    """The page as built, without a browser."""

    def test_a_chart_is_put_inline_alone(self):
        with open(self.path("timeline.svg"), "w") as stream:
            stream.write(
                '<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/'
                'svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
                'onload="go()" viewBox="0 0 10 10"><title>Gnuplot</title>'
                '<defs><path id="dot" d="M0,0"/></defs>'
                '<script xlink:href="http://example.com/a.js"/>'
                '<script>go()</script><foreignObject><div/></foreignObject>'
                '<use xlink:href="#dot" onclick="go()"/>'
                '<image xlink:href="http://example.com/a.png"/>'
                '<rect fill="url(#dot)" stroke="url(http://example.com/x)"/>'
                '<text>a &lt;b&gt; &amp; c</text></svg>\n')
        drawing = html_report.inline_svg(self.path("timeline.svg"), "c3-")
        self.assertNotIn("script", drawing)
        self.assertNotIn("foreignObject", drawing)
        self.assertNotIn("example.com", drawing)
        self.assertNotIn("onload", drawing)
        self.assertNotIn("onclick", drawing)
        self.assertIn('id="c3-dot"', drawing)
        self.assertIn('xlink:href="#c3-dot"', drawing)
        self.assertIn('fill="url(#c3-dot)"', drawing)
        self.assertIn("<title>timeline.svg</title>", drawing)
        self.assertIn("<text>a &lt;b&gt; &amp; c</text>", drawing)
        with open(self.path("not.svg"), "w") as stream:
            stream.write("<html><svg/></html>")
        self.assertIsNone(html_report.inline_svg(self.path("not.svg"), "x"))
        with open(self.path("broken.svg"), "w") as stream:
            stream.write("<svg xmlns='http://www.w3.org/2000/svg'>")
        self.assertIsNone(html_report.inline_svg(self.path("broken.svg"),
                                                 "x"))

    def test_fields_it_does_not_know_are_shown_by_name(self):
        rows = [raw_row("vm", 100, 4096, phase, "0.500000", "100.000000",
                        run=run, ranks="4")
                for run in (1, 2) for phase in PHASES]
        summary = summarise(rows)
        for row in summary:
            row["stonewall_files"] = "1234" if row["phase"] == "creat" \
                else ""
            row["flags"] += " odd"
        environment = {"format": 1, "sweep": {
            "counts": [100], "sizes": [4096], "repeat": 2, "dir": "/mnt/g",
            "layout": "one-dir", "mpi": {"launcher": "srun -n 4",
                                         "ranks": 4, "dirs": "shared"}}}
        with open(self.path("other.svg"), "w") as stream:
            stream.write('<svg xmlns="http://www.w3.org/2000/svg"/>')
        document = html_report.sweep_page(self.dir, rows, summary,
                                          environment, "small-mpi from vm")
        tree = Tree(document)
        by_id = {node.attrs.get("id"): node for node in tree.root.all()}
        creat, further, read, _ = [table_of(node) for node in
                                   by_id["summary"].all("table")]
        self.assertEqual((creat[0][-3:], creat[1][0][-3:]), (
            ["failed runs", "ranks", "flags"], ["0", "4", "runs<6 odd"]))
        self.assertEqual(further, (["count", "size (bytes)",
                                    "stonewall files"],
                                   [["100", "4096", "1234"]]))
        self.assertNotIn("stonewall files", read[0])
        facts = {row.children[0].text(): row.children[1].text()
                 for row in tree.root.all("tr")
                 if row.children and row.children[0].tag == "th" and
                 row.children[0].attrs.get("scope") == "row"}
        self.assertEqual(facts["layout"], "one-dir")
        self.assertEqual(facts["dirs"], "shared")
        header = next(tree.root.all("header")).text()
        self.assertIn("on each of 4 ranks started by \u2018srun -n 4\u2019 "
                      "(dirs shared), with layout one-dir: 2 runs, 2 runs "
                      "per point.", header)
        self.assertIn("a flag of this sweep's rows",
                      by_id["flag-odd"].text())
        self.assertEqual([(node.attrs["id"], next(node.all(
            "figcaption")).text()) for node in tree.root.all("figure")],
            [("chart-other", "other.svg.")])
        self.assertNotIn("<script", document)

    def test_a_stopped_sweep_and_one_without_its_environment(self):
        rows = [raw_row("vm", 3, 100, phase, "0.500000", "100.000000")
                for phase in PHASES]
        stopped = {"format": 1, "cache": {"mode": "warm", "reason":
                                          "--cache warm"},
                   "sweep": {"counts": [3], "sizes": [0, 100], "repeat": 2}}
        for row in rows:
            row["cache"] = "warm"
        tree = Tree(html_report.sweep_page(self.dir, rows, summarise(rows),
                                           stopped, "small on vm"))
        verdicts = [node.text() for node in tree.root.all("p")
                    if "verdict" in node.attrs.get("class", "")]
        self.assertEqual(verdicts[-2:], [
            "The sweep was stopped: 1 of 4 runs ended; small-sweep --resume "
            "goes on with the others.", "No run failed."])
        self.assertEqual(next(tree.root.all("h1")).text(),
                         "small on vm, warm")

        for row in rows:
            row["cache"] = ""
        tree = Tree(html_report.sweep_page(self.dir, rows, summarise(rows),
                                           None, "small on vm"))
        self.assertEqual(next(tree.root.all("h1")).text(), "small on vm")
        text = tree.root.text()
        self.assertIn("The rows do not say whether the runs were cold or "
                      "warm", text)
        self.assertIn("This sweep has no environment.json", text)
        self.assertIn("No chart was drawn", text)
        self.assertNotIn("stopped", text)

    def test_the_cache_verdict_warns_where_the_files_stayed_cached(self):
        def runs(cache, **fields):
            rows = []
            for run in (1, 2):
                for phase in PHASES:
                    row = raw_row("vm", 100, 4096, phase, "0.500000",
                                  "100.000000", run=run, cache=cache)
                    if cache == "cold":
                        row.update(cache_limit="536870912",
                                   limit_reached=fields.get(
                                       "reached", ("yes", "yes"))[run - 1])
                    elif phase != "creat":
                        row.update(ranks="2", cache_files="200",
                                   pages_before="200", files_not_known="0",
                                   pages_after=fields.get("after", "0"))
                    rows.append(row)
            return rows
        cases = [
            ("cold, every group reached its limit", runs("cold"), "fine"),
            ("cold, a group that never reached it",
             runs("cold", reached=("yes", "no")), "warning"),
            ("evict, every page dropped", runs("evict"), "fine"),
            ("evict, 1 % of the pages left", runs("evict", after="2"),
             "fine"),
            ("evict, more left", runs("evict", after="3"), "warning"),
            ("flush-file, every page left", runs("flush-file",
                                                 after="200"), "warning"),
            ("warm", runs("warm"), "warning"),
        ]
        for name, rows, verdict in cases:
            with self.subTest(name):
                summary = summarise(rows)
                self.assertEqual(
                    any("not-evicted" in row["flags"].split()
                        for row in summary),
                    verdict == "warning" and "warm" not in name)
                tree = Tree(html_report.sweep_page(self.dir, rows, summary,
                                                   None, "small on vm"))
                cache = next(node for node in tree.root.all("div")
                             if node.attrs.get("id") == "cache")
                self.assertEqual(cache.attrs["class"], "verdict " + verdict)

    def assert_shown_as_text(self, document, texts):
        """The page holds no element or attribute that the hostile text
        would make, and shows each of texts whole as the text of an
        element."""
        tree = Tree(document)
        nodes = list(tree.root.all())
        self.assertEqual([node.tag for node in nodes
                          if node.tag in ("script", "b", "i")], [])
        self.assertEqual([name for node in nodes for name in node.attrs
                          if name.startswith("on") or name == "x"], [])
        shown = {node.text() for node in nodes}
        for text in texts:
            self.assertIn(text, shown)

    def test_run_and_machine_text_is_escaped(self):
        # Markup in a run's message and host, in the directory, in a
        # column the page does not know and in a file beside it; checked
        # in the markup itself, where no browser is at hand.
        hostile = MARKUP + " \"' onload=\"x"
        rows = [raw_row(hostile, 10, 100, phase, "0.500000", "100.000000",
                        run=run) for run in (1, 2) for phase in PHASES]
        rows += [raw_row(hostile, 10, 100, phase, "", "", "failed", run=3,
                         message="small: " + hostile) for phase in PHASES]
        summary = summarise(rows)
        for row in summary:
            row["<i>" + hostile] = hostile
        environment = {"format": 1, "sweep": {
            "counts": [10], "sizes": [100], "repeat": 3, "dir": hostile,
            "command": ["small-sweep", "--dir", hostile]}}
        beside = 'a"><i onload="x">.csv'
        with open(self.path(beside), "w") as stream:
            stream.write("x\n")
        document = html_report.sweep_page(self.dir, rows, summary,
                                          environment, "small on " + hostile)
        self.assert_shown_as_text(document, [
            "small on " + hostile, hostile, "small: " + hostile,
            "<i>" + hostile, beside])

        row = dict.fromkeys(comparison.FIELDS)
        row.update(row="point", count=10, size=100, phase="creat",
                   unit=hostile)
        compared = comparison.Comparison(
            (hostile, NAME_MARKUP), 0.05, [row],
            [["file system: %s " % hostile, comparison.ARROW, " xfs"]],
            [["warning: " + hostile]], [[comparison.TILDE, ": " + hostile]])
        self.assert_shown_as_text(html_report.compare_page(compared), [
            hostile, NAME_MARKUP, "file system: %s \u2192 xfs" % hostile,
            "warning: " + hostile, "~: " + hostile])

    def test_the_command_that_sweeps_again(self):
        def sweep(command, **fields):
            return {"sweep": dict({"command": command, "dir": "/mnt/a b",
                                   "seed": 5}, **fields)}
        cases = [
            ("relative --dir", sweep(["small-sweep", "--dir", "a b", "--out",
                                      "r"]),
             "small-sweep --dir '/mnt/a b' --out r --seed 5"),
            ("--dir=", sweep(["small-sweep", "--dir=a", "--seed", "7"],
                             seed=7),
             "small-sweep '--dir=/mnt/a b' --seed 7"),
            ("no --dir", sweep(["small-sweep", "--mpi", "srun -n 2"]),
             "small-sweep --mpi 'srun -n 2' --dir '/mnt/a b' --seed 5"),
            ("no command", sweep(None), None),
            ("no environment", None, None),
        ]
        for name, environment, command in cases:
            with self.subTest(name):
                self.assertEqual(html_report.sweep_again(environment),
                                 command)

    def test_the_package_imports_no_module_that_imports_it_back(self):
        # The page renders the comparison that compare computes: neither
        # imports the other's importer, so no cycle joins the modules, its
        # features' among them; and the core asks the list of features,
        # naming none of them.
        package = os.path.dirname(html_report.__file__)
        imports = {}
        for top, _, files in os.walk(package):
            folder = os.path.relpath(top, package)
            parts = [] if folder == "." else folder.split(os.sep)
            for name in files:
                if not name.endswith(".py"):
                    continue
                module = ".".join(parts + ([] if name == "__init__.py" else
                                           [name[:-3]]))
                with open(os.path.join(top, name)) as stream:
                    tree = ast.parse(stream.read())
                found = set()
                for node in ast.walk(tree):
                    if not isinstance(node, ast.ImportFrom) or node.level < 1:
                        continue
                    base = parts[:len(parts) - node.level + 1]
                    # The names imported from a module may be modules of
                    # its package: those found below are.
                    module_words = node.module.split(".") if node.module \
                        else []
                    names = [module_words] if module_words else []
                    names += [module_words + [alias.name]
                              for alias in node.names]
                    for name in names:
                        # From outside its package a module of it imports
                        # the package first.
                        found.update(".".join(base + name[:n])
                                     for n in range(1, len(name) + 1)
                                     if base + name[:n] != parts)
                imports[module] = found
        self.assertIn("comparison", imports["html_report"])
        self.assertNotIn("compare", imports["html_report"])

        def reached(start):
            seen, todo = set(), [start]
            while todo:
                for module in imports.get(todo.pop(), ()):
                    if module in imports and module not in seen:
                        seen.add(module)
                        todo.append(module)
            return seen
        self.assertEqual([module for module in sorted(imports)
                          if module in reached(module)], [])
        self.assertIn("features.latency", imports)
        for core in ("sweep", "settings", "runner", "results", "report",
                     "comparison", "html_report"):
            self.assertEqual({module for module in imports[core]
                              if module.startswith("features.") and
                              module in imports}, set(), core)

    def test_a_change_in_words(self):
        point = {"row": "point", "unit": "files/sec", "only_in": None,
                 "significant": "yes", "change_percent": -30.9}
        cases = [
            ("slower", point, "significant, slower"),
            ("faster", dict(point, change_percent=5.0),
             "significant, faster"),
            ("p99 worse", dict(point, unit="p99 usec", change_percent=12.0),
             "significant"),
            ("not significant", dict(point, significant="no"),
             "~ no significant change"),
            ("geomean", dict(point, row="geomean", significant="no"),
             "~ none of its points changed significantly"),
            ("too few runs", dict(point, significant="too-few-runs"),
             "too few runs to tell"),
            ("geomean of too few", dict(point, row="geomean",
                                        significant="too-few-runs"),
             "too few runs to tell"),
            ("only in new", dict(point, only_in="new", significant=None,
                                 change_percent=None), "only in new"),
            ("no good run", dict(point, significant=None,
                                 change_percent=None),
             "no good run on one side"),
        ]
        for name, row, words in cases:
            with self.subTest(name):
                self.assertEqual(html_report.change_words(row), words)


@needs_chromium
class BrowserTest(Scratch):
    """Each page as headless Chromium renders it."""

    def setUp(self):
        super().setUp()
        self.browser = Browser(self.dir)

    def assert_self_contained(self, tree, seen, page, out_dir):
        """Nothing in the DOM refers to anything outside the page but the
        links to the files beside it, and loading it asked for the page
        alone."""
        self.assertEqual(seen, ["/" + page])
        ids = {node.attrs["id"] for node in tree.root.all()
               if "id" in node.attrs}
        for node in tree.root.all():
            self.assertNotIn(node.tag, ("script", "iframe", "object",
                                        "embed", "img", "base", "image",
                                        "foreignobject"))
            for name in REFERRING:
                value = node.attrs.get(name)
                if value is None:
                    continue
                where = "<%s %s=%r>" % (node.tag, name, value)
                if node.tag == "link":
                    self.assertEqual((node.attrs.get("rel"), value),
                                     ("icon", "data:,"), where)
                elif value.startswith("#"):
                    self.assertIn(value[1:], ids, where)
                else:
                    self.assertEqual((node.tag, name), ("a", "href"), where)
                    self.assertTrue(os.path.isfile(os.path.join(out_dir,
                                                                value)),
                                    where)
                    self.assertNotIn("/", value, where)
            for name, value in node.attrs.items():
                self.assertFalse(name.startswith("on"), name)
                self.assertNotIn("url(", (value or "").replace("url(#", ""))
        for style in tree.root.all("style"):
            self.assertNotIn("url(", style.text())
            self.assertNotIn("@import", style.text())

    def assert_prints_on_a4(self, page):
        sizes = pdf_page_sizes(self.browser.pdf(page, self.path("page.pdf")))
        self.assertTrue(sizes)
        for width, height in sizes:
            self.assertAlmostEqual(width, A4_POINTS[0], delta=2)
            self.assertAlmostEqual(height, A4_POINTS[1], delta=2)

    @needs_gnuplot
    def test_a_sweep_page(self):
        # A sweep in a directory whose name holds markup, whose 0-byte
        # runs fail with markup in small's message.
        fs = self.path("fs " + NAME_MARKUP)
        os.mkdir(fs)
        stand_in(self.path("small"))
        result = self.run_sweep("--small", self.path("small"), "--counts",
                                "3", "--sizes", "0,100", "--repeat", "2",
                                "--seed", "1", "--dir", fs, "--out", "out",
                                "--cache", "warm", "--host", "tester")
        self.assertEqual(result.returncode, 1, result.stderr)
        out = self.path("out")
        page = os.path.join(out, "report.html")
        document, seen = self.browser.dom(page)
        tree = Tree(document)
        self.assert_self_contained(tree, seen, "report.html", out)

        self.assertEqual([node.text() for node in tree.root.all("h2")],
                         SECTIONS)
        title = next(tree.root.all("h1")).text()
        self.assertEqual(title, "small on tester: %s (%s), warm" % (
            os.path.realpath(fs), results_file_system(out)))
        message = "%s failed | (exit status 1)" % MARKUP
        failed = table_of(next(next(
            node for node in tree.root.all("div")
            if node.attrs.get("id") == "failed").all("table")))
        self.assertEqual(failed[0], ["host", "count", "size", "run",
                                     "started", "message"])
        self.assertEqual([row[:4] + row[5:] for row in failed[1]],
                         [["tester", "3", "0", run, "small: " + message]
                          for run in ("1", "2")])
        cache = next(node for node in tree.root.all("div")
                     if node.attrs.get("id") == "cache").text()
        self.assertEqual(cache, "Warm: reads may come from memory, as "
                         "asked with --cache warm.")

        # The tables hold summary.csv's figures.
        with open(os.path.join(out, "summary.csv"), newline="") as stream:
            summary = list(csv.DictReader(stream))
        for phase in PHASES:
            heading = next(node for node in tree.root.all("h3")
                           if node.attrs.get("id") == "summary-" + phase)
            siblings = [node for node in heading.parent.children
                        if isinstance(node, Node)]
            headers, rows = table_of(siblings[siblings.index(heading) + 1])
            kilobytes = ["KB/s median", "KB/s min\u2013max"] \
                if phase != "delete" else []
            self.assertEqual(headers, [
                "count", "size (bytes)", "files/s median",
                "files/s min\u2013max"] + kilobytes + [
                "cv %", "good runs", "failed runs", "flags"])
            expected = []
            for row in summary:
                if row["phase"] != phase:
                    continue
                cells = [row["count"], row["size"],
                         rate_text(row["files_per_sec"])]
                cells.append("%s\u2013%s" % (
                    rate_text(row["files_per_sec_min"]),
                    rate_text(row["files_per_sec_max"]))
                    if row["files_per_sec_min"] else "")
                if kilobytes:
                    cells += ["\u2013", "\u2013"] if row["size"] == "0" \
                        else [rate_text(row["median"]), "%s\u2013%s" % (
                            rate_text(row["min"]), rate_text(row["max"]))]
                cells += [row["cv_percent"] and "%.1f" % float(
                    row["cv_percent"]), row["runs"], row["failed"],
                    row["flags"]]
                expected.append(cells)
            self.assertEqual(rows, expected)

        # The chart is in the page and in its screenshot, which is not
        # blank.
        figure = next(tree.root.all("figure"))
        self.assertEqual(figure.attrs["id"], "chart-chart")
        self.assertIn("small on tester: %s" % os.path.realpath(fs),
                      figure.text())
        width, counts, coloured = colour_counts(
            self.browser.screenshot(page, self.path("shot.png"), 3000),
            [PHASE_COLOURS["creat"], PHASE_COLOURS["read"],
             PHASE_COLOURS["delete"]])
        self.assertEqual(width, 1280)
        self.assertGreater(coloured, 0.02)
        for count in counts:
            self.assertGreater(count, 20, counts)
        self.assert_prints_on_a4(page)

    def test_a_comparison_page(self):
        sides = {}
        for side, slow, file_system, mode in (
                ("base", "0.100000", "ext4", "cold"),
                ("new " + NAME_MARKUP, "0.200000", "xfs", "warm")):
            os.mkdir(self.path(side))
            rows = []
            for run in range(1, 7):
                # 4096 bytes: the new side's creat takes twice as long;
                # 0 bytes: the same; 100 bytes: too few runs for an
                # interval.
                for size, seconds in ((4096, slow), (0, "0.100000"),
                                      (100, "0.100000")):
                    if size == 100 and run > 3:
                        continue
                    rows += [raw_row("vm", 10, size, phase, "%.6f" % (
                        float(seconds) + run / 1000),
                        "%.6f" % (1000 / (float(seconds) + run / 1000)),
                        run=run, cache=mode) for phase in PHASES]
            results.write_csv(self.path(side, "raw.csv"),
                              results.RAW_FIELDS, rows)
            with open(self.path(side, "environment.json"), "w") as stream:
                json.dump({"format": 1, "cache": {"mode": mode},
                           "machine": {"file_system": {
                               "type": file_system,
                               "options": "rw," + MARKUP}}}, stream)
            sides[side] = self.path(side)
        page = self.path("compare.html")
        result = self.run_sweep("compare", "--html", page, "--format",
                                "text", *sides.values())
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        document, seen = self.browser.dom(page)
        tree = Tree(document)
        self.assert_self_contained(tree, seen, "compare.html", self.dir)
        self.assertEqual([node.text() for node in tree.root.all("h2")],
                         ["What differs", "What to trust", "creat", "read",
                          "delete", "Notes"])
        differences = [node.text() for node in next(
            node for node in tree.root.all("section")
            if node.attrs.get("id") == "differences").all("li")]
        self.assertEqual(differences, [
            "file system: ext4 (rw,{0}) \u2192 xfs (rw,{0})".format(MARKUP),
            "cache: cold \u2192 warm",
            "warning: the cache modes differ, cold \u2192 warm: the rates "
            "are not comparable"])
        creat = table_of(next(next(
            node for node in tree.root.all("section")
            if node.attrs.get("id") == "compare-creat").all("table")))
        self.assertEqual(creat[0], ["count", "size", "unit", "base", "new",
                                    "change", "in words", "p", "test",
                                    "runs"])
        lines = result.stdout.splitlines()
        printed = {tuple(line.split()[:2]): line.split() for line in
                   lines[lines.index("creat"):lines.index("read")]
                   if line.split()[:1] == ["10"]}
        words = {row[1]: (row[5], row[6], row[7]) for row in creat[1]}
        self.assertEqual(words["4096"][1], "significant, slower")
        self.assertEqual(words["4096"][0], printed["10", "4096"][-3])
        self.assertEqual(words["4096"][2], printed["10", "4096"][-2])
        self.assertEqual(words["0"][:2], ("~", "~ no significant change"))
        self.assertEqual(words["100"][1], "too few runs to tell")
        warnings = [node.text() for node in next(
            node for node in tree.root.all("section")
            if node.attrs.get("id") == "warnings").all("li")]
        self.assertEqual(warnings, [
            "warning: 3 against 3 runs give p >= 0.100, never below 0.05: "
            "3 rows untested"])
        self.assertIn("\u00b1 ?", creat[1][1][3])
        self.assertEqual(creat[1][-1][0], "geomean")
        notes = next(node for node in tree.root.all("section")
                     if node.attrs.get("id") == "notes").text()
        self.assertIn("?: too few runs for that interval (it needs 6 good "
                      "runs)", notes)
        width, _, coloured = colour_counts(self.browser.screenshot(
            page, self.path("shot.png"), 900), [])
        self.assertEqual(width, 1280)
        self.assertGreater(coloured, 0.02)
        self.assert_prints_on_a4(page)

        again = self.run_sweep("compare", "--html", page, *sides.values())
        self.assertEqual((again.returncode, again.stdout, again.stderr), (
            1, "", "small-sweep: %s already exists; give another --html\n" %
            page))
        nowhere = self.path("no-such-dir", "compare.html")
        again = self.run_sweep("compare", "--html", nowhere,
                               *sides.values())
        self.assertEqual((again.returncode, again.stderr), (
            1, "small-sweep: cannot write %s: No such file or directory\n" %
            nowhere))


def results_file_system(out):
    with open(os.path.join(out, "environment.json")) as stream:
        return json.load(stream)["machine"]["file_system"]["type"]
