#!/usr/bin/env python3
"""The account columns that only the configuration file held before, set on their pages by the
domain's administrator in headless Chromium.

  chromium_account_columns.py BASE_URL OUT_DIR

Logs in as 100@localhost (a domain administrator) and sets: on the domain's settings its time
zone and music on hold (chosen from their lists) and the hosts that may receive call events;
on a new hunt group 760 its melody (from the ring tones), recording, night flags and the caller
its members see; on a new agent group 761 its music (from the list), the agents' SOAP address,
the caller shown and, on its further page, its melody; on a new attendant 762 the excluded
numbers, night flags, recording code and extension; on a new service flag 763 the prompt of its
switching; on a new conference room 764 its kind, the name question and the prompt language,
and a booking of the room made on the user pages is then listed on the room's page.
Each page is photographed at 360 and 1,280 pixels. Prints "ok ..." lines (the chosen list
values among them) and exits 0, or prints the failed step and exits 1.
"""
import datetime
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_domain_settings import click_row_link, open_new_account  # noqa: E402
from chromium_forms import type_into  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_personal import log_in, log_in_german  # noqa: E402
from chromium_pages import shoot  # noqa: E402
from chromium_trunks import click, go  # noqa: E402


def choose(browser, element_id, value=None):
    """Selects `value` in the select element (or, without a value, its first option after the empty one) and gives
    the value selected; fails when the element or the option is missing."""
    chosen = browser.evaluate(
        "(function(){var s=document.getElementById(%s); if(!s||s.tagName!=='SELECT')return null;"
        "var v=%s; if(v===null){if(s.options.length<2)return null; v=s.options[1].value;}"
        "for(var i=0;i<s.options.length;i++) if(s.options[i].value===v){s.value=v;return v;}"
        "return null;})()" % (json.dumps(element_id), json.dumps(value)))
    if chosen is None:
        raise RuntimeError("no choice %r in %s: %s" % (value, element_id, browser.evaluate(
            "(document.getElementById(%s)||{}).outerHTML" % json.dumps(element_id))))
    return chosen


def labelled(browser, element_id):
    text = browser.evaluate("(document.querySelector('label[for=\"%s\"]')||{}).textContent"
                            % element_id)
    if not text:
        raise RuntimeError("%s has no label" % element_id)


def save(browser, form, out, name):
    shoot(browser, os.path.join(out, name))
    click(browser, "%s input[name=editaccount]" % form)


