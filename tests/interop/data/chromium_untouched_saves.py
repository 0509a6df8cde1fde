#!/usr/bin/env python3
"""Opens and saves every form of every account type untouched in headless Chromium, and checks
that no row file changed.

  chromium_untouched_saves.py BASE_URL DATA_DIR

Logs in as 100@localhost (a domain administrator), creates one account of each type by the
creation page and opens it from the account list. Then, for every tab of each account, and for
user 101 on each of its own pages, it reads every row file of DATA_DIR, presses each form's save
button without touching anything and reads the files again: each must hold the same bytes.
Prints one "ok ..." line per page and exits 0, or prints the page, the file and both texts and
exits 1.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_domain_settings import open_new_account  # noqa: E402
from chromium_forms import wait_for  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_trunks import click, go, log_in  # noqa: E402

# Each account type, the name it is created with and the pages of its tabs (the first is the
# page the account list links to).
ACCOUNTS = [
    ("extensions", "710", ["dom_ext.htm", "dom_ext2.htm", "dom_ext3.htm", "dom_ext4.htm",
                           "dom_ext5.htm", "dom_extb.htm", "dom_exte.htm", "dom_extm.htm",
                           "dom_orbit.htm"]),
    ("attendants", "720", ["dom_att.htm", "dom_att2.htm"]),
    ("ivrnodes", "730", ["dom_ivr.htm", "dom_ivrnode.htm"]),
    ("acds", "740", ["dom_acd.htm", "dom_acd2.htm", "dom_acd3.htm", "dom_acd4.htm"]),
    ("callingcards", "750", ["dom_card.htm", "dom_callcard.htm"]),
    ("hoots", "760", ["dom_hoot.htm", "dom_ptt.htm"]),
    ("srvflags", "770", ["dom_flag.htm", "dom_srvflag.htm"]),
    ("conferences", "780", ["dom_conf.htm"]),
    ("hunts", "790", ["dom_hunt.htm"]),
]
USER_PAGES = ["usr_settings.htm", "usr_redirection.htm", "usr_mailbox.htm", "usr_email.htm"]
# Files that change by themselves (the session's log, the running registrations).
SKIPPED = ("log", "registrations", "cdr", "spool", "recordings")


def snapshot(data_dir):
    files = {}
    for top in sorted(os.listdir(data_dir)):
        folder = os.path.join(data_dir, top)
        if top in SKIPPED or not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if name.endswith(".xml"):
                with open(os.path.join(folder, name), "rb") as f:
                    files[top + "/" + name] = f.read()
    return files


def compare(before, after, what):
    for name in sorted(set(before) | set(after)):
        if before.get(name) != after.get(name):
            raise RuntimeError("%s changed %s:\n--- before\n%s\n--- after\n%s" % (
                what, name, (before.get(name) or b"(none)").decode(errors="replace"),
                (after.get(name) or b"(none)").decode(errors="replace")))


def save_every_form(browser, base, data_dir, page, what):
    go(browser, base, page)
    count = browser.evaluate("document.querySelectorAll('input[name=editaccount]').length")
    for i in range(count or 0):
        before = snapshot(data_dir)
        go(browser, base, page)
        browser.evaluate("document.querySelectorAll('input[name=editaccount]')[%d].id = 'untouched'" % i)
        click(browser, "#untouched")
        wait_for(browser, "document.readyState === 'complete'", "page not loaded after saving")
        compare(before, snapshot(data_dir), "%s %s form %d" % (what, page, i))
    print("ok %s %s (%d forms)" % (what, page, count or 0))


def user_log_in(browser, base):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    wait_for(browser, "document.getElementById('login_button') !== null", "no login form")
    browser.evaluate("document.getElementById('login_account').value = '101@localhost';"
                     "document.getElementById('login_password').value = 'pw101';"
                     "document.getElementById('login_button').click()")
    wait_for(browser, "document.readyState === 'complete' && "
             "document.getElementById('login_button') === null", "user 101 not logged in")


def steps(browser, base, data_dir):
    log_in(browser, base)
    for kind, name, pages in ACCOUNTS:
        open_new_account(browser, base, kind, name, pages[0])
        for page in pages:
            save_every_form(browser, base, data_dir, page, "%s %s" % (kind, name))
    # The administrator's pages of an extension made by the default configuration, too.
    go(browser, base, "dom_accounts.htm")
    open_existing = ("(function(){var a=document.querySelectorAll('#accounts a[href*=\"dom_ext.htm\"]');"
                     "for(var i=0;i<a.length;i++){var r=a[i].closest('tr');"
                     "if(r&&r.cells[0].textContent.indexOf('101')>=0){a[i].id='row_link';return true;}}"
                     "return false;})()")
    if browser.evaluate(open_existing) is True:
        click(browser, "#row_link")
        for page in ACCOUNTS[0][2]:
            save_every_form(browser, base, data_dir, page, "extension 101")
    user_log_in(browser, base)
    for page in USER_PAGES:
        save_every_form(browser, base, data_dir, page, "user 101")


def main():
    base, data_dir = sys.argv[1:3]
    return run_logins([base, data_dir], 2, lambda browser, n, *a: steps(browser, *a),
                      extra_seconds=120)


if __name__ == "__main__":
    sys.exit(main())
