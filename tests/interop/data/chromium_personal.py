#!/usr/bin/env python3
"""The user and personal pages of one extension in headless Chromium.

  chromium_personal.py BASE_URL OUT_DIR lists|settings ACCOUNT PASSWORD

"lists": logs in as ACCOUNT, adds the entry "Zoe Quinn" on the address book entry form, finds
it in the list, follows its edit link, renames it to "Zora" and sees the list show the new
name; books the conference "Weekly review" for tomorrow 10:00 to 11:00 in the first room
offered and sees it in the list of bookings; then the user's lists (own and domain address
book, forged entries, conferences, instant messages), the cell phones, the call history, the
monitor (following a change without a reload, a call button, rooms, the watch list), the queue
page and a message arriving on the open messages page.
"settings": names (one of them markup), do not disturb and the phone password on the settings
page, call forwarding, the mailbox (greeting, PIN, mail delivery), the mail options, each saved
and shown again by the next page; forged posts (rights, CR/LF, an overlong name) that the
server must refuse; the personal settings, do-not-disturb and click-to-dial pages; the pages
again in German. Pages are photographed at 360 and 1,280 pixels (OUT_DIR/NAME-WIDTH.png), and
nothing may stick out of the page box. Prints one "ok ..." line per step and exits 0, or
prints the failed step and exits 1.
"""
import datetime
import json
import os
import sys
import time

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


def log_in(browser, base, account, password, fresh=True):
    if fresh:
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


def user_lists(browser, base, out):
    go(browser, base, "usr_lists.htm")
    for page in ("usr_adrbook.htm", "usr_adrbook2.htm", "usr_conf.htm", "usr_im.htm"):
        if browser.evaluate("document.querySelector('#lists a[href=\"%s\"]') !== null" % page) is not True:
            raise RuntimeError("the lists page does not lead to " + page)
    shoot(browser, os.path.join(out, "usr_lists"))
    go(browser, base, "usr_adrbook.htm")
    if "Zora" not in text_of(browser, "entries"):
        raise RuntimeError("the personal entry is not in the user's book: " + text_of(browser, "entries"))
    click(browser, "#new_entry")
    for field, value in (("first", HOSTILE), ("last", "Lane"), ("number", "+49 30 7654321"),
                         ("cmc", "42")):
        type_into(browser, field, value)
    shoot(browser, os.path.join(out, "usr_adrbook_edit"))
    click(browser, "#adrbook_form input[name=addadrbook]")
    if browser.evaluate("document.getElementById('saved') !== null") is not True:
        raise RuntimeError("entry not saved: " + body(browser))
    go(browser, base, "usr_adrbook.htm")
    entries = text_of(browser, "entries")
    # "New entry" after an edit makes a new entry: the one edited before stays.
    if HOSTILE not in entries or "Lane" not in entries or "42" not in entries or "Zora" not in entries:
        raise RuntimeError("the book reads %r" % entries)
    no_injection(browser, "usr_adrbook.htm")
    shoot(browser, os.path.join(out, "usr_adrbook"))
    # Forged entries: a line break and an overlong name are refused with their notices.
    for fields, notice in (({"first": "A\r\nB"}, "bad_text"), ({"first": "y" * 300}, "too_long")):
        fields.update({"last": "Forged", "number": "123", "adrbook": "0", "type": "personal",
                       "addadrbook": "Save"})
        answer = browser.call("Runtime.evaluate", {
            "expression": "(function (f) { var b = new URLSearchParams(f);"
                          " b.append('form_token', page_form_token());"
                          " return fetch('usr_adrbook_edit.htm', {method: 'POST', body: b,"
                          " credentials: 'same-origin'}).then(function (r) { return r.text(); });"
                          " })(%s)" % json.dumps(fields),
            "awaitPromise": True, "returnByValue": True})["result"]["value"]
        if 'id="%s"' % notice not in answer:
            raise RuntimeError("no %s notice for %r" % (notice, fields["first"][:20]))
    go(browser, base, "usr_adrbook.htm")
    if "Forged" in text_of(browser, "entries"):
        raise RuntimeError("a forged entry was stored")
    go(browser, base, "usr_adrbook2.htm")
    if "Lane" in text_of(browser, "entries"):
        raise RuntimeError("a personal entry is in the domain's book")
    shoot(browser, os.path.join(out, "usr_adrbook2"))
    print("ok user address book")

    go(browser, base, "usr_conf.htm")
    if "Weekly review" not in text_of(browser, "bookings"):
        raise RuntimeError("the booking is not on the user page: " + body(browser))
    shoot(browser, os.path.join(out, "usr_conf"))
    print("ok user conferences")

    for page in ("usr_im.htm", "pac_im.htm"):
        go(browser, base, page)
        type_into(browser, "im_dest", "101 nobody")
        type_into(browser, "im_msg", HOSTILE)
        if str(4096 - len(HOSTILE)) not in text_of(browser, "im_left"):
            raise RuntimeError("characters left: %r" % text_of(browser, "im_left"))
        shoot(browser, os.path.join(out, page.replace(".htm", "")))
        click(browser, "#im_form input[name=sendim]")
        expect(page + " phones reached", text_of(browser, "delivered_count"), "0")
        no_injection(browser, page)
    print("ok messages sent")

    go(browser, base, "pac_cellphone.htm")
    type_into(browser, "cell_dis", "01701234567")
    type_into(browser, "cell_time", "10")
    type_into(browser, "hours_mon", "8:00-12:00 13:00-17:00")
    browser.evaluate("document.getElementById('cell_night').value = 'specify'")
    set_checked(browser, "cell_mwi", True)
    shoot(browser, os.path.join(out, "pac_cellphone"))
    click(browser, "#cell_form input[name=editaccount]")
    go(browser, base, "pac_cellphone.htm")
    for field, value in (("cell_dis", "01701234567"), ("cell_time", "10"),
                         ("hours_mon", "8:00-12:00 13:00-17:00"), ("cell_night", "specify")):
        expect(field, value_of(browser, field), value)
    expect("voicemail calls", checked(browser, "cell_mwi"), True)
    print("ok cell phones saved")


