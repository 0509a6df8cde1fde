#!/usr/bin/env python3
"""The certificate page goes back to the installation's own certificate, in headless Chromium.

  chromium_certificate_reset.py BASE_URL OUT_DIR

Logs in as "admin", notes the certificate in use (the installation's own), replaces it by a
pair openssl makes, then presses "Use the installation's own certificate": the page says so and
the certificate in use is the first one again. The page is photographed at 360 and 1,280
pixels. Prints one "ok ..." line per step and exits 0, or prints the failed step and exits 1.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_domains import click, go  # noqa: E402
from chromium_forms import log_in  # noqa: E402
from chromium_login import run_logins  # noqa: E402
from chromium_pages import shoot  # noqa: E402
from chromium_system2 import der_of, shown_certificate  # noqa: E402


def steps(browser, base, out):
    browser.call("Network.clearBrowserCookies")
    go(browser, base, "")
    log_in(browser, base, "")
    go(browser, base, "reg_certificate.htm")
    own = der_of(shown_certificate(browser))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=velmora-pasted.example",
                    "-keyout", os.path.join(out, "pasted_key.pem"),
                    "-out", os.path.join(out, "pasted_cert.pem")], capture_output=True, check=True)
    pair = "".join(open(os.path.join(out, n)).read() for n in ("pasted_cert.pem", "pasted_key.pem"))
    browser.evaluate("document.getElementById('http_cert_file').value = %s" % json.dumps(pair))
    click(browser, "#cert_form input[name=save]")
    if der_of(shown_certificate(browser)) == own:
        raise RuntimeError("the pasted certificate is not in use")
    print("ok pasted")
    shoot(browser, os.path.join(out, "reg_certificate"))
    click(browser, "#reset_form input[name=resetcert]")
    if browser.evaluate("document.getElementById('cert_reset') !== null") is not True:
        raise RuntimeError("no notice of the reset: " + browser.evaluate("document.body.innerText"))
    if der_of(shown_certificate(browser)) != own:
        raise RuntimeError("the installation's own certificate is not in use again")
    print("ok own certificate again")


def main():
    base, out = sys.argv[1:3]
    return run_logins([base], 1, lambda browser, n, b: steps(browser, b, out), extra_seconds=30)


if __name__ == "__main__":
    sys.exit(main())
