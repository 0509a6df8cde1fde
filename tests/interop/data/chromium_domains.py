#!/usr/bin/env python3
"""Administers domains in headless Chromium against a running daemon.

  chromium_domains.py BASE_URL OUT_DIR

Logs in as "admin", creates "branch.example" with the further name "b2.example" and a limit of
5 calls, checks that the domain list has one row per name, edits the domain from the row of
"b2.example" (the form shows both names and the limit), is refused a credit that is no amount,
renames the domain to "branch2.example" with a credit of 10, deletes the name "b2.example" from
the list, saves the music-on-hold source "radio" (an RTP stream on port 40000) and opens it again
from the list, and switches to the domain. Pages are photographed at 360 and 1,280 pixels. Prints
one "ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_forms import log_in, text_of, type_into, value_of  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402


def go(browser, base, page):
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/" + page}))


def click(browser, selector):
    browser.load(lambda: browser.evaluate("document.querySelector(%s).click()" % json.dumps(selector)))


def row_of(browser, name):
    """The selector of a link in the domain list row whose first cell is `name`."""
    return browser.evaluate(
        "(function() { var rows = document.querySelectorAll('#domain_list tr');"
        " for (var i = 0; i < rows.length; i++)"
        "  if (rows[i].cells[0].textContent === %s) return i; return -1; })()" % json.dumps(name))


def names_listed(browser):
    return browser.evaluate("Array.prototype.slice.call(document.querySelectorAll('#domain_list tr'), 1)"
                            ".map(function(r) { return r.cells[0].textContent + '=' + r.cells[1].textContent; })")


def steps(browser, base, out):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    log_in(browser, base, "")
    go(browser, base, "reg_create_domain.htm")
    type_into(browser, "primary_name", "branch.example")
    type_into(browser, "alias_name", "b2.example")
    type_into(browser, "max_calls", "5")
    click(browser, "#domain_form input[name=adddomain]")
    if text_of(browser, "created_name") != "branch.example":
        raise RuntimeError("no domain created: " + browser.evaluate("document.body.innerText"))
    print("ok created")
    go(browser, base, "reg_domains.htm")
    listed = names_listed(browser)
    if sorted(listed) != ["b2.example=branch.example", "branch.example=branch.example",
                          "localhost=localhost"]:
        raise RuntimeError("the domain list shows %r" % listed)
    shoot(browser, os.path.join(out, "domains"))
    print("ok one row per name")
    i = row_of(browser, "b2.example")
    click(browser, "#domain_list tr:nth-child(%d) a[href*='domainedit=']" % (i + 1))
    if (value_of(browser, "primary_name"), value_of(browser, "alias_name"),
            value_of(browser, "max_calls")) != ("branch.example", "b2.example", "5"):
        raise RuntimeError("the edit form shows %r" % [value_of(browser, f) for f in
                           ("primary_name", "alias_name", "max_calls")])
    type_into(browser, "credit", "ten")
    click(browser, "#domain_form input[name=editdomainname]")
    if browser.evaluate("document.getElementById('bad_credit') !== null") is not True:
        raise RuntimeError("a credit of 'ten' was not refused")
    shoot(browser, os.path.join(out, "domain_refused"))
    print("ok refused credit")
    type_into(browser, "primary_name", "branch2.example")
    type_into(browser, "credit", "10")
    click(browser, "#domain_form input[name=editdomainname]")
    if browser.evaluate("document.getElementById('saved') !== null") is not True:
        raise RuntimeError("not renamed: " + browser.evaluate("document.body.innerText"))
    shoot(browser, os.path.join(out, "domain_edit"))
    print("ok renamed")
    go(browser, base, "reg_domains.htm")
    browser.evaluate("window.confirm = function() { return true; }")
    i = row_of(browser, "b2.example")
    click(browser, "#domain_list tr:nth-child(%d) a[href*='domaindel=']" % (i + 1))
    listed = names_listed(browser)
    if sorted(listed) != ["branch2.example=branch2.example", "localhost=localhost"]:
        raise RuntimeError("after the delete the list shows %r" % listed)
    print("ok alias deleted")
    go(browser, base, "reg_moh.htm")
    type_into(browser, "moh_name", "radio")
    browser.evaluate("document.getElementById('moh_type').value = 'rtp'")
    type_into(browser, "moh_file", "40000")
    click(browser, "#moh_form input[name=savemoh]")
    if "radio" not in text_of(browser, "moh_list"):
        raise RuntimeError("the source is not listed: " + text_of(browser, "moh_list"))
    click(browser, "#moh_form input[name=newmoh]")
    if value_of(browser, "moh_name") != "":
        raise RuntimeError("the new source's form is not empty")
    browser.load(lambda: browser.evaluate(
        "Array.prototype.filter.call(document.querySelectorAll('#moh_list a'),"
        " function(a) { return a.textContent === 'radio'; })[0].click()"))
    if (value_of(browser, "moh_name"), value_of(browser, "moh_file")) != ("radio", "40000"):
        raise RuntimeError("the source's form shows %r" % value_of(browser, "moh_name"))
    shoot(browser, os.path.join(out, "moh"))
    print("ok music on hold")
    go(browser, base, "reg_domains.htm")
    i = row_of(browser, "branch2.example")
    click(browser, "#domain_list tr:nth-child(%d) a[href*='gotodomain=']" % (i + 1))
    if browser.evaluate("location.pathname") != "/dom_index.htm":
        raise RuntimeError("the domain link went to " + browser.evaluate("location.href"))
    print("ok switched")


def main():
    base, out = sys.argv[1:3]
    return run_logins(["-"], 1, lambda browser, n, _: steps(browser, base, out), extra_seconds=60)


if __name__ == "__main__":
    sys.exit(main())
