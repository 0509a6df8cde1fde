#!/bin/bash
# Call load: basic calls (INVITE, 180, 200, ACK, BYE, no hold time) from a sipp UAC through the
# release daemon to a sipp UAS registered as an extension, at rising rates, the daemon pinned to
# one core; then Kamailio as a record-routing stateful proxy on the same core under the same
# load. Prints for each the highest rate without a lost call, the rate where it first loses
# calls, the CPU time per call and the ratio, and the daemon's memory per active call.
#
#   bench/call_load.sh                (as root on Debian 12; installs sipp, Kamailio when missing)
#   CORE=1 SIPP_CPUS=2-5 UAS_CPUS=6 STEP_SECONDS=5 bench/call_load.sh
#
# The exchange's call-rate limit (max_udp_invite) and CPU limit (performance_limit) are set so
# that they refuse nothing: this measures the call handling, not the admission limits. By design
# the exchange spaces its outgoing call set-ups 5 ms apart, so it cannot place more than 200
# calls per second. Everything runs on loopback; each step is bounded by a call count and a
# time-out, and every server is stopped by its PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench="$here/bench/call_load"
core=${CORE:-1}
sipp_cpus=${SIPP_CPUS:-2-5}
uas_cpus=${UAS_CPUS:-6}
step_seconds=${STEP_SECONDS:-5}
ours_rates=${OURS_RATES:-"60 90 120 150 180 200 240 300 400"}
port=${SIP_PORT:-27160}
uas_port=${UAS_PORT:-27170}
work=$(mktemp -d /tmp/velmora-call-load-XXXXXX)

need() { command -v "$1" > /dev/null || apt-get install -y "$2" > /dev/null; }
need sipp sip-tester
need kamailio kamailio

server_pid=
uas_pid=
stop_pid() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null || return 0
  kill -TERM "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}
cleanup() {
  stop_pid "$uas_pid"; uas_pid=
  stop_pid "$server_pid"; server_pid=
  for _ in $(seq 100); do ss -lun | grep -q "127.0.0.1:$port " || break; sleep 0.1; done
}
trap 'cleanup; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

