#!/bin/bash
# Full TLS 1.3 handshakes per second on one core: the release daemon's HTTPS port against nginx
# on the same core with the same RSA 2048 key and certificate. openssl s_time clients (new
# sessions only, no request) run on other cores, enough of them to keep the server's core
# busy; a round measures each server for SECONDS seconds, the servers alternating, and the
# script prints the medians of RUNS rounds and the ratio (ours / nginx).
#
#   flock /work/bench.lock bench/tls_handshake_load.sh
#   CORE=12 CLIENT_CPUS=13-14 CLIENTS=6 SECONDS_PER_RUN=10 RUNS=3 bench/tls_handshake_load.sh
#   VELMORA=/path/to/velmora ...       (that daemon instead of build/bench/velmora)
#   DATA_DIR=/tmp ...                  (where both servers keep their files; the machine's disk)
#   NGINX_SESSIONS=cache ...           (nginx keeps sessions as the exchange does: a session
#                                       cache, no stateless tickets; default: nginx's defaults)
#
# Everything runs on loopback; every server is stopped by its PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/runs.sh"
core=${CORE:-12}
client_cpus=${CLIENT_CPUS:-13-14}
clients=${CLIENTS:-6}
seconds=${SECONDS_PER_RUN:-10}
runs=${RUNS:-3}
velmora=${VELMORA:-$here/build/bench/velmora}
data=$(mktemp -d "${DATA_DIR:-/tmp}/tls_handshake_load.XXXXXX")
pem=$here/tests/interop/data/daemon_server.pem

if [ ! -x "$velmora" ]; then
  echo "no release daemon at $velmora (cmake -S . -B build/bench -DVELMORA_BENCH=ON" \
       "-DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target velmora)" >&2
  exit 1
fi
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
nginx_port=$(free_port)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$data"
}
trap cleanup EXIT

# The exchange: its own data folder, nothing but the web ports open, the test key and certificate.
mkdir -p "$data/velmora" "$data/nginx"
cp "$pem" "$data/velmora/server_certificate.pem"
cat > "$data/velmora/pbx.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_tftp_port></ip_tftp_port><ip_snmp_port></ip_snmp_port><ip_sip_udp_port></ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port><ip_sip_tls_port></ip_sip_tls_port><http_rate>0</http_rate><log_level>1</log_level></pbx-config>
EOF
taskset -c "$core" "$velmora" --no-daemon --dir "$data/velmora" --http-port "$(free_port)" \
  --https-port "$ours_port" > "$data/velmora.log" 2>&1 &
pids+=($!)

# nginx: one worker, its defaults for TLS (TLS 1.2 and 1.3, stateless tickets on), the same pair.
nginx_sessions=""
if [ "${NGINX_SESSIONS:-}" = cache ]; then
  nginx_sessions="ssl_session_tickets off; ssl_session_cache shared:tls:10m; ssl_session_timeout 5m;"
fi
cat > "$data/nginx/nginx.conf" <<EOF
daemon off; worker_processes 1; pid $data/nginx/nginx.pid; error_log $data/nginx/error.log;
events { worker_connections 4096; }
http { access_log off;
  server { listen 127.0.0.1:$nginx_port ssl; ssl_certificate $pem; ssl_certificate_key $pem;
           ssl_protocols TLSv1.2 TLSv1.3; $nginx_sessions location / { return 200 "ok"; } } }
EOF
taskset -c "$core" nginx -p "$data/nginx" -c "$data/nginx/nginx.conf" > "$data/nginx.out" 2>&1 &
pids+=($!)

wait_tls_ports "$ours_port" "$nginx_port"

# The server process of a taskset started in the background: taskset execs it, same PID.
ours_pid=${pids[0]}
nginx_pid=${pids[1]}

# Handshakes per second that CLIENTS s_time processes complete together against `port`, then
# the handshakes per CPU second of the server (its core may be shared: both figures are shown).
rate() {
  local port=$1 pid=$2 running=() before after
  before=$(cpu_seconds "$pid")
  for i in $(seq "$clients"); do
    taskset -c "$client_cpus" openssl s_time -connect "127.0.0.1:$port" -new -tls1_3 \
      -time "$seconds" > "$data/s_time.$i" 2>&1 &
    running+=($!)
  done
  wait "${running[@]}" || true
  after=$(cpu_seconds "$pid")
  # "N connections in T real seconds"
  python3 - "$data" "$clients" "$before" "$after" <<'PY'
import re, sys
total = count = 0.0
for i in range(1, int(sys.argv[2]) + 1):
    text = open("%s/s_time.%d" % (sys.argv[1], i)).read()
    m = re.search(r"(\d+) connections in (\d+) real seconds", text)
    if m and int(m.group(2)) > 0:
        total += int(m.group(1)) / int(m.group(2))
        count += int(m.group(1))
cpu = float(sys.argv[4]) - float(sys.argv[3])
print("%.0f %.0f" % (total, count / cpu if cpu > 0 else 0))
PY
}

ours=() theirs=() ours_cpu=() theirs_cpu=()
for run in $(seq "$runs"); do
  read -r r c < <(rate "$ours_port" "$ours_pid")
  ours+=("$r") ours_cpu+=("$c")
  read -r r c < <(rate "$nginx_port" "$nginx_pid")
  theirs+=("$r") theirs_cpu+=("$c")
  echo "round $run: velmora ${ours[-1]}/s (${ours_cpu[-1]} per CPU s), nginx ${theirs[-1]}/s" \
       "(${theirs_cpu[-1]} per CPU s), load $(cut -d' ' -f1 /proc/loadavg)"
done
ratio() { python3 -c "print('%.2f' % ($1 / max($2, 1)))"; }
m_ours=$(median_of "${ours[@]}") m_theirs=$(median_of "${theirs[@]}")
c_ours=$(median_of "${ours_cpu[@]}") c_theirs=$(median_of "${theirs_cpu[@]}")
echo "full TLS 1.3 handshakes on core $core (medians of $runs rounds of ${seconds} s, RSA 2048," \
     "X25519, $clients s_time clients on $client_cpus):"
echo "  per second:      velmora $m_ours   nginx $m_theirs   ratio $(ratio "$m_ours" "$m_theirs")"
echo "  per CPU second:  velmora $c_ours   nginx $c_theirs   ratio $(ratio "$c_ours" "$c_theirs")"
