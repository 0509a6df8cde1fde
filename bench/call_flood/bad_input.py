#!/usr/bin/env python3
"""Bad input for bench/call_flood.sh: INVITEs and in-dialog requests an exchange must refuse or
outlive, sent from 127.0.0.1 (where extension 100 is trusted by its address) at --rate inputs a
second for --seconds, the --kinds taken in turn:

  malformed   INVITEs that do not parse or lack what a call needs (no Call-ID, a CSeq that is
              no number, a header line without a colon, no Contact, a Content-Length past the
              body, bytes that are no SIP at all, one header line of 6,000 bytes)
  sdp         INVITEs to --callee whose SDP is broken (no connection line, a port that is no
              number, a truncated body, an address that is none, a codec list of letters)
  unknown     INVITEs to a number nobody has
  cancel, bye CANCEL and BYE for dialogs that do not exist
  unanswered  INVITEs to --silent (registered at a socket that never reads): the caller never
              sends anything after its INVITE, so both legs run into their time-outs
  storm       one good INVITE to --callee sent --storm times within a few milliseconds

Every final answer to an INVITE is acknowledged (a 2xx by ACK and BYE through the exchange),
except for the unanswered kind. Every --every seconds (and at the end) the answers counted per
status code are written to --status as one JSON object. Bounded: it stops after --seconds and
waits --linger seconds more for late answers."""
import argparse, json, os, random, re, selectors, socket, time

KINDS = ["malformed", "sdp", "unknown", "cancel", "bye", "storm", "unanswered"]


def sdp(ip, port):
    return ("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" % (ip, ip, port))


BROKEN_SDP = [
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n",
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio xyz RTP/AVP 0\r\n",
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0",
    "v=0\r\no=- 1 1 IN IP4 999.1.1.1\r\ns=-\r\nc=IN IP4 999.1.1.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n",
    "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 70000 RTP/AVP a b c\r\na=rtpmap:x\r\na=fmtp:\r\n",
    "\x00\x01\x02 not sdp at all\r\n",
]


