#!/usr/bin/env python3
"""The RTP relay bench's figures (bench/rtp_relay_load.sh).

summary.py --steps: reads ramp.py's step lines on stdin and writes, for each, a readable line
and the "RESULT {json}" line that bench/runs.sh stores (labelled by the stream count).
summary.py RESULTS RUNS: the medians over the rounds: CPU per packet at every offered rate the
sides passed, the ratios to rtpengine there, and each side at its own highest passing rate.
"""
import json, os, sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from runs import medians  # noqa: E402

PEER = "rtpengine"

if sys.argv[1:2] == ["--steps"]:
    for line in sys.stdin:
        if not line.startswith("{"):
            continue
        r = json.loads(line)
        r["label"] = str(r["streams"])
        if "note" in r:
            print("   %5d streams  not run: %s" % (r["streams"], r["note"]))
        else:
            print("   %5d streams  %7.0f pkt/s  loss %6.3f %%  %6.2f us/pkt (%4.1f %% user)  %s" %
                  (r["streams"], r["relayed_pps"], r["loss_pct"], r["cpu_us_per_packet"],
                   r.get("user_share_pct", 0), "pass" if r["pass"] else "FAIL"))
        print("RESULT " + json.dumps(r), flush=True)
    sys.exit(0)

m = medians(sys.argv[1])
runs = int(sys.argv[2])
names = []
for side, _ in m:
    if side not in names:
        names.append(side)
streams = sorted({int(label) for _, label in m})


def passed(side, s):
    """A step counts when it passed in most rounds."""
    row = m.get((side, str(s)))
    return row is not None and sum(1 for p in row.get("pass", []) if p is True) * 2 > runs


def figure(side, s, key):
    return m[(side, str(s))][key]


others = [n for n in names if n != PEER]
print()
print("medians of %d rounds, CPU per relayed packet in microseconds (user share in brackets)" % runs)
print("%8s %9s" % ("streams", "pkt/s") + "".join(" %20s" % n for n in names) +
      "".join("  %s/%s" % (n, PEER) for n in others if PEER in names))
for s in streams:
    row = "%8d %9d" % (s, s * 50)
    for n in names:
        if passed(n, s):
            row += " %13.2f (%4.1f%%)" % (figure(n, s, "cpu_us_per_packet"),
                                          figure(n, s, "user_share_pct"))
        else:
            row += " %20s" % ("-" if (n, str(s)) not in m else
                              "no ports" if "note" in m[(n, str(s))] else "failed")
    if PEER in names:
        for n in others:
            width = len(n) + len(PEER) + 1
            if passed(n, s) and passed(PEER, s):
                row += "  %*.2f" % (width, figure(n, s, "cpu_us_per_packet") /
                                    figure(PEER, s, "cpu_us_per_packet"))
            else:
                row += "  %*s" % (width, "-")
    print(row)
print()
print("each at its highest rate passed (loss below 1 %, at least 97 % of the offered rate):")
best = {}
for n in names:
    top = [s for s in streams if passed(n, s)]
    if not top:
        print("  %-16s no step passed" % n)
        continue
    s = top[-1]
    best[n] = figure(n, s, "packets_per_core")
    capped = any((n, str(t)) in m and "note" in m[(n, str(t))] for t in streams if t > s)
    print("  %-16s %5d streams  %7.0f pkt/s  %6.2f us/pkt  %7.0f pkt/s per core%s   load %s" %
          (n, s, figure(n, s, "relayed_pps"), figure(n, s, "cpu_us_per_packet"), best[n],
           " (no call ports for more)" if capped else "", " | ".join(m[(n, str(s))]["loads"])))
for n in others:
    if n in best and PEER in best:
        print("  packets per core at each one's highest rate, %s/%s: %.2f" % (n, PEER, best[n] / best[PEER]))
