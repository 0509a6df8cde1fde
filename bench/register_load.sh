#!/bin/bash
# Registration load: sipp REGISTERs with digest authentication at rising rates, cycling through
# 10,000 accounts, against the release daemon pinned to one core, then against Kamailio on the
# same core under the same load: its registrar with one fixed password and its locations in
# memory, and in a third server its locations written through to SQLite. The exchange keeps its
# registrations table in memory (a binding's row is written at stop; a new row rewrites the
# table's "index.txt"), so Kamailio in memory is the like-for-like peer; the SQLite run shows
# what writing every binding through would cost that registrar.
#
# The three servers run one after the other, RUNS times (default 3), alternating, so that a
# change of the machine's load falls on all of them; the script prints the medians of the runs:
# each server's highest rate without losses and its CPU time per registration there, and, for
# ours against each peer, the ratio of CPU time per registration at the same offered rate (the
# highest rate of the ramp that both passed in every run) and the ratio of the highest rates.
# Every figure comes with the load average of the machine when it was taken. Both servers keep
# their data in one directory under DATA_DIR (default /tmp: the machine's own disk, as a user
# runs the exchange; DATA_DIR=/dev/shm for tmpfs), so they write to the same file
# system; the daemon's memory per binding is measured once, before the first run.
#
#   bench/register_load.sh                (as root on Debian 12; installs sipp, Kamailio when missing)
#   CORE=1 SIPP_CPUS=2-3 ACCOUNTS=10000 STEP_SECONDS=5 RUNS=3 bench/register_load.sh
#   BUILD_CPUS=0-6 ...                     (where the release build runs: never the measured cores)
#   MEMORY_ONLY=1 bench/register_load.sh  (only the exchange's memory per binding: no ramps)
#   ONCE_RATE=250 ...                     (the memory passes' rate, for a busy machine)
#   SIP_PORT=27060 LOCAL_PORT=25101 ...   (the servers' port; the first of the sipp clients' ports)
#   CTRL_PORT=27900 MEDIA_PORT=29000 ...   (sipp's control and media ports, away from the fixed
#                                          ports of the shared load harness: 8900, 26000)
#   DATA_DIR=/dev/shm ...                 (both servers' data on tmpfs)
#   VELMORA=/path/to/velmora ...          (that daemon instead of building build/release)
#
# Everything runs on loopback; each step is bounded by a call count and a time-out, and every
# server is stopped by its PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
core=${CORE:-1}
sipp_cpus=${SIPP_CPUS:-2-5}
build_cpus=${BUILD_CPUS:-0-6}
accounts=${ACCOUNTS:-10000}
step_seconds=${STEP_SECONDS:-5}
start=${START:-500}
parallel=${PARALLEL:-2}
runs=${RUNS:-3}
port=${SIP_PORT:-27060}
local_port=${LOCAL_PORT:-25101}
ctrl_port=${CTRL_PORT:-27900}
media_port=${MEDIA_PORT:-29000}
data_dir=${DATA_DIR:-/tmp}
work=$(mktemp -d "$data_dir/velmora-register-load-XXXXXX")
source "$here/bench/runs.sh"
echo "Data of both servers in $work ($(file_system_of "$work") file system)"

need() { command -v "$1" > /dev/null || apt-get install -y "$2" > /dev/null; }
need sipp sip-tester
need kamailio kamailio
need sqlite3 sqlite3
[ -e /usr/lib/x86_64-linux-gnu/kamailio/modules/db_sqlite.so ] ||
  apt-get install -y kamailio-sqlite-modules > /dev/null

server_pid=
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
trap 'cleanup; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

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

# The ramp's RESULT line, with every step and the kernel's drops at the server's socket.
ramp() {  # label password-file
  python3 "$here/bench/sipp_ramp.py" registrations --target "127.0.0.1:$port" --accounts "$2" \
    --server-pid "$server_pid" --label "$1" --start "$start" --step-seconds "$step_seconds" \
    --factor 1.5 --bisect 2 --pause 1 --drops-port "$port" \
    --parallel "$parallel" --sipp-cpus "$sipp_cpus" --workdir "$work/sipp" \
    --local-port "$local_port" --ctrl-port "$ctrl_port" --media-port "$media_port" |
    grep '^RESULT '
}

daemon=${VELMORA:-$here/build/release/velmora}
if [ -z "${VELMORA:-}" ]; then
  echo "Building the release daemon..."
  cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMORA_TESTS=OFF > /dev/null
  taskset -c "$build_cpus" cmake --build "$here/build/release" -j3 --target velmora > /dev/null
fi

# The accounts: extensions 20000 and up of "localhost", one password each for the exchange, one
# for all of them for Kamailio.
python3 "$here/bench/register_accounts.py" "$accounts" "$work" "$port" "$core"

