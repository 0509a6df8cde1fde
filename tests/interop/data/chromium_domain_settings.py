#!/usr/bin/env python3
"""Changes a domain's own settings as its administrator in headless Chromium.

  chromium_domain_settings.py BASE_URL OUT_DIR

Logs in as 100@localhost (a domain administrator) and reads the domain's figures on its status
page. On the domain settings page sets the
display name (with markup and quotes), the no-answer forwarding time and camp-on, saves and
sees the values again; a display name holding a line break is refused as a whole. On the star
code page sets the park code, and a code with markup is refused. In the domain address book
adds an entry whose first name is markup and finds it listed as text, and orders the list by
clicking a heading. On the key list page
creates the list "Reception", opens it and adds a busy-lamp key for 101. Creates the service flag
700 and gives it a weekday schedule and holidays on its schedule page. On extension 101's mailbox, forwarding and mail tabs sets the mailbox time,
the forwarding while unregistered and the mail address. Opens the day's report of a new agent group 710. Each page is
photographed at 360 and 1,280 pixels (OUT_DIR/NAME-WIDTH.png) and checked for sideways
overflow. Prints one "ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_forms import type_into, value_of  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402
from chromium_trunks import click, go, log_in  # noqa: E402

MARKUP = '<img src=x onerror=alert(1)> "Head" office'


def present(browser, element_id):
    return browser.evaluate("document.getElementById(%s) !== null" % json.dumps(element_id)) is True


def set_value(browser, element_id, text):
    browser.evaluate("document.getElementById(%s).value = %s" % (json.dumps(element_id), json.dumps(text)))


def no_injected_image(browser, what):
    if browser.evaluate("document.querySelectorAll('img[src=\"x\"]').length") != 0:
        raise RuntimeError("markup of %s became an element" % what)


def click_row_link(browser, table, name, page):
    """Follows the link to `page` in the row of table `table` whose first cell names `name` (the
    name alone, or among other words)."""
    found = browser.evaluate(
        "(function(){var r=document.querySelectorAll('#%s tr');for(var i=0;i<r.length;i++)"
        "{var c=r[i].cells[0]?r[i].cells[0].textContent.split(/[^A-Za-z0-9]+/):[];"
        "if(c.indexOf(%s)>=0){var a=r[i].querySelector('a[href*=\"%s\"]');"
        "if(a){a.id='row_link';return true;}}}return false;})()" % (table, json.dumps(name), page))
    if found is not True:
        raise RuntimeError("no %s link of %s: %s" % (page, name, browser.evaluate(
            "document.getElementById(%s).innerText" % json.dumps(table))))
    click(browser, "#row_link")


def settings(browser, base, out):
    go(browser, base, "dom_settings.htm")
    if not present(browser, "settings_form"):
        raise RuntimeError("no settings form: " + browser.evaluate("document.body.innerText"))
    shoot(browser, os.path.join(out, "dom_settings"))
    type_into(browser, "display", MARKUP)
    type_into(browser, "cfn_timeout", "25")
    set_value(browser, "camp_enabled", "false")
    click(browser, "#settings_form input[name=editdomain]")
    if not present(browser, "saved"):
        raise RuntimeError("settings not saved: " + browser.evaluate("document.body.innerText"))
    if value_of(browser, "display") != MARKUP or value_of(browser, "cfn_timeout") != "25":
        raise RuntimeError("settings show %r, %r" % (value_of(browser, "display"), value_of(browser, "cfn_timeout")))
    if value_of(browser, "camp_enabled") != "false":
        raise RuntimeError("camp-on shows " + value_of(browser, "camp_enabled"))
    no_injected_image(browser, "the display name")
    shoot(browser, os.path.join(out, "dom_settings_saved"))
    print("ok settings saved")
    # A text box drops typed line breaks; a hidden field sends them as they are.
    browser.evaluate("document.getElementById('display').type = 'hidden'")
    set_value(browser, "display", "Line\r\nBcc: someone@example.com")
    type_into(browser, "cfn_timeout", "99")
    click(browser, "#settings_form input[name=editdomain]")
    if not present(browser, "bad_value") or value_of(browser, "display") != MARKUP:
        raise RuntimeError("line break not refused: %r" % value_of(browser, "display"))
    if value_of(browser, "cfn_timeout") != "25":
        raise RuntimeError("half of a refused form stored")
    print("ok line break refused")


def star_codes(browser, base, out):
    go(browser, base, "dom_settings.htm")
    click(browser, "#codes_link")
    if browser.evaluate("location.pathname") != "/dom_feature_codes.htm":
        raise RuntimeError("the settings page does not lead to the star codes")
    type_into(browser, "code_park", "*77")
    click(browser, "#codes_form input[name=editdomain]")
    if not present(browser, "saved") or value_of(browser, "code_park") != "*77":
        raise RuntimeError("park code not saved: " + value_of(browser, "code_park"))
    shoot(browser, os.path.join(out, "dom_feature_codes"))
    type_into(browser, "code_park", "*7<b>")
    click(browser, "#codes_form input[name=editdomain]")
    if not present(browser, "bad_code") or value_of(browser, "code_park") != "*77":
        raise RuntimeError("bad code not refused")
    print("ok star codes")


def address_book(browser, base, out):
    go(browser, base, "dom_adrbook.htm")
    click(browser, "#new_entry")
    type_into(browser, "first", "<img src=x>")
    type_into(browser, "last", "Müller")
    type_into(browser, "number", "030 1234567")
    type_into(browser, "speed", "*12")
    click(browser, "#adrbook_form input[name=addadrbook]")
    if not present(browser, "saved"):
        raise RuntimeError("entry not saved: " + browser.evaluate("document.body.innerText"))
    shoot(browser, os.path.join(out, "dom_adrbook_edit"))
    browser.evaluate("document.getElementById('comment').type = 'hidden'")
    set_value(browser, "comment", "one\ntwo")
    click(browser, "#adrbook_form input[name=addadrbook]")
    if not present(browser, "bad_text"):
        raise RuntimeError("line break in an entry not refused")
    go(browser, base, "dom_adrbook.htm")
    listed = browser.evaluate("document.getElementById('entries').innerText")
    if "Müller" not in listed or "<img src=x>" not in listed:
        raise RuntimeError("entry not listed as text: " + listed)
    no_injected_image(browser, "an address book name")
    # A second entry, then the last-name heading orders the rows, a second click the other way.
    click(browser, "#new_entry")
    type_into(browser, "first", "Abel")
    type_into(browser, "last", "Zander")
    type_into(browser, "number", "030 7654321")
    click(browser, "#adrbook_form input[name=addadrbook]")
    go(browser, base, "dom_adrbook.htm")
    names = ("Array.prototype.slice.call(document.getElementById('entries').rows, 1)"
             ".map(function(r) { return r.cells[2].textContent; })")
    browser.evaluate("document.getElementById('entries').rows[0].cells[2].click()")
    if browser.evaluate(names) != ["Müller", "Zander"]:
        raise RuntimeError("sorted by last name: %r" % browser.evaluate(names))
    browser.evaluate("document.getElementById('entries').rows[0].cells[2].click()")
    if browser.evaluate(names) != ["Zander", "Müller"]:
        raise RuntimeError("sorted the other way: %r" % browser.evaluate(names))
    shoot(browser, os.path.join(out, "dom_adrbook"))
    print("ok address book")


def key_lists(browser, base, out):
    go(browser, base, "dom_settings.htm")
    click(browser, "a[href='dom_buttons.htm']")
    type_into(browser, "name", "Reception")
    click(browser, "#new_list_form input[name=addbutton]")
    shoot(browser, os.path.join(out, "dom_buttons"))
    click_row_link(browser, "lists", "Reception", "dom_buttons_edit.htm")
    browser.evaluate("document.querySelector('input[name=a0]').value = '1';"
                     "document.querySelector('select[name=b0]').value = 'blf';"
                     "document.querySelector('input[name=c0]').value = '101';")
    click(browser, "#keys_form input[name=savebutton]")
    if not present(browser, "saved"):
        raise RuntimeError("keys not saved: " + browser.evaluate("document.body.innerText"))
    keys = browser.evaluate("document.querySelectorAll('#keys input[value=\"101\"]').length")
    if keys != 1:
        raise RuntimeError("the key for 101 shows %s times" % keys)
    shoot(browser, os.path.join(out, "dom_buttons_edit"))
    print("ok key list")


def open_new_account(browser, base, kind, name, page):
    """Creates the account `name` of type `kind` by the creation page's list form and opens its
    page from the account list."""
    go(browser, base, "dom_addacc.htm")
    browser.evaluate("document.getElementById('type').value = %s" % json.dumps(kind))
    type_into(browser, "account_names", name)
    click(browser, "#list_form input[name=addacc]")
    go(browser, base, "dom_accounts.htm")
    click_row_link(browser, "accounts", name, page)


def service_flag(browser, base, out):
    open_new_account(browser, base, "srvflags", "700", "dom_flag.htm")
    click(browser, "#schedule_link")
    if browser.evaluate("location.pathname") != "/dom_srvflag.htm":
        raise RuntimeError("the flag page does not lead to its schedule")
    # A range that does not read as one is marked, and the form is not sent.
    type_into(browser, "mon", "8-")
    if browser.evaluate("verify_flag_form(document.getElementById('flag_form'))") is not False:
        raise RuntimeError("a bad time range passes the page's check")
    if not browser.evaluate("document.getElementById('mon_check').textContent"):
        raise RuntimeError("a bad time range is not marked")
    set_value(browser, "mode", "clock")
    type_into(browser, "mon", "8:00-12:00 13:00-17:00")
    type_into(browser, "holiday", "12/25 1/1")
    click(browser, "#flag_form input[name=editaccount]")
    if value_of(browser, "mode") != "clock" or value_of(browser, "mon") != "8:00-12:00 13:00-17:00":
        raise RuntimeError("schedule shows %r, %r" % (value_of(browser, "mode"), value_of(browser, "mon")))
    if value_of(browser, "holiday") != "12/25 1/1":
        raise RuntimeError("holidays show " + value_of(browser, "holiday"))
    shoot(browser, os.path.join(out, "dom_srvflag"))
    print("ok service flag schedule")


def status(browser, base, out):
    go(browser, base, "dom_index.htm")
    click(browser, "a[href='dom_status.htm']")
    shown = browser.evaluate("(document.getElementById('status_extensions') || {}).textContent")
    # 100 and 101 of the start, no limit set.
    if shown != "2 (no limit)":
        raise RuntimeError("extensions show %r" % shown)
    calls = browser.evaluate("(document.getElementById('status_calls') || {}).textContent")
    if calls != "0 (no limit)":
        raise RuntimeError("calls show %r" % calls)
    shoot(browser, os.path.join(out, "dom_status"))
    go(browser, base, "dom_index.htm")
    click(browser, "#help_link")
    topics = browser.evaluate("document.querySelectorAll('#help_topics dt a').length")
    if topics != 9:
        raise RuntimeError("the help page names %s pages" % topics)
    shoot(browser, os.path.join(out, "dom_help"))
    print("ok status")


def extension_tabs(browser, base, out):
    go(browser, base, "dom_accounts.htm")
    click_row_link(browser, "accounts", "101", "dom_ext.htm")
    click(browser, "#extension_tabs a[href='dom_ext3.htm']")
    type_into(browser, "mb_timeout", "33")
    click(browser, "#mailbox_form input[name=editaccount]")
    if value_of(browser, "mb_timeout") != "33":
        raise RuntimeError("mailbox time shows %r" % value_of(browser, "mb_timeout"))
    shoot(browser, os.path.join(out, "dom_ext3"))
    click(browser, "#extension_tabs a[href='dom_ext2.htm']")
    type_into(browser, "cfd", "0301234")
    click(browser, "#redirection_form input[name=editaccount]")
    if value_of(browser, "cfd") != "0301234":
        raise RuntimeError("forwarding shows %r" % value_of(browser, "cfd"))
    shoot(browser, os.path.join(out, "dom_ext2"))
    click(browser, "#extension_tabs a[href='dom_ext4.htm']")
    type_into(browser, "email_address", "anna@example.com")
    click(browser, "#email_form input[name=editaccount]")
    if value_of(browser, "email_address") != "anna@example.com":
        raise RuntimeError("mail address shows %r" % value_of(browser, "email_address"))
    shoot(browser, os.path.join(out, "dom_ext4"))
    print("ok extension tabs")


def agent_group_report(browser, base, out):
    open_new_account(browser, base, "acds", "710", "dom_acd.htm")
    click(browser, "#report_link")
    if browser.evaluate("(document.getElementById('total_calls') || {}).textContent") != "0":
        raise RuntimeError("the report shows: " + browser.evaluate("document.body.innerText"))
    if not re.match(r"^\d{4}/\d\d/\d\d$", browser.evaluate("document.getElementById('report_date').textContent")):
        raise RuntimeError("the report's date shows %r" % browser.evaluate("document.getElementById('report_date').textContent"))
    shoot(browser, os.path.join(out, "dom_acd2"))
    print("ok agent group report")


def pages(browser, n, base, out):
    log_in(browser, base)
    status(browser, base, out)
    settings(browser, base, out)
    star_codes(browser, base, out)
    address_book(browser, base, out)
    key_lists(browser, base, out)
    service_flag(browser, base, out)
    extension_tabs(browser, base, out)
    agent_group_report(browser, base, out)


def main():
    base, out = sys.argv[1:3]
    return run_logins([base, out], 2, pages, extra_seconds=60)


if __name__ == "__main__":
    sys.exit(main())
