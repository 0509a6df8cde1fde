#!/bin/bash
# Instructions per basic call of one release exchange, counted by callgrind, alone and behind
# Kamailio as bench/scaling.sh runs it (the callee registered through the proxy, so its INVITE
# follows the Path): what the longer messages behind the proxy (two Via, two Record-Route, the
# Path as Route) cost the exchange, apart from the machine's load, which moves the CPU times of
# bench/scaling.sh. Each side takes WARM calls to settle; then the counts are taken over the
# same time twice, once with nothing happening and once with COUNT calls at RATE a second, and
# the first is taken off the second. Kamailio itself runs uncounted.
#
#   bench/scaling_callgrind.sh      (CORE=7 PROXY_CORE=9 SIPP_CPUS=10 COUNT=150 RATE=5 WARM=30)
#   CORE=12 PROXY_CORE=14 SIPP_CPUS=14 ...  (counts do not depend on the load: on a shared
#                                            machine, cores that nobody measures on)
#   VELMORA=/path/to/velmora ...    (that daemon instead of build/release/velmora)
#   KEEP=/dir ...                   (keep the callgrind files there; callgrind_annotate them)
#   SIP_PORT=28660 ...              (the servers' port, on addresses 127.0.102.1-6 of loopback)
#
# Each server is stopped by its PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
core=${CORE:-7}
proxy_core=${PROXY_CORE:-9}
sipp_cpus=${SIPP_CPUS:-10}
count=${COUNT:-150}
rate=${RATE:-5}
warm=${WARM:-30}
port=${SIP_PORT:-28660}
front=127.0.102.1 back=127.0.102.2 a_ip=127.0.102.3 callers=127.0.102.5 callee=127.0.102.6
daemon=${VELMORA:-$here/build/release/velmora}
work=$(mktemp -d /tmp/velmora-scaling-callgrind-XXXXXX)
out=${KEEP:-$work/out}
mkdir -p "$out"

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null || continue
    kill -TERM "$pid"
    # A server under callgrind writes its counts as it stops: give it a minute.
    for _ in $(seq 600); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

wait_listen() {  # pid address
  for _ in $(seq 3000); do
    ss -lun | grep -q "$2:$port " && return 0
    kill -0 "$1" 2> /dev/null || { echo "server died" >&2; return 1; }
    sleep 0.1
  done
  echo "no server on $2:$port" >&2
  return 1
}

echo "The sound files..."
nice python3 "$here/audio/make_audio.py" --out "$work/audio" --jobs 2 > /dev/null

# As bench/scaling.sh: domain a1, extension 100 trusted by address $2, 200 the callee.
exchange_folder() {
  local dir=$1 trusted=$2 d
  rm -rf "$dir"
  mkdir -p "$dir"
  sed "s/localhost/a1/g; s/127\.0\.0\.1/$trusted/" "$here/bench/call_load/accounts.xml" \
    > "$dir/accounts.xml"
  for d in "$work"/audio/audio_*; do ln -sfn "$d" "$dir/"; done
  cat > "$dir/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>$a_ip:$port</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port>
<ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port>
<max_udp_invite>1000000</max_udp_invite><performance_limit>100</performance_limit>
<blacklist_attempts>1000000000</blacklist_attempts><max_expires>3600</max_expires>
<affinity_mask>$((1 << core))</affinity_mask></pbx-config>
XML
}

calls() {  # target label rate count
  printf 'SEQUENTIAL\na1;\n' > "$work/a1.csv"
  taskset -c "$sipp_cpus" timeout 900 sipp "$1" -sf "$here/bench/scaling/call_uac.xml" \
    -inf "$work/a1.csv" -s 200 -i "$callers" -p "$port" -r "$3" -m "$4" -l 1000 -d 0 -nostdin \
    -timeout 800s -trace_stat -stf "$work/$2.csv" > /dev/null 2>&1 || true
  python3 - "$work/$2.csv" << 'PY'
import sys
try:
    lines = [l for l in open(sys.argv[1]).read().splitlines() if l.strip()]
    d = dict(zip(lines[0].split(";"), lines[-1].split(";")))
    print(d.get("SuccessfulCall(C)", "0"), d.get("FailedCall(C)", "0"))
except (OSError, IndexError):
    print(0, 0)
PY
}

dumped() {  # label N
  { cat "$out/$1".*."$2"{,-*} 2> /dev/null || true; } |
    awk '/^totals:/ {s += $2} END {printf "%.0f\n", s}'
}

side() {  # label target trusted
  local label=$1 target=$2 seconds=$(((count + rate - 1) / rate)) pid ok failed idle busy
  exchange_folder "$work/$label" "$3"
  taskset -c "$core" valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes \
    --callgrind-out-file="$out/$label.%p" "$daemon" --no-daemon --no-check-ports \
    --dir "$work/$label" --log 1 --default accounts.xml 2>> "$work/$label.log" &
  pid=$!
  pids+=("$pid")
  wait_listen "$pid" "$a_ip"
  sleep 2
  sipp "$target" -sf "$here/bench/scaling/register.xml" -i "$callee" -p "$port" -s 200 -au 200 \
    -ap pw200 -key domain a1 -m 1 -nostdin -timeout 30 -timeout_error > /dev/null 2>&1 ||
    { echo "the callee could not register" >&2; return 1; }
  taskset -c "$sipp_cpus" timeout 1800 sipp -sf "$here/bench/call_load/call_uas.xml" \
    -i "$callee" -p "$port" -s 200 -nostdin > /dev/null 2>&1 &
  pids+=("$!")
  sleep 0.5
  calls "$target" "$label-warm" "$rate" "$warm" > /dev/null
  callgrind_control -i on "$pid" > /dev/null 2>&1 || true
  sleep "$seconds"
  callgrind_control -i off "$pid" > /dev/null 2>&1 || true
  callgrind_control -d "$pid" > /dev/null 2>&1 || true
  callgrind_control -i on "$pid" > /dev/null 2>&1 || true
  read -r ok failed < <(calls "$target" "$label" "$rate" "$count")
  callgrind_control -i off "$pid" > /dev/null 2>&1 || true
  callgrind_control -d "$pid" > /dev/null 2>&1 || true
  sleep 2
  stop_all
  idle=$(dumped "$label" 1)
  busy=$(dumped "$label" 2)
  echo "$label: $ok calls ($failed failed); $(((busy - idle) / (ok > 0 ? ok : 1))) instructions a call"
  echo "$label all $(((busy - idle) / (ok > 0 ? ok : 1)))" >> "$work/per_call.txt"
  per_thread "$label" "$ok"
  received "$label" "$ok"
}

