#!/usr/bin/env python3
"""Sets an extension's cell phones, recording, rights and further settings, an auto attendant's
welcome and menu and an IVR node's announcement and matching as the domain's administrator in
headless Chromium.

  chromium_domain_extension.py BASE_URL OUT_DIR

Logs in as 100@localhost (a domain administrator) and opens extension 101 from the account
list. On its cell phone tab sets the numbers, the delay and the hunt group flag; on its
recording tab records outside calls and never emergency calls; on its rights tab makes it an
administrator extension that may barge into 102's calls and use every mailbox, and a list of
names holding a line break is refused as a whole; on its last tab sets the codecs, the number
of lines and the registration report, and an overlong mailbox size is refused. Creates the
attendant 720, gives it a second language, a menu entry leading to 101 and switches off its
operator offer; creates the IVR node 730 and gives it announcement files and a rule on the
caller's number; creates the agent group 740, sees an agent name that is no account marked, and sets a later announcement, a key
destination, the recording of its calls and the days callers stay in the address book, and lets 100 record its prompts; creates the calling card 750 with a credit warning and North
American number completion, and the paging group 760 that everybody may page. The list of the
domain's extensions shows 101 with its cell phones. Each page is
photographed at 360 and 1,280 pixels (OUT_DIR/NAME-WIDTH.png) and checked for sideways
overflow. Prints one "ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_domain_settings import click_row_link, open_new_account, set_value  # noqa: E402
from chromium_forms import type_into, value_of, wait_for  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402
from chromium_trunks import click, go, log_in  # noqa: E402


def checked(browser, element_id):
    return browser.evaluate("document.getElementById('%s').checked" % element_id) is True


def expect(browser, values, what):
    for element_id, wanted in values.items():
        shown = value_of(browser, element_id)
        if shown != wanted:
            raise RuntimeError("%s: %s shows %r, wanted %r" % (what, element_id, shown, wanted))


def save(browser, form):
    click(browser, "#%s input[name=editaccount]" % form)


def open_tab(browser, page):
    click(browser, "#extension_tabs a[href='%s']" % page)
    if browser.evaluate("document.getElementById('wrong_type') === null") is not True:
        raise RuntimeError("%s does not show an extension" % page)


def cell_phones(browser, out):
    open_tab(browser, "dom_ext5.htm")
    type_into(browser, "cell_dis", "01701234567 01719876543")
    type_into(browser, "cell_time", "5")
    browser.evaluate("document.getElementById('cell_hunt').checked = true")
    save(browser, "cell_form")
    expect(browser, {"cell_dis": "01701234567 01719876543", "cell_time": "5"}, "cell phones")
    if not checked(browser, "cell_hunt"):
        raise RuntimeError("hunt group flag not kept")
    shoot(browser, os.path.join(out, "dom_ext5"))
    print("ok cell phones")


def recording(browser, out):
    open_tab(browser, "dom_extb.htm")
    set_value(browser, "rec_external", "true")
    set_value(browser, "rec_911", "false")
    save(browser, "recording_form")
    expect(browser, {"rec_external": "true", "rec_911": "false", "rec_internal": ""}, "recording")
    shoot(browser, os.path.join(out, "dom_extb"))
    print("ok recording")


def rights(browser, out):
    open_tab(browser, "dom_exte.htm")
    browser.evaluate("document.getElementById('admin').checked = true")
    type_into(browser, "barge", "102")
    type_into(browser, "mailbox_access", "*")
    save(browser, "rights_form")
    expect(browser, {"barge": "102", "mailbox_access": "*"}, "rights")
    if not checked(browser, "admin"):
        raise RuntimeError("administrator flag not kept")
    shoot(browser, os.path.join(out, "dom_exte"))
    # A text box drops typed line breaks; a hidden field sends them as they are.
    browser.evaluate("document.getElementById('listen').type = 'hidden'")
    set_value(browser, "listen", "102\r\n103")
    save(browser, "rights_form")
    expect(browser, {"listen": "", "barge": "102"}, "rights after a line break")
    said = browser.evaluate("(document.getElementById('form_refused') || {}).textContent || ''")
    if "line break" not in said:
        raise RuntimeError("the refused line break is not said on the page: %r" % said)
    print("ok rights")


def more(browser, out):
    open_tab(browser, "dom_extm.htm")
    type_into(browser, "codecs", "pcmu g722")
    type_into(browser, "lines", "2")
    set_value(browser, "log_register", "email_admin")
    save(browser, "more_form")
    expect(browser, {"codecs": "pcmu g722", "lines": "2", "log_register": "email_admin"}, "more")
    shoot(browser, os.path.join(out, "dom_extm"))
    browser.evaluate("var e=document.getElementById('mb_size');e.removeAttribute('maxlength');"
                     "e.value=new Array(5001).join('9')")
    save(browser, "more_form")
    expect(browser, {"mb_size": "", "lines": "2"}, "more after an overlong value")
    print("ok more settings")


def attendant_menu(browser, base, out):
    open_new_account(browser, base, "attendants", "720", "dom_att.htm")
    click(browser, "#menu_link")
    type_into(browser, "second_lang", "de")
    type_into(browser, "input_1", "1")
    type_into(browser, "prompt_1", "sales")
    type_into(browser, "code_1", "101")
    type_into(browser, "admin", "10*")
    browser.evaluate("document.getElementById('sl').checked = false")
    save(browser, "menu_form")
    expect(browser, {"admin": "10*", "second_lang": "de", "input_1": "1", "prompt_1": "sales", "code_1": "101"}, "menu")
    if checked(browser, "sl") or not checked(browser, "sd"):
        raise RuntimeError("offers not kept")
    shoot(browser, os.path.join(out, "dom_att2"))
    print("ok attendant menu")


def ivr_node(browser, base, out):
    open_new_account(browser, base, "ivrnodes", "730", "dom_ivr.htm")
    click(browser, "#node_link")
    type_into(browser, "wavfile", "node_a.wav node_b.wav")
    type_into(browser, "match_from", "/^0301(.*)/10\\1/")
    save(browser, "node_form")
    expect(browser, {"wavfile": "node_a.wav node_b.wav", "match_from": "/^0301(.*)/10\\1/"}, "node")
    shoot(browser, os.path.join(out, "dom_ivrnode"))
    print("ok ivr node")


def agent_group(browser, base, out):
    open_new_account(browser, base, "acds", "740", "dom_acd.htm")
    # A name that is no account of the domain is marked when the field is left, and the mark
    # goes once the list holds only accounts.
    type_into(browser, "agents", "101 nobody77")
    browser.evaluate("document.getElementById('agents').dispatchEvent(new Event('blur'))")
    wait_for(browser, "/nobody77/.test(document.getElementById('agents_check').textContent)",
             "unknown agent not marked")
    shoot(browser, os.path.join(out, "dom_acd_agents"))
    type_into(browser, "agents", "101 100")
    browser.evaluate("document.getElementById('agents').dispatchEvent(new Event('blur'))")
    wait_for(browser, "document.getElementById('agents_check').textContent === ''",
             "mark of a known agent list stays")
    click(browser, "#more_link")
    type_into(browser, "wavfile5", "later.wav")
    type_into(browser, "key3", "101")
    set_value(browser, "rec", "true")
    type_into(browser, "add_adr", "30")
    save(browser, "group_form")
    expect(browser, {"wavfile5": "later.wav", "key3": "101", "rec": "true", "add_adr": "30"}, "group")
    shoot(browser, os.path.join(out, "dom_acd3"))
    click(browser, "#back_link")
    click(browser, "#prompts_link")
    type_into(browser, "admin", "100")
    save(browser, "prompts_form")
    expect(browser, {"admin": "100"}, "group prompts")
    shoot(browser, os.path.join(out, "dom_acd4"))
    print("ok agent group")


def calling_card(browser, base, out):
    open_new_account(browser, base, "callingcards", "750", "dom_card.htm")
    click(browser, "#dialling_link")
    type_into(browser, "balthres", "5.00")
    set_value(browser, "autodial", "nanpa")
    save(browser, "callcard_form")
    expect(browser, {"balthres": "5.00", "autodial": "nanpa"}, "calling card")
    shoot(browser, os.path.join(out, "dom_callcard"))
    print("ok calling card")


def paging_group(browser, base, out):
    open_new_account(browser, base, "hoots", "760", "dom_hoot.htm")
    click(browser, "#callers_link")
    type_into(browser, "perm", "*")
    save(browser, "ptt_form")
    expect(browser, {"perm": "*"}, "paging group")
    shoot(browser, os.path.join(out, "dom_ptt"))
    print("ok paging group")


def extension_list(browser, base, out):
    go(browser, base, "dom_accounts.htm")
    click(browser, "#extension_list_link")
    listed = browser.evaluate("document.getElementById('extension_list').innerText")
    if "101" not in listed or "01701234567 01719876543" not in listed:
        raise RuntimeError("extension list shows " + listed)
    shoot(browser, os.path.join(out, "dom_acclist"))
    print("ok extension list")


def pages(browser, n, base, out):
    log_in(browser, base)
    go(browser, base, "dom_accounts.htm")
    click_row_link(browser, "accounts", "101", "dom_ext.htm")
    cell_phones(browser, out)
    recording(browser, out)
    rights(browser, out)
    more(browser, out)
    attendant_menu(browser, base, out)
    ivr_node(browser, base, out)
    agent_group(browser, base, out)
    calling_card(browser, base, out)
    paging_group(browser, base, out)
    extension_list(browser, base, out)


def main():
    base, out = sys.argv[1:3]
    return run_logins([base, out], 2, pages, extra_seconds=30)


if __name__ == "__main__":
    sys.exit(main())
