#!/bin/bash
# Calls from a crowded source: 10,000 phones registered from one address and port (phones behind
# one NAT address, or a session border controller), then basic calls from that very address and
# port, against the same calls from an address and port with no binding at all. Every INVITE
# and every in-dialog request (ACK, BYE) asks the registrar which binding it came from; the
# answer must cost the same whatever the number of phones behind the address. The release
# daemon runs pinned to CORE; the two kinds of call alternate ROUNDS times (3) and the script
# prints the medians of the CPU time per call of each (the kernel's accounting of the daemon's
# threads, the idle daemon's own ticks taken off) and their ratio (goal: within 10 %).
#
#   bench/crowded_source.sh              (as root on Debian 12; sipp installed)
#   CORE=12 SIPP_CPUS=13 UAS_CPUS=14 RATE=100 SECONDS_PER_PHASE=20 PHONES=10000 bench/crowded_source.sh
#   DATA_DIR=/dev/shm ...               (the daemon's folder on tmpfs; /tmp by default)
#   VELMORA=/path/to/velmora ...        (that daemon instead of building build/release)
#
# Traffic stays on loopback; each phase is bounded by a call count and a time-out, and the
# daemon and the callee are stopped by their PIDs.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench="$here/bench/call_load"
core=${CORE:-12}
sipp_cpus=${SIPP_CPUS:-13}
uas_cpus=${UAS_CPUS:-14}
rate=${RATE:-100}
seconds=${SECONDS_PER_PHASE:-20}
phones=${PHONES:-10000}
rounds=${ROUNDS:-3}
port=${SIP_PORT:-29460}
uas_port=${UAS_PORT:-29470}
crowd_port=${CROWD_PORT:-29480}  # the 10,000 phones' address, and the crowded caller's
lone_port=${LONE_PORT:-29490}    # the caller with no binding behind it
data_dir=${DATA_DIR:-/tmp}
work=$(mktemp -d "$data_dir/velmora-crowded-XXXXXX")
source "$here/bench/runs.sh"
echo "The daemon's folder in $work ($(file_system_of "$work") file system)"

server_pid=
uas_pid=
cleanup() {
  [ -n "$uas_pid" ] && stop_server "$uas_pid" "$uas_port" 5
  [ -n "$server_pid" ] && stop_server "$server_pid" "$port"
  uas_pid= server_pid=
}
trap 'cleanup; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

daemon=${VELMORA:-$here/build/release/velmora}
if [ -z "${VELMORA:-}" ]; then
  cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMORA_TESTS=OFF > /dev/null
  taskset -c "${BUILD_CPUS:-0-9}" cmake --build "$here/build/release" -j4 --target velmora > /dev/null
fi

# The call scripts' folder (extension 100 calls, trusted by its address; 200 answers), with the
# phones 20000 and up beside them, each with its own password.
call_daemon_folder "$work/ours" "$port" "$core" ""
python3 - "$work/ours/accounts.xml" "$phones" "$work/phones.csv" << 'PY'
import sys
path, n, inf = sys.argv[1], int(sys.argv[2]), sys.argv[3]
text = open(path).read()
rows = []
with open(inf, "w") as f:
    f.write("SEQUENTIAL\n")
    for i in range(n):
        row, name = 3 + i, str(20000 + i)
        rows.append('<SetEntry table="users" row="%d"><Column name="alias">%d</Column><Column name="domain">1'
                    '</Column><Column name="type">extensions</Column><Column name="id">%d</Column></SetEntry>\n'
                    '<SetEntry table="user_alias" row="%d"><Column name="user">%d</Column><Column name="domain">1'
                    '</Column><Column name="name">%s</Column></SetEntry>\n'
                    '<SetEntry table="extensions" row="%d"><Column name="password">pw%s</Column></SetEntry>\n'
                    % (row, row, row, row, row, name, row, name))
        f.write("%s;[authentication username=%s password=pw%s]\n" % (name, name, name))
open(path, "w").write(text.replace("</Config>", "".join(rows) + "</Config>"))
PY

taskset -c "$core" "$daemon" --no-daemon --no-check-ports --dir "$work/ours" --log 1 \
  --default accounts.xml 2> "$work/ours.log" &
