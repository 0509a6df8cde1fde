#!/usr/bin/env python3
"""Logs in through login.htm in headless Chromium, driven over the DevTools pipe, checks the
index page and the "session" cookie, logs out and checks that the login page comes back.

  chromium_login.py BASE_URL SCREENSHOT [ACCOUNT PASSWORD TYPE TITLE LONG_COOKIE]...

One Chromium with a fresh profile runs the logins one after the other, its cookies cleared in
between. LONG_COOKIE is 1 to tick "Stay logged in"; SCREENSHOT is a PNG path for the login page
or "-". Prints "N cookie <value>", "N title <text>" and "N logged-out <path>" for login N and
exits 0, or prints the step that failed and exits 1. The whole run ends within 60 s.
"""
import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"]
# Chromium's sandbox cannot start as root; any other user keeps it.
if os.geteuid() == 0:
    FLAGS.append("--no-sandbox")


class devtools:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="chromium-profile-")
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()

        def pipes():  # Chromium reads commands from fd 3 and writes answers to fd 4
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)
            # dup2 onto the same number (a pipe that got fd 3 already) keeps close-on-exec.
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        self.proc = subprocess.Popen(
            ["chromium"] + FLAGS + ["--user-data-dir=" + self.profile,
                                    "--remote-debugging-pipe", "about:blank"],
            preexec_fn=pipes, close_fds=False, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b""
        self.next_id = 1
        self.events = []
        self.deadline = time.time() + 60
        self.session = None

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def read_message(self):
        while b"\0" not in self.buffer:
            left = self.deadline - time.time()
            if left <= 0 or not select.select([self.from_chrome], [], [], left)[0]:
                raise RuntimeError("timeout waiting for Chromium")
            chunk = os.read(self.from_chrome, 65536)
            if not chunk:
                raise RuntimeError("Chromium closed the pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True):
        ident = self.next_id
        self.next_id += 1
        message = {"id": ident, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        while True:
            answer = self.read_message()
            if answer.get("id") == ident:
                if "error" in answer:
                    raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def wait_event(self, name):
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == name:
                    del self.events[i]
                    return e
            self.events.append(self.read_message())

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def load(self, action):
        # The load event of the page before may still be on its way: a page reached by a
        # redirect and watched until it showed (wait_for) can be complete before Chromium has
        # sent its load event. Taken for the new page's, that event would end the wait early and
        # put every later step one page behind, until one waits for a load that never comes. So
        # the page there now is marked, and only a load event after which the marked page has
        # gone and its successor is complete counts.
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.evaluate("window.velmora_page_left = true")
        action()
        while True:
            self.wait_event("Page.loadEventFired")
            try:
                if self.evaluate("window.velmora_page_left !== true && "
                                 "document.readyState === 'complete'") is True:
                    return
            except RuntimeError:
                pass  # no page to ask yet: the navigation is still under way


def log_in_and_out(browser, n, base, account, password, login_type, title, long_cookie,
                   screenshot):
    browser.call("Network.clearBrowserCookies")
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/"}))
    if browser.evaluate("location.pathname") != "/login.htm":
        raise RuntimeError("not redirected to login.htm: " + browser.evaluate("location.href"))
    if browser.evaluate("document.getElementById('login_account') !== null") is not True:
        raise RuntimeError("no login form")
    if screenshot != "-":
        shot = browser.call("Page.captureScreenshot", {"format": "png"})
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
    fill = ("document.getElementById('login_account').value = %s;"
            "document.getElementById('login_password').value = %s;"
            "document.getElementById('login_type').value = %s;"
            "document.getElementById('login_cookie').checked = %s;"
            % (json.dumps(account), json.dumps(password), json.dumps(login_type),
               "true" if long_cookie == "1" else "false"))
    browser.evaluate(fill)
    browser.load(lambda: browser.evaluate("document.getElementById('login_button').click()"))
    shown = browser.evaluate("(document.getElementById('title') || {}).textContent")
    if shown != title:
        raise RuntimeError("index page title %r, wanted %r at %s"
                           % (shown, title, browser.evaluate("location.href")))
    cookies = browser.call("Network.getCookies", {"urls": [base + "/"]})["cookies"]
    session = [c["value"] for c in cookies if c["name"] == "session"]
    if not session:
        raise RuntimeError("no session cookie: " + json.dumps(cookies))
    print("%d cookie %s" % (n, session[0]))
    print("%d title %s" % (n, shown))
    browser.load(lambda: browser.evaluate("document.getElementById('logout').click()"))
    if browser.evaluate("document.getElementById('login_account') !== null") is not True:
        raise RuntimeError("no login form after logout")
    print("%d logged-out %s" % (n, browser.evaluate("location.pathname")))
    # The index page is gone with the login.
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/usr_index.htm"}))
    if browser.evaluate("document.getElementById('login_account') !== null") is not True:
        raise RuntimeError("an index page after logout")


def run_logins(logins, per_login, one_login, extra_seconds=0):
    """Runs one_login(browser, n, *arguments) for each group of per_login arguments in one
    browser page; prints the failing step and gives 1, or gives 0."""
    browser = devtools()
    browser.deadline += extra_seconds
    n = -1
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = browser.call("Target.attachToTarget",
                                {"targetId": target["targetId"], "flatten": True}, session=False)
        browser.session = attached["sessionId"]
        browser.call("Page.enable")
        browser.call("Network.enable")
        for n in range(len(logins) // per_login):
            one_login(browser, n, *logins[per_login * n:per_login * n + per_login])
        return 0
    except Exception as e:
        print("failed at login %d: %s" % (n, e))
        return 1
    finally:
        browser.close()


def main():
    base, screenshot = sys.argv[1:3]
    return run_logins(sys.argv[3:], 5, lambda browser, n, *login: log_in_and_out(
        browser, n, base, *login, screenshot if n == 0 else "-"))


if __name__ == "__main__":
    sys.exit(main())
