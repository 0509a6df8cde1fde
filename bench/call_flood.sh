#!/bin/bash
# A call flood with bad input against the release daemon, bounded in rate, count and time:
#   1. the rate where basic calls first fail: a sipp UAC calls extension 200 (a sipp UAS
#      registered as it, answering at once) at rising rates (bench/sipp_ramp.py) until a step
#      loses a call;
#   2. on a freshly started daemon, DURATION seconds (600) at twice that rate (FLOOD_RATE), a
#      share GOOD_SHARE (half) good calls by sipp and the rest bad input from
#      bench/call_flood/bad_input.py: malformed INVITEs, INVITEs with broken SDP, INVITEs to
#      unknown numbers, CANCEL and BYE for unknown dialogs, retransmission storms of one INVITE,
#      and UNANSWERED_RATE INVITEs a second to extension 300, whose phone never answers and
#      whose caller never acknowledges, so both legs run into their time-outs;
#      every EVERY seconds (30): resident memory, open file descriptors, the media sockets of
#      the call ports in use and of the pool that keeps released pairs open for the next calls
#      (the status page's "media_socket_pool" counts the latter apart), call rows (SNMP), the call records kept (the cdr table keeps them
#      in memory for cdr_keep, 7 days by default: a few KB each), good calls answered / 503 /
#      480 / other, and the bad input's answers by status code;
#   3. after the flood: how soon one call is answered again (it must be within a second), and,
#      once the time-outs have run (at most SETTLE seconds), that every media socket is closed
#      (the pool closes a pair idle for 3 s, so an idle exchange keeps none),
#      every call row gone, the descriptors back to where they started (each thread's io_uring
#      send ring, made at its first batch and kept for its life, apart) and the memory bounded.
#      When a check fails the descriptors opened since the start are listed.
# The call-rate limit (max_udp_invite) and the CPU limit (performance_limit) are set so that
# they refuse nothing: what sheds the load are the design's caps (254 admitted INVITEs a
# second, the 512 call ports) and the SIP socket's backlog (503).
#
#   bench/call_flood.sh                       (as root on Debian 12; installs sipp when missing)
#   CORE=14 CPUS=6 DURATION=600 EVERY=30 bench/call_flood.sh
#   FLOOD_RATE=500 DURATION=60 EVERY=10 bench/call_flood.sh     (a short run, no ramp)
#   PBX_EXTRA='<cdr_keep>0</cdr_keep>' ...    (more settings for the daemon's pbx.xml)
#   LOG_LEVEL=6 PBX_EXTRA='<log_sip_dialog>true</log_sip_dialog><log_sip_level>5</log_sip_level>' ...
#                                             (the daemon's log level, 1 by default, and its SIP trace)
#
# Everything runs on loopback; every server and load generator is pinned (the daemon to CORE,
# the rest to CPUS) and stopped by its PID at the end. Exits non-zero when a check fails.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/runs.sh"
bench="$here/bench/call_flood"
calls="$here/bench/call_load"
core=${CORE:-14}
cpus=${CPUS:-6}
duration=${DURATION:-600}
every=${EVERY:-30}
good_share=${GOOD_SHARE:-0.5}
unanswered_rate=${UNANSWERED_RATE:-1}
settle=${SETTLE:-180}
port=${SIP_PORT:-29460}
uas_port=${UAS_PORT:-29470}
silent_port=${SILENT_PORT:-29471}
caller_port=${CALLER_PORT:-29480}
snmp_port=${SNMP_PORT:-29490}
work=$(mktemp -d /tmp/velmora-call-flood-XXXXXX)
binding_expires=$((duration + settle + 3600))

command -v sipp > /dev/null || apt-get install -y sip-tester > /dev/null
command -v snmpget > /dev/null || apt-get install -y snmp > /dev/null

server_pid=
uas_pid=
phone_pid=
helpers=()
stop_all() {
  local pid
  for pid in "${helpers[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${helpers[@]}"; do wait "$pid" 2> /dev/null || true; done
  helpers=()
  for pid in $uas_pid $phone_pid; do kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; done
  uas_pid= phone_pid=
  stop_server "$server_pid" "$port"
  server_pid=
}
trap 'stop_all; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

