#!/bin/bash
# Past one exchange: two release exchanges behind Kamailio (docs/scaling.md, with the proxy's
# configuration the interop test runs, tests/interop/data/scaling/kamailio.cfg) against one
# exchange behind the same proxy, and that one against an exchange alone, under basic calls
# (INVITE, ringing with ringback, 200, ACK, BYE, a call record each) from a sipp UAC to a sipp
# UAS registered as extension 200.
#
# - "alone": exchange A (domain a1) on core A_CORE, the callers and the callee at it directly.
# - "one": exchange A (a1) on A_CORE behind Kamailio on PROXY_CORE: the callers call at the
#   proxy, and the callee, registered through the proxy, is reached along its Path through the
#   proxy again.
# - "two": exchange A (a1) on A_CORE and exchange B (b1) on B_CORE behind the same Kamailio; the
#   callers' calls alternate between a1 and b1, the proxy sends each to the exchange of its
#   domain, and the callee, registered in both domains, is reached along its Path. Each call
#   stays in its domain: trunk calls between the exchanges are not part of this load.
# "one" and "two" pass every message along the same path, so the scaling ratio compares them;
# "one" against "alone" is what the proxy layer costs an exchange (longer messages: two Via, two
# Record-Route, the Path as Route). The callers run on SIPP_CPUS and the callee on UAS_CPUS on
# every side.
#
# Each side first carries calls for WARM_SECONDS (not counted), then RATE calls a second per
# exchange for MEASURE_SECONDS: the CPU time of each server over the phase (its idle work taken
# off) divided by the completed calls gives the CPU per call of each exchange (its CPU over its
# share of the calls), of the proxy and of the whole. Then a ramp of RATES (per exchange,
# STEP_SECONDS each) finds the highest rate without a lost call (under 1 % failed or unfinished,
# and the calls done within 2 s of the step's planned end).
# The sides alternate RUNS times (3); the medians are printed with the ratios. The design caps
# an exchange at 200 outgoing call set-ups a second (5 ms apart), so RATES reach past that.
# Kamailio runs one worker per address: with two, a 183 and the 200 after it, sent by the
# exchange a microsecond apart, are at times passed on in the other order, and sipp ends such a
# call as failed; one worker keeps the order, and one core is all it has anyway.
#
#   bench/scaling.sh                                   (as root on Debian 12)
#   A_CORE=7 B_CORE=8 PROXY_CORE=9 SIPP_CPUS=10 UAS_CPUS=11 RATE=150 RATES="150 200 250" \
#     RUNS=3 bench/scaling.sh
#   SIDES="one two" ...         (only those sides)
#   BUILD_CPUS=0-6 ...          (where the release build runs: never the measured cores)
#   SIP_PORT=28660 ...          (the servers' port, on addresses 127.0.102.1-6 of loopback)
#   DATA_DIR=/dev/shm ...       (the exchanges' folders, with their call records, on tmpfs)
#   VELMORA=/path/to/velmora .. (that daemon instead of building build/release)
#
# Everything runs on loopback, the servers on addresses of their own (127.0.102.x); each step
# is bounded by a call count and a time-out, and every server is stopped by its PID.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench="$here/bench/scaling"
a_core=${A_CORE:-7}
b_core=${B_CORE:-8}
proxy_core=${PROXY_CORE:-9}
sipp_cpus=${SIPP_CPUS:-10}
uas_cpus=${UAS_CPUS:-11}
build_cpus=${BUILD_CPUS:-0-6}
sides=${SIDES:-"alone one two"}
rate=${RATE:-150}
rates=${RATES:-"150 200 250"}
runs=${RUNS:-3}
warm_seconds=${WARM_SECONDS:-15}
measure_seconds=${MEASURE_SECONDS:-20}
step_seconds=${STEP_SECONDS:-10}
port=${SIP_PORT:-28660}
front=127.0.102.1 back=127.0.102.2 a_ip=127.0.102.3 b_ip=127.0.102.4
callers=127.0.102.5 callee=127.0.102.6
data_dir=${DATA_DIR:-/tmp}
work=$(mktemp -d "$data_dir/velmora-scaling-XXXXXX")
source "$here/bench/runs.sh"
echo "The exchanges' folders in $work ($(file_system_of "$work"))"
need() { command -v "$1" > /dev/null || apt-get install -y "$2" > /dev/null; }
need sipp sip-tester
need kamailio kamailio

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null || continue
    kill -TERM "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  pids=()
  for address in "$front" "$a_ip" "$b_ip" "$callee"; do
    for _ in $(seq 100); do ss -lun | grep -q "$address:$port " || break; sleep 0.1; done
  done
}
side_cleanup() { stop_all; }
trap 'stop_all; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

