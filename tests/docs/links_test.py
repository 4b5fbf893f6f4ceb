"""The links of the README and of the pages under docs/: every relative
link and image names a file of the tree, every #anchor a heading of its
Markdown target (as GitHub makes a heading's anchor), and every page of
docs/ is reached from the README. Checked in the checkout and in a tree
that cmake --install made, where the README and the pages must lie as
they do in the checkout.

    links_test.py CheckoutTest | InstalledTest | CheckerTest

InstalledTest needs SMALL_BUILD_DIR (the build tree to install) and
SMALL_DOCDIR (the README's place under the prefix, share/doc/small). A
failure lists every broken link as FILE:LINE: TARGET: REASON."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(
    r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
LIST_ITEM = re.compile(r"^ {0,3}([-*+]|\d+[.)])([ \t]|$)")
CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.S)
# [text](target "title") and ![alt](target), the text holding at most one
# level of brackets (an image inside a link).
INLINE_LINK = re.compile(
    r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]"
    r"\(\s*<?([^)\s>]*)>?(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE_LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\[([^\]]*)\]")
DEFINITION = re.compile(r"^ {0,3}\[([^\]]+)\]:[ \t]*<?([^\s>]+)>?", re.M)
HTML_TARGET = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)=\"([^\"]*)\"",
                         re.I)
HTML_ANCHOR = re.compile(r"<[a-z]+\b[^>]*?\b(?:id|name)=\"([^\"]*)\"", re.I)
SCHEME = re.compile(r"^([a-z][a-z0-9+.-]*:|//)", re.I)


def prose(text):
    """The text with its code blocks blanked and its code spans made
    spaces, line for line, so that offsets keep their line numbers."""
    lines, fence, previous_blank, in_code = [], None, True, False
    for line in text.split("\n"):
        opened = FENCE.match(line)
        if fence:
            if opened and opened.group(1)[0] == fence[0] and \
                    len(opened.group(1)) >= len(fence) and \
                    not line.strip()[len(opened.group(1)):].strip():
                fence = None
            lines.append("")
            continue
        if opened:
            fence = opened.group(1)
            lines.append("")
            continue
        indented = line.startswith("    ") or line.startswith("\t")
        in_code = bool(line.strip()) and indented and (previous_blank or
                                                       in_code)
        if not line.strip():
            previous_blank = True
        else:
            previous_blank = False
        lines.append("" if in_code else line)
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)),
                         "\n".join(lines))


def slug(heading):
    """GitHub's anchor of a heading: the text as shown (links and images
    by their text, tags dropped), in lower case, every character but
    letters, digits, underscores, hyphens and spaces dropped, each space
    a hyphen."""
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), heading)
    text = re.sub(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor of a Markdown text: its headings', the second of two
    alike with -1, the third -2, and ids given in HTML."""
    found, seen = set(), {}
    plain = prose(text).split("\n")
    raw = text.split("\n")
    for number, line in enumerate(plain):
        heading = None
        if ATX_HEADING.match(line):
            # The heading's text from the raw line: prose() blanked its
            # code spans, which GitHub keeps in the anchor.
            heading = ATX_HEADING.match(raw[number]).group(2) or ""
        elif number and SETEXT_UNDERLINE.match(line) and plain[number - 1] \
                and raw[number - 1].strip() and \
                not LIST_ITEM.match(raw[number - 1]) and \
                not ATX_HEADING.match(raw[number - 1]) and \
                not SETEXT_UNDERLINE.match(raw[number - 1]):
            heading = raw[number - 1].strip()
        if heading is None:
            continue
        name = slug(heading)
        if name in seen:
            seen[name] += 1
            found.add("%s-%d" % (name, seen[name]))
        else:
            seen[name] = 0
            found.add(name)
    found.update(HTML_ANCHOR.findall(text))
    return found