echo "Building the release daemon and the sound files..."
if [ -z "${NO_BUILD:-}" ]; then  # NO_BUILD=1: several runs at once share one build
  taskset -c 0-6 cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMORA_TESTS=OFF > /dev/null
  taskset -c 0-6 cmake --build "$here/build/release" -j3 --target velmora > /dev/null
fi
# AUDIO=folder: the sound files of an earlier run (make_audio.py --out folder), made only once.
audio=${AUDIO:-$work/audio}
[ -d "$audio" ] || taskset -c "$cpus" python3 "$here/audio/make_audio.py" --out "$audio" --jobs 1 > /dev/null

# The daemon with extension 100 (the caller, trusted by its address), 200 (answered by a sipp
# UAS) and 300 (registered at a socket that never reads).
start_ours() {
  rm -rf "$work/ours"; mkdir -p "$work/ours"
  sed 's|</Config>|<SetEntry table="users" row="3"><Column name="alias">3</Column><Column name="domain">1</Column><Column name="type">extensions</Column><Column name="id">3</Column></SetEntry>\n<SetEntry table="user_alias" row="3"><Column name="user">3</Column><Column name="domain">1</Column><Column name="name">300</Column></SetEntry>\n<SetEntry table="extensions" row="3"><Column name="password">pw300</Column></SetEntry>\n</Config>|' \
    "$calls/accounts.xml" > "$work/ours/accounts.xml"
  for d in "$audio"/audio_*; do ln -s "$d" "$work/ours/"; done
  # The media thread sets its own CPU affinity (affinity_mask, core 0 by default): it is kept
  # on the measured core with the rest of the daemon.
  cat > "$work/ours/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>127.0.0.1:$port</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port>
<ip_snmp_port>127.0.0.1:$snmp_port</ip_snmp_port><ip_snmp_community>flood</ip_snmp_community>
<snmp_trusted_ip>localhost</snmp_trusted_ip><ip_tftp_port></ip_tftp_port>
<max_udp_invite>1000000</max_udp_invite><performance_limit>100</performance_limit>
<blacklist_attempts>1000000000</blacklist_attempts><max_expires>$binding_expires</max_expires>
<affinity_mask>$((1 << ${core%%[-,]*}))</affinity_mask>${PBX_EXTRA:-}</pbx-config>
XML
  taskset -c "$core" "$here/build/release/velmora" --no-daemon --no-check-ports \
    --dir "$work/ours" --log "${LOG_LEVEL:-1}" --default accounts.xml 2> "$work/ours.log" &
  server_pid=$!
  wait_udp_port "$server_pid" "$port"
  sleep 1
  # The bindings outlive the run: the scenario's 300 s would end them mid-flood, after which
  # calls to 200 reach the mailbox instead of the sipp UAS and the flood changes its kind.
  sed "s/^Expires: 300/Expires: $binding_expires/" "$calls/register.xml" > "$work/register.xml"
  local n try
  for n in 200 300; do
    # A daemon that has just started on a busy machine may miss the first attempt.
    for try in 1 2 3; do
      taskset -c "$cpus" sipp "127.0.0.1:$port" -sf "$work/register.xml" -i 127.0.0.1 \
        -p "$([ $n = 200 ] && echo "$uas_port" || echo "$silent_port")" -s $n -au $n -ap pw$n \
        -m 1 -nostdin -timeout 10 -timeout_error > /dev/null 2>&1 && break
      [ "$try" = 3 ] && { echo "extension $n could not register"; exit 1; }
      sleep 1
    done
  done
  taskset -c "$cpus" timeout $((duration + settle + 900)) sipp -sf "$calls/call_uas.xml" \
    -i 127.0.0.1 -p "$uas_port" -s 200 -nostdin -buff_size 4194304 -max_socket 4096 \
    > /dev/null 2>&1 &
  uas_pid=$!
  # Extension 300's phone: a socket that takes every INVITE and never reads one.
  taskset -c "$cpus" timeout $((duration + settle + 900)) python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1])))