def monitor_and_history(browser, base, out):
    go(browser, base, "usr_callog.htm")
    if browser.evaluate("document.getElementById('call_history') !== null") is not True:
        raise RuntimeError("no call history table: " + body(browser))
    shoot(browser, os.path.join(out, "usr_callog"))
    go(browser, base, "pac_monitor.htm")
    wait_for(browser, "document.querySelector('#monitor_rows tr[data-account=\"101\"]') !== null",
             "the monitor lists no 101")
    expect("own row before", browser.evaluate(
        "document.querySelector('#monitor_rows tr[data-account=\"100\"] td[data-name=dnd]').textContent"), "")
    shoot(browser, os.path.join(out, "pac_monitor"))
    # Do not disturb switched from elsewhere: the open monitor shows it without a reload.
    status = browser.call("Runtime.evaluate", {
        "expression": "fetch('ajax.htm?action=pacdnd&form_token=' + page_form_token(),"
                      " {method: 'POST', credentials: 'same-origin'}).then(function (r) { return r.status; })",
        "awaitPromise": True, "returnByValue": True})["result"]["value"]
    expect("do-not-disturb switch", status, 200)
    wait_for(browser, "document.querySelector('#monitor_rows tr[data-account=\"100\"] "
             "td[data-name=dnd]').textContent === 'On'", "the monitor did not follow")
    print("ok monitor follows")
    # The row's button asks the exchange to call 101 from this account's phone (CSTA).
    browser.evaluate("document.querySelector('#monitor_rows tr[data-account=\"101\"] input.call').click()")
    wait_for(browser, "document.getElementById('csta_status').textContent !== ''", "no call answer")
    print("ok monitor call: " + text_of(browser, "csta_status"))
    wait_for(browser, "document.querySelector('#room_rows tr[data-room=\"300\"]') !== null",
             "the watched conference room is not listed")
    if "Team" not in text_of(browser, "room_rows"):
        raise RuntimeError("the room reads %r" % text_of(browser, "room_rows"))
    print("ok rooms listed")
    type_into(browser, "pacusers", "101")
    click(browser, "#watch_form input[name=editaccount]")
    wait_for(browser, "document.querySelector('#monitor_rows tr[data-account=\"101\"]') !== null",
             "the monitor lists no 101 after the change")
    if browser.evaluate("document.querySelector('#monitor_rows tr[data-account=\"100\"]') === null") is not True:
        raise RuntimeError("the monitor still watches 100")
    print("ok watch list changed")
    go(browser, base, "pac_queue.htm")
    if browser.evaluate("document.getElementById('queue_calls') !== null") is not True:
        raise RuntimeError("no queue table: " + body(browser))
    shoot(browser, os.path.join(out, "pac_queue"))
    print("ok queue page")

    # A message to this account arrives on the open messages page, the console's and the user
    # pages' alike. The page's long poll may not be waiting yet when the first message goes: it
    # is sent again until it shows (a message finds only the waits open when it comes).
    for page, shot, said in (("pac_im.htm", "pac_im_received", "console"),
                             ("usr_im.htm", "usr_im_received", "user page")):
        go(browser, base, page)
        arrived = "(document.getElementById('received').textContent || '').indexOf(%s) >= 0" % json.dumps(HOSTILE)
        for attempt in range(40):
            status = browser.call("Runtime.evaluate", {
                "expression": "fetch('ajax.htm?action=sendim&im_dest=100&im_msg=' +"
                              " encodeURIComponent(%s) + '&form_token=' + page_form_token(),"
                              " {method: 'POST', credentials: 'same-origin'})"
                              ".then(function (r) { return r.status; })" % json.dumps(HOSTILE),
                "awaitPromise": True, "returnByValue": True})["result"]["value"]
            expect(said + " message", status, 200)
            for _ in range(5):
                if browser.evaluate(arrived) is True:
                    break
                time.sleep(0.1)
            if browser.evaluate(arrived) is True:
                break
        if browser.evaluate(arrived) is not True:
            raise RuntimeError("the message did not arrive on %s: %s" % (page, text_of(browser, "received")))
        no_injection(browser, page)
        shoot(browser, os.path.join(out, shot))
        print("ok %s message received" % said)