wait_listen() {  # pid address
  for _ in $(seq 1200); do
    ss -lun | grep -q "$2:$port " && return 0
    kill -0 "$1" 2> /dev/null || { echo "server died" >&2; return 1; }
    sleep 0.1
  done
  echo "no server on $2:$port" >&2
  return 1
}
cpu_ticks() {
  python3 -c "import sys; sys.path.insert(0, '$here/bench'); from sipp_ramp import cpu_ticks; print(cpu_ticks($1))"
}

echo "Building the release daemon and the sound files..."
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF > /dev/null
[ -n "${VELMORA:-}" ] ||
  taskset -c "$build_cpus" cmake --build "$here/build/release" -j4 --target velmora > /dev/null
velmora=${VELMORA:-$here/build/release/velmora}
taskset -c "$build_cpus" python3 "$here/audio/make_audio.py" --out "$work/audio" --jobs 3 > /dev/null

# An exchange's folder: the accounts of bench/call_load in domain $2 (extension 100 calls,
# trusted by address $4; 200 is the callee), SIP on UDP $3:$port only, the call-rate and CPU
# limits set so that they refuse nothing, the media thread on core $5.
exchange_folder() {
  local dir=$1 domain=$2 address=$3 trusted=$4 core=$5 d
  rm -rf "$dir"
  mkdir -p "$dir"
  sed "s/localhost/$domain/g; s/127\.0\.0\.1/$trusted/" "$here/bench/call_load/accounts.xml" \
    > "$dir/accounts.xml"
  for d in "$work"/audio/audio_*; do ln -sfn "$d" "$dir/"; done
  cat > "$dir/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>$address:$port</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port>
<ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port>
<max_udp_invite>1000000</max_udp_invite><performance_limit>100</performance_limit>
<blacklist_attempts>1000000000</blacklist_attempts><max_expires>3600</max_expires>
<affinity_mask>$((1 << core))</affinity_mask></pbx-config>
XML
}

start_exchange() {  # name domain address trusted core; sets started_pid
  exchange_folder "$work/$1" "$2" "$3" "$4" "$5"
  taskset -c "$5" "$velmora" --no-daemon --no-check-ports --dir "$work/$1" --log 1 \
    --default accounts.xml 2> "$work/$1.log" &
  started_pid=$!
  pids+=("$started_pid")
  wait_listen "$started_pid" "$3"
}

start_proxy() {
  mkdir -p "$work/map"
  printf '%s\n' "key_name(str) key_type(int) value_type(int) key_value(str) expires(int)" \
    "a1:0:0:sip\\:$a_ip\\:$port:0" "b1:0:0:sip\\:$b_ip\\:$port:0" > "$work/map/domains"
  taskset -c "$proxy_core" kamailio -DD -E -m 256 -M 32 -Y "$work" \
    -f "$here/tests/interop/data/scaling/kamailio.cfg" -A "FRONT=$front" -A "BACK=$back" \
    -A "PORT=$port" -A NCHILDREN=1 -A "MAP_DIR=\"text://$work/map\"" -A "CTL_SOCKET=\"unix:$work/ctl\"" \
    > "$work/kamailio.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  wait_listen "$started_pid" "$front"
}

