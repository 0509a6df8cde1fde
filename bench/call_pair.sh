#!/bin/bash
# Two release daemons under the same basic calls at the same time: A on one set of three cores
# and B on another (server, caller, callee), swapping sets every round, each run by
# bench/call_syscalls.sh. On a machine whose speed drifts within minutes, runs made one after the
# other differ by more than the change under test; runs made side by side share the drift.
#
#   bench/call_pair.sh build/release/velmora /path/to/other/velmora
#   ROUNDS=4 CORES_A=7 CORES_B=10 RATE=150 bench/call_pair.sh A B   (cores CORES_A..CORES_A+2 and
#                                                                 CORES_B..CORES_B+2)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 daemon-A daemon-B"; exit 2; }
rounds=${ROUNDS:-4}
cores_a=${CORES_A:-7}
cores_b=${CORES_B:-10}

# One run of $1 with its server on core $2; each set of cores has its own ports.
one() {
  env VELMORA="$1" SERVERS=ours CORE="$2" SIPP_CPUS=$(($2 + 1)) UAS_CPUS=$(($2 + 2)) \
    CALLS="${CALLS:-1500}" RATE="${RATE:-150}" WARM="${WARM:-6000}" \
    SIP_PORT=$((46000 + $2 * 30)) UAS_PORT=$((46010 + $2 * 30)) \
    bash "$here/bench/call_syscalls.sh" 2>&1 | grep -E 'calls timed|system calls a call' |
    sed "s#^ours#$(basename "$1") on core $2#"
}

echo "A $1, B $2: $rounds rounds (load average $(cut -d' ' -f1-3 /proc/loadavg))"
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) = 1 ]; then x=$1; y=$2; else x=$2; y=$1; fi
  echo "round $r"
  one "$x" "$cores_a" > "/tmp/call-pair-$$-a" &
  one "$y" "$cores_b" > "/tmp/call-pair-$$-b" &
  wait
  cat "/tmp/call-pair-$$-a" "/tmp/call-pair-$$-b"
  rm -f "/tmp/call-pair-$$-a" "/tmp/call-pair-$$-b"
done
