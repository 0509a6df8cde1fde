# Sourced by the load scripts in bench/: the rules every side-by-side figure follows.
#
#   alternate_runs RUNS FILE SIDE...
#       RUNS rounds; in each, every SIDE (a shell function of the script, named for the server
#       it measures) runs once, in turn, so that ours and the peer see the same moments of a
#       shared machine. A side prints "RESULT {json}" lines (other output passes through);
#       each is stored in FILE as one JSON line with "side", "run" and the load average of
#       the machine when the side ended. A side runs in a subshell: when the script defines
#       `side_cleanup`, it runs there as the side ends, however it ends (it stops the side's
#       server).
#   run_medians FILE
#       One "MEDIAN {json}" line per side and result label: the median of every number over
#       the rounds, with the load averages seen.
#   wait_udp_port PID PORT [SECONDS]
#       Waits until something listens on UDP PORT of 127.0.0.1, at most SECONDS (120 by
#       default: a first start on a busy machine may take long); fails when PID dies first.
#   stop_server PID PORT [SECONDS]
#       Stops process PID (TERM, KILL after SECONDS, 10 by default) and waits until UDP PORT
#       of 127.0.0.1 is free (a server's worker processes may leave after it).
#   file_system_of DIR
#       The file system DIR lies on, as a figure names it: its type as mounted (stat calls
#       ext4 "ext2/ext3") and the mount options that change the cost of a write ("ext4,
#       discard"; "tmpfs").
#   need COMMAND PACKAGE
#       Installs the Debian PACKAGE when COMMAND is missing (the scripts run as root).
#   cpu_ticks PID
#       Clock ticks of CPU (user plus system) used so far by process PID, its threads and every
#       process below it (a server's worker processes).
#   cpu_seconds PID
#       The same in seconds.
#   wait_tls_ports PORT...
#       Waits (at most 10 s a port) until a TLS 1.3 handshake succeeds on each PORT of 127.0.0.1.
#   median_of NUMBER...
#       The median of the numbers (the mean of the middle two for an even count).
#   call_daemon_folder DIR PORT CORE AUDIO [SETTINGS]
#       The daemon's folder for the call scripts: the accounts of bench/call_load (extension
#       100 calls, trusted by its address; 200 is the callee), the sound files of AUDIO (a
#       folder made by audio/make_audio.py; none when empty) and a pbx.xml with SIP on UDP PORT
#       of 127.0.0.1 only, the call-rate and CPU limits set so that they refuse nothing, the
#       media thread on CORE, and the further settings (XML elements) of SETTINGS.
#
# RUNS is taken from $RUNS by the scripts (three by default). Every server and every load
# generator runs under `taskset -c` (a shell function in between would leave $! naming the
# subshell, not the server).

alternate_runs() {
  local rounds=$1 file=$2
  shift 2
  : > "$file"
  local round side line
  for round in $(seq 1 "$rounds"); do
    for side in "$@"; do
      echo "-- round $round of $rounds: $side (load average $(cut -d' ' -f1-3 /proc/loadavg))" >&2
      while IFS= read -r line; do
        case "$line" in
          RESULT\ *)
            python3 -c 'import json, sys
r = json.loads(sys.argv[1]); r.update(side=sys.argv[2], run=int(sys.argv[3]),
    load=" ".join(open("/proc/loadavg").read().split()[:3]))
print(json.dumps(r))' "${line#RESULT }" "$side" "$round" >> "$file"
            ;;
          *) echo "$line" ;;
        esac
      done < <(trap 'declare -F side_cleanup > /dev/null && side_cleanup' EXIT; "$side")
    done
  done
}

run_medians() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/runs.py" "$1"
}

file_system_of() {
  local type options
  type=$(findmnt -n -o FSTYPE -T "$1" 2> /dev/null | tail -1)
  [ -n "$type" ] || type=$(stat -f -c %T "$1")
  options=$(findmnt -n -o OPTIONS -T "$1" 2> /dev/null | tail -1)
  case ",$options," in *,discard,*) type="$type, discard" ;; esac
  echo "$type"
}

median_of() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print 0; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

wait_udp_port() {
  local pid=$1 port=$2 seconds=${3:-120}
  for _ in $(seq $((seconds * 10))); do
    ss -lun | grep -q "127.0.0.1:$port " && return 0
    kill -0 "$pid" 2> /dev/null || { echo "server died" >&2; return 1; }
    sleep 0.1
  done
  echo "server did not open its port" >&2
  return 1
}

stop_server() {
  local pid=$1 port=$2 seconds=${3:-10}
  if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then
    kill -TERM "$pid"
    for _ in $(seq $((seconds * 10))); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  fi
  for _ in $(seq 100); do ss -lun | grep -q "127.0.0.1:$port " || break; sleep 0.1; done
}

call_daemon_folder() {
  local dir=$1 port=$2 core=$3 audio=$4 settings=${5:-} d
  mkdir -p "$dir"
  cp "$(dirname "${BASH_SOURCE[0]}")/call_load/accounts.xml" "$dir/accounts.xml"
  if [ -n "$audio" ]; then
    for d in "$audio"/audio_*; do ln -sfn "$d" "$dir/"; done
  fi
  cat > "$dir/pbx.xml" << XML
<?xml version="1.0" encoding="utf-8"?>
<pbx-config><ip_sip_udp_port>127.0.0.1:$port</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port>
<ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port>
<max_udp_invite>1000000</max_udp_invite><performance_limit>100</performance_limit>
<blacklist_attempts>1000000000</blacklist_attempts><max_expires>3600</max_expires>
$settings<affinity_mask>$((1 << core))</affinity_mask></pbx-config>
XML
}

need() {
  command -v "$1" > /dev/null || apt-get install -y "$2" > /dev/null
}

cpu_ticks() {
  python3 -c "import sys; sys.path.insert(0, sys.argv[1]); from sipp_ramp import cpu_ticks
print(cpu_ticks(int(sys.argv[2])))" "$(dirname "${BASH_SOURCE[0]}")" "$1"
}

cpu_seconds() {
  python3 -c "import sys; print(int(sys.argv[1]) / int(sys.argv[2]))" "$(cpu_ticks "$1")" "$(getconf CLK_TCK)"
}

wait_tls_ports() {
  local port
  for port in "$@"; do
    for _ in $(seq 100); do
      (echo | timeout 2 openssl s_client -tls1_3 -connect "127.0.0.1:$port" 2> /dev/null |
        grep -q "TLSv1.3") && break
      sleep 0.1
    done
  done
}
