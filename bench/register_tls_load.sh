#!/bin/bash
# CPU time per SIP REGISTER over one kept TLS 1.3 connection: the release daemon against
# Kamailio with its tls module (kamailio-tls-modules), each pinned to the same core, the client
# (bench/register_tls/register_client.py, digest-authenticated REGISTERs one after the other)
# on other cores. MODE=refresh (the default): one phone refreshing its binding; MODE=new: a
# new Call-ID, so a new binding and a new challenge, for every registration. Each server keeps its bindings in
# memory. A round warms each server up, then counts the server's CPU seconds (all its threads
# or processes) over COUNT registrations; the servers alternate, and the script prints the
# medians of RUNS rounds and the ratio (ours / Kamailio's; lower is better).
#
#   flock /work/bench.lock bench/register_tls_load.sh
#   CORE=12 CLIENT_CPUS=13 COUNT=50000 RUNS=3 MODE=new bench/register_tls_load.sh
#   VELMORA=/path/to/velmora ...       (that daemon instead of build/bench/velmora)
#   DATA_DIR=/tmp ...                  (where both servers keep their files; the machine's disk)
#   KEEP=1 ...                         (keep the servers' folders and logs for a look afterwards)
#
# Everything runs on loopback; every server is stopped by its PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/runs.sh"
core=${CORE:-12}
client_cpus=${CLIENT_CPUS:-13}
count=${COUNT:-50000}
mode=${MODE:-refresh}
runs=${RUNS:-3}
velmora=${VELMORA:-$here/build/bench/velmora}
data=$(mktemp -d "${DATA_DIR:-/tmp}/register_tls_load.XXXXXX")
pem=$here/tests/interop/data/daemon_server.pem
client=$here/bench/register_tls/register_client.py

if [ ! -x "$velmora" ]; then
  echo "no release daemon at $velmora (cmake -S . -B build/bench -DVELMORA_BENCH=ON" \
       "-DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target velmora)" >&2
  exit 1
fi
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
kamailio_port=$(free_port)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$data"
}
trap cleanup EXIT

# The exchange: extension 100 (password secret100) of domain localhost, SIP over TLS only.
mkdir -p "$data/velmora" "$data/kamailio"
cp "$pem" "$data/velmora/server_certificate.pem"
cp "$here/script/default_accounts.xml" "$data/velmora/accounts.xml"
cat > "$data/velmora/pbx.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_tftp_port></ip_tftp_port><ip_snmp_port></ip_snmp_port><ip_sip_udp_port>127.0.0.1:$(free_port)</ip_sip_udp_port><ip_sip_tcp_port>127.0.0.1:$(free_port)</ip_sip_tcp_port><ip_sip_tls_port>127.0.0.1:$ours_port</ip_sip_tls_port><http_rate>0</http_rate><log_level>1</log_level><max_expires>3600</max_expires><blacklist_attempts>100000000</blacklist_attempts></pbx-config>
EOF
taskset -c "$core" "$velmora" --no-daemon --dir "$data/velmora" --http-port "$(free_port)" \
  --https-port "$(free_port)" --default accounts.xml > "$data/velmora.log" 2>&1 &
pids+=($!)

# Kamailio: its registrar in memory behind digest authentication with the same password.
cat > "$data/kamailio/kamailio.cfg" <<EOF
#!KAMAILIO
debug=0
log_stderror=yes
fork=yes
children=1
tcp_children=1
auto_aliases=no
dns=no
rev_dns=no
use_dns_cache=no
enable_tls=yes
listen=tls:127.0.0.1:$kamailio_port
alias="localhost"
loadmodule "tls.so"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "auth.so"
modparam("tls", "certificate", "$pem")
modparam("tls", "private_key", "$pem")
modparam("tls", "tls_method", "TLSv1.2+")
modparam("tls", "verify_certificate", 0)
modparam("tls", "require_certificate", 0)
modparam("usrloc", "db_mode", 0)
modparam("registrar", "max_expires", 3600)
modparam("auth", "secret", "register-tls-bench-secret")
modparam("auth", "nonce_expire", 600)
request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (!is_method("REGISTER")) { sl_send_reply("405", "Method Not Allowed"); exit; }
  if (!pv_www_authenticate("localhost", "secret100", "0")) { www_challenge("localhost", "1"); exit; }
  consume_credentials();
  if (!save("location")) sl_reply_error();
  exit;
}
EOF
taskset -c "$core" kamailio -DD -E -m 256 -M 16 -Y "$data/kamailio" -f "$data/kamailio/kamailio.cfg" \
  > "$data/kamailio.log" 2>&1 &
pids+=($!)

wait_tls_ports "$ours_port" "$kamailio_port"


# Microseconds of the server's CPU per REGISTER answered 200 over `count` of them.
per_register() {
  local port=$1 pid=$2 before after out
  taskset -c "$client_cpus" python3 "$client" "$port" 100 localhost secret100 2000 "$mode" > /dev/null
  before=$(cpu_seconds "$pid")
  out=$(taskset -c "$client_cpus" python3 "$client" "$port" 100 localhost secret100 "$count" "$mode" 2>&1) ||
    echo "client failed against port $port: $out" >&2
  after=$(cpu_seconds "$pid")
  echo "$out" >> "$data/client.log"
  python3 -c "print('%.1f' % (($after - $before) * 1e6 / $count))"
}

ours=() theirs=()
for run in $(seq "$runs"); do
  ours+=("$(per_register "$ours_port" "${pids[0]}")")
  theirs+=("$(per_register "$kamailio_port" "${pids[1]}")")
  echo "round $run: velmora ${ours[-1]} us, Kamailio ${theirs[-1]} us per REGISTER" \
       "(load $(cut -d' ' -f1 /proc/loadavg))"
done
m_ours=$(median_of "${ours[@]}") m_theirs=$(median_of "${theirs[@]}")
echo "CPU per digest-authenticated REGISTER ($mode) over one kept TLS 1.3 connection," \
     "core $core (medians of $runs rounds of $count):"
echo "  velmora $m_ours us   Kamailio $m_theirs us   ratio $(python3 -c "print('%.2f' % ($m_ours / $m_theirs))")"
tail -1 "$data/client.log"
