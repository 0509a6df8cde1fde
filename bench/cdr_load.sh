#!/bin/bash
# Call records into MariaDB under call load: basic calls from a sipp UAC through the release
# daemon to a sipp UAS registered as an extension, at rising rates, each call's record delivered
# by the SQL client ("sql:" in soap_cdr_adr) while the cdr table and the MariaDB table already
# hold 100,000 records. Beside it, the mariadb command-line client sends the same number of the
# same INSERTs over one connection. Prints per rate the calls, the records that arrived, the
# records per second of each and the ratio.
#
#   bench/cdr_load.sh                 (as root on Debian 12; installs sipp, MariaDB when missing)
#   RATES="20 50 100 200" STEP_SECONDS=10 bench/cdr_load.sh
#   CORE=1 DB_CPUS=2 SIPP_CPUS=3-4 ...   (the daemon's core, MariaDB's, sipp's and the client's)
#
# Records per second of ours are counted from the step's start to the last record's arrival,
# so they follow the offered call rate until the delivery falls behind. Everything runs on
# loopback with a MariaDB server of its own in a scratch folder; each step is bounded by a call
# count and a time-out, and every server is stopped by its PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
calls="$here/bench/call_load"
rates=${RATES:-"20 50 100 200 300"}
step_seconds=${STEP_SECONDS:-10}
stored=${STORED:-100000}
core=${CORE:-1}
db_cpus=${DB_CPUS:-2}
sipp_cpus=${SIPP_CPUS:-3-4}
port=${SIP_PORT:-27260}
uas_port=${UAS_PORT:-27270}
db_port=${DB_PORT:-27280}
work=$(mktemp -d /tmp/velmora-cdr-load-XXXXXX)

need() { command -v "$1" > /dev/null || apt-get install -y "$2" > /dev/null; }
need sipp sip-tester
need mariadbd mariadb-server
need mariadb mariadb-client

server_pid=
uas_pid=
db_pid=
stop_pid() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null || return 0
  kill -TERM "$pid"
  for _ in $(seq 200); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}
cleanup() {
  stop_pid "$uas_pid"; uas_pid=
  stop_pid "$server_pid"; server_pid=
  stop_pid "$db_pid"; db_pid=
}
trap 'cleanup; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

sql() { mariadb --no-defaults -S "$work/db.sock" -u root -N -B -e "$1"; }

# ---- MariaDB ---------------------------------------------------------------------------------
echo "Starting MariaDB with $stored stored records..."
mariadb-install-db --no-defaults --user=root --datadir="$work/db" \
  --auth-root-authentication-method=socket --skip-test-db > "$work/install.log" 2>&1
taskset -c "$db_cpus" /usr/sbin/mariadbd --no-defaults --user=root --datadir="$work/db" --socket="$work/db.sock" \
  --port="$db_port" --bind-address=127.0.0.1 --skip-log-bin --innodb-buffer-pool-size=64M \
  2> "$work/db.log" &
db_pid=$!
for _ in $(seq 300); do sql "select 1" > /dev/null 2>&1 && break; sleep 0.1; done
sql "CREATE DATABASE cdrdb; CREATE TABLE cdrdb.cdr (start_date_time char(14), extension
  varchar(40), remote_call_id varchar(80), duration varchar(10)) CHARACTER SET utf8mb4;
  CREATE TABLE cdrdb.reference LIKE cdrdb.cdr;
  SET max_recursive_iterations = $((stored + 1));
  INSERT INTO cdrdb.cdr WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE
  i < $stored) SELECT '20240315120000', '100', CAST(i AS CHAR), '42' FROM n;
  INSERT INTO cdrdb.reference SELECT * FROM cdrdb.cdr;
  CREATE USER 'cdr'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('pw-cdr');
  GRANT ALL ON cdrdb.* TO 'cdr'@'%';"

echo "Building the release daemon..."
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF > /dev/null
cmake --build "$here/build/release" -j3 --target velmora > /dev/null

# ---- the exchange ----------------------------------------------------------------------------
# Extension 100 calls, trusted by its address; extension 200 is the callee, registered by sipp.
mkdir -p "$work/ours/cdr"
cp "$here/bench/call_load/accounts.xml" "$work/ours/accounts.xml"
cat > "$work/ours/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>127.0.0.1:$port</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port>
<ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port>
<max_udp_invite>1000000</max_udp_invite><performance_limit>100</performance_limit>
<blacklist_attempts>1000000000</blacklist_attempts><max_expires>3600</max_expires>
<cdr_keep>7d</cdr_keep><soap_cdr_adr>sql:127.0.0.1:$db_port</soap_cdr_adr>
<mysql_user_name>cdr</mysql_user_name><mysql_password>pw-cdr</mysql_password>
<mysql_db_name>cdrdb</mysql_db_name><mysql_table_name>cdr</mysql_table_name></pbx-config>
XML
# The stored records of the exchange: one row file each, started within the keep time.
python3 - "$work/ours/cdr" "$stored" << 'PY'
import os, sys, time
folder, n = sys.argv[1], int(sys.argv[2])
ts = int(time.time()) - 3600
for i in range(1, n + 1):
    with open(os.path.join(folder, "%d.xml" % i), "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\r\n<row><d>1</d><dr>2</dr><dt>42</dt>'
                '<f>&lt;sip:100@localhost&gt;</f><fu>1</fu><t>&lt;sip:%d@localhost&gt;</t>'
                '<ts>%d</ts><y>attendant</y></row>' % (i, ts))
