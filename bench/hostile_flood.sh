#!/bin/bash
# Hostile load against the release daemon, bounded in time:
#   1. an OPTIONS flood (RATE per second for DURATION seconds) while a genuine phone registers
#      every few seconds from another address; afterwards one OPTIONS must be answered within
#      a second;
#   2. a digest REGISTER flood with a new Call-ID per REGISTER (REGISTER_RATE for
#      REGISTER_SECONDS), printing the bindings beside the memory;
#   3. 260 connections from one address that trickle header lines (slowloris), while a client
#      on another address connects over TCP and registers;
#   4. 16 addresses each holding their share of the SIP connection table over TCP and TLS (idle,
#      trickling, or never starting the TLS handshake, each closed one opened again at once),
#      while a phone on another address registers and calls over TCP and then over TLS;
#   5. four addresses sending 5 INVITEs a second each from nobody to a number that does not
#      exist, while a registered phone calls an extension once a second.
# Cases 4 and 5 print the time the real phone needs to register and call during the attack.
# Every EVERY seconds: the daemon's resident memory, and the answered (200), 503 and
# retransmission counts sipp saw.
#
#   bench/hostile_flood.sh                      (as root on Debian 12; installs sipp when missing)
#   RATE=20000 DURATION=600 REGISTER_RATE=5000 REGISTER_SECONDS=120 bench/hostile_flood.sh
#   DURATION=60 REGISTER_SECONDS=30 EVERY=10 bench/hostile_flood.sh   (a short run)
#   CORE=4 SIPP_CPUS=5-6 ...                    (the daemon's core and the floods' cores)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
rate=${RATE:-20000}
duration=${DURATION:-600}
register_rate=${REGISTER_RATE:-5000}
register_seconds=${REGISTER_SECONDS:-120}
every=${EVERY:-30}
core=${CORE:-1}
sipp_cpus=${SIPP_CPUS:-2-3}
port=${SIP_PORT:-27460}
work=$(mktemp -d /tmp/velmora-hostile-XXXXXX)

command -v sipp > /dev/null || apt-get install -y sip-tester > /dev/null

server_pid=
phone_pid=
cleanup() {
  [ -n "$phone_pid" ] && kill "$phone_pid" 2> /dev/null || true
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2> /dev/null; then
    kill -TERM "$server_pid"
    for _ in $(seq 100); do kill -0 "$server_pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2> /dev/null || true
  fi
}
trap 'cleanup; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

echo "Building the release daemon..."
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF > /dev/null
cmake --build "$here/build/release" -j3 --target velmora > /dev/null

mkdir -p "$work/ours"
cat > "$work/ours/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>127.0.0.1:$port</ip_sip_udp_port>
<ip_sip_tcp_port>127.0.0.1:$port</ip_sip_tcp_port><ip_sip_tls_port>127.0.0.1:$((port + 1))</ip_sip_tls_port>
<ip_http_port></ip_http_port><ip_https_port></ip_https_port><ip_snmp_port></ip_snmp_port>
<ip_tftp_port></ip_tftp_port><blacklist_attempts>1000000000</blacklist_attempts>
<max_expires>3600</max_expires></pbx-config>
XML
# Extensions 20000 and up of domain "localhost", each with its own password, for the REGISTER
# flood; extension 100 (password "secret100") is the genuine phone, 101 the extension it calls
# and 102 a phone that stays registered over TCP through case 4.
accounts=${ACCOUNTS:-1000}
python3 - "$accounts" "$work" << 'PY'
import sys
n, work = int(sys.argv[1]), sys.argv[2]
with open(work + "/ours/accounts.xml", "w") as f, open(work + "/flood.csv", "w") as o:
    f.write('<?xml version="1.0" encoding="utf-8"?>\n<Config>\n<DeleteTable table="domains"/>\n'
            '<DeleteTable table="domain_alias"/>\n'
            '<SetEntry table="domains" row="1"><Column name="name">localhost</Column></SetEntry>\n'
            '<SetEntry table="domain_alias" row="1"><Column name="domain">1</Column>'
            '<Column name="name">localhost</Column></SetEntry>\n')
    o.write("SEQUENTIAL\n")
    for i in range(1, n + 4):
        name = str(100 + i - n - 1) if i > n else str(19999 + i)
        password = "secret" + name if i > n else "pw" + name
        f.write('<SetEntry table="users" row="%d"><Column name="alias">%d</Column><Column name="domain">1'
                '</Column><Column name="type">extensions</Column><Column name="id">%d</Column></SetEntry>\n'
                '<SetEntry table="user_alias" row="%d"><Column name="user">%d</Column><Column name="domain">1'
                '</Column><Column name="name">%s</Column></SetEntry>\n'
                '<SetEntry table="extensions" row="%d"><Column name="password">%s</Column></SetEntry>\n'
                % (i, i, i, i, i, name, i, password))
        if i <= n:
            o.write("%s;[authentication username=%s password=%s]\n" % (name, name, password))
    f.write("</Config>\n")
