"""Tables printed on standard output, and numbers in them that a reader
takes in at a glance: three significant figures with a k, M, G or T after
them, and byte counts in MB or GB. The CSV files keep full precision."""

import math
import sys

PREFIXES = ((1e12, "T"), (1e9, "G"), (1e6, "M"), (1e3, "k"))


def three_figures(value):
    """523, 12.3k, 2.61M, 0.112; inf and nan as printf gives them."""
    if math.isnan(value) or math.isinf(value):
        return "%f" % value
    if value == 0:
        return "0"
    suffix = ""
    for scale, letter in PREFIXES:
        # 999,600 rounds to 1000k: it belongs to the next prefix.
        if abs(value) >= scale * 0.9995:
            value, suffix = value / scale, letter
            break
    # "#" keeps the zeros that make three figures (1.50), and leaves a
    # point behind a whole number (523.), which goes.
    return ("%#.3g" % value).rstrip(".") + suffix


def rate_text(text):
    """A rate field of the CSV files as the table shows it; empty stays
    empty."""
    if text == "":
        return ""
    return three_figures(float(text))


def byte_text(count):
    """A byte count in decimal units, as df -H gives them."""
    for scale, unit in ((1e12, "TB"), (1e9, "GB"), (1e6, "MB"), (1e3, "kB")):
        if count >= scale:
            return "%.1f %s" % (count / scale, unit)
    return "%d bytes" % count


def print_table(rows, columns):
    """columns: (heading, function of a row giving its cell text). Numbers
    are right-aligned, the last column (the flags) is left-aligned."""
    table = [[heading for heading, _ in columns]]
    table += [[cell(row) for _, cell in columns] for row in rows]
    widths = [max(len(line[i]) for line in table)
              for i in range(len(columns))]
    for line in table:
        cells = [cell.rjust(width) for cell, width in
                 zip(line[:-1], widths[:-1])] + [line[-1]]
        print("  ".join(cells).rstrip())
    sys.stdout.flush()
