#!/usr/bin/env python3
"""Times the JSON node library against RapidJSON and Python's json module.

Writes two documents into a temporary folder: records.json (about 3 MiB of
records of strings, ints, doubles, bools, nulls and nested arrays) and
doubles.json (a 1 MiB array of doubles), both from a seeded generator. The
json benchmark of --bin (Google Benchmark) times our parse, compact print and
formatted print and RapidJSON's Document::Parse, Writer and PrettyWriter on
them; Python's json.loads, json.dumps and json.dumps(indent="\\t") are timed
here, best of --runs. One table of times and ratios follows.

    bench/json/run.py [--bin build/bin] [--runs 5]
"""

import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from common import benchrun  # noqa: E402

WORDS = ["alpha", "beta", "gamma", "delta", "caf\u00e9", "\u65e5\u672c", "tab\there",
         "quote\"d", "line\nbreak", "x" * 40]


def records(size):
    rng = random.Random(26)
    out, total, n = [], 2, 0
    while total < size:
        record = {
            "id": n,
            "name": rng.choice(WORDS) + str(rng.randrange(1000)),
            "score": round(rng.uniform(-1000, 1000), 6),
            "ratio": rng.random(),
            "active": rng.random() < 0.5,
            "parent": None,
            "tags": [rng.choice(WORDS) for _ in range(rng.randrange(4))],
            "matrix": [[rng.randrange(-100, 100) for _ in range(3)] for _ in range(2)],
            "big": rng.randrange(1 << 40),
        }
        text = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
        out.append(text)
        total += len(text.encode("utf-8")) + 1
        n += 1
    return "[" + ",".join(out) + "]"


def doubles(size):
    rng = random.Random(27)
    out, total = [], 2
    while total < size:
        text = repr(rng.uniform(-1e6, 1e6))
        out.append(text)
        total += len(text) + 1
    return "[" + ",".join(out) + "]"


def python_times(text, runs):
    def best(work):
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            work()
            times.append(time.perf_counter() - start)
        return min(times) * 1000
    value = json.loads(text)
    return {"parse": best(lambda: json.loads(text)),
            "compact": best(lambda: json.dumps(value, ensure_ascii=False,
                                               separators=(",", ":"))),
            "formatted": best(lambda: json.dumps(value, ensure_ascii=False, indent="\t"))}


def main():
    args = benchrun.parser(__doc__, runs=5, holds="the json benchmark").parse_args()
    benchrun.need_tools(args.bin, ["json"])
    docs = {0: ("records.json", records(3 << 20)), 1: ("doubles.json", doubles(1 << 20))}
    with benchrun.scratch("json") as work:
        for name, text in docs.values():
            with open(os.path.join(work, name), "w", encoding="utf-8") as out:
                out.write(text)
        env = dict(os.environ, TMV_JSON_BENCH_DIR=work)
        rows = benchrun.medians(args.bin, "json", args.runs, env)
    native = {}
    for row in rows:
        name, arg = row["run_name"].split("/")[:2]
        native[(name, int(arg))] = row["real_time"]
    print("%-24s %10s %10s %10s %9s %9s" % ("", "ours ms", "Rapid ms", "Python ms",
                                           "ours/Rapid", "ours/Py"))
    for arg, (name, text) in docs.items():
        py = python_times(text, args.runs)
        print("%s (%.2f MiB)" % (name, len(text.encode("utf-8")) / (1 << 20)))
        for op, ours, rapid in (("parse", "OursParse", "RapidParse"),
                                ("compact", "OursCompact", "RapidCompact"),
                                ("formatted", "OursFormatted", "RapidFormatted")):
            a, b, c = native[(ours, arg)], native[(rapid, arg)], py[op]
            print("  %-22s %10.2f %10.2f %10.2f %9.2f %9.2f" % (op, a, b, c, a / b, a / c))


if __name__ == "__main__":
    main()