# ---- the exchange ----------------------------------------------------------------------------
mkdir -p "$work/ours"
cp "$work/pbx.xml" "$work/ours/pbx.xml"
cp "$work/accounts.xml" "$work/ours/accounts.xml"
start_ours() {  # the first start restores the accounts; later ones load them from the rows
  taskset -c "$core" "$daemon" --no-daemon --no-check-ports --dir "$work/ours" \
    --log 1 --default accounts.xml 2>> "$work/ours.log" &
  server_pid=$!
  wait_port
  sleep 1
}
echo "Starting the daemon on core $core with $accounts accounts..."
start_ours
# Memory per binding: the same 10,000 REGISTERs first as removals (every transaction and
# message of a registration, but no binding), then as registrations. Each pass is followed by
# the transactions' end (32 s) and light traffic that lets the receive path purge them, so the
# difference between the two passes is what the bindings keep.
once() {  # label expires
  python3 "$here/bench/sipp_ramp.py" registrations --target "127.0.0.1:$port" --accounts "$work/ours.txt" \
    --server-pid "$server_pid" --label "$1" --start "${ONCE_RATE:-1000}" --once "$accounts" --expires "$2" \
    --parallel "$parallel" --sipp-cpus "$sipp_cpus" --workdir "$work/sipp" \
    --local-port "$local_port" --ctrl-port "$ctrl_port" --media-port "$media_port" |
    sed -n 's/^RESULT //p'
}
settle() {
  sleep 35
  taskset -c "$sipp_cpus" timeout 30 sipp "127.0.0.1:$port" -sf "$here/bench/register_load/options.xml" \
    -i 127.0.0.1 -p $((local_port + 300)) -r 500 -m 1000 -nostdin -timeout 20s \
    -cp $((ctrl_port + 60)) -mp $((media_port + 1500)) > /dev/null 2>&1 || true
}
echo "Measuring memory per binding (about two minutes)..."
removed=$(once ours-removals 0)
settle
rss0=$(live_kb "$server_pid")
# Every binding meant must exist before the memory is divided among them: a pass that lost
# REGISTERs (a loaded machine) is run again over the same accounts, which refreshes the
# bindings made and makes the missing ones; three passes at most.
for attempt in 1 2 3; do
  once=$(once ours-once 300)
  python3 -c 'import json, sys; r = json.loads(sys.argv[1]); sys.exit(r["registered"] < int(sys.argv[2]) or r.get("failed", 0) > 0)' \
    "$once" "$accounts" && break
  echo "  the pass made fewer bindings than $accounts ($once); run again"
done
settle
rss1=$(live_kb "$server_pid")
memory_load=$(cut -d' ' -f1-3 /proc/loadavg)
memory_line() {
  python3 - "$rss0" "$rss1" "$once" "$memory_load" "$accounts" << 'PY'
import json, sys
rss0, rss1, once = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
n = once["registered"]
if n < int(sys.argv[5]) or once.get("failed", 0) > 0:
    print("memory: no figure: %d of %d bindings registered (%d failed); the memory would be "
          "divided among bindings that do not exist" % (n, int(sys.argv[5]), once.get("failed", 0)))
    sys.exit(0)
print("memory: %d bindings registered, %d KB more resident than after the same REGISTERs as "
      "removals, %.0f bytes per binding (load average %s)" %
      (once["registered"], rss1 - rss0, (rss1 - rss0) * 1024.0 / n, sys.argv[4]))
PY
}
cleanup
if [ -n "${MEMORY_ONLY:-}" ]; then
  memory_line
  exit 0
fi

# ---- Kamailio, in memory and written through to SQLite ---------------------------------------
start_kamailio() {  # label [sqlite]
  local defs=(-A "LISTEN_ADDR=udp:127.0.0.1:$port")
  if [ "${2:-}" = sqlite ]; then
    # One worker: two would fight over the database's write lock ("database is locked"). WAL
    # journal, SQLite's own advice for many small writes. The database lives beside the
    # exchange's rows, on the same file system.
    local db
    db=$(mktemp -d "$work/kamailio-db-XXXXXX")/kamailio.db
    sqlite3 "$db" < /usr/share/kamailio/db_sqlite/standard-create.sql
    sqlite3 "$db" < /usr/share/kamailio/db_sqlite/usrloc-create.sql
    sqlite3 "$db" 'PRAGMA journal_mode=WAL;' > /dev/null
    defs+=(-A NCHILDREN=1 -A WITH_SQLITE -A "DB_URL=\"sqlite://$db\"")
  else
    defs+=(-A NCHILDREN=2)
  fi
  taskset -c "$core" kamailio -DD -E -m 1024 -M 32 -f "$here/bench/register_load/kamailio.cfg" \
    "${defs[@]}" >> "$work/$1.log" 2>&1 &
  server_pid=$!
  wait_port
  sleep 1
}

