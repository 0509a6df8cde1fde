#!/bin/bash
# Calls by the shared load harness: the ramp of its `sip-call.sh` (a sipp caller through the
# server to a sipp callee: INVITE, 180, 200, ACK, BYE, no hold time; from 127.0.0.1:5101 to the
# callee on 127.0.0.1:5070, a new caller name every call) against the release daemon pinned to
# one core, and against Kamailio started by the harness's own `kamailio-start.sh` on the same
# core, the two in turn, ROUNDS times (three). The harness is copied unchanged into a fresh
# temporary folder (its scripts write run/ and results/ beside themselves) and run from there.
# For each server the script prints the highest rate that passed (under 1 % of calls failed or
# unfinished and 95 % of the offered rate completed: the harness's rule), the median of the
# rounds, and, from the results of every step, the server's CPU time per call at each offered
# rate both carried, with the ratio ours / Kamailio at that rate. CPU time is the harness's:
# the user and system time of the server and every process it forked, over the step's wall
# time, divided by the calls completed a second.
#
# What is compared: ours is a back-to-back user agent that relays each call's media (it plays
# the ringback to the caller) and writes a call record a call into its folder; Kamailio is a
# record-routing stateful proxy, no media, no record. The calls come in on a trunk identified
# by the generator's address, are presented as calls of one extension and go out by the dial
# plan over the same trunk to the callee (bench/loadtest_call/accounts.xml). Our design admits
# at most 200 call set-ups a second (each outgoing set-up is followed by a 5 ms pause, so a
# little fewer are carried), so the ramp starts below it; above what it carries the waiting
# calls fill the call ports and new ones are answered 480 or 503.
#
#   flock /work/bench.lock bench/loadtest_call.sh   (as root on Debian 12; installs sipp and
#                                                    Kamailio when missing)
#   CORE=12 SIPP_CPUS=13 UAS_CPUS=14 BUILD_CPUS=0-6 ROUNDS=3 bench/loadtest_call.sh
#   START=100 FACTOR=1.5 STEP_SECONDS=5 BISECT=2 ...  (the ramp: first rate, growth, seconds a
#                                                      step, halvings between the last pass and
#                                                      the first failure)
#   DATA_DIR=/dev/shm ...          (the daemon's folder, with its call records, on tmpfs; by
#                                   default in /tmp, the machine's own disk)
#   LOADTEST=/path/to/loadtest ... (the harness; by default ../shared/loadtest beside the
#                                   project, as the developers' guide names it)
#   KAM_CHILDREN=2 ...             (Kamailio's UDP workers, the harness's default)
#   SIP_PORT=5060 ...              (the port of both servers, the harness's default target)
#   VELMORA=/path/to/velmora ...   (that daemon instead of building build/release)
#   AUDIO=/path/to/audio ...       (sound files made by audio/make_audio.py, instead of making
#                                   them into the temporary folder)
#   LOG=9 KEEP=1 ...               (the daemon's log level; keep the temporary folder, with the
#                                   daemon's log and the harness's results/)
#
# The harness's ports are its own and fixed: callers from 127.0.0.1:5101, the callee on
# 127.0.0.1:5070, sipp's media ports from 26000 and control ports from 8900; ours routes every
# call to the one callee, so one caller instance runs (PARALLEL=1). The call-rate limit
# (max_udp_invite) and the CPU limit (performance_limit) are set so that they refuse nothing,
# and the media thread is kept on the measured core. A round of a server whose first step fails
# (a sipp that starts but sends nothing on a busy machine), or whose callee could not bind the
# harness's fixed ports (another program on the machine holding one of them), is run again,
# twice at most, rather than entered as 0. Everything runs on loopback; each step is bounded by a call count and a
# time-out, each ramp by a time-out, and every server is stopped by its PID.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/runs.sh"
core=${CORE:-7}
sipp_cpus=${SIPP_CPUS:-8}
uas_cpus=${UAS_CPUS:-9}
build_cpus=${BUILD_CPUS:-0-6}
rounds=${ROUNDS:-3}
start=${START:-100}
factor=${FACTOR:-1.5}
step_seconds=${STEP_SECONDS:-5}
bisect=${BISECT:-2}
kam_children=${KAM_CHILDREN:-2}
port=${SIP_PORT:-5060}
log_level=${LOG:-1}
ramp_seconds=${RAMP_SECONDS:-1200}
# The harness's own fixed ports (sipbench.py's defaults).
uas_port=5070
uac_port=5101

# The harness beside the project; from a worktree of another folder, beside the project's
# main checkout.
loadtest=${LOADTEST:-}
if [ -z "$loadtest" ]; then
  loadtest=$here/../shared/loadtest
  if [ ! -d "$loadtest" ]; then
    common=$(git -C "$here" rev-parse --path-format=absolute --git-common-dir 2> /dev/null || true)
    [ -n "$common" ] && loadtest=$(dirname "$common")/../shared/loadtest
  fi
fi
[ -x "$loadtest/sip-call.sh" ] || { echo "no load harness in $loadtest (set LOADTEST)" >&2; exit 2; }
loadtest=$(cd "$loadtest" && pwd)

