#!/usr/bin/env python3
"""Times the /_system_ file and console natives against Python 3 doing the same.

write: 4096 writeFile calls of 64 KiB (256 MiB) against os.write; read: 4096
readFile calls of 64 KiB against os.read, on a file of the run's own temporary
folder; console: 10^6 consoleWrite calls of a 13-byte line into a pipe against
sys.stdout.buffer with python3 -u (unbuffered). Each program runs --runs times
and its best time counts: processor time (user + system) of the child, and the
elapsed time beside it. Both sides must report the same byte counts.

    bench/sysio/run.py [--bin build/bin] [--runs 3]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from common import benchrun  # noqa: E402

PROGRAMS = ["write", "read", "console"]


def output_of(name, timing):
    if name == "console":
        return len(timing.result.stdout)
    return int(benchrun.printed(timing))


def main():
    parser = benchrun.parser(__doc__)
    parser.add_argument("--python", default=benchrun.PYTHON)
    options = parser.parse_args()
    benchrun.need_tools(options.bin)
    rows = []
    with benchrun.scratch("sysio") as work:
        for name in PROGRAMS:
            program = benchrun.pack(options.bin, os.path.join(HERE, name + ".tasm"), work, name)
            ours = benchrun.best_of([program], options.runs, cwd=work, check=True)
            peer = benchrun.best_of([options.python, "-u", os.path.join(HERE, name + ".py")],
                                    options.runs, cwd=work, check=True)
            a, b = output_of(name, ours), output_of(name, peer)
            if a != b:
                benchrun.fail(f"{name}: ours gave {a}, Python {b}")
            rows.append((name, ours.cpu, peer.cpu, ours.wall, peer.wall))
    print(f"{'program':<10}{'ours cpu':>10}{'py cpu':>10}{'ratio':>8}"
          f"{'ours wall':>11}{'py wall':>10}{'ratio':>8}")
    for name, oc, pc, ow, pw in rows:
        print(f"{name:<10}{oc:>10.3f}{pc:>10.3f}{oc / pc:>8.2f}{ow:>11.3f}{pw:>10.3f}"
              f"{ow / pw:>8.2f}")


if __name__ == "__main__":
    main()