server_pid=$!
wait_udp_port "$server_pid" "$port" 300
sleep 1
sipp "127.0.0.1:$port" -sf "$bench/register.xml" -i 127.0.0.1 -p "$uas_port" -s 200 -au 200 \
  -ap pw200 -m 1 -nostdin -timeout 10 -timeout_error > /dev/null 2>&1 ||
  { echo "the callee could not register"; exit 1; }
taskset -c "$uas_cpus" timeout 1800 sipp -sf "$bench/call_uas.xml" -i 127.0.0.1 -p "$uas_port" \
  -s 200 -nostdin -buff_size 4194304 -max_socket 4096 > /dev/null 2>&1 &
uas_pid=$!

echo "Registering $phones phones from 127.0.0.1:$crowd_port..."
taskset -c "$sipp_cpus" timeout 300 sipp "127.0.0.1:$port" -sf "$here/bench/register_load/register_auth.xml" \
  -inf "$work/phones.csv" -key expires 3600 -i 127.0.0.1 -p "$crowd_port" -r 500 -m "$phones" \
  -l 2000 -nostdin -timeout 250s -trace_stat -stf "$work/register.csv" -buff_size 4194304 \
  > /dev/null 2>&1 || true
registered=$(python3 -c '
import sys
lines = [l.strip() for l in open(sys.argv[1]) if l.strip()]
d = dict(zip(lines[0].split(";"), lines[-1].split(";")))
print(int(d["SuccessfulCall(C)"]))' "$work/register.csv" 2> /dev/null || echo 0)
echo "  $registered of $phones registered"
[ "$registered" -eq "$phones" ] || { echo "not every phone registered: no figure"; exit 1; }

idle_per_s() {
  local c0
  c0=$(cpu_ticks "$server_pid")
  sleep 5
  python3 -c "print(($(cpu_ticks "$server_pid") - $c0) / 5.0)"
}
# Calls from local port $1 for $seconds s; prints "ok failed cpu_us_per_call".
calls_from() {
  local from=$1 idle=$2 c0 c1 t0 t1 stats="$work/calls-$1-$RANDOM.csv"
  c0=$(cpu_ticks "$server_pid")
  t0=$(date +%s.%N)
  taskset -c "$sipp_cpus" timeout $((seconds + 60)) sipp "127.0.0.1:$port" -sf "$bench/call_uac.xml" \
    -s 200 -i 127.0.0.1 -p "$from" -r "$rate" -m $((rate * seconds)) -l 4000 -d 0 -nostdin \
    -timeout $((seconds + 50)) -buff_size 4194304 -max_socket 4096 -trace_stat -stf "$stats" \
    > /dev/null 2>&1 || true
  c1=$(cpu_ticks "$server_pid")
  t1=$(date +%s.%N)
  python3 - "$stats" "$c0" "$c1" "$t0" "$t1" "$idle" "$(getconf CLK_TCK)" << 'PY'
import sys
path, c0, c1, t0, t1, idle, clk = sys.argv[1:]
try:
    lines = [l.strip() for l in open(path) if l.strip()]
    d = dict(zip(lines[0].split(";"), lines[-1].split(";")))
    ok, fail = int(d["SuccessfulCall(C)"]), int(d["FailedCall(C)"])
except (OSError, IndexError, KeyError, ValueError):
    ok, fail = 0, 0
cpu = (int(c1) - int(c0) - float(idle) * (float(t1) - float(t0))) / int(clk)
print(ok, fail, round(cpu * 1e6 / ok) if ok else 0)
PY
}

idle=$(idle_per_s)
echo "Warming up ($seconds s of calls from the lone address, not counted)..."
calls_from "$lone_port" "$idle" > /dev/null
crowded=() lone=()
for round in $(seq "$rounds"); do
  out=$(calls_from "$crowd_port" "$idle"); crowded+=("${out##* }")
  echo "  round $round, from the address of $phones phones: calls failed cpu-us/call = $out"
  [ "${out#* }" != "${out#* 0 }" ] || echo "  (calls failed from the crowded address)"
  out=$(calls_from "$lone_port" "$idle"); lone+=("${out##* }")
  echo "  round $round, from an address with no binding:  calls failed cpu-us/call = $out"
done
c=$(median_of "${crowded[@]}") l=$(median_of "${lone[@]}")
echo "medians of $rounds rounds at $rate calls/s: $c us per call from the crowded address, $l us from" \
  "the lone one; ratio $(python3 -c "print('%.2f' % ($c / $l if $l else 0))") (goal: at most 1.10)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); file system of the daemon's folder: $(file_system_of "$work")"