data_dir=${DATA_DIR:-/tmp}
work=$(mktemp -d "$data_dir/velmora-loadtest-call-XXXXXX")
copy=$work/loadtest
cp -r "$loadtest" "$copy"
chmod -R u+w "$copy"
rm -rf "$copy/run" "$copy/results"
echo "The harness $loadtest copied to $copy"
echo "The daemon's folder in $work/ours ($(file_system_of "$work") file system)"

need() { command -v "$1" > /dev/null || apt-get install -y "$2" > /dev/null; }
need sipp sip-tester
need kamailio kamailio

server_pid=
cleanup() {
  if [ -s "$copy/run/kamailio.pid" ]; then "$copy/kamailio-stop.sh" > /dev/null || true; fi
  stop_server "$server_pid" "$port"
  server_pid=
}
trap 'cleanup; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
side_cleanup() { cleanup; }

# Waits until nothing listens on the servers' port and the harness's (its callee's and
# caller's SIP, media and control ports: a callee of the last ramp may still be leaving, and
# other programs on the machine may use them for a while); false after five minutes.
ports_free() {
  local p busy
  for _ in $(seq 3000); do
    busy=
    for p in "$port" "$uas_port" "$uac_port" 26000 27000 8900 8950; do
      ss -lun | grep -q "127.0.0.1:$p " && busy=$p
    done
    [ -z "$busy" ] && return 0
    sleep 0.1
  done
  echo "UDP port $busy of 127.0.0.1 stays in use" >&2
  return 1
}

# The started server's CPU share over 5 s with nothing to do (the harness's count: the server
# and every process it forked), printed beside the figures: the harness does not take it off.
idle_pct() {
  PYTHONDONTWRITEBYTECODE=1 python3 - "$copy" "$server_pid" << 'PY'
import sys, time
sys.path.insert(0, sys.argv[1])
from sipbench import cpu_ticks, CLK
pid = int(sys.argv[2])
t0, c0 = time.time(), cpu_ticks([pid])
time.sleep(5)
print(round((cpu_ticks([pid]) - c0) / CLK / (time.time() - t0) * 100, 2))
PY
}

# One ramp of the harness against the started server (its lines pass through, indented); sets
# `result` to "RESULT {json}": the highest rate that passed, the CPU per call there, and every
# step. Returns 3 when the first step failed.
ramp() {  # side attempt
  local out=$copy/results/call-$1-$2.json idle rc=0
  idle=$(idle_pct)
  rm -rf "$copy"/run/call-*
  timeout -s INT -k 30 "$ramp_seconds" env START="$start" FACTOR="$factor" \
    STEP_SECONDS="$step_seconds" PAUSE=1 REPEAT=1 BISECT="$bisect" PARALLEL=1 \
    SIPP_CPUS="$sipp_cpus" UAS_CPUS="$uas_cpus" LABEL="$1" OUT="$out" \
    "$copy/sip-call.sh" "127.0.0.1:$port" "$server_pid" | sed 's/^/    /' || true
  result=$(python3 - "$out" "$1" "$idle" << 'PY'
import json, sys
try:
    data = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    print("    (the ramp wrote no results)", file=sys.stderr)
    sys.exit(3)
run = data["runs"][0]
steps = [{k: s.get(k) for k in ("rate", "pass", "ok", "fail", "unfinished", "fail_pct",
                                "achieved_cps", "retrans", "server_cpu_pct",
                                "server_cpu_us_per_call")} for s in run["steps"]]
at_max = run.get("at_max") or {}
first_fail = run.get("first_fail") or {}
print("RESULT " + json.dumps({"label": sys.argv[2], "max_pass_rate": run["max_pass_rate"] or None,
      "cpu_us_at_max": at_max.get("server_cpu_us_per_call"),
      "server_cpu_pct_at_max": at_max.get("server_cpu_pct"),
      "first_fail_rate": first_fail.get("rate"),
      "first_fail_achieved_cps": first_fail.get("achieved_cps"),
      "first_fail_calls_failed": first_fail.get("fail"), "idle_cpu_pct": float(sys.argv[3]),
      "steps": steps}))
sys.exit(0 if run["max_pass_rate"] else 3)
PY
  ) || rc=$?
  # A port of the harness's callee taken by another program meanwhile: the ramp measured that,
  # not the server.
  if grep -qs "Unable to bind" "$copy"/run/call-*/uas*_err.log; then
    echo "    (the harness's callee could not bind its ports: $(grep -hos "Unable to bind[^,]*" \
      "$copy"/run/call-*/uas*_err.log | head -1))"
    return 3
  fi
  return "$rc"
}

start_ours() {
  rm -rf "$work/ours"
  call_daemon_folder "$work/ours" "$port" "$core" "$audio"
  cp "$here/bench/loadtest_call/accounts.xml" "$work/ours/accounts.xml"
  taskset -c "$core" "$velmora" --no-daemon --no-check-ports --dir "$work/ours" \
    --log "$log_level" --default accounts.xml 2> "$work/ours.log" &
  server_pid=$!
  wait_udp_port "$server_pid" "$port"
  sleep 1
}

