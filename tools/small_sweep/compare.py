"""small-sweep compare BASE NEW: did it change? The comparison (the
comparison module) printed on standard output as text or Markdown, and
written where asked as CSV (--out) and as a page (--html, html_report).
The statistics are SciPy's, loaded only here (significance), so that
everything else works without it."""

import argparse
import math
import os
import sys

from . import SweepError, html_report
from .comparison import (ARROW, CHANGE, FIELDS, HEADER, PLUS_MINUS, RATES,
                         TILDE, compare_sides, line_text, table_cells)
from .environment import read_environment
from .results import raw_csv_of, read_raw_csv, refuse_existing, write_csv

DEFAULT_ALPHA = 0.05
MISSING_SCIPY = "compare needs SciPy: install it (Debian: python3-scipy)"
UNIT = 2


def alpha_value(text):
    try:
        alpha = float(text)
    except ValueError:
        alpha = math.nan
    if not 0 < alpha < 1:
        raise argparse.ArgumentTypeError("must be a number between 0 and 1: "
                                         "%r" % text)
    return alpha


def add_arguments(parser):
    parser.add_argument("--alpha", type=alpha_value, default=DEFAULT_ALPHA,
                        metavar="A",
                        help="a change is significant when p < A (default: "
                        "%g)" % DEFAULT_ALPHA)
    parser.add_argument("--out", metavar="FILE",
                        help="also write the comparison, full precision, "
                        "as CSV here (a new file)")
    parser.add_argument("--html", metavar="FILE",
                        help="also write the comparison as one page here, "
                        "to read in a browser, share or print (a new "
                        "file)")
    parser.add_argument("--format", choices=("text", "markdown"),
                        default="text",
                        help="the table on standard output: text (80 "
                        "columns, the default) or markdown")
    parser.add_argument("base", metavar="BASE",
                        help="the sweep compared against: its directory "
                        "or its raw.csv")
    parser.add_argument("new", metavar="NEW",
                        help="the sweep compared: its directory or its "
                        "raw.csv")


def load_significance():
    """The statistics module, which imports SciPy."""
    try:
        from . import significance
    except ImportError as error:
        name = getattr(error, "name", None) or ""
        if name.split(".")[0] in ("scipy", "numpy"):
            raise SweepError(MISSING_SCIPY)
        raise SweepError("compare needs SciPy, which fails to load: %s" %
                         error)
    return significance


def read_side(path):
    """(rows, environment) of one side: a sweep's directory, or a raw.csv
    (with the environment.json beside it when the file is named raw.csv)."""
    raw = raw_csv_of(path)
    if os.path.isdir(path):
        if not os.path.lexists(raw):
            raise SweepError("%s is not a sweep directory: it holds no "
                             "raw.csv" % path)
        environment_dir = path
    elif os.path.basename(path) == "raw.csv":
        environment_dir = os.path.dirname(path) or "."
    else:
        environment_dir = None
    rows = read_raw_csv(raw)
    environment = read_environment(environment_dir) if environment_dir \
        else None
    return rows, environment


def text_table(rows, plus_minus):
    """The table as lines, a block per phase with its name and the header,
    all blocks in the same columns, which fit 80 for counts of up to seven
    digits. Each side is a rate, a plus-minus sign and the interval; a
    word in place of the rate ("not run"), and the header, stand
    right-aligned over all three."""
    table = [HEADER] + [table_cells(row) for row in rows]
    widths = [max(len(line[i] or "") for line in table)
              for i in range(len(HEADER))]
    for rate in RATES:
        numbers = [line for line in table if line[rate + 1] is not None]
        widths[rate] = max([len(line[rate]) for line in numbers] + [0])
        words = max(len(line[rate]) for line in table
                    if line[rate + 1] is None)
        shortfall = words - (widths[rate] + 3 + widths[rate + 1])
        if shortfall > 0:
            widths[rate] += shortfall
    lines, phase = [], None
    for row, line in zip(rows, table[1:]):
        if row["phase"] != phase:
            phase = row["phase"]
            lines += ["", phase, text_line(HEADER, widths, plus_minus)]
        lines.append(text_line(line, widths, plus_minus))
    return lines


def text_line(line, widths, plus_minus):
    cells = []
    for column, (cell, width) in enumerate(zip(line, widths)):
        if column - 1 in RATES:
            continue
        if column in RATES:
            interval_width = widths[column + 1]
            interval = line[column + 1]
            if interval is None:
                cell = cell.rjust(width + 3 + interval_width)
            elif interval:
                cell = cell.rjust(width) + " " + plus_minus + " " + \
                    interval.rjust(interval_width)
            else:
                cell = cell.rjust(width) + " " * (3 + interval_width)
        elif column == UNIT:
            cell = cell.ljust(width)
        else:
            cell = cell.rjust(width)
        cells.append(cell)
    return "  ".join(cells).rstrip()


def markdown_table(rows, plus_minus):
    lines = ["| phase | count | size | unit | base | new | change | p | "
             "runs |",
             "| --- | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: |"]
    for row in rows:
        cells = table_cells(row)
        base, new = [cells[rate] + (" %s %s" % (plus_minus, cells[rate + 1])
                                    if cells[rate + 1] else "")
                     for rate in RATES]
        change = "\\~" if cells[CHANGE] == "~" else cells[CHANGE]
        lines.append("| " + " | ".join([row["phase"]] + cells[:3] +
                                       [base, new, change] +
                                       cells[CHANGE + 1:]) + " |")
    return lines


def symbols():
    """The arrow and the plus-minus sign, or ASCII where standard output
    cannot write them."""
    encoding = getattr(sys.stdout, "encoding", None) or "ascii"
    try:
        "\u2192\u00b1".encode(encoding)
    except (UnicodeEncodeError, LookupError):
        return "->", "+-"
    return "\u2192", "\u00b1"


def csv_value(value):
    """Full precision: Python's shortest text that reads back as the same
    number."""
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(value)
    return str(value)


def text_lines(comparison, markdown):
    """What compare prints: the two sides, the differences and the
    warnings, the table and the notes; in Markdown, the lines as items
    around the table."""
    arrow, plus_minus = symbols()
    signs = {ARROW: arrow, PLUS_MINUS: plus_minus,
             TILDE: "\\~" if markdown else "~"}
    preamble = ["base: %s" % comparison.paths[0],
                "new:  %s" % comparison.paths[1]]
    preamble += [line_text(line, signs) for line in
                 comparison.differences + comparison.warnings]
    footer = [line_text(line, signs) for line in comparison.notes]
    if markdown:
        return (["- " + line for line in preamble] + [""] +
                markdown_table(comparison.rows, plus_minus) + [""] +
                ["- " + line for line in footer])
    return preamble + text_table(comparison.rows, plus_minus) + [""] + footer


def compare(args):
    if args.out:
        refuse_existing(args.out, "--out")
    if args.html:
        refuse_existing(args.html, "--html")
    significance = load_significance()
    paths = (args.base, args.new)
    comparison = compare_sides(significance, paths,
                               [read_side(path) for path in paths],
                               args.alpha)
    if args.out:
        write_csv(args.out, FIELDS,
                  [{field: csv_value(row[field]) for field in FIELDS}
                   for row in comparison.rows])
    print("\n".join(text_lines(comparison, args.format == "markdown")))
    sys.stdout.flush()
    if args.html:
        html_report.write_compare_page(args.html, comparison)
