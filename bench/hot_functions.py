#!/usr/bin/env python3
"""The daemon's functions that a basic call, a trunk call and a registration run, hottest
first, for the release link to place together (cmake/hot_functions.txt, read by lld's
--symbol-ordering-file).

    KEEP=/calls CACHE_SIM=1 LL=524288,8,64 RATE=1 COUNT=40 WARM=15 SKIP_KAMAILIO=1 \\
      bench/call_callgrind.sh
    KEEP=/registrations SKIP_KAMAILIO=1 bench/register_callgrind.sh
    KEEP=/trunk HARNESS=1 SKIP_KAMAILIO=1 bench/call_callgrind.sh
    bench/hot_functions.py build/release/velmora /calls /registrations --then /trunk \\
      > cmake/hot_functions.txt

Of a call run it reads the second dump of every thread but the busiest (the media thread, whose
loop is small and stays warm by itself); of a registration run its one counted dump. Each run
weighs the same: a function's share of its run's instructions, summed over the runs, orders
the list; the runs after --then add, after all of that, only what the first runs did not run.
Each function is written as the binary's symbol names for it (a constructor or destructor has
several). A name the binary no longer has is passed over by the link, so a list made some
changes ago still places what it names; one made again places the new functions too."""
import collections, glob, os, re, subprocess, sys


def thread_instructions(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:"):
                return int(line.split()[1])
    return 0


def symbols(binary):
    """Demangled name -> the binary's text symbols of that name."""
    def names(demangle):
        args = ["nm", "--defined-only"] + (["-C"] if demangle else []) + [binary]
        out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
        rows = []
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3:
                rows.append((parts[1], parts[2]))
        return rows
    table = collections.defaultdict(list)
    for (kind, mangled), (_, demangled) in zip(names(False), names(True)):
        if kind in "tTwW":
            table[demangled].append(mangled)
    return table


def run_dumps(folder):
    """The dumps of one run's counted work: a call run's per-thread second dumps without the
    media thread, or a registration run's one dump."""
    calls = glob.glob(os.path.join(folder, "ours.*.2-*"))
    if calls:
        media = max(calls, key=thread_instructions)
        return [dump for dump in calls if dump != media]
    return glob.glob(os.path.join(folder, "ours.*.1"))


def run_cost(dumps):
    cost = collections.Counter()
    line_form = re.compile(r"^\s*([\d,]+)\s.*?\?\?\?:(.*) \[/[^\]]*\]$")
    for dump in dumps:
        out = subprocess.run(["callgrind_annotate", "--show-percs=no", "--threshold=100", dump],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            m = line_form.match(line)
            if not m:
                continue
            name = re.sub(r"'\d+$", "", m.group(2).strip())  # a recursion's cycle mark
            cost[name] += int(m.group(1).replace(",", ""))
    return cost


def shares(folders):
    """Each function's share of its run's instructions, summed over the runs."""
    share = collections.Counter()
    for folder in folders:
        dumps = run_dumps(folder)
        if not dumps:
            sys.exit("no callgrind dumps in " + folder)
        cost = run_cost(dumps)
        total = sum(cost.values()) or 1
        for name, instructions in cost.items():
            share[name] += instructions / total
    return share


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[1] == "--then":
        sys.exit("usage: hot_functions.py <velmora binary> <callgrind dir>... "
                 "[--then <callgrind dir>...]")
    binary, rest = args[0], args[1:]
    cut = rest.index("--then") if "--then" in rest else len(rest)
    first, then = rest[:cut], rest[cut + 1:]
    table = symbols(binary)
    written = set()
    # The runs after --then add only what the first ones did not run, after all of it: the
    # paths of the first runs keep their places, and what only the later ones run is placed
    # beside them instead of in the rest of the code.
    for share in (shares(first), shares(then)):
        for name, _ in share.most_common():
            for mangled in table.get(name, []):
                if mangled not in written:
                    print(mangled)
                    written.add(mangled)


if __name__ == "__main__":
    main()
