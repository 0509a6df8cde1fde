#!/bin/bash
# Registration load: sipp REGISTERs with digest authentication at rising rates, cycling through
# 10,000 accounts, against the release daemon pinned to one core, then against Kamailio on the
# same core under the same load (its registrar with one fixed password, its locations in memory,
# and in a second run written through to SQLite as the exchange writes its registrations table).
# Prints for each the highest rate without losses, the rate where it first loses registrations,
# the CPU time per registration, how much faster or slower ours is than Kamailio, and the
# daemon's memory per binding.
#
#   bench/register_load.sh                (as root on Debian 12; installs sipp, Kamailio when missing)
#   CORE=1 SIPP_CPUS=2-5 ACCOUNTS=10000 STEP_SECONDS=5 bench/register_load.sh
#   MEMORY_ONLY=1 bench/register_load.sh  (only the exchange's memory per binding: no ramps)
#   ONCE_RATE=250 ...                     (the memory passes' rate, for a busy machine)
#
# Everything runs on loopback; each step is bounded by a call count and a time-out, and both
# servers are stopped by their PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
core=${CORE:-1}
sipp_cpus=${SIPP_CPUS:-2-5}
accounts=${ACCOUNTS:-10000}
step_seconds=${STEP_SECONDS:-5}
start=${START:-500}
parallel=${PARALLEL:-2}
port=${SIP_PORT:-27060}
work=$(mktemp -d /tmp/velmora-register-load-XXXXXX)

need() { command -v "$1" > /dev/null || apt-get install -y "$2" > /dev/null; }
need sipp sip-tester
need kamailio kamailio
need sqlite3 sqlite3
[ -e /usr/lib/x86_64-linux-gnu/kamailio/modules/db_sqlite.so ] ||
  apt-get install -y kamailio-sqlite-modules > /dev/null

server_pid=
db=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2> /dev/null; then
    kill -TERM "$server_pid"
    for _ in $(seq 100); do kill -0 "$server_pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
  fi
  server_pid=
  # Kamailio's worker processes leave after their parent: wait until the port is free.
  for _ in $(seq 100); do ss -lun | grep -q "127.0.0.1:$port " || break; sleep 0.1; done
}
trap 'cleanup; [ -n "$db" ] && rm -rf "$(dirname "$db")"; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