start_kamailio() {
  KAM_CPUS=$core KAM_CHILDREN=$kam_children KAM_LISTEN=udp:127.0.0.1:$port \
    KAM_UAS=sip:127.0.0.1:$uas_port "$copy/kamailio-start.sh" plain | sed 's/^/    /'
  server_pid=$(cat "$copy/run/kamailio.pid")
  wait_udp_port "$server_pid" "$port"
  sleep 1
}

# A side: the server started, one ramp, the server stopped; again when the first step failed,
# and only the last attempt's result counts.
run_side() {  # side
  local attempt rc result
  for attempt in 1 2 3; do
    ports_free
    "start_$1"
    rc=0
    ramp "$1" "$attempt" || rc=$?
    cleanup
    if [ "$rc" != 3 ] || [ "$attempt" = 3 ]; then
      [ -n "$result" ] && echo "$result"
      return 0
    fi
    echo "    ($1: the first step failed; the round is run again)"
  done
}

# The sides, named as the table names them.
ours() { run_side ours; }
kamailio() { run_side kamailio; }

velmora=${VELMORA:-$here/build/release/velmora}
if [ -z "${VELMORA:-}" ]; then
  echo "Building the release daemon..."
  # On the build cores, never on a measured one.
  [ -f "$here/build/release/build.ninja" ] ||
    taskset -c "$build_cpus" cmake -S "$here" -B "$here/build/release" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF > /dev/null
  taskset -c "$build_cpus" nice -n 10 cmake --build "$here/build/release" -j7 \
    --target velmora > /dev/null
fi
audio=${AUDIO:-}
if [ -z "$audio" ]; then
  echo "Making the sound files (the ringback every call plays)..."
  audio=$work/audio
  taskset -c "$build_cpus" python3 "$here/audio/make_audio.py" --out "$audio" --jobs 3 > /dev/null
fi

echo "Server on core $core, the harness's callers on $sipp_cpus, its callee on $uas_cpus;"
echo "ramp from $start calls/s by $factor, $step_seconds s a step, $rounds rounds;"
echo "Kamailio with $kam_children workers; call-rate limit (max_udp_invite) 1000000 and CPU limit"
echo "(performance_limit) 100: neither refuses a call."
alternate_runs "$rounds" "$work/results.jsonl" ours kamailio
python3 - "$here/bench" "$work/results.jsonl" "$(file_system_of "$work")" << 'PY'
import json, statistics, sys
sys.path.insert(0, sys.argv[1])
from runs import medians
m = medians(sys.argv[2])
rows = [json.loads(line) for line in open(sys.argv[2]) if line.strip()]
def fig(v, digits=0):
    return "-" if v is None else ("%.*f" % (digits, v))
print()
print("Calls by the shared harness's sip-call.sh; the daemon's folder on %s" % sys.argv[3])
print("%-10s %12s %18s %15s %14s %18s %7s   %s" % ("server", "max calls/s", "max of each round",
      "us/call at max", "first failure", "there: calls/s, failed", "idle %",
      "load averages of the rounds"))
for side in ("ours", "kamailio"):
    s = m.get((side, side))
    if not s:
        print("%-10s no round completed" % side)
        continue
    print("%-10s %12s %18s %15s %14s %18s %7s   %s" % (side, fig(s.get("max_pass_rate")),
          ", ".join(fig(v) for v in s.get("max_pass_rate_runs", [])) or "-",
          fig(s.get("cpu_us_at_max")), fig(s.get("first_fail_rate")),
          "%s, %s" % (fig(s.get("first_fail_achieved_cps")), fig(s.get("first_fail_calls_failed"))),
          fig(s.get("idle_cpu_pct"), 2), " | ".join(s.get("loads") or [])))
# CPU per call at each offered rate, from the steps that passed, per round.
carried = {}
for r in rows:
    for step in r["steps"]:
        if step["pass"] and step.get("server_cpu_us_per_call"):
            carried.setdefault(step["rate"], {}).setdefault(r["side"], {})[r["run"]] = \
                step["server_cpu_us_per_call"]
both = sorted(rate for rate, sides in carried.items() if len(sides) == 2)
print()
print("Server CPU per call at each offered rate both carried (median of the rounds that carried it;")
print("the rounds in brackets; the idle share above is not taken off):")
print("%8s %28s %28s %16s" % ("calls/s", "ours us/call", "Kamailio us/call", "ours / Kamailio"))
for rate in both:
    sides = carried[rate]
    med = {k: statistics.median(v.values()) for k, v in sides.items()}
    def cell(side):
        return "%.0f (%s)" % (med[side], ", ".join("%.0f" % sides[side][run]
                                                   for run in sorted(sides[side])))
    print("%8d %28s %28s %16.2f" % (rate, cell("ours"), cell("kamailio"),
                                     med["ours"] / med["kamailio"]))
if not both:
    print("  no offered rate was carried by both")
PY
