"""Who wakes whom in a daemon, and what the woken thread then did: reads `perf script` output of
sched_switch, sched_waking and futex entries (raw_syscalls:sys_enter, id 202) with call stacks,
and optionally a uprobe `wake:callback_run` on callback::run (argument fn: the function it
calls). Threads are named by the functions their stacks go through. Prints, per call: sleeps
by thread and by what woke them, futex calls by thread, operation and caller, and for the timer
threads which callbacks each wake-up ran ("nothing" for a wake-up that found no work).

  python3 bench/wakeups.py PERF_SCRIPT_TEXT CALLS DAEMON_COMM [BINARY LOAD_ADDRESS]
"""
import bisect, collections, re, subprocess, sys

ROLES = [("rtp_thread", "media"), ("sip_timer_thread", "SIP timer"), ("run_morlet_sip", "SIP socket"),
         ("ctrl_timer_thread", "control timer"), ("log_writer", "log writer"), ("main_loop", "web"),
         ("housekeeping", "housekeeping")]
HEAD = re.compile(r"^(\S.*?)\s+(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)$")


def parse(path):
    events, cur = [], None
    for line in open(path, errors="replace"):
        if not line.strip():
            if cur: events.append(cur)
            cur = None
        elif not line[0].isspace():
            m = HEAD.match(line.rstrip("\n"))
            if m:
                if cur: events.append(cur)
                cur = dict(comm=m.group(1), tid=int(m.group(2)), ev=m.group(5), arg=m.group(6), stack=[])
        elif cur is not None:
            parts = line.split(None, 1)
            if len(parts) == 2: cur["stack"].append(parts[1].strip())
    if cur: events.append(cur)
    return events


def demangle(events):
    names = sorted({f.split()[0] for e in events for f in e["stack"] if f.startswith("_Z")})
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    table = {a: re.sub(r"\(.*", "", b).replace("(anonymous namespace)::", "")
             for a, b in zip(names, out.split("\n"))}
    for e in events:
        e["stack"] = [table.get(f.split()[0], f) for f in e["stack"]]


def user_frames(stack, n):
    own = [re.sub(r"\s*\(inlined\)", "", f) for f in stack
           if not f.startswith("[unknown]") and "::" in f or f.startswith(("run_", "rtp_", "morlet", "hadrune",
                                                                            "bus_", "sip_", "ctrl_"))]
    return " < ".join(own[:n]) or "-"


def main():
    path, calls, comm = sys.argv[1], float(sys.argv[2]), sys.argv[3][:15]
    events = parse(path)
    demangle(events)
    votes = collections.defaultdict(collections.Counter)
    for e in events:
        if e["comm"] == comm:
            for f in e["stack"]:
                for key, role in ROLES:
                    if key in f: votes[e["tid"]][role] += 1
    role = {t: c.most_common(1)[0][0] for t, c in votes.items()}
    name = lambda tid, fallback: role.get(tid, fallback)
    symbols, base = [], None
    if len(sys.argv) > 5:
        for line in subprocess.run(["nm", "-C", sys.argv[4]], capture_output=True, text=True).stdout.split("\n"):
            p = line.split(None, 2)
            if len(p) == 3 and p[1] in "tTwW": symbols.append((int(p[0], 16), re.sub(r"\(.*", "", p[2])))
        symbols.sort()
        base = int(sys.argv[5], 16)
    addresses = [a for a, _ in symbols]
    sleeps, wakers, futexes, work = (collections.Counter() for _ in range(4))
    woken_by, running = {}, {}
    for e in events:
        if e["ev"] == "sched:sched_waking":
            m = re.search(r"comm=(.*) pid=(\d+)", e["arg"])
            target = int(m.group(2))
            if target in role:
                waker = name(e["tid"], e["comm"].strip())
                woken_by[target] = waker
                wakers[(role[target], waker)] += 1
        elif e["ev"] == "sched:sched_switch":
            m = re.search(r"prev_pid=(\d+).*prev_state=(\S+) ==> next_comm=.* next_pid=(\d+)", e["arg"])
            prev, state, nxt = int(m.group(1)), m.group(2), int(m.group(3))
            if prev in role:
                kind = "preempted" if state.startswith("R") else "sleeps"
                sleeps[(role[prev], kind, user_frames(e["stack"], 2))] += 1
                if kind == "sleeps" and prev in running:
                    waker, ran = running.pop(prev)
                    work[(role[prev], waker, ", ".join(sorted(set(ran))) or "nothing")] += 1
            if nxt in role and nxt not in running:
                running[nxt] = (woken_by.pop(nxt, "?"), [])
        elif e["ev"] == "raw_syscalls:sys_enter" and e["tid"] in role:
            op = int(re.search(r"NR 202 \(\w+, (\w+)", e["arg"]).group(1), 16) & 0x7F
            opname = {0: "wait", 1: "wake", 9: "wait", 10: "wake"}.get(op, str(op))
            futexes[(role[e["tid"]], opname, user_frames(e["stack"], 3))] += 1
        elif e["ev"].endswith("callback_run") and e["tid"] in running and symbols:
            fn = int(re.search(r"fn=0x([0-9a-f]+)", e["arg"]).group(1), 16) - base
            i = bisect.bisect_right(addresses, fn) - 1
            running[e["tid"]][1].append(symbols[i][1] if i >= 0 else hex(fn))

    def show(title, counter):
        print("%s: %.2f a call" % (title, sum(counter.values()) / calls))
        for key, n in counter.most_common(25):
            if n / calls >= 0.02: print("  %6.2f  %s" % (n / calls, " | ".join(key)))
    show("switches (thread, how, where)", sleeps)
    show("wake-ups (thread, woken by)", wakers)
    show("futex calls (thread, operation, caller)", futexes)
    if symbols: show("wake-ups and the callbacks run until the next sleep", work)


main()
