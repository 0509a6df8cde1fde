#!/bin/bash
# Web server load: wrk against the release daemon and against nginx serving the same files on
# the same machine, both pinned to the same CPU core, for a static file (200 with its entity
# tag), its revalidation (304), a page, and a template of 200 commands and 200 translations
# (nginx with "ssi on" doing 200 includes and 200 echoes instead), with 1, 50 and 200
# keep-alive clients. Each case runs RUNS times (three by default), ours and nginx in turn, and
# prints the median requests (pages) per second of both and how much faster or slower ours is
# than nginx. wrk runs pinned to WRK_CPUS, apart from the servers' core.
#
#   bench/web_load.sh            (as root on Debian 12; installs wrk and nginx when missing)
#   SECONDS_PER_RUN=10 CORE=2 WRK_CPUS=3-4 RUNS=3 bench/web_load.sh
#
# The daemon runs with http_rate 0 (no accept pacing) and a logged-in session cookie, so that
# neither the accept pacing nor the redirect pause of a visitor without a session hides the
# server. Traffic stays on loopback; both servers are stopped at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/runs.sh"
seconds=${SECONDS_PER_RUN:-5}
core=${CORE:-1}
wrk_cpus=${WRK_CPUS:-2-3}
runs=${RUNS:-3}
ours_port=${OURS_PORT:-28080}
nginx_port=${NGINX_PORT:-28081}
work=$(mktemp -d /tmp/velmora-web-load-XXXXXX)

need wrk wrk
need nginx nginx
need curl curl

cleanup() {
  [ -n "${ours_pid:-}" ] && kill "$ours_pid" 2> /dev/null && wait "$ours_pid" 2> /dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "Building the release daemon..."
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF > /dev/null
cmake --build "$here/build/release" -j3 --target velmora > /dev/null

# The same files for both: a 10 KB image and, for nginx, a copy of the page we render.
mkdir -p "$work/ours/html" "$work/nginx/html"
head -c 10240 /dev/urandom > "$work/ours/html/logo.gif"
cp "$work/ours/html/logo.gif" "$work/nginx/html/logo.gif"
# The template case: 200 commands (session variables, half of them escaped) and 200 dictionary
# texts for us; 200 echoes and 200 includes of a small file for nginx's SSI.
{
  for i in $(seq 100); do printf '<p>{ssi var account} {ssi varv account} {lng account} {lng logged_in_as}</p>\n'; done
} > "$work/ours/html/bench_template.htm"
printf 'Logged in as' > "$work/nginx/html/piece.txt"
{
  for i in $(seq 100); do
    printf '<p><!--# echo var="host" --> <!--# echo var="uri" --> <!--# include file="piece.txt" --> <!--# include file="piece.txt" --></p>\n'
  done
} > "$work/nginx/html/bench_template.shtml"
cat > "$work/ours/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><http_rate>0</http_rate><pw_trusted>127.0.0.1</pw_trusted>
<ip_https_port></ip_https_port><ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port>
<ip_sip_udp_port>127.0.0.1:28060</ip_sip_udp_port><ip_sip_tcp_port>127.0.0.1:28060</ip_sip_tcp_port>
<ip_sip_tls_port>127.0.0.1:28061</ip_sip_tls_port></pbx-config>
XML

taskset -c "$core" "$here/build/release/velmora" --no-daemon --no-check-ports --dir "$work/ours" \
  --http-port "$ours_port" --log 1 2> "$work/ours.log" &
ours_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$ours_port/robots.txt" && break; sleep 0.1; done

# A trusted address is logged in as administrator at once; its cookie serves every request.
cookie=$(curl -s -D - -o /dev/null "http://127.0.0.1:$ours_port/" | tr -d '\r' |
  sed -n 's/^Set-Cookie: session=\([^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "no session cookie from the daemon"; exit 1; }
curl -s -H "Cookie: session=$cookie" "http://127.0.0.1:$ours_port/reg_index.htm" > "$work/nginx/html/reg_index.htm"
ours_tag=$(curl -s -D - -o /dev/null -H "Cookie: session=$cookie" \
  "http://127.0.0.1:$ours_port/logo.gif" | tr -d '\r' | sed -n 's/^ETag: //p')

cat > "$work/nginx.conf" << CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    location ~ \.htm\$ { add_header Cache-Control "no-cache, no-store"; default_type text/html; }
    location ~ \.shtml\$ { ssi on; add_header Cache-Control "no-cache, no-store"; default_type text/html; }
  }
}
CONF
taskset -c "$core" nginx -c "$work/nginx.conf" -p "$work"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/logo.gif" && break; sleep 0.1; done
nginx_tag=$(curl -s -D - -o /dev/null "http://127.0.0.1:$nginx_port/logo.gif" | tr -d '\r' |
  sed -n 's/^ETag: //p')

# Requests per second of one wrk run (pinned to its own cores).
rate() {
  local url=$1 clients=$2
  shift 2
  local threads=$((clients < 4 ? clients : 4))
  taskset -c "$wrk_cpus" wrk -t "$threads" -c "$clients" -d "${seconds}s" "$@" "$url" |
    awk '/^Requests\/sec/ {print $2}'
}

printf "%-8s %8s %14s %14s  %s\n" case clients "ours req/s" "nginx req/s" "ours against nginx"
echo "(medians of $runs runs each, ours and nginx in turn; load average $(cut -d' ' -f1-3 /proc/loadavg))"
for clients in 1 50 200; do
  for case in static 304 page template; do
    ours_runs=() theirs_runs=()
    for _ in $(seq "$runs"); do
      case $case in
        static)
          ours=$(rate "http://127.0.0.1:$ours_port/logo.gif" "$clients" -H "Cookie: session=$cookie")
          theirs=$(rate "http://127.0.0.1:$nginx_port/logo.gif" "$clients") ;;
        304)
          ours=$(rate "http://127.0.0.1:$ours_port/logo.gif" "$clients" -H "Cookie: session=$cookie" \
            -H "If-None-Match: $ours_tag")
          theirs=$(rate "http://127.0.0.1:$nginx_port/logo.gif" "$clients" -H "If-None-Match: $nginx_tag") ;;
        page)
          ours=$(rate "http://127.0.0.1:$ours_port/reg_index.htm" "$clients" -H "Cookie: session=$cookie")
          theirs=$(rate "http://127.0.0.1:$nginx_port/reg_index.htm" "$clients") ;;
        template)
          ours=$(rate "http://127.0.0.1:$ours_port/bench_template.htm" "$clients" -H "Cookie: session=$cookie")
          theirs=$(rate "http://127.0.0.1:$nginx_port/bench_template.shtml" "$clients") ;;
      esac
      ours_runs+=("$ours") theirs_runs+=("$theirs")
    done
    ours=$(median_of "${ours_runs[@]}")
    theirs=$(median_of "${theirs_runs[@]}")
    # One direction everywhere: "ours is N times faster/slower than nginx".
    verdict=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {
      if (a <= 0 || b <= 0) { print "no figure"; exit }
      if (a >= b) printf "ours is %.2f times faster than nginx", a / b
      else printf "ours is %.2f times slower than nginx", b / a }')
    printf "%-8s %8d %14s %14s  %s\n" "$case" "$clients" "$ours" "$theirs" "$verdict"
  done
done
