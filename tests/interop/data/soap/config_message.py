#!/usr/bin/env python3
"""Registers an extension over TLS and sends it a configuration MESSAGE.

  config_message.py TLS_PORT USER PASSWORD URL

Connects to 127.0.0.1:TLS_PORT (TLS 1.2 or later, no certificate check), registers sip:USER@localhost
answering the digest challenge, then sends a MESSAGE of type x-pbx-config whose body is URL on the
same connection. Prints the final status code of the REGISTER and of the MESSAGE; exits 1 when
either is missing within 10 s.
"""
import hashlib
import random
import re
import socket
import ssl
import sys

port, user, password, url = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ssl.TLSVersion.TLSv1_2
raw = socket.create_connection(("127.0.0.1", port), timeout=10)
s = ctx.wrap_socket(raw)
local_ip, local_port = s.getsockname()[:2]
buffer = b""


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def read_response():
    global buffer
    while True:
        head_end = buffer.find(b"\r\n\r\n")
        if head_end >= 0:
            head = buffer[:head_end].decode("utf-8", "replace")
            m = re.search(r"(?im)^(content-length|l)\s*:\s*(\d+)", head)
            length = int(m.group(2)) if m else 0
            if len(buffer) >= head_end + 4 + length:
                buffer = buffer[head_end + 4 + length:]
                if head.startswith("SIP/2.0 "):
                    return head
                continue  # a request (a NOTIFY...) is not what we wait for
        chunk = s.recv(65536)
        if not chunk:
            sys.exit(1)
        buffer += chunk


def send(method, uri, cseq, call_id, extra="", body=""):
    tag = "t%d" % random.randrange(1 << 30)
    msg = (f"{method} {uri} SIP/2.0\r\n"
           f"Via: SIP/2.0/TLS {local_ip}:{local_port};branch=z9hG4bK{random.randrange(1 << 30)}\r\n"
           f"From: <sip:{user}@localhost>;tag={tag}\r\n"
           f"To: <sip:{user if method == 'REGISTER' else 'config'}@localhost>\r\n"
           f"Call-ID: {call_id}\r\nCSeq: {cseq} {method}\r\nMax-Forwards: 70\r\n"
           f"Contact: <sip:{user}@{local_ip}:{local_port};transport=tls>\r\n{extra}"
           f"Content-Length: {len(body.encode())}\r\n\r\n{body}")
    s.sendall(msg.encode())


def authorization(head, method, uri):
    realm = re.search(r'realm="([^"]*)"', head).group(1)
    nonce = re.search(r'nonce="([^"]*)"', head).group(1)
    qop = re.search(r'qop="?([^",]*)', head)
    ha1, ha2 = md5(f"{user}:{realm}:{password}"), md5(f"{method}:{uri}")
    if qop:
        cnonce, nc = "%08x" % random.randrange(1 << 32), "00000001"
        response = md5(f"{ha1}:{nonce}:{nc}:{cnonce}:auth:{ha2}")
        return (f'Authorization: Digest username="{user}", realm="{realm}", nonce="{nonce}", '
                f'uri="{uri}", response="{response}", algorithm=MD5, qop=auth, nc={nc}, '
                f'cnonce="{cnonce}"\r\n')
    response = md5(f"{ha1}:{nonce}:{ha2}")
    return (f'Authorization: Digest username="{user}", realm="{realm}", nonce="{nonce}", '
            f'uri="{uri}", response="{response}", algorithm=MD5\r\n')


call_id = "cfg%d@127.0.0.1" % random.randrange(1 << 30)
send("REGISTER", "sip:localhost", 1, call_id, "Expires: 300\r\n")
head = read_response()
if head.split()[1] in ("401", "407"):
    send("REGISTER", "sip:localhost", 2, call_id,
         "Expires: 300\r\n" + authorization(head, "REGISTER", "sip:localhost"))
    head = read_response()
print("REGISTER", head.split()[1])
send("MESSAGE", "sip:localhost", 1, "msg" + call_id, "Content-Type: x-pbx-config\r\n", url)
head = read_response()
print("MESSAGE", head.split()[1])
s.close()
