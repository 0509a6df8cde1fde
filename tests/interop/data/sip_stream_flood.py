#!/usr/bin/env python3
"""Hostile SIP connections over TCP and TLS while real phones register and call.

  sip_stream_flood.py HOST TCP_PORT TLS_PORT SECONDS

First a phone (extension 102, password secret102) registers over TCP and keeps its connection.
Then 16 addresses (127.0.1.1 to 127.0.1.16) each hold 8 connections for SECONDS: idle TCP ones,
TCP ones that trickle a message head a byte at a time, and TLS ones that never start their
handshake; each one the exchange closes is opened again at once. Meanwhile a phone on 127.0.0.1
(extension 100, password secret100) registers and calls 101 over TCP, then over TLS; each prints
"PHONE TRANSPORT SECONDS ok" (or "... failed: why"), the seconds from its connect to the end of
its call. At the end the first phone asks OPTIONS on its old connection: "keeper kept" when it
is answered there, else "keeper lost"; then "flood opened N". Every wait is bounded.
"""
import hashlib
import random
import re
import selectors
import socket
import ssl
import sys
import threading
import warnings
import time

warnings.filterwarnings("ignore", category=DeprecationWarning)  # TLS 1.0, as the exchange speaks
HOST, TCP_PORT, TLS_PORT, SECONDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class stream:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def send(self, text):
        self.sock.sendall(text.encode())

    def read_message(self, timeout=10.0):
        end = time.monotonic() + timeout
        while True:
            head_end = self.buf.find(b"\r\n\r\n")
            if head_end >= 0:
                head = self.buf[:head_end].decode("latin-1")
                m = re.search(r"(?im)^(?:content-length|l)\s*:\s*(\d+)", head)
                length = int(m.group(1)) if m else 0
                if len(self.buf) >= head_end + 4 + length:
                    self.buf = self.buf[head_end + 4 + length:]
                    return head
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message")
            self.sock.settimeout(left)
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed")
            self.buf += data.lstrip(b"\r\n") if not self.buf else data


def header(head, name):
    m = re.search(r"(?im)^%s\s*:\s*(.*)$" % name, head)
    return m.group(1).strip() if m else ""


def status(head):
    return int(head.split(" ", 2)[1]) if head.startswith("SIP/2.0") else 0


def authorization(challenge, user, password, method, uri):
    realm = re.search(r'realm="([^"]*)"', challenge).group(1)
    nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)
    ha1, ha2 = md5("%s:%s:%s" % (user, realm, password)), md5("%s:%s" % (method, uri))
    if "qop" in challenge:
        cnonce, nc = "%08x" % random.getrandbits(32), "00000001"
        response = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
        return ('Digest username="%s",realm="%s",nonce="%s",uri="%s",response="%s",qop=auth,'
                'nc=%s,cnonce="%s",algorithm=MD5' % (user, realm, nonce, uri, response, nc, cnonce))
    response = md5("%s:%s:%s" % (ha1, nonce, ha2))
    return ('Digest username="%s",realm="%s",nonce="%s",uri="%s",response="%s",algorithm=MD5'
            % (user, realm, nonce, uri, response))


