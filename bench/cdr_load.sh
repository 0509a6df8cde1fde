#!/bin/bash
# Call records into MariaDB under call load. Two sides, run in turn ROUNDS times (three,
# bench/runs.sh), medians printed:
#   ours     basic calls from a sipp UAC through the release daemon to a sipp UAS registered as
#            an extension, at each of RATES calls a second for STEP_SECONDS, each call's record
#            delivered by the daemon's SQL client ("sql:" in soap_cdr_adr) while the daemon's
#            cdr table and the MariaDB table already hold STORED (100,000) records;
#   client   the mariadb command-line client sending the same INSERTs over one connection, paced
#            at the same RATES, then as fast as it can.
# Per rate: the records per second that arrived (from the step's start to the last arrival),
# the MariaDB server's CPU time per record (what each way of sending costs the database), and
# how long after the step the last record arrived; then the ratio of each at the same offered
# rate and at each one's highest (the highest rate all of whose records arrived within a second
# after the step; the client's unpaced run is its highest).
#
#   bench/cdr_load.sh                 (as root on Debian 12; installs sipp, MariaDB when missing)
#   RATES="20 50 100 200" STEP_SECONDS=10 ROUNDS=3 bench/cdr_load.sh
#   CORE=14 DB_CPUS=6 SIPP_CPUS=6 ...   (the daemon's and the client's core; MariaDB's; sipp's)
#
# Everything runs on loopback with a MariaDB server of its own in a scratch folder, every
# process pinned; each step is bounded by a call count and a time-out, and every server is
# stopped by its PID.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/runs.sh"
calls="$here/bench/call_load"
rates=${RATES:-"20 50 100 200"}
step_seconds=${STEP_SECONDS:-10}
stored=${STORED:-100000}
rounds=${ROUNDS:-${RUNS:-3}}
core=${CORE:-14}
db_cpus=${DB_CPUS:-6}
sipp_cpus=${SIPP_CPUS:-6}
port=${SIP_PORT:-27260}
uas_port=${UAS_PORT:-27270}
db_port=${DB_PORT:-27280}
work=$(mktemp -d /tmp/velmora-cdr-load-XXXXXX)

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
side_cleanup() {
  stop_pid "$uas_pid"; uas_pid=
  stop_server "$server_pid" "$port"; server_pid=
}
trap 'side_cleanup; stop_pid "$db_pid"; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

sql() { taskset -c "$sipp_cpus" mariadb --no-defaults -S "$work/db.sock" -u root -N -B -e "$1"; }
rows() { sql "SELECT COUNT(*) FROM cdrdb.$1"; }
now_ms() { date +%s%3N; }
db_ticks() {
  cpu_ticks "$db_pid"
}

# Waits (at most 60 s) until `table` holds `want` more rows than `before`; prints "arrived
# last_ms" (the count and the time the last one was seen).
await_rows() {  # table before want t0
  local arrived=0 last=$4 got
  for _ in $(seq 600); do
    got=$(( $(rows "$1") - $2 ))
    if [ "$got" -gt "$arrived" ]; then arrived=$got; last=$(now_ms); fi
    [ "$arrived" -ge "$3" ] && break
    sleep 0.1
  done
  echo "$arrived $last"
}

# One RESULT line: label rate offered arrived t0 t_end last c0 c1 (times in ms, DB CPU ticks).
result() {
  python3 - "$@" "$(getconf CLK_TCK)" << 'PY'
import json, sys
label, rate, offered, arrived, t0, t_end, last, c0, c1, clk = sys.argv[1:]
rate, offered, arrived = int(rate), int(offered), int(arrived)
t0, t_end, last = int(t0), int(t_end), int(last)
cpu_us = (int(c1) - int(c0)) * 1e6 / int(clk)
print("RESULT " + json.dumps({
    "label": label, "rate": rate, "offered": offered, "arrived": arrived,
    "records_per_s": round(arrived * 1000.0 / max(1, last - t0), 1),
    "db_us_per_record": round(cpu_us / arrived, 1) if arrived else None,
    "late_ms": max(0, last - t_end),
    # Every record in, the last within a second after the step: delivery kept up.
    "kept_up": arrived >= offered and last - t_end <= 1000}))
PY
}

# ---- MariaDB, shared by both sides -------------------------------------------------------------
echo "Starting MariaDB with $stored stored records..."
taskset -c "$db_cpus" mariadb-install-db --no-defaults --user=root --datadir="$work/db" \
  --auth-root-authentication-method=socket --skip-test-db > "$work/install.log" 2>&1
