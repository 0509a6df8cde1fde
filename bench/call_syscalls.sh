#!/bin/bash
# The kernel's share of a basic call: the system calls a call makes by kind, and the user and
# system CPU time a call, for the release daemon and for Kamailio (the record-routing stateful
# proxy of bench/call_load.sh) under the same calls. Each server is started as call_load.sh
# starts it, on one core, with the sipp caller and callee on another; after warm-up calls, CALLS
# calls at RATE are timed from /proc (user and system ticks and task switches of every thread),
# then CALLS more are counted with `strace -c -f` attached to every thread and process of the
# server (strace slows the server down, so the counts come from their own phase).
#
#   CORE=0 SIPP_CPUS=1 UAS_CPUS=1 CALLS=1500 RATE=100 bench/call_syscalls.sh
#   SERVERS=ours bench/call_syscalls.sh        (only ours; "kamailio" for only Kamailio)
#   SIP_PORT=39160 UAS_PORT=39170 bench/call_syscalls.sh   (the caller takes SIP_PORT+20)
#   WAKEUPS=300 bench/call_syscalls.sh   (then 300 more calls under `perf record` of the task
#                                         switches, wake-ups and futex calls of the server's
#                                         and the callers' cores, with call stacks, read by
#                                         bench/wakeups.py: who wakes whom, and what each
#                                         wake-up of ours then ran; root, perf)
#   PROFILE=1500 bench/call_syscalls.sh  (then 1,500 more calls under `perf record` of the
#                                         server's CPU, 2 kHz with call stacks: the share of each
#                                         thread and function; the data kept with KEEP=1)
#   PROFILE=600 PROFILE_EVENT=page-faults ...  (every event of that kind instead, with its
#                                         call stack: where the page faults come from)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench="$here/bench/call_load"
source "$here/bench/runs.sh"
core=${CORE:-0}
sipp_cpus=${SIPP_CPUS:-1}
uas_cpus=${UAS_CPUS:-1}
build_cpus=${BUILD_CPUS:-2-6}
calls=${CALLS:-1500}
rate=${RATE:-100}
warm=${WARM:-300}
servers=${SERVERS:-"ours kamailio"}
port=${SIP_PORT:-39160}
uas_port=${UAS_PORT:-39170}
uac_port=$((port + 20))
work=$(mktemp -d "${DATA_DIR:-/tmp}/velmora-call-syscalls-XXXXXX")

server_pid=
uas_pid=
cleanup() {
  stop_server "$uas_pid" "$uas_port"; uas_pid=
  stop_server "$server_pid" "$port"; server_pid=
}
trap 'cleanup; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

# The server's threads and its child processes' threads.
server_tasks() {
  local p
  for p in "$1" $(pgrep -P "$1"); do ls "/proc/$p/task"; done
}

