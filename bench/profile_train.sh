#!/bin/bash
# Makes the release build's profile (cmake/profile): builds the instrumented daemon
# (VELMORA_PROFILE_GENERATE, in build/profile-gen), runs it through the work the exchange does
# most, each phase a fresh daemon that writes its counts when it stops, and copies the merged
# counts into cmake/profile with their checksum (profile.md5, which the release build reads).
#   1. basic calls between two extensions (bench/call_load.sh's scenario), 100 calls/s;
#   2. calls in on a trunk and out by the dial plan (bench/loadtest_call.sh's: the shared
#      harness's sipp scenarios), 100 calls/s;
#   3. 4,000 digest registrations, then OPTIONS (bench/register_load.sh's scenarios).
# Everything on loopback, each phase bounded by a call count and a time-out; the harness's
# fixed ports (5060, 5070, 5101) must be free; LOADTEST names the harness when it is not
# ../shared/loadtest. Make the profile again after larger changes:
# functions changed since are compiled without it.
#   bench/profile_train.sh     (CORE=12 SIPP_CPUS=13 UAS_CPUS=14 BUILD_CPUS=0-6 SECONDS_EACH=15)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/runs.sh"
core=${CORE:-12}
sipp_cpus=${SIPP_CPUS:-13}
uas_cpus=${UAS_CPUS:-14}
build_cpus=${BUILD_CPUS:-0-6}
seconds=${SECONDS_EACH:-15}
rate=100
build="$here/build/profile-gen"
daemon="$build/velmora"
work=$(mktemp -d /tmp/velmora-profile-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

need sipp sip-tester

echo "Building the instrumented daemon..."
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF \
  -DVELMORA_PROFILE_GENERATE=ON > /dev/null
taskset -c "$build_cpus" cmake --build "$build" -j3 --target velmora > /dev/null
rm -rf "$build/profile"
taskset -c "$build_cpus" python3 "$here/audio/make_audio.py" --out "$work/audio" --jobs 3 > /dev/null

# Starts the instrumented daemon on `dir` (its accounts file in it) and waits for `port`.
start_daemon() {  # dir port
  taskset -c "$core" "$daemon" --no-daemon --no-check-ports --dir "$1" --log 1 \
    --default accounts.xml 2>> "$work/daemon.log" &
  server_pid=$!
  wait_udp_port "$server_pid" "$2"
  sleep 1
}

# The callee of a call phase: a sipp UAS answering every call at once.
start_callee() {  # scenario port [extra sipp arguments]
  local scenario=$1 callee_port=$2
  shift 2
  taskset -c "$uas_cpus" timeout $((seconds + 120)) sipp -sf "$scenario" -i 127.0.0.1 \
    -p "$callee_port" -nostdin -buff_size 4194304 "$@" > /dev/null 2>&1 &
  callee_pid=$!
  pids+=("$callee_pid")
  sleep 0.5
}

calls=$((rate * seconds))
bench="$here/bench/call_load"
echo "Basic calls: $calls at $rate/s..."
port=28460 callee=28470
call_daemon_folder "$work/basic" "$port" "$core" "$work/audio"
start_daemon "$work/basic" "$port"
sipp "127.0.0.1:$port" -sf "$bench/register.xml" -i 127.0.0.1 -p "$callee" -s 200 -au 200 \
  -ap pw200 -m 1 -nostdin -timeout 10 -timeout_error > /dev/null 2>&1 ||
  { echo "the callee could not register"; exit 1; }
start_callee "$bench/call_uas.xml" "$callee" -s 200
taskset -c "$sipp_cpus" timeout $((seconds + 60)) sipp "127.0.0.1:$port" -sf "$bench/call_uac.xml" \
  -s 200 -i 127.0.0.1 -p $((port + 20)) -r "$rate" -m "$calls" -l 4000 -d 0 -nostdin \
  -timeout $((seconds + 50)) -buff_size 4194304 > /dev/null 2>&1 || true
kill "$callee_pid" 2> /dev/null || true
stop_server "$server_pid" "$port"

echo "Trunk calls: $calls at $rate/s..."
scenarios="${LOADTEST:-$here/../shared/loadtest}/sipp"
[ -f "$scenarios/call-uac.xml" ] || { echo "no load harness in $scenarios (set LOADTEST)"; exit 2; }
port=5060
call_daemon_folder "$work/trunk" "$port" "$core" "$work/audio"
cp "$here/bench/loadtest_call/accounts.xml" "$work/trunk/"
start_daemon "$work/trunk" "$port"
start_callee "$scenarios/call-uas.xml" 5070 -mp 26000 -cp 8900
taskset -c "$sipp_cpus" timeout $((seconds + 60)) sipp "127.0.0.1:$port" -i 127.0.0.1 -p 5101 \
  -r "$rate" -rp 1000 -m "$calls" -l 1000 -nostdin -timeout $((seconds + 50)) \
  -recv_timeout 8000 -key upfx p_ -buff_size 4194304 -mp 27000 -cp 8950 \
  -sf "$scenarios/call-uac.xml" -key uas 127.0.0.1:5070 > /dev/null 2>&1 || true
kill "$callee_pid" 2> /dev/null || true
stop_server "$server_pid" "$port"

echo "Registrations and OPTIONS..."
port=27460
mkdir -p "$work/reg"
python3 "$here/bench/register_accounts.py" 4000 "$work/reg" "$port" "$core" > /dev/null
mkdir -p "$work/reg/ours"
cp "$work/reg/pbx.xml" "$work/reg/accounts.xml" "$work/reg/ours/"
start_daemon "$work/reg/ours" "$port"
python3 "$here/bench/sipp_ramp.py" registrations --target "127.0.0.1:$port" \
  --accounts "$work/reg/ours.txt" --server-pid "$server_pid" --label train --start 1000 \
  --once 4000 --expires 300 --parallel 2 --sipp-cpus "$sipp_cpus" --workdir "$work/sipp" \
  --local-port 25701 --ctrl-port 27950 --media-port 29400 > /dev/null || true
taskset -c "$sipp_cpus" timeout 30 sipp "127.0.0.1:$port" -sf "$here/bench/register_load/options.xml" \
  -i 127.0.0.1 -p 26001 -r 1000 -m 5000 -nostdin -timeout 20s -cp 27960 -mp 29600 \
  > /dev/null 2>&1 || true
stop_server "$server_pid" "$port"

count=$(find "$build/profile" -name '*.gcda' 2> /dev/null | wc -l)
[ "$count" -gt 0 ] || { echo "no profile was written (see $work/daemon.log)"; exit 1; }
rm -rf "$here/cmake/profile"
mkdir -p "$here/cmake/profile"
cp "$build/profile/"*.gcda "$here/cmake/profile/"
(cd "$here/cmake/profile" && cat $(ls *.gcda | LC_ALL=C sort) | md5sum | cut -d' ' -f1 > profile.md5)
echo "cmake/profile: $count files, $(du -sh "$here/cmake/profile" | cut -f1); build the release daemon again to use it"