def links(text):
    """(line, target) of every link, image and link definition outside
    code, and (line, label) of every reference to a definition."""
    plain = prose(text)

    def line_of(offset):
        return plain.count("\n", 0, offset) + 1

    targets, references = [], []
    for pattern in (INLINE_LINK, HTML_TARGET):
        for match in pattern.finditer(plain):
            target = match.group(2 if pattern is INLINE_LINK else 1)
            targets.append((line_of(match.start()), target))
            if pattern is INLINE_LINK:
                # An image inside a link's text is a link of its own.
                inner = match.group(1)
                for nested in INLINE_LINK.finditer(inner):
                    targets.append((line_of(match.start()), nested.group(2)))
    for match in DEFINITION.finditer(plain):
        targets.append((line_of(match.start()), match.group(2)))
    for match in REFERENCE_LINK.finditer(plain):
        label = match.group(2) or match.group(1)
        references.append((line_of(match.start()), label))
    return targets, references


def check(root, pages):
    """The broken links of pages (paths relative to root), each as
    FILE:LINE: TARGET: REASON, and the Markdown files they link to."""
    broken, reached = [], set()
    anchor_cache = {}

    def anchors_of(path):
        if path not in anchor_cache:
            with open(path, encoding="utf-8") as page:
                anchor_cache[path] = anchors(page.read())
        return anchor_cache[path]

    for page in pages:
        path = os.path.join(root, page)
        with open(path, encoding="utf-8") as source:
            text = source.read()
        targets, references = links(text)
        defined = {label.lower() for label, _ in DEFINITION.findall(
            prose(text))}
        for line, label in references:
            if label.lower() not in defined:
                broken.append("%s:%d: [%s]: no definition of the reference"
                              % (page, line, label))
        for line, target in targets:
            why, linked = resolve(root, page, target, anchors_of)
            if why:
                broken.append("%s:%d: %s: %s" % (page, line, target, why))
            elif linked:
                reached.add(linked)
    return broken, reached


def resolve(root, page, target, anchors_of):
    """(reason, Markdown file) for a target of page: the reason it is
    broken or None, and the relative path of the Markdown file it names
    or None."""
    if not target:
        return "an empty target", None
    if SCHEME.match(target):
        return None, None
    path, _, fragment = target.partition("#")
    path = urllib.parse.unquote(path)
    fragment = urllib.parse.unquote(fragment)
    if path.startswith("/"):
        return "an absolute path, which the installed tree does not have", \
            None
    relative = os.path.normpath(os.path.join(os.path.dirname(page), path)) \
        if path else page
    if relative == ".." or relative.startswith("../"):
        return "outside the tree", None
    full = os.path.join(root, relative)
    if not os.path.exists(full):
        return "no such file", None
    markdown = relative if relative.endswith(".md") and \
        os.path.isfile(full) else None
    if fragment:
        if not markdown:
            return "an anchor in a file that is not Markdown", None
        if fragment not in anchors_of(full):
            return "no heading of %s has the anchor %s" % (relative,
                                                          fragment), None
    return None, markdown


def checkout_pages(root):
    """README.md and docs/*.md under root, relative to it."""
    return ["README.md"] + sorted(
        os.path.relpath(path, root)
        for path in glob.glob(os.path.join(root, "docs", "*.md")))


def check_tree(root, pages):
    """Everything wrong with the links of pages under root: broken links,
    and pages of docs/ that no chain of links from the README reaches."""
    broken, _ = check(root, pages)
    reached, todo = {"README.md"}, ["README.md"]
    while todo:
        _, linked = check(root, [todo.pop()])
        for page in linked - reached:
            reached.add(page)
            todo.append(page)
    broken += ["%s: no chain of links from README.md reaches it" % page
               for page in pages if page not in reached]
    return broken


class CheckoutTest(unittest.TestCase):

    def test_every_link_of_the_checkout_resolves(self):
        broken = check_tree(SOURCE_DIR, checkout_pages(SOURCE_DIR))
        self.assertFalse(broken, "\n" + "\n".join(broken))


