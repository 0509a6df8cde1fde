#!/bin/bash
# Call load: basic calls (INVITE, 180/183 with ringback, 200, ACK, BYE, no hold time, one call
# record each) from a sipp UAC through the release daemon to a sipp UAS registered as an
# extension, the daemon pinned to one core; then Kamailio as a record-routing stateful proxy on
# the same core under the same load. Ours and Kamailio run alternately, ROUNDS times (3), and
# the medians are printed: the CPU time per call at one offered rate (RATE, within our cap), the
# marginal CPU per call at that rate while HELD calls (200) stay up (the batch work of the held
# ports, measured while nothing else happens, is taken off and printed apart), the memory per
# active call, and each one's highest rate without a lost call. Before the first measurement each
# server carries the same basic calls for WARM_SECONDS (35), not counted: a long-lived exchange
# keeps the answered transactions and received messages of the last 32 s, so a fresh daemon
# grows its heap (a page fault per fresh page) through its first half minute of calls, which a
# running one has long done. For the same reason the memory per active call is printed only with
# WARM_SECONDS=0, from a fresh heap.
#
#   bench/call_load.sh                (as root on Debian 12; installs sipp, Kamailio when missing)
#   CORE=7 SIPP_CPUS=8 UAS_CPUS=9 BUILD_CPUS=0-6 RATE=150 HELD=200 ROUNDS=3 bench/call_load.sh
#   SIP_PORT=38460 UAS_PORT=38470 bench/call_load.sh   (the callers take SIP_PORT+20 and +30)
#   DATA_DIR=/dev/shm bench/call_load.sh   (the daemon's folder, with its call records, on tmpfs)
#   VELMORA=/path/to/velmora bench/call_load.sh   (that daemon instead of building build/release)
#   SKIP_KAMAILIO=1 SKIP_EVENT=1 bench/call_load.sh   (ours alone: side-by-side runs of two daemons)
#   PERF_DIR=/tmp/p bench/call_load.sh   (each measured phase also under `perf record` of the
#                                         server's core, 1 kHz with call stacks, into
#                                         phase-HHMMSS.data there, named by the phase's start)
#   SKIP_RAMP=1 bench/call_load.sh   (no ramp to the highest rate: three rounds in about 7 minutes)
#   WARM_SECONDS=0 bench/call_load.sh   (measured from a fresh start, as before 29 December 2026)
#   MEASURE_SECONDS=10 bench/call_load.sh   (each phase measured 10 s instead of 30, as before
#                                            29 December 2026: quicker, but two 10 s phases of
#                                            one server on this kind of machine differ by up to
#                                            a fifth)
#
# The caps are the design's: an exchange admits at most 254 INVITEs a second on UDP, and it
# spaces its outgoing call set-ups 5 ms apart, so it places at most 200 calls a second; the
# highest rate of ours is reported against that cap. The call-rate limit (max_udp_invite) and
# the CPU limit (performance_limit) are set so that they refuse nothing. The media thread, which
# sets its own CPU affinity (affinity_mask, core 0 by default), is kept on the measured core
# too. The sound files are made into the daemon's folder, so every call plays its ringback.
# Everything runs on loopback;
# each step is bounded by a call count and a time-out, and every server is stopped by its PID.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench="$here/bench/call_load"
core=${CORE:-7}
sipp_cpus=${SIPP_CPUS:-8}
uas_cpus=${UAS_CPUS:-9}
build_cpus=${BUILD_CPUS:-0-6}
step_seconds=${STEP_SECONDS:-5}
rate=${RATE:-150}
held=${HELD:-200}
rounds=${ROUNDS:-3}
measure_seconds=${MEASURE_SECONDS:-30}
warm_seconds=${WARM_SECONDS:-35}
ours_rates=${OURS_RATES:-"100 150 170 190 200 240 300"}
port=${SIP_PORT:-28460}
uas_port=${UAS_PORT:-28470}
# The callers' own ports: the measured calls (and the ramp), then the held calls.
uac_port=${UAC_PORT:-$((port + 20))}
held_port=${HELD_PORT:-$((port + 30))}
data_dir=${DATA_DIR:-/tmp}
work=$(mktemp -d "$data_dir/velmora-call-load-XXXXXX")
source "$here/bench/runs.sh"
echo "The daemon's folder in $work ($(file_system_of "$work") file system)"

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

