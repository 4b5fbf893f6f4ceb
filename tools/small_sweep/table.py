"""Tables printed on standard output."""

import sys


def print_table(rows, fields):
    table = [list(fields)] + [[str(row[f]) for f in fields] for row in rows]
    widths = [max(len(line[i]) for line in table) for i in range(len(fields))]
    for line in table:
        print("  ".join(cell.rjust(width)
                        for cell, width in zip(line, widths)).rstrip())
    sys.stdout.flush()
