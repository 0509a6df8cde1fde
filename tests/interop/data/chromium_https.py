#!/usr/bin/env python3
"""Opens the exchange's HTTPS port in headless Chromium, logs in as the administrator, saves
the system name in the settings form and photographs the page.

  chromium_https.py HTTPS_BASE_URL SHOT_STEM SYSTEM_NAME [MAX_VERSION]

MAX_VERSION ("tls1.2") is passed as --ssl-version-max. The exchange's certificate is its own
self-signed one, so certificate errors are ignored; the version and suite Chromium agreed are
read from the DevTools security details of the first page. Prints "protocol <version>",
"cipher <suite>", "ok logged in" and "ok saved <name>", or the failing step, and exits 0 or 1.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium_login  # noqa: E402
from chromium_forms import log_in, press_enter, type_into, value_of  # noqa: E402
from chromium_pages import shoot  # noqa: E402


def security_of(browser, base):
    for e in browser.events:
        if e.get("method") != "Network.responseReceived":
            continue
        response = e["params"]["response"]
        details = response.get("securityDetails")
        if response["url"].startswith(base) and details:
            return details
    return None


def run(browser, n, base, stem, name):
    browser.call("Network.clearBrowserCookies")
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/"}))
    details = security_of(browser, base)
    if not details:
        raise RuntimeError("no security details for " + base)
    print("protocol " + details["protocol"])
    print("cipher " + details["cipher"] + " " + details.get("keyExchangeGroup", ""))
    log_in(browser, base, "")
    print("ok logged in")
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/reg_settings.htm"}))
    type_into(browser, "sys_name", name)
    browser.load(lambda: press_enter(browser))
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/reg_settings.htm"}))
    if value_of(browser, "sys_name") != name:
        raise RuntimeError("system name after saving: %r" % value_of(browser, "sys_name"))
    shoot(browser, stem)
    print("ok saved " + value_of(browser, "sys_name"))


def main():
    base, stem, name = sys.argv[1:4]
    chromium_login.FLAGS.append("--ignore-certificate-errors")
    if len(sys.argv) > 4:
        chromium_login.FLAGS.append("--ssl-version-max=" + sys.argv[4])
    return chromium_login.run_logins(["x"], 1, lambda browser, n, _: run(browser, n, base, stem,
                                                                         name),
                                     extra_seconds=30)


if __name__ == "__main__":
    sys.exit(main())
