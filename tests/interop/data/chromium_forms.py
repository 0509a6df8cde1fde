#!/usr/bin/env python3
"""Drives the administrator's forms in headless Chromium against a running daemon.

  chromium_forms.py BASE_URL OUT_DIR SYSTEM_NAME PASSWORD DOMAIN ALIAS

Logs in as "admin" without a password, saves SYSTEM_NAME on the system settings page by
keyboard alone (typing into the field and pressing Enter), reloads the page and reads the value
back on a new visit, creates DOMAIN with the further name ALIAS on the domain creation page, tries a name that
is not a domain name, sets the administrator password PASSWORD in its own form, logs out and
logs in again with it. Each page is photographed at 360 and 1,280 pixels (OUT_DIR/NAME-WIDTH.png).
Prints one "ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402


def press_enter(browser):
    for kind in ("keyDown", "keyUp"):
        browser.call("Input.dispatchKeyEvent", {"type": kind, "key": "Enter", "code": "Enter",
                                                "windowsVirtualKeyCode": 13, "text": "\r"})


def type_into(browser, element_id, text):
    browser.evaluate("document.getElementById(%s).focus(); document.getElementById(%s).select()"
                     % (json.dumps(element_id), json.dumps(element_id)))
    browser.call("Input.insertText", {"text": text})


def value_of(browser, element_id):
    return browser.evaluate("(document.getElementById(%s) || {}).value" % json.dumps(element_id))


def text_of(browser, element_id):
    return browser.evaluate("(document.getElementById(%s) || {}).textContent" % json.dumps(element_id))


def wait_for(browser, expression, what):
    # The login answers pause before their redirect; a load event of the page before may still
    # be on its way. So the page is watched until it shows what it should, for up to 20 s.
    deadline = time.time() + 20
    while browser.evaluate(expression) is not True:
        if time.time() > deadline:
            raise RuntimeError("%s: at %s" % (what, browser.evaluate("location.href")))
        time.sleep(0.1)


def log_in(browser, base, password):
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/login.htm"}))
    wait_for(browser, "document.getElementById('login_button') !== null", "no login form")
    browser.evaluate("document.getElementById('login_account').value = 'admin';"
                     "document.getElementById('login_password').value = %s;"
                     "document.getElementById('login_button').click()" % json.dumps(password))
    wait_for(browser, "document.readyState === 'complete' && "
             "(document.getElementById('title') || {}).textContent === 'Administrator'",
             "not logged in")


def forms(browser, n, base, out, system_name, password, domain, alias):
    browser.call("Network.clearBrowserCookies")
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/"}))
    log_in(browser, base, "")
    print("ok logged in")

    browser.load(lambda: browser.evaluate("document.getElementById('settings_link').click()"))
    if browser.evaluate("location.pathname") != "/reg_settings.htm":
        raise RuntimeError("settings link went to " + browser.evaluate("location.href"))
    shoot(browser, os.path.join(out, "settings"))
    type_into(browser, "sys_name", system_name)
    browser.load(lambda: press_enter(browser))
    # A new visit, not a reload: a reload would refill the fields from the browser's own memory.
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/reg_settings.htm"}))
    if value_of(browser, "sys_name") != system_name:
        raise RuntimeError("system name after reload: %r" % value_of(browser, "sys_name"))
    print("ok saved " + value_of(browser, "sys_name"))

    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/reg_create_domain.htm"}))
    type_into(browser, "primary_name", domain)
    type_into(browser, "alias_name", alias)
    browser.load(lambda: browser.evaluate(
        "document.querySelector('#domain_form input[name=adddomain]').click()"))
    if text_of(browser, "created_name") != domain:
        raise RuntimeError("no domain created: " + browser.evaluate("document.body.innerText"))
    shoot(browser, os.path.join(out, "domain_created"))
    print("ok created " + text_of(browser, "created_name"))
    # The message is shown once.
    browser.load(lambda: browser.call("Page.reload"))
    if browser.evaluate("document.getElementById('created') !== null"):
        raise RuntimeError("the created message came back on reload")
    type_into(browser, "primary_name", "../etc")
    browser.load(lambda: press_enter(browser))
    if browser.evaluate("document.getElementById('bad_name') !== null") is not True:
        raise RuntimeError("a bad name was not refused")
    if value_of(browser, "primary_name") != "../etc":
        raise RuntimeError("the refused name is not shown again")
    shoot(browser, os.path.join(out, "domain_refused"))
    print("ok refused ../etc")

    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/reg_settings.htm"}))
    type_into(browser, "pw_pass1", password)
    type_into(browser, "pw_pass2", password + "x")
    # A pair that differs is stopped in the page.
    browser.evaluate("window.alert = function(t) { window.last_alert = t; }")
    browser.evaluate("document.querySelector('#password_form input[type=submit]').click()")
    if not browser.evaluate("window.last_alert"):
        raise RuntimeError("a differing pair went out")
    type_into(browser, "pw_pass2", password)
    browser.load(lambda: press_enter(browser))
    browser.load(lambda: browser.evaluate("document.getElementById('logout').click()"))
    log_in(browser, base, password)
    print("ok password")


def main():
    base, out = sys.argv[1:3]
    return run_logins(sys.argv[3:], 4, lambda browser, n, *a: forms(browser, n, base, out, *a),
                      extra_seconds=60)


if __name__ == "__main__":
    sys.exit(main())
