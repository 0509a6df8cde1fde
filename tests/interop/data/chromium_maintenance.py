#!/usr/bin/env python3
"""The administrator's maintenance page in headless Chromium against a running daemon.

  chromium_maintenance.py BASE_URL OUT_DIR

Logs in as "admin" and, on the maintenance page: uploads OUT_DIR/prompt.wav as the English
prompt "uploaded_prompt.wav"; loads OUT_DIR/pnp.xml as the plug-and-play description; has the
configuration document of a small HTTP server of its own fetched (it names the domain
"fetched.example", which the domain list then shows); writes the memory dump; and asks for a
restart, whose confirmation it answers "no" (so nothing restarts). On the backup page the
restore asks too, and is answered "no". Last, the pages in German. Pages are photographed at 360 and 1,280 pixels. Prints
one "ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_domains import click, go  # noqa: E402
from chromium_forms import log_in, type_into  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402
from chromium_personal import log_in_german  # noqa: E402

CONFIG = ("<?xml version=\"1.0\"?><Config><SetEntry table=\"domains\" row=\"77\">"
          "<Column name=\"name\">fetched.example</Column></SetEntry>"
          "<SetEntry table=\"domain_alias\" row=\"77\"><Column name=\"name\">fetched.example"
          "</Column><Column name=\"domain\">77</Column></SetEntry></Config>")


class config_server(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = CONFIG.encode() if self.path == "/provisioning/config.xml" else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def choose_file(browser, element_id, path):
    document = browser.call("DOM.getDocument")
    node = browser.call("DOM.querySelector", {"nodeId": document["root"]["nodeId"],
                                              "selector": "#" + element_id})
    browser.call("DOM.setFileInputFiles", {"files": [path], "nodeId": node["nodeId"]})


def answer_confirm(browser, selector, accept):
    """Clicks `selector`, whose click asks window.confirm, answers it and gives its text."""
    browser.call("Page.enable")
    ident = browser.next_id
    browser.next_id += 1
    message = {"id": ident, "method": "Runtime.evaluate", "sessionId": browser.session,
               "params": {"expression": "document.querySelector(%s).click()" % json.dumps(selector)}}
    os.write(browser.to_chrome, json.dumps(message).encode() + b"\0")
    dialog = browser.wait_event("Page.javascriptDialogOpening")
    browser.call("Page.handleJavaScriptDialog", {"accept": accept})
    return dialog["params"]["message"]


def notice(browser, element_id):
    return browser.evaluate("document.getElementById(%s) !== null" % json.dumps(element_id)) is True


def steps(browser, base, out, server_port):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    log_in(browser, base, "")
    go(browser, base, "reg_maintenance.htm")
    if browser.evaluate("document.getElementById('title').textContent") != "Maintenance":
        raise RuntimeError("no maintenance page: " + browser.evaluate("document.body.innerText"))
    shoot(browser, os.path.join(out, "reg_maintenance"))
    print("ok page")

    browser.evaluate("document.getElementById('folder').value = 'audio_en/'")
    type_into(browser, "upload_name", "uploaded_prompt.wav")
    choose_file(browser, "upload_file", os.path.join(out, "prompt.wav"))
    click(browser, "#upload_form input[name=upload]")
    if not notice(browser, "upload_done"):
        raise RuntimeError("upload not confirmed: " + browser.evaluate("document.body.innerText"))
    print("ok upload")

    choose_file(browser, "pnp_file", os.path.join(out, "pnp.xml"))
    click(browser, "#loadcore_form input[name=loadcore]")
    print("ok loadcore")

    type_into(browser, "pnp_uri", "http://127.0.0.1:%d/provisioning/config.xml" % server_port)
    click(browser, "#getconfig_form input[name=getconfig]")
    deadline = time.time() + 20
    while True:
        go(browser, base, "reg_domains.htm")
        if "fetched.example" in browser.evaluate("document.body.innerText"):
            break
        if time.time() > deadline:
            raise RuntimeError("the fetched domain is not listed")
        time.sleep(0.3)
    print("ok getconfig")

    go(browser, base, "reg_maintenance.htm")
    click(browser, "#dump_form input[name=dump]")
    print("ok dump")

    text = answer_confirm(browser, "#restart_form input[name=restart]", False)
    if not text.startswith("Restart the machine now?"):
        raise RuntimeError("the restart asks %r" % text)
    time.sleep(0.5)
    if browser.evaluate("document.getElementById('title').textContent") != "Maintenance":
        raise RuntimeError("the page changed after the restart was declined")
    print("ok restart declined")

    go(browser, base, "reg_backup.htm")
    text = answer_confirm(browser, "#default_form input[name=restore]", False)
    if not text.startswith("Replace the whole configuration?"):
        raise RuntimeError("the restore asks %r" % text)
    print("ok restore declined")

    # The same pages in German: every text from the dictionary, and the longer words still fit
    # at 360 px.
    log_in_german(browser, base, "admin", "")
    for page, title in (("reg_maintenance.htm", "Wartung"), ("reg_backup.htm", None),
                        ("reg_certificate.htm", None), ("reg_settings.htm", None)):
        go(browser, base, page)
        if title and browser.evaluate("document.getElementById('title').textContent") != title:
            raise RuntimeError("%s in German reads %r" % (page, browser.evaluate(
                "document.getElementById('title').textContent")))
        shoot(browser, os.path.join(out, page.replace(".htm", "") + "_de"))
    print("ok German")


def main():
    base, out = sys.argv[1:3]
    server = http.server.HTTPServer(("127.0.0.1", 0), config_server)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    return run_logins([base], 1, lambda browser, n, b: steps(browser, b, out, port),
                      extra_seconds=60)


if __name__ == "__main__":
    sys.exit(main())
