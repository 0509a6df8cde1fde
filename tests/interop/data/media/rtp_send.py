#!/usr/bin/env python3
"""Sends a raw payload file as an RTP stream (RFC 3550): one packet per interval, paced by the
clock, from a fixed local port, optionally as SRTP-free RFC 4733 events at the end.

usage: rtp_send.py FILE HOST PORT --pt N --bytes B [--local-port P] [--ssrc X] [--seq S]
                   [--ms 20] [--event CODE]
"""
import argparse
import socket
import struct
import time

parser = argparse.ArgumentParser()
parser.add_argument("file")
parser.add_argument("host")
parser.add_argument("port", type=int)
parser.add_argument("--pt", type=int, default=0)
parser.add_argument("--bytes", type=int, default=160, help="payload bytes per packet")
parser.add_argument("--ms", type=int, default=20)
parser.add_argument("--local-port", type=int, default=0)
parser.add_argument("--ssrc", type=lambda v: int(v, 0), default=0x5EED1234)
parser.add_argument("--seq", type=int, default=65500)
parser.add_argument("--ts", type=int, default=4000)
parser.add_argument("--event", type=int, default=-1)
parser.add_argument("--event-pt", type=int, default=101)
args = parser.parse_args()

data = open(args.file, "rb").read()
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", args.local_port))
seq, ts, marker = args.seq, args.ts, 0x80
step = args.ms * 8
start = time.monotonic()
n = 0


def send(pt, payload, timestamp, mark):
    global seq, n
    header = struct.pack("!BBHII", 0x80, mark | pt, seq & 0xFFFF, timestamp & 0xFFFFFFFF, args.ssrc)
    sock.sendto(header + payload, (args.host, args.port))
    seq += 1
    n += 1
    delay = start + n * args.ms / 1000.0 - time.monotonic()
    if delay > 0:
        time.sleep(delay)


for at in range(0, len(data) - args.bytes + 1, args.bytes):
    send(args.pt, data[at:at + args.bytes], ts, marker)
    marker = 0
    ts += step
if args.event >= 0:
    # RFC 4733 2.5: one timestamp for the whole event, growing duration, the end sent 3 times.
    for i in range(1, 6):
        send(args.event_pt, struct.pack("!BBH", args.event, 10, i * step), ts, 0x80 if i == 1 else 0)
    for _ in range(3):
        send(args.event_pt, struct.pack("!BBH", args.event, 0x8A, 6 * step), ts, 0)
        seq -= 1
    seq += 1
