#!/usr/bin/env python3
"""The administrator's newer system and settings pages in headless Chromium against a daemon.

  chromium_system2.py BASE_URL OUT_DIR [settings]

Logs in as "admin". Without "settings": opens "Behaviour" and "Network" from the System tab,
changes values and saves them, is refused a user agent with a line break and an overlong route
list, then on "Certificate" replaces the pair in use by one openssl makes and is refused a key
of another pair. With "settings": saves a value on "Appearance", "Call features" and "Call
records" (a separator with a line break refused), orders the codecs and reads "Configuration".
Either way every label comes from the dictionary and the pages are photographed at 360 and
1,280 pixels. Prints one "ok ..." line per step and exits 0, or the failed step and exits 1.
"""
import json
import os
import subprocess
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


def log_in_admin(browser, base):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    log_in(browser, base, "")


def system_pages(browser, base, out):
    log_in_admin(browser, base)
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
    certificate(browser, base, out)
    check_texts(browser, base, ("reg_system.htm", "reg_ip.htm", "reg_certificate.htm"))


def check_texts(browser, base, pages):
    """Every label, legend and link of the pages comes from the dictionary: none is empty or a
    bare key."""
    for page in pages:
        go(browser, base, page)
        for label in browser.evaluate("Array.prototype.map.call(document.querySelectorAll('label, legend, a'),"
                                      " function(e) { return e.textContent; })"):
            if not label.strip() or "_" in label or "{" in label:
                raise RuntimeError("%s has the text %r" % (page, label))
    print("ok texts")


def der_of(pem):
    return subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.encode(),
                          capture_output=True, check=True).stdout


def shown_certificate(browser):
    wait = "document.getElementById('certificate').getAttribute('data-loaded') === '1'"
    for _ in range(100):
        if browser.evaluate(wait):
            return browser.evaluate("document.getElementById('certificate').textContent")
        browser.evaluate("new Promise(function(r) { setTimeout(r, 50); })")
    raise RuntimeError("the certificate was not shown")


def certificate(browser, base, out):
    """The certificate in use shows and is one openssl reads; a new pair made by openssl replaces
    it; the same certificate with a key of another pair is refused and the new one stays."""
    go(browser, base, "reg_status.htm")
    click(browser, "a[href='reg_certificate.htm']")
    before = der_of(shown_certificate(browser))
    for name in ("new", "other"):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=velmora-%s.example" % name,
                        "-keyout", os.path.join(out, name + "_key.pem"),
                        "-out", os.path.join(out, name + "_cert.pem")],
                       capture_output=True, check=True)
    def read(name):
        with open(os.path.join(out, name)) as f:
            return f.read()
    new_cert = read("new_cert.pem")
    browser.evaluate("document.getElementById('http_cert_file').value = %s"
                     % json.dumps(new_cert + read("new_key.pem")))
    click(browser, "#cert_form input[name=save]")
    shown = der_of(shown_certificate(browser))
    if shown != der_of(new_cert) or shown == before:
        raise RuntimeError("the new certificate is not in use")
    if browser.evaluate("document.getElementById('cert_error') !== null"):
        raise RuntimeError("the matching pair was refused")
    if browser.evaluate("document.getElementById('http_cert_file').value") != "":
        raise RuntimeError("the page shows the stored key")
    print("ok certificate replaced")
    browser.evaluate("document.getElementById('http_cert_file').value = %s"
                     % json.dumps(read("other_cert.pem") + read("new_key.pem")))
    click(browser, "#cert_form input[name=save]")
    if browser.evaluate("document.getElementById('cert_error') !== null") is not True:
        raise RuntimeError("a key of another pair was not refused")
    if der_of(shown_certificate(browser)) != der_of(new_cert):
        raise RuntimeError("the certificate in use changed after a refused pair")
    # The words without marker lines: the loader finds neither part and would fall back to
    # the built-in pair; the pair in use before stays instead.
    browser.evaluate("document.getElementById('http_cert_file').value = %s"
                     % json.dumps("pasted the BEGIN CERTIFICATE line and the PRIVATE KEY by mistake\n"))
    click(browser, "#cert_form input[name=save]")
    if browser.evaluate("document.getElementById('cert_error') !== null") is not True:
        raise RuntimeError("an unreadable pair was not refused")
    if der_of(shown_certificate(browser)) != der_of(new_cert):
        raise RuntimeError("an unreadable pair changed the certificate in use")
    shoot(browser, os.path.join(out, "reg_certificate"))
    click(browser, "#cert_form input[name=save]")  # sent empty: nothing changes, no message
    if browser.evaluate("document.getElementById('cert_error') !== null"):
        raise RuntimeError("an empty paste was refused")
    if der_of(shown_certificate(browser)) != der_of(new_cert):
        raise RuntimeError("an empty paste changed the certificate")
    print("ok certificate refused")


