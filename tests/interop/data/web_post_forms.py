#!/usr/bin/env python3
"""Logs in to the web interface and posts forms as that account's browser would.

  web_post_forms.py BASE_URL ACCOUNT PASSWORD PAGE?FIELDS...

Each further argument is a page and its urlencoded fields ("usr_index.htm?clearreg=true"),
posted with the session's form token. Prints "token ok" once logged in and "posted PAGE STATUS"
for each form; exits 1 when the login fails. Every request times out after 10 s.
"""
import http.cookiejar
import re
import sys
import urllib.parse
import urllib.request

base, account, password, forms = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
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
for form in forms:
    page_name, _, query = form.partition("?")
    fields = urllib.parse.parse_qsl(query, keep_blank_values=True)
    fields.append(("form_token", token))
    status, _ = fetch("/" + page_name, fields)
    print("posted %s %d" % (page_name, status))