taskset -c "$db_cpus" /usr/sbin/mariadbd --no-defaults --user=root --datadir="$work/db" \
  --socket="$work/db.sock" --port="$db_port" --bind-address=127.0.0.1 --skip-log-bin \
  --innodb-buffer-pool-size=64M 2> "$work/db.log" &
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
taskset -c 0-6 cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF > /dev/null
taskset -c 0-6 cmake --build "$here/build/release" -j3 --target velmora > /dev/null

# The daemon's folder: extension 100 calls, trusted by its address; 200 is the callee,
# registered by sipp; the stored records, one row file each, started within the keep time.
mkdir -p "$work/template/cdr"
call_daemon_folder "$work/template" "$port" "$core" "" \
  "<cdr_keep>7d</cdr_keep><soap_cdr_adr>sql:127.0.0.1:$db_port</soap_cdr_adr>
<mysql_user_name>cdr</mysql_user_name><mysql_password>pw-cdr</mysql_password>
<mysql_db_name>cdrdb</mysql_db_name><mysql_table_name>cdr</mysql_table_name>"
taskset -c "$sipp_cpus" python3 - "$work/template/cdr" "$stored" << 'PY'
import os, sys, time
folder, n = sys.argv[1], int(sys.argv[2])
ts = int(time.time()) - 3600
for i in range(1, n + 1):
    with open(os.path.join(folder, "%d.xml" % i), "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\r\n<row><d>1</d><dr>2</dr><dt>42</dt>'
                '<f>&lt;sip:100@localhost&gt;</f><fu>1</fu><t>&lt;sip:%d@localhost&gt;</t>'
                '<ts>%d</ts><y>attendant</y></row>' % (i, ts))
PY

