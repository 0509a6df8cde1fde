#!/usr/bin/env python3
"""Call-rate ramp of one sipp UAC against a SIP server on loopback, bounded in count and time.

Each step offers one rate for --step-seconds (a call limit -m and a hard `timeout`), reads
sipp's statistics and the server's CPU (utime + stime of --server-pid and its descendants).
A step passes when no call failed or stayed unfinished and the completed calls reach 95 % of
the offered rate. Rates rise by --factor from --start until the first failing step or --max.
Prints one JSON line per step and a final "RESULT {json}" line.
"""
import argparse, json, os, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sipp_load import CLK, cpu_ticks, last_stat  # noqa: E402


def step(a, rate, n):
    stf = os.path.join(a.workdir, "step%d.csv" % n)
    calls = max(1, int(rate * a.step_seconds))
    cmd = ["taskset", "-c", a.sipp_cpus, "timeout", str(a.step_seconds + 40), "sipp", a.target,
           "-sf", a.scenario, "-s", a.service, "-i", "127.0.0.1", "-p", str(a.local_port),
           "-r", str(rate), "-m", str(calls), "-l", str(max(2000, rate * 10)), "-d", "0",
           "-nostdin", "-timeout", "%ds" % (a.step_seconds + 30), "-recv_timeout", "8000",
           "-trace_stat", "-stf", stf, "-fd", "1", "-buff_size", "4194304",
           "-max_socket", "4096", "-pause_msg_ign"]
    c0, t0 = cpu_ticks(a.server_pid), time.time()
    subprocess.run(cmd, cwd=a.workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall, c1 = time.time() - t0, cpu_ticks(a.server_pid)
    ok, fail = last_stat(stf) or (0, calls)
    unfinished = max(0, calls - ok - fail)
    achieved = ok / max(wall - 0.5, a.step_seconds)
    cpu_s = (c1 - c0) / CLK
    r = {"rate": rate, "calls": calls, "ok": ok, "fail": fail, "unfinished": unfinished,
         "achieved_cps": round(achieved, 1),
         "cpu_us_per_call": round(cpu_s * 1e6 / ok, 1) if ok else None}
    r["pass"] = fail == 0 and unfinished == 0 and achieved >= 0.95 * rate
    print(json.dumps(r), flush=True)
    time.sleep(a.pause)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", required=True)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--server-pid", type=int, required=True)
    ap.add_argument("--label", default="")
    ap.add_argument("--start", type=int, default=50)
    ap.add_argument("--factor", type=float, default=1.4)
    ap.add_argument("--max", type=int, default=5000)
    ap.add_argument("--rates", default="", help="blank-separated rates instead of a ramp")
    ap.add_argument("--step-seconds", type=int, default=5)
    ap.add_argument("--pause", type=float, default=2.0)
    ap.add_argument("--sipp-cpus", default="2-5")
    ap.add_argument("--local-port", type=int, default=27101)
    ap.add_argument("--workdir", required=True)
    a = ap.parse_args()
    for part in (a.target.rsplit(":", 1)[0],):
        if not part.startswith("127."):
            sys.exit("loopback only")
    os.makedirs(a.workdir, exist_ok=True)
    a.scenario = os.path.abspath(a.scenario)
    rates = [int(x) for x in a.rates.split()] if a.rates else None
    steps, good, bad, n, r = [], None, None, 0, a.start
    while True:
        if rates is not None:
            if n >= len(rates):
                break
            r = rates[n]
        elif r > a.max:
            break
        n += 1
        s = step(a, r, n)
        steps.append(s)
        if not s["pass"]:
            bad = s
            break
        good = s
        r = int(r * a.factor)
    print("RESULT " + json.dumps({
        "label": a.label, "max_pass_rate": good["rate"] if good else 0,
        "first_fail_rate": bad["rate"] if bad else None,
        # At the highest passing rate: at low rates the idle work of the timers weighs in.
        "cpu_us_per_call": good["cpu_us_per_call"] if good else None}), flush=True)


if __name__ == "__main__":
    main()