GERMAN_TITLES = [("usr_settings.htm", "Meine Einstellungen"), ("usr_redirection.htm", "Rufumleitung"),
                 ("usr_email.htm", "E-Mail"), ("usr_mailbox.htm", "Sprachnachrichten"),
                 ("usr_lists.htm", "Listen"), ("usr_adrbook.htm", "Mein Adressbuch"),
                 ("usr_adrbook2.htm", "Adressbuch der Domäne"), ("usr_callog.htm", "Anrufhistorie"),
                 ("usr_conf.htm", "Konferenzen"), ("usr_im.htm", "Sofortnachricht"),
                 ("pac_settings.htm", "Meine Einstellungen"), ("pac_dnd.htm", "Nicht stören"),
                 ("pac_cellphone.htm", "Mobiltelefone"), ("pac_im.htm", "Sofortnachricht"),
                 ("pac_monitor.htm", "Monitor"), ("pac_queue.htm", "Warteschlange der Agentengruppe")]


def log_in_german(browser, base, account, password):
    """A new session whose login page was switched to German before logging in."""
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    wait_for(browser, "document.getElementById('lang_de') !== null", "no German link")
    browser.load(lambda: browser.evaluate("document.getElementById('lang_de').click()"))
    log_in(browser, base, account, password, fresh=False)


def in_german(browser, base, out, account, password):
    # The same pages in German: every title from the dictionary, and the longer words still
    # fit at 360 px.
    log_in_german(browser, base, account, password)
    for page, title in GERMAN_TITLES:
        go(browser, base, page)
        expect(page + " in German", text_of(browser, "title"), title)
        if browser.evaluate("document.documentElement.lang") != "de":
            raise RuntimeError(page + " is not marked German")
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 360, "height": 800, "deviceScaleFactor": 1, "mobile": True})
        wide = browser.evaluate("document.documentElement.scrollWidth")
        sticking = browser.evaluate(STICKING_OUT)
        browser.call("Emulation.clearDeviceMetricsOverride")
        if wide > 360 or sticking:
            raise RuntimeError("%s in German is %d px wide at 360 px: %s" % (page, wide, sticking))
    go(browser, base, "pac_cellphone.htm")
    shoot(browser, os.path.join(out, "de-pac_cellphone"))
    print("ok pages in German")


def lists_steps(browser, base, out, account, password):
    log_in(browser, base, account, password)
    address_book(browser, base, out)
    conference(browser, base, out)
    user_lists(browser, base, out)
    monitor_and_history(browser, base, out)


def settings_steps(browser, base, out, account, password):
    log_in(browser, base, account, password)
    own_settings(browser, base, out)
    forged_posts(browser, base)
    personal_settings(browser, base, out)
    in_german(browser, base, out, account, password)


def main():
    base, out, mode = sys.argv[1:4]
    steps = lists_steps if mode == "lists" else settings_steps
    return run_logins(sys.argv[4:6], 2, lambda browser, n, *a: steps(browser, base, out, *a),
                      extra_seconds=60)


if __name__ == "__main__":
    sys.exit(main())
