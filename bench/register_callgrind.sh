#!/bin/bash
# Instructions per digest registration, counted by callgrind: the release daemon and then
# Kamailio's in-memory registrar (bench/register_load/kamailio.cfg, every process of it) each
# run under callgrind on one core with its counting off, take WARM registrations at RATE/s to
# settle, then count exactly COUNT registrations (a new Call-ID, so a challenge, each) and
# nothing else. Instruction counts do not depend on the machine's load, so a change of the
# code shows in them when CPU times are inside the noise; they leave out the kernel, cache
# misses and the waits between threads, which CPU time includes.
#
#   bench/register_callgrind.sh             (CORE=2 SIPP_CPUS=3 COUNT=1500 WARM=300 RATE=150)
#   VELMORA=/path/to/velmora ...             (that daemon instead of build/release/velmora)
#   ACCOUNTS=1500 WARM=1500 ...              (every counted registration refreshes a binding)
#   SKIP_KAMAILIO=1 ...                      (only the daemon)
#   KEEP=/dir ...                            (keep the callgrind files there)
#   CACHE_SIM=1 LL=524288,8,64 ...           (callgrind also simulates the caches, the last
#                                             level as this size, ways, line; give RATE=50)
#
# The accounts are those of bench/register_load.sh (10,000 by default). Each server is stopped
# by its PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
core=${CORE:-2}
sipp_cpus=${SIPP_CPUS:-3}
count=${COUNT:-1500}
warm=${WARM:-300}
rate=${RATE:-150}
accounts=${ACCOUNTS:-10000}
port=${SIP_PORT:-27160}
daemon=${VELMORA:-$here/build/release/velmora}
work=$(mktemp -d /dev/shm/velmora-register-callgrind-XXXXXX)
out=${KEEP:-$work/out}
simulate=()
[ -n "${CACHE_SIM:-}" ] && simulate=(--cache-sim=yes ${LL:+--LL=$LL})
mkdir -p "$out" "$work/ours"

source "$here/bench/runs.sh"
server_pid=
# A server under callgrind writes its counts as it stops: give it a minute.
stop_side() {
  stop_server "$server_pid" "$port" 60
  server_pid=
}
trap 'stop_side; rm -rf "$work"' EXIT

# The accounts, as bench/register_load.sh makes them, and one injection file per server.
python3 "$here/bench/register_accounts.py" "$accounts" "$work" "$port" "$core"
mv "$work/accounts.xml" "$work/ours/accounts.xml"
mv "$work/pbx.xml" "$work/ours/pbx.xml"

# One sipp run of N registrations at R/s with the injection file; prints its successes.
registrations() {  # label injection-file rate count
  taskset -c "$sipp_cpus" timeout 900 sipp "127.0.0.1:$port" \
    -sf "$here/bench/register_load/register_auth.xml" -inf "$2" -key expires 300 \
    -i 127.0.0.1 -p $((port + 100)) -r "$3" -m "$4" -nostdin -timeout 800s -recv_timeout 8000 \
    -cid_str "cg$1-%u@load" -cp $((port + 200)) -mp $((port + 300)) \
    -trace_stat -stf "$work/$1.csv" > /dev/null 2>&1 || true
  python3 - "$work/$1.csv" << 'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()
d = dict(zip(lines[0].split(";"), lines[-1].split(";")))
print(d.get("SuccessfulCall(C)", "0"), d.get("FailedCall(C)", "0"))
PY
}

# Counting on, the counted registrations, counting off, a dump; then the sum of the dumps.
count_pids() {  # label injection-file pids...
  local label=$1 inf=$2
  shift 2
  for p in "$@"; do callgrind_control -i on "$p" > /dev/null 2>&1 || true; done
  read -r ok failed < <(registrations "$label" "$inf" "$rate" "$count")
  for p in "$@"; do callgrind_control -i off "$p" > /dev/null 2>&1 || true; done
  for p in "$@"; do callgrind_control -d "$p" > /dev/null 2>&1 || true; done
  sleep 2
  stop_side
  local total
  total=$(cat "$out/$label".*.1 2> /dev/null | awk '/^totals:/ {s += $2} END {print s + 0}')
  echo "$label: $ok registrations ($failed failed), $total instructions, $((total / (ok > 0 ? ok : 1))) a registration"
}

echo "The daemon on core $core ($accounts accounts; the first start restores them)..."
taskset -c "$core" "$daemon" --no-daemon --no-check-ports --dir "$work/ours" --log 1 \
  --default accounts.xml 2>> "$work/ours.log" &
server_pid=$!
wait_udp_port "$server_pid" "$port" 300
stop_side
taskset -c "$core" valgrind --tool=callgrind --instr-atstart=no "${simulate[@]}" \
  --callgrind-out-file="$out/ours.%p" "$daemon" --no-daemon --no-check-ports --dir "$work/ours" \
  --log 1 2>> "$work/ours-callgrind.log" &
server_pid=$!
wait_udp_port "$server_pid" "$port" 300
sleep 2
registrations ours-warm "$work/ours.csv" "$rate" "$warm" > /dev/null
count_pids ours "$work/ours.csv" "$server_pid"

[ -n "${SKIP_KAMAILIO:-}" ] && exit 0
echo "Kamailio in memory on core $core..."
taskset -c "$core" valgrind --tool=callgrind --trace-children=yes --instr-atstart=no "${simulate[@]}" \
  --callgrind-out-file="$out/kamailio.%p" kamailio -DD -E -m 1024 -M 32 \
  -f "$here/bench/register_load/kamailio.cfg" -A "LISTEN_ADDR=udp:127.0.0.1:$port" \
  -A NCHILDREN=2 >> "$work/kamailio.log" 2>&1 &
server_pid=$!
wait_udp_port "$server_pid" "$port" 300
sleep 3
registrations kamailio-warm "$work/kamailio.csv" "$rate" "$warm" > /dev/null
# Kamailio's processes, the parent's children under callgrind included.
mapfile -t pids < <(callgrind_control 2> /dev/null | sed -n "s/^PID \([0-9]*\): kamailio.*$port.*/\1/p")
count_pids kamailio "$work/kamailio.csv" "${pids[@]}"
