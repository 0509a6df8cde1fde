#!/usr/bin/env python3
"""Creates and edits accounts as a domain administrator in headless Chromium.

  chromium_accounts.py BASE_URL OUT_DIR

Logs in as 100@localhost; on the creation page fills the ten numbered extension rows (300 to
309, SIP passwords "first300"...), then creates one account of every other type through the
list form, then 100 hunt groups (500 to 599) from CSV text pasted into the CSV form. On the
accounts list it pages to the second page, opens extension 300 and changes its SIP password
to "secret300", its PIN, adds the name "anna" and clears its ticked do-not-disturb box.
Each page is photographed at 360 and 1,280 pixels (OUT_DIR/NAME-WIDTH.png). Prints one
"ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_forms import type_into, value_of, wait_for  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402
from chromium_trunks import click, go, log_in  # noqa: E402

OTHER_TYPES = ["attendants", "hunts", "hoots", "srvflags", "ivrnodes", "acds", "conferences",
               "callingcards"]


def body_text(browser):
    return browser.evaluate("document.body.innerText")


def create_extensions(browser, base, out):
    go(browser, base, "dom_addacc.htm")
    for n in range(1, 11):
        number = str(299 + n)
        type_into(browser, "account%d" % n, number)
        type_into(browser, "first_name%d" % n, "First%d" % n)
        type_into(browser, "last_name%d" % n, "Last%d" % n)
        type_into(browser, "pass_sip%d" % n, "first" + number)
        type_into(browser, "pass_web%d" % n, "web" + number)
        type_into(browser, "pin%d" % n, "12%02d" % n)
    shoot(browser, os.path.join(out, "create_extensions"))
    click(browser, "#extensions_form input[name=addacc]")
    if browser.evaluate("document.getElementById('created') !== null") is not True:
        raise RuntimeError("extensions not created: " + body_text(browser))
    print("ok extensions")


def create_other_types(browser, base, out):
    for i, kind in enumerate(OTHER_TYPES):
        go(browser, base, "dom_addacc.htm")
        browser.evaluate("document.getElementById('type').value = %s" % json.dumps(kind))
        type_into(browser, "account_names", str(400 + i))
        if i == 0:
            shoot(browser, os.path.join(out, "create_list"))
        click(browser, "#list_form input[name=addacc]")
        if browser.evaluate("document.getElementById('created') !== null") is not True:
            raise RuntimeError("%s not created: %s" % (kind, body_text(browser)))
    print("ok other types")


def create_from_csv(browser, base, out):
    go(browser, base, "dom_addacc.htm")
    text = "type;alias;display\n" + "".join("hunts;%d;Group %d\n" % (500 + i, i) for i in range(100))
    browser.evaluate("document.getElementById('csv').value = %s" % json.dumps(text))
    shoot(browser, os.path.join(out, "create_csv"))
    click(browser, "#csv_form input[name=addacc]")
    print("ok csv")


def list_pages(browser, base, out):
    go(browser, base, "dom_accounts.htm")
    rows = browser.evaluate("document.querySelectorAll('#accounts tr').length")
    links = browser.evaluate("document.querySelectorAll('#index a').length")
    if rows != 26 or links < 5:
        raise RuntimeError("list shows %s rows and %s page links" % (rows, links))
    shoot(browser, os.path.join(out, "accounts"))
    click(browser, "#index a:nth-of-type(2)")
    first = browser.evaluate("document.querySelector('#accounts tr:nth-of-type(2) td').textContent")
    shoot(browser, os.path.join(out, "accounts_page2"))
    print("ok paged to " + first)


def edit_extension(browser, base, out):
    go(browser, base, "dom_accounts.htm?skip=0")
    # The edit link of extension 300 on the first page.
    found = browser.evaluate(
        "(function(){var r=document.querySelectorAll('#accounts tr');for(var i=0;i<r.length;i++)"
        "{var c=r[i].querySelector('td');if(c&&c.textContent==='300'){var a=r[i].querySelector("
        "'a[href*=\"dom_ext.htm\"]');if(a){a.id='edit300';return true;}}}return false;})()")
    if found is not True:
        raise RuntimeError("no edit link of 300")
    click(browser, "#edit300")
    if value_of(browser, "first_name") != "First1":
        raise RuntimeError("edit page shows %r" % value_of(browser, "first_name"))
    # Tick do-not-disturb and save, so that clearing it below has something to clear.
    browser.evaluate("document.getElementById('dnd').checked = true")
    click(browser, "#account_form input[name=editaccount]")
    if browser.evaluate("document.getElementById('dnd').checked") is not True:
        raise RuntimeError("do-not-disturb not saved")
    type_into(browser, "pw1", "secret300")
    type_into(browser, "pw2", "secret300")
    type_into(browser, "pin1", "9876")
    type_into(browser, "pin2", "9876")
    type_into(browser, "aliases", "300 anna")
    browser.evaluate("document.getElementById('dnd').checked = false")
    shoot(browser, os.path.join(out, "edit_extension"))
    click(browser, "#account_form input[name=editaccount]")
    if browser.evaluate("document.getElementById('dnd').checked") is not False:
        raise RuntimeError("do-not-disturb still ticked")
    if value_of(browser, "aliases") != "300 anna":
        raise RuntimeError("names now %r" % value_of(browser, "aliases"))
    shoot(browser, os.path.join(out, "edit_saved"))
    print("ok edited")


def accounts(browser, n, base, out):
    log_in(browser, base)
    create_extensions(browser, base, out)
    create_other_types(browser, base, out)
    create_from_csv(browser, base, out)
    list_pages(browser, base, out)
    edit_extension(browser, base, out)


def main():
    base, out = sys.argv[1:3]
    return run_logins([base, out], 2, accounts, extra_seconds=60)


if __name__ == "__main__":
    sys.exit(main())