wait_port() {
  for _ in $(seq 600); do
    ss -lun | grep -q "127.0.0.1:$port " && return 0
    kill -0 "$server_pid" 2> /dev/null || { echo "server died"; return 1; }
    sleep 0.1
  done
  echo "server did not open its port"; return 1
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() {
  python3 -c "import sys; sys.path.insert(0, '$here/bench'); from sipp_ramp import cpu_ticks; print(cpu_ticks($1))"
}

# 150 calls set up at 50/s and held for 20 s; sets held_ticks (server CPU over the phase)
# and rss1 (resident KB while all are up).
held_calls() {
  local c0 held
  c0=$(cpu_ticks "$server_pid")
  taskset -c "$sipp_cpus" timeout 60 sipp "127.0.0.1:$port" -sf "$bench/call_uac.xml" -s 200 \
    -i 127.0.0.1 -p 27190 -r 50 -m 150 -l 150 -d 20000 -nostdin -timeout 50 > /dev/null 2>&1 &
  held=$!
  sleep 8
  rss1=$(rss_kb "$server_pid")
  wait "$held" || true
  held_ticks=$(( $(cpu_ticks "$server_pid") - c0 ))
}

# The callee: a sipp UAS on uas_port, answering every call at once.
start_uas() {
  taskset -c "$uas_cpus" timeout 1800 sipp -sf "$bench/call_uas.xml" -i 127.0.0.1 -p "$uas_port" \
    -s 200 -nostdin -buff_size 4194304 -max_socket 4096 > /dev/null 2>&1 &
  uas_pid=$!
  sleep 0.5
}

ramp() {  # label target-host-port rates-or-empty
  local args=(calls --target "127.0.0.1:$port" --scenario "$bench/call_uac.xml" --service 200
              --local-port 27101
              --server-pid "$server_pid" --label "$1" --step-seconds "$step_seconds"
              --sipp-cpus "$sipp_cpus" --workdir "$work/sipp-$1")
  [ -n "${2:-}" ] && args+=(--rates "$2") || args+=(--start 60 --factor 1.5 --max 40000)
  python3 "$here/bench/sipp_ramp.py" "${args[@]}" | tee "$work/$1.steps" | sed -n 's/^RESULT //p'
}

echo "Building the release daemon..."
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF > /dev/null
cmake --build "$here/build/release" -j3 --target velmora > /dev/null
echo "Building the attendant event benchmark..."
cmake -S "$here" -B "$here/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF \
  -DVELMORA_BENCH=ON > /dev/null
cmake --build "$here/build/bench" -j3 --target bench_attendant_event > /dev/null

# ---- the exchange ----------------------------------------------------------------------------
# Extension 100 calls; it is trusted by its address (127.0.0.1), so calls are not challenged.
# Extension 200 is the callee, registered by sipp with its password.
mkdir -p "$work/ours"
cp "$here/bench/call_load/accounts.xml" "$work/ours/accounts.xml"
cat > "$work/ours/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>127.0.0.1:$port</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port>
<ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port>
<max_udp_invite>1000000</max_udp_invite><performance_limit>100</performance_limit>
<blacklist_attempts>1000000000</blacklist_attempts><max_expires>3600</max_expires></pbx-config>
XML
echo "Call-rate limit (max_udp_invite) 1000000 and CPU limit (performance_limit) 100: neither refuses a call."
echo "Starting the daemon on core $core..."
taskset -c "$core" "$here/build/release/velmora" --no-daemon --no-check-ports --dir "$work/ours" \
  --log 1 --default accounts.xml 2> "$work/ours.log" &
server_pid=$!
wait_port
sleep 1
sipp "127.0.0.1:$port" -sf "$bench/register.xml" -i 127.0.0.1 -p "$uas_port" -s 200 -au 200 \
  -ap pw200 -m 1 -nostdin -timeout 10 -timeout_error > /dev/null 2>&1 ||
  { echo "the callee could not register"; exit 1; }
start_uas

# Memory per active call and CPU per held call: 150 calls held for 20 s.
rss0=$(rss_kb "$server_pid")
held_calls
ours_held=$held_ticks
ours_rss1=$rss1
ours=$(ramp ours "$ours_rates")
cleanup

# ---- Kamailio --------------------------------------------------------------------------------
start_uas
taskset -c "$core" kamailio -DD -E -m 1024 -M 32 -f "$bench/kamailio.cfg" \
  -A "LISTEN_ADDR=udp:127.0.0.1:$port" -A "UAS_URI=\"sip:127.0.0.1:$uas_port\"" -A NCHILDREN=2 \
  > "$work/kamailio.log" 2>&1 &
server_pid=$!
wait_port
sleep 1
held_calls
kam_held=$held_ticks
kam=$(ramp kamailio "")
cleanup

python3 - "$ours" "$kam" "$rss0" "$ours_rss1" "$ours_held" "$kam_held" "$(getconf CLK_TCK)" << 'PY'
import json, sys
ours, kam = json.loads(sys.argv[1]), json.loads(sys.argv[2])
rss0, rss1 = int(sys.argv[3]), int(sys.argv[4])
held_us = [int(t) * 1e6 / int(sys.argv[7]) / 150 for t in (sys.argv[5], sys.argv[6])]
print()
print("%-10s %16s %16s %14s" % ("server", "max calls/s", "first loss at", "CPU us/call"))
for r in (ours, kam):
    print("%-10s %16s %16s %14s" % (r["label"], r["max_pass_rate"], r["first_fail_rate"],
                                     r["cpu_us_per_call"]))
if ours["cpu_us_per_call"] and kam["cpu_us_per_call"]:
    print("CPU per call, ours / Kamailio: %.2f" % (ours["cpu_us_per_call"] / kam["cpu_us_per_call"]))
print("CPU per call with 150 calls up (held 20 s): ours %.0f us, Kamailio %.0f us, ratio %.2f" %
      (held_us[0], held_us[1], held_us[0] / held_us[1] if held_us[1] else 0))
print("memory: %d KB more resident with 150 active calls, %.0f KB per active call" %
      (rss1 - rss0, (rss1 - rss0) / 150.0))
PY

# One attendant event on the same core: the ringing report of a call (build, handle, write back).
taskset -c "$core" "$here/build/bench/bench_attendant_event" --benchmark_repetitions=5 \
  --benchmark_out="$work/event.json" --benchmark_out_format=json > /dev/null 2>&1
python3 - "$work/event.json" << 'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(name):
    t = [r["real_time"] for r in runs if r.get("run_type") == "iteration" and r["run_name"] == name]
    return statistics.median(t) / 1000 if t else 0
event, by_hand = median("BM_ringing_event_ours"), median("BM_ringing_event_ref")
print("one attendant event (ringing: build, handle, write back): %.2f us; the same work by hand "
      "%.2f us, ratio %.2f" % (event, by_hand, event / by_hand if by_hand else 0))
PY
