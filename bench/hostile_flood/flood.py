"""One flood of bench/hostile_flood.sh: sipp runs `scenario` at `rate` calls per second for
`seconds` against the exchange, and every `every` seconds this prints the exchange's resident
memory, the bindings, and what sipp counted: requests answered 200, answered 503, and
retransmissions. Bounded in time: sipp is stopped after `seconds` plus a grace period."""
import argparse, csv, glob, os, re, signal, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from udp_table import kernel_drops, socket_drops  # noqa: E402


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def counts(workdir):
    files = sorted(glob.glob(os.path.join(workdir, "*_counts.csv")))
    if not files:
        return {}
    with open(files[-1]) as f:
        rows = list(csv.reader(f, delimiter=";"))
    if len(rows) < 2:
        return {}
    d = dict(zip(rows[0], rows[-1]))
    total = lambda pred: sum(int(v or 0) for k, v in d.items() if pred(k) and v.isdigit())
    return {"ok": total(lambda k: k.endswith("_200_Recv")),
            "refused": total(lambda k: k.endswith("_503_Recv")),
            "forbidden": total(lambda k: k.endswith("_403_Recv")),
            "retrans": total(lambda k: k.endswith("_Retrans") and "_Recv" not in k),
            "timeouts": total(lambda k: k.endswith("_Timeout"))}


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--target"); a.add_argument("--scenario"); a.add_argument("--rate", type=int)
    a.add_argument("--seconds", type=int); a.add_argument("--every", type=int, default=30)
    a.add_argument("--server-pid", type=int); a.add_argument("--workdir")
    a.add_argument("--source", default="127.0.0.1"); a.add_argument("--label")
    a.add_argument("--extra", default=""); a.add_argument("--bindings", default="")
    a.add_argument("--sipp-cpus", default="", help="taskset CPU list of the flooding sipp")
    o = a.parse_args()
    os.makedirs(o.workdir, exist_ok=True)
    cmd = ["sipp", o.target, "-sf", o.scenario, "-i", o.source, "-p", "0", "-r", str(o.rate),
           "-m", str(o.rate * o.seconds), "-l", str(o.rate * 40), "-nostdin", "-bg",
           "-trace_counts", "-fd", str(o.every), "-timeout", "%ds" % (o.seconds + 20),
           "-max_recv_loops", "10000", "-max_sched_loops", "10000",
           # A deep receive queue: at this rate the default (64 KB) overflows whenever sipp
           # falls behind for a few milliseconds, and answers the exchange sent are lost there.
           "-buff_size", "4194304"] + o.extra.split()
    if o.sipp_cpus:
        cmd = ["taskset", "-c", o.sipp_cpus] + cmd
    # -bg: the parent prints the flood's process id ("PID=[n]") and returns.
    out = subprocess.run(cmd, cwd=o.workdir, capture_output=True, text=True).stdout
    flood_pid = int(re.search(r"PID=\[(\d+)\]", out).group(1))
    start = time.time()
    print("%s: %d/s for %d s" % (o.label, o.rate, o.seconds), flush=True)
    while time.time() - start < o.seconds + 5:
        time.sleep(o.every)
        c = counts(o.workdir)
        b = ""
        if o.bindings:
            # The registrations table writes its rows lazily: a lower bound of the bindings.
            b = " binding rows written %d" % len(glob.glob(os.path.join(o.bindings, "[0-9]*.xml")))
        forbidden = " 403 %d," % c["forbidden"] if c.get("forbidden") else ""
        print("%s %4ds RSS %6.1f MB%s answered 200 %d,%s 503 %d, retransmissions %d, timeouts %d,"
              " kernel drops %d, at sipp %d"
              % (o.label, time.time() - start, rss_mb(o.server_pid), b, c.get("ok", 0),
                 forbidden, c.get("refused", 0), c.get("retrans", 0), c.get("timeouts", 0),
                 kernel_drops(int(o.target.rsplit(":", 1)[1])), socket_drops(flood_pid)),
              flush=True)
    try:
        os.kill(flood_pid, signal.SIGINT)
    except ProcessLookupError:
        pass


main()
