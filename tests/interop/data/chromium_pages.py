#!/usr/bin/env python3
"""Logs in at each access level in each page language in headless Chromium, against a running
daemon, and keeps what the pages look like and what the server sent.

  chromium_pages.py BASE_URL OUT_DIR [ACCOUNT PASSWORD LANGUAGE TITLE]...

For each login: the login page is loaded, switched to LANGUAGE by its language link, filled in
and sent; the index page must show TITLE in its "title" element and carry lang=LANGUAGE. The
login page and the index page are each saved as the server sent them (OUT_DIR/N-login.htm,
OUT_DIR/N-index.htm) and photographed at 360 and 1,280 pixels wide (N-login-360.png, ...).
Then the index page's logout link is followed. Prints "N ok <title>" per login and exits 0, or
prints the step that failed and exits 1.
"""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_login import run_logins  # noqa: E402


def save_page(browser, path):
    # The bytes the server sends for the current address, not the browser's parsed DOM.
    text = browser.call("Runtime.evaluate", {
        "expression": "fetch(location.href, {credentials: 'same-origin'}).then(r => r.text())",
        "awaitPromise": True, "returnByValue": True})["result"]["value"]
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def shoot(browser, path_stem):
    for width in (360, 1280):
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": width, "height": 800, "deviceScaleFactor": 1, "mobile": width < 500})
        shot = browser.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open("%s-%d.png" % (path_stem, width), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        # Nothing may stick out sideways at either width.
        wide = browser.evaluate("document.documentElement.scrollWidth")
        if wide > width:
            raise RuntimeError("%s is %d px wide at %d px" % (path_stem, wide, width))
    browser.call("Emulation.clearDeviceMetricsOverride")


def one_login(browser, n, base, out, account, password, language, title):
    # The first visit gets its session by a redirect (which pauses 2 s); later logins reuse the
    # session that logging out left behind.
    if n == 0:
        browser.call("Network.clearBrowserCookies")
    browser.load(lambda: browser.call("Page.navigate", {"url": base + ("/" if n == 0 else "/login.htm")}))
    if browser.evaluate("location.pathname") != "/login.htm":
        raise RuntimeError("not on login.htm: " + browser.evaluate("location.href"))
    browser.load(lambda: browser.evaluate("document.getElementById('lang_%s').click()" % language))
    if browser.evaluate("document.documentElement.lang") != language:
        raise RuntimeError("login page in %r, wanted %r"
                           % (browser.evaluate("document.documentElement.lang"), language))
    stem = os.path.join(out, "%d-login" % n)
    save_page(browser, stem + ".htm")
    shoot(browser, stem)
    browser.evaluate("document.getElementById('login_account').value = %s;"
                     "document.getElementById('login_password').value = %s;"
                     % (json.dumps(account), json.dumps(password)))
    browser.load(lambda: browser.evaluate("document.getElementById('login_button').click()"))
    shown = browser.evaluate("(document.getElementById('title') || {}).textContent")
    if shown != title:
        raise RuntimeError("index title %r, wanted %r at %s"
                           % (shown, title, browser.evaluate("location.href")))
    if browser.evaluate("document.documentElement.lang") != language:
        raise RuntimeError("index page not in " + language)
    stem = os.path.join(out, "%d-index" % n)
    save_page(browser, stem + ".htm")
    shoot(browser, stem)
    browser.load(lambda: browser.evaluate("document.getElementById('logout').click()"))
    if browser.evaluate("document.getElementById('login_account') !== null") is not True:
        raise RuntimeError("no login form after logout")
    print("%d ok %s" % (n, shown))


def main():
    base, out = sys.argv[1:3]
    # Twelve pages and twenty-four photographs take longer than the logins alone.
    return run_logins(sys.argv[3:], 4, lambda browser, n, *login: one_login(
        browser, n, base, out, *login), extra_seconds=60)


if __name__ == "__main__":
    sys.exit(main())
