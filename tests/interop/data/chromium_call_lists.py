#!/usr/bin/env python3
"""The call lists of a running exchange in headless Chromium, while and after hostile callers
called.

  chromium_call_lists.py live BASE_URL OUT_DIR ACCOUNT PASSWORD READY_FILE CALLS TRIGGER_FILE
      Logs in, opens the live call view dom_calls.htm and creates READY_FILE (the test starts
      its calls then); once the view shows CALLS rows prints "live N" and the callers' texts;
      then creates TRIGGER_FILE (the test starts one more call, from 5552000) and waits for
      its row without reloading the page, printing "new-call SECONDS".
  chromium_call_lists.py pages BASE_URL OUT_DIR ACCOUNT PASSWORD
      Logs in and visits the call log, the missed calls, the voicemail list, the console home
      (the "missed" loop) and the account's index page; prints "links ..." lines with the
      decoded click-to-dial and address-book links of the call log, and saves the audio of the
      first play link as OUT_DIR/message.wav.

Each page is photographed at 360 and 1,280 pixels (OUT_DIR/NAME-WIDTH.png) and its DOM is
searched for elements a caller could have injected: an image outside the known icons, any
attribute starting with "on" but the delete links' confirm, a script element from no file.
Prints "clean NAME" per page and exits 0, or prints the failed step and exits 1.
"""
import base64
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402
from chromium_personal import log_in  # noqa: E402

INJECTED = """(() => {
  const found = [];
  for (const e of document.querySelectorAll('*')) {
    for (const a of e.getAttributeNames())
      if (a.toLowerCase().startsWith('on') &&
          !/^return confirm_delete\\(\\);$/.test(e.getAttribute(a))) found.push(e.tagName + ' ' + a);
    if (e.tagName === 'IMG' && !/^(img\\/[a-z0-9_]+\\.(png|gif))$/.test(e.getAttribute('src') || ''))
      found.push('IMG ' + e.getAttribute('src'));
    if (e.tagName === 'SCRIPT' && !e.getAttribute('src')) found.push('inline SCRIPT');
  }
  return found;
})()"""


def wait_for(browser, expression, what, seconds=20, history=None):
    deadline = time.time() + seconds
    while browser.evaluate(expression) is not True:
        if time.time() > deadline:
            seen = "; seen: " + json.dumps(browser.evaluate(history)) if history else ""
            raise RuntimeError("%s: at %s%s" % (what, browser.evaluate("location.href"), seen))
        time.sleep(0.05)


# What the live view showed and when: the milliseconds since the watch began, the number of
# rows and the status line, at each redraw, so that a view that did not follow the calls tells
# how far it got.
WATCH_VIEW = """(() => {
  const start = performance.now();
  window.view_history = [];
  const note = () => window.view_history.push([Math.round(performance.now() - start),
      document.querySelectorAll('#live_rows tr').length,
      document.getElementById('live_status').textContent]);
  note();
  const observer = new MutationObserver(note);
  observer.observe(document.getElementById('live_rows'), {childList: true});
  observer.observe(document.getElementById('live_status'), {childList: true, characterData: true,
                                                            subtree: true});
})()"""


def visit(browser, base, out, page):
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/" + page}))
    if browser.evaluate("location.pathname") != "/" + page:
        raise RuntimeError("%s went to %s" % (page, browser.evaluate("location.href")))
    check_clean(browser, out, page)


def check_clean(browser, out, page):
    found = browser.evaluate(INJECTED)
    if found:
        raise RuntimeError("%s: injected %s" % (page, found))
    shoot(browser, os.path.join(out, page.split(".")[0]))
    print("clean " + page)


def live(browser, n, base, out, account, password, ready, calls, trigger):
    log_in(browser, base, account, password)
    rows = "document.querySelectorAll('#live_rows tr').length"
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/dom_calls.htm"}))
    browser.evaluate("window.not_reloaded = true")
    browser.evaluate(WATCH_VIEW)
    open(ready, "w").close()
    wait_for(browser, "%s >= %s" % (rows, calls), "the calls did not show in the live view", 30,
             "window.view_history")
    before = browser.evaluate(rows)
    print("live %d" % before)
    print("view " + json.dumps(browser.evaluate("window.view_history")))
    print("texts " + json.dumps(browser.evaluate(
        "Array.from(document.querySelectorAll('#live_rows td:nth-child(2)')).map(t => t.textContent)")))
    check_clean(browser, out, "dom_calls.htm")
    open(trigger, "w").close()
    start = time.time()
    # By the late caller's number, not by the count of rows: on a loaded machine the first
    # calls may end (their 9 s are up) before the new one shows, and the count then falls.
    late = ("Array.from(document.querySelectorAll('#live_rows td'))"
            ".some(t => t.textContent.includes('(5552000)'))")
    wait_for(browser, late, "the new call did not show", 30, "window.view_history")
    print("new-call %.2f" % (time.time() - start))
    if browser.evaluate("window.not_reloaded") is not True:
        raise RuntimeError("the page was reloaded")
    check_clean(browser, out, "dom_calls_new.htm")


def links(browser):
    hrefs = browser.evaluate(
        "Array.from(document.querySelectorAll('#call_log a')).map(a => a.getAttribute('href'))")
    for href in hrefs:
        u = urllib.parse.urlsplit(href)
        q = urllib.parse.parse_qs(u.query, keep_blank_values=True)
        print("links " + json.dumps([u.path, q.get("dest", q.get("number", [""]))[0],
                                     q.get("first", [""])[0], q.get("last", [""])[0],
                                     bool(q.get("form_token", [""])[0])]))


def pages(browser, n, base, out, account, password):
    log_in(browser, base, account, password)
    for page in ("usr_calls.htm", "usr_missed.htm", "usr_mailbox.htm", "pac_calls.htm",
                 "pac_mailbox.htm", "pac_user.htm", "usr_index.htm"):
        visit(browser, base, out, page)
        if page == "usr_calls.htm":
            links(browser)
        if page == "usr_missed.htm":
            print("missed-rows %d" % browser.evaluate(
                "document.querySelectorAll('#missed_calls tr').length - 1"))
        if page == "pac_user.htm":
            print("loop-rows %d" % browser.evaluate(
                "document.querySelectorAll('#recent_missed tr').length - 1"))
    visit(browser, base, out, "usr_mailbox.htm")
    play = browser.evaluate(
        "(document.querySelector('#messages a[href^=\"message.wav\"]') || {}).href || ''")
    if not play:
        raise RuntimeError("no play link")
    data = browser.call("Runtime.evaluate", {
        "expression": "fetch(%s, {credentials: 'same-origin'}).then(r => r.arrayBuffer())"
                      ".then(b => { let s = ''; for (const c of new Uint8Array(b)) "
                      "s += String.fromCharCode(c); return btoa(s); })" % json.dumps(play),
        "awaitPromise": True, "returnByValue": True})["result"]["value"]
    with open(os.path.join(out, "message.wav"), "wb") as f:
        f.write(base64.b64decode(data))
    print("play " + play.split("/")[-1])


def main():
    mode, base, out = sys.argv[1:4]
    if mode == "live":
        return run_logins(sys.argv[4:], 5, lambda b, n, *a: live(b, n, base, out, *a),
                          extra_seconds=60)
    return run_logins(sys.argv[4:], 2, lambda b, n, *a: pages(b, n, base, out, *a),
                      extra_seconds=60)


if __name__ == "__main__":
    sys.exit(main())
