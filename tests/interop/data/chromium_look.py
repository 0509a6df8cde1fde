#!/usr/bin/env python3
"""Visits every built-in page of one kind of login in headless Chromium, in English and German,
at 390 and 1,280 pixels, and checks what a person would see.

  chromium_look.py BASE_URL OUT_DIR ROLE DICT_TXT AXE_JS|-

ROLE is admin, domain, user or console. For each page and width: the page may not scroll
sideways, no element may stick out of the screen (a box that scrolls by itself may hold a wider
table), no word may be broken inside a table cell, and no image may be broken. On the German
pages no visible text may be English (words that only English texts of DICT_TXT use, and the
English of the status lines). With AXE_JS (axe-core's axe.min.js) every English page at 1,280
pixels is checked by axe-core, injected through the DevTools protocol: no violation of impact
"serious" or "critical". Some forms are sent, and their button and result must be in view
afterwards; the tallest forms must fit in three (new accounts) and two (system settings)
screens at 1,280 pixels. Every page is photographed at both widths (OUT_DIR/LANG-PAGE-WIDTH.png).
Prints "ok ..." per step and "cookie VALUE" of the English session; exits 0, or prints every
fault found and exits 1.
"""
import base64
import csv
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_forms import type_into, wait_for  # noqa: E402
from chromium_login import run_logins  # noqa: E402

HEIGHT = 800
WIDTHS = (390, 1280)

ADMIN = ["reg_index.htm", "reg_domains.htm", "reg_create_domain.htm", "reg_settings.htm",
         "reg_moh.htm", "reg_pnpparm.htm", "reg_texts.htm", "reg_messages.htm", "reg_appear.htm",
         "reg_callf.htm", "reg_callog.htm", "reg_failover.htm", "reg_calls.htm",
         "reg_call_history.htm", "reg_status.htm", "reg_configure.htm", "reg_log.htm",
         "reg_logging.htm", "reg_ports.htm", "reg_email.htm", "reg_system.htm", "reg_ip.htm",
         "reg_dhcp.htm", "reg_certificate.htm", "reg_config.htm", "reg_backup.htm",
         "reg_access.htm", "reg_help.htm", "reg_edit_domain.htm?domain=1"]
DOMAIN = ["dom_index.htm", "dom_accounts.htm", "dom_addacc.htm", "dom_acclist.htm",
          "dom_trunks.htm", "dom_dialplans.htm", "dom_calls.htm", "dom_call_history.htm",
          "dom_settings.htm", "dom_feature_codes.htm", "dom_adrbook.htm", "dom_adrbook_edit.htm",
          "dom_buttons.htm", "dom_status.htm", "dom_help.htm", "dom_trunk_edit.htm",
          "dom_dialplan_edit.htm",
          "dom_ext.htm?id=1", "dom_ext2.htm", "dom_ext3.htm", "dom_ext4.htm", "dom_ext5.htm",
          "dom_extb.htm", "dom_exte.htm", "dom_extm.htm", "dom_orbit.htm"]
USER = ["usr_index.htm", "usr_calls.htm", "usr_missed.htm", "usr_mailbox.htm", "usr_callog.htm",
        "usr_lists.htm", "usr_adrbook.htm", "usr_adrbook2.htm", "usr_adrbook_edit.htm",
        "usr_conf.htm", "usr_im.htm", "usr_settings.htm", "usr_redirection.htm",
        "usr_email.htm", "usr_status.htm", "usr_buttons.htm"]
CONSOLE = ["pac_user.htm", "pac_calls.htm", "pac_missed.htm", "pac_mailbox.htm",
           "pac_adrbook.htm", "pac_adrbook_edit.htm", "pac_conference.htm", "pac_im.htm",
           "pac_monitor.htm", "pac_queue.htm", "pac_settings.htm", "pac_dnd.htm",
           "pac_cellphone.htm"]

