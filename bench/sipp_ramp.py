#!/usr/bin/env python3
"""Rate ramp of sipp clients against one SIP server on loopback, bounded in count and time.

Two kinds of load, one ramp:

  sipp_ramp.py calls --target H:P --scenario uac.xml --service 200 --server-pid PID ...
      one sipp UAC placing calls; a step passes when no call failed or stayed unfinished and
      the completed calls reach 95 % of the offered rate.
  sipp_ramp.py registrations --target H:P --accounts FILE --server-pid PID ...
      --parallel sipp instances sending digest-authenticated REGISTERs, each with its own local
      port and its own share of the accounts ('user password' lines; an account's contact stays
      the same, so a later registration replaces its binding); a step passes when failed plus
      unfinished registrations stay under 1 % and the completed rate reaches 95 % of the offered.
      --once N registers the first N accounts once at --start per second and exits;
      --expires 0 sends the same requests as removals.
  sipp_ramp.py requests --target H:P --scenario options.xml --server-pid PID ...
      --parallel sipp instances sending one request per call that a stateless server answers;
      passes as registrations do. --drops-port adds the datagrams the kernel dropped at the
      server's UDP socket during each step (its receive queue was full).

Each step offers one rate for --step-seconds (a call limit -m and a hard `timeout`), reads
sipp's statistics and the server's CPU (utime + stime of --server-pid and its descendants, from
/proc). A step whose sipp clients placed no call at all (none started, or one started and sent
nothing) is run again, up to --attempts times, and so is a failing first step of the ramp; a
ramp that fails its first step every time reports no highest rate (null), never 0, so that a
median over rounds leaves it out. Rates rise by --factor from --start (or follow --rates) until the first failing step or
--max; --bisect halves the gap between the last passing and the first failing rate that many
times. One JSON line per step, then "RESULT {json}" with the highest passing rate, the first
failing rate and the server's CPU time per call or registration at the highest passing rate (at
low rates the idle work of the timers weighs in).
"""
import argparse, json, os, subprocess, sys, time

from udp_table import kernel_drops

HERE = os.path.dirname(os.path.abspath(__file__))
CLK = os.sysconf("SC_CLK_TCK")