class flood:
    def __init__(self, o):
        self.o = o
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        host, port = o.target.rsplit(":", 1)
        self.target = (host, int(port))
        self.n = 0
        self.kinds = o.kinds.split(",")
        self.sent = {k: 0 for k in self.kinds}
        self.answers = {}      # kind -> code -> count
        self.calls = {}        # call-id -> kind, for the answers
        self.acked = set()
        self.tag = "%x" % random.getrandbits(32)

    def send(self, text):
        data = text.encode("latin-1") if isinstance(text, str) else text
        try:
            self.sock.sendto(data, self.target)
        except (BlockingIOError, OSError):
            pass

    def invite(self, number, call_id, body, extra="", cseq="1 INVITE", contact=True,
               branch=None):
        head = ("INVITE sip:%s@localhost SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=%s\r\n"
                "From: <sip:100@localhost>;tag=%s\r\nTo: <sip:%s@localhost>\r\n"
                "Call-ID: %s\r\nCSeq: %s\r\nMax-Forwards: 70\r\n%s%s"
                "Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n"
                % (number, self.port, branch or "z9hG4bK-%s-%d" % (self.tag, self.n), self.tag,
                   number, call_id, cseq,
                   "Contact: <sip:100@127.0.0.1:%d>\r\n" % self.port if contact else "", extra,
                   len(body)))
        return head + body

    def one(self):
        o, n = self.o, self.n
        self.n += 1
        kind = self.kinds[n % len(self.kinds)]
        self.sent[kind] += 1
        call_id = "flood-%s-%d" % (self.tag, n)
        self.calls[call_id] = kind
        good = sdp("127.0.0.1", 40000 + 2 * (n % 1000))
        if kind == "malformed":
            v = (n // len(self.kinds)) % 7
            text = self.invite(o.callee, call_id, good)
            if v == 0:
                text = re.sub(r"Call-ID: [^\r]*\r\n", "", text)
            elif v == 1:
                text = text.replace("CSeq: 1 INVITE", "CSeq: one INVITE")
            elif v == 2:
                text = text.replace("Max-Forwards: 70", "Max-Forwards 70 and no colon")
            elif v == 3:
                text = self.invite(o.callee, call_id, good, contact=False)
            elif v == 4:
                text = re.sub(r"Content-Length: \d+", "Content-Length: 9999", text)
            elif v == 5:
                text = bytes(random.getrandbits(8) for _ in range(300))
            else:
                text = self.invite(o.callee, call_id, good, extra="X-Long: %s\r\n" % ("a" * 6000))
            self.send(text)
        elif kind == "sdp":
            body = BROKEN_SDP[(n // len(self.kinds)) % len(BROKEN_SDP)]
            self.send(self.invite(o.callee, call_id, body))
        elif kind == "unknown":
            self.send(self.invite("9%06d" % (n % 1000000), call_id, good))
        elif kind in ("cancel", "bye"):
            method = kind.upper()
            self.send("%s sip:%s@localhost SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-%s-%d\r\n"
                      "From: <sip:100@localhost>;tag=%s\r\nTo: <sip:%s@localhost>%s\r\n"
                      "Call-ID: %s\r\nCSeq: 1 %s\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                      % (method, o.callee, self.port, self.tag, n, self.tag, o.callee,
                         ";tag=gone%d" % n if kind == "bye" else "", call_id, method))
        elif kind == "unanswered":
            self.send(self.invite(o.silent, call_id, good))
        else:
            text = self.invite(o.callee, call_id, good)
            for _ in range(o.storm):
                self.send(text)

    def header(self, text, name):
        m = re.search(r"^%s:[ \t]*([^\r\n]*)" % name, text, re.M | re.I)
        return m.group(1) if m else ""

    def answered(self, data):
        text = data.decode("latin-1", "replace")
        m = re.match(r"SIP/2\.0 (\d{3})", text)
        if not m:
            if text.startswith("BYE ") or text.startswith("CANCEL "):
                self.reply_ok(text)
            return
        code = int(m.group(1))
        call_id = self.header(text, "Call-ID")
        kind = self.calls.get(call_id, "other")
        cseq = self.header(text, "CSeq")
        if code < 200:
            return
        key = (call_id, cseq, code)
        retransmitted = key in self.acked
        self.acked.add(key)
        # Only the answers to the request of the kind itself (not those to its ACK and BYE).
        if not retransmitted and cseq.endswith(kind.upper() if kind in ("cancel", "bye")
                                               else "INVITE"):
            counts = self.answers.setdefault(kind, {})
            counts[str(code)] = counts.get(str(code), 0) + 1
        if not cseq.endswith("INVITE") or kind == "unanswered":
            return
        to = self.header(text, "To")
        via = self.header(text, "Via")
        if code >= 300:
            self.send("ACK sip:%s@localhost SIP/2.0\r\nVia: %s\r\nFrom: %s\r\nTo: %s\r\n"
                      "Call-ID: %s\r\nCSeq: %s ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                      % (self.o.callee, via, self.header(text, "From"), to, call_id,
                         cseq.split()[0]))
            return
        # An answered call: ACK and BYE along its route (sent again for a retransmitted 200).
        contact = re.search(r"<([^>]*)>", self.header(text, "Contact") or "<sip:x@127.0.0.1>")
        routes = re.findall(r"^Record-Route:[ \t]*([^\r\n]*)", text, re.M | re.I)
        route = "".join("Route: %s\r\n" % r for r in reversed(routes))
        for method, number in (("ACK", cseq.split()[0]), ("BYE", str(int(cseq.split()[0]) + 1))):
            self.send("%s %s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-%s-%s-%s\r\n"
                      "From: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %s %s\r\n%sMax-Forwards: 70\r\n"
                      "Content-Length: 0\r\n\r\n"
                      % (method, contact.group(1), self.port, self.tag, method.lower(), call_id,
                         self.header(text, "From"), to, call_id, number, method, route))

    def reply_ok(self, text):
        lines = [l for l in text.split("\r\n") if re.match(r"(Via|From|To|Call-ID|CSeq):", l, re.I)]
        self.send("SIP/2.0 200 OK\r\n%s\r\nContent-Length: 0\r\n\r\n" % "\r\n".join(lines))

    def drain(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            self.answered(data)

    def write_status(self, started):
        tmp = self.o.status + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"seconds": round(time.time() - started), "sent": self.sent,
                       "answers": self.answers}, f)
        os.replace(tmp, self.o.status)

    def run(self):
        o = self.o
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ)
        started = time.time()
        next_status = started + o.every
        total = int(o.rate * o.seconds)
        while True:
            now = time.time()
            due = min(total, int((now - started) * o.rate))
            while self.n < due:
                self.one()
            if now - started > o.seconds + o.linger:
                break
            if now >= next_status:
                self.write_status(started)
                next_status += o.every
            for _ in sel.select(timeout=0.005):
                self.drain()
        self.write_status(started)


def main():
    a = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    a.add_argument("--target", required=True)
    a.add_argument("--rate", type=float, required=True)
    a.add_argument("--seconds", type=int, required=True)
    a.add_argument("--callee", default="200")
    a.add_argument("--silent", default="300")
    a.add_argument("--storm", type=int, default=20)
    a.add_argument("--kinds", default=",".join(KINDS[:-1]),
                   help="the kinds taken in turn, comma-separated (all but unanswered)")
    a.add_argument("--every", type=int, default=30)
    a.add_argument("--linger", type=int, default=40)
    a.add_argument("--status", required=True)
    o = a.parse_args()
    if not o.target.startswith("127."):
        raise SystemExit("refusing a target off loopback: %s" % o.target)
    flood(o).run()


if __name__ == "__main__":
    main()
