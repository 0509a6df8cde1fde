#!/usr/bin/env python3
"""A small HTTP peer for the HTTP client tests, on 127.0.0.1 only.

usage: http_peer.py PORT DIR

Serves one connection at a time and exits after 60 s without a connection.
  /echo           200 with Content-Length; the body is the exact bytes of the request
  /chunked?N      200 chunked; the body is body_lines(N) cut into chunks of varying sizes
  /length?N       200 with Content-Length; the same body
  /close?N        HTTP/1.0 200 without a length, ended by closing; the same body
Anything that is not an HTTP request is a plain delivery: read to the end of the connection
and saved as DIR/plain.txt.
"""
import os
import socket
import sys


def body_lines(n):
    return b"".join(b"line %06d of the response body\n" % i for i in range(n))


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        part = conn.recv(65536)
        if not part:
            return data, False
        data += part
        if b"\r\n" in data and b" HTTP/1." not in data.split(b"\r\n", 1)[0]:
            return data, False
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        part = conn.recv(65536)
        if not part:
            break
        rest += part
        data += part
    return data, True


def chunked(body):
    out, at, size = [], 0, 1
    while at < len(body):
        piece = body[at:at + size]
        out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
        at += len(piece)
        size = size * 7 % 9973 + 1
    out.append(b"0\r\n\r\n")
    return b"".join(out)


def answer(conn, request, directory):
    target = request.split(b" ", 2)[1].decode()
    path, _, query = target.partition("?")
    count = int(query) if query.isdigit() else 10
    if path == "/echo":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(request) + request)
    elif path == "/chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n" + chunked(body_lines(count)))
    elif path == "/length":
        body = body_lines(count)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    elif path == "/close":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body_lines(count))
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    server.settimeout(60)
    while True:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            return
        conn.settimeout(30)
        try:
            request, is_http = read_request(conn)
            if is_http:
                answer(conn, request, directory)
            else:
                while True:
                    part = conn.recv(65536)
                    if not part:
                        break
                    request += part
                with open(os.path.join(directory, "plain.txt"), "wb") as f:
                    f.write(request)
        except (socket.timeout, ConnectionError):
            pass
        conn.close()


if __name__ == "__main__":
    main()
