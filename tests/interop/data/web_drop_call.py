#!/usr/bin/env python3
"""Logs in to the web interface and ends a call as the hang-up link of the live call view does.

  web_drop_call.py BASE_URL ACCOUNT PASSWORD PAGE

Reads the live calls (ajax.htm?action=call_list, the document PAGE's script polls), then
follows PAGE?delete_call=INDEX for the first call. Prints "dropped INDEX STATUS", or "no call"
with the document when it lists none; exits 1 when the login fails. Every request times out
after 10 s.
"""
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_post_forms import web_session  # noqa: E402

base, account, password, page = sys.argv[1:5]
fetch, token = web_session(base, account, password)
_, text = fetch("/ajax.htm?action=call_list&domain=false&token=")
found = re.search(r"<Index>(\d+)</Index>", text)
if not found:
    print("no call")
    print(text[:3000])
    sys.exit(0)
status, _ = fetch("/" + page + "?" + urllib.parse.urlencode(
    {"delete_call": found.group(1), "form_token": token}))
print("dropped", found.group(1), status)
