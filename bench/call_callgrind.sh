#!/bin/bash
# Instructions per basic call, counted by callgrind: the release daemon runs under callgrind on
# one core with its counting off (a file per thread), takes WARM calls to settle, then counts
# exactly COUNT basic calls at RATE/s (bench/call_load's caller and callee, sipp on SIPP_CPUS)
# and nothing else. The media thread is listed apart and left out of the total, since its
# time-driven work depends on the run's length and not on the calls. Instruction counts do not
# depend on the machine's load, so a change of the code shows in them when CPU times are inside
# the noise; they leave out the kernel, cache misses and the waits between threads.
#
#   bench/call_callgrind.sh             (CORE=0 SIPP_CPUS=1 COUNT=150 WARM=30 RATE=5)
#   VELMORA=/path/to/velmora ...         (that daemon instead of build/release/velmora)
#   KEEP=/dir ...                        (keep the callgrind files there)
#
# Each thread's file is named after its thread number; the per-thread totals are printed with
# the thread's own function, so that the control timer thread (the one that runs ctrl_dispatch
# under timeout_queue::serve_forever) can be told apart.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench="$here/bench/call_load"
core=${CORE:-0}
sipp_cpus=${SIPP_CPUS:-1}
count=${COUNT:-150}
warm=${WARM:-30}
rate=${RATE:-5}
port=${SIP_PORT:-29460}
uas_port=${UAS_PORT:-29470}
uac_port=$((port + 20))
daemon=${VELMORA:-$here/build/release/velmora}
work=$(mktemp -d /dev/shm/velmora-call-callgrind-XXXXXX)
out=${KEEP:-$work/out}
mkdir -p "$out" "$work/ours"
rm -f "$out"/ours.*

source "$here/bench/runs.sh"
server_pid=
uas_pid=
stop_all() {
  [ -n "$uas_pid" ] && kill -TERM "$uas_pid" 2> /dev/null || true
  wait "$uas_pid" 2> /dev/null || true
  uas_pid=
  # A server under callgrind writes its counts as it stops: give it a minute.
  stop_server "$server_pid" "$port" 60
  server_pid=
}
trap 'stop_all; rm -rf "$work"' EXIT

audio=${AUDIO:-$work/audio}
[ -d "$audio/audio_en" ] || python3 "$here/audio/make_audio.py" --out "$audio" --jobs 3 > /dev/null
cp "$bench/accounts.xml" "$work/ours/accounts.xml"
for d in "$audio"/audio_*; do ln -s "$d" "$work/ours/"; done
cat > "$work/ours/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>127.0.0.1:$port</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port>
<ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port>
<max_udp_invite>1000000</max_udp_invite><performance_limit>100</performance_limit>
<blacklist_attempts>1000000000</blacklist_attempts><max_expires>3600</max_expires>
<affinity_mask>$((1 << core))</affinity_mask></pbx-config>
XML

calls() {  # label count; prints the successful and failed calls
  taskset -c "$sipp_cpus" timeout 900 sipp "127.0.0.1:$port" -sf "$bench/call_uac.xml" -s 200 \
    -i 127.0.0.1 -p "$uac_port" -r "$rate" -m "$2" -l 4000 -d 0 -nostdin -timeout 800 \
    -trace_stat -stf "$work/$1.csv" > /dev/null 2>&1 || true
  python3 - "$work/$1.csv" << 'PY'
import sys
lines = [l for l in open(sys.argv[1]).read().splitlines() if l.strip()]
d = dict(zip(lines[0].split(";"), lines[-1].split(";")))
print(d.get("SuccessfulCall(C)", "0"), d.get("FailedCall(C)", "0"))
PY
}

echo "The daemon under callgrind on core $core, sipp on $sipp_cpus..."
taskset -c "$core" valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes \
  --callgrind-out-file="$out/ours.%p" "$daemon" --no-daemon --no-check-ports --dir "$work/ours" \
  --log 1 --default accounts.xml 2>> "$work/ours-callgrind.log" &
server_pid=$!
wait_udp_port "$server_pid" "$port" 300
sleep 2
# A daemon under callgrind may still be starting after its port opened: a few tries.
registered=
for _ in 1 2 3; do
  taskset -c "$sipp_cpus" sipp "127.0.0.1:$port" -sf "$bench/register.xml" -i 127.0.0.1 \
    -p "$uas_port" -s 200 -au 200 -ap pw200 -m 1 -nostdin -timeout 30 -timeout_error \
    > /dev/null 2>&1 && { registered=1; break; }
done
[ -n "$registered" ] || { echo "the callee could not register"; exit 1; }
taskset -c "$sipp_cpus" timeout 1800 sipp -sf "$bench/call_uas.xml" -i 127.0.0.1 -p "$uas_port" \
  -s 200 -nostdin > /dev/null 2>&1 &
uas_pid=$!
sleep 0.5
calls warm "$warm" > /dev/null
sleep 1
callgrind_control -i on "$server_pid" > /dev/null 2>&1 || true
read -r ok failed < <(calls counted "$count")
sleep 1
callgrind_control -i off "$server_pid" > /dev/null 2>&1 || true
callgrind_control -d "$server_pid" > /dev/null 2>&1 || true
sleep 2
stop_all

echo "$ok calls ($failed failed); instructions a call by thread (the dump of the counted part):"
total=0
for f in "$out"/ours.*-[0-9][0-9]; do
  [ -e "$f" ] || continue
  n=$(awk '/^totals:/ {print $2}' "$f" 2> /dev/null | head -1)
  [ -n "$n" ] && [ "$n" -gt 0 ] || continue
  # The thread's own function: the first one under the program's totals.
  top=$(callgrind_annotate --inclusive=yes "$f" 2> /dev/null | grep -E '^ *[0-9,]+ ' |
    sed -n '2p' | sed 's/^ *[0-9,]* ([^)]*) *//; s/^[^:]*://; s/ \[.*//' | cut -c1-60)
  per=$((n / (ok > 0 ? ok : 1)))
  case "$top" in
    *rtp_thread*) echo "  $(basename "$f"): $per a call (media thread, left out): $top" ;;
    *) total=$((total + n)); echo "  $(basename "$f"): $per a call: $top" ;;
  esac
done
echo "outside the media thread: $((total / (ok > 0 ? ok : 1))) instructions a call"