def descendants(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                st = f.read()
            ppid = int(st[st.rindex(")") + 2:].split()[1])
            kids.setdefault(ppid, []).append(int(d))
        except (OSError, ValueError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_ticks(pid):
    total = 0
    for p in descendants(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                st = f.read()
            fields = st[st.rindex(")") + 2:].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError):
            pass
    return total


def core_ticks(core):
    """(busy, all) clock ticks of CPU `core` since boot from /proc/stat; time stolen by the
    hypervisor counts as busy: the server could not have it either. The kernel counts these by
    sampling at its tick, and a load that keeps the clients' 1 ms rhythm can run between the
    samples: step() never lets the figure fall below the server's own share of the core."""
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0] == "cpu%d" % core:
                v = [int(x) for x in fields[1:9]]
                return sum(v) - v[3] - v[4], sum(v)  # all but idle and iowait
    return 0, 0


def last_stat(path):
    try:
        with open(path) as f:
            lines = [l.rstrip("\n") for l in f if l.strip()]
    except OSError:
        return None
    if len(lines) < 2:
        return None
    d = dict(zip(lines[0].split(";"), lines[-1].split(";")))
    g = lambda k: int(float(d.get(k, "0") or 0))
    return g("SuccessfulCall(C)"), g("FailedCall(C)"), g("TotalCallCreated")


def ran(stat):
    """True when a sipp's statistics show that it placed at least one call: one that started
    but sent nothing (its port taken, its clock stalled by a loaded machine) left a file of
    zeros, which says nothing about the server."""
    return stat is not None and (stat[2] > 0 or stat[0] + stat[1] > 0)


class ramp:
    def __init__(self, a):
        self.a = a
        self.stepno = 0
        self.steps = []
        os.makedirs(a.workdir, exist_ok=True)
        self.unit = {"calls": "call", "registrations": "registration"}.get(a.kind, "request")
        self.inf = []
        if a.kind == "registrations":
            with open(a.accounts) as f:
                accounts = [l.split() for l in f if l.strip()]
            # One injection file per sipp instance, a disjoint share of the accounts each.
            for i in range(a.parallel):
                path = os.path.join(a.workdir, "%s_inf%d.csv" % (a.label, i))
                with open(path, "w") as f:
                    f.write("SEQUENTIAL\n")
                    for user, password in accounts[i::a.parallel]:
                        f.write("%s;[authentication username=%s password=%s]\n" %
                                (user, user, password))
                self.inf.append(path)
        else:
            if a.kind == "calls":
                a.parallel = 1
            a.scenario = os.path.abspath(a.scenario)

    def command(self, i, per, calls, seconds, stf):
        a = self.a
        cmd = ["taskset", "-c", a.sipp_cpus, "timeout", "-s", "TERM", str(seconds + 40), "sipp",
               a.target, "-i", "127.0.0.1", "-p", str(a.local_port + i), "-r", "%.3f" % per,
               "-m", str(calls), "-nostdin", "-timeout", "%ds" % (seconds + 30),
               "-recv_timeout", "8000", "-trace_stat", "-stf", stf, "-fd", "1",
               "-buff_size", "4194304"]
        if a.kind == "calls":
            return cmd + ["-sf", a.scenario, "-s", a.service, "-l", str(max(2000, int(per * 10))),
                          "-d", "0", "-max_socket", "4096", "-pause_msg_ign"]
        if a.kind == "requests":
            return cmd + ["-sf", a.scenario, "-rp", "1000", "-l", str(max(1000, int(per * 5))),
                          "-key", "upfx", "%s%d-%d" % (a.label, self.stepno, i),
                          "-cid_str", "%s-%d-%d-%%u@load" % (a.label, self.stepno, i),
                          "-mp", str(a.media_port + 20 * i), "-cp", str(a.ctrl_port + i)]
        return cmd + ["-sf", os.path.join(HERE, "register_load", "register_auth.xml"),
                      "-inf", self.inf[i], "-key", "expires", str(a.expires), "-rp", "1000",
                      "-l", str(max(1000, int(per * 5))),
                      "-cid_str", "%s-%d-%d-%%u@load" % (a.label, self.stepno, i),
                      "-mp", str(a.media_port + 20 * i), "-cp", str(a.ctrl_port + i)]

    def step(self, rate, seconds=None):
        a = self.a
        seconds = seconds or a.step_seconds
        self.stepno += 1
        per = rate / a.parallel
        calls = max(1, int(round(per * seconds)))
        stats = [os.path.join(a.workdir, "%s_s%d_%d.csv" % (a.label, self.stepno, i))
                 for i in range(a.parallel)]
        d0 = kernel_drops(a.drops_port) if a.drops_port else 0
        k0 = core_ticks(a.core) if a.core >= 0 else (0, 0)
        c0, t0 = cpu_ticks(a.server_pid), time.time()
        for attempt in range(a.attempts):
            running = [subprocess.Popen(self.command(i, per, calls, seconds, stats[i]),
                                        cwd=a.workdir, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                       for i in range(a.parallel)]
            # The core's use is taken over the seconds the load is offered: after them the
            # clients only wait for late answers, and the core idles.
            k_load = c_load = None
            while any(p.poll() is None for p in running):
                if k_load is None and time.time() - t0 >= seconds and a.core >= 0:
                    k_load, c_load = core_ticks(a.core), cpu_ticks(a.server_pid)
                    t_load = time.time()
                time.sleep(0.05)
            # A sipp that could not start (a port of its own taken by another program) leaves no
            # statistics, and one that started but sent nothing leaves zeros: either is a failed
            # run of the client, not of the server, and the step runs again with its clock
            # started again.
            if all(ran(last_stat(stf)) for stf in stats):
                break
            print(json.dumps({"label": a.label, "rate": rate, "client_failed": attempt + 1}),
                  file=sys.stderr, flush=True)
            for stf in stats:
                try:
                    os.remove(stf)
                except OSError:
                    pass
            time.sleep(a.pause)
            c0, t0 = cpu_ticks(a.server_pid), time.time()
            d0 = kernel_drops(a.drops_port) if a.drops_port else 0
            k0 = core_ticks(a.core) if a.core >= 0 else (0, 0)
        wall, c1 = time.time() - t0, cpu_ticks(a.server_pid)
        d1 = kernel_drops(a.drops_port) if a.drops_port else 0
        k1 = core_ticks(a.core) if a.core >= 0 else (0, 0)
        if k_load is not None:
            k1 = k_load
        ok = fail = missing = 0
        for stf in stats:
            st = last_stat(stf)
            if not ran(st):
                missing += 1
            if st is None:
                continue
            ok, fail = ok + st[0], fail + st[1]
        offered = calls * a.parallel
        unfinished = max(0, offered - ok - fail)
        achieved = ok / max(wall - 0.5, seconds)
        cpu_s = (c1 - c0) / CLK
        r = {"label": a.label, "rate": rate, "offered": offered, "ok": ok, "fail": fail,
             "unfinished": unfinished, "achieved": round(achieved, 1),
             "server_cpu_pct": round(cpu_s / wall * 100, 1),
             "cpu_us_per_" + self.unit: round(cpu_s * 1e6 / ok, 1) if ok else None}
        if a.drops_port:
            r["kernel_drops"] = d1 - d0
        if a.core >= 0 and k1[1] > k0[1]:
            # The whole core's use, whoever used it (the server's share is server_cpu_pct), and
            # at least what the server itself took of it while the load was offered (its own
            # time is counted exactly; it runs on that core only).
            busy = 100.0 * (k1[0] - k0[0]) / (k1[1] - k0[1])
            if c_load is not None:
                busy = max(busy, min(100.0, 100.0 * (c_load - c0) / CLK / (t_load - t0)))
            r["core_busy_pct"] = round(busy, 1)
        if missing:
            # Every attempt's clients failed to run: no figure of the server at all.
            r["client_failed"] = missing
        if a.kind == "calls":
            r["pass"] = fail == 0 and unfinished == 0 and missing == 0
        else:
            r["pass"] = 100.0 * (fail + unfinished) / offered < 1.0 and missing == 0
        r["pass"] = r["pass"] and achieved >= 0.95 * rate
        print(json.dumps(r), flush=True)
        time.sleep(a.pause)
        return r

    def run(self):
        a = self.a
        rates = [int(x) for x in a.rates.split()] if a.rates else None
        good = bad = None
        n, r = 0, a.start
        while True:
            if rates is not None:
                if n >= len(rates):
                    break
                r = rates[n]
            elif r > a.max:
                break
            n += 1
            s = self.step(r)
            self.steps.append(s)
            # A ramp whose very first step fails says nothing of the server's highest rate
            # (a stall of the shared machine, a client that did not run): that step is taken
            # again, and a ramp that still fails there gives no figure rather than 0.
            tries = 1
            while good is None and not s["pass"] and tries < a.attempts:
                time.sleep(a.pause)
                s = self.step(r)
                self.steps.append(s)
                tries += 1
            if not s["pass"]:
                bad = s
                break
            good, r = s, int(r * a.factor)
        if good and bad:
            lo, hi = good["rate"], bad["rate"]
            for _ in range(a.bisect):
                mid = int((lo + hi) / 2)
                if mid <= lo or hi - lo < a.start * 0.1:
                    break
                s = self.step(mid)
                self.steps.append(s)
                if s["pass"]:
                    lo, good = mid, s
                else:
                    hi, bad = mid, s
        key = "cpu_us_per_" + self.unit
        r = {"label": a.label, "max_pass_rate": good["rate"] if good else None,
             "first_fail_rate": bad["rate"] if bad else None,
             key: good[key] if good else None}
        if a.drops_port:
            r["server_cpu_pct_at_max"] = good["server_cpu_pct"] if good else None
            r["kernel_drops_at_max"] = good["kernel_drops"] if good else None
            r["core_busy_pct_at_max"] = good.get("core_busy_pct") if good else None
            r["steps"] = self.steps
        return r


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=["calls", "registrations", "requests"])
    ap.add_argument("--target", required=True)
    ap.add_argument("--server-pid", type=int, required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--label", default="run")
    ap.add_argument("--start", type=int, default=50)
    ap.add_argument("--factor", type=float, default=1.4)
    ap.add_argument("--max", type=int, default=100000)
    ap.add_argument("--rates", default="", help="blank-separated rates instead of a ramp")
    ap.add_argument("--bisect", type=int, default=0)
    ap.add_argument("--step-seconds", type=int, default=5)
    ap.add_argument("--pause", type=float, default=2.0)
    ap.add_argument("--attempts", type=int, default=3,
                    help="runs of a step whose clients sent nothing, and of a failing first step")
    ap.add_argument("--sipp-cpus", default="2-5")
    ap.add_argument("--local-port", type=int, default=25101)
    # calls
    ap.add_argument("--scenario")
    ap.add_argument("--service", default="200")
    # registrations
    ap.add_argument("--accounts", help="file of 'user password' lines")
    ap.add_argument("--parallel", type=int, default=2)
    ap.add_argument("--media-port", type=int, default=26000)
    ap.add_argument("--ctrl-port", type=int, default=8900)
    ap.add_argument("--once", type=int, default=0)
    ap.add_argument("--expires", type=int, default=300, help="the expiry asked for (0: removal)")
    # requests
    ap.add_argument("--core", type=int, default=-1,
                    help="the server's core, whose whole use each step reports")
    ap.add_argument("--drops-port", type=int, default=0,
                    help="the server's UDP port, whose kernel drops each step reports")
    a = ap.parse_args()
    if not a.target.rsplit(":", 1)[0].startswith("127."):
        sys.exit("refusing a target off loopback: %s" % a.target)
    if a.kind in ("calls", "requests") and not a.scenario:
        sys.exit("%s need --scenario" % a.kind)
    if a.kind == "registrations" and not a.accounts:
        sys.exit("registrations need --accounts")
    r = ramp(a)
    if a.once:
        s = r.step(a.start, seconds=max(1, a.once // a.start))
        print("RESULT " + json.dumps({"label": a.label, "registered": s["ok"],
                                      "offered": s["offered"], "failed": s["fail"]}), flush=True)
        return
    print("RESULT " + json.dumps(r.run()), flush=True)


if __name__ == "__main__":
    main()
