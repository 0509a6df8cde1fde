#!/usr/bin/env python3
"""Watches an agent group's queue page in headless Chromium while callers arrive.

  chromium_queue.py BASE_URL OUT_DIR ACCOUNT PASSWORD GROUP CALLS

Logs in as the user, opens usr_acd.htm and follows the sub-menu link of GROUP. Then writes
OUT_DIR/selected and, for k = 1 .. CALLS, waits (30 s at most each) until the page shows k calls
without being loaded again, printing "rows k" and writing OUT_DIR/rows-k. At the end the page is
photographed at 360 and 1,280 px (OUT_DIR/queue-360.png, queue-1280.png) and its table saved
(OUT_DIR/queue.htm). Exits 0, or prints the step that failed and exits 1.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402


def watch(browser, n, base, out, account, password, group, calls):
    browser.call("Network.clearBrowserCookies")
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/"}))
    browser.evaluate("document.getElementById('login_account').value = '%s';"
                     "document.getElementById('login_password').value = '%s';"
                     "document.getElementById('login_type').value = 'user';" % (account, password))
    browser.load(lambda: browser.evaluate("document.getElementById('login_button').click()"))
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/usr_acd.htm"}))
    link = "Array.from(document.links).find(a => /[?&]sq=%s$/.test(a.getAttribute('href')))" % group
    if not browser.evaluate("!!(%s)" % link):
        raise RuntimeError("no link to the queue of %s: %s" % (group, browser.evaluate(
            "document.body.innerHTML")[:2000]))
    browser.load(lambda: browser.evaluate("(%s).click()" % link))
    browser.evaluate("window.queue_marker = 1")
    open(os.path.join(out, "selected"), "w").close()
    for k in range(1, int(calls) + 1):
        deadline = time.time() + 30
        while browser.evaluate("document.querySelectorAll('#queue_rows tr').length") < k:
            if time.time() > deadline:
                raise RuntimeError("the page shows %s calls, wanted %d" % (browser.evaluate(
                    "document.querySelectorAll('#queue_rows tr').length"), k))
            time.sleep(0.2)
        if browser.evaluate("window.queue_marker") != 1:
            raise RuntimeError("the page was loaded again")
        print("rows %d" % k, flush=True)
        open(os.path.join(out, "rows-%d" % k), "w").close()
    with open(os.path.join(out, "queue.htm"), "w", encoding="utf-8") as f:
        f.write(browser.evaluate("document.getElementById('queue_calls').outerHTML"))
    shoot(browser, os.path.join(out, "queue"))


def main():
    base, out, account, password, group, calls = sys.argv[1:7]
    # Chromium reads its DevTools pipe from fds 3 and 4. Started with only 0 to 2 open, the
    # pipes themselves would get 3 and 4 and stay close-on-exec; holding 3 and 4 here first
    # gives them other numbers, which the child then moves to 3 and 4.
    for _ in range(2):
        os.open(os.devnull, os.O_RDONLY)
    return run_logins([base, out, account, password, group, calls], 6,
                      lambda browser, n, *a: watch(browser, n, *a), extra_seconds=120)


if __name__ == "__main__":
    sys.exit(main())
