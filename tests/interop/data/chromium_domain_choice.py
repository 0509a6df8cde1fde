#!/usr/bin/env python3
"""The administrator's domain on the first day, in headless Chromium.

  chromium_domain_choice.py BASE_URL DOMAINS

Loads the login page, which must say where the first passwords are, and logs in as "admin"
(no password in this configuration). With DOMAINS 1 the "Domain" pages work at once: creating
extension 5002 on the account creation page says "Created". With more domains none is chosen
yet: creating 5003 is refused with a message next to the button; after the domain is chosen on
the Domains page (its "gotodomain" link), 5004 is created. Prints one "ok ..." line per step and
exits 0, or prints the failed step and exits 1.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_forms import type_into, wait_for  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_trunks import click, go  # noqa: E402


def admin_log_in(browser, base):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    wait_for(browser, "document.getElementById('login_button') !== null", "no login form")
    hint = browser.evaluate("(document.getElementById('first_password') || {}).textContent || ''")
    if "Administrator admin: password" not in hint or "Log page" not in hint:
        raise RuntimeError("the login page does not say where the first password is: %r" % hint)
    print("ok login page names the first password")
    browser.evaluate("document.getElementById('login_account').value = 'admin';"
                     "document.getElementById('login_password').value = '';"
                     "document.getElementById('login_button').click()")
    wait_for(browser, "document.readyState === 'complete' && "
             "document.getElementById('login_button') === null", "admin not logged in")


def create(browser, base, name):
    go(browser, base, "dom_addacc.htm")
    browser.evaluate("document.getElementById('type').value = 'extensions'")
    type_into(browser, "account_names", name)
    click(browser, "#list_form input[name=addacc]")
    created = browser.evaluate("(document.getElementById('created_name') || {}).textContent || ''")
    refused = browser.evaluate("(document.getElementById('form_refused') || {}).textContent || ''")
    return created, refused


def steps(browser, base, domains):
    admin_log_in(browser, base)
    if domains == "1":
        created, refused = create(browser, base, "5002")
        if browser.evaluate("document.getElementById('choose_domain') === null") is not True:
            raise RuntimeError("the domain pages ask for a domain although there is one")
        if "5002" not in created or refused:
            raise RuntimeError("5002 not created with one domain: %r %r" % (created, refused))
        print("ok one domain chosen at login")
        return
    go(browser, base, "dom_accounts.htm")
    asks = browser.evaluate("(document.getElementById('choose_domain') || {}).textContent || ''")
    if "Domains page" not in asks:
        raise RuntimeError("the domain pages do not ask for a domain: %r" % asks)
    print("ok the domain pages ask for a domain")
    created, refused = create(browser, base, "5003")
    if created or "choose a domain" not in refused:
        raise RuntimeError("5003 without a domain: created %r, message %r" % (created, refused))
    print("ok refused without a domain, and said so")
    go(browser, base, "reg_domains.htm")
    link = browser.evaluate("(function(){var a=document.querySelector('a[href*=\"gotodomain=\"]');"
                            "if(!a)return false;a.id='choose';return true;})()")
    if link is not True:
        raise RuntimeError("no domain link on the Domains page")
    click(browser, "#choose")
    created, refused = create(browser, base, "5004")
    if "5004" not in created or refused:
        raise RuntimeError("5004 not created after choosing: %r %r" % (created, refused))
    print("ok created once a domain is chosen")


def main():
    base, domains = sys.argv[1:3]
    return run_logins([base, domains], 2, lambda browser, n, *a: steps(browser, *a))


if __name__ == "__main__":
    sys.exit(main())
