#!/usr/bin/env python3
"""Logs in to the web interface as a user and follows the check-sync link of registrations.

  web_check_sync.py BASE_URL ACCOUNT PASSWORD ROW...

Prints "token ok" once logged in and "row N STATUS" for each link followed; exits 1 when the
login fails. Every request times out after 10 s.
"""
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_post_forms import web_session  # noqa: E402

base, account, password, rows = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
fetch, token = web_session(base, account, password)
for row in rows:
    status, _ = fetch("/usr_index.htm?" + urllib.parse.urlencode(
        {"checksync": row, "form_token": token}))
    print("row", row, status)