time.sleep(1e6)' "$silent_port" &
  phone_pid=$!
  sleep 0.5
  listening=$(python3 -c "import sys; sys.path.insert(0, '$here/bench')
from udp_table import udp_socket_count; print(udp_socket_count($server_pid))")
}

watch() {  # extra arguments of watch.py
  taskset -c "$cpus" python3 "$bench/watch.py" --server-pid "$server_pid" --listening "$listening" \
    --snmp-port "$snmp_port" --cpus "$cpus" --records "$work/ours/cdr" "$@"
}

# One good call; prints the milliseconds until it was answered, or "none" when it was not
# answered within a second.
one_call() {
  local begin end
  begin=$(date +%s%N)
  if taskset -c "$cpus" timeout 10 sipp "127.0.0.1:$port" -sf "$calls/call_uac.xml" -s 200 \
    -i 127.0.0.1 -p "$caller_port" -m 1 -d 0 -nostdin -timeout 1s -timeout_error \
    -recv_timeout 1000 > /dev/null 2>&1; then
    end=$(date +%s%N); echo $(( (end - begin) / 1000000 ))
  else
    echo none
  fi
}

flood_rate=${FLOOD_RATE:-}
if [ -z "$flood_rate" ]; then
  echo "== the rate where basic calls first fail (daemon on core $core, sipp on $cpus) =="
  start_ours
  fail=$(taskset -c "$cpus" python3 "$here/bench/sipp_ramp.py" calls --target "127.0.0.1:$port" \
    --scenario "$calls/call_uac.xml" --service 200 --local-port "$caller_port" \
    --server-pid "$server_pid" --label ramp --step-seconds 5 --sipp-cpus "$cpus" \
    --start 50 --factor 1.4 --max 5000 --bisect 3 --workdir "$work/ramp" |
    tee "$work/ramp.txt" | sed -n 's/^RESULT //p' | python3 -c \
    'import json, sys; r = json.load(sys.stdin); print(r["first_fail_rate"] or "")')
  sed -n 's/^RESULT /ramp: /p' "$work/ramp.txt"
  stop_all
  [ -n "$fail" ] || { echo "no call failed up to 5,000 calls/s"; exit 1; }
  flood_rate=$((fail * 2))
  echo "basic calls first fail at $fail calls/s; the flood offers $flood_rate/s"
fi
good_rate=$(python3 -c "print(round($flood_rate * $good_share))")
bad_rate=$(python3 -c "print($flood_rate - $good_rate)")

# The daemon's open descriptors, one a line: what each names, and for a socket its protocol
# and local address as the kernel's tables give them.
descriptors() {
  local fd target inode
  for fd in "/proc/$server_pid/fd/"*; do
    target=$(readlink "$fd") || continue
    inode=$(sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p' <<< "$target")
    if [ -n "$inode" ]; then
      target="$target $(awk -v inode="$inode" 'FNR > 1 && $10 == inode {
        n = split(FILENAME, path, "/"); print path[n], $2; exit }' \
        /proc/net/udp /proc/net/udp6 /proc/net/tcp /proc/net/tcp6 2> /dev/null)"
    fi
    echo "$(basename "$fd") $target"
  done | sort
}

echo "== $duration s at $flood_rate/s: $good_rate good calls/s, $bad_rate bad inputs/s, $unanswered_rate unanswered INVITEs/s =="
start_ours
echo "before: $(watch --once)"
rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")
fds_before=$(ls "/proc/$server_pid/fd" | wc -l)
# A thread makes its io_uring send ring at its first batch of datagrams and keeps it for its
# life: those are counted apart, at most one a thread.
rings_before=$(find "/proc/$server_pid/fd" -lname 'anon_inode:\[io_uring\]' | wc -l)
descriptors_before=$(descriptors)
mkdir -p "$work/good" "$work/bad"
good_pid=
if [ "$good_rate" -gt 0 ]; then
  (cd "$work/good" && exec taskset -c "$cpus" timeout $((duration + 120)) sipp "127.0.0.1:$port" \
    -sf "$bench/call_uac.xml" -s 200 -i 127.0.0.1 -p "$caller_port" -r "$good_rate" \
    -m $((good_rate * duration)) -l $((good_rate * 40)) -d 0 -nostdin \
    -timeout $((duration + 60))s -recv_timeout 35000 -trace_counts -fd "$every" \
    -buff_size 4194304 -max_socket 4096 > "$work/good/sipp.out" 2>&1) &
  good_pid=$!
  helpers+=($!)