# The callee registers extension 200 of each domain in $2... at $1, then answers every call.
start_callee() {
  local target=$1 domain
  shift
  for domain in "$@"; do
    sipp "$target" -sf "$bench/register.xml" -i "$callee" -p "$port" -s 200 -au 200 -ap pw200 \
      -key domain "$domain" -m 1 -nostdin -timeout 10 -timeout_error > /dev/null 2>&1 ||
      { echo "the callee could not register in $domain" >&2; return 1; }
  done
  taskset -c "$uas_cpus" timeout 3600 sipp -sf "$here/bench/call_load/call_uas.xml" -i "$callee" \
    -p "$port" -s 200 -nostdin -buff_size 4194304 -max_socket 4096 > /dev/null 2>&1 &
  pids+=("$!")
  sleep 0.5
}

# Basic calls at $2 a second for $3 seconds to target $1, the domains of injection file
# $4 in turn; the servers measured are the pids after that. Prints "completed failed seconds
# call_ms ticks..." with the mean length of a completed call (INVITE sent to the BYE's 200
# received, as the callers saw it) and each server's CPU ticks over the phase, its idle rate
# ($idle_ticks, one number a server, ticks a second) taken off.
calls_at() {
  local target=$1 r=$2 seconds=$3 inf=$4 stats="$work/stat-$RANDOM.csv" t0 t1 p
  shift 4
  local c0=() c1=()
  for p in "$@"; do c0+=("$(cpu_ticks "$p")"); done
  t0=$(date +%s.%N)
  taskset -c "$sipp_cpus" timeout $((seconds + 60)) sipp "$target" -sf "$bench/call_uac.xml" \
    -inf "$inf" -s 200 -i "$callers" -p "$port" -r "$r" -m $((r * seconds)) -l 4000 -d 0 \
    -nostdin -timeout $((seconds + 50)) -buff_size 4194304 -max_socket 4096 -trace_stat \
    -stf "$stats" -trace_err -error_file "${stats%.csv}.err" > /dev/null 2>&1 || true
  t1=$(date +%s.%N)
  for p in "$@"; do c1+=("$(cpu_ticks "$p")"); done
  python3 - "$stats" "$t0" "$t1" "${c0[*]}" "${c1[*]}" "$idle_ticks" << 'PY'
import sys
path, t0, t1, c0, c1, idle = sys.argv[1:]
try:
    lines = [l.strip() for l in open(path) if l.strip()]
    d = dict(zip(lines[0].split(";"), lines[-1].split(";")))
    ok, fail = int(d["SuccessfulCall(C)"]), int(d["FailedCall(C)"])
    h, m, sec, us = (int(x) for x in d["CallLength(C)"].split(":"))
    call_ms = (h * 3600 + m * 60 + sec) * 1e3 + us / 1e3
except (OSError, IndexError, KeyError, ValueError):
    ok, fail, call_ms = 0, 0, 0.0
elapsed = float(t1) - float(t0)
ticks = [int(b) - int(a) - float(i) * elapsed
         for a, b, i in zip(c0.split(), c1.split(), idle.split())]
print(ok, fail, round(elapsed, 2), "%.1f" % call_ms, " ".join("%.1f" % t for t in ticks))
PY
}

# Each server's CPU ticks a second while nothing happens.
idle_rates() {
  local p c0=()
  for p in "$@"; do c0+=("$(cpu_ticks "$p")"); done
  sleep 5
  local i=0 out=()
  for p in "$@"; do out+=("$(python3 -c "print(($(cpu_ticks "$p") - ${c0[$i]}) / 5.0)")"); i=$((i + 1)); done
  echo "${out[*]}"
}

