#!/usr/bin/env python3
"""Registration load: a rate ramp of digest-authenticated REGISTERs from sipp against one
registrar on loopback, cycling through a fixed set of accounts.

Each step runs --parallel sipp instances (pinned to --sipp-cpus), each at rate/parallel for
--step-seconds with a call limit and a hard time-out, each on its own local port and its own
share of the accounts (so an account's contact stays the same and a later registration replaces
its binding). A step passes when failed plus unfinished registrations stay under 1 % and the
completed rate reaches 95 % of the offered one. The ramp grows by --factor until the first
failing step, then bisects. Per step it prints a JSON line; at the end one line
"RESULT {...}" with the highest passing rate, the first failing rate and the server's CPU time
per registration at the highest passing rate (from /proc of --server-pid and its children).

  ramp.py --target 127.0.0.1:5060 --accounts accounts.txt --server-pid PID [--label NAME]
  ramp.py ... --once N     registers the first N accounts once at --start per second and exits
  ramp.py ... --expires 0  the same requests as removals: the transactions without bindings
"""
import argparse, json, os, signal, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sipp_load import CLK, cpu_ticks, last_stat  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class ramp:
    def __init__(self, a):
        self.a = a
        self.work = a.workdir
        os.makedirs(self.work, exist_ok=True)
        with open(a.accounts) as f:
            accounts = [l.split() for l in f if l.strip()]
        # One injection file per sipp instance, a disjoint share of the accounts each.
        self.inf = []
        for i in range(a.parallel):
            path = os.path.join(self.work, "%s_inf%d.csv" % (a.label, i))
            with open(path, "w") as f:
                f.write("SEQUENTIAL\n")
                for user, password in accounts[i::a.parallel]:
                    f.write("%s;[authentication username=%s password=%s]\n" % (user, user, password))
            self.inf.append(path)
        self.stepno = 0

    def step(self, rate, seconds=None):
        a = self.a
        seconds = seconds or a.step_seconds
        self.stepno += 1
        per = rate / a.parallel
        calls = max(1, int(round(per * seconds)))
        procs, stats = [], []
        for i in range(a.parallel):
            stf = os.path.join(self.work, "%s_s%d_%d.csv" % (a.label, self.stepno, i))
            stats.append(stf)
            procs.append(["taskset", "-c", a.sipp_cpus, "timeout", "-s", "TERM", str(seconds + 40),
                          "sipp", a.target, "-i", "127.0.0.1", "-p", str(a.local_port + i),
                          "-sf", os.path.join(HERE, "register_auth.xml"), "-inf", self.inf[i],
                          "-key", "expires", str(a.expires),
                          "-r", "%.3f" % per, "-rp", "1000", "-m", str(calls),
                          "-l", str(max(1000, int(per * 5))), "-nostdin",
                          "-timeout", "%ds" % (seconds + 30), "-recv_timeout", "8000",
                          "-trace_stat", "-stf", stf, "-fd", "1", "-buff_size", "4194304",
                          "-cid_str", "%s-%d-%d-%%u@load" % (a.label, self.stepno, i),
                          "-mp", str(a.media_port + 20 * i), "-cp", str(a.ctrl_port + i)])
        s0 = cpu_ticks(a.server_pid)
        t0 = time.time()
        running = [subprocess.Popen(c, cwd=self.work, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL) for c in procs]
        for p in running:
            p.wait()
        wall = time.time() - t0
        s1 = cpu_ticks(a.server_pid)
        ok = fail = missing = 0
        for stf in stats:
            st = last_stat(stf)
            if st is None:
                missing += 1
                continue
            ok += st[0]
            fail += st[1]
        offered = calls * a.parallel
        bad = fail + max(0, offered - ok - fail)
        achieved = ok / max(wall, seconds)
        res = {"label": a.label, "rate": rate, "offered": offered, "ok": ok, "fail": fail,
               "lost_pct": round(100.0 * bad / offered, 3), "achieved": round(achieved, 1),
               "server_cpu_pct": round((s1 - s0) / CLK / wall * 100, 1),
               "cpu_us_per_registration": round((s1 - s0) / CLK * 1e6 / ok, 1) if ok else None}
        res["pass"] = (100.0 * bad / offered < 1.0 and achieved >= 0.95 * rate and missing == 0)
        print(json.dumps(res), file=sys.stderr, flush=True)
        time.sleep(a.pause)
        return res

    def run(self):
        a = self.a
        good = bad = None
        r = a.start
        while r <= a.max:
            s = self.step(r)
            if s["pass"]:
                good, r = s, int(r * a.factor)
            else:
                bad = s
                break
        if good and bad:
            lo, hi = good["rate"], bad["rate"]
            for _ in range(a.bisect):
                mid = int((lo + hi) / 2)
                if mid <= lo or hi - lo < a.start * 0.1:
                    break
                s = self.step(mid)
                if s["pass"]:
                    lo, good = mid, s
                else:
                    hi, bad = mid, s
        return {"label": a.label, "max_pass_rate": good["rate"] if good else 0,
                "first_fail_rate": bad["rate"] if bad else None,
                "cpu_us_per_registration": good["cpu_us_per_registration"] if good else None}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target", required=True)
    ap.add_argument("--accounts", required=True, help="file of 'user password' lines")
    ap.add_argument("--server-pid", type=int, required=True)
    ap.add_argument("--label", default="run")
    ap.add_argument("--start", type=int, default=500)
    ap.add_argument("--factor", type=float, default=1.5)
    ap.add_argument("--max", type=int, default=100000)
    ap.add_argument("--bisect", type=int, default=2)
    ap.add_argument("--step-seconds", type=int, default=5)
    ap.add_argument("--pause", type=float, default=1.0)
    ap.add_argument("--parallel", type=int, default=2)
    ap.add_argument("--sipp-cpus", default="2-5")
    ap.add_argument("--local-port", type=int, default=25101)
    ap.add_argument("--media-port", type=int, default=26000)
    ap.add_argument("--ctrl-port", type=int, default=8900)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--once", type=int, default=0)
    ap.add_argument("--expires", type=int, default=300, help="the expiry asked for (0: removal)")
    a = ap.parse_args()
    host = a.target.rsplit(":", 1)[0]
    if not host.startswith("127."):
        sys.exit("refusing a target off loopback: %s" % a.target)
    r = ramp(a)
    if a.once:
        s = r.step(a.start, seconds=max(1, a.once // a.start))
        print("RESULT " + json.dumps({"label": a.label, "registered": s["ok"], "offered": s["offered"]}))
        return
    print("RESULT " + json.dumps(r.run()), flush=True)


if __name__ == "__main__":
    main()
