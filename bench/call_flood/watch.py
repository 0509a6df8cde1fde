#!/usr/bin/env python3
"""The figures of bench/call_flood.sh, one line every --every seconds while --until names a
file that does not exist yet (and the exchange lives): the exchange's resident memory, its open
file descriptors, its UDP sockets beyond the listening ones (the media sockets of the call ports
in use), its call rows (SNMP), the call records it keeps (row files in --records; the cdr table
holds them in memory for the setting cdr_keep, 7 days by default), the good calls answered,
refused with 503 and ended otherwise (sipp's counts in --sipp-dir), and the bad input's answers
by status code (--bad-status). --once prints one line and exits; with --json it is one JSON
object instead."""
import argparse, csv, glob, json, os, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from udp_table import udp_socket_count  # noqa: E402


def status_field(pid, name):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def open_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def send_rings(pid):
    """The io_uring instances among the descriptors: a thread makes its send ring at its first
    batch of datagrams and keeps it for its life, so these are at most one a thread."""
    n = 0
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                n += os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:[io_uring]"
            except OSError:
                pass
    except OSError:
        pass
    return n


def thread_count(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def snmp(port, cpus, n):
    """Object n of the exchange's SNMP agent, None when it does not answer."""
    try:
        out = subprocess.run(["taskset", "-c", cpus, "snmpget", "-v1", "-c", "flood", "-t", "2",
                              "-r", "1", "-Oqv", "127.0.0.1:%d" % port,
                              ".1.3.6.1.4.1.58213.1.%d.0" % n],
                             capture_output=True, text=True, timeout=10).stdout.strip()
        return int(out)
    except (subprocess.SubprocessError, ValueError):
        return None


def good_calls(folder):
    """answered, 503, other: the INVITEs of sipp's flood calls by their final answer. The first
    "_200_Recv" column of the counts is the INVITE's 200 (the second, the BYE's)."""
    total = {"started": 0, "answered": 0, "503": 0, "480": 0, "other": 0}
    for path in glob.glob(os.path.join(folder, "*_counts.csv")):
        with open(path) as f:
            rows = list(csv.reader(f, delimiter=";"))
        if len(rows) < 2:
            continue
        d = dict(zip(rows[0], rows[-1]))
        num = lambda k: int(d.get(k) or 0) if (d.get(k) or "0").isdigit() else 0
        keys = list(rows[0])
        sent = [k for k in keys if k.endswith("_INVITE_Sent")]
        ok = [k for k in keys if k.endswith("_200_Recv")]
        started = num(sent[0]) if sent else 0
        answered = num(ok[0]) if ok else 0
        refused = {c: sum(num(k) for k in keys if k.endswith("_%s_Recv" % c))
                   for c in ("404", "408", "480", "486", "500", "503")}
        total["started"] += started
        total["answered"] += answered
        total["503"] += refused["503"]
        total["480"] += refused["480"]
        # Anything else: other refusals and calls that timed out or are still unfinished.
        total["other"] += max(0, started - answered - refused["503"] - refused["480"])
    return total


def count_files(folder):
    try:
        return len(os.listdir(folder)) if folder else 0
    except OSError:
        return 0


def bad_answers(path):
    try:
        with open(path) as f:
            s = json.load(f)
    except (OSError, ValueError):
        return {}
    codes = {}
    for kind in s.get("answers", {}).values():
        for code, n in kind.items():
            codes[code] = codes.get(code, 0) + n
    return codes


def sample(o, start):
    pid = o.server_pid
    g = good_calls(o.sipp_dir) if o.sipp_dir else {}
    return {"t": round(time.time() - start), "rss_kb": status_field(pid, "VmRSS"),
            "fds": open_fds(pid), "rings": send_rings(pid), "threads": thread_count(pid),
            "media_sockets": max(0, udp_socket_count(pid) - o.listening),
            "call_rows": snmp(o.snmp_port, o.cpus, 1) if o.snmp_port else None,
            "records": count_files(o.records),
            "good": g, "bad": bad_answers(o.bad_status) if o.bad_status else {}}


def line(s):
    g = s["good"]
    bad = ", ".join("%s %d" % (c, n) for c, n in sorted(s["bad"].items()))
    return ("%4ds RSS %7.1f MB  fds %5d (send rings %d)  media sockets %5d  call rows %5s  "
            "records %6d  good calls: answered %d, 503 %d, 480 %d, other %d  bad input answered: %s"
            % (s["t"], s["rss_kb"] / 1024.0, s["fds"], s["rings"], s["media_sockets"], s["call_rows"],
               s["records"],
               g.get("answered", 0), g.get("503", 0), g.get("480", 0), g.get("other", 0),
               bad or "-"))


def main():
    a = argparse.ArgumentParser(description=__doc__)
    a.add_argument("--server-pid", type=int, required=True)
    a.add_argument("--listening", type=int, default=0,
                   help="the exchange's UDP sockets before any call (not counted as media)")
    a.add_argument("--snmp-port", type=int, default=0)
    a.add_argument("--cpus", default="0")
    a.add_argument("--sipp-dir", default="")
    a.add_argument("--bad-status", default="")
    a.add_argument("--records", default="", help="the exchange's folder of call records")
    a.add_argument("--every", type=int, default=30)
    a.add_argument("--until", default="")
    a.add_argument("--once", action="store_true")
    a.add_argument("--json", action="store_true")
    o = a.parse_args()
    start = time.time()
    if o.once:
        s = sample(o, start)
        print(json.dumps(s) if o.json else line(s), flush=True)
        return
    while not os.path.exists(o.until) and os.path.exists("/proc/%d" % o.server_pid):
        time.sleep(o.every)
        print(line(sample(o, start)), flush=True)


if __name__ == "__main__":
    main()
