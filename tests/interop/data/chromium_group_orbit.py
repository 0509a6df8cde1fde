#!/usr/bin/env python3
"""An agent group's live agents page, a park orbit and the suggestions while typing, as the
domain's administrator in headless Chromium.

  chromium_group_orbit.py BASE_URL OUT_DIR

Logs in as 100@localhost (a domain administrator). Creates the agent group 740 and fills its
agent list from the suggestions under the field (by a click, then by the arrow key and Enter);
its agents page then shows both agents and the counters of the day from the server's live
answer. Makes extension 101 a park orbit on its "Park" tab with a list of orbits to park on,
sees it free in the domain's orbit list, gives it a display name holding markup (shown as
text), saves its general tab (it stays an orbit), and a forged mailbox state is refused. Then
logs in as 101, a user: the live answer of the group is not theirs, a forged post that would
unmake the orbit is refused, as the group's manager the queue page shows the agents live, and
the forwarding fields suggest the domain's extensions. Last, the two pages in German as 100. Each page is
photographed at 360 and 1,280 pixels (OUT_DIR/NAME-WIDTH.png) and checked for sideways
overflow. Prints one "ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_domain_settings import MARKUP, click_row_link, no_injected_image, open_new_account  # noqa: E402
from chromium_forms import text_of, type_into, value_of, wait_for  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_personal import log_in, log_in_german, shoot  # noqa: E402
from chromium_trunks import click, go  # noqa: E402


def expect(what, got, wanted):
    if got != wanted:
        raise RuntimeError("%s: %r, wanted %r" % (what, got, wanted))


def key(browser, name, code):
    for kind in ("keyDown", "keyUp"):
        browser.call("Input.dispatchKeyEvent", {"type": kind, "key": name, "code": name,
                                                "windowsVirtualKeyCode": code})


def suggestions(browser, field):
    return browser.evaluate("Array.prototype.map.call(document.querySelectorAll('#%s_suggestions li'),"
                            " function (e) { return e.getAttribute('data-name'); })" % field)


def wait_suggested(browser, field, names):
    wait_for(browser, "(function () { var l = document.querySelectorAll('#%s_suggestions li');"
             " var n = Array.prototype.map.call(l, function (e) { return e.getAttribute('data-name'); });"
             " return %s.every(function (x) { return n.indexOf(x) >= 0; }); })()" % (field, json.dumps(names)),
             "suggestions of %s: %r" % (field, suggestions(browser, field)))


def post(browser, page, fields):
    """Posts the fields with the page's form token as the edit form would; gives the status."""
    return browser.call("Runtime.evaluate", {
        "expression": "(function (f) { var b = new URLSearchParams(f);"
                      " b.append('form_token', page_form_token()); b.append('editaccount', 'Save');"
                      " return fetch(%s, {method: 'POST', body: b, credentials: 'same-origin'})"
                      ".then(function (r) { return r.status; }); })(%s)" % (json.dumps(page), json.dumps(fields)),
        "awaitPromise": True, "returnByValue": True})["result"]["value"]


def live_answer(browser):
    return browser.call("Runtime.evaluate", {
        "expression": "fetch('ajax.htm?action=acd_agents', {credentials: 'same-origin'})"
                      ".then(function (r) { return r.text(); })",
        "awaitPromise": True, "returnByValue": True})["result"]["value"]


def add_extensions(browser, base, names):
    go(browser, base, "dom_addacc.htm")
    browser.evaluate("document.getElementById('type').value = 'extensions'")
    type_into(browser, "account_names", names)
    click(browser, "#list_form input[name=addacc]")