# Each thread's count a call, named by its costliest function. The media thread's
# (rtp_thread_pass) is time-driven: it sends ringback for as long as a call lasts, and a call
# lasts longer when its messages pass a proxy, more so under callgrind, so the threads besides
# it are also summed apart.
per_thread() {  # label calls
  local f t busy idle top rest=0
  for f in "$out/$1".*.2-*; do
    [ -e "$f" ] || continue
    t=${f##*-}
    busy=$(awk '/^totals:/ {print $2}' "$f")
    idle=$(awk '/^totals:/ {print $2}' "${f%.2-*}.1-$t" 2> /dev/null || echo 0)
    [ "${busy:-0}" -gt 0 ] || continue
    top=$({ callgrind_annotate "$f" 2> /dev/null || true; } |
      awk '!done && /^ *[0-9,]+ .*:/ {sub(/^ *[0-9,]+ +(\([^)]*\) +)?/, ""); print; done = 1}')
    echo "  thread $t: $(((busy - ${idle:-0}) / ($2 > 0 ? $2 : 1))) a call ($top)"
    case "$top" in *rtp_thread_pass*) ;; *) rest=$((rest + busy - ${idle:-0})) ;; esac
  done
  echo "$1 signalling $((rest / ($2 > 0 ? $2 : 1)))" >> "$work/per_call.txt"
}

# The SIP messages the exchange handled a call (calls of handle_sip_packet over the counted
# calls, the idle count taken off) and its signalling instructions a message. Behind the proxy
# there is one more a call, the proxy's 100 to the INVITE the exchange sends the callee along
# the Path; more than that are repetitions (a message sent again because its answer came late,
# as happens when a call runs slow under callgrind), which the count of a call includes.
received() {  # label calls
  python3 - "$out" "$1" "$2" << 'PY' >> "$work/per_call.txt"
import glob, re, sys
out, label, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
def packets(pattern):
    n = 0
    for path in glob.glob(pattern):
        names, callee = {}, None
        with open(path, errors="replace") as f:
            for line in f:
                # Function names are compressed to numbers shared by fn= and cfn= lines.
                m = re.match(r"^(c?)fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
                if m:
                    if m.group(3):
                        names[m.group(2)] = m.group(3)
                    if m.group(1):
                        callee = names.get(m.group(2), "")
                    continue
                m = re.match(r"^calls=(\d+)", line)
                if m and callee and callee.startswith("handle_sip_packet("):
                    n += int(m.group(1))
    return n
busy = packets("%s/%s.*.2-*" % (out, label))
idle = packets("%s/%s.*.1-*" % (out, label))
print("%s messages %d" % (label, round(100.0 * (busy - idle) / calls) if calls else 0))
PY
}

echo "The exchange alone, under callgrind on core $core..."
side alone "$a_ip:$port" "$callers"

echo "The exchange behind Kamailio (core $proxy_core), under callgrind on core $core..."
mkdir -p "$work/map"
printf '%s\n' "key_name(str) key_type(int) value_type(int) key_value(str) expires(int)" \
  "a1:0:0:sip\\:$a_ip\\:$port:0" > "$work/map/domains"
taskset -c "$proxy_core" kamailio -DD -E -m 256 -M 32 -Y "$work" \
  -f "$here/tests/interop/data/scaling/kamailio.cfg" -A "FRONT=$front" -A "BACK=$back" \
  -A "PORT=$port" -A NCHILDREN=1 -A "MAP_DIR=\"text://$work/map\"" \
  -A "CTL_SOCKET=\"unix:$work/ctl\"" > "$work/kamailio.log" 2>&1 &
pids+=("$!")
wait_listen "$!" "$front"
side proxied "$front:$port" "$back"

python3 - "$work/per_call.txt" << 'PY'
import sys
d = {}
for line in open(sys.argv[1]):
    if line.strip():
        label, kind, n = line.split()
        d[(label, kind)] = int(n)
for kind, what in (("all", "every thread"), ("signalling", "every thread but the media thread")):
    a, p = d.get(("alone", kind), 0), d.get(("proxied", kind), 0)
    if a:
        print("instructions a call of the exchange (%s): alone %d, behind the proxy %d, "
              "ratio %.2f" % (what, a, p, p / a))
# Hundredths of a message a call.
ma, mp = d.get(("alone", "messages"), 0) / 100.0, d.get(("proxied", "messages"), 0) / 100.0
sa, sp = d.get(("alone", "signalling"), 0), d.get(("proxied", "signalling"), 0)
if ma and mp:
    print("SIP messages received a call: alone %.2f, behind the proxy %.2f (one more is the "
          "proxy's 100; more than that are repetitions of slow calls)" % (ma, mp))
    print("signalling instructions a received message: alone %d, behind the proxy %d, "
          "ratio %.2f" % (sa / ma, sp / mp, (sp / mp) / (sa / ma)))
PY
