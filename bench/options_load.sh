#!/bin/bash
# OPTIONS load: sipp sends out-of-dialog OPTIONS at rising rates to the release daemon pinned to
# one core, and to Kamailio answering them statelessly on the same core, the two in turn, RUNS
# rounds (three by default). For each: the highest rate answered 200 without loss (under 1 %
# failed or unanswered, 95 % of the offered rate reached), the core's use and the datagrams the
# kernel dropped at the server's socket there, and the CPU time per OPTIONS. Both ramps offer
# the same rates (START, then 1.25 times more each step), so the CPU per OPTIONS is also
# compared at the highest rate both carried in a round. Prints the medians, the ratios at the
# same rate and at each one's highest, and every step where a server lost datagrams while its
# core was less than 90 % busy (busy with anything: on a shared machine other programs use it
# too, so the server's own share is printed beside it).
#
#   bench/options_load.sh                 (as root on Debian 12; installs sipp, Kamailio when missing)
#   CORE=4 SIPP_CPUS=5-6 RUNS=3 START=5000 STEP_SECONDS=5 bench/options_load.sh
#   KAM_CHILDREN=1 ...                    (Kamailio's worker processes; 2 by default)
#   SIP_PORT=27560 LOCAL_PORT=25601 ...   (the servers' port; the first of the sipp clients' ports)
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
start=${START:-5000}
parallel=${PARALLEL:-2}
kam_children=${KAM_CHILDREN:-2}
port=${SIP_PORT:-27560}
local_port=${LOCAL_PORT:-25601}
work=$(mktemp -d /tmp/velmora-options-load-XXXXXX)

command -v sipp > /dev/null || apt-get install -y sip-tester > /dev/null
command -v kamailio > /dev/null || apt-get install -y kamailio > /dev/null

server_pid=
cleanup() {
  stop_server "$server_pid" "$port"
  server_pid=
}
trap 'cleanup; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
side_cleanup() { cleanup; }

measure() {  # label
  python3 "$here/bench/sipp_ramp.py" requests --target "127.0.0.1:$port" \
    --scenario "$here/bench/options_load/options.xml" --server-pid "$server_pid" \
    --workdir "$work/sipp" --parallel "$parallel" --sipp-cpus "$sipp_cpus" \
    --step-seconds "$step_seconds" --pause 1 --drops-port "$port" --local-port "$local_port" \
    --media-port 26600 --ctrl-port 8940 --core "${core%%[-,]*}" --label "$1" --start "$start" \
    --factor 1.25 --bisect 2 | grep '^RESULT '
}

# The sides, named as the table names them (taskset runs the kamailio program, not this).

ours() {
  rm -rf "$work/ours"
  mkdir -p "$work/ours"
  # The media thread sets its own CPU affinity (affinity_mask, core 0 by default): it is kept
  # on the measured core with the rest of the daemon.
  cat > "$work/ours/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>127.0.0.1:$port</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port><ip_snmp_port></ip_snmp_port>
<ip_tftp_port></ip_tftp_port><blacklist_attempts>1000000000</blacklist_attempts>
<affinity_mask>$((1 << ${core%%[-,]*}))</affinity_mask></pbx-config>
XML
  taskset -c "$core" "$here/build/release/velmora" --no-daemon --no-check-ports --dir "$work/ours" \
    --log 1 2> "$work/ours.log" &
  server_pid=$!
  wait_udp_port "$server_pid" "$port"
  sleep 1
  measure ours
  cleanup
}

kamailio() {
  taskset -c "$core" kamailio -DD -E -m 256 -M 32 -f "$here/bench/options_load/kamailio.cfg" \
    -A "LISTEN_ADDR=udp:127.0.0.1:$port" -A "NCHILDREN=$kam_children" > "$work/kamailio.log" 2>&1 &
  server_pid=$!
  wait_udp_port "$server_pid" "$port"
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
python3 - "$here/bench" "$work/results.jsonl" << 'PY'
import json, statistics, sys
sys.path.insert(0, sys.argv[1])
from runs import medians, ratio
m = medians(sys.argv[2])
rounds = {}
for line in open(sys.argv[2]):
    r = json.loads(line)
    rounds.setdefault(r["run"], {})[r["side"]] = r
def one(side, key):
    v = m.get((side, side), {}).get(key)
    return round(v, 1) if isinstance(v, float) else v
# The same offered rate: in each round, the highest ramp rate both passed.
same = {"ours": [], "kamailio": [], "rate": []}
for run in rounds.values():
    if len(run) < 2:
        continue
    passed = [{s["rate"]: s for s in run[side]["steps"] if s["pass"]} for side in ("ours", "kamailio")]
    common = sorted(set(passed[0]) & set(passed[1]))
    if common:
        same["rate"].append(common[-1])
        for side, p in zip(("ours", "kamailio"), passed):
            same[side].append(p[common[-1]]["cpu_us_per_request"])
def med(values):
    return round(statistics.median(values), 1) if values else None
print()
print("%-10s %10s %8s %10s %11s %8s   %s" % (
    "server", "max OPT/s", "server %", "core busy", "CPU us/OPT", "drops",
    "load averages of the rounds"))
for side in ("ours", "kamailio"):
    print("%-10s %10s %8s %10s %11s %8s   %s" % (
        side, one(side, "max_pass_rate"), one(side, "server_cpu_pct_at_max"),
        one(side, "core_busy_pct_at_max"),
        one(side, "cpu_us_per_request"), one(side, "kernel_drops_at_max"),
        " | ".join(m.get((side, side), {}).get("loads", []))))
    print("%-10s highest rate of each round: %s" % ("", one(side, "max_pass_rate_runs")))
def verdict(what, ours, theirs, higher_is_better):
    r = ratio(ours, theirs, higher_is_better)
    print("%s: %s" % (what, "no figure" if r == "no figure" else "ours %s than Kamailio" % r))
verdict("highest rate answered", one("ours", "max_pass_rate"), one("kamailio", "max_pass_rate"), True)
verdict("CPU per OPTIONS at each one's highest", one("ours", "cpu_us_per_request"),
        one("kamailio", "cpu_us_per_request"), False)
print("the same rate (highest both carried, per round %s): ours %s us, Kamailio %s us" %
      (same["rate"], med(same["ours"]), med(same["kamailio"])))
verdict("CPU per OPTIONS at the same rate", med(same["ours"]), med(same["kamailio"]), False)
for side in ("ours", "kamailio"):
    # The core's whole use: on a shared machine other programs may take it from the server.
    lost = ["%d/s, core %s %% busy (server %s %%): %d" %
            (s["rate"], s.get("core_busy_pct"), s["server_cpu_pct"], s["kernel_drops"])
            for steps in m.get((side, side), {}).get("steps", []) for s in steps or []
            if s.get("kernel_drops") and s.get("core_busy_pct", s["server_cpu_pct"]) < 90]
    print("%s: datagrams dropped while the core was less than 90 %% busy: %s" %
          (side, "; ".join(lost) or "none"))
PY
