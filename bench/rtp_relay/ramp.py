#!/usr/bin/env python3
"""Ramps G.711 20 ms streams (50 packets/s each) through one relay: the exchange's media engine
(bench_rtp_relay, one pair of connected legs per call, both directions) or rtpengine (one ng
session per stream). Each step sets the relay up for S streams, sends for --seconds with
rtpblast, and counts what reaches the sink; a step passes with loss below 1 % and at least 97 %
of the target rate. The relay's CPU time (utime + stime) gives its CPU per packet and the
packets one core would carry.

usage: ramp.py --relay ours|ours-transcode|rtpengine --streams 64,128,... [--relay-cpu 0]
"""
import argparse, json, os, signal, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
CLK = os.sysconf("SC_CLK_TCK")


def ticks(pid):
    """User and system CPU ticks of the process."""
    with open("/proc/%d/stat" % pid) as f:
        st = f.read()
    x = st[st.rindex(")") + 2:].split()
    return int(x[11]), int(x[12])


ap = argparse.ArgumentParser()
ap.add_argument("--relay", required=True)
ap.add_argument("--streams", default="64,128,256,512")
ap.add_argument("--seconds", type=float, default=6)
ap.add_argument("--relay-cpu", default="0")
ap.add_argument("--blast-cpu", default="1")
ap.add_argument("--ours", default="")
ap.add_argument("--ng", type=int, default=22222)
ap.add_argument("--rtpengine-pid", type=int, default=0)
ap.add_argument("--src", type=int, default=19000)
ap.add_argument("--sink", type=int, default=19002)
ap.add_argument("--blast", default=os.path.join(HERE, "rtpblast"))
a = ap.parse_args()
blast = a.blast
best = None
for s in [int(x) for x in a.streams.split(",")]:
    pf = os.path.join(tempfile.gettempdir(), "rtp_relay_ports_%d.txt" % os.getpid())
    relay = None
    if a.relay.startswith("ours"):
        if os.path.exists(pf):
            os.unlink(pf)
        args = ["taskset", "-c", a.relay_cpu, a.ours, str(s // 2), str(a.src), str(a.sink), pf]
        if a.relay == "ours-transcode":
            args.append("transcode")
        relay = subprocess.Popen(args, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(pf) and len(open(pf).read().split()) >= s:
                break
            time.sleep(0.1)
        pid = relay.pid
        legs = len(open(pf).read().split()) if os.path.exists(pf) else 0
        if legs < s:
            # The exchange holds a fixed number of call ports (two per call).
            relay.send_signal(signal.SIGKILL)
            relay.wait()
            print(json.dumps({"streams": s, "relay": a.relay, "pass": False,
                              "note": "only %d of %d legs could be set up" % (legs, s)}), flush=True)
            break
    else:
        subprocess.run([sys.executable, os.path.join(HERE, "ngsetup.py"), "create", str(s), str(a.ng),
                        str(a.src), str(a.sink), pf], check=True, stdout=subprocess.DEVNULL)
        pid = a.rtpengine_pid
    time.sleep(0.5)
    c0 = ticks(pid)
    t0 = time.time()
    out = subprocess.run(["taskset", "-c", a.blast_cpu, "timeout", str(int(a.seconds) + 10), blast, pf,
                          str(s * 50), str(a.seconds), str(a.src), str(a.sink)],
                         capture_output=True, text=True).stdout
    el = time.time() - t0
    c1 = ticks(pid)
    if relay:
        relay.send_signal(signal.SIGKILL)
        relay.wait()
    else:
        subprocess.run([sys.executable, os.path.join(HERE, "ngsetup.py"), "delete", str(s), str(a.ng)],
                       stdout=subprocess.DEVNULL)
    os.unlink(pf)
    r = json.loads(out)
    r["relay"] = a.relay
    user, system = c1[0] - c0[0], c1[1] - c0[1]
    r["relay_cpu_pct"] = round((user + system) / CLK / el * 100, 1)
    r["user_share_pct"] = round(100.0 * user / max(1, user + system), 1)
    r["cpu_us_per_packet"] = round(r["relay_cpu_pct"] / 100 * 1e6 / max(1, r["relayed_pps"]), 2)
    r["packets_per_core"] = round(1e6 / r["cpu_us_per_packet"]) if r["cpu_us_per_packet"] else None
    r["pass"] = r["loss_pct"] < 1.0 and r["relayed_pps"] >= 0.97 * s * 50
    print(json.dumps(r), flush=True)
    time.sleep(0.5)
    if not r["pass"]:
        break
    best = r
print("BEST " + json.dumps(best))