# One side: warm, the fixed rate, the ramp; RESULT lines for runs.sh. $1 label, $2 target,
# $3 exchanges, $4 injection file, then the exchanges' pids, then the proxy's (or none).
measure_side() {
  local label=$1 target=$2 exchanges=$3 inf=$4 out r
  shift 4
  idle_ticks=$(idle_rates "$@")
  out=$(calls_at "$target" $((rate * exchanges)) "$warm_seconds" "$inf" "$@")
  echo "  $label, warming up (not counted): completed failed seconds call_ms ticks = $out" >&2
  out=$(calls_at "$target" $((rate * exchanges)) "$measure_seconds" "$inf" "$@")
  echo "  $label, $((rate * exchanges)) calls/s: completed failed seconds call_ms ticks = $out" >&2
  python3 - "$out" "$exchanges" "$(getconf CLK_TCK)" "$label" "fixed" "$((rate * exchanges))" << 'PY'
import json, sys
out, exchanges, clk, label, kind, offered = sys.argv[1:]
f = out.split()
ok, fail, seconds, call_ms = int(f[0]), int(f[1]), float(f[2]), float(f[3])
n = int(exchanges)
ticks = [float(t) for t in f[4:]]
ex = sum(ticks[:n])
proxy = sum(ticks[n:])
us = lambda t, calls=ok: round(t / int(clk) * 1e6 / calls) if calls else 0
r = dict(label=kind, offered=int(offered), completed=ok, failed=fail,
         calls_per_s=round(ok / seconds, 1) if seconds else 0, call_ms=call_ms,
         us_exchanges=us(ex), us_proxy=us(proxy), us_whole=us(ex + proxy))
# The calls alternate between the domains, so each exchange carries its share of them.
for i, name in enumerate("ab"[:n]):
    r["us_" + name] = us(ticks[i], ok / n)
print("RESULT " + json.dumps(r))
PY
  local best=0 best_us=0 best_proxy=0
  for r in $rates; do
    out=$(calls_at "$target" $((r * exchanges)) "$step_seconds" "$inf" "$@")
    echo "  $label ramp, $((r * exchanges)) calls/s: completed failed seconds call_ms ticks = $out" >&2
    read -r pass us_whole us_proxy < <(python3 - "$out" "$exchanges" "$(getconf CLK_TCK)" \
      "$((r * exchanges))" "$step_seconds" << 'PY'
import sys
out, exchanges, clk, offered, seconds = sys.argv[1:]
f = out.split()
ok, fail = int(f[0]), int(f[1])
ticks = [float(t) for t in f[4:]]
total = int(offered) * int(seconds)
passed = ok > 0 and total - ok < 0.01 * total and float(f[2]) <= int(seconds) + 2
us = lambda t: round(t / int(clk) * 1e6 / ok) if ok else 0
print(1 if passed else 0, us(sum(ticks)), us(sum(ticks[int(exchanges):])))
PY
)
    [ "$pass" = 1 ] || break
    best=$((r * exchanges)) best_us=$us_whole best_proxy=$us_proxy
  done
  echo "RESULT {\"label\": \"ramp\", \"max_rate\": $best, \"us_whole_at_max\": $best_us, \"us_proxy_at_max\": $best_proxy}"
}

alone() {
  printf 'SEQUENTIAL\na1;\n' > "$work/alone.csv"
  start_exchange alone-a a1 "$a_ip" "$callers" "$a_core"
  local a=$started_pid
  sleep 1
  start_callee "$a_ip:$port" a1
  measure_side alone "$a_ip:$port" 1 "$work/alone.csv" "$a"
}

one() {
  printf 'SEQUENTIAL\na1;\n' > "$work/one.csv"
  start_exchange one-a a1 "$a_ip" "$back" "$a_core"
  local a=$started_pid
  start_proxy
  local k=$started_pid
  sleep 1
  start_callee "$front:$port" a1
  measure_side one "$front:$port" 1 "$work/one.csv" "$a" "$k"
}

two() {
  printf 'SEQUENTIAL\na1;\nb1;\n' > "$work/two.csv"
  start_exchange two-a a1 "$a_ip" "$back" "$a_core"
  local a=$started_pid
  start_exchange two-b b1 "$b_ip" "$back" "$b_core"
  local b=$started_pid
  start_proxy
  local k=$started_pid
  sleep 1
  start_callee "$front:$port" a1 b1
  measure_side two "$front:$port" 2 "$work/two.csv" "$a" "$b" "$k"
}

