#!/bin/bash
# RTP relay under load: G.711 20 ms calls (both directions) through the exchange's media engine,
# its media thread pinned to one core, and the same streams through rtpengine (Debian
# rtpengine-daemon, userspace forwarding: --table=-1, one thread) pinned to the same core.
# Prints each step (streams, packets relayed per second, loss, CPU per packet, packets one core
# would carry) and the ratio of the two; then transcoded calls (PCMU in, PCMA out) for ours.
#
# Needs a Release build with the benchmarks:
#   cmake -S . -B build/bench -G Ninja -DVELMORA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/bench --target bench_rtp_relay
# Env: RELAY_CPU (default 0), BLAST_CPU (default 1), STREAMS (default 64,128,256,512),
#      SECONDS_PER_STEP (default 6). Everything stays on 127.0.0.1 and every step is bounded.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
OURS=${OURS:-$ROOT/build/bench/bench_rtp_relay}
RELAY_CPU=${RELAY_CPU:-0}
BLAST_CPU=${BLAST_CPU:-1}
STREAMS=${STREAMS:-64,128,256,512}
SECS=${SECONDS_PER_STEP:-6}
WORK=$(mktemp -d)
trap 'kill $RTPENGINE_PID 2>/dev/null; rm -rf "$WORK"' EXIT
RTPENGINE_PID=
[ -x "$OURS" ] || { echo "build $OURS first (see the head of this script)"; exit 1; }
gcc -O2 -o "$WORK/rtpblast" "$HERE/rtp_relay/rtpblast.c" || exit 1
RAMP="python3 $HERE/rtp_relay/ramp.py --streams $STREAMS --seconds $SECS --relay-cpu $RELAY_CPU --blast-cpu $BLAST_CPU --blast $WORK/rtpblast"

echo "== ours: pass-through"
$RAMP --relay ours --ours "$OURS" | tee "$WORK/ours.txt"
echo "== ours: transcoded (PCMU to PCMA)"
$RAMP --relay ours-transcode --ours "$OURS" | tee "$WORK/transcode.txt"

if command -v rtpengine >/dev/null; then
  echo "== rtpengine (userspace)"
  taskset -c "$RELAY_CPU" rtpengine --foreground --log-stderr --log-level=3 --table=-1 \
    --interface=127.0.0.1 --listen-ng=127.0.0.1:22222 --port-min=20000 --port-max=39999 \
    --num-threads=1 --timeout=60 --delete-delay=0 > "$WORK/rtpengine.log" 2>&1 &
  RTPENGINE_PID=$!
  sleep 1
  $RAMP --relay rtpengine --rtpengine-pid "$RTPENGINE_PID" | tee "$WORK/rtpengine.txt"
fi

python3 - "$WORK" <<'PY'
import json, sys, os
w = sys.argv[1]
def best(name):
    p = os.path.join(w, name)
    if not os.path.exists(p): return None
    for line in open(p):
        if line.startswith("BEST "): return json.loads(line[5:])
ours, trans, peer = best("ours.txt"), best("transcode.txt"), best("rtpengine.txt")
def show(label, r):
    if r: print("%-22s %5d streams  %7.0f pkt/s relayed  %6.2f us CPU/pkt  %8s pkt/s per core" %
                (label, r["streams"], r["relayed_pps"], r["cpu_us_per_packet"], r["packets_per_core"]))
show("ours, pass-through", ours); show("ours, transcoded", trans); show("rtpengine", peer)
if trans: print("transcoded calls per core: %d" % (trans["packets_per_core"] / 100))
if ours and peer and peer["packets_per_core"]:
    print("ratio ours/rtpengine (packets per core): %.2f" % (ours["packets_per_core"] / peer["packets_per_core"]))
PY
