#!/bin/bash
# OPTIONS load: sipp sends out-of-dialog OPTIONS at rising rates to the release daemon pinned to
# one core, and to Kamailio answering them statelessly on the same core, the two in turn, RUNS
# rounds (three by default). For each: the highest rate answered 200 without loss (under 1 %
# failed or unanswered, 95 % of the offered rate reached), the core's use and the datagrams the
# kernel dropped at the server's socket there, and the CPU time per OPTIONS; then both at one
# rate (SAME_RATE) that both should carry. Prints the medians, the ratios at the same rate and
# at each one's highest, and every step where a server lost datagrams while its core was less
# than 90 % busy.
#
#   bench/options_load.sh                 (as root on Debian 12; installs sipp, Kamailio when missing)
#   CORE=4 SIPP_CPUS=5-6 RUNS=3 SAME_RATE=15000 START=10000 STEP_SECONDS=5 bench/options_load.sh
#   KAM_CHILDREN=1 ...                    (Kamailio's worker processes; 2 by default)
#
# Everything runs on loopback; each step is bounded by a call count and a time-out, and both
# servers are stopped by their PID after each round.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/runs.sh"
core=${CORE:-4}
sipp_cpus=${SIPP_CPUS:-5-6}
runs=${RUNS:-3}
step_seconds=${STEP_SECONDS:-5}
start=${START:-10000}
same_rate=${SAME_RATE:-15000}
parallel=${PARALLEL:-2}
kam_children=${KAM_CHILDREN:-2}
port=${SIP_PORT:-27560}
work=$(mktemp -d /tmp/velmora-options-load-XXXXXX)

command -v sipp > /dev/null || apt-get install -y sip-tester > /dev/null
command -v kamailio > /dev/null || apt-get install -y kamailio > /dev/null

server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2> /dev/null; then
    kill -TERM "$server_pid"
    for _ in $(seq 100); do kill -0 "$server_pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
  fi
  server_pid=
  # Kamailio's worker processes leave after their parent: wait until the port is free.
  for _ in $(seq 100); do ss -lun | grep -q "127.0.0.1:$port " || break; sleep 0.1; done
}
trap 'cleanup; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
side_cleanup() { cleanup; }

wait_port() {
  for _ in $(seq 300); do
    ss -lun | grep -q "127.0.0.1:$port " && return 0
    kill -0 "$server_pid" 2> /dev/null || { echo "server died" >&2; return 1; }
    sleep 0.1
  done
  echo "server did not open its port" >&2
  return 1
}

measure() {  # label: the ramp, then the one rate both carry
  local common=(--target "127.0.0.1:$port" --scenario "$here/bench/options_load/options.xml"
    --server-pid "$server_pid" --workdir "$work/sipp" --parallel "$parallel"
    --sipp-cpus "$sipp_cpus" --step-seconds "$step_seconds" --pause 1 --drops-port "$port"
    --local-port 25601 --media-port 26600 --ctrl-port 8940)
  # The one rate first: the ramp ends past what the server carries, with its queue full.
  python3 "$here/bench/sipp_ramp.py" requests "${common[@]}" --label "$1-same" \
    --rates "$same_rate" | grep '^RESULT ' | sed "s/\"$1-same\"/\"same\"/"
  python3 "$here/bench/sipp_ramp.py" requests "${common[@]}" --label "$1-ramp" \
    --start "$start" --factor 1.25 --bisect 2 | grep '^RESULT ' | sed "s/\"$1-ramp\"/\"ramp\"/"
}

ours() {
  rm -rf "$work/ours"
  mkdir -p "$work/ours"
  cat > "$work/ours/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>127.0.0.1:$port</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port><ip_snmp_port></ip_snmp_port>
<ip_tftp_port></ip_tftp_port><blacklist_attempts>1000000000</blacklist_attempts></pbx-config>
XML
  taskset -c "$core" "$here/build/release/velmora" --no-daemon --no-check-ports --dir "$work/ours" \
    --log 1 2> "$work/ours.log" &
  server_pid=$!
  wait_port
  sleep 1
  measure ours
  cleanup
}

kamailio() {
  taskset -c "$core" kamailio -DD -E -m 256 -M 32 -f "$here/bench/options_load/kamailio.cfg" \
    -A "LISTEN_ADDR=udp:127.0.0.1:$port" -A "NCHILDREN=$kam_children" > "$work/kamailio.log" 2>&1 &
  server_pid=$!
  wait_port
  sleep 1
  measure kamailio
  cleanup
}

echo "Building the release daemon..."
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF > /dev/null
cmake --build "$here/build/release" -j3 --target velmora > /dev/null

echo "OPTIONS on core $core, sipp on $sipp_cpus, $runs rounds..."
alternate_runs "$runs" "$work/results.jsonl" ours kamailio
python3 - "$here/bench" "$work/results.jsonl" "$same_rate" << 'PY'
import sys
sys.path.insert(0, sys.argv[1])
from runs import medians, ratio
m = medians(sys.argv[2])
same_rate = int(sys.argv[3])
def one(side, label, key):
    return m.get((side, label), {}).get(key)
def first_step(side, key):
    # The same-rate run is one step; its figures whether it passed or not.
    rows = [r[0] for r in m.get((side, "same"), {}).get("steps", []) if r]
    values = sorted(r[key] for r in rows if r.get(key) is not None)
    return values[len(values) // 2] if values else None
print()
print("%-10s %10s %9s %12s %11s   %14s %9s %10s  %s" % (
    "server", "max OPT/s", "core %", "CPU us/OPT", "drops", "at %d/s: us" % same_rate,
    "core %", "drops", "load averages"))
for side in ("ours", "kamailio"):
    print("%-10s %10s %9s %12s %11s   %14s %9s %10s  %s" % (
        side, one(side, "ramp", "max_pass_rate"), one(side, "ramp", "server_cpu_pct_at_max"),
        one(side, "ramp", "cpu_us_per_request"), one(side, "ramp", "kernel_drops_at_max"),
        first_step(side, "cpu_us_per_request"), first_step(side, "server_cpu_pct"),
        first_step(side, "kernel_drops"), " | ".join(m.get((side, "ramp"), {}).get("loads", []))))
    print("%-10s rounds: max %s" % ("", one(side, "ramp", "max_pass_rate_runs")))
print("highest rate answered: ours %s than Kamailio" %
      ratio(one("ours", "ramp", "max_pass_rate"), one("kamailio", "ramp", "max_pass_rate"), True))
print("CPU per OPTIONS at each one's highest: ours %s than Kamailio" %
      ratio(one("ours", "ramp", "cpu_us_per_request"),
            one("kamailio", "ramp", "cpu_us_per_request"), False))
print("CPU per OPTIONS at %d/s: ours %s than Kamailio" %
      (same_rate, ratio(first_step("ours", "cpu_us_per_request"),
                        first_step("kamailio", "cpu_us_per_request"), False)))
for side in ("ours", "kamailio"):
    lost = []
    for label in ("ramp", "same"):
        for steps in m.get((side, label), {}).get("steps", []):
            lost += ["%d/s at %s %% core: %d" % (s["rate"], s["server_cpu_pct"], s["kernel_drops"])
                     for s in steps or [] if s.get("kernel_drops") and s["server_cpu_pct"] < 90]
    print("%s: datagrams dropped below 90 %% of the core: %s" % (side, "; ".join(lost) or "none"))
PY
