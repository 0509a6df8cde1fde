#!/usr/bin/env python3
"""Registers extension 100 over SIP/TLS through gnutls-cli (TLS 1.0 with 3DES or RC4, which the
exchange's TLS engine speaks): REGISTER, 401, REGISTER with an MD5 digest (RFC 2617), 200 with
a Date and the granted expiry, then two refreshes on the same connection, each 200 at once, then
expiry 0. Prints "registered N" (the 200s with a contact) or the reason it failed, exit 0 on
success.

  tls_register.py PORT USER PASSWORD
"""
import hashlib, re, select, subprocess, sys, time

PRIORITY = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def main():
    port, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
    cli = subprocess.Popen(["gnutls-cli", "--insecure", "--priority=" + PRIORITY, "-p", port,
                            "127.0.0.1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
    buffer = b""
    deadline = time.time() + 20

    def response():
        """The next SIP response (start line and headers) read from the connection."""
        nonlocal buffer
        while time.time() < deadline:
            at = buffer.find(b"SIP/2.0 ")
            if at >= 0:
                end = buffer.find(b"\r\n\r\n", at)
                if end >= 0:
                    head = buffer[at:end].decode(errors="replace")
                    buffer = buffer[end + 4:]
                    return head
            ready, _, _ = select.select([cli.stdout], [], [], 0.5)
            if ready:
                chunk = cli.stdout.read1(65536)
                if not chunk:
                    break
                buffer += chunk
        sys.exit("no response; read: %r" % buffer[-2000:])

    def send(cseq, expires, authorization=""):
        text = ("REGISTER sip:localhost SIP/2.0\r\n"
                "Via: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bK-tls-reg-%d\r\n"
                "From: <sip:%s@localhost>;tag=tls-reg\r\nTo: <sip:%s@localhost>\r\n"
                "Call-ID: tls-register-1@127.0.0.1\r\nCSeq: %d REGISTER\r\n"
                "Contact: <sip:%s@127.0.0.1:5999;transport=tls>\r\nExpires: %d\r\n%s"
                "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                % (cseq, user, user, cseq, user, expires, authorization))
        cli.stdin.write(text.encode())
        cli.stdin.flush()

    # gnutls-cli prints its handshake first; the request waits until the session is up.
    while b"Handshake was completed" not in buffer and time.time() < deadline:
        ready, _, _ = select.select([cli.stdout], [], [], 0.5)
        if ready:
            chunk = cli.stdout.read1(65536)
            if not chunk:
                sys.exit("gnutls-cli ended: %r" % buffer[-2000:])
            buffer += chunk
    if b"Handshake was completed" not in buffer:
        sys.exit("no handshake: %r" % buffer[-2000:])
    buffer = b""
    send(1, 60)
    head = response()
    if not head.startswith("SIP/2.0 401"):
        sys.exit("expected 401: " + head)
    challenge = re.search(r"^WWW-Authenticate:\s*Digest\s+(.*)$", head, re.M | re.I).group(1)
    params = dict((k.lower(), v) for k, v in re.findall(r'(\w+)="?([^",]*)"?', challenge))
    ha1 = md5("%s:%s:%s" % (user, params["realm"], password))
    ha2 = md5("REGISTER:sip:localhost")
    digest = md5("%s:%s:%s" % (ha1, params["nonce"], ha2))
    authorization = ('Authorization: Digest username="%s",realm="%s",nonce="%s",'
                     'uri="sip:localhost",response="%s",algorithm=MD5\r\n'
                     % (user, params["realm"], params["nonce"], digest))
    if "opaque" in params:
        authorization = authorization[:-2] + ',opaque="%s"\r\n' % params["opaque"]
    send(2, 60, authorization)
    head = response()
    if not head.startswith("SIP/2.0 200") or not re.search(r"^Date: .* GMT", head, re.M):
        sys.exit("expected 200 with a Date: " + head)
    registered = 1
    for cseq in (3, 4):
        send(cseq, 60)
        head = response()
        if not head.startswith("SIP/2.0 200") or not re.search(r"^Contact:.*expires=[1-9]", head,
                                                               re.M | re.I):
            sys.exit("refresh %d not granted: %s" % (cseq, head))
        registered += 1
    send(5, 0)
    head = response()
    if not head.startswith("SIP/2.0 200"):
        sys.exit("removal not answered 200: " + head)
    cli.stdin.close()
    cli.wait(5)
    print("registered %d" % registered)


if __name__ == "__main__":
    main()
