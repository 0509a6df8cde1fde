#!/bin/bash
# RTP relay under load: G.711 20 ms calls (both directions) through the exchange's media engine,
# its media thread pinned to one core, and the same streams through rtpengine (Debian
# rtpengine-daemon, userspace forwarding: --table=-1, one thread) pinned to the same core; then
# transcoded calls (PCMU in, PCMA out) through ours. The three sides run in turn, RUNS rounds
# (bench/runs.sh), each a ramp of stream counts; the load generator (rtpblast) is pinned to a
# core of its own. Prints every step (streams, packets relayed per second, loss, CPU per packet
# and its user share), then the medians over the rounds: CPU per packet at each offered rate
# with the ratio ours/rtpengine there, the transcoded figure beside it, and each side at its
# highest passing rate. CPU is the relay process's user + system time while the step runs.
# The exchange holds 512 call ports, two per relayed call: 512 streams are its most.
#
# Needs a Release build with the benchmarks:
#   cmake -S . -B build/bench -G Ninja -DVELMORA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/bench --target bench_rtp_relay
# Env: RELAY_CPU (default 0), BLAST_CPU (default 1), STREAMS (default 128,256,512,1024,2048),
#      SECONDS_PER_STEP (default 6), RUNS (default 3), KEEP (keep the work folder with every
#      step as JSON). Everything stays on 127.0.0.1 and every step is bounded.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
source "$HERE/runs.sh"
OURS=${OURS:-$ROOT/build/bench/bench_rtp_relay}
RELAY_CPU=${RELAY_CPU:-0}
BLAST_CPU=${BLAST_CPU:-1}
STREAMS=${STREAMS:-128,256,512,1024,2048}
SECS=${SECONDS_PER_STEP:-6}
RUNS=${RUNS:-3}
WORK=$(mktemp -d)
RTPENGINE_PID=
trap '[ -n "$RTPENGINE_PID" ] && kill $RTPENGINE_PID 2>/dev/null; [ -n "${KEEP:-}" ] && echo "kept $WORK" || rm -rf "$WORK"' EXIT
[ -x "$OURS" ] || { echo "build $OURS first (see the head of this script)"; exit 1; }
gcc -O2 -o "$WORK/rtpblast" "$HERE/rtp_relay/rtpblast.c" || exit 1

ramp() {  # relay arguments...
  python3 "$HERE/rtp_relay/ramp.py" --streams "$STREAMS" --seconds "$SECS" --relay-cpu "$RELAY_CPU" \
    --blast-cpu "$BLAST_CPU" --blast "$WORK/rtpblast" --ours "$OURS" "$@" |
    python3 "$HERE/rtp_relay/summary.py" --steps
}
ours() { ramp --relay ours; }
ours_transcoded() { ramp --relay ours-transcode; }
rtpengine() { ramp --relay rtpengine --rtpengine-pid "$RTPENGINE_PID"; }

SIDES=(ours)
if command -v rtpengine >/dev/null; then
  taskset -c "$RELAY_CPU" rtpengine --foreground --log-stderr --log-level=3 --table=-1 \
    --interface=127.0.0.1 --listen-ng=127.0.0.1:22222 --port-min=20000 --port-max=39999 \
    --num-threads=1 --timeout=60 --delete-delay=0 > "$WORK/rtpengine.log" 2>&1 &
  RTPENGINE_PID=$!
  sleep 1
  SIDES+=(rtpengine)
else
  echo "rtpengine is not installed: ours only"
fi
SIDES+=(ours_transcoded)
alternate_runs "$RUNS" "$WORK/results.jsonl" "${SIDES[@]}" 2>&1
python3 "$HERE/rtp_relay/summary.py" "$WORK/results.jsonl" "$RUNS"
