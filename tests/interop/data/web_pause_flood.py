#!/usr/bin/env python3
"""Cookie-less connections that each wait out the web server's pause before its redirect, while
a logged-in browser fetches its page.

  web_pause_flood.py HOST PORT ACCOUNT PASSWORD CONNECTIONS

Logs in as ACCOUNT, opens CONNECTIONS connections without a session (from 127.0.0.2 to
127.0.0.11, a share each), each asking for "/" again as soon as its answer (a redirect after the
pause) has come, and each one the server closes opened again at once; once they are all
waiting, fetches the logged-in page 20 times on new connections and prints "page N SECONDS" for
each, then "flood answers N" (redirects the flood got) and "flood refused N" (503s). Exits 1
when the login fails. Bounded: the flood ends after the 20 fetches.
"""
import http.cookiejar
import selectors
import socket
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from web_post_forms import token_of  # noqa: E402


def login(base, account, password):
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    with opener.open(base + "/login.htm", timeout=20) as reply:
        page = reply.read().decode("utf-8", "replace")
    body = urllib.parse.urlencode({"login_account": account, "login_password": password,
                                   "login_type": "auto", "login": "Log in",
                                   "form_token": token_of(page)}).encode()
    with opener.open(base + "/login.htm", body, timeout=20) as reply:
        page = reply.read().decode("utf-8", "replace")
        landed = urllib.parse.urlparse(reply.geturl()).path
    if "login_password" in page or not token_of(page):
        print("login failed:", page[:1000])
        sys.exit(1)
    cookie = "; ".join("%s=%s" % (c.name, c.value) for c in jar)
    return cookie, landed


def fetch_once(host, port, path, cookie):
    """One request on a new connection, as a browser's next page; the time to its whole answer."""
    start = time.monotonic()
    s = socket.create_connection((host, port), timeout=20)
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\nConnection: close\r\n\r\n"
               % (path, host, cookie)).encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    status = data.split(b"\r\n", 1)[0].decode("latin-1")
    return time.monotonic() - start, status


def main():
    host, port, account, password, count = (sys.argv[1], int(sys.argv[2]), sys.argv[3],
                                             sys.argv[4], int(sys.argv[5]))
    cookie, landed = login("http://%s:%d" % (host, port), account, password)
    print("landed", landed)
    request = ("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
    sel = selectors.DefaultSelector()
    flood = []

    def open_one(address):
        s = socket.socket()
        try:
            s.bind((address, 0))
            s.settimeout(2)
            s.connect((host, port))
            s.sendall(request)
        except OSError:
            s.close()
            return
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, address)
        flood.append(s)

    for i in range(count):
        open_one("127.0.0.%d" % (2 + i % 10))
    answers = 0
    refused = 0

    def pump(seconds):
        nonlocal answers, refused
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for key, _ in sel.select(timeout=0.05):
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                refused += data.count(b" 503 ")
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    open_one(key.data)
                    continue
                answers += data.count(b"HTTP/1.1 302")
                try:
                    key.fileobj.sendall(request)
                except OSError:
                    pass

    pump(3.0)  # every flood connection is in its pause now
    for n in range(20):
        seconds, status = fetch_once(host, port, landed, cookie)
        print("page %d %.3f %s" % (n, seconds, status))
        pump(0.1)
    print("flood answers", answers)
    print("flood refused", refused)
    for key in list(sel.get_map().values()):
        key.fileobj.close()


if __name__ == "__main__":
    main()
