#!/usr/bin/env python3
"""Medians of the rounds that bench/runs.sh stored: reads its JSON lines (one per side, round
and result label) and prints one "MEDIAN {json}" line per side and label, each number the
median over the rounds (lists and text are kept from the rounds as lists), with the load
averages seen. Importable: medians(path) returns the same as a dict keyed by (side, label)."""
import json, statistics, sys


def medians(path):
    groups = {}
    with open(path) as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                groups.setdefault((r.get("side"), r.get("label", "")), []).append(r)
    out = {}
    for key, rows in groups.items():
        m = {"side": key[0], "label": key[1], "runs": len(rows),
             "loads": [r.get("load") for r in rows]}
        names = []
        for r in rows:
            names += [k for k in r if k not in names and k not in m and k != "run"]
        for k in names:
            values = [r.get(k) for r in rows]
            present = [v for v in values if v is not None]
            numbers = [v for v in present
                       if isinstance(v, (int, float)) and not isinstance(v, bool)]
            if numbers and len(numbers) == len(present):
                # A round without the figure (its server passed no step) does not count.
                m[k] = statistics.median(numbers)
                m[k + "_runs"] = numbers
            elif not present:
                m[k] = None
            elif k != "load":
                m[k] = values
        out[key] = m
    return out


def ratio(ours, theirs, higher_is_better):
    """'N times faster' or 'N times slower' (ours against theirs), one direction everywhere."""
    numbers = all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (ours, theirs))
    if not numbers or not ours or not theirs:
        return "no figure"
    better = ours >= theirs if higher_is_better else ours <= theirs
    return "%.2f times %s" % (max(ours, theirs) / min(ours, theirs),
                              "better" if better else "worse")


if __name__ == "__main__":
    for m in medians(sys.argv[1]).values():
        print("MEDIAN " + json.dumps(m))
