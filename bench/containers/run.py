#!/usr/bin/env python3
"""Times the container natives in scripts against Lua 5.4 and Python 3.

Each program NAME has NAME.tasm, NAME.lua and NAME.py here, and NAME_base.tasm,
the same loops with /Vector/size in place of every container native, so that the
container share of a run (its time minus its baseline's) can be set against the
peers' whole programs. The packed program ends with the low bits of its result
as its exit code, which must match the peers' printed result. The best of
--runs processor times counts, as in bench/interp/run.py.

    bench/containers/run.py [--bin build/bin] [--runs 3] [--only vector,map]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from common import benchrun  # noqa: E402

PROGRAMS = ["vector", "list", "map", "strmap"]


def main():
    options = benchrun.peer_parser(__doc__).parse_args()
    benchrun.need_tools(options.bin)
    benchrun.need_command(options.lua)
    names = benchrun.chosen(options.only, PROGRAMS)

    rows = []
    failed = False
    with benchrun.scratch("containers") as work:
        for name in names:
            program = benchrun.pack(options.bin, os.path.join(HERE, name + ".tasm"), work, name)
            baseline = benchrun.pack(options.bin, os.path.join(HERE, name + "_base.tasm"), work,
                                     name + "_base")
            base = benchrun.best_of([baseline], options.runs).cpu
            times = benchrun.against_peers(HERE, name, program, options, by_exit=True)
            failed = failed or times.check != "ok"
            share = max(times.ours - base, 0.0)
            rows.append((name, times.ours, base, share, times.lua, times.python, times.check))
            print(f"{name}: ours {times.ours:.3f} s (baseline {base:.3f} s), Lua {times.lua:.3f} s, "
                  f"Python {times.python:.3f} s ({times.check})", flush=True)

    print()
    print("processor seconds, best of", options.runs, "; share = ours - baseline")
    print(f"{'program':<8} {'ours s':>8} {'base s':>8} {'share s':>8} {'Lua s':>8} "
          f"{'Python s':>9} {'share/Lua':>10} {'share/Py':>9}  result")
    for name, ours, base, share, lua, py, check in rows:
        print(f"{name:<8} {ours:>8.3f} {base:>8.3f} {share:>8.3f} {lua:>8.3f} {py:>9.3f} "
              f"{share / lua:>10.2f} {share / py:>9.2f}  {check}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