PY
echo "Starting the daemon ($stored records in its cdr table)..."
taskset -c "$core" "$here/build/release/velmora" --no-daemon --no-check-ports --dir "$work/ours" \
  --log 1 --default accounts.xml 2> "$work/ours.log" &
server_pid=$!
for _ in $(seq 1200); do
  ss -lun | grep -q "127.0.0.1:$port " && break
  kill -0 "$server_pid" 2> /dev/null || { echo "the daemon died"; tail "$work/ours.log"; exit 1; }
  sleep 0.1
done
sleep 1
taskset -c "$sipp_cpus" sipp "127.0.0.1:$port" -sf "$calls/register.xml" -i 127.0.0.1 -p "$uas_port" -s 200 -au 200 \
  -ap pw200 -m 1 -nostdin -timeout 10 -timeout_error > /dev/null 2>&1 ||
  { echo "the callee could not register"; exit 1; }
taskset -c "$sipp_cpus" timeout 1800 sipp -sf "$calls/call_uas.xml" -i 127.0.0.1 -p "$uas_port" -s 200 -nostdin \
  -buff_size 4194304 -max_socket 4096 > /dev/null 2>&1 &
uas_pid=$!
sleep 0.5

now_ms() { date +%s%3N; }
rows() { sql "SELECT COUNT(*) FROM cdrdb.$1"; }

printf "\n%8s %8s %10s %14s %18s %8s\n" "calls/s" "calls" "records" "ours rec/s" \
  "mariadb rec/s" "ratio"
step=0
for rate in $rates; do
  step=$((step + 1))
  n=$((rate * step_seconds))
  before=$(rows cdr)
  t0=$(now_ms)
  taskset -c "$sipp_cpus" timeout $((step_seconds + 60)) sipp "127.0.0.1:$port" \
    -sf "$calls/call_uac.xml" -s 200 \
    -i 127.0.0.1 -p 27290 -r "$rate" -m "$n" -l $((rate * 10 + 100)) -d 0 -nostdin \
    -timeout $((step_seconds + 50))s -recv_timeout 8000 -trace_stat -stf "$work/step$step.csv" \
    -fd 1 -buff_size 4194304 -max_socket 4096 > /dev/null 2>&1 || true
  ok=$(python3 -c "
import sys
lines=[l.rstrip('\n') for l in open('$work/step$step.csv') if l.strip()]
d=dict(zip(lines[0].split(';'), lines[-1].split(';')))
print(int(float(d.get('SuccessfulCall(C)', '0') or 0)))" 2> /dev/null || echo 0)
  # Wait (bounded) until every finished call's record is in MariaDB.
  arrived=0 last=$t0
  for _ in $(seq 600); do
    got=$(( $(rows cdr) - before ))
    if [ "$got" -gt "$arrived" ]; then arrived=$got; last=$(now_ms); fi
    [ "$arrived" -ge "$ok" ] && break
    sleep 0.1
  done
  ours=$(python3 -c "print('%.0f' % ($arrived * 1000.0 / max(1, $last - $t0)))")
  # The same INSERTs, one by one over one connection of the mariadb client.
  python3 - "$arrived" > "$work/inserts.sql" << 'PY'
import sys
for i in range(int(sys.argv[1])):
    print("INSERT INTO reference (`start_date_time`,`extension`,`remote_call_id`,`duration`) "
          "VALUES ('20241219120000','100','200','0');")
PY
  r0=$(now_ms)
  taskset -c "$sipp_cpus" mariadb --no-defaults -h 127.0.0.1 -P "$db_port" -u cdr -ppw-cdr cdrdb \
    < "$work/inserts.sql"
  r1=$(now_ms)
  ref=$(python3 -c "print('%.0f' % ($arrived * 1000.0 / max(1, $r1 - $r0)))")
  ratio=$(python3 -c "print('%.2f' % ($ours / $ref if $ref else 0))")
  printf "%8s %8s %10s %14s %18s %8s\n" "$rate" "$ok" "$arrived" "$ours" "$ref" "$ratio"
  sleep 2
done
echo
echo "ours: records per second from the step's start to the last record's arrival (bounded by"
echo "the call rate while delivery keeps up); mariadb: the same number of INSERTs sent by the"
echo "mariadb client over one connection. Stored before the run: $stored records in each table."
