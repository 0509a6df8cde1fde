#!/usr/bin/env python3
"""A CSTA client without HTTP framing, for the web port's protocol switch.

  csta_client.py PORT PIECE...

Connects to 127.0.0.1:PORT, sends each PIECE as one write (a short pause between writes, so
that they arrive as separate reads), closes its sending side and reads until the server closes.
Prints the number of CSTAErrorCode and other root answers, then the answers themselves. Exits 1
when the server does not close within 10 s.
"""
import socket
import sys
import time

port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
for n, piece in enumerate(sys.argv[2:]):
    if n:
        time.sleep(0.3)
    s.sendall(piece.encode())
s.shutdown(socket.SHUT_WR)
data = b""
deadline = time.time() + 10
try:
    while time.time() < deadline:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    else:
        print("timeout")
        sys.exit(1)
except socket.timeout:
    print("timeout")
    sys.exit(1)
text = data.decode("utf-8", "replace")
answers = [line for line in text.split("\r\n") if line]
print("answers %d" % len(answers))
for a in answers:
    print(a)