# account, password, login page, home page, pages
ROLES = {
    "admin": ("admin", "", "login.htm", "reg_index.htm", ADMIN),
    "domain": ("100@localhost", "pw100", "login.htm", "dom_index.htm", DOMAIN),
    "user": ("101@localhost", "pw101", "login.htm", "usr_index.htm", USER),
    # The console's own login page has no language choice: its pages are reached through the
    # main login, in either language, and the console login page is checked on its own.
    "console": ("101@localhost", "pw101", "login.htm", "pac_user.htm", ["pac_login.htm"] + CONSOLE),
}

# The English that status commands write on their own; never on a German page.
ENGLISH_STATUS = [r"WAV cache", r"\(uptime:", r"\d Calls\b", r"\d days\b"]
# Stored names that the default configuration brings, shown as they stand: the music source and
# the display names of the extensions.
STORED_NAMES = [r"^File moh\.wav$", r"Extension \d+"]

# What the page shows at one width: sideways scrolling, elements out of the screen, words
# broken inside table cells, broken images.
MEASURE = r"""
(function(width) {
  function name(e) {
    var s = e.tagName.toLowerCase();
    if (e.id) s += '#' + e.id;
    else if (e.className && typeof e.className === 'string') s += '.' + e.className.split(' ')[0];
    var t = (e.textContent || '').trim().slice(0, 30);
    return t ? s + ' "' + t + '"' : s;
  }
  function in_scroll_box(e) {
    for (var p = e.parentElement; p && p !== document.body; p = p.parentElement) {
      var o = getComputedStyle(p).overflowX;
      if (o === 'auto' || o === 'scroll' || o === 'hidden') return true;
    }
    return false;
  }
  function shown(e) {
    var s = getComputedStyle(e);
    return s.display !== 'none' && s.visibility !== 'hidden' && e.getClientRects().length > 0;
  }
  var r = {scroll: document.documentElement.scrollWidth, wide: [], broken: [], images: [],
           height: document.documentElement.scrollHeight, weight: 0,
           raw: /\{(ssi|lng|loop) /.test(document.body.innerText)};
  // The page with its style sheets, scripts and images, as the server sent them.
  performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
    .forEach(function(e) { r.weight += e.decodedBodySize || 0; });
  var all = document.body.getElementsByTagName('*');
  for (var i = 0; i < all.length; i++) {
    var e = all[i], b = e.getBoundingClientRect();
    if (b.width === 0 && b.height === 0) continue;
    if ((b.right > width + 1 || b.left < -1) && !in_scroll_box(e) && shown(e)) r.wide.push(name(e));
  }
  var images = document.images;
  for (var i = 0; i < images.length; i++)
    if (shown(images[i]) && (!images[i].complete || images[i].naturalWidth === 0))
      r.images.push(images[i].getAttribute('src'));
  var cells = document.querySelectorAll('td, th');
  for (var i = 0; i < cells.length && r.broken.length < 10; i++) {
    if (!shown(cells[i])) continue;
    var walker = document.createTreeWalker(cells[i], NodeFilter.SHOW_TEXT);
    for (var n = walker.nextNode(); n; n = walker.nextNode()) {
      // A line may end after a hyphen: the parts between hyphens count as words.
      var re = /[^\s\-]+/g, m;
      while ((m = re.exec(n.data)) !== null) {
        var range = document.createRange();
        range.setStart(n, m.index);
        range.setEnd(n, m.index + m[0].length);
        var rects = range.getClientRects(), tops = {};
        var lines = 0;
        for (var k = 0; k < rects.length; k++) {
          if (rects[k].width === 0) continue;
          var top = Math.round(rects[k].top / 3);
          if (!tops[top]) { tops[top] = 1; lines++; }
        }
        if (lines > 1) r.broken.push(name(cells[i]) + ': ' + m[0]);
      }
    }
  }
  return r;
})(%d)
"""

