#!/usr/bin/env python3
"""Prints the findings of a testssl.sh JSON file (--jsonfile) whose severity is above LOW, one
per line as "SEVERITY id: finding", leaving out the certificate's own findings (a self-signed
certificate without revocation data is what a new installation has), the HTTP headers of the
page testssl.sh fetched, the scanner's notes on its own OpenSSL, and checks it could not make
because a connection was not taken in time (the SIP listener paces new connections from one
address, as against a flood).

  testssl_findings.py FILE.json [ID...]

With IDs, prints "ID: finding" for each of them instead.
"""
import json
import sys

LOW_OR_BELOW = {"OK", "INFO", "LOW", "DEBUG"}
NOT_TLS = ("cert", "intermediate_cert", "OCSP", "DNS_CAArecord", "engine_problem", "scanProblem",
           "HSTS", "HPKP", "Cache-Control", "cookie", "X-", "security_headers", "banner",
           "pre_128cipher", "Pragma", "Content-Security")

findings = json.load(open(sys.argv[1]))
if len(sys.argv) > 2:
    for finding in findings:
        if finding["id"] in sys.argv[2:]:
            print("%s: %s" % (finding["id"], finding["finding"]))
    sys.exit(0)
for finding in findings:
    if finding["severity"] in LOW_OR_BELOW:
        continue
    if finding["id"].startswith(NOT_TLS):
        continue
    if finding["severity"] == "WARN" and "connect problem" in finding["finding"]:
        continue
    print("%s %s: %s" % (finding["severity"], finding["id"], finding["finding"]))
