#!/usr/bin/env python3
"""Keeps an address book and books a conference on the personal pages in headless Chromium.

  chromium_personal.py BASE_URL OUT_DIR ACCOUNT PASSWORD

Logs in as ACCOUNT, adds the entry "Zoe Quinn" on the address book entry form, finds it in the
list, follows its edit link, renames it to "Zora" and sees the list show the new name; then
books the conference "Weekly review" for tomorrow 10:00 to 11:00 in the first room offered and
sees it in the list of bookings. Each page is photographed at 360 and 1,280 pixels
(OUT_DIR/NAME-WIDTH.png). Prints one "ok ..." line per step and exits 0, or prints the failed
step and exits 1.
"""
import datetime
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_forms import text_of, type_into, value_of, wait_for  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402
from chromium_trunks import click, go  # noqa: E402


def body(browser):
    return browser.evaluate("document.body.innerText")


def log_in(browser, base, account, password):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    wait_for(browser, "document.getElementById('login_button') !== null", "no login form")
    browser.evaluate("document.getElementById('login_account').value = %s;"
                     "document.getElementById('login_password').value = %s;"
                     "document.getElementById('login_button').click()"
                     % (json.dumps(account), json.dumps(password)))
    wait_for(browser, "document.readyState === 'complete' && "
             "document.getElementById('login_button') === null && "
             "document.getElementById('logout') !== null", "not logged in")
    print("ok logged in")


def address_book(browser, base, out):
    go(browser, base, "pac_adrbook_edit.htm")
    for field, value in (("first", "Zoe"), ("last", "Quinn"), ("number", "030 1234567")):
        type_into(browser, field, value)
    shoot(browser, os.path.join(out, "adrbook_new"))
    click(browser, "#adrbook_form input[name=addadrbook]")
    if browser.evaluate("document.getElementById('saved') !== null") is not True:
        raise RuntimeError("entry not saved: " + body(browser))
    print("ok entry saved")
    go(browser, base, "pac_adrbook.htm")
    if "Quinn" not in text_of(browser, "entries"):
        raise RuntimeError("the list lacks the entry: " + text_of(browser, "entries"))
    shoot(browser, os.path.join(out, "adrbook"))
    click(browser, "#entries a[href*='adrbook=']")
    if value_of(browser, "first") != "Zoe":
        raise RuntimeError("the edit form shows %r" % value_of(browser, "first"))
    type_into(browser, "first", "Zora")
    click(browser, "#adrbook_form input[name=addadrbook]")
    if browser.evaluate("document.getElementById('saved') !== null") is not True:
        raise RuntimeError("change not saved: " + body(browser))
    go(browser, base, "pac_adrbook.htm")
    entries = text_of(browser, "entries")
    if "Zora" not in entries or "Zoe" in entries:
        raise RuntimeError("the list after the change reads %r" % entries)
    print("ok entry changed")


def conference(browser, base, out):
    go(browser, base, "pac_conference.htm")
    room = browser.evaluate(
        "var s = document.querySelector('select[name=room]');"
        "var o = s ? Array.prototype.filter.call(s.options, function(o) {"
        " return o.value && o.value !== '-'; })[0] : null;"
        "if (o) s.value = o.value; o ? o.value : ''")
    if not room:
        raise RuntimeError("no room offered: " + body(browser))
    tomorrow = datetime.date.today() + datetime.timedelta(days=1)
    for field, value in (("name", "Weekly review"),
                         ("date", "%d/%d/%d" % (tomorrow.month, tomorrow.day, tomorrow.year)),
                         ("start", "10:00"), ("end", "11:00")):
        type_into(browser, field, value)
    shoot(browser, os.path.join(out, "conference_form"))
    click(browser, "#booking_form input[name=addconf]")
    if "Weekly review" not in text_of(browser, "bookings"):
        raise RuntimeError("no booking listed: " + body(browser))
    shoot(browser, os.path.join(out, "conference_booked"))
    print("ok conference booked in room " + room)


def steps(browser, base, out, account, password):
    log_in(browser, base, account, password)
    address_book(browser, base, out)
    conference(browser, base, out)


def main():
    base, out = sys.argv[1:3]
    return run_logins(sys.argv[3:5], 2, lambda browser, n, *a: steps(browser, base, out, *a),
                      extra_seconds=30)


if __name__ == "__main__":
    sys.exit(main())
