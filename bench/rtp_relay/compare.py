#!/usr/bin/env python3
"""Runs the RTP relay ramp (ramp.py) for each side in turn, RUNS rounds, so that ours and the
peer see the same moments of a shared machine, and prints the medians over the rounds: CPU per
packet at every offered rate both passed, the ratio there, and each side at its own highest
passing rate. Every step's figures, with the load average when it ended, go to --log as JSON.

usage: compare.py --runs 3 --ramp "python3 ramp.py ..." --side ours:"--relay ours ..." ...
A side is NAME:ARGUMENTS (the arguments added to the ramp command).
"""
import argparse, json, shlex, statistics, subprocess, sys

ap = argparse.ArgumentParser()
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--ramp", required=True)
ap.add_argument("--side", action="append", default=[])
ap.add_argument("--peer", default="rtpengine", help="the side the others are compared with")
ap.add_argument("--log", default="/dev/null")
a = ap.parse_args()
sides = [s.split(":", 1) for s in a.side]

steps = {}  # (side, streams) -> [step result of each round]
log = open(a.log, "w")
for round_ in range(1, a.runs + 1):
    for name, extra in sides:
        load = open("/proc/loadavg").read().split()[:3]
        print("-- round %d of %d: %s (load average %s)" % (round_, a.runs, name, " ".join(load)),
              flush=True)
        done = subprocess.run(shlex.split(a.ramp) + shlex.split(extra), capture_output=True,
                              text=True)
        out = done.stdout
        if done.returncode != 0:
            print("   the ramp failed (exit %d): %s" % (done.returncode, done.stderr.strip()[-400:]),
                  flush=True)
        for line in out.splitlines():
            if not line.startswith("{"):
                continue
            r = json.loads(line)
            r.update(side=name, run=round_, load=" ".join(open("/proc/loadavg").read().split()[:3]))
            log.write(json.dumps(r) + "\n")
            if "note" in r:
                print("   %5d streams  not run: %s" % (r["streams"], r["note"]), flush=True)
                continue
            print("   %5d streams  %7.0f pkt/s  loss %6.3f %%  %6.2f us/pkt (%4.1f %% user)  %s" %
                  (r["streams"], r["relayed_pps"], r["loss_pct"], r["cpu_us_per_packet"],
                   r.get("user_share_pct", 0), "pass" if r["pass"] else "FAIL"), flush=True)
            steps.setdefault((name, r["streams"]), []).append(r)
log.close()


def median(rows, key):
    return statistics.median(r[key] for r in rows)


def passed(rows):
    """A step counts when it passed in most rounds."""
    return rows and sum(1 for r in rows if r["pass"]) * 2 > a.runs


names = [n for n, _ in sides]
streams = sorted({s for (_, s) in steps})
print()
print("medians of %d rounds, CPU per relayed packet in microseconds (user share in brackets)" % a.runs)
print("%8s %9s" % ("streams", "pkt/s") + "".join(" %20s" % n for n in names) +
      "".join("  %s/%s" % (n, a.peer) for n in names if n != a.peer))
for s in streams:
    row = "%8d %9d" % (s, s * 50)
    figures = {}
    for n in names:
        rows = steps.get((n, s), [])
        if passed(rows):
            figures[n] = median(rows, "cpu_us_per_packet")
            row += " %13.2f (%4.1f%%)" % (figures[n], median(rows, "user_share_pct"))
        else:
            row += " %20s" % ("failed" if rows else "-")
    for n in names:
        if n == a.peer:
            continue
        if n in figures and a.peer in figures:
            row += "  %*.2f" % (len(n) + len(a.peer) + 1, figures[n] / figures[a.peer])
        else:
            row += "  %*s" % (len(n) + len(a.peer) + 1, "-")
    print(row)
print()
print("each at its highest rate passed (loss below 1 %, at least 97 % of the offered rate):")
best = {}
for n in names:
    top = [s for s in streams if passed(steps.get((n, s), []))]
    if not top:
        print("  %-16s no step passed" % n)
        continue
    rows = steps[(n, top[-1])]
    best[n] = median(rows, "packets_per_core")
    print("  %-16s %5d streams  %7.0f pkt/s  %6.2f us/pkt  %7.0f pkt/s per core%s" %
          (n, top[-1], median(rows, "relayed_pps"), median(rows, "cpu_us_per_packet"), best[n],
           "  (the last step offered)" if top[-1] == streams[-1] else ""))
for n in names:
    if n != a.peer and n in best and a.peer in best:
        print("  packets per core at the highest rates, %s/%s: %.2f" % (n, a.peer, best[n] / best[a.peer]))