# ---- the sides --------------------------------------------------------------------------------
ours() {
  rm -rf "$work/ours"; cp -a "$work/template" "$work/ours"
  taskset -c "$core" "$here/build/release/velmora" --no-daemon --no-check-ports \
    --dir "$work/ours" --log 1 --default accounts.xml 2> "$work/ours.log" &
  server_pid=$!
  wait_udp_port "$server_pid" "$port"
  sleep 1
  taskset -c "$sipp_cpus" sipp "127.0.0.1:$port" -sf "$calls/register.xml" -i 127.0.0.1 \
    -p "$uas_port" -s 200 -au 200 -ap pw200 -m 1 -nostdin -timeout 10 -timeout_error \
    > /dev/null 2>&1 || { echo "the callee could not register"; return 1; }
  taskset -c "$sipp_cpus" timeout 1800 sipp -sf "$calls/call_uas.xml" -i 127.0.0.1 \
    -p "$uas_port" -s 200 -nostdin -buff_size 4194304 -max_socket 4096 > /dev/null 2>&1 &
  uas_pid=$!
  sleep 0.5
  local rate n before t0 t_end c0 c1 ok out step=0
  for rate in $rates; do
    step=$((step + 1)); n=$((rate * step_seconds))
    before=$(rows cdr); c0=$(db_ticks); t0=$(now_ms)
    taskset -c "$sipp_cpus" timeout $((step_seconds + 60)) sipp "127.0.0.1:$port" \
      -sf "$calls/call_uac.xml" -s 200 -i 127.0.0.1 -p 27290 -r "$rate" -m "$n" \
      -l $((rate * 10 + 100)) -d 0 -nostdin -timeout $((step_seconds + 50))s \
      -recv_timeout 8000 -trace_stat -stf "$work/step$step.csv" -fd 1 -buff_size 4194304 \
      -max_socket 4096 > /dev/null 2>&1 || true
    t_end=$(now_ms)
    ok=$(python3 -c "
lines=[l.rstrip('\n') for l in open('$work/step$step.csv') if l.strip()]
d=dict(zip(lines[0].split(';'), lines[-1].split(';')))
print(int(float(d.get('SuccessfulCall(C)', '0') or 0)))" 2> /dev/null || echo 0)
    out=$(await_rows cdr "$before" "$ok" "$t0")
    c1=$(db_ticks)
    # A lost call leaves no record: what counts as offered is the calls that ended.
    result "rate $rate" "$rate" "$ok" ${out% *} "$t0" "$t_end" ${out#* } "$c0" "$c1"
    sleep 2
  done
  side_cleanup
}

# INSERT lines for the client: python3 inserts.py rate n (rate 0: all at once).
cat > "$work/inserts.py" << 'PY'
import sys, time
rate, n = float(sys.argv[1]), int(sys.argv[2])
line = ("INSERT INTO reference (`start_date_time`,`extension`,`remote_call_id`,`duration`) "
        "VALUES ('20241219120000','100','200','0');\n")
start = time.time()
for i in range(n):
    if rate:
        wait = start + i / rate - time.time()
        if wait > 0:
            sys.stdout.flush()
            time.sleep(wait)
    sys.stdout.write(line)
sys.stdout.flush()
PY

client_step() {  # label rate n
  local before c0 t0 t_end out c1
  before=$(rows reference); c0=$(db_ticks); t0=$(now_ms)
  # The client on the daemon's core; its feeder beside sipp's.
  taskset -c "$sipp_cpus" python3 "$work/inserts.py" "$2" "$3" |
    taskset -c "$core" mariadb --no-defaults -h 127.0.0.1 -P "$db_port" -u cdr -ppw-cdr cdrdb
  t_end=$(now_ms)
  out=$(await_rows reference "$before" "$3" "$t0")
  c1=$(db_ticks)
  # Unpaced, the step's end is the moment the last INSERT was sent.
  result "$1" "$2" "$3" ${out% *} "$t0" "$t_end" ${out#* } "$c0" "$c1"
}

client() {
  local rate
  for rate in $rates; do
    client_step "rate $rate" "$rate" $((rate * step_seconds))
    sleep 2
  done
  local top=${rates##* }
  client_step "unpaced" 0 $((top * step_seconds))
}

echo "Daemon and client on core $core, MariaDB on $db_cpus, sipp on $sipp_cpus; rates $rates, $rounds rounds"
alternate_runs "$rounds" "$work/results.jsonl" ours client
python3 - "$here/bench" "$work/results.jsonl" "$rates" << 'PY'
import sys
sys.path.insert(0, sys.argv[1])
from runs import medians, ratio
m = medians(sys.argv[2])
rates = [int(r) for r in sys.argv[3].split()]
def get(side, label, key):
    return m.get((side, label), {}).get(key)
print()
print("%8s | %12s %12s %8s | %12s %12s %8s | %s" % (
    "calls/s", "ours rec/s", "DB us/rec", "late ms", "client rec/s", "DB us/rec", "late ms",
    "DB CPU per record, ours against the client"))
for r in rates:
    label = "rate %d" % r
    o = [get("ours", label, k) for k in ("records_per_s", "db_us_per_record", "late_ms")]
    c = [get("client", label, k) for k in ("records_per_s", "db_us_per_record", "late_ms")]
    fmt = lambda v: "-" if v is None else "%.0f" % v if v >= 10 else "%.1f" % v
    print("%8d | %12s %12s %8s | %12s %12s %8s | %s" % (
        r, *map(fmt, o), *map(fmt, c), ratio(o[1], c[1], False)))
def highest(side):
    # kept_up is a bool: the medians keep it as the list of the rounds' values.
    kept = [r for r in rates if all(get(side, "rate %d" % r, "kept_up") or [False])]
    return max(kept) if kept else None
top = highest("ours")
print()
print("ours: highest call rate all of whose records arrived within a second after the step, in "
      "every round: %s" % (top or "none"))
if top:
    ours_rate = get("ours", "rate %d" % top, "records_per_s")
    client_rate = get("client", "unpaced", "records_per_s")
    print("records per second at each one's highest: ours %s (at %d calls/s), the client %s "
          "unpaced: ours %s than the client" % (ours_rate, top, client_rate,
                                                ratio(ours_rate, client_rate, True)))
    print("DB CPU per record at each one's highest: ours %s us, the client %s us: ours %s" % (
        get("ours", "rate %d" % top, "db_us_per_record"),
        get("client", "unpaced", "db_us_per_record"),
        ratio(get("ours", "rate %d" % top, "db_us_per_record"),
              get("client", "unpaced", "db_us_per_record"), False)))
print("load averages of the rounds: ours %s; client %s" % (
    " | ".join(m.get(("ours", "rate %d" % rates[0]), {}).get("loads", [])),
    " | ".join(m.get(("client", "unpaced"), {}).get("loads", []))))
PY
echo "Stored before the run: $stored records in each table; the client sends one INSERT per record over one connection."
