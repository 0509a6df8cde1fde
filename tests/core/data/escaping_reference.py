#!/usr/bin/env python3
"""Reference side of the escaping tests: reads texts (hex, one per line) on stdin and prints, per
line, urllib.parse.quote_plus(text, safe='_.-') and the html.unescape of a second field.

Input lines: "<hex of text> <hex of html>"; output lines: "<quote_plus> <hex of unescaped>".
"""
import html
import sys
import urllib.parse

for line in sys.stdin:
    text_hex, html_hex = line.split()
    text = bytes.fromhex(text_hex)
    escaped = bytes.fromhex(html_hex).decode("latin-1")
    quoted = urllib.parse.quote_plus(text, safe="_.-")
    print(quoted, html.unescape(escaped).encode("latin-1").hex())