def steps(browser, base, out):
    log_in(browser, base, "100@localhost", "pw100")
    go(browser, base, "dom_settings.htm")
    zone = choose(browser, "domains:tz:domain")
    moh = choose(browser, "moh")
    type_into(browser, "event_post_hosts", "127.0.0.1 events.example")
    for field in ("domains:tz:domain", "moh", "event_post_hosts"):
        labelled(browser, field)
    shoot(browser, os.path.join(out, "dom_settings"))
    click(browser, "#settings_form input[name=editdomain]")
    if browser.evaluate("document.getElementById('domains:tz:domain').value") != zone:
        raise RuntimeError("the domain's zone shows %r" % browser.evaluate(
            "document.getElementById('domains:tz:domain').value"))
    print("ok domain zone=%s moh=%s" % (zone, moh))

    open_new_account(browser, base, "hunts", "760", "dom_hunt.htm")
    melody = choose(browser, "hunts:melody")
    choose(browser, "rec", "true")
    type_into(browser, "flag", "night1")
    choose(browser, "from_header", "display")
    save(browser, "#account_form", out, "dom_hunt")
    print("ok hunt melody=%s" % melody)

    open_new_account(browser, base, "acds", "761", "dom_acd.htm")
    acd_moh = choose(browser, "moh")
    type_into(browser, "soap_agent", "http://127.0.0.1:9/agents")
    choose(browser, "from_header", "name")
    save(browser, "#account_form", out, "dom_acd")
    go(browser, base, "dom_acd3.htm")
    acd_melody = choose(browser, "acds:melody")
    save(browser, "#group_form", out, "dom_acd3")
    print("ok agent group moh=%s melody=%s" % (acd_moh, acd_melody))

    open_new_account(browser, base, "attendants", "762", "dom_att.htm")
    type_into(browser, "excluded", "40 41")
    type_into(browser, "flag", "night2")
    type_into(browser, "record_code", "*55")
    type_into(browser, "record_ext", "100")
    save(browser, "#account_form", out, "dom_att")
    print("ok attendant")

    open_new_account(browser, base, "srvflags", "763", "dom_flag.htm")
    click(browser, "#schedule_link")
    choose(browser, "sound", "night")
    save(browser, "#flag_form", out, "dom_srvflag")
    print("ok service flag")

    open_new_account(browser, base, "conferences", "764", "dom_conf.htm")
    choose(browser, "type", "scheduled")
    choose(browser, "intro", "true")
    choose(browser, "language", "en")
    save(browser, "#account_form", out, "dom_conf")
    print("ok conference room")

    # A booking of the room, made by the user 101 on the user pages, is listed on the room's
    # page, in the moderator's time zone (the domain's, set above).
    log_in(browser, base, "101@localhost", "pw101")
    go(browser, base, "usr_conf.htm")
    room = browser.evaluate(
        "(function(){var s=document.querySelector('select[name=room]'); if(!s) return null;"
        "var o=Array.prototype.filter.call(s.options, function(o){return o.textContent.indexOf('764')>=0;})[0];"
        "if(!o) return null; s.value=o.value; return o.value;})()")
    if not room:
        raise RuntimeError("room 764 is not offered for booking: " + browser.evaluate("document.body.innerText"))
    tomorrow = datetime.date.today() + datetime.timedelta(days=1)
    for field, value in (("name", "Quarterly"),
                         ("date", "%d/%d/%d" % (tomorrow.month, tomorrow.day, tomorrow.year)),
                         ("start", "10:00"), ("end", "11:00")):
        type_into(browser, field, value)
    click(browser, "#booking_form input[name=addconf]")
    # The user's cell phones may follow a service flag of the domain, chosen from its flags.
    go(browser, base, "pac_cellphone.htm")
    flag = choose(browser, "cell_night", browser.evaluate(
        "(function(){var s=document.getElementById('cell_night'); return s && s.options.length > 2"
        " ? s.options[2].value : null;})()"))
    click(browser, "#cell_form input[name=editaccount]")
    go(browser, base, "pac_cellphone.htm")
    if browser.evaluate("document.getElementById('cell_night').value") != flag:
        raise RuntimeError("the cell phones' flag shows %r" % browser.evaluate(
            "document.getElementById('cell_night').value"))
    print("ok cell phone flag=%s" % flag)
    log_in(browser, base, "100@localhost", "pw100")
    go(browser, base, "dom_accounts.htm")
    click_row_link(browser, "accounts", "764", "dom_conf.htm")
    listed = browser.evaluate("(document.getElementById('room_bookings')||{}).textContent") or ""
    if "Quarterly" not in listed or " 10:00" not in listed or "101" not in listed:
        raise RuntimeError("the room's bookings read %r" % listed)
    shoot(browser, os.path.join(out, "dom_conf_bookings"))
    print("ok room bookings")

    # The changed pages in German still fit at 360 px.
    log_in_german(browser, base, "100@localhost", "pw100")
    go(browser, base, "dom_settings.htm")
    shoot(browser, os.path.join(out, "dom_settings_de"))
    for kind, name, page in (("hunts", "765", "dom_hunt.htm"), ("acds", "766", "dom_acd.htm"),
                             ("attendants", "767", "dom_att.htm"),
                             ("conferences", "768", "dom_conf.htm")):
        open_new_account(browser, base, kind, name, page)
        shoot(browser, os.path.join(out, page.replace(".htm", "") + "_de"))
    go(browser, base, "dom_acd3.htm")
    shoot(browser, os.path.join(out, "dom_acd3_de"))
    print("ok German")


def main():
    base, out = sys.argv[1:3]
    return run_logins([base], 1, lambda browser, n, b: steps(browser, b, out), extra_seconds=90)


if __name__ == "__main__":
    sys.exit(main())
