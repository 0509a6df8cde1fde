#!/bin/bash
# Instructions per basic call, counted by callgrind: the release daemon and then Kamailio as a
# record-routing stateful proxy (bench/call_load/kamailio.cfg, every process of it), each under
# callgrind on one core with its counting off, with the calls of bench/call_load.sh (a sipp
# caller, a sipp callee that answers at once, ringback, BYE, the call record). Each takes WARM
# calls to settle; then its counts are taken over the same time twice: once with nothing
# happening (the timers and the media thread's time-driven work) and once with exactly COUNT
# calls at RATE a second, and the first is taken off the second. Instruction counts do not
# depend on the machine's load, so a change of the code shows in them when CPU times are inside
# the noise; they leave out the kernel, cache misses and the waits between threads. The
# daemon's count is also printed per thread: the media thread's (rtp_thread_pass) grows with
# the time a call takes under callgrind, since it works in 10 ms passes while a call has media,
# so compare the other threads' counts between two daemons, and Kamailio with their sum.
#
#   bench/call_callgrind.sh          (CORE=10 SIPP_CPUS=11 UAS_CPUS=12 COUNT=150 RATE=5 WARM=30)
#   VELMORA=/path/to/velmora ...      (that daemon instead of build/release/velmora)
#   SKIP_KAMAILIO=1 ...               (only the daemon)
#   KEEP=/dir ...                     (keep the callgrind files there)
#   SIP_PORT=28660 UAS_PORT=28670 ... (the callers take SIP_PORT+20)
#   CACHE_SIM=1 ...                   (callgrind also simulates the caches: misses of the first
#                                      level and the last, per function, in the kept files; it
#                                      runs slower, so take RATE=2 COUNT=60 WARM=20)
#   CACHE_SIM=1 LL=524288,8,64 ...    (the last level simulated as this size, ways, line: here
#                                      one core's own second level instead of the shared third)
#   BRANCH_SIM=1 ...                  (callgrind also counts mispredicted branches)
#   HARNESS=1 ...                     (the calls of bench/loadtest_call.sh instead: the shared
#                                      harness's sipp scenarios, in on the trunk found by the
#                                      caller's address and out by the dial plan to a callee
#                                      on 127.0.0.1:5070, the port that trunk names)
#
# The sound files are made into the daemon's folder, so every call plays its ringback. Each
# server is stopped by its PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench="$here/bench/call_load"
core=${CORE:-10}
sipp_cpus=${SIPP_CPUS:-11}
uas_cpus=${UAS_CPUS:-12}
count=${COUNT:-150}
rate=${RATE:-5}
warm=${WARM:-30}
port=${SIP_PORT:-28660}
uas_port=${UAS_PORT:-28670}
uac_scenario=$bench/call_uac.xml
uas_scenario=$bench/call_uas.xml
uac_keys=()
if [ -n "${HARNESS:-}" ]; then
  loadtest=${LOADTEST:-$here/../shared/loadtest}
  uas_port=5070
  uac_scenario=$loadtest/sipp/call-uac.xml
  uas_scenario=$loadtest/sipp/call-uas.xml
  uac_keys=(-key uas "127.0.0.1:$uas_port" -key upfx cg_)
fi
uac_port=$((port + 20))
daemon=${VELMORA:-$here/build/release/velmora}
work=$(mktemp -d /dev/shm/velmora-call-callgrind-XXXXXX)
out=${KEEP:-$work/out}
simulate=()
[ -n "${CACHE_SIM:-}" ] && simulate=(--cache-sim=yes ${LL:+--LL=$LL})
[ -n "${BRANCH_SIM:-}" ] && simulate+=(--branch-sim=yes)
mkdir -p "$out"

source "$here/bench/runs.sh"
server_pid=
uas_pid=
# A server under callgrind writes its counts as it stops: give it a minute.
stop_side() {
  [ -n "$uas_pid" ] && kill -TERM "$uas_pid" 2> /dev/null && wait "$uas_pid" 2> /dev/null || true
  uas_pid=
  stop_server "$server_pid" "$port" 60
  server_pid=
}
trap 'stop_side; rm -rf "$work"' EXIT

# N calls at R/s; prints the successful and the failed ones.
calls() {  # label rate count
  taskset -c "$sipp_cpus" timeout 900 sipp "127.0.0.1:$port" -sf "$uac_scenario" -s 200 \
    "${uac_keys[@]}" -i 127.0.0.1 -p "$uac_port" -r "$2" -m "$3" -l 1000 -d 0 -nostdin \
    -timeout 800s -trace_stat -stf "$work/$1.csv" > /dev/null 2>&1 || true
  python3 - "$work/$1.csv" << 'PY'
import sys
try:
    lines = [l for l in open(sys.argv[1]).read().splitlines() if l.strip()]
    d = dict(zip(lines[0].split(";"), lines[-1].split(";")))
    print(d.get("SuccessfulCall(C)", "0"), d.get("FailedCall(C)", "0"))
except (OSError, IndexError):
    print(0, 0)
PY
}

