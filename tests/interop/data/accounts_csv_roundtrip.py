#!/usr/bin/env python3
"""The account CSV export read back: curl fetches the export, python's csv reads it.

  accounts_csv_roundtrip.py BASE_URL WORK_DIR

Logs in with curl as the administrator, works in domain "localhost", imports three extensions
(with MAC addresses) and two hunt groups from CSV text, downloads dom_userlist.csv and reads it
with the csv module: a header line, the account types as table names, ten-digit EPIDs. Then it
deletes those accounts, creates the empty domain "copy.example", imports the downloaded text
there and downloads again: names, types, MAC addresses and EPIDs must be the same. Prints one
"ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import csv
import io
import os
import re
import subprocess
import sys
import urllib.parse

base, work = sys.argv[1:3]
jar = os.path.join(work, "cookies.txt")


def curl(path, data=None):
    command = ["curl", "-s", "-b", jar, "-c", jar, base + "/" + path]
    if data is not None:
        command += ["--data-binary", urllib.parse.urlencode(data),
                    "-H", "Content-Type: application/x-www-form-urlencoded"]
    return subprocess.run(command, check=True, capture_output=True, timeout=30).stdout.decode()


def token():
    m = re.search(r'name="form_token" value="([^"]+)"', curl("dom_addacc.htm"))
    if not m:
        raise RuntimeError("no form token")
    return m.group(1)


def export():
    text = curl("dom_userlist.csv")
    rows = list(csv.reader(io.StringIO(text, newline=""), delimiter=";"))
    if not rows or rows[0] != ["alias", "display", "type", "mac", "epid"]:
        raise RuntimeError("header %r" % (rows[:1],))
    return text, {r[0]: (r[2], r[3], r[4]) for r in rows[1:] if r}


def step():
    curl("")
    curl("login.htm", {"login_account": "admin", "login_password": "", "login_type": "auto",
                       "login": "Login"})
    curl("reg_index.htm?gotodomain=localhost&form_token=" + token())
    names = ["700", "701", "702", "800", "801"]
    text = ("type;alias;display;mac\n"
            "extensions;700;Ann Lee;00:11:22:33:44:55\n"
            "extensions;701;Bob;001122334466\n"
            "extensions;702;\"Semi;colon\";\n"
            "hunts;800;Sales;\n"
            "hunts;801;;\n")
    curl("dom_addacc.htm", {"addacc": "Import", "csv": text, "form_token": token()})
    first_text, first = export()
    for n in names:
        if n not in first:
            raise RuntimeError("%s missing from the export: %r" % (n, first_text))
    if first["700"][0] != "extensions" or first["800"][0] != "hunts":
        raise RuntimeError("types %r" % first)
    if first["700"][1] != "001122334455" or not re.fullmatch(r"\d{10}", first["701"][2]):
        raise RuntimeError("mac or epid %r" % (first["700"], first["701"]))
    print("ok export parses")
    # Delete the originals by the list's delete links.
    page = curl("dom_accounts.htm?skip=0")
    for n in names:
        m = re.search(r'>%s</td>.*?delalias=(\d+)' % n, page)
        if not m:
            raise RuntimeError("no delete link of %s" % n)
        curl("dom_accounts.htm?delalias=%s&form_token=%s" % (m.group(1), token()))
    if any(n in export()[1] for n in names):
        raise RuntimeError("originals not deleted")
    print("ok originals deleted")
    curl("reg_create_domain.htm", {"adddomain": "Create", "primary_name": "copy.example",
                                   "alias_name": "", "form_token": token()})
    curl("reg_index.htm?gotodomain=copy.example&form_token=" + token())
    curl("dom_addacc.htm", {"addacc": "Import", "csv": first_text, "form_token": token()})
    _, second = export()
    for n in names:
        if second.get(n) != first[n]:
            raise RuntimeError("%s: %r became %r" % (n, first[n], second.get(n)))
    print("ok imported into copy.example")


try:
    step()
except Exception as e:  # noqa: BLE001
    print("failed: %s" % e)
    sys.exit(1)
