#!/usr/bin/env bash
# Page weight and serving time of the built-in pages: runs the daemon (default accounts, free
# loopback ports, pinned to core 12), logs in as administrator and as domain administrator with
# curl and fetches each page 20 times. Prints per page the bytes of the page with its style
# sheet and scripts, and the median and largest time to the first byte; fails when a page is
# over 100 KB or its median over 50 ms.
#   BINARY=PATH  the daemon (default build/release/velmora, else build/test/velmora)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${BINARY:-}
[ -n "$binary" ] || for b in build/release/velmora build/test/velmora; do [ -x "$b" ] && binary=$PWD/$b && break; done
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
http=$(port)
printf '<?xml version="1.0" encoding="utf-8"?>\n<pbx-config><pw_trusted></pw_trusted><ip_tftp_port></ip_tftp_port><ip_snmp_port></ip_snmp_port><ip_sip_udp_port>127.0.0.1:%s</ip_sip_udp_port><ip_sip_tcp_port>127.0.0.1:%s</ip_sip_tcp_port><ip_sip_tls_port>127.0.0.1:%s</ip_sip_tls_port><http_rate>0</http_rate></pbx-config>\n' "$(port)" "$(port)" "$(port)" >"$dir/pbx.xml"
python3 -c '
import sys
s = open("script/default_accounts.xml").read(); i = s.rfind("</Config>")
open(sys.argv[1], "w").write(s[:i] + "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"web_pass\">pw100</Column><Column name=\"admin\">true</Column></SetEntry>\n" + s[i:])' "$dir/accounts.xml"
cp tests/interop/data/daemon_server.pem "$dir/server_certificate.pem"
(cd "$dir" && exec taskset -c 12 "$binary" --no-daemon --dir "$dir" --http-port "$http" --https-port "$(port)" --default accounts.xml >"$dir/stderr.txt" 2>&1) &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$http/" && break; sleep 0.1; done
taskset -c 13 python3 - "http://127.0.0.1:$http" <<'PY'
import re, statistics, subprocess, sys
base = sys.argv[1]
pages = {
    ("admin", ""): ["reg_index.htm", "reg_domains.htm", "reg_settings.htm", "reg_status.htm",
                    "reg_log.htm", "reg_calls.htm", "reg_help.htm", "reg_texts.htm"],
    ("100@localhost", "pw100"): ["dom_index.htm", "dom_accounts.htm", "dom_addacc.htm",
                                 "dom_ext.htm?id=1", "dom_trunks.htm", "dom_dialplans.htm",
                                 "dom_settings.htm", "usr_index.htm", "pac_user.htm"],
}
def curl(args):
    return subprocess.run(["curl", "-s"] + args, capture_output=True, text=True).stdout
bad = 0
print("%-22s %8s %8s %8s" % ("page", "bytes", "median", "max"))
for (account, password), names in pages.items():
    jar = "/tmp/web_pages_%d.jar" % abs(hash(account))
    curl(["-c", jar, "-b", jar, "-L", base + "/login.htm"])
    token = re.search(r'name="form_token" value="([^"]*)"', curl(["-c", jar, "-b", jar, base + "/login.htm"])).group(1)
    curl(["-c", jar, "-b", jar, "-L", "-d", "login_account=%s&login_password=%s&login_type=auto&form_token=%s&login=1" % (account, password, token), base + "/login.htm"])
    for page in names:
        times = []
        for _ in range(20):
            out = curl(["-b", jar, "-o", "/tmp/web_pages_body", "-w", "%{time_starttransfer} %{size_download}", base + "/" + page])
            t, size = out.split()
            times.append(float(t) * 1000)
        body = open("/tmp/web_pages_body", encoding="utf-8", errors="replace").read()
        extra = 0
        for ref in re.findall(r'(?:src|href)="([a-z_0-9]+\.(?:css|js))"', body):
            extra += int(curl(["-b", jar, "-o", "/dev/null", "-w", "%{size_download}", base + "/" + ref]))
        weight = int(size) + extra
        median = statistics.median(times)
        flag = " OVER" if weight > 100000 or median > 50 else ""
        bad += bool(flag)
        print("%-22s %8d %7.1fms %7.1fms%s" % (page, weight, median, max(times), flag))
sys.exit(1 if bad else 0)
PY