wait_port() {  # the first start restores 10,000 accounts: allow it three minutes
  for _ in $(seq 1800); do
    ss -lun | grep -q "127.0.0.1:$port " && return 0
    kill -0 "$server_pid" 2> /dev/null || { echo "server died"; return 1; }
    sleep 0.1
  done
  echo "server did not open its port"; return 1
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# The resident memory once the allocator has handed its free pages back (malloc_trim through
# gdb when it is there), so that freed transactions do not count as bindings.
live_kb() {
  command -v gdb > /dev/null &&
    gdb -p "$1" -batch -ex 'call (int) malloc_trim(0)' > /dev/null 2>&1 || true
  rss_kb "$1"
}

ramp() {  # label password-file
  python3 "$here/bench/sipp_ramp.py" registrations --target "127.0.0.1:$port" --accounts "$2" \
    --server-pid "$server_pid" --label "$1" --start "$start" --step-seconds "$step_seconds" \
    --factor 1.5 --bisect 2 --pause 1 \
    --parallel "$parallel" --sipp-cpus "$sipp_cpus" --workdir "$work/sipp" |
    sed -n 's/^RESULT //p'
}

echo "Building the release daemon..."
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF > /dev/null
cmake --build "$here/build/release" -j3 --target velmora > /dev/null

# The accounts: extensions 20000 and up of the domain "localhost", each with its own password
# for the exchange; Kamailio takes one fixed password for every user.
python3 - "$accounts" "$work" << 'PY'
import sys
n, work = int(sys.argv[1]), sys.argv[2]
with open(work + "/accounts.xml", "w") as f, open(work + "/ours.txt", "w") as o, \
     open(work + "/kamailio.txt", "w") as k:
    f.write('<?xml version="1.0" encoding="utf-8"?>\n<Config>\n<DeleteTable table="domains"/>\n'
            '<DeleteTable table="domain_alias"/>\n'
            '<SetEntry table="domains" row="1"><Column name="name">localhost</Column></SetEntry>\n'
            '<SetEntry table="domain_alias" row="1"><Column name="domain">1</Column>'
            '<Column name="name">localhost</Column></SetEntry>\n')
    for i in range(1, n + 1):
        name = str(19999 + i)
        f.write('<SetEntry table="users" row="%d"><Column name="alias">%d</Column><Column name="domain">1'
                '</Column><Column name="type">extensions</Column><Column name="id">%d</Column></SetEntry>\n'
                '<SetEntry table="user_alias" row="%d"><Column name="user">%d</Column><Column name="domain">1'
                '</Column><Column name="name">%s</Column></SetEntry>\n'
                '<SetEntry table="extensions" row="%d"><Column name="password">pw%s</Column></SetEntry>\n'
                % (i, i, i, i, i, name, i, name))
        o.write("%s pw%s\n" % (name, name))
        k.write("%s anchorpw\n" % name)
    f.write("</Config>\n")
PY

# ---- the exchange ----------------------------------------------------------------------------
mkdir -p "$work/ours"
cat > "$work/ours/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>127.0.0.1:$port</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port><ip_snmp_port></ip_snmp_port>
<ip_tftp_port></ip_tftp_port><blacklist_attempts>1000000000</blacklist_attempts>
<max_expires>3600</max_expires></pbx-config>
XML
cp "$work/accounts.xml" "$work/ours/accounts.xml"
echo "Starting the daemon on core $core with $accounts accounts..."
taskset -c "$core" "$here/build/release/velmora" --no-daemon --no-check-ports --dir "$work/ours" \
  --log 1 --default accounts.xml 2> "$work/ours.log" &
server_pid=$!
wait_port
sleep 1
# Memory per binding: the same 10,000 REGISTERs first as removals (every transaction and
# message of a registration, but no binding), then as registrations. Each pass is followed by
# the transactions' end (32 s) and light traffic that lets the receive path purge them, so the
# difference between the two passes is what the bindings keep.
once() {  # label expires
  python3 "$here/bench/sipp_ramp.py" registrations --target "127.0.0.1:$port" --accounts "$work/ours.txt" \
    --server-pid "$server_pid" --label "$1" --start "${ONCE_RATE:-1000}" --once "$accounts" --expires "$2" \
    --parallel "$parallel" --sipp-cpus "$sipp_cpus" --workdir "$work/sipp" | sed -n 's/^RESULT //p'
}
settle() {
  sleep 35
  taskset -c "$sipp_cpus" timeout 30 sipp "127.0.0.1:$port" -sf "$here/bench/register_load/options.xml" \
    -i 127.0.0.1 -p 25401 -r 500 -m 1000 -nostdin -timeout 20s -cp 8960 -mp 27500 > /dev/null 2>&1 || true
}
echo "Measuring memory per binding (about two minutes)..."
removed=$(once ours-removals 0)
settle
rss0=$(live_kb "$server_pid")
once=$(once ours-once 300)
settle
rss1=$(live_kb "$server_pid")
if [ -n "${MEMORY_ONLY:-}" ]; then
  cleanup
  bindings=$(find "$work/ours/registrations" -name '[0-9]*.xml' 2> /dev/null | wc -l)
  python3 - "$rss0" "$rss1" "$bindings" "$once" << 'PY'
import json, sys
rss0, rss1, bindings, once = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
n = max(1, once["registered"])
print("memory: %d bindings registered (%d rows), %d KB more resident than after the same REGISTERs as removals, %.0f bytes per binding" %
      (once["registered"], bindings, rss1 - rss0, (rss1 - rss0) * 1024.0 / n))
PY
  exit 0
fi
ours=$(ramp ours "$work/ours.txt")
cleanup
bindings=$(find "$work/ours/registrations" -name '[0-9]*.xml' 2> /dev/null | wc -l)

# ---- Kamailio, in memory and written through to SQLite ---------------------------------------
kamailio_run() {  # label [sqlite]
  local defs=(-A "LISTEN_ADDR=udp:127.0.0.1:$port")
  if [ "${2:-}" = sqlite ]; then
    # One worker: two would fight over the database's write lock ("database is locked"). WAL
    # journal, SQLite's own advice for many small writes. The exchange writes its row files
    # without fsync, so the database lives in memory-backed /dev/shm, where SQLite's syncs cost
    # nothing either: both pay for the writing, neither for the disk.
    db=$(mktemp -d /dev/shm/velmora-register-load-XXXXXX)/kamailio.db
    sqlite3 "$db" < /usr/share/kamailio/db_sqlite/standard-create.sql
    sqlite3 "$db" < /usr/share/kamailio/db_sqlite/usrloc-create.sql
    sqlite3 "$db" 'PRAGMA journal_mode=WAL;' > /dev/null
    defs+=(-A NCHILDREN=1 -A WITH_SQLITE -A "DB_URL=\"sqlite://$db\"")
  else
    defs+=(-A NCHILDREN=2)
  fi
  taskset -c "$core" kamailio -DD -E -m 1024 -M 32 -f "$here/bench/register_load/kamailio.cfg" \
    "${defs[@]}" > "$work/kamailio-$1.log" 2>&1 &
  server_pid=$!
  wait_port
  sleep 1
  ramp "$1" "$work/kamailio.txt"
  cleanup
  [ -n "${db:-}" ] && rm -rf "$(dirname "$db")"
  db=
}
echo "Kamailio in memory..."
kam_mem=$(kamailio_run kamailio-memory)
echo "Kamailio written through to SQLite..."
kam_sql=$(kamailio_run kamailio-sqlite sqlite)

python3 - "$ours" "$kam_mem" "$kam_sql" "$rss0" "$rss1" "$bindings" "$once" << 'PY'
import json, sys
ours, mem, sql = (json.loads(x) for x in sys.argv[1:4])
rss0, rss1, bindings = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
once = json.loads(sys.argv[7])
print()
print("%-18s %12s %12s %14s" % ("registrar", "max reg/s", "first loss", "CPU us/reg"))
for r in (ours, mem, sql):
    print("%-18s %12s %12s %14s" % (r["label"], r["max_pass_rate"], r["first_fail_rate"],
                                     r["cpu_us_per_registration"]))
def compare(ours_value, theirs_value, higher_is_better, peer):
    # One direction everywhere: "ours is N times faster/slower than REF".
    if not ours_value or not theirs_value:
        return "no figure"
    ours_better = ours_value >= theirs_value if higher_is_better else ours_value <= theirs_value
    factor = max(ours_value, theirs_value) / min(ours_value, theirs_value)
    return "ours is %.2f times %s than %s" % (factor, "faster" if ours_better else "slower", peer)
for peer in (mem, sql):
    print("highest rate without loss: " +
          compare(ours["max_pass_rate"], peer["max_pass_rate"], True, peer["label"]))
    print("CPU time per registration: " +
          compare(ours["cpu_us_per_registration"], peer["cpu_us_per_registration"], False,
                  peer["label"]))
n = max(1, once["registered"])
print("memory: %d bindings registered (%d rows), %d KB more resident than after the same REGISTERs as removals, %.0f bytes per binding" %
      (once["registered"], bindings, rss1 - rss0, (rss1 - rss0) * 1024.0 / n))
PY
