#!/usr/bin/env python3
"""REGISTERs over one kept TLS connection, one after the other, answered by a digest (MD5; qop
auth when offered) to the server's challenge.

  register_client.py PORT USER DOMAIN PASSWORD COUNT [refresh|new]

refresh (the default): one phone refreshing its binding, one Call-ID with a rising CSeq; each
REGISTER carries credentials for the last nonce (with a rising nonce count under qop), so a
server that takes them, or that takes a refresh over the same connection without asking again,
answers 200 at once, and a 401 is answered once more with the new nonce.
new: each registration has a Call-ID of its own (a new binding, as a phone that restarted) and
starts without credentials: 401, then 200.

Prints "done N 200s, M challenges, S s" and exits 0, or the first unexpected answer and 1.
"""
import hashlib
import os
import socket
import ssl
import sys
import time

port, user, domain, password, count = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
fresh = len(sys.argv) > 6 and sys.argv[6] == "new"
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
context.minimum_version = ssl.TLSVersion.TLSv1_3
s = context.wrap_socket(socket.create_connection(("127.0.0.1", int(port)), timeout=10))
local = "%s:%d" % s.getsockname()[:2]
# Every run its own Call-IDs and branches: a server takes a second run's REGISTERs for
# repetitions of the first run's otherwise.
run = os.urandom(6).hex()
buffer = b""


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def answer():
    global buffer
    while True:
        end = buffer.find(b"\r\n\r\n")
        if end >= 0:
            head = buffer[:end].decode(errors="replace")
            length = 0
            for line in head.split("\r\n"):
                if line.lower().startswith(("content-length:", "l:")):
                    length = int(line.split(":", 1)[1])
            if len(buffer) >= end + 4 + length:
                buffer = buffer[end + 4 + length:]
                return head
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        buffer += chunk


def register(cseq, authorization):
    uri = "sip:%s" % domain
    s.sendall(("REGISTER %s SIP/2.0\r\nVia: SIP/2.0/TLS %s;branch=z9hG4bK-%s-%d;rport\r\n"
               "Max-Forwards: 70\r\nFrom: <sip:%s@%s>;tag=reg\r\nTo: <sip:%s@%s>\r\n"
               "Call-ID: register-tls-bench-%s-%d\r\nCSeq: %d REGISTER\r\n"
               "Contact: <sip:%s@%s;transport=tls>\r\nExpires: 3600\r\n%s"
               "Content-Length: 0\r\n\r\n"
               % (uri, local, run, cseq, user, domain, user, domain, run, ok if fresh else 0, cseq,
                  user, local,
                  authorization)).encode())
    return answer()


def challenge_of(head):
    for line in head.split("\r\n"):
        if line.lower().startswith("www-authenticate:"):
            fields = {}
            for part in line.split(" ", 2)[2].split(","):
                if "=" in part:
                    k, v = part.strip().split("=", 1)
                    fields[k] = v.strip('"')
            return fields
    return None


start = time.time()
nonce, realm, nc, challenges, ok, cseq, qop = None, None, 0, 0, 0, 0, False
while ok < count:
    cseq += 1
    authorization = ""
    if nonce:
        nc += 1
        uri = "sip:%s" % domain
        ha1 = md5("%s:%s:%s" % (user, realm, password))
        ha2 = md5("REGISTER:%s" % uri)
        cnonce = "c%d" % nc
        if qop:
            response = md5("%s:%s:%08x:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
            authorization = ('Authorization: Digest username="%s", realm="%s", nonce="%s", '
                             'uri="%s", response="%s", algorithm=MD5, qop=auth, nc=%08x, '
                             'cnonce="%s"\r\n' % (user, realm, nonce, uri, response, nc, cnonce))
        else:  # RFC 2069: no qop offered
            response = md5("%s:%s:%s" % (ha1, nonce, ha2))
            authorization = ('Authorization: Digest username="%s", realm="%s", nonce="%s", '
                             'uri="%s", response="%s", algorithm=MD5\r\n'
                             % (user, realm, nonce, uri, response))
    head = register(cseq, authorization)
    status = head.split(" ", 2)[1]
    if status == "200":
        ok += 1
        if fresh:
            nonce = None  # the next registration starts without credentials
    elif status in ("401", "407"):
        challenges += 1
        fields = challenge_of(head) or {}
        nonce, realm, nc = fields.get("nonce"), fields.get("realm"), 0
        qop = "auth" in fields.get("qop", "")
        if challenges > 2 * count + 10:
            print("too many challenges: " + head.split("\r\n")[0])
            sys.exit(1)
    else:
        print("unexpected: " + head.split("\r\n")[0])
        sys.exit(1)
print("done %d 200s, %d challenges, %.1f s" % (ok, challenges, time.time() - start))