class InstalledTest(unittest.TestCase):

    def test_every_link_of_the_installed_documents_resolves(self):
        build, docdir = os.environ["SMALL_BUILD_DIR"], \
            os.environ["SMALL_DOCDIR"]
        prefix = tempfile.mkdtemp(prefix="small-docs-")
        self.addCleanup(shutil.rmtree, prefix)
        install = subprocess.run(
            ["cmake", "--install", build, "--prefix", prefix],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(install.returncode, 0, install.stdout)
        root = os.path.join(prefix, docdir)
        pages = checkout_pages(SOURCE_DIR)
        missing = [page for page in pages
                   if not os.path.isfile(os.path.join(root, page))]
        self.assertFalse(missing, "not installed in %s: %s" % (
            docdir, " ".join(missing)))
        broken = check_tree(root, pages)
        self.assertFalse(broken, "\n" + "\n".join(broken))


class CheckerTest(unittest.TestCase):
    """The checker itself: GitHub's anchors, and a tree with every kind of
    broken link, each named."""

    def test_anchors_as_github_makes_them(self):
        cases = [
            ("Cold reads: what the sweep does by default",
             "cold-reads-what-the-sweep-does-by-default"),
            ("small-mpi --latency: what it costs, and what a tail looks like",
             "small-mpi---latency-what-it-costs-and-what-a-tail-looks-like"),
            ("Sweeps, statistics and a chart: `small-sweep`",
             "sweeps-statistics-and-a-chart-small-sweep"),
            ("A sweep on this machine's disk",
             "a-sweep-on-this-machines-disk"),
            ("A rank of an `srun` job crashes in `MPI_Init`",
             "a-rank-of-an-srun-job-crashes-in-mpi_init"),
            ("Phases: small / floor, median (min ... max)",
             "phases-small--floor-median-min--max"),
            ("See [the cluster](docs/cluster.md) here",
             "see-the-cluster-here"),
            ("Ünïcode stays", "ünïcode-stays"),
        ]
        for heading, expected in cases:
            with self.subTest(heading=heading):
                self.assertEqual(slug(heading), expected)

    def test_repeated_headings_and_setext_headings(self):
        text = ("Title\n=====\n\n## Notes\n\ntext\n\n## Notes\n\nSub\n---\n\n"
                "- item\n---\n\n    # not a heading\n\n```\n# nor this\n```\n"
                "\n## Layouts: `--shared` and `--dirs`\n\n"
                "Code `x`\n---\n")
        self.assertEqual(anchors(text), {"title", "notes", "notes-1", "sub",
                                         "layouts---shared-and---dirs",
                                         "code-x"})

    def test_a_planted_tree_names_each_broken_link(self):
        root = tempfile.mkdtemp(prefix="small-links-")
        self.addCleanup(shutil.rmtree, root)
        os.mkdir(os.path.join(root, "docs"))
        files = {
            "README.md": (
                "# Top\n\n"
                "[fine](docs/a.md#a-heading) ![fine](docs/chart.png) "
                "[fine](#top) [web](https://example.org/x.md#nowhere)\n"
                "[gone](docs/gone.md) and [bad](docs/a.md#no-such)\n"
                "`[in code](docs/gone.md)`\n\n"
                "    [in a block](docs/gone.md)\n\n"
                "![missing](docs/missing.png) [out](../elsewhere.md) "
                "[abs](/etc/passwd) [x](docs/chart.png#top)\n"
                "[undefined][nothing] [defined][d]\n\n"
                "[d]: docs/gone-too.md\n"),
            "docs/a.md": "## A heading\n\n[back](../README.md#top)\n",
            "docs/orphan.md": "# Orphan\n",
            "docs/chart.png": "",
        }
        for name, text in files.items():
            with open(os.path.join(root, name), "w", encoding="utf-8") as out:
                out.write(text)
        broken = check_tree(root, checkout_pages(root))
        self.assertEqual(broken, [
            "README.md:10: [nothing]: no definition of the reference",
            "README.md:4: docs/gone.md: no such file",
            "README.md:4: docs/a.md#no-such: no heading of docs/a.md has "
            "the anchor no-such",
            "README.md:9: docs/missing.png: no such file",
            "README.md:9: ../elsewhere.md: outside the tree",
            "README.md:9: /etc/passwd: an absolute path, which the installed "
            "tree does not have",
            "README.md:9: docs/chart.png#top: an anchor in a file that is "
            "not Markdown",
            "README.md:12: docs/gone-too.md: no such file",
            "docs/orphan.md: no chain of links from README.md reaches it",
        ])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: links_test.py CheckoutTest|InstalledTest|CheckerTest")
    program = unittest.main(argv=[sys.argv[0], sys.argv[1]], exit=False,
                            verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)
