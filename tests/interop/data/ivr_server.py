#!/usr/bin/env python3
"""An application server for IVR nodes, on 127.0.0.1 only, built on http.server.

usage: ivr_server.py PORT DIR [CERT_PEM KEY_PEM]

With a certificate and key it speaks HTTPS, TLS 1.3 only.

Every POST is saved: its headers as DIR/request-N.txt, its body as DIR/body-N.xml (N from 1).
The answer depends on the path:
  /route?dest=D   200, an IVROutput naming the request's own CallID and the destination D
  /other?dest=D   200, an IVROutput naming another call
  /fail           500
  /garbage        200 with a body that is no XML
Exits after 60 s without a request.
"""
import http.server
import os
import re
import sys
import urllib.parse

PORT = int(sys.argv[1])
DIR = sys.argv[2]
count = 0


def output(call_id, destination):
    return ("<?xml version=\"1.0\"?><soap:Envelope xmlns:soap="
            "\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><ivr:IVROutput "
            "xmlns:ivr=\"urn:ivr\"><ivr:CallID>%s</ivr:CallID><ivr:Destination>%s"
            "</ivr:Destination></ivr:IVROutput></soap:Body></soap:Envelope>"
            % (call_id, destination)).encode()


class handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global count
        count += 1
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(os.path.join(DIR, "request-%d.txt" % count), "w") as f:
            f.write("%s %s\n" % (self.command, self.path))
            for name, value in self.headers.items():
                f.write("%s: %s\n" % (name, value))
        with open(os.path.join(DIR, "body-%d.xml" % count), "wb") as f:
            f.write(body)
        path, _, query = self.path.partition("?")
        destination = urllib.parse.parse_qs(query).get("dest", [""])[0]
        found = re.search(rb"<CallID>([^<]*)</CallID>", body)
        call_id = found.group(1).decode() if found else ""
        status, answer = 200, b""
        if path == "/route":
            answer = output(call_id, destination)
        elif path == "/other":
            answer = output("other-" + call_id, destination)
        elif path == "/fail":
            status = 500
        else:
            answer = b"\x00<<garbage"
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, format, *args):
        pass


class server_class(http.server.HTTPServer):
    def handle_timeout(self):
        sys.exit(0)


server = server_class(("127.0.0.1", PORT), handler)
if len(sys.argv) > 4:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.timeout = 60
print("ready", flush=True)
while True:
    server.handle_request()
