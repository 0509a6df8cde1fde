#!/usr/bin/env python3
"""Opens mails as a mail reader shows them: headless Chromium renders the HTML part of each
mail with its inline images resolved by Content-ID.

  chromium_mails.py OUT_DIR MAIL...

Each MAIL is an RFC 5322 message, parsed by python's `email`. Its text/html part is written to
OUT_DIR/N.htm with every "cid:ID" replaced by the file of the part whose Content-ID is <ID>
(written beside it); a cid with no such part stays and counts as broken. The page is loaded
in Chromium and photographed at 360 and 1,280 pixels wide (N-360.png, N-1280.png); nothing may
stick out sideways at either width. Prints one JSON object per mail: its subject, the page's
title, the number of images, the images that did not load, the characters above 127 in the
HTML source and the text the page shows. Exits 0, or prints the failing step and exits 1.
"""
import email
import email.header
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402


def subject_of(message):
    out = ""
    for text, charset in email.header.decode_header(message.get("Subject", "")):
        out += text.decode(charset or "ascii") if isinstance(text, bytes) else text
    return out


def unpack(path, out, n):
    with open(path, "rb") as f:
        message = email.message_from_bytes(f.read())
    html, files = None, {}
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        cid = (part.get("Content-ID") or "").strip()
        if part.get_content_type() == "text/html" and html is None:
            html = payload
        elif cid.startswith("<") and cid.endswith(">"):
            name = "%d-%s" % (n, re.sub(r"[^A-Za-z0-9.]", "_", cid[1:-1]))
            with open(os.path.join(out, name), "wb") as f:
                f.write(payload)
            files[cid[1:-1]] = name
    if html is None:
        raise RuntimeError("%s has no text/html part" % path)
    wide = sorted({c for c in html if c > 127})
    page = html.decode("ascii", "replace")
    page = re.sub(r"cid:([^\"' >]+)", lambda m: files.get(m.group(1), m.group(0)), page)
    target = os.path.join(out, "%d.htm" % n)
    with open(target, "w", encoding="ascii", errors="replace") as f:
        f.write(page)
    return message, target, wide


def render(browser, n, out, path):
    message, page, wide = unpack(path, out, n)
    browser.load(lambda: browser.call("Page.navigate", {"url": "file://" + page}))
    images = browser.evaluate("document.images.length")
    broken = browser.evaluate(
        "Array.from(document.images).filter(i => !i.complete || i.naturalWidth == 0)"
        ".map(i => i.getAttribute('src'))")
    shoot(browser, os.path.join(out, str(n)))
    print(json.dumps({"n": n, "subject": subject_of(message),
                      "title": browser.evaluate("document.title"), "images": images,
                      "broken": broken, "wide": wide,
                      "text": browser.evaluate("document.body.innerText")},
                     ensure_ascii=False), flush=True)


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    out, mails = sys.argv[1], sys.argv[2:]
    return run_logins(mails, 1, lambda browser, n, path: render(browser, n, out, path))


if __name__ == "__main__":
    sys.exit(main())
