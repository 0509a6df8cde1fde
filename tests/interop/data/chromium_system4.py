#!/usr/bin/env python3
"""The administrator's message texts and DHCP pages in headless Chromium against a daemon.

  chromium_system4.py BASE_URL OUT_DIR

Logs in as "admin". On "Message texts" (Settings tab) replaces the voicemail notice for all
domains, is refused a conference invitation holding a control character (the built-in text
stays), and goes back to the built-in notice. On "DHCP" (System tab) sets the time server and
zone, reads the options and the dnsmasq lines, which dnsmasq itself must accept, and is refused
a zone with a line break. On "Trunk failover" (Settings tab) sets a new trunk's rule and is refused a rule that is not
in the list and a trunk that does not exist. "To do" shows what is still to be set and marks
the mail server done once it is. The pages again in German. Every label comes from the dictionary
and the pages are photographed at 360 and 1,280 pixels. Prints one "ok ..." line per step and
exits 0, or the failed step and exits 1.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_domains import click, go  # noqa: E402
from chromium_forms import text_of, value_of  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_personal import log_in_german, shoot  # noqa: E402
from chromium_system import refused_with_line_break  # noqa: E402
from chromium_system2 import check_texts, log_in_admin  # noqa: E402

VOICEMAIL = "<html><head><title>New message for {ssi htmvar to}</title></head><body>Call back.</body></html>"


def set_field(browser, field, value):
    browser.evaluate("document.getElementById(%s).value = %s" % (json.dumps(field), json.dumps(value)))


def checked(browser, field):
    return browser.evaluate("document.getElementById(%s).checked" % json.dumps(field)) is True


def messages(browser, base, out):
    go(browser, base, "reg_settings.htm")
    click(browser, "a[href='reg_messages.htm']")
    if text_of(browser, "title") != "Message texts":
        raise RuntimeError("the message texts page shows %r" % text_of(browser, "title"))
    built_in = value_of(browser, "text1")
    if "<title>" not in built_in or checked(browser, "own1"):
        raise RuntimeError("the built-in voicemail notice is not shown: %r" % built_in[:200])
    if "SUBJECT:" not in value_of(browser, "text2") or "<title>" not in value_of(browser, "text3"):
        raise RuntimeError("the conference texts are not shown")
    browser.evaluate("document.getElementById('own1').checked = true")
    set_field(browser, "text1", VOICEMAIL)
    click(browser, "input[name=templates]")
    if not checked(browser, "own1") or value_of(browser, "text1") != VOICEMAIL:
        raise RuntimeError("the voicemail notice shows %r" % value_of(browser, "text1")[:200])
    if browser.evaluate("document.getElementById('templates_refused') === null") is not True:
        raise RuntimeError("a plain text was refused")
    shoot(browser, os.path.join(out, "reg_messages"))
    conference = value_of(browser, "text2")
    browser.evaluate("document.getElementById('own2').checked = true")
    set_field(browser, "text2", "SUBJECT: x\u0007\nSUMMARY: y\n")
    click(browser, "input[name=templates]")
    if browser.evaluate("document.getElementById('templates_refused') !== null") is not True:
        raise RuntimeError("a text with a control character was not refused")
    if checked(browser, "own2") or value_of(browser, "text2") != conference:
        raise RuntimeError("the refused invitation shows %r" % value_of(browser, "text2"))
    if value_of(browser, "text1") != VOICEMAIL:
        raise RuntimeError("the voicemail notice changed with the refused invitation")
    print("ok message texts")


def back_to_built_in(browser, base):
    go(browser, base, "reg_messages.htm")
    browser.evaluate("document.getElementById('own1').checked = false")
    click(browser, "input[name=templates]")
    if checked(browser, "own1") or "<title>" not in value_of(browser, "text1") or \
            value_of(browser, "text1") == VOICEMAIL:
        raise RuntimeError("the built-in voicemail notice did not come back")
    print("ok built-in text again")


def dhcp(browser, base, out):
    go(browser, base, "reg_status.htm")
    click(browser, "a[href='reg_dhcp.htm']")
    if text_of(browser, "title") != "DHCP for phones":
        raise RuntimeError("the DHCP page shows %r" % text_of(browser, "title"))
    set_field(browser, "ntp_host", "192.0.2.9")
    set_field(browser, "timezone", "Europe/Berlin")
    click(browser, "#dhcp_form input[name=save]")
    rows = text_of(browser, "dhcp_options")
    for wanted in ("127.0.0.1", "192.0.2.9", "Europe/Berlin", "http://127.0.0.1:"):
        if wanted not in rows:
            raise RuntimeError("the options lack %r: %s" % (wanted, rows))
    if browser.evaluate("document.getElementById('loopback_note') !== null") is not True:
        raise RuntimeError("the loopback address is not marked")
    lines = text_of(browser, "dnsmasq_lines")
    for wanted in ('dhcp-option=66,"127.0.0.1"', "dhcp-option=42,192.0.2.9",
                   'dhcp-option=101,"Europe/Berlin"'):
        if wanted not in lines:
            raise RuntimeError("the dnsmasq lines lack %r: %s" % (wanted, lines))
    conf = os.path.join(out, "dnsmasq.conf")
    with open(conf, "w") as f:
        f.write(lines)
    checked_conf = subprocess.run(["dnsmasq", "--test", "-C", conf], capture_output=True, text=True)
    if checked_conf.returncode != 0:
        raise RuntimeError("dnsmasq refuses the lines: %s%s" % (checked_conf.stdout, checked_conf.stderr))
    shoot(browser, os.path.join(out, "reg_dhcp"))
    print("ok dhcp options")
    refused_with_line_break(browser, "timezone", "Europe/Berlin\ndhcp-option=6,6.6.6.6",
                            "#dhcp_form input[name=save]", "Europe/Berlin")
    # A name as time server cannot be option 42: it is marked and left out of the lines.
    set_field(browser, "ntp_host", "pool.ntp.org")
    click(browser, "#dhcp_form input[name=save]")
    if "dhcp-option=42" in text_of(browser, "dnsmasq_lines") or \
            browser.evaluate("document.querySelectorAll('#dhcp_options span.error').length") != 1:
        raise RuntimeError("a time server name was given as option 42: %s" % text_of(browser, "dnsmasq_lines"))
    print("ok dhcp refused")


def failover(browser, base, out):
    # The trunk belongs to a domain: the administrator works in "localhost" first.
    go(browser, base, "reg_domains.htm")
    click(browser, "a[href*='gotodomain=']")
    go(browser, base, "dom_trunks.htm")
    click(browser, "#new_trunk")
    for field, value in (("name", "carrier-1"), ("reg_registrar", "127.0.0.1:9"), ("type", "gateway")):
        set_field(browser, field, value)
    click(browser, "#trunk_form input[name=addtrunk]")
    if browser.evaluate("document.getElementById('saved') !== null") is not True:
        raise RuntimeError("trunk not saved: " + browser.evaluate("document.body.innerText"))
    go(browser, base, "reg_settings.htm")
    click(browser, "a[href='reg_failover.htm']")
    select = "document.querySelector('#failover_list select')"
    if browser.evaluate(select + ".value") != "never":
        raise RuntimeError("a new trunk's rule shows %r" % browser.evaluate(select + ".value"))
    if "localhost" not in text_of(browser, "failover_list") or "carrier-1" not in text_of(browser, "failover_list"):
        raise RuntimeError("the trunk shows as %r" % text_of(browser, "failover_list"))
    browser.evaluate(select + ".value = 'only_5xx'")
    click(browser, "#failover_form input[name=save]")
    if browser.evaluate(select + ".value") != "only_5xx" or \
            browser.evaluate("document.getElementById('failover_refused') === null") is not True:
        raise RuntimeError("the rule shows %r after saving" % browser.evaluate(select + ".value"))
    shoot(browser, os.path.join(out, "reg_failover"))
    # A rule that is not in the list, and a trunk that does not exist, are refused.
    browser.evaluate("var s = %s; var o = document.createElement('option'); o.value = 'sometimes';"
                     " s.appendChild(o); s.value = 'sometimes';"
                     " var f = document.createElement('input'); f.type = 'hidden'; f.name = 'failover:99999';"
                     " f.value = 'always'; document.getElementById('failover_form').appendChild(f)" % select)
    click(browser, "#failover_form input[name=save]")
    if browser.evaluate("document.getElementById('failover_refused') !== null") is not True or \
            browser.evaluate(select + ".value") != "only_5xx":
        raise RuntimeError("a forged rule was not refused: %r" % browser.evaluate(select + ".value"))
    # The trunk's own page shows the rule in its list and refuses a word that is not in it.
    go(browser, base, "dom_trunks.htm")
    click(browser, "#trunk_list a[href*='dom_trunk_edit.htm?trunk=']")
    if value_of(browser, "failover") != "only_5xx":
        raise RuntimeError("the trunk page shows the rule %r" % value_of(browser, "failover"))
    browser.evaluate("var s = document.getElementById('failover'); var o = document.createElement('option');"
                     " o.value = 'alwyas'; s.appendChild(o); s.value = 'alwyas'")
    click(browser, "#trunk_form input[name=addtrunk]")
    if value_of(browser, "failover") != "only_5xx":
        raise RuntimeError("the trunk page took the rule %r" % value_of(browser, "failover"))
    print("ok trunk failover")


def state_of(browser, check):
    return browser.evaluate("document.getElementById('check_%s').className" % check)


def configuration(browser, base, out):
    go(browser, base, "reg_status.htm")
    click(browser, "a[href='reg_configure.htm']")
    # The time was set on the DHCP page, a domain exists; no password, mail server or trunk yet.
    states = dict((c, state_of(browser, c)) for c in ("admin_password", "domain", "mail_server", "time", "trunk"))
    if states != {"admin_password": "check_todo", "domain": "check_done", "mail_server": "check_todo",
                  "time": "check_done", "trunk": "check_done"}:
        raise RuntimeError("the checks show %r" % states)
    shoot(browser, os.path.join(out, "reg_configure"))
    click(browser, "#configuration_checks a[href='reg_email.htm']")
    set_field(browser, "email_smtp", "127.0.0.1:2525")
    set_field(browser, "email_from", "pbx@example.com")
    click(browser, "input[name=save]")
    go(browser, base, "reg_configure.htm")
    if state_of(browser, "mail_server") != "check_done":
        raise RuntimeError("the mail server check stays %r" % state_of(browser, "mail_server"))
    print("ok configuration checks")


def in_german(browser, base, out):
    log_in_german(browser, base, "admin", "")
    for page, title in (("reg_messages.htm", "Nachrichtentexte"), ("reg_dhcp.htm", "DHCP für Telefone"),
                        ("reg_failover.htm", "Ausweichen der Leitungen"),
                        ("reg_configure.htm", "Was noch einzustellen ist")):
        go(browser, base, page)
        if text_of(browser, "title") != title or browser.evaluate("document.documentElement.lang") != "de":
            raise RuntimeError("%s in German shows %r" % (page, text_of(browser, "title")))
        shoot(browser, os.path.join(out, "de-" + page[:-4]))
    print("ok pages in German")


def steps(browser, n, base, out):
    log_in_admin(browser, base)
    messages(browser, base, out)
    dhcp(browser, base, out)
    failover(browser, base, out)
    configuration(browser, base, out)
    check_texts(browser, base, ("reg_messages.htm", "reg_dhcp.htm", "reg_failover.htm", "reg_configure.htm"))
    back_to_built_in(browser, base)
    in_german(browser, base, out)


def main():
    base, out = sys.argv[1:3]
    return run_logins([base, out], 2, steps, extra_seconds=30)


if __name__ == "__main__":
    sys.exit(main())