start_uas() {
  taskset -c "$uas_cpus" timeout 1800 sipp -sf "$uas_scenario" -i 127.0.0.1 -p "$uas_port" \
    -s 200 -nostdin > /dev/null 2>&1 &
  uas_pid=$!
  sleep 0.5
}

# The instructions of the dumps numbered N of the processes named label, summed (a dump starts
# the next count from zero); of one thread only when THREAD is given (--separate-threads).
dumped() {  # label N [thread]
  local files
  if [ -n "${3:-}" ]; then files=("$out/$1".*."$2-$3"); else files=("$out/$1".*."$2"{,-*}); fi
  { cat "${files[@]}" 2> /dev/null || true; } | awk '/^totals:/ {s += $2} END {printf "%.0f\n", s}'
}

# The daemon's count per thread (callgrind numbers them in the order they start), each named by
# its costliest function of its own.
per_thread() {  # label calls
  local f t busy idle top
  for f in "$out/$1".*.2-*; do
    [ -e "$f" ] || continue
    t=${f##*-}
    [ "$(dumped "$1" 2 "$t")" -gt 0 ] || continue
    busy=$(dumped "$1" 2 "$t"); idle=$(dumped "$1" 1 "$t")
    top=$({ callgrind_annotate "$f" 2> /dev/null || true; } |
      awk '!done && /^ *[0-9,]+ .*:/ {sub(/^ *[0-9,]+ +(\([^)]*\) +)?/, ""); print; done = 1}')
    echo "  thread $t: $(((busy - idle) / ($2 > 0 ? $2 : 1))) a call ($top)"
  done
}

# Counts with nothing happening (dump 1), then those of the calls over as long (dump 2); prints
# the difference.
count_pids() {  # label pids...
  local label=$1 seconds=$(((count + rate - 1) / rate)) idle busy ok failed p
  shift
  for p in "$@"; do callgrind_control -i on "$p" > /dev/null 2>&1 || true; done
  sleep "$seconds"
  for p in "$@"; do callgrind_control -i off "$p" > /dev/null 2>&1 || true; done
  for p in "$@"; do callgrind_control -d "$p" > /dev/null 2>&1 || true; done
  for p in "$@"; do callgrind_control -i on "$p" > /dev/null 2>&1 || true; done
  read -r ok failed < <(calls "$label" "$rate" "$count")
  for p in "$@"; do callgrind_control -i off "$p" > /dev/null 2>&1 || true; done
  for p in "$@"; do callgrind_control -d "$p" > /dev/null 2>&1 || true; done
  sleep 2
  stop_side
  idle=$(dumped "$label" 1)
  busy=$(dumped "$label" 2)
  echo "$label: $ok calls ($failed failed) in about ${seconds} s; $busy instructions with them," \
    "$idle without; $(((busy - idle) / (ok > 0 ? ok : 1))) a call"
  per_thread "$label" "$ok"
}

echo "The sound files..."
nice python3 "$here/audio/make_audio.py" --out "$work/audio" --jobs 2 > /dev/null
call_daemon_folder "$work/ours" "$port" "$core" "$work/audio"
[ -n "${HARNESS:-}" ] && cp "$here/bench/loadtest_call/accounts.xml" "$work/ours/accounts.xml"

echo "The daemon under callgrind on core $core..."
taskset -c "$core" valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes "${simulate[@]}" \
  --callgrind-out-file="$out/ours.%p" "$daemon" --no-daemon --no-check-ports --dir "$work/ours" \
  --log 1 --default accounts.xml 2>> "$work/ours.log" &
server_pid=$!
wait_udp_port "$server_pid" "$port" 300
sleep 2
if [ -z "${HARNESS:-}" ]; then
  sipp "127.0.0.1:$port" -sf "$bench/register.xml" -i 127.0.0.1 -p "$uas_port" -s 200 -au 200 \
    -ap pw200 -m 1 -nostdin -timeout 30 -timeout_error > /dev/null 2>&1 ||
    { echo "the callee could not register"; exit 1; }
fi
start_uas
calls ours-warm "$rate" "$warm" > /dev/null
count_pids ours "$server_pid"

[ -n "${SKIP_KAMAILIO:-}" ] && exit 0
echo "Kamailio under callgrind on core $core..."
start_uas
taskset -c "$core" valgrind --tool=callgrind --trace-children=yes --instr-atstart=no "${simulate[@]}" \
  --callgrind-out-file="$out/kamailio.%p" kamailio -DD -E -m 1024 -M 32 -f "$bench/kamailio.cfg" \
  -A "LISTEN_ADDR=udp:127.0.0.1:$port" -A "UAS_URI=\"sip:127.0.0.1:$uas_port\"" -A NCHILDREN=2 \
  >> "$work/kamailio.log" 2>&1 &
server_pid=$!
wait_udp_port "$server_pid" "$port" 300
sleep 3
calls kamailio-warm "$rate" "$warm" > /dev/null
# Kamailio's processes, the parent's children under callgrind included.
mapfile -t pids < <(callgrind_control 2> /dev/null | sed -n "s/^PID \([0-9]*\): kamailio.*$port.*/\1/p")
count_pids kamailio "${pids[@]}"
