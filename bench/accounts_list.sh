#!/bin/bash
# The accounts page under load: wrk fetches the list page of a domain with 10,000 accounts
# from the release daemon, and nginx serves the same rendered page as a plain file, both pinned
# to one CPU core. Then the same page of a domain with 100 accounts, and pages holding only the
# account rows (`user_list`, which examines 25 names whatever the domain's size) and only the
# paging links (`user_index`, one link per 25 names). Every figure is the median of RUNS rounds
# (three by default) that take each page in turn, ours and nginx alike; wrk runs pinned to
# WRK_CPUS. Prints pages per second and the ratios.
#
#   bench/accounts_list.sh                 (as root on Debian 12; installs wrk and nginx)
#   SECONDS_PER_RUN=10 CORE=2 WRK_CPUS=3 RUNS=3 ACCOUNTS=20000 bench/accounts_list.sh
#
# Traffic stays on loopback; both servers are stopped at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/runs.sh"
seconds=${SECONDS_PER_RUN:-5}
core=${CORE:-1}
wrk_cpus=${WRK_CPUS:-2}
runs=${RUNS:-3}
accounts=${ACCOUNTS:-10000}
ours_port=${OURS_PORT:-28180}
nginx_port=${NGINX_PORT:-28181}
binary=${VELMORA:-$here/build/release/velmora}
work=$(mktemp -d /tmp/velmora-accounts-XXXXXX)

need wrk wrk
need nginx nginx
need curl curl

cleanup() {
  [ -n "${ours_pid:-}" ] && kill "$ours_pid" 2> /dev/null && wait "$ours_pid" 2> /dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${VELMORA:-}" ]; then
  echo "Building the release daemon..."
  cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMORA_TESTS=OFF > /dev/null
  cmake --build "$here/build/release" -j3 --target velmora > /dev/null
fi

# Two domains: "localhost" with $accounts extensions, "small.example" with 100; restored as the
# default configuration at the first start, so the accounts exist before the first request.
python3 - "$work/accounts.xml" "$accounts" << 'PY'
import sys
path, big = sys.argv[1], int(sys.argv[2])
lines = ['<?xml version="1.0" encoding="utf-8"?>', "<Config>",
         '<DeleteTable table="domains"/>', '<DeleteTable table="domain_alias"/>']
for d, name in ((1, "localhost"), (2, "small.example")):
    lines.append('<SetEntry table="domains" row="%d"><Column name="name">%s</Column></SetEntry>' % (d, name))
    lines.append('<SetEntry table="domain_alias" row="%d"><Column name="domain">%d</Column>'
                 '<Column name="name">%s</Column></SetEntry>' % (d, d, name))
row = 0
for d, count in ((1, big), (2, 100)):
    for i in range(count):
        row += 1
        lines.append('<SetEntry table="users" row="%d"><Column name="alias">%d</Column><Column name="domain">%d'
                     '</Column><Column name="type">extensions</Column><Column name="id">%d</Column></SetEntry>'
                     % (row, row, d, row))
        lines.append('<SetEntry table="user_alias" row="%d"><Column name="user">%d</Column><Column name="domain">%d'
                     '</Column><Column name="name">%d</Column><Column name="display">%d</Column></SetEntry>'
                     % (row, row, d, 100000 + i, 100000 + i))
        lines.append('<SetEntry table="extensions" row="%d"><Column name="first_name">First %d</Column>'
                     '<Column name="display_name">Last</Column></SetEntry>' % (row, i))
lines.append("</Config>")
open(path, "w").write("\n".join(lines) + "\n")
PY

mkdir -p "$work/ours/html" "$work/nginx/html"
printf '{ssi user_index}\n' > "$work/ours/html/bench_index.htm"
printf '{ssi user_list extensions dom_ext.htm extensions}\n' > "$work/ours/html/bench_list.htm"
cat > "$work/ours/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><http_rate>0</http_rate><pw_trusted>127.0.0.1</pw_trusted>
<ip_https_port></ip_https_port><ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port>
<ip_sip_udp_port>127.0.0.1:28160</ip_sip_udp_port><ip_sip_tcp_port>127.0.0.1:28160</ip_sip_tcp_port>
<ip_sip_tls_port>127.0.0.1:28161</ip_sip_tls_port></pbx-config>
XML

echo "Starting the daemon with $accounts + 100 accounts..."
taskset -c "$core" "$binary" --no-daemon --no-check-ports --dir "$work/ours" \
  --http-port "$ours_port" --default "$work/accounts.xml" --log 1 2> "$work/ours.log" &
ours_pid=$!
for _ in $(seq 600); do curl -s -o /dev/null "http://127.0.0.1:$ours_port/robots.txt" && break; sleep 0.1; done

url="http://127.0.0.1:$ours_port"
# A trusted address is logged in as administrator at once; one session per domain.
session_in() {
  local cookie token
  cookie=$(curl -s -D - -o /dev/null "$url/" | tr -d '\r' | sed -n 's/^Set-Cookie: session=\([^;]*\).*/\1/p')
  # (No "head": a reader that stops early fails the pipe under pipefail.)
  token=$(curl -s -H "Cookie: session=$cookie" "$url/reg_settings.htm" |
    sed -n 's/.*name="form_token" value="\([^"]*\)".*/\1/p')
  token=${token%%$'\n'*}
  curl -s -o /dev/null -H "Cookie: session=$cookie" "$url/reg_index.htm?gotodomain=$1&form_token=$token"
  echo "$cookie"
}
big_cookie=$(session_in localhost)
small_cookie=$(session_in small.example)
curl -s -H "Cookie: session=$big_cookie" "$url/dom_accounts.htm" > "$work/nginx/html/dom_accounts.htm"
rows=$(grep -c '<tr class="dual_row' "$work/nginx/html/dom_accounts.htm" || true)
[ "$rows" = 25 ] || { echo "the list page shows $rows rows, not 25"; exit 1; }

cat > "$work/nginx.conf" << CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:$nginx_port; root $work/nginx/html; default_type text/html; }
}
CONF
taskset -c "$core" nginx -c "$work/nginx.conf"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/dom_accounts.htm" && break; sleep 0.1; done

