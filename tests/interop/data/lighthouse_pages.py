#!/usr/bin/env python3
"""Scores pages of a running daemon with Lighthouse (accessibility and best practices) in the
system's headless Chromium.

  lighthouse_pages.py BASE_URL OUT_DIR LIGHTHOUSE_CLI

Logs in over HTTP as the administrator, the domain administrator 100@localhost (pw100) and the
user 101@localhost (pw101), and hands each session's cookie to Lighthouse for its pages: the
login page (no session), the two home pages, the accounts, an extension, the trunk list and a
new trunk, the dial plans and a new dial plan, and the user's home page. Each report is kept as OUT_DIR/NAME.json. Prints
"NAME accessibility SCORE best-practices SCORE" per page and the failing audits of a category
under 0.95; exits 0 when every score is at least 0.95, else 1.
"""
import http.cookiejar
import json
import os
import re
import subprocess
import sys
import urllib.parse
import urllib.request

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"]
if os.geteuid() == 0:
    FLAGS.append("--no-sandbox")

PAGES = [
    # name, login (None: no session), page
    ("login", None, "login.htm"),
    ("admin_home", ("admin", ""), "reg_index.htm"),
    ("domain_home", ("100@localhost", "pw100"), "dom_index.htm"),
    ("accounts", ("100@localhost", "pw100"), "dom_accounts.htm"),
    ("extension", ("100@localhost", "pw100"), "dom_ext.htm?id=1"),
    ("trunks", ("100@localhost", "pw100"), "dom_trunks.htm"),
    ("trunk", ("100@localhost", "pw100"), "dom_trunk_edit.htm"),
    ("dial_plans", ("100@localhost", "pw100"), "dom_dialplans.htm"),
    ("dial_plan", ("100@localhost", "pw100"), "dom_dialplan_edit.htm"),
    ("user_home", ("101@localhost", "pw101"), "usr_index.htm"),
]


def session_cookie(base, account, password):
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    page = opener.open(base + "/login.htm", timeout=30).read().decode("utf-8", "replace")
    token = re.search(r'name="form_token" value="([^"]*)"', page).group(1)
    form = urllib.parse.urlencode({"login_account": account, "login_password": password,
                                   "login_type": "auto", "lang": "en", "form_token": token,
                                   "login": "1"}).encode()
    answer = opener.open(base + "/login.htm", form, timeout=30).read().decode("utf-8", "replace")
    if 'id="logout"' not in answer:
        raise RuntimeError("login of %s failed" % account)
    return "; ".join("%s=%s" % (c.name, c.value) for c in jar if c.name == "session")


def score(cli, url, cookie, report):
    command = ["node", cli, url, "--only-categories=accessibility,best-practices",
               "--output=json", "--output-path=" + report, "--quiet", "--preset=desktop",
               "--chrome-flags=" + " ".join(FLAGS)]
    if cookie:
        command.append("--extra-headers=" + json.dumps({"Cookie": cookie}))
    env = dict(os.environ, CHROME_PATH="/usr/bin/chromium")
    subprocess.run(command, env=env, check=True, timeout=150, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(report, encoding="utf-8") as f:
        return json.load(f)


def main():
    base, out, cli = sys.argv[1:4]
    cookies, failed = {}, 0
    for name, login, page in PAGES:
        cookie = None
        if login:
            if login not in cookies:
                cookies[login] = session_cookie(base, *login)
            cookie = cookies[login]
        if cookie:
            # The cookie that Lighthouse sends opens the page itself, not the login form.
            request = urllib.request.Request(base + "/" + page, headers={"Cookie": cookie})
            text = urllib.request.urlopen(request, timeout=30).read().decode("utf-8", "replace")
            if 'id="login_button"' in text or 'id="logout"' not in text:
                print("%s: the session does not open %s" % (name, page))
                failed += 1
        result = score(cli, base + "/" + page, cookie, os.path.join(out, name + ".json"))
        line = [name]
        for category in ("accessibility", "best-practices"):
            value = result["categories"][category]["score"] or 0
            line += [category, "%.2f" % value]
            if value < 0.95:
                failed += 1
                for ref in result["categories"][category]["auditRefs"]:
                    audit = result["audits"][ref["id"]]
                    if ref["weight"] > 0 and audit.get("score") is not None and audit["score"] < 1:
                        print("  %s %s: %s" % (name, ref["id"], audit["title"]))
        print(" ".join(line))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