class phone:
    def __init__(self, user, password, transport):
        self.user, self.password, self.transport = user, password, transport
        port = TLS_PORT if transport == "tls" else TCP_PORT
        sock = socket.create_connection((HOST, port), timeout=10)
        if transport == "tls":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            # Whatever the exchange speaks (TLS 1.0 suites up to now), below OpenSSL's default level.
            context.minimum_version = ssl.TLSVersion.TLSv1
            context.set_ciphers("ALL:@SECLEVEL=0")
            sock = context.wrap_socket(sock)
        self.s = stream(sock)
        self.local = "%s:%d" % sock.getsockname()[:2]
        self.tag, self.cseq = "%x" % random.getrandbits(32), 0

    def request(self, method, uri, call_id, to, extra="", body="", to_tag=""):
        self.cseq += 1
        text = ("%s %s SIP/2.0\r\nVia: SIP/2.0/%s %s;branch=z9hG4bK-%x;rport\r\n"
                "From: <sip:%s@localhost>;tag=%s\r\nTo: <%s>%s\r\nCall-ID: %s\r\nCSeq: %d %s\r\n"
                "Contact: <sip:%s@%s;transport=%s>\r\nMax-Forwards: 70\r\n%sContent-Length: %d"
                "\r\n\r\n%s" % (method, uri, self.transport.upper(), self.local,
                                random.getrandbits(48), self.user, self.tag, to,
                                ";tag=" + to_tag if to_tag else "", call_id, self.cseq, method,
                                self.user, self.local, self.transport, extra, len(body), body))
        self.s.send(text)

    def final(self, timeout=10.0):
        while True:
            head = self.s.read_message(timeout)
            if status(head) >= 200:
                return head
            if not head.startswith("SIP/2.0"):  # a request to us (an OPTIONS, a NOTIFY)
                self.answer(head)

    def answer(self, head):
        lines = [l for l in head.split("\r\n")[1:]
                 if re.match(r"(?i)(via|from|to|call-id|cseq)\s*:", l)]
        self.s.send("SIP/2.0 200 OK\r\n" + "\r\n".join(lines) + "\r\nContent-Length: 0\r\n\r\n")

    def with_auth(self, method, uri, call_id, to, extra="", body=""):
        self.request(method, uri, call_id, to, extra, body)
        head = self.final()
        if status(head) in (401, 407):
            name = "Authorization" if status(head) == 401 else "Proxy-Authorization"
            challenge = header(head, "WWW-Authenticate" if status(head) == 401 else
                               "Proxy-Authenticate")
            if method == "INVITE":  # RFC 3261 17.1.1.3: the ACK of a failure keeps the CSeq
                self.cseq -= 1
                self.request("ACK", uri, call_id, to, to_tag=re.search(
                    r"tag=([^;>\s]+)", header(head, "To")).group(1))
            self.request(method, uri, call_id, to,
                         "%s: %s\r\n" % (name, authorization(challenge, self.user, self.password,
                                                             method, uri)) + extra, body)
            head = self.final(20)
        return head

    def register(self):
        head = self.with_auth("REGISTER", "sip:localhost", "reg-%s-%x" % (self.user, random.getrandbits(32)),
                              "sip:%s@localhost" % self.user, "Expires: 300\r\n")
        if status(head) != 200:
            raise RuntimeError("REGISTER got " + head.split("\r\n", 1)[0])

    def call(self, callee):
        call_id = "call-%x@%s" % (random.getrandbits(48), self.local)
        sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio 4000 RTP/AVP 0\r\n")
        uri = "sip:%s@localhost" % callee
        head = self.with_auth("INVITE", uri, call_id, uri, "Content-Type: application/sdp\r\n", sdp)
        if status(head) != 200:
            raise RuntimeError("INVITE got " + head.split("\r\n", 1)[0])
        to_tag = re.search(r"tag=([^;>\s]+)", header(head, "To")).group(1)
        target = re.search(r"<([^>]+)>", header(head, "Contact")).group(1)
        invite_cseq = self.cseq
        self.cseq = invite_cseq - 1
        self.request("ACK", target, call_id, uri, to_tag=to_tag)
        self.cseq = invite_cseq
        time.sleep(0.2)
        self.request("BYE", target, call_id, uri, to_tag=to_tag)
        head = self.final()
        if status(head) != 200:
            raise RuntimeError("BYE got " + head.split("\r\n", 1)[0])


opened = 0
stop = threading.Event()


def flood():
    global opened
    sel = selectors.DefaultSelector()
    kinds = ["idle", "idle", "idle", "idle", "trickle", "trickle", "tls", "tls"]
    head = b"OPTIONS sip:100@localhost SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.1.1:5;branch=z9hG4bK-x\r\n"

    def open_one(address, kind):
        global opened
        try:
            s = socket.socket()
            s.bind((address, 0))
            s.settimeout(2)
            s.connect((HOST, TLS_PORT if kind == "tls" else TCP_PORT))
            s.setblocking(False)
        except OSError:
            return
        opened += 1
        sel.register(s, selectors.EVENT_READ, [address, kind, 0])

    for i in range(16):
        for kind in kinds:
            open_one("127.0.1.%d" % (i + 1), kind)
    last_trickle = time.monotonic()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.1):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:  # closed by the exchange: open another
                sel.unregister(key.fileobj)
                key.fileobj.close()
                if not stop.is_set():
                    open_one(key.data[0], key.data[1])
        if time.monotonic() - last_trickle >= 1.0:
            last_trickle = time.monotonic()
            for key in list(sel.get_map().values()):
                if key.data[1] != "trickle":
                    continue
                at = key.data[2]
                try:
                    key.fileobj.send(head[at % len(head):at % len(head) + 1])
                except OSError:
                    pass
                key.data[2] = at + 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def main():
    keeper = phone("102", "secret102", "tcp")
    keeper.register()
    print("keeper registered", flush=True)
    worker = threading.Thread(target=flood)
    worker.start()
    time.sleep(3.0)
    ok = True
    for transport in ("tcp", "tls"):
        start = time.monotonic()
        try:
            p = phone("100", "secret100", transport)
            p.register()
            p.call("101")
            print("phone %s %.3f ok" % (transport, time.monotonic() - start), flush=True)
        except Exception as e:  # noqa: BLE001
            ok = False
            print("phone %s %.3f failed: %r" % (transport, time.monotonic() - start, e), flush=True)
    rest = SECONDS - 3.0 - 1.0
    if rest > 0:
        time.sleep(rest)
    stop.set()
    worker.join()
    try:
        keeper.request("OPTIONS", "sip:localhost", "keeper-options", "sip:localhost")
        head = keeper.final()
        print("keeper kept" if status(head) == 200 else "keeper lost: " + head[:80])
    except Exception as e:  # noqa: BLE001
        print("keeper lost: %r" % e)
    print("flood opened", opened)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