PY
# A certificate for the TLS port of case 4.
cp "$here/tests/interop/data/daemon_server.pem" "$work/ours/server_certificate.pem"
taskset -c "$core" "$here/build/release/velmora" --no-daemon --no-check-ports --dir "$work/ours" \
  --log 1 --default accounts.xml 2> "$work/ours.log" &
server_pid=$!
for _ in $(seq 1800); do ss -lun | grep -q "127.0.0.1:$port " && break; sleep 0.1; done
printf 'SEQUENTIAL\n100;[authentication username=100 password=secret100]\n' > "$work/accounts.csv"

phone() {  # one digest registration of extension 100 from 127.0.0.2; prints ok or FAILED
  if timeout 10 sipp "127.0.0.1:$port" -sf "$here/bench/hostile_flood/register.xml" \
    -inf "$work/accounts.csv" -key expires 60 -i 127.0.0.2 -p 0 -m 1 -nostdin \
    -timeout 5s -timeout_error > /dev/null 2>&1; then echo ok; else echo FAILED; fi
}
phone_loop() {
  local ok=0 failed=0
  while :; do
    [ "$(phone)" = ok ] && ok=$((ok + 1)) || failed=$((failed + 1))
    echo "phone registrations: $ok ok, $failed failed" > "$work/phone.txt"
    sleep 5
  done
}

echo "== OPTIONS flood, $rate/s for $duration s, a phone registering from 127.0.0.2 =="
phone_loop &
phone_pid=$!
python3 "$here/bench/hostile_flood/flood.py" --target "127.0.0.1:$port" \
  --scenario "$here/bench/hostile_flood/options.xml" --rate "$rate" --seconds "$duration" \
  --every "$every" --server-pid "$server_pid" --workdir "$work/options" --label options \
  --sipp-cpus "$sipp_cpus"
kill "$phone_pid" 2> /dev/null || true
wait "$phone_pid" 2> /dev/null || true
phone_pid=
cat "$work/phone.txt" 2> /dev/null || true
sleep 2
begin=$(date +%s%N)
if timeout 5 sipp "127.0.0.1:$port" -sf "$here/bench/hostile_flood/options.xml" -i 127.0.0.1 \
  -p 0 -m 1 -nostdin -timeout 1s -timeout_error > /dev/null 2>&1; then
  echo "one OPTIONS after the flood: answered in $(( ($(date +%s%N) - begin) / 1000000 )) ms"
else
  echo "one OPTIONS after the flood: NOT answered within 1 s"
fi

echo "== digest REGISTER flood, a new Call-ID each, $register_rate/s for $register_seconds s =="
python3 "$here/bench/hostile_flood/flood.py" --target "127.0.0.1:$port" \
  --scenario "$here/bench/hostile_flood/register.xml" --rate "$register_rate" \
  --seconds "$register_seconds" --every "$every" --server-pid "$server_pid" \
  --workdir "$work/register" --label register --bindings "$work/ours/registrations" \
  --sipp-cpus "$sipp_cpus" \
  --extra "-inf $work/flood.csv -key expires 60"

