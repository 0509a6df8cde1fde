#!/bin/bash
# Side by side at one rate: two or more servers take digest registrations (sipp, 10,000
# accounts, as bench/register_load.sh sends them) at RATE per second for SECONDS each, one after
# the other and PAIRS times, the order reversed every other round, so that a change of the
# machine's load falls on all of them. Each side is a daemon's path, or "kamailio" for
# Kamailio's in-memory registrar (bench/register_load/kamailio.cfg). Every server starts anew,
# takes 2 s of the same load to settle, and is then measured while the load goes on.
#
# One line per side and round: the server's CPU time per registration (sipp_ramp.py), and from
# /proc over the middle of the step (SECONDS - 2 s) the user and system time, the voluntary and
# involuntary context switches and the minor page faults per registration, of all its threads
# and processes and of the busiest few. Then the median of each side.
#
#   bench/register_ab.sh 4 7000 8 /tmp/velmora-main build/release/velmora
#   CORE=13 SIPP_CPUS=14 ...           (the measured core and sipp's, default 1 and 2-5)
#   SIP_PORT=27262 LOCAL_PORT=25601 ... (the servers' port; the first of the sipp clients' ports)
#   SCHED=/tmp/sched ...               (also `perf sched record` of the core for 0.5 s, into
#                                       /tmp/sched.SIDE.ROUND.data, for `perf sched timehist`;
#                                       the figures of those rounds include perf's own cost)
#   SYSCALLS=1 ...                     (also `strace -c -f` on every thread for 1 s in the middle:
#                                       the system calls by kind a registration offered; use a
#                                       rate strace lets the server carry, and take the CPU
#                                       figures of those rounds as strace's)
#
# Everything runs on loopback; each step is bounded by a call count and a time-out, and every
# server is stopped by its PID.
set -euo pipefail

