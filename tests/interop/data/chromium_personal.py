#!/usr/bin/env python3
"""Keeps an address book and books a conference on the personal pages in headless Chromium.

  chromium_personal.py BASE_URL OUT_DIR ACCOUNT PASSWORD

Logs in as ACCOUNT, adds the entry "Zoe Quinn" on the address book entry form, finds it in the
list, follows its edit link, renames it to "Zora" and sees the list show the new name; then
books the conference "Weekly review" for tomorrow 10:00 to 11:00 in the first room offered and
sees it in the list of bookings. Then the account's own settings: names (one of them markup),
do not disturb and the phone password on the settings page, call forwarding, the mailbox
(greeting, PIN, mail delivery), the mail options, each saved and shown again by the next page;
forged posts (rights, CR/LF, an overlong name, another dial plan) that the server must refuse;
the personal settings, do-not-disturb and click-to-dial pages. Each page is photographed at 360 and 1,280 pixels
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
from chromium_pages import shoot as shoot_page  # noqa: E402
from chromium_trunks import click, go  # noqa: E402


# Elements whose right edge passes the page box (the scrolled tables may, inside their box).
STICKING_OUT = """(function () {
  var page = document.querySelector('div.page'), out = [];
  if (!page) return ['no page box'];
  var right = page.getBoundingClientRect().right + 1;
  var all = page.getElementsByTagName('*');
  for (var i = 0; i < all.length; i++) {
    if (all[i].closest('div.scroll, .wide, .hidden')) continue;
    var r = all[i].getBoundingClientRect();
    if (r.width > 0 && r.right > right) out.push(all[i].tagName + '#' + all[i].id + ' ' + Math.round(r.right));
  }
  return out;
})()"""


def shoot(browser, path_stem):
    # Photographs at 360 and 1,280 px; at each width nothing may leave the page box.
    for width in (360, 1280):
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": width, "height": 800, "deviceScaleFactor": 1, "mobile": width < 500})
        out = browser.evaluate(STICKING_OUT)
        if out:
            raise RuntimeError("%s at %d px: %s stick out" % (path_stem, width, ", ".join(out[:5])))
    shoot_page(browser, path_stem)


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


HOSTILE = "<img src=x id=injected>\"Q' & R"


def checked(browser, element_id):
    return browser.evaluate("!!(document.getElementById(%s) || {}).checked" % json.dumps(element_id))


def set_checked(browser, element_id, on):
    if checked(browser, element_id) != on:
        browser.evaluate("document.getElementById(%s).click()" % json.dumps(element_id))


def expect(what, got, wanted):
    if got != wanted:
        raise RuntimeError("%s: %r, not %r" % (what, got, wanted))


def no_injection(browser, page):
    if browser.evaluate("document.getElementById('injected') !== null") is not False:
        raise RuntimeError(page + " carries the injected element")


def own_settings(browser, base, out):
    go(browser, base, "usr_settings.htm")
    expect("settings title", text_of(browser, "title"), "My settings")
    type_into(browser, "first_name", "Ann")
    type_into(browser, "display_name", HOSTILE)
    set_checked(browser, "dnd", True)
    type_into(browser, "pw1", "new-secret-100")
    type_into(browser, "pw2", "new-secret-100")
    shoot(browser, os.path.join(out, "usr_settings"))
    click(browser, "#settings_form input[name=editaccount]")
    go(browser, base, "usr_settings.htm")
    expect("first name", value_of(browser, "first_name"), "Ann")
    expect("last name", value_of(browser, "display_name"), HOSTILE)
    expect("do not disturb", checked(browser, "dnd"), True)
    no_injection(browser, "usr_settings.htm")
    print("ok settings saved")

    go(browser, base, "usr_redirection.htm")
    for field, value in (("cfa", ""), ("cfb", "101"), ("cfn", "5551234"), ("cfn_timeout", "25")):
        type_into(browser, field, value)
    shoot(browser, os.path.join(out, "usr_redirection"))
    click(browser, "#redirection_form input[name=editaccount]")
    go(browser, base, "usr_redirection.htm")
    for field, value in (("cfb", "101"), ("cfn", "5551234"), ("cfn_timeout", "25")):
        expect(field, value_of(browser, field), value)
    print("ok forwarding saved")

    go(browser, base, "usr_mailbox.htm")
    greeting = browser.evaluate("document.getElementById('personal').options[1].value")
    browser.evaluate("document.getElementById('personal').value = %s;"
                     "document.getElementById('email_vmail').value = 'attach';"
                     "document.getElementById('vmail_option').value = 'read'" % json.dumps(greeting))
    set_checked(browser, "mb_enable", True)
    type_into(browser, "pin1", "4321")
    type_into(browser, "pin2", "4321")
    shoot(browser, os.path.join(out, "usr_mailbox"))
    click(browser, "#mailbox_form input[name=editaccount]")
    go(browser, base, "usr_mailbox.htm")
    expect("greeting", value_of(browser, "personal"), greeting)
    expect("mail delivery", value_of(browser, "email_vmail"), "attach")
    expect("after the mail", value_of(browser, "vmail_option"), "read")
    print("ok mailbox saved " + greeting)

    go(browser, base, "usr_email.htm")
    type_into(browser, "email_address", "ann@example.com")
    set_checked(browser, "email_missed", False)
    set_checked(browser, "email_all", True)
    shoot(browser, os.path.join(out, "usr_email"))
    click(browser, "#email_form input[name=editaccount]")
    go(browser, base, "usr_email.htm")
    expect("mail address", value_of(browser, "email_address"), "ann@example.com")
    expect("missed-call mails", checked(browser, "email_missed"), False)
    expect("mails of every call", checked(browser, "email_all"), True)
    print("ok mail options saved")


def forged_posts(browser, base):
    # What a page of this site could post if someone wrote it by hand: each must leave the row
    # as it was (the test reads the row file afterwards).
    forged = [{"admin": "true"}, {"display_name": "Bob\r\nVia: forged"},
              {"display_name": "x" * 5000}, {"mailbox_access": "*"},
              {"personal": "/etc/passwd"}, {"alias_hint": "names", "names": "100 boss"}]
    for fields in forged:
        answer = browser.call("Runtime.evaluate", {
            "expression": "(function (f) { var b = new URLSearchParams(f);"
                          " b.append('form_token', page_form_token()); b.append('editaccount', 'Save');"
                          " return fetch('usr_settings.htm', {method: 'POST', body: b,"
                          " credentials: 'same-origin'}).then(function (r) { return r.status; });"
                          " })(%s)" % json.dumps(fields),
            "awaitPromise": True, "returnByValue": True})["result"]["value"]
        expect("answer to %s" % list(fields), answer, 200)
    go(browser, base, "usr_settings.htm")
    expect("last name after forged posts", value_of(browser, "display_name"), HOSTILE)
    print("ok forged posts refused")


def personal_settings(browser, base, out):
    go(browser, base, "pac_settings.htm")
    expect("personal settings title", text_of(browser, "title"), "My settings")
    expect("forwarding shown", value_of(browser, "cfn"), "5551234")
    no_injection(browser, "pac_settings.htm")
    type_into(browser, "first_name", "Anna")
    shoot(browser, os.path.join(out, "pac_settings"))
    click(browser, "#settings_form input[name=editaccount]")
    go(browser, base, "pac_settings.htm")
    expect("first name", value_of(browser, "first_name"), "Anna")
    print("ok personal settings saved")

    go(browser, base, "pac_dnd.htm")
    expect("do not disturb state", text_of(browser, "dnd_state"), "Your phones do not ring now.")
    set_checked(browser, "dnd", False)
    expect("state after the click", text_of(browser, "dnd_state"), "Your phones ring.")
    shoot(browser, os.path.join(out, "pac_dnd"))
    click(browser, "#dnd_form input[name=editaccount]")
    go(browser, base, "pac_dnd.htm")
    expect("do not disturb after saving", checked(browser, "dnd"), False)
    expect("state after saving", text_of(browser, "dnd_state"), "Your phones ring.")
    print("ok do not disturb switched off")

    token = browser.evaluate("page_form_token()")
    go(browser, base, "pac_remote_call.htm?dest=101&form_token=" + token)
    if browser.evaluate("document.getElementById('ringing') !== null && "
                        "document.getElementById('logout') !== null") is not True:
        raise RuntimeError("click to dial answered: " + body(browser))
    shoot(browser, os.path.join(out, "pac_remote_call"))
    print("ok click to dial")


def steps(browser, base, out, account, password):
    log_in(browser, base, account, password)
    address_book(browser, base, out)
    conference(browser, base, out)
    own_settings(browser, base, out)
    forged_posts(browser, base)
    personal_settings(browser, base, out)


def main():
    base, out = sys.argv[1:3]
    return run_logins(sys.argv[3:5], 2, lambda browser, n, *a: steps(browser, base, out, *a),
                      extra_seconds=30)


if __name__ == "__main__":
    sys.exit(main())
