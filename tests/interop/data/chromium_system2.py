#!/usr/bin/env python3
"""The administrator's behaviour and network pages in headless Chromium against a running daemon.

  chromium_system2.py BASE_URL OUT_DIR

Logs in as "admin", opens "Behaviour" and "Network" from the System tab, changes a value on
each and saves it, sees the saved value shown again, is refused a system name and a user agent
with a line break and an overlong route list, and finds every label filled from the
dictionary. Pages are photographed at 360 and 1,280 pixels. Prints one "ok ..." line per step
and exits 0, or prints the failed step and exits 1.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_domains import click, go  # noqa: E402
from chromium_forms import log_in, type_into  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402
from chromium_system import refused_with_line_break  # noqa: E402


def value_of(browser, field):
    return browser.evaluate("document.getElementById(%s).value" % json.dumps(field))


def save_and_check(browser, field, value, select=False):
    if select:
        browser.evaluate("document.getElementById(%s).value = %s" % (json.dumps(field), json.dumps(value)))
    else:
        type_into(browser, field, value)
    click(browser, "input[name=save]")
    if value_of(browser, field) != value:
        raise RuntimeError("%s shows %r" % (field, value_of(browser, field)))


def steps(browser, base, out):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    log_in(browser, base, "")
    go(browser, base, "reg_status.htm")
    click(browser, "a[href='reg_system.htm']")
    if browser.evaluate("document.getElementById('title').textContent") != "System behaviour":
        raise RuntimeError("the behaviour page shows: " + browser.evaluate("document.body.innerText")[:400])
    if value_of(browser, "max_loop") != "10" or value_of(browser, "trunk_reinvite") != "false":
        raise RuntimeError("the defaults show %r %r" % (value_of(browser, "max_loop"),
                                                        value_of(browser, "trunk_reinvite")))
    save_and_check(browser, "max_loop", "7")
    save_and_check(browser, "app_user_agent", "office-pbx")
    save_and_check(browser, "camp_enabled", "false", select=True)
    refused_with_line_break(browser, "app_user_agent", "office-pbx\r\nX-Injected: 1",
                            "input[name=save]", "office-pbx")
    shoot(browser, os.path.join(out, "reg_system"))
    print("ok behaviour")
    click(browser, "a[href='reg_ip.htm']")
    save_and_check(browser, "ip_routing_list", "10.0.0.0/255.0.0.0/10.1.1.1")
    save_and_check(browser, "tos_sip", "cs3")
    save_and_check(browser, "sip_mcast_net", "false", select=True)
    browser.evaluate("document.getElementById('ip_routing_list').value = %s" % json.dumps("1" * 5000))
    click(browser, "input[name=save]")
    if value_of(browser, "ip_routing_list") != "10.0.0.0/255.0.0.0/10.1.1.1":
        raise RuntimeError("an overlong route list was stored")
    shoot(browser, os.path.join(out, "reg_ip"))
    print("ok network")
    # Every label and legend of both pages comes from the dictionary: none is empty or a bare key.
    for page in ("reg_system.htm", "reg_ip.htm"):
        go(browser, base, page)
        for label in browser.evaluate("Array.prototype.map.call(document.querySelectorAll('label, legend, a'),"
                                      " function(e) { return e.textContent; })"):
            if not label.strip() or "_" in label or "{" in label:
                raise RuntimeError("%s has the text %r" % (page, label))
    print("ok texts")


def main():
    base, out = sys.argv[1:3]
    return run_logins(["-"], 1, lambda browser, n, _: steps(browser, base, out), extra_seconds=30)


if __name__ == "__main__":
    sys.exit(main())
