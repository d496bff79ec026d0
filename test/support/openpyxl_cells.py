#!/usr/bin/env python3
"""Prints what python3's zipfile and openpyxl read from a workbook, for the tests (test/support/spreadsheet.h).

Output lines: the first sheet's title, its frozen pane's top-left cell (or -), its custom
column widths ("A=12.5 B=3", or -), then one line per row: each cell's text as hex of its
UTF-8 bytes, "-" for a cell without value, separated by blanks. The format's escapes _xHHHH_
are decoded here, as a reader of the format must (openpyxl leaves them as they stand).
Exits 1 with a message when an entry's CRC or the archive is damaged.
"""
import re
import sys
import zipfile

import openpyxl

path = sys.argv[1]
with zipfile.ZipFile(path) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit(f"bad CRC in {bad}")

wb = openpyxl.load_workbook(path)
ws = wb.worksheets[0]
print(ws.title.encode().hex())
print(ws.freeze_panes or "-")
widths = [f"{k}={d.width:g}" for k, d in sorted(ws.column_dimensions.items()) if d.customWidth]
print(" ".join(widths) or "-")
escape = re.compile("_x([0-9A-Fa-f]{4})_")
for row in ws.iter_rows():
    cells = []
    for c in row:
        if c.value is None:
            cells.append("-")
        else:
            text = escape.sub(lambda m: chr(int(m.group(1), 16)), str(c.value))
            cells.append(text.encode().hex())
    print(" ".join(cells))