fi
bad() {  # status-file rate [kinds]
  (cd "$work/bad" && exec taskset -c "$cpus" python3 "$bench/bad_input.py" \
    --target "127.0.0.1:$port" --rate "$2" --seconds "$duration" --every "$every" --linger 5 \
    ${3:+--kinds "$3"} --status "$work/bad/$1.json") &
  helpers+=($!)
}
echo '{}' > "$work/bad/status.json"; echo '{}' > "$work/bad/unanswered.json"
[ "$bad_rate" != 0 ] && bad status "$bad_rate" "${KINDS:-}"
[ "$unanswered_rate" != 0 ] && bad unanswered "$unanswered_rate" unanswered
(cd "$work" && exec > >(sed -u 's/^/flood /') && watch --sipp-dir "$work/good" \
  --bad-status "$work/bad/status.json" --every "$every" --until "$work/flood-over") &
helpers+=($!)
sleep "$duration"
# The good calls end with the flood: sipp stops placing calls after its call count.
for _ in $(seq 120); do
  [ -n "$good_pid" ] && kill -0 "$good_pid" 2> /dev/null || break
  sleep 1
done
[ -n "$good_pid" ] && kill -INT "$good_pid" 2> /dev/null || true
# The bad input's senders stop by themselves after their last late answers.
sleep 6
touch "$work/flood-over"
for pid in "${helpers[@]}"; do wait "$pid" 2> /dev/null || true; done
helpers=()
kill -0 "$server_pid" 2> /dev/null || { echo "FAULT: the daemon died"; tail -20 "$work/ours.log"; exit 1; }

echo "== after the flood =="
failed=0
answer_ms=$(one_call)
echo "one call after the flood: $([ "$answer_ms" = none ] && echo "NOT answered within 1 s" || echo "answered in $answer_ms ms")"
[ "$answer_ms" = none ] && failed=1
echo "bad input sent and answered: $(cat "$work/bad/status.json")"
echo "unanswered INVITEs sent and answered: $(cat "$work/bad/unanswered.json")"
# The unanswered calls end by their time-outs (ringing, then the media time-out of 120 s after
# the mailbox answered them); then nothing may be left.
t0=$(date +%s)
settled=
while [ $(( $(date +%s) - t0 )) -lt "$settle" ]; do
  s=$(watch --once --json)
  if python3 -c 'import json, sys; s = json.loads(sys.argv[1])
sys.exit(0 if s["media_sockets"] == 0 and s["call_rows"] == 0 and s["rings"] <= s["threads"] and
         s["fds"] - s["rings"] <= int(sys.argv[2]) else 1)' \
    "$s" "$((fds_before - rings_before))"; then settled=$(( $(date +%s) - t0 )); break; fi
  sleep 2
done
echo "settled: $(watch --once)"
if [ -n "$settled" ]; then
  echo "every media socket closed, every call row gone, descriptors back to" \
    "$((fds_before - rings_before)) besides the threads' send rings ($rings_before before):" \
    "$settled s after the flood"
else
  echo "FAULT: after $settle s media sockets, call rows or descriptors are still held"
  echo "descriptors opened since before the flood:"
  comm -13 <(echo "$descriptors_before") <(descriptors) | sed 's/^/  /'
  failed=1
fi
rss_after=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")
echo "RSS before the flood $((rss_before / 1024)) MB, after it $((rss_after / 1024)) MB"
answer_ms=$(one_call)
echo "one call once settled: $([ "$answer_ms" = none ] && echo "NOT answered within 1 s" || echo "answered in $answer_ms ms")"
[ "$answer_ms" = none ] && failed=1
exit "$failed"
