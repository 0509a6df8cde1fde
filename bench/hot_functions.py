#!/usr/bin/env python3
"""The daemon's functions that a basic call runs, hottest first, for the release link to place
together (cmake/hot_functions.txt, read by lld's --symbol-ordering-file).

    KEEP=/dir CACHE_SIM=1 LL=524288,8,64 RATE=1 COUNT=40 WARM=15 SKIP_KAMAILIO=1 \\
      bench/call_callgrind.sh
    bench/hot_functions.py /dir build/release/velmora > cmake/hot_functions.txt

Reads the second dump of every thread but the busiest (the media thread, whose loop is small
and stays warm by itself): the functions with the calls' own instructions, ordered by those
instructions, each written as the binary's symbol names for it (a constructor or destructor
has several). A name the binary no longer has is passed over by the link, so a list made some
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


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: hot_functions.py <callgrind dir> <velmora binary>")
    folder, binary = sys.argv[1], sys.argv[2]
    dumps = glob.glob(os.path.join(folder, "ours.*.2-*"))
    if not dumps:
        sys.exit("no callgrind dumps in " + folder)
    media = max(dumps, key=thread_instructions)
    cost = collections.Counter()
    line_form = re.compile(r"^\s*([\d,]+)\s.*?\?\?\?:(.*) \[/[^\]]*\]$")
    for dump in dumps:
        if dump == media:
            continue
        out = subprocess.run(["callgrind_annotate", "--show-percs=no", "--threshold=100", dump],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            m = line_form.match(line)
            if not m:
                continue
            name = re.sub(r"'\d+$", "", m.group(2).strip())  # a recursion's cycle mark
            cost[name] += int(m.group(1).replace(",", ""))
    table = symbols(binary)
    written = set()
    for name, _ in cost.most_common():
        for mangled in table.get(name, []):
            if mangled not in written:
                print(mangled)
                written.add(mangled)


if __name__ == "__main__":
    main()
