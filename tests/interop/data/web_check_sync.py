#!/usr/bin/env python3
"""Logs in to the web interface as a user and follows the check-sync link of registrations.

  web_check_sync.py BASE_URL ACCOUNT PASSWORD ROW...

Prints "token ok" once logged in and "row N STATUS" for each link followed; exits 1 when the
login fails. Every request times out after 10 s.
"""
import http.cookiejar
import re
import sys
import urllib.parse
import urllib.request

base, account, password, rows = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
opener = urllib.request.build_opener(
    urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))


def fetch(path, data=None):
    body = urllib.parse.urlencode(data).encode() if data is not None else None
    with opener.open(base + path, body, timeout=10) as reply:
        return reply.status, reply.read().decode("utf-8", "replace")


def token_of(page):
    found = re.search(r'form_token(?:" value="|=)([A-Za-z0-9]+)', page)
    return found.group(1) if found else ""


_, page = fetch("/login.htm")
_, page = fetch("/login.htm", {"login_account": account, "login_password": password,
                               "login_type": "auto", "login": "Log in",
                               "form_token": token_of(page)})
token = token_of(page)
if not token or "login_password" in page:
    print("login failed:", page[:2000])
    sys.exit(1)
print("token ok")
for row in rows:
    status, _ = fetch("/usr_index.htm?" + urllib.parse.urlencode(
        {"checksync": row, "form_token": token}))
    print("row", row, status)
