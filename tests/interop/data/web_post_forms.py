#!/usr/bin/env python3
"""Logs in to the web interface and posts forms as that account's browser would.

  web_post_forms.py BASE_URL ACCOUNT PASSWORD PAGE?FIELDS...

Each further argument is a page and its urlencoded fields ("usr_index.htm?clearreg=true"),
posted with the session's form token; "get:PAGE" fetches a page instead. Prints "token ok" once
logged in, "posted PAGE STATUS" for each form and "got PAGE STATUS" with the text of each page
fetched; exits 1 when the login fails. Every request times out after 10 s.

Other scripts use `web_session`: the logged-in fetch function and the session's form token.
"""
import http.cookiejar
import re
import sys
import urllib.parse
import urllib.request


def token_of(page):
    found = re.search(r'form_token(?:" value="|=)([A-Za-z0-9]+)', page)
    return found.group(1) if found else ""


def web_session(base, account, password):
    """Logs in; gives fetch(path, fields=None) -> (status, text) and the form token, or exits 1
    with "login failed"."""
    opener = urllib.request.build_opener(
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def fetch(path, data=None):
        body = urllib.parse.urlencode(data).encode() if data is not None else None
        with opener.open(base + path, body, timeout=10) as reply:
            return reply.status, reply.read().decode("utf-8", "replace")

    _, page = fetch("/login.htm")
    _, page = fetch("/login.htm", {"login_account": account, "login_password": password,
                                   "login_type": "auto", "login": "Log in",
                                   "form_token": token_of(page)})
    token = token_of(page)
    if not token or "login_password" in page:
        print("login failed:", page[:2000])
        sys.exit(1)
    print("token ok")
    return fetch, token


def main():
    base, account, password, forms = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    fetch, token = web_session(base, account, password)
    for form in forms:
        if form.startswith("get:"):
            status, text = fetch("/" + form[4:])
            print("got %s %d" % (form[4:], status))
            print(text)
            continue
        page_name, _, query = form.partition("?")
        fields = urllib.parse.parse_qsl(query, keep_blank_values=True)
        fields.append(("form_token", token))
        status, _ = fetch("/" + page_name, fields)
        print("posted %s %d" % (page_name, status))


if __name__ == "__main__":
    main()