[ $# -ge 5 ] || { sed -n '2,20p' "$0"; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
pairs=$1 rate=$2 seconds=$3
shift 3
[ "$seconds" -ge 4 ] || { echo "SECONDS must be 4 or more"; exit 2; }
core=${CORE:-1}
sipp_cpus=${SIPP_CPUS:-2-5}
port=${SIP_PORT:-27262}
local_port=${LOCAL_PORT:-25601}
ctrl_port=${CTRL_PORT:-8960}
media_port=${MEDIA_PORT:-26600}
work=$(mktemp -d /dev/shm/velmora-register-ab-XXXXXX)

source "$here/bench/runs.sh"
server_pid=
stop_side() {
  stop_server "$server_pid" "$port"
  server_pid=
}
trap 'stop_side; rm -rf "$work"' EXIT

# The accounts of bench/register_load.sh.
python3 "$here/bench/register_accounts.py" 10000 "$work" "$port" "$core"

# Per thread of the server and of its child processes: thread id, user and system ticks,
# voluntary and involuntary switches, minor faults.
snapshot() {
  python3 - "$server_pid" << 'PY'
import os, sys
children = {}
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            st = open("/proc/%s/stat" % d).read()
            children.setdefault(int(st[st.rindex(")") + 2:].split()[1]), []).append(int(d))
        except OSError:
            pass
todo, pids = [int(sys.argv[1])], []
while todo:
    p = todo.pop()
    pids.append(p)
    todo.extend(children.get(p, []))
for pid in pids:
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except OSError:
        continue
    for t in threads:
        try:
            st = open("/proc/%d/task/%s/stat" % (pid, t)).read()
            f = st[st.rindex(")") + 2:].split()
            switches = {}
            for line in open("/proc/%d/task/%s/status" % (pid, t)):
                if "ctxt_switches:" in line:
                    switches[line.split(":")[0]] = int(line.split()[1])
            print(t, f[11], f[12], switches.get("voluntary_ctxt_switches", 0),
                  switches.get("nonvoluntary_ctxt_switches", 0), f[7])
        except (OSError, IndexError):
            pass
PY
}

# System calls by kind of every thread of the server over $2 seconds, per registration offered.
count_syscalls() {  # label seconds
  local args=() t p
  for p in "$server_pid" $(pgrep -P "$server_pid"); do
    for t in $(ls "/proc/$p/task"); do args+=(-p "$t"); done
  done
  timeout -s INT "$2" strace -c -f -qq -o "$work/strace" "${args[@]}" 2> /dev/null || true
  python3 - "$1" "$((rate * $2))" "$work/strace" << 'PY'
import sys
label, offered, rows = sys.argv[1], int(sys.argv[2]), []
for line in open(sys.argv[3]):
    f = line.split()
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        rows.append((int(f[3]), f[-1]))
rows.sort(reverse=True)
print("%s: %.2f system calls a registration offered: %s" % (label, sum(c for c, _ in rows) /
      offered, ", ".join("%s %.2f" % (n, c / offered) for c, n in rows if c / offered >= 0.01)))
PY
}

ramp() {  # label accounts seconds
  python3 "$here/bench/sipp_ramp.py" registrations --target "127.0.0.1:$port" --accounts "$2" \
    --server-pid "$server_pid" --label "$1" --rates "$rate" --step-seconds "$3" --pause 0.2 \
    --parallel 2 --sipp-cpus "$sipp_cpus" --workdir "$work/sipp" --local-port "$local_port" \
    --ctrl-port "$ctrl_port" --media-port "$media_port" --drops-port "$port" | grep -v '^RESULT'
}

side() {  # name round
  local accounts=$work/ours.txt
  if [ "$1" = kamailio ]; then
    accounts=$work/kamailio.txt
    taskset -c "$core" kamailio -DD -E -m 1024 -M 32 -f "$here/bench/register_load/kamailio.cfg" \
      -A "LISTEN_ADDR=udp:127.0.0.1:$port" -A NCHILDREN=2 >> "$work/kamailio.log" 2>&1 &
  else
    rm -rf "$work/ours"
    mkdir -p "$work/ours"
    cp "$work/pbx.xml" "$work/ours/"
    cp "$work/accounts.xml" "$work/ours/"
    taskset -c "$core" "$1" --no-daemon --no-check-ports --dir "$work/ours" --log 1 \
      --default accounts.xml 2>> "$work/ours.log" &
  fi
  server_pid=$!
  wait_udp_port "$server_pid" "$port" 180  # the first start restores 10,000 accounts
  sleep 1
  ramp settle "$accounts" 2 > /dev/null
  local load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  local label
  label=$(basename "$1")
  (
    sleep 1
    snapshot > "$work/before"
    if [ -n "${SYSCALLS:-}" ]; then
      count_syscalls "$label" 1
      sleep "$(awk -v s="$seconds" 'BEGIN { print s - 3 }')"
    elif [ -n "${SCHED:-}" ]; then
      perf sched record -o "$SCHED.$label.$2.data" -C "$core" -- sleep 0.5 > /dev/null 2>&1 || true
      sleep "$(awk -v s="$seconds" 'BEGIN { print s - 2.5 }')"
    else
      sleep $((seconds - 2))
    fi
    snapshot > "$work/after"
  ) &
  local watcher=$!
  local step
  step=$(ramp "$label" "$accounts" "$seconds" | tail -1)
  wait "$watcher"
  stop_side
  python3 - "$label" "$rate" "$((rate * (seconds - 2)))" "$load" "$step" \
    "$work/before" "$work/after" << 'PY' | tee -a "$work/lines"
import json, os, sys
label, rate, count, load, step = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], json.loads(sys.argv[5])
def read(path):
    return {l.split()[0]: [int(x) for x in l.split()[1:]] for l in open(path) if l.strip()}
before, after = read(sys.argv[6]), read(sys.argv[7])
tick_us = 1e6 / os.sysconf("SC_CLK_TCK") / count
rows, total = [], [0] * 5
for t, b in after.items():
    a = before.get(t, [0] * 5)
    d = [b[i] - a[i] for i in range(5)]
    total = [total[i] + d[i] for i in range(5)]
    if d[0] + d[1] + d[2] + d[3] > 0:
        rows.append((t, d))
rows.sort(key=lambda r: -(r[1][0] + r[1][1]))
print("%s at %s/s: %s us CPU a registration (%d ok, %d failed, %d unfinished, %s dropped); "
      "user %.1f us, system %.1f us, switches %.2f voluntary %.2f involuntary, faults %.2f "
      "(load average %s)" % (
          label, rate, step["cpu_us_per_registration"], step["ok"], step["fail"],
          step["unfinished"], step.get("kernel_drops"), total[0] * tick_us, total[1] * tick_us,
          total[2] / count, total[3] / count, total[4] / count, load))
print("    threads: " + "  ".join("%s user %.1f system %.1f switches %.2f/%.2f" % (
    t, d[0] * tick_us, d[1] * tick_us, d[2] / count, d[3] / count) for t, d in rows[:4]))
PY
}

echo "Registrations at $rate/s on core $core (sipp on $sipp_cpus), $seconds s a side, $pairs rounds..."
for round in $(seq "$pairs"); do
  if [ $((round % 2)) = 1 ]; then order=("$@"); else order=(); for ((i = $#; i >= 1; i--)); do order+=("${!i}"); done; fi
  for s in "${order[@]}"; do side "$s" "$round"; done
done
python3 - "$work/lines" << 'PY'
import re, statistics, sys
figures = {}
for line in open(sys.argv[1]):
    m = re.match(r"(\S+) at \S+: (\S+) us CPU", line)
    if m and m.group(2) != "None":
        figures.setdefault(m.group(1), []).append(float(m.group(2)))
for label, values in figures.items():
    print("median %s: %.1f us a registration (%s)" % (
        label, statistics.median(values), ", ".join("%.1f" % v for v in values)))
PY
