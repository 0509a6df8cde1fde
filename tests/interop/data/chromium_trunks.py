#!/usr/bin/env python3
"""Sets up a trunk and a dial plan as a domain administrator in headless Chromium.

  chromium_trunks.py BASE_URL OUT_DIR MESSAGE_FILE REGISTRAR

Logs in as 100@localhost, creates the registering trunk "carrier" from a provider's usual data
(REGISTRAR as registrar and outbound proxy, a user name and a password, the instance id left
out), waits until the
provider's sipp (whose message trace is MESSAGE_FILE) has seen its REGISTER, clicks the trunk
list's REGISTER link and waits for one more, then creates the dial plan "outbound" with two
rules entered in its rows (0* to the trunk, 110 barred) and makes it the domain's dial plan.
Each page is photographed at 360 and 1,280 pixels (OUT_DIR/NAME-WIDTH.png). Prints one
"ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_forms import text_of, type_into, value_of, wait_for  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402


def registers_seen(path):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if line.startswith("REGISTER sip:"))
    except OSError:
        return 0


def wait_registers(path, count):
    deadline = time.time() + 20
    while registers_seen(path) < count:
        if time.time() > deadline:
            raise RuntimeError("the provider saw %d REGISTER, wanted %d" % (registers_seen(path), count))
        time.sleep(0.1)


def go(browser, base, page):
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/" + page}))


def click(browser, selector):
    browser.load(lambda: browser.evaluate("document.querySelector(%s).click()" % json.dumps(selector)))


def log_in(browser, base):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    wait_for(browser, "document.getElementById('login_button') !== null", "no login form")
    browser.evaluate("document.getElementById('login_account').value = '100@localhost';"
                     "document.getElementById('login_password').value = 'pw100';"
                     "document.getElementById('login_button').click()")
    wait_for(browser, "document.readyState === 'complete' && "
             "(document.getElementById('title') || {}).textContent === 'Domain administrator'",
             "not logged in as domain administrator")
    print("ok logged in")


def trunk(browser, base, out, messages, registrar):
    go(browser, base, "dom_trunks.htm")
    click(browser, "#new_trunk")
    for field, value in (("name", "carrier"), ("reg_registrar", registrar), ("reg_user", "4930123"),
                         ("pass1", "pw-carrier"), ("pass2", "pw-carrier"),
                         ("outbound_proxy", registrar)):
        type_into(browser, field, value)
    browser.evaluate("document.getElementById('type').value = 'register'")
    # The column "use_uuid" says "true" to leave the instance id out of REGISTER: the page must
    # say so too, and the provider then sees no "+sip.instance".
    label = browser.evaluate("(document.querySelector('label[for=use_uuid]') || {}).textContent")
    if not (label or "").startswith("Leave out the instance id"):
        raise RuntimeError("the instance id box reads %r" % label)
    browser.evaluate("var u = document.getElementById('use_uuid');"
                     "if (u.type === 'checkbox') u.checked = true; else u.value = 'true'")
    shoot(browser, os.path.join(out, "trunk_new"))
    click(browser, "#trunk_form input[name=addtrunk]")
    if browser.evaluate("document.getElementById('saved') !== null") is not True:
        raise RuntimeError("trunk not saved: " + browser.evaluate("document.body.innerText"))
    if value_of(browser, "reg_registrar") != registrar:
        raise RuntimeError("the saved trunk shows registrar %r" % value_of(browser, "reg_registrar"))
    if browser.evaluate("document.querySelector('#trunk_form input[name=deletetrunk]') !== null") is not True:
        raise RuntimeError("the saved trunk has no Delete button")
    shoot(browser, os.path.join(out, "trunk_saved"))
    print("ok trunk saved")
    wait_registers(messages, 1)
    print("ok first REGISTER")
    go(browser, base, "dom_trunks.htm")
    shoot(browser, os.path.join(out, "trunks"))
    if "carrier" not in text_of(browser, "trunk_list"):
        raise RuntimeError("the trunk list lacks the trunk: " + text_of(browser, "trunk_list"))
    click(browser, "#trunk_list a[href*='trunkreg=']")
    wait_registers(messages, 2)
    print("ok second REGISTER")


def dial_plan(browser, base, out):
    go(browser, base, "dom_dialplans.htm")
    type_into(browser, "name", "outbound")
    click(browser, "#create_form input[name=adddialplan]")
    if "outbound" not in text_of(browser, "dial_plan_list"):
        raise RuntimeError("no dial plan made: " + browser.evaluate("document.body.innerText"))
    click(browser, "#dial_plan_list a[href*='dialplan=']")
    if text_of(browser, "plan_name") != "outbound":
        raise RuntimeError("not on the dial plan's page: " + browser.evaluate("location.href"))
    carrier = browser.evaluate(
        "Array.prototype.filter.call(document.querySelectorAll('select[name=dpb0] option'),"
        " function(o) { return o.textContent === 'carrier'; })[0].value")
    for rule in ((10, carrier, "0*"), (5, "-", "110")):
        browser.evaluate("document.querySelector('[name=dpa0]').value = %s;"
                         "document.querySelector('[name=dpb0]').value = %s;"
                         "document.querySelector('[name=dpc0]').value = %s"
                         % (json.dumps(str(rule[0])), json.dumps(rule[1]), json.dumps(rule[2])))
        click(browser, "#rules_form input[name=savedial]")
        if browser.evaluate("document.getElementById('saved') !== null") is not True:
            raise RuntimeError("rule not saved: " + browser.evaluate("document.body.innerText"))
    rows = browser.evaluate("document.querySelectorAll('#rules input[name^=dpc]').length")
    if rows != 3:
        raise RuntimeError("the plan shows %r rule rows, wanted 2 and the new one" % rows)
    text = value_of(browser, "csv")
    if "10;carrier;0*;" not in text or "5;-;110;" not in text:
        raise RuntimeError("the text form reads %r" % text)
    shoot(browser, os.path.join(out, "dial_plan"))
    print("ok dial plan " + text.replace("\n", " | "))
    go(browser, base, "dom_dialplans.htm")
    browser.evaluate(
        "var s = document.getElementById('default_dialplan') || document.querySelector('select[name=default_dialplan]');"
        "s.value = Array.prototype.filter.call(s.options, function(o) { return o.textContent === 'outbound'; })[0].value")
    click(browser, "#default_form input[name=editdomain]")
    if browser.evaluate("document.getElementById('default_saved') !== null") is not True:
        raise RuntimeError("the domain's dial plan was not saved")
    shoot(browser, os.path.join(out, "dial_plans"))
    print("ok default plan")


def steps(browser, base, out, messages, registrar):
    log_in(browser, base)
    trunk(browser, base, out, messages, registrar)
    dial_plan(browser, base, out)


def main():
    base, out = sys.argv[1:3]
    return run_logins(sys.argv[3:5], 2, lambda browser, n, *a: steps(browser, base, out, *a),
                      extra_seconds=60)


if __name__ == "__main__":
    sys.exit(main())