def agent_group(browser, base, out):
    add_extensions(browser, base, "201 202 anna.b")
    open_new_account(browser, base, "acds", "740", "dom_acd.htm")
    type_into(browser, "agents", "20")
    wait_suggested(browser, "agents", ["201", "202"])
    shoot(browser, os.path.join(out, "dom_acd_suggest"))
    browser.evaluate("document.querySelector('#agents_suggestions li[data-name=\"202\"]')"
                     ".dispatchEvent(new MouseEvent('mousedown', {bubbles: true, cancelable: true}))")
    expect("agents after a click", value_of(browser, "agents"), "202")
    browser.evaluate("var f = document.getElementById('agents'); f.focus();"
                     " f.setSelectionRange(f.value.length, f.value.length)")
    browser.call("Input.insertText", {"text": " an"})
    wait_suggested(browser, "agents", ["anna.b"])
    key(browser, "ArrowDown", 40)
    key(browser, "Enter", 13)
    expect("agents after the arrow key", value_of(browser, "agents"), "202 anna.b")
    if browser.evaluate("document.getElementById('agents_suggestions').style.display") != "none":
        raise RuntimeError("the suggestions stay open after a choice")
    # A prefix that names nothing shows no list; nor does a label that is no name ("Extension
    # 100" of the default accounts).
    for typed in ("zz", "10"):
        type_into(browser, "escagents", typed)
        wait_for(browser, "document.getElementById('escagents').getAttribute('data-answered') === %s"
                 % json.dumps(typed), "no answer for " + typed)
        expect("suggestions of " + typed, suggestions(browser, "escagents"), [])
    type_into(browser, "agents", "101 100")
    type_into(browser, "escagents", "")
    type_into(browser, "manager", "101")
    click(browser, "input[name=editaccount]")
    expect("agents saved", value_of(browser, "agents"), "101 100")
    click(browser, "#prompts_link")
    wait_for(browser, "document.getElementById('live_agents').getAttribute('data-loaded') === '1'",
             "the live answer was not drawn")
    rows = text_of(browser, "live_agent_rows")
    for agent in ("100", "101"):
        if agent not in rows:
            raise RuntimeError("the live rows lack %s: %r; the answer: %s" % (agent, rows, live_answer(browser)))
    for cell in ("live_hangup_waiting", "live_redirect_ringing", "live_user_interaction"):
        if not text_of(browser, cell).isdigit():
            raise RuntimeError("%s shows %r" % (cell, text_of(browser, cell)))
    if not text_of(browser, "agents_updated")[:2].isdigit():
        raise RuntimeError("no time of renewal: %r" % text_of(browser, "agents_updated"))
    shoot(browser, os.path.join(out, "dom_acd4_live"))
    print("ok agent group live")


def orbit(browser, base, out):
    go(browser, base, "dom_accounts.htm")
    click_row_link(browser, "accounts", "101", "dom_ext.htm")
    click(browser, "#extension_tabs a[href='dom_orbit.htm']")
    expect("orbit list before", text_of(browser, "orbit_none") is not None, True)
    browser.evaluate("document.getElementById('mb_enable').value = 'orbit'")
    type_into(browser, "orbits", "20")
    wait_suggested(browser, "orbits", ["201", "202"])
    type_into(browser, "orbits", "101 100")
    click(browser, "#orbit_form input[name=editaccount]")
    expect("orbit switch", value_of(browser, "mb_enable"), "orbit")
    expect("orbits", value_of(browser, "orbits"), "101 100")
    listed = text_of(browser, "orbit_list")
    if "101" not in listed or "free" not in listed:
        raise RuntimeError("the orbit list shows %r" % listed)
    expect("parked calls", text_of(browser, "parked_calls").count("No call is parked here."), 1)
    shoot(browser, os.path.join(out, "dom_orbit"))
    # 101 sees the group's queue on its own pages.
    click(browser, "#extension_tabs a[href='dom_exte.htm']")
    type_into(browser, "showacd", "740")
    click(browser, "input[name=editaccount]")
    expect("queues seen", value_of(browser, "showacd"), "740")
    # The general tab of an orbit: no mailbox box that would clear it, and saving keeps it.
    click(browser, "#extension_tabs a[href='dom_ext.htm']")
    if browser.evaluate("document.getElementById('mb_enable') === null && "
                        "document.getElementById('orbit_note') !== null") is not True:
        raise RuntimeError("the general tab of an orbit shows a mailbox box")
    type_into(browser, "display_name", MARKUP)
    browser.evaluate("document.getElementById('dnd').checked = true")
    click(browser, "input[name=editaccount]")
    # The account list marks the extension's do-not-disturb with an image that is there.
    go(browser, base, "dom_accounts.htm")
    wait_for(browser, "document.querySelector('img[src=\"img/dnd.gif\"]') !== null && "
             "Array.prototype.every.call(document.images, function (i) {"
             " return i.complete && i.naturalWidth > 0; })", "an image of the account list is missing")
    click_row_link(browser, "accounts", "101", "dom_ext.htm")
    click(browser, "#extension_tabs a[href='dom_orbit.htm']")
    expect("orbit after the general tab", value_of(browser, "mb_enable"), "orbit")
    if MARKUP not in text_of(browser, "orbit_list"):
        raise RuntimeError("the display name shows as %r" % text_of(browser, "orbit_list"))
    no_injected_image(browser, "the orbit list")
    expect("forged mailbox state", post(browser, "dom_orbit.htm", {"mb_enable": "voicemail\r\nx"}), 200)
    expect("forged mailbox state", post(browser, "dom_orbit.htm", {"mb_enable": "bogus"}), 200)
    go(browser, base, "dom_orbit.htm")
    expect("orbit after forged states", value_of(browser, "mb_enable"), "orbit")
    print("ok park orbit")