def settings_pages(browser, base, out):
    """Appearance, call features and call records from the Settings tab, one value each."""
    log_in_admin(browser, base)
    go(browser, base, "reg_settings.htm")
    for page, field, value, select in (("reg_appear.htm", "html_toggle_color", "#f0f0f0", False),
                                       ("reg_callf.htm", "conf_terminate", "*8", False),
                                       ("reg_callf.htm", "offer_pickup", "true", True),
                                       ("reg_callog.htm", "cdr_field_seperator", ";", False)):
        click(browser, "a[href='%s']" % page)
        save_and_check(browser, field, value, select)
        shoot(browser, os.path.join(out, page[:-4]))
    refused_with_line_break(browser, "cdr_field_seperator", ";\r\n", "input[name=save]", ";")
    print("ok settings pages")
    codec_order(browser, base, out)
    # The configuration view shows the values just saved, escaped: the page holds one
    # document and no markup from the values but its line breaks.
    go(browser, base, "reg_status.htm")
    click(browser, "a[href='reg_config.htm']")
    shown = browser.evaluate("document.getElementById('config_text').textContent")
    for saved in ('<SetSetting name="cdr_field_seperator">;</SetSetting>',
                  '<SetSetting name="html_toggle_color">#f0f0f0</SetSetting>'):
        if saved not in shown:
            raise RuntimeError("the configuration lacks %r: %s" % (saved, shown[:300]))
    if browser.evaluate("document.querySelectorAll('#config_text *:not(br)').length") != 0:
        raise RuntimeError("the configuration text holds markup")
    shoot(browser, os.path.join(out, "reg_config"))
    print("ok configuration")
    check_texts(browser, base, ("reg_appear.htm", "reg_callf.htm", "reg_callog.htm", "reg_config.htm"))


def codec_order(browser, base, out):
    """G.722 moved to the top with two clicks on "Up", GSM left out; saved, the list shows that
    order again and marks GSM as not offered. The last offered codec cannot be left out."""
    go(browser, base, "reg_callf.htm")
    order = "Array.prototype.map.call(document.getElementById('codec_list').options, function(o) { return o.value; }).join(' ')"
    if browser.evaluate(order) != "0 8 9 18 2 3":
        raise RuntimeError("the codecs show in the order %r" % browser.evaluate(order))
    browser.evaluate("document.getElementById('codec_list').value = '9'")
    browser.evaluate("document.getElementById('codec_up').click()")
    browser.evaluate("document.getElementById('codec_up').click()")
    browser.evaluate("document.getElementById('codec_list').value = '3'")
    browser.evaluate("document.getElementById('codec_toggle').click()")
    if value_of(browser, "codec_preference") != "9 0 8 18 2":
        raise RuntimeError("the order to be saved is %r" % value_of(browser, "codec_preference"))
    click(browser, "input[name=save]")
    if browser.evaluate(order) != "9 0 8 18 2 3" or value_of(browser, "codec_preference") != "9 0 8 18 2":
        raise RuntimeError("after saving the codecs show %r, the field %r"
                           % (browser.evaluate(order), value_of(browser, "codec_preference")))
    gsm = browser.evaluate("document.querySelector('#codec_list option[value=\"3\"]').textContent")
    if not gsm.startswith("GSM ") or "not offered" not in gsm:
        raise RuntimeError("GSM shows as %r" % gsm)
    for value in ("0", "8", "18", "2"):
        browser.evaluate("document.getElementById('codec_list').value = '%s'" % value)
        browser.evaluate("document.getElementById('codec_toggle').click()")
    browser.evaluate("document.getElementById('codec_list').value = '9'")
    browser.evaluate("document.getElementById('codec_toggle').click()")
    if value_of(browser, "codec_preference") != "9":
        raise RuntimeError("the last codec was left out: %r" % value_of(browser, "codec_preference"))
    shoot(browser, os.path.join(out, "reg_callf_codecs"))
    print("ok codec order")


def main():
    base, out = sys.argv[1:3]
    steps = settings_pages if sys.argv[3:] == ["settings"] else system_pages
    return run_logins(["-"], 1, lambda browser, n, _: steps(browser, base, out), extra_seconds=30)


if __name__ == "__main__":
    sys.exit(main())
