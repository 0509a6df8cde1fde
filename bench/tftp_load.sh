#!/bin/bash
# TFTP load: 1 to 50 parallel tftp-hpa fetches of 1 and 8 MB files from the release daemon and
# from tftpd-hpa serving the same folder on the same machine. Prints transfers per second of
# both and the ratio, and meanwhile the web server's and the SNMP agent's answer times of the
# daemon (curl and snmpget, one probe per second). Both servers run pinned to CORE and the
# tftp clients to CLIENT_CPUS; each case runs RUNS times (three by default), ours and tftpd-hpa
# in turn, and the medians are printed.
#
#   bench/tftp_load.sh              (as root on Debian 12; installs tftpd-hpa when missing,
#                                    without starting its system service)
#   PARALLEL="1 10 50" SIZES="1 8" ROUNDS=2 CORE=1 CLIENT_CPUS=2-3 RUNS=3 bench/tftp_load.sh
#
# Traffic stays on loopback, on free ports; both servers are stopped at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
parallel=${PARALLEL:-1 10 50}
sizes=${SIZES:-1 8}
rounds=${ROUNDS:-1}
core=${CORE:-1}
client_cpus=${CLIENT_CPUS:-2-3}
runs=${RUNS:-3}
source "$here/bench/runs.sh"
work=$(mktemp -d /tmp/velmora-tftp-load-XXXXXX)

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
free_tcp_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

if ! command -v in.tftpd > /dev/null; then
  # Keep the package's service from starting on port 69.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  apt-get install -y tftpd-hpa > /dev/null || true
  rm -f /usr/sbin/policy-rc.d
fi
command -v tftp > /dev/null || apt-get install -y tftp-hpa > /dev/null

cleanup() {
  [ -n "${ours_pid:-}" ] && kill "$ours_pid" 2> /dev/null && wait "$ours_pid" 2> /dev/null || true
  [ -n "${ref_pid:-}" ] && kill "$ref_pid" 2> /dev/null || true
  [ -n "${probe_pid:-}" ] && kill "$probe_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF > /dev/null
cmake --build "$here/build/release" -j "${JOBS:-3}" --target velmora > /dev/null

mkdir -p "$work/data/tftp"
for mb in $sizes; do head -c $((mb * 1048576)) /dev/urandom > "$work/data/tftp/f$mb.bin"; done
ours=$(free_port) ref=$(free_port) http=$(free_tcp_port) snmp=$(free_port)
cat > "$work/data/pbx.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_tftp_port>127.0.0.1:$ours</ip_tftp_port><ip_snmp_port>127.0.0.1:$snmp</ip_snmp_port>
<ip_snmp_community>bench</ip_snmp_community><snmp_trusted_ip>localhost</snmp_trusted_ip>
<ip_https_port>$(free_tcp_port)</ip_https_port><ip_sip_udp_port>127.0.0.1:$(free_port)</ip_sip_udp_port>
<ip_sip_tcp_port>127.0.0.1:$(free_tcp_port)</ip_sip_tcp_port><ip_sip_tls_port>127.0.0.1:$(free_tcp_port)</ip_sip_tls_port></pbx-config>
XML
taskset -c "$core" "$here/build/release/velmora" --no-daemon --dir "$work/data" --http-port "$http" \
  > "$work/daemon.log" 2>&1 &
ours_pid=$!
if command -v in.tftpd > /dev/null; then
  taskset -c "$core" in.tftpd -L -s "$work/data/tftp" -a "127.0.0.1:$ref" &
  ref_pid=$!
fi
for i in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$http/" && break; sleep 0.1; done

# Answer times of the web server and the SNMP agent while the transfers run.
(
  while true; do
    w=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$http/" || echo fail)
    s0=$(date +%s.%N)
    snmpget -v1 -c bench -t 2 -r 0 "127.0.0.1:$snmp" .1.3.6.1.4.1.58213.1.16.0 > /dev/null 2>&1 || true
    s1=$(date +%s.%N)
    echo "$w $(echo "$s1 - $s0" | bc)" >> "$work/probes"
    sleep 1
  done
) &
probe_pid=$!

# Transfers per second of `n` parallel fetches of f<mb>.bin from port `port`.
run() {
  local port=$1 n=$2 mb=$3 start end
  start=$(date +%s.%N)
  for r in $(seq "$rounds"); do
    for i in $(seq "$n"); do
      taskset -c "$client_cpus" tftp -m binary 127.0.0.1 "$port" -c get "f$mb.bin" "$work/out$i" &
    done
    # run is called in a command substitution: its subshell waits for its own fetches only.
    wait
  done
  end=$(date +%s.%N)
  cmp -s "$work/out1" "$work/data/tftp/f$mb.bin" || echo "  (fetched copy differs!)" >&2
  echo "scale=2; $n * $rounds / ($end - $start)" | bc
}

printf '%-10s %-6s %-14s %-14s %s\n' parallel MB "ours/s" "tftpd-hpa/s" ratio
echo "(medians of $runs runs each, ours and tftpd-hpa in turn; load average $(cut -d' ' -f1-3 /proc/loadavg))"
for mb in $sizes; do
  for n in $parallel; do
    a_runs=() b_runs=()
    for _ in $(seq "$runs"); do
      a_runs+=("$(run "$ours" "$n" "$mb")")
      if [ -n "${ref_pid:-}" ]; then b_runs+=("$(run "$ref" "$n" "$mb")"); else b_runs+=(0); fi
    done
    a=$(median_of "${a_runs[@]}")
    b=$(median_of "${b_runs[@]}")
    ratio=$( [ "$b" != 0 ] && echo "scale=2; $a / $b" | bc || echo "-")
    printf '%-10s %-6s %-14s %-14s %s\n' "$n" "$mb" "$a" "$b" "$ratio"
  done
done
kill "$probe_pid" 2> /dev/null || true
probe_pid=
awk '{ if ($1 != "fail") { w += $1; n++ } s += $2; m++ } END {
  if (n) printf "web answer time meanwhile: %.1f ms average over %d probes (\"/\" answers its login redirect after a pause of 2 s by design: only what exceeds it is load)\n", 1000 * w / n, n
  if (m) printf "SNMP answer time meanwhile: %.1f ms average over %d probes\n", 1000 * s / m, m }' "$work/probes"