# "user_ticks system_ticks switches page_faults" of every thread of the server.
server_times() {
  local t p total_u=0 total_s=0 total_c=0 total_f=0 u s f c
  for p in "$1" $(pgrep -P "$1"); do
    for t in /proc/"$p"/task/*; do
      read -r u s f < <(sed 's/.*) //' "$t/stat" | awk '{print $12, $13, $8 + $10}') || continue
      c=$(awk '/ctxt_switches/ {n += $2} END {print n + 0}' "$t/status" 2> /dev/null || echo 0)
      total_u=$((total_u + u)); total_s=$((total_s + s)); total_c=$((total_c + c))
      total_f=$((total_f + f))
    done
  done
  echo "$total_u $total_s $total_c $total_f"
}

# Basic calls from the sipp caller: $1 calls at $2 a second; prints the completed calls.
run_calls() {
  local stats="$work/calls-$RANDOM.csv"
  taskset -c "$sipp_cpus" timeout $(($1 / $2 + 60)) sipp "127.0.0.1:$port" \
    -sf "$bench/call_uac.xml" -s 200 -i 127.0.0.1 -p "$uac_port" -r "$2" -m "$1" -l 4000 -d 0 \
    -nostdin -timeout $(($1 / $2 + 50)) -buff_size 4194304 -max_socket 4096 -trace_stat \
    -stf "$stats" > /dev/null 2>&1 || true
  python3 - "$stats" << 'PY'
import sys
try:
    lines = [l.strip() for l in open(sys.argv[1]) if l.strip()]
    d = dict(zip(lines[0].split(";"), lines[-1].split(";")))
    print(int(d["SuccessfulCall(C)"]))
except (OSError, IndexError, KeyError, ValueError):
    print(0)
PY
}

start_uas() {
  taskset -c "$uas_cpus" timeout 1800 sipp -sf "$bench/call_uas.xml" -i 127.0.0.1 -p "$uas_port" \
    -s 200 -nostdin -buff_size 4194304 -max_socket 4096 > /dev/null 2>&1 &
  uas_pid=$!
  sleep 0.5
}

start_ours() {
  call_daemon_folder "$work/ours" "$port" "$core" "$work/audio"
  taskset -c "$core" "${VELMORA:-$here/build/release/velmora}" --no-daemon --no-check-ports \
    --dir "$work/ours" --log 1 --default accounts.xml 2> "$work/ours.log" &
  server_pid=$!
  wait_udp_port "$server_pid" "$port"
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
  wait_udp_port "$server_pid" "$port"
  sleep 1
}

measure() {  # label
  local before after ok trace="$work/strace-$1.txt" args=() t
  ok=$(run_calls "$warm" "$rate")
  echo "$1: $ok of $warm warm-up calls"
  before=$(server_times "$server_pid")
  ok=$(run_calls "$calls" "$rate")
  after=$(server_times "$server_pid")
  python3 - "$1" "$ok" "$before" "$after" "$(getconf CLK_TCK)" << 'PY'
import sys
label, ok, b, a, clk = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), sys.argv[4].split(), int(sys.argv[5])
d = [int(y) - int(x) for x, y in zip(b, a)]
per = lambda v: v * 1e6 / clk / ok if ok else 0
print("%s: %d calls timed; user %.0f us, system %.0f us, %.1f task switches, %.1f page faults a call" % (
    label, ok, per(d[0]), per(d[1]), d[2] / ok if ok else 0, d[3] / ok if ok else 0))
PY
  # Its resident memory now and at its peak, after the warm-up and timed calls.
  awk -v l="$1" '/^VmRSS/ {r = $2} /^VmHWM/ {h = $2}
    END {printf "%s: resident %.0f MB, at its peak %.0f MB\n", l, r / 1024, h / 1024}' \
    "/proc/$server_pid/status"
  for t in $(server_tasks "$server_pid"); do args+=(-p "$t"); done
  strace -c -f -qq -o "$trace" "${args[@]}" 2> /dev/null &
  local strace_pid=$!
  sleep 1
  ok=$(run_calls "$calls" "$rate")
  kill -INT "$strace_pid"; wait "$strace_pid" 2> /dev/null || true
  python3 - "$1" "$ok" "$trace" << 'PY'
import sys
label, ok, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = []
for line in open(path):
    f = line.split()
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        calls = int(f[3])
        rows.append((calls, f[-1]))
rows.sort(reverse=True)
total = sum(c for c, _ in rows)
print("%s: %d calls traced; %.1f system calls a call" % (label, ok, total / ok if ok else 0))
for c, name in rows:
    if ok and c / ok >= 0.05:
        print("  %-20s %7.2f" % (name, c / ok))
PY
  [ -n "${WAKEUPS:-}" ] && trace_wakeups "$1"
  [ -n "${PROFILE:-}" ] && profile "$1"
  return 0
}

# Where the server's CPU goes over PROFILE calls: by thread, by function (self) and by
# function with its callees.
profile() {
  local data="$work/profile-$1.data" ok
  local sampling=(-F 2000 -e cpu-clock)
  [ -n "${PROFILE_EVENT:-}" ] && sampling=(-c 1 -e "$PROFILE_EVENT")
  perf record -q "${sampling[@]}" --call-graph dwarf,16384 -p "$server_pid" -o "$data" \
    > /dev/null 2>&1 &
  local perf_pid=$!
  sleep 1
  ok=$(run_calls "$PROFILE" "$rate")
  kill -INT "$perf_pid"; wait "$perf_pid" 2> /dev/null || true
  echo "$1: $ok calls profiled ($data)"
  # head ends each report early: its SIGPIPE is no failure.
  { perf report -i "$data" --no-children --sort tid -q --stdio -g none 2> /dev/null |
    grep -v '^$' | head -12; } || true
  { perf report -i "$data" --no-children --sort dso,sym -q --stdio -g none 2> /dev/null |
    grep -v '^$' | head -"${PROFILE_LINES:-40}"; } || true
  { perf report -i "$data" --children --sort sym -q --stdio -g none 2> /dev/null |
    grep -v '^$' | head -"${PROFILE_LINES:-40}"; } || true
}

# The wake-ups of WAKEUPS calls. A uprobe on callback::run tells which timer callback a woken
# thread ran; it is removed again at the end.
trace_wakeups() {
  local data="$work/wakeups-$1.data" binary probe=() load=0 ok fn text
  binary=$(readlink -f "/proc/$server_pid/exe")
  fn=$(nm "$binary" 2> /dev/null | awk '$3 == "_ZNK8callback3runEv" {print $1}')
  text=$(readelf -lW "$binary" 2> /dev/null | awk '$1 == "LOAD" && $8 == "E" {print $2, $3; exit}')
  if [ -n "$fn" ] && [ -n "$text" ] && [ -w /sys/kernel/tracing/uprobe_events ]; then
    set -- "$1" $text
    printf 'p:wake/callback_run %s:0x%x fn=+8(%%di):x64\n' "$binary" \
      $((0x$fn - $3 + $2)) >> /sys/kernel/tracing/uprobe_events && probe=(-e wake:callback_run)
    load=$(awk -v b="$binary" '$6 == b {print $1; exit}' "/proc/$server_pid/maps" | cut -d- -f1)
  fi
  perf record -q -e sched:sched_switch -e sched:sched_waking -e raw_syscalls:sys_enter \
    --filter "id == 202" "${probe[@]}" --call-graph dwarf,16384 -C "$core,$sipp_cpus" \
    -o "$data" > /dev/null 2>&1 &
  local perf_pid=$!
  sleep 1
  ok=$(run_calls "$WAKEUPS" "$rate")
  kill -INT "$perf_pid"; wait "$perf_pid" 2> /dev/null || true
  [ ${#probe[@]} -gt 0 ] && echo "-:wake/callback_run" >> /sys/kernel/tracing/uprobe_events
  echo "$1: $ok calls under perf"
  perf script -i "$data" -F comm,tid,cpu,time,event,trace,ip,sym --no-demangle 2> /dev/null \
    > "$data.txt"
  python3 "$here/bench/wakeups.py" "$data.txt" "$ok" "$(cat "/proc/$server_pid/comm")" \
    ${probe:+"$binary" "$load"}
}

echo "Building the release daemon and the sound files..."
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velmora-ccache}
if [ -z "${VELMORA:-}" ]; then
  cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMORA_TESTS=OFF > /dev/null
  taskset -c "$build_cpus" cmake --build "$here/build/release" -j 4 --target velmora > /dev/null
fi
taskset -c "$build_cpus" python3 "$here/audio/make_audio.py" --out "$work/audio" --jobs 3 > /dev/null

echo "Server on core $core, caller on $sipp_cpus, callee on $uas_cpus; $calls calls at $rate/s" \
  "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
for s in $servers; do
  "start_$s"
  measure "$s"
  cleanup
done