echo "== 260 trickling connections from 127.0.0.1, a TCP client on 127.0.0.3 =="
python3 "$here/bench/hostile_flood/slowloris.py" --port "$port" --connections 260 \
  --client-source 127.0.0.3

# A sipp registered as extension 101 on 127.0.0.4 that answers the calls of cases 4 and 5 and
# waits for their BYE.
data="$here/tests/interop/data"
callee_port=$((port + 40))
answering_callee() {  # $1: calls to answer
  timeout 10 sipp "127.0.0.1:$port" -sf "$data/softphone_register.xml" -s 101 -au 101 \
    -ap secret101 -i 127.0.0.4 -p "$callee_port" -m 1 -nostdin > /dev/null 2>&1 || true
  timeout 300 sipp "127.0.0.1:$port" -sf "$data/crash/uas_until_bye.xml" -i 127.0.0.4 \
    -p "$callee_port" -m "$1" -nostdin -timeout 250 > /dev/null 2>&1 &
  callee_pid=$!
}

echo "== 16 addresses at their share of the TCP and TLS connections, a phone on 127.0.0.1 =="
answering_callee 2
python3 "$data/sip_stream_flood.py" 127.0.0.1 "$port" "$((port + 1))" "${STREAM_SECONDS:-30}" \
  | sed 's/^phone \([a-z]*\) \([0-9.]*\) ok/a phone registered and called over \1 in \2 s/' \
  || echo "the phone did NOT register and call over TCP and TLS"
kill "$callee_pid" 2> /dev/null || true
wait "$callee_pid" 2> /dev/null || true

calls=${CALLS:-20}
echo "== four addresses sending 5 INVITEs a second to nobody, a phone calling $calls times =="
answering_callee "$calls"
hostile=()
for address in 127.0.0.11 127.0.0.12 127.0.0.13 127.0.0.14; do
  timeout $((calls * 2 + 30)) sipp "127.0.0.1:$port" -sf "$data/hostile/invite_nobody.xml" \
    -s 999 -r 5 -m $((calls * 10 + 50)) -l 100 -i "$address" -p 0 -nostdin -timeout 10 \
    > /dev/null 2>&1 &
  hostile+=($!)
done
sleep 2
phone_port=$((port + 50))
begin=$(date +%s%N)
timeout 10 sipp "127.0.0.1:$port" -sf "$data/softphone_register.xml" -s 100 -au 100 \
  -ap secret100 -i 127.0.0.2 -p "$phone_port" -m 1 -nostdin > /dev/null 2>&1 \
  && echo "the phone registered in $(( ($(date +%s%N) - begin) / 1000000 )) ms" \
  || echo "the phone did NOT register"
connected=0
slowest=0
for n in $(seq "$calls"); do
  begin=$(date +%s%N)
  if timeout 15 sipp "127.0.0.1:$port" -sf "$data/softphone_call_uac.xml" -s 101 -au 100 \
    -ap secret100 -i 127.0.0.2 -p "$phone_port" -m 1 -nostdin -timeout 10 > /dev/null 2>&1; then
    connected=$((connected + 1))
  fi
  ms=$(( ($(date +%s%N) - begin) / 1000000 ))
  [ "$ms" -gt "$slowest" ] && slowest=$ms
done
echo "the phone's calls: $connected of $calls connected; the slowest call took $slowest ms" \
  "(set-up, 0.5 s of talk, BYE)"
for pid in "${hostile[@]}"; do kill "$pid" 2> /dev/null || true; done
wait "${hostile[@]}" 2> /dev/null || true
kill "$callee_pid" 2> /dev/null || true
wait "$callee_pid" 2> /dev/null || true