# The visible texts of the page: text nodes, button labels and image texts.
VISIBLE_TEXT = r"""
(function() {
  var out = [];
  var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (var n = walker.nextNode(); n; n = walker.nextNode()) {
    var t = n.data.trim(), p = n.parentElement;
    // Stored data the pages show as it stands: log lines, texts being edited, files.
    if (!t || !p || p.closest('script, style, .hidden, textarea, pre, code, .cinfoText, ' +
                              '.attachmentText, .config, .certificate')) continue;
    if (p.closest('option') === null && p.getClientRects().length === 0) continue;
    out.push(t);
  }
  var inputs = document.querySelectorAll('input[type=submit], input[type=button]');
  for (var i = 0; i < inputs.length; i++) out.push(inputs[i].value);
  var labelled = document.querySelectorAll('[alt], [title], [placeholder]');
  for (var i = 0; i < labelled.length; i++)
    ['alt', 'title', 'placeholder'].forEach(function(a) {
      if (labelled[i].getAttribute(a)) out.push(labelled[i].getAttribute(a)); });
  out.push(document.title);
  return out;
})()
"""


def read_dictionary(path):
    """The words that only English texts use: the English vocabulary less every German word."""
    english, german = set(), set()
    with open(path, encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    languages = rows[0][2:]
    en, de = languages.index("en") + 2, languages.index("de") + 2
    for row in rows[1:]:
        row += [""] * (de + 1 - len(row))
        if not row[1]:
            continue
        english.update(w.lower() for w in re.findall(r"[A-Za-zÄÖÜäöüß]{3,}", row[en]))
        german.update(w.lower() for w in re.findall(r"[A-Za-zÄÖÜäöüß]{3,}", row[de]))
    return english - german


class faults:
    def __init__(self):
        self.found = []

    def add(self, text):
        self.found.append(text)
        if len(self.found) <= 60:
            print("FAULT " + text)


def shoot_screen(browser, path):
    """What the screen shows, as after a save."""
    shot = browser.call("Page.captureScreenshot", {"format": "png"})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def shoot(browser, path, width):
    # The whole page on one screen of its own height, so that the bar kept at the bottom of
    # the screen stands where the page puts it.
    height = max(HEIGHT, int(browser.evaluate("document.documentElement.scrollHeight")))
    browser.call("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 500})
    shot = browser.call("Page.captureScreenshot", {"format": "png"})
    set_width(browser, width)
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def set_width(browser, width):
    browser.call("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": HEIGHT, "deviceScaleFactor": 1, "mobile": width < 500})


def go(browser, base, page):
    browser.load(lambda: browser.call("Page.navigate", {"url": base + "/" + page}))


def run_axe(browser, axe, page, found):
    if axe is None:
        return
    if browser.evaluate("typeof axe") != "object":
        browser.call("Runtime.evaluate", {"expression": axe})
    result = browser.call("Runtime.evaluate", {
        "expression": "axe.run(document, {resultTypes: ['violations']}).then(function(r) {"
                      " return r.violations.filter(function(v) {"
                      "  return v.impact === 'serious' || v.impact === 'critical'; })"
                      " .map(function(v) { return v.id + ' (' + v.impact + '): ' +"
                      "  v.nodes.slice(0, 3).map(function(n) { return n.target.join(' '); })"
                      "  .join(', '); }); })",
        "awaitPromise": True, "returnByValue": True})
    for v in result.get("result", {}).get("value") or []:
        found.add("%s: axe %s" % (page, v))


def check_page(browser, base, out, language, page, english_only, axe, found, account):
    login_page = "login" in page
    if login_page and language != "en":
        return  # served without a session, so always in English
    go(browser, base, page)
    stem = re.sub(r"[^a-z0-9_]", "_", page.replace(".htm", ""))
    if not login_page and browser.evaluate("document.getElementById('login_button') !== null") is True:
        found.add("%s (%s): the login form instead of the page" % (page, language))
        return
    if browser.evaluate("document.documentElement.lang") != language:
        found.add("%s: lang is %r, not %s" % (page, browser.evaluate("document.documentElement.lang"),
                                              language))
    shown = browser.evaluate("(document.getElementById('account') || {}).textContent")
    if not login_page and account and shown != account:
        found.add("%s: the header names %r as logged in, not %s" % (page, shown, account))
    for width in WIDTHS:
        set_width(browser, width)
        m = browser.evaluate(MEASURE % width)
        if m["scroll"] > width:
            found.add("%s (%s) scrolls sideways at %d px: %d px wide" % (page, language, width,
                                                                        m["scroll"]))
        if m["wide"]:
            found.add("%s (%s) at %d px: wider than the screen: %s"
                      % (page, language, width, "; ".join(m["wide"][:4])))
        if m["broken"]:
            found.add("%s (%s) at %d px: words broken in cells: %s"
                      % (page, language, width, "; ".join(m["broken"][:4])))
        if m["raw"]:
            found.add("%s (%s): template text left in the page" % (page, language))
        if m["weight"] > 100 * 1024:
            found.add("%s: %d bytes with its style sheet, scripts and images" % (page, m["weight"]))
        if m["images"]:
            found.add("%s: broken images %s" % (page, m["images"]))
        shoot(browser, os.path.join(out, "%s-%s-%d.png" % (language, stem, width)), width)
        if width == 1280 and language == "en":
            run_axe(browser, axe, page, found)
            # The dark scheme: the same checks (contrast among them) and a photograph.
            browser.call("Emulation.setEmulatedMedia",
                         {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            run_axe(browser, axe, page + " (dark)", found)
            shoot(browser, os.path.join(out, "dark-%s-%d.png" % (stem, width)), width)
            browser.call("Emulation.setEmulatedMedia", {"features": []})
    if language == "de":
        texts = browser.evaluate(VISIBLE_TEXT)
        for t in texts:
            for stored in STORED_NAMES:
                t = re.sub(stored, "", t)
            # Words of letters only: names of files, addresses and settings are not prose.
            tokens = [w.strip(".,:;!?()\"'") for w in t.split()]
            words = [w for w in tokens if re.fullmatch(r"[A-Za-zÄÖÜäöüß]{3,}", w)
                     and w.lower() in english_only]
            status = [s for s in ENGLISH_STATUS if re.search(s, t)]
            if words or status:
                found.add("%s (de): English text %r (%s)" % (page, t[:80], ", ".join(words + status)))
    browser.call("Emulation.clearDeviceMetricsOverride")


def log_in(browser, base, login_page, account, password, language):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    go(browser, base, login_page)
    wait_for(browser, "document.getElementById('login_button') !== null", "no login form")
    if login_page == "login.htm":
        browser.load(lambda: browser.evaluate(
            "document.getElementById('lang_%s').click()" % language))
    else:
        browser.evaluate("document.getElementById('login_language').value = %s" % json.dumps(language))
    browser.evaluate("document.getElementById('login_account').value = %s;"
                     "document.getElementById('login_password').value = %s;"
                     "document.getElementById('login_button').click()"
                     % (json.dumps(account), json.dumps(password)))
    wait_for(browser, "document.readyState === 'complete' && "
             "document.getElementById('login_button') === null && "
             "document.getElementById('logout') !== null", "not logged in")


def result_in_view(browser, page, form, button, result, found):
    """After a save: the form's button and its result are both on the screen."""
    where = browser.evaluate(
        "(function() { var h = window.innerHeight, w = window.innerWidth;"
        " function seen(e) { if (!e) return 'missing'; var r = e.getBoundingClientRect();"
        "  return r.top >= 0 && r.bottom <= h && r.left >= 0 && r.right <= w && r.height > 0"
        "   ? 'seen' : 'out of view at ' + Math.round(r.top); }"
        " var f = document.getElementById(%s);"
        " return [seen(f && f.querySelector(%s)), seen(document.querySelector(%s))]; })()"
        % (json.dumps(form), json.dumps(button), json.dumps(result)))
    if where != ["seen", "seen"]:
        found.add("%s: after the save the button is %s and the result %s" % (page, where[0],
                                                                           where[1]))


def send(browser, form, button):
    browser.load(lambda: browser.evaluate(
        "document.getElementById(%s).querySelector(%s).click()"
        % (json.dumps(form), json.dumps(button))))


def saves(browser, base, out, role, found):
    """Forms sent at both widths; the result must be beside the button, in view."""
    for width in WIDTHS:
        set_width(browser, width)
        if role == "admin":
            go(browser, base, "reg_settings.htm")
            type_into(browser, "sys_name", "Look test")
            send(browser, "settings_form", "input[name=save]")
            result_in_view(browser, "reg_settings.htm", "settings_form", "input[name=save]",
                           "#settings_form p.buttons .saved", found)
            shoot_screen(browser, os.path.join(out, "saved-reg_settings-%d.png" % width))
        if role == "domain":
            go(browser, base, "dom_addacc.htm")
            account = "1%d" % (width % 100 + 20)
            type_into(browser, "account1", account)
            send(browser, "extensions_form", "input[name=addacc]")
            result_in_view(browser, "dom_addacc.htm", "extensions_form", "input[name=addacc]",
                           "#created", found)
            created = browser.evaluate("(document.getElementById('created') || {}).textContent")
            if not created or account not in created:
                found.add("dom_addacc.htm: created shows %r, wanted %s" % (created, account))
            shoot_screen(browser, os.path.join(out, "saved-dom_addacc-%d.png" % width))
            send(browser, "extensions_form", "input[name=addacc]")
            type_into(browser, "account1", account)
            send(browser, "extensions_form", "input[name=addacc]")
            result_in_view(browser, "dom_addacc.htm (refused)", "extensions_form",
                           "input[name=addacc]", "#exists", found)
            go(browser, base, "dom_ext.htm?id=1")
            send(browser, "account_form", "input[name=editaccount]")
            result_in_view(browser, "dom_ext.htm", "account_form", "input[name=editaccount]",
                           "#account_form p.buttons .saved", found)
            shoot_screen(browser, os.path.join(out, "saved-dom_ext-%d.png" % width))
            # A name that another account has: the field says why, and so does the bar, in
            # place of "Saved".
            go(browser, base, "dom_ext.htm?id=1")
            type_into(browser, "aliases", "101")
            send(browser, "account_form", "input[name=editaccount]")
            result_in_view(browser, "dom_ext.htm (taken name)", "account_form",
                           "input[name=editaccount]", "#form_unsaved", found)
            if browser.evaluate("document.getElementById('aliases_taken') !== null") is not True:
                found.add("dom_ext.htm: a taken name is not marked at its field")
            if browser.evaluate("getComputedStyle(document.getElementById('form_saved')).display")\
                    != "none":
                found.add("dom_ext.htm: \"Saved\" shown beside a refused name")
            shoot_screen(browser, os.path.join(out, "refused-dom_ext-%d.png" % width))
            go(browser, base, "dom_settings.htm")
            send(browser, "settings_form", "input[type=submit]")
            result_in_view(browser, "dom_settings.htm", "settings_form", "input[type=submit]",
                           "#saved", found)
    browser.call("Emulation.clearDeviceMetricsOverride")
    print("ok saves of %s" % role)


def heights(browser, base, role, found):
    set_width(browser, 1280)
    tallest = {"admin": [("reg_settings.htm", 2)], "domain": [("dom_addacc.htm", 3)]}
    for page, screens in tallest.get(role, []):
        go(browser, base, page)
        form = browser.evaluate("document.querySelector('form').getBoundingClientRect().bottom")
        if form > screens * HEIGHT:
            found.add("%s: its form ends at %d px, more than %d screens of %d px"
                      % (page, form, screens, HEIGHT))
        print("ok height %s %d px" % (page, form))
    browser.call("Emulation.clearDeviceMetricsOverride")


# Accounts of every other type, so that their pages can be visited: type and number.
OTHER_ACCOUNTS = [("attendants", "301"), ("hunts", "302"), ("hoots", "303"), ("srvflags", "304"),
                  ("ivrnodes", "305"), ("acds", "306"), ("conferences", "307"),
                  ("callingcards", "308")]
PREFIX = {"admin": "reg_", "domain": "dom_", "user": "usr_", "console": "pac_"}


def make_other_accounts(browser, base):
    for kind, number in OTHER_ACCOUNTS:
        go(browser, base, "dom_addacc.htm")
        browser.evaluate("document.getElementById('type').value = %s" % json.dumps(kind))
        type_into(browser, "account_names", number)
        send(browser, "list_form", "input[name=addacc]")
    print("ok %d other accounts" % len(OTHER_ACCOUNTS))


# A contact as long as a softphone's with its parameters: the user status page shows it whole,
# scrolling in its box on a phone.
LONG_CONTACT = "sip:101-conference-room-speakerphone@192.0.2.55:50600;transport=tcp;ob"


def add_long_contact(browser, base, found):
    go(browser, base, "usr_status.htm")
    type_into(browser, "contact", LONG_CONTACT)
    send(browser, "add_form", "input[name=addreg]")
    shown = browser.evaluate("document.getElementById('registrations').textContent")
    if LONG_CONTACT not in (shown or ""):
        found.add("usr_status.htm: the added contact is not listed: %r" % shown)
    print("ok long contact")


def links_of(browser, role):
    """The pages of the role that the current page links to: plain pages and account pages."""
    hrefs = browser.evaluate("Array.prototype.map.call(document.querySelectorAll('a[href]'),"
                             " function(a) { return a.getAttribute('href'); })") or []
    pattern = re.compile(r"^%s[a-z0-9_]+\.htm(\?id=\d+)?$" % PREFIX[role])
    return [h for h in hrefs if pattern.match(h)]


def look(browser, n, base, out, role, dictionary, axe_path):
    account, password, login_page, home, pages = ROLES[role]
    pages = list(pages)
    english_only = read_dictionary(dictionary)
    axe = open(axe_path, encoding="utf-8").read() if axe_path != "-" else None
    found = faults()
    go(browser, base, "")
    for language in ("en", "de"):
        browser.call("Network.clearBrowserCookies")
        go(browser, base, login_page)
        if login_page == "login.htm" and language == "en":
            check_login = [login_page]
        else:
            check_login = []
        for page in check_login:
            stem = page.replace(".htm", "")
            for width in WIDTHS:
                set_width(browser, width)
                m = browser.evaluate(MEASURE % width)
                if m["scroll"] > width or m["wide"]:
                    found.add("%s at %d px: %s" % (page, width, m))
                shoot(browser, os.path.join(out, "%s-%s-%d.png" % (language, stem, width)), width)
                if width == 1280:
                    run_axe(browser, axe, page, found)
            browser.call("Emulation.clearDeviceMetricsOverride")
        log_in(browser, base, login_page, account, password, language)
        if language == "en":
            cookies = browser.call("Network.getCookies", {"urls": [base + "/"]})["cookies"]
            print("cookie " + "".join(c["value"] for c in cookies if c["name"] == "session"))
        if language == "en" and role == "domain":
            make_other_accounts(browser, base)
        if language == "en" and role == "user":
            add_long_contact(browser, base, found)
        # The pages listed and, in English, every page of the role they link to: the German
        # run visits the same list.
        i = 0
        while i < len(pages):
            check_page(browser, base, out, language, pages[i], english_only, axe, found, account)
            if language == "en" and "login" not in pages[i] and len(pages) < 120:
                # Right after the page that links them: an account's tabs work on the account
                # that its page chose.
                new = []
                for h in links_of(browser, role):
                    if h not in pages and h not in new:
                        new.append(h)
                pages[i + 1:i + 1] = new
            i += 1
        print("ok %d pages in %s" % (len(pages), language))
        if language == "en":
            heights(browser, base, role, found)
            saves(browser, base, out, role, found)
    if found.found:
        raise RuntimeError("%d faults" % len(found.found))


def main():
    base, out, role, dictionary, axe = sys.argv[1:6]
    return run_logins([base, out, role, dictionary, axe], 5, look, extra_seconds=600)


if __name__ == "__main__":
    sys.exit(main())
