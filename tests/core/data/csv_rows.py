#!/usr/bin/env python3
"""Writes rows with Python's csv.writer for the CSV dialect test.

  csv_rows.py SEPARATOR OUTPUT

The rows are the ones both dialects write alike: fields with blanks, separators, double quotes
and commas, empty fields; lines end in CR LF. QUOTE_MINIMAL quotes a field only when it holds
the separator, a double quote or a line end, as ours does.
"""
import csv
import sys

ROWS = [
    ["name", "display", "type"],
    ["201", "Alice Smith", "extensions"],
    ["202", "Bob \"the builder\"", "hunts"],
    ["", "", ""],
    ["a;b", "c,d", "e\tf"],
    [" padded ", "x", "multi\nline"],
    ["\"", "\"\"", "end"],
]

sep = {"semicolon": ";", "comma": ",", "tab": "\t"}[sys.argv[1]]
with open(sys.argv[2], "w", newline="") as f:
    w = csv.writer(f, delimiter=sep, quotechar='"', quoting=csv.QUOTE_MINIMAL,
                   lineterminator="\r\n")
    w.writerows(ROWS)
