#!/usr/bin/env bash
# Re-creates the SIP message fixtures of this folder from sipp's built-in uac and uas
# scenarios, run against each other on loopback (UDP, then TCP). Each message goes to its own
# file, byte for byte as sipp sent it: NN-<transport>-<side>-<first word>.sip
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for transport in u1 t1; do
  timeout 30 sipp -sn uas -i 127.0.0.1 -p 15070 -t "$transport" -m 1 -trace_msg \
    -message_file "uas-$transport.log" -nostdin >/dev/null 2>&1 &
  uas=$!
  sleep 1
  timeout 30 sipp -sn uac 127.0.0.1:15070 -i 127.0.0.1 -p 15071 -t "$transport" -m 1 -trace_msg \
    -message_file "uac-$transport.log" -nostdin >/dev/null 2>&1
  wait "$uas" || true
done
python3 - "$out" <<'PY'
import re, sys, glob
out = sys.argv[1]
n = 0
for log in sorted(glob.glob("uac-*.log")):
    transport = "udp" if "u1" in log else "tcp"
    data = open(log, "rb").read()
    # "UDP message sent (514 bytes):\n\n<bytes>" or "... received [313] bytes :\n\n<bytes>"
    for m in re.finditer(rb"(sent|received) (?:\((\d+) bytes\)|\[(\d+)\] bytes ?):\n\n", data):
        size = int(m.group(2) or m.group(3))
        body = data[m.end():m.end() + size]
        word = body.split(b" ", 2)[1 if body.startswith(b"SIP/2.0") else 0].decode()
        n += 1
        side = "uac-sent" if m.group(1) == b"sent" else "uac-received"
        open(f"{out}/{n:02d}-{transport}-{side}-{word}.sip", "wb").write(body)
PY