rate() {  # URL [cookie] -> requests per second
  local header=()
  [ -n "${2:-}" ] && header=(-H "Cookie: session=$2")
  taskset -c "$wrk_cpus" wrk -t1 -c10 -d"${seconds}s" "${header[@]}" "$1" |
    awk '/Requests\/sec/ {print int($2)}'
}
r_big=() r_small=() r_file=() r_list_big=() r_list_small=() r_index_big=() r_index_small=()
for _ in $(seq "$runs"); do
  r_big+=("$(rate "$url/dom_accounts.htm" "$big_cookie")")
  r_file+=("$(rate "http://127.0.0.1:$nginx_port/dom_accounts.htm")")
  r_small+=("$(rate "$url/dom_accounts.htm" "$small_cookie")")
  r_list_big+=("$(rate "$url/bench_list.htm" "$big_cookie")")
  r_list_small+=("$(rate "$url/bench_list.htm" "$small_cookie")")
  r_index_big+=("$(rate "$url/bench_index.htm" "$big_cookie")")
  r_index_small+=("$(rate "$url/bench_index.htm" "$small_cookie")")
done
big=$(median_of "${r_big[@]}") small=$(median_of "${r_small[@]}") file=$(median_of "${r_file[@]}")
list_big=$(median_of "${r_list_big[@]}") list_small=$(median_of "${r_list_small[@]}")
index_big=$(median_of "${r_index_big[@]}") index_small=$(median_of "${r_index_small[@]}")
echo "(medians of $runs rounds; load average $(cut -d' ' -f1-3 /proc/loadavg))"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
printf '%-52s %10s\n' "scenario" "pages/s"
printf '%-52s %10s\n' "accounts page, $accounts accounts (ours)" "$big"
printf '%-52s %10s\n' "accounts page, 100 accounts (ours)" "$small"
printf '%-52s %10s\n' "the rendered page as a file (nginx)" "$file"
printf '%-52s %10s\n' "account rows alone, $accounts accounts (ours)" "$list_big"
printf '%-52s %10s\n' "account rows alone, 100 accounts (ours)" "$list_small"
printf '%-52s %10s\n' "paging links alone, $accounts accounts (ours)" "$index_big"
printf '%-52s %10s\n' "paging links alone, 100 accounts (ours)" "$index_small"
echo "ours / nginx: $(ratio "$big" "$file")"
echo "list page, $accounts / 100 accounts: $(ratio "$big" "$small") (the page holds one paging link per 25 names)"
echo "account rows, $accounts / 100 accounts: $(ratio "$list_big" "$list_small") (1.00: flat in the number of accounts)"
echo "paging links, $accounts / 100 accounts: $(ratio "$index_big" "$index_small")"