# ---- the runs: ours, Kamailio in memory, Kamailio with SQLite, RUNS times --------------------
source "$here/bench/runs.sh"
side_cleanup() {
  cleanup
  rm -rf "$work"/kamailio-db-*
}
ours() { start_ours; ramp ours "$work/ours.txt"; }
kamailio_memory() { start_kamailio kamailio-memory; ramp kamailio-memory "$work/kamailio.txt"; }
kamailio_sqlite() { start_kamailio kamailio-sqlite sqlite; ramp kamailio-sqlite "$work/kamailio.txt"; }
echo "Registrations on core $core, sipp on $sipp_cpus, $runs rounds..."
alternate_runs "$runs" "$work/results.jsonl" ours kamailio_memory kamailio_sqlite
[ -n "${KEEP:-}" ] && cp "$work/results.jsonl" "$KEEP" 2> /dev/null || true

python3 - "$here/bench" "$work/results.jsonl" << 'PY'
import json, statistics, sys
sys.path.insert(0, sys.argv[1])
from runs import medians, ratio
m = medians(sys.argv[2])
sides = [("ours", "ours"), ("kamailio_memory", "kamailio-memory"),
         ("kamailio_sqlite", "kamailio-sqlite")]
rounds = {}
for line in open(sys.argv[2]):
    r = json.loads(line)
    rounds.setdefault(r["run"], {})[r["side"]] = r
def one(side, label, key):
    v = m.get((side, label), {}).get(key)
    return round(v, 1) if isinstance(v, float) else v
def med(values):
    return round(statistics.median(values), 1) if values else None
print()
print("%-16s %10s %8s %11s %8s   %s" % ("registrar", "max reg/s", "core %", "CPU us/reg",
                                         "drops", "load averages of the rounds"))
for side, label in sides:
    print("%-16s %10s %8s %11s %8s   %s" % (
        label, one(side, label, "max_pass_rate"), one(side, label, "server_cpu_pct_at_max"),
        one(side, label, "cpu_us_per_registration"), one(side, label, "kernel_drops_at_max"),
        " | ".join(m.get((side, label), {}).get("loads", []))))
    print("%-16s highest rate of each round: %s, CPU us/reg there: %s" % (
        "", one(side, label, "max_pass_rate_runs"), one(side, label, "cpu_us_per_registration_runs")))
def verdict(what, ours, theirs, higher_is_better, peer):
    r = ratio(ours, theirs, higher_is_better)
    print("%s: %s" % (what, "no figure" if r == "no figure" else "ours %s than %s" % (r, peer)))
for side, label in sides[1:]:
    # The same offered rate: in each round, the highest ramp rate both passed.
    same = {"ours": [], side: [], "rate": []}
    for run in rounds.values():
        if "ours" not in run or side not in run:
            continue
        passed = [{s["rate"]: s for s in run[x]["steps"] if s["pass"]} for x in ("ours", side)]
        common = sorted(set(passed[0]) & set(passed[1]))
        if common:
            same["rate"].append(common[-1])
            for x, p in zip(("ours", side), passed):
                same[x].append(p[common[-1]]["cpu_us_per_registration"])
    print()
    verdict("highest rate without loss", one("ours", "ours", "max_pass_rate"),
            one(side, label, "max_pass_rate"), True, label)
    verdict("CPU per registration at each one's highest", one("ours", "ours", "cpu_us_per_registration"),
            one(side, label, "cpu_us_per_registration"), False, label)
    print("the same rate (highest both carried, per round %s): ours %s us, %s %s us" %
          (same["rate"], med(same["ours"]), label, med(same[side])))
    verdict("CPU per registration at the same rate", med(same["ours"]), med(same[side]), False,
            label)
    # Every rate of the ramp both passed in a round: the medians of those rounds, side by side.
    at = {}
    for run in rounds.values():
        if "ours" not in run or side not in run:
            continue
        passed = [{s["rate"]: s for s in run[x]["steps"] if s["pass"]} for x in ("ours", side)]
        for rate in set(passed[0]) & set(passed[1]):
            pair = at.setdefault(rate, ([], []))
            for values, p in zip(pair, passed):
                values.append(p[rate]["cpu_us_per_registration"])
    print("CPU us/reg at each rate both passed (rounds): ours / %s = ratio   (each round's)" %
          label)
    for rate in sorted(at):
        o, t = med(at[rate][0]), med(at[rate][1])
        each = lambda values: ", ".join("%.1f" % v for v in values)
        print("  %6d/s (%d): %6s / %6s = %-5s   (%s / %s)" % (
            rate, len(at[rate][0]), o, t, round(o / t, 2) if o and t else "-",
            each(at[rate][0]), each(at[rate][1])))
PY
memory_line