echo "Exchanges on cores $a_core and $b_core, Kamailio on $proxy_core, callers on $sipp_cpus," \
  "callee on $uas_cpus; $rate calls/s per exchange, ramp $rates; $runs rounds of: $sides."
# shellcheck disable=SC2086
alternate_runs "$runs" "$work/results.jsonl" $sides
python3 - "$here/bench" "$work/results.jsonl" "$rate" << 'PY'
import sys
sys.path.insert(0, sys.argv[1])
from runs import medians
m = medians(sys.argv[2])
rate = int(sys.argv[3])
fixed = {s: m.get((s, "fixed")) for s in ("alone", "one", "two")}
ramp = {s: m.get((s, "ramp")) for s in ("alone", "one", "two")}
names = {"alone": "one exchange alone", "one": "one behind Kamailio",
         "two": "two behind Kamailio"}
loads = "; ".join("%s %s" % (s, f["loads"]) for s, f in fixed.items() if f)
print()
print("medians of the rounds (load averages at each side's end: %s)" % loads)
print("%-22s %9s %8s %6s %8s %8s %8s %8s %8s %8s" % ("side", "offered/s", "calls/s",
      "failed", "call ms", "us exch", "us A", "us B", "us proxy", "us all"))
for s, f in fixed.items():
    if f:
        print("%-22s %9d %8.1f %6d %8.1f %8.0f %8.0f %8s %8.0f %8.0f" % (names[s], f["offered"],
              f["calls_per_s"], f["failed"], f["call_ms"], f["us_exchanges"], f["us_a"],
              "%.0f" % f["us_b"] if f.get("us_b") is not None else "-", f["us_proxy"],
              f["us_whole"]))
print("(us: CPU per call; us A, us B: each exchange's CPU over its share of the calls)")
one, two, alone = fixed["one"], fixed["two"], fixed["alone"]
if one and two and one["calls_per_s"] and one["us_a"]:
    print("scaling ratio, calls carried at %d/s per exchange, two / one behind Kamailio: %.2f" % (
        rate, two["calls_per_s"] / one["calls_per_s"]))
    print("CPU per call of an exchange, two / one behind Kamailio: %.2f (A %.2f, B %.2f); "
          "of the proxy: %.2f; of the whole: %.2f" % (
              two["us_exchanges"] / one["us_exchanges"], two["us_a"] / one["us_a"],
              two["us_b"] / one["us_a"], two["us_proxy"] / one["us_proxy"] if one["us_proxy"]
              else 0, two["us_whole"] / one["us_whole"]))
if one and alone and alone["us_a"]:
    print("the proxy layer: CPU per call of an exchange behind Kamailio / alone: %.2f "
          "(%.0f us against %.0f); the proxy's own: %.0f us a call" % (
              one["us_a"] / alone["us_a"], one["us_a"], alone["us_a"], one["us_proxy"]))
if two and alone and alone["calls_per_s"] and alone["us_exchanges"]:
    print("two behind Kamailio against one alone: calls carried %.2f; CPU per call of the "
          "exchanges %.2f; of the whole (the proxy included) %.2f; the proxy's share of the "
          "whole: %.0f %%" % (two["calls_per_s"] / alone["calls_per_s"],
              two["us_exchanges"] / alone["us_exchanges"], two["us_whole"] / alone["us_whole"],
              100.0 * two["us_proxy"] / two["us_whole"] if two["us_whole"] else 0))
if any(ramp.values()):
    print("highest rate without a lost call: " + ", ".join(
        "%s %s/s (rounds %s)" % (s, r["max_rate"], r.get("max_rate_runs"))
        for s, r in ramp.items() if r))
    for base in ("one", "alone"):
        if ramp["two"] and ramp[base] and ramp[base]["max_rate"]:
            print("at the highest rates, two / %s: %.2f; CPU per call there: %s %s us, two %s us "
                  "(the proxy %s us)" % (base, ramp["two"]["max_rate"] / ramp[base]["max_rate"],
                  base, ramp[base]["us_whole_at_max"], ramp["two"]["us_whole_at_max"],
                  ramp["two"]["us_proxy_at_max"]))
PY