# Task switches so far of the server: every thread of it and of its child processes.
task_switches() {
  local total=0 p f n
  for p in "$1" $(pgrep -P "$1"); do
    for f in /proc/"$p"/task/*/status; do
      n=$(awk '/ctxt_switches/ {s += $2} END {print s + 0}' "$f" 2> /dev/null || echo 0)
      total=$((total + n))
    done
  done
  echo "$total"
}

# Basic calls at a fixed rate for $2 seconds (measure_seconds); prints "calls failed switches_per_call
# cpu_us_per_call" (the server's CPU over the phase divided by the completed calls, the work of
# the idle server and of held ports, $1 ticks a second, taken off; the task switches of the
# phase divided by the completed calls, the idle ones not taken off).
# A phase whose caller completed no call (a sipp that started but sent nothing, a stall of the
# shared machine) tells nothing of the server: it runs again, three times at most, and a phase
# that never completes a call prints 0 calls, which the medians leave out.
calls_at() {
  local out attempt
  for attempt in 1 2 3; do
    out=$(calls_once "$@")
    [ "${out%% *}" != 0 ] && break
    echo "  (the caller completed no call; phase run again)" >&2
    sleep 2
  done
  echo "$out"
}

calls_once() {
  local background_per_s=$1 seconds=${2:-$measure_seconds} c0 c1 t0 t1 s0 s1
  local stats="$work/fixed-$RANDOM.csv"
  s0=$(task_switches "$server_pid")
  local perf_pid=
  if [ -n "${PERF_DIR:-}" ]; then
    perf record -q -F 1000 -e cpu-clock -g -C "$core" \
      -o "$PERF_DIR/phase-$(date +%H%M%S).data" > /dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5
  fi
  c0=$(cpu_ticks "$server_pid"); t0=$(date +%s.%N)
  taskset -c "$sipp_cpus" timeout $((seconds + 60)) sipp "127.0.0.1:$port" \
    -sf "$bench/call_uac.xml" -s 200 -i 127.0.0.1 -p "$uac_port" -r "$rate" \
    -m $((rate * seconds)) -l 4000 -d 0 -nostdin -timeout $((seconds + 50)) \
    -buff_size 4194304 -max_socket 4096 -trace_stat -stf "$stats" > /dev/null 2>&1 || true
  c1=$(cpu_ticks "$server_pid"); t1=$(date +%s.%N)
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" 2> /dev/null || true; fi
  s1=$(task_switches "$server_pid")
  python3 - "$stats" "$c0" "$c1" "$t0" "$t1" "$background_per_s" "$(getconf CLK_TCK)" \
    "$((s1 - s0))" << 'PY'
import sys
path, c0, c1, t0, t1, idle, clk, switches = sys.argv[1:]
try:
    lines = [l.strip() for l in open(path) if l.strip()]
    d = dict(zip(lines[0].split(";"), lines[-1].split(";")))
    ok, fail = int(d["SuccessfulCall(C)"]), int(d["FailedCall(C)"])
except (OSError, IndexError, KeyError, ValueError):
    ok, fail = 0, 0
cpu = (int(c1) - int(c0) - float(idle) * (float(t1) - float(t0))) / int(clk)
print(ok, fail, round(int(switches) / ok, 1) if ok else 0, round(cpu * 1e6 / ok) if ok else 0)
PY
}

# CPU ticks a second of the server while nothing but held calls (or nothing) is up.
idle_ticks_per_s() {
  local c0
  c0=$(cpu_ticks "$server_pid"); sleep 5
  python3 -c "print(($(cpu_ticks "$server_pid") - $c0) / 5.0)"
}

# One round on a started server: basic calls with nothing up, then with `held` calls up; sets
# r_base r_switches r_marginal r_batch r_kb r_max r_fail.
measure_round() {
  local label=$1 idle out held_pid rss0 rss1 batch
  idle=$(idle_ticks_per_s)
  if [ "$warm_seconds" -gt 0 ]; then
    out=$(calls_at "$idle" "$warm_seconds")
    echo "  $label, warming up for $warm_seconds s (not counted): calls failed switches/call cpu-us/call = $out"
  fi
  out=$(calls_at "$idle"); r_base=${out##* }; r_switches=$(echo "$out" | cut -d' ' -f3)
  echo "  $label, nothing up: calls failed switches/call cpu-us/call = $out"
  rss0=$(rss_kb "$server_pid")
  # Held long enough for the measurement, then hung up by their callers before the ramp.
  taskset -c "$sipp_cpus" timeout 600 sipp "127.0.0.1:$port" -sf "$bench/call_uac.xml" -s 200 \
    -i 127.0.0.1 -p "$held_port" -r 100 -m "$held" -l "$held" -d $(((measure_seconds + 16) * 1000)) \
    -nostdin -timeout 590 -buff_size 4194304 -max_socket 4096 > /dev/null 2>&1 &
  held_pid=$!
  sleep $((held / 100 + 2))
  rss1=$(rss_kb "$server_pid")
  batch=$(idle_ticks_per_s)
  out=$(calls_at "$batch"); r_marginal=${out##* }
  echo "  $label, $held up: calls failed switches/call cpu-us/call = $out"
  r_batch=$(python3 -c "print(round(($batch - $idle) * 1e6 / $(getconf CLK_TCK) / $held, 1))")
  r_kb=$(( (rss1 - rss0) / held ))
  wait "$held_pid" 2> /dev/null || true
  if [ -n "${SKIP_RAMP:-}" ]; then r_max=; return; fi
  r_max=$(ramp "$label" "$2")
  echo "  $label ramp: $r_max"
}

# The callee: a sipp UAS on uas_port, answering every call at once.
start_uas() {
  taskset -c "$uas_cpus" timeout 1800 sipp -sf "$bench/call_uas.xml" -i 127.0.0.1 -p "$uas_port" \
    -s 200 -nostdin -buff_size 4194304 -max_socket 4096 > /dev/null 2>&1 &
  uas_pid=$!
  sleep 0.5
}

ramp() {  # label rates-or-empty
  local args=(calls --target "127.0.0.1:$port" --scenario "$bench/call_uac.xml" --service 200
              --local-port "$uac_port"
              --server-pid "$server_pid" --label "$1" --step-seconds "$step_seconds"
              --sipp-cpus "$sipp_cpus" --workdir "$work/sipp-$1-$RANDOM")
  [ -n "${2:-}" ] && args+=(--rates "$2") || args+=(--start 100 --factor 1.5 --max 40000)
  python3 "$here/bench/sipp_ramp.py" "${args[@]}" | sed -n 's/^RESULT //p'
}

echo "Building the release daemon and the sound files..."
# On the build cores, never on a measured one.
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF > /dev/null
[ -n "${VELMORA:-}" ] ||
  taskset -c "$build_cpus" cmake --build "$here/build/release" -j3 --target velmora > /dev/null
if [ -z "${SKIP_EVENT:-}" ]; then
  # The attendant event's micro benchmark, run at the end.
  cmake -S "$here" -B "$here/build/bench" -G Ninja -DVELMORA_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
    > /dev/null
  taskset -c "$build_cpus" cmake --build "$here/build/bench" -j3 --target bench_attendant_event \
    > /dev/null
fi
taskset -c "$build_cpus" python3 "$here/audio/make_audio.py" --out "$work/audio" --jobs 3 > /dev/null

start_ours() {
  rm -rf "$work/ours"
  # Extension 100 calls; it is trusted by its address (127.0.0.1), so calls are not challenged.
  # Extension 200 is the callee, registered by sipp with its password.
  call_daemon_folder "$work/ours" "$port" "$core" "$work/audio"
  taskset -c "$core" "${VELMORA:-$here/build/release/velmora}" --no-daemon --no-check-ports \
    --dir "$work/ours" --log 1 --default accounts.xml 2> "$work/ours.log" &
  server_pid=$!
  wait_port
  sleep 1
  sipp "127.0.0.1:$port" -sf "$bench/register.xml" -i 127.0.0.1 -p "$uas_port" -s 200 -au 200 \
    -ap pw200 -m 1 -nostdin -timeout 10 -timeout_error > /dev/null 2>&1 ||
    { echo "the callee could not register"; exit 1; }
  start_uas
}

start_kamailio() {
  start_uas
  taskset -c "$core" kamailio -DD -E -m 1024 -M 32 -f "$bench/kamailio.cfg" \
    -A "LISTEN_ADDR=udp:127.0.0.1:$port" -A "UAS_URI=\"sip:127.0.0.1:$uas_port\"" -A NCHILDREN=2 \
    > "$work/kamailio.log" 2>&1 &
  server_pid=$!
  wait_port
  sleep 1
}

echo "Call-rate limit (max_udp_invite) 1000000 and CPU limit (performance_limit) 100: neither refuses a call."
echo "Server on core $core, callers on $sipp_cpus, callee on $uas_cpus; $rate calls/s, $held held, $rounds rounds."
echo "What is compared: ours relays every call's media (ringback played to the caller) and writes"
echo "one call record each into $work ($(file_system_of "$work")); Kamailio relays no media and writes no record."
results=()
for round in $(seq "$rounds"); do
  echo "Round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  start_ours
  measure_round ours "$ours_rates"
  results+=("ours $r_base $r_switches $r_marginal $r_batch $r_kb $(cut -d' ' -f1 /proc/loadavg) $r_max")
  cleanup
  [ -n "${SKIP_KAMAILIO:-}" ] && continue
  start_kamailio
  measure_round kamailio ""
  results+=("kamailio $r_base $r_switches $r_marginal $r_batch $r_kb $(cut -d' ' -f1 /proc/loadavg) $r_max")
  cleanup
done

printf '%s\n' "${results[@]}" > "$work/results.txt"
python3 - "$rate" "$held" "$work/results.txt" "$warm_seconds" << 'PY'
import json, statistics, sys
rate, held = int(sys.argv[1]), int(sys.argv[2])
rows = {}
for line in open(sys.argv[3]):
    label, base, switches, marginal, batch, kb, load, ramp = line.split(" ", 7)
    r = json.loads(ramp) if ramp.strip() else {}
    # 0 means the phase completed no call (see calls_at): no figure, not a free call.
    rows.setdefault(label, []).append(dict(base=float(base) or None,
        switches=float(switches) or None, marginal=float(marginal) or None,
        batch=float(batch), kb=float(kb), load=float(load), max=r.get("max_pass_rate"),
        fail=r.get("first_fail_rate"), cpu_max=r.get("cpu_us_per_call")))
med = {k: {f: statistics.median([x[f] for x in v if x[f] is not None] or [0])
           for f in ("base", "switches", "marginal", "batch", "kb", "load", "max", "cpu_max")}
       for k, v in rows.items()}
o, k = med.get("ours"), med.get("kamailio")
print()
print("medians of %d rounds (load average of each round's end: %s)" % (
    len(rows.get("ours", [])), ", ".join("%.1f" % x["load"] for x in rows.get("ours", []))))
print("%-10s %12s %16s %14s %12s %12s %14s %16s" % ("server", "us/call", "us/call %d up" % held,
      "marginal", "batch us/s/call", "max calls/s", "us/call at max", "switches/call"))
for label in ("ours", "kamailio"):
    m = med.get(label)
    if not m: continue
    print("%-10s %12.0f %16.0f %14.2f %12.1f %12.0f %14.0f %16.1f" % (label, m["base"],
          m["marginal"], m["marginal"] / m["base"] if m["base"] else 0, m["batch"], m["max"],
          m["cpu_max"], m["switches"]))
if o and k and k["base"]:
    print("CPU per call at %d calls/s, ours / Kamailio: %.2f" % (rate, o["base"] / k["base"]))
    print("CPU per call at %d calls/s with %d up, ours / Kamailio: %.2f" %
          (rate, held, o["marginal"] / k["marginal"] if k["marginal"] else 0))
    if k["cpu_max"]:
        print("CPU per call at each one's highest rate, ours / Kamailio: %.2f" %
              (o["cpu_max"] / k["cpu_max"]))
if o:
    print("marginal CPU of a set-up with %d calls up / with none (ours): %.2f; the held ports' "
          "batch work apart: %.1f us a second per held call" % (held, o["marginal"] / o["base"]
          if o["base"] else 0, o["batch"]))
    if o["max"]:
      print("ours: highest rate without a lost call %.0f/s (rounds: %s; \"none\" = no loss up to "
          "the highest rate tried); the cap by design: outgoing set-ups 5 ms apart (200 a second) "
          "and 254 admitted INVITEs a second" % (o["max"], ", ".join(
              "%s first loss at %s" % (x["max"], x["fail"] or "none") for x in rows["ours"])))
    if sys.argv[4] == "0":
        print("memory: %.0f KB per active call (ours)" % o["kb"])
    else:
        print("memory per active call: run with WARM_SECONDS=0 (a warmed-up heap holds the "
              "held calls in room it already has)")
PY

[ -n "${SKIP_EVENT:-}" ] && exit 0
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