def as_user(browser, base, out):
    log_in(browser, base, "101@localhost", "pw101")
    if "<Agents>" in live_answer(browser):
        raise RuntimeError("a user got the group's live answer")
    for fields in ({"mb_enable": "false"}, {"check_hint": "false mb_enable"}, {"mb_enable": "true"}):
        expect("user post %r" % fields, post(browser, "usr_settings.htm", fields), 200)
    # As the group's manager, the user's queue page shows the agents live.
    go(browser, base, "usr_acd.htm")
    click(browser, "a[href*='sq=740']")
    wait_for(browser, "document.getElementById('live_section').className === '' && "
             "/100/.test(document.getElementById('live_agent_rows').textContent)",
             "the manager's queue page shows no agents")
    shoot(browser, os.path.join(out, "usr_acd_live"))
    # A user's forwarding fields suggest the domain's extensions too.
    go(browser, base, "usr_redirection.htm")
    type_into(browser, "cfb", "20")
    wait_suggested(browser, "cfb", ["201", "202"])
    shoot(browser, os.path.join(out, "usr_redirection_suggest"))
    print("ok user refused")


GERMAN = [("dom_orbit.htm", "Parkplatz von"), ("dom_acd4.htm", "Agenten und Ansagen der Gruppe")]


def in_german(browser, base, out):
    log_in_german(browser, base, "100@localhost", "pw100")
    go(browser, base, "dom_accounts.htm")
    click_row_link(browser, "accounts", "101", "dom_ext.htm")
    click(browser, "#extension_tabs a[href='dom_orbit.htm']")
    expect("German orbit title", text_of(browser, "title").startswith(GERMAN[0][1] + " "), True)
    if "frei" not in text_of(browser, "orbit_list"):
        raise RuntimeError("the German orbit list shows %r" % text_of(browser, "orbit_list"))
    shoot(browser, os.path.join(out, "de-dom_orbit"))
    go(browser, base, "dom_accounts.htm")
    click_row_link(browser, "accounts", "740", "dom_acd.htm")
    click(browser, "#prompts_link")
    expect("German group title", text_of(browser, "title").startswith(GERMAN[1][1] + " "), True)
    wait_for(browser, "document.getElementById('live_agents').getAttribute('data-loaded') === '1'",
             "the German live answer was not drawn")
    shoot(browser, os.path.join(out, "de-dom_acd4"))
    for label in browser.evaluate("Array.prototype.map.call(document.querySelectorAll('th, label, legend, h2'),"
                                  " function (e) { return e.textContent; })"):
        if not label.strip() or "_" in label or "{" in label:
            raise RuntimeError("a German label reads %r" % label)
    print("ok pages in German")


def pages(browser, n, base, out):
    log_in(browser, base, "100@localhost", "pw100")
    agent_group(browser, base, out)
    orbit(browser, base, out)
    as_user(browser, base, out)
    in_german(browser, base, out)


def main():
    base, out = sys.argv[1:3]
    return run_logins([base, out], 2, pages, extra_seconds=30)


if __name__ == "__main__":
    sys.exit(main())
