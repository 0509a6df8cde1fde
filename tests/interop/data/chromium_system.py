#!/usr/bin/env python3
"""The administrator's system pages in headless Chromium against a running daemon.

  chromium_system.py BASE_URL OUT_DIR

Logs in as "admin", reads the status page (free space in percent, the uptime), adds the denied
entry 10.9.8.0/24 on the access list page and sees it listed, is refused a prefix length of 31
with a message, deletes the entry by its link, reads the log page (rows, the access list lines
among them) and opens the backup page. Pages are photographed at 360 and 1,280 pixels. Prints
one "ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_domains import click, go  # noqa: E402
from chromium_forms import log_in, text_of, type_into  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402


def listed(browser):
    return browser.evaluate("Array.prototype.slice.call(document.querySelectorAll('#access_list tr'), 1)"
                            ".map(function(r) { return r.cells[0].textContent; })")


def steps(browser, base, out):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    log_in(browser, base, "")
    go(browser, base, "reg_status.htm")
    if not re.fullmatch(r"\d{1,3}%", text_of(browser, "fsstat")):
        raise RuntimeError("free space shows %r" % text_of(browser, "fsstat"))
    if "(uptime: " not in text_of(browser, "uptime"):
        raise RuntimeError("uptime shows %r" % text_of(browser, "uptime"))
    shoot(browser, os.path.join(out, "status"))
    print("ok status")
    go(browser, base, "reg_access.htm")
    type_into(browser, "access_ip", "10.9.8.0")
    type_into(browser, "access_mask", "24")
    click(browser, "#access_form input[name=addaccess]")
    if "10.9.8.0/24" not in listed(browser):
        raise RuntimeError("the access list shows %r" % listed(browser))
    kind = browser.evaluate("document.querySelectorAll('#access_list tr')[1].cells[1].textContent")
    if kind != "Denied":
        raise RuntimeError("the entry's kind shows %r" % kind)
    shoot(browser, os.path.join(out, "access"))
    print("ok access entry listed")
    type_into(browser, "access_ip", "10.9.7.0")
    type_into(browser, "access_mask", "31")
    click(browser, "#access_form input[name=addaccess]")
    if browser.evaluate("document.getElementById('access_error') !== null") is not True:
        raise RuntimeError("a prefix length of 31 was not refused")
    if "10.9.7.0/31" in listed(browser):
        raise RuntimeError("the refused entry is listed")
    shoot(browser, os.path.join(out, "access_refused"))
    print("ok refused prefix")
    click(browser, "#access_list a[href*='da=']")
    if listed(browser):
        raise RuntimeError("the entry was not deleted: %r" % listed(browser))
    print("ok access entry deleted")
    go(browser, base, "reg_log.htm")
    rows = browser.evaluate("document.querySelectorAll('#log_lines tr').length")
    if not rows or "Access list: 10.9.8.0/24 denied" not in browser.evaluate("document.body.innerText"):
        raise RuntimeError("the log page shows %r rows" % rows)
    shoot(browser, os.path.join(out, "log"))
    print("ok log")
    go(browser, base, "reg_backup.htm")
    if browser.evaluate("document.getElementById('backup_link') !== null") is not True:
        raise RuntimeError("no backup link")
    shoot(browser, os.path.join(out, "backup"))
    print("ok backup page")
    pnp_parameters(browser, base, out)


def refused_with_line_break(browser, field, value, button, kept):
    """Sends `value` in `field` with its line breaks (a text box would drop typed ones, a hidden
    field sends them as they are) and expects the page to show `kept` again."""
    browser.evaluate("var f = document.getElementById(%s); f.type = 'hidden'; f.value = %s"
                     % (json.dumps(field), json.dumps(value)))
    click(browser, button)
    shown = browser.evaluate("document.getElementById(%s).value" % json.dumps(field))
    if shown != kept:
        raise RuntimeError("%s with a line break was stored: %r" % (field, shown))


def pnp_parameters(browser, base, out):
    go(browser, base, "reg_settings.htm")
    click(browser, "a[href='reg_pnpparm.htm']")
    if browser.evaluate("document.getElementById('kestrel_transport') !== null") is not True:
        raise RuntimeError("no transport parameter: " + browser.evaluate("document.body.innerText"))
    shoot(browser, os.path.join(out, "pnp"))
    type_into(browser, "kestrel_transport", "tcp")
    click(browser, "#pnp_form input[name=savepnp]")
    if browser.evaluate("document.getElementById('kestrel_transport').value") != "tcp":
        raise RuntimeError("the parameter shows %r" % browser.evaluate(
            "document.getElementById('kestrel_transport').value"))
    refused_with_line_break(browser, "kestrel_transport", "udp\r\nextra=1",
                            "#pnp_form input[name=savepnp]", "tcp")
    print("ok pnp parameters")
    mail_texts(browser, base, out)


def mail_texts(browser, base, out):
    go(browser, base, "reg_settings.htm")
    click(browser, "a[href='reg_texts.htm']")
    built_in = browser.evaluate("document.getElementById('text1').value")
    if "<" not in built_in or browser.evaluate("document.getElementById('own1').checked"):
        raise RuntimeError("the first text shows %r" % built_in[:200])
    shoot(browser, os.path.join(out, "texts"))
    browser.evaluate("document.getElementById('own1').checked = true;"
                     "document.getElementById('text1').value += '<p>Own text &amp; </textarea> end</p>'")
    click(browser, "#texts_form input[name=templates]")
    shown = browser.evaluate("document.getElementById('text1').value")
    if not shown.endswith("<p>Own text &amp; </textarea> end</p>"):
        raise RuntimeError("the stored text shows %r" % shown[-200:])
    if browser.evaluate("document.getElementById('own1').checked") is not True:
        raise RuntimeError("the own text is not ticked")
    print("ok own mail text")
    system_settings(browser, base, out)


def system_settings(browser, base, out):
    go(browser, base, "reg_status.htm")
    for page, field, value, select in (("reg_ports.htm", "ip_snmp_community", "public2", False),
                                       ("reg_logging.htm", "log_sip_register", "true", True),
                                       ("reg_email.htm", "email_from", "pbx@example.com", False)):
        click(browser, "a[href='%s']" % page)
        if select:
            browser.evaluate("document.getElementById(%s).value = %s" % (json.dumps(field), json.dumps(value)))
        else:
            type_into(browser, field, value)
        click(browser, "input[name=save]")
        shown = browser.evaluate("document.getElementById(%s).value" % json.dumps(field))
        if shown != value:
            raise RuntimeError("%s shows %r on %s" % (field, shown, page))
        shoot(browser, os.path.join(out, page[:-4]))
    # A line break would start a mail header of its own: refused, the old sender stays.
    refused_with_line_break(browser, "email_from", "x@example.com\r\nBcc: y@example.com",
                            "input[name=save]", "pbx@example.com")
    print("ok ports logging mail")
    go(browser, base, "reg_index.htm")
    click(browser, "#help_link")
    if browser.evaluate("document.querySelectorAll('#help_topics dt a').length") != 22:
        raise RuntimeError("the help page shows: " + browser.evaluate("document.body.innerText"))
    shoot(browser, os.path.join(out, "reg_help"))
    print("ok help")


def main():
    base, out = sys.argv[1:3]
    return run_logins(["-"], 1, lambda browser, n, _: steps(browser, base, out), extra_seconds=60)


if __name__ == "__main__":
    sys.exit(main())
