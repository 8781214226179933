#!/usr/bin/env python3
"""Times an uncontended synchronized block against CPython's `with RLock()`.

The program enters and leaves one object's monitor (opcodes 20 and 27) in a
counted loop of N rounds; a second program runs the same loop empty. CPython
runs `with lock: pass` on a threading.RLock, and the same loop empty. The cost of
one block is the difference over N, for both; the table gives both and their
ratio (target: ours below CPython's). The best processor time of --runs counts.

    bench/sync/run.py [--bin build/bin] [--runs 3] [--rounds 20000000]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from common import benchrun  # noqa: E402

TASM = """        callProgramEntry @main
        endOfCode
.code
main:   growFrame 4
        newObject class[28]
        assign local[3], r0
        assign local[1], 0
        countedLoop local[1], {rounds}, loop[2], local[1], loop[1], @done, @ret
{body}        blockContinue
        blockBreak
        blockLoopEnd
        blockReturn
done:   assign r0, 0
ret:    returnFromMethod
"""
BODY = "        monitorEnter local[3]\n        monitorExit\n"

PY_BODY = "        with lock:\n            pass"
PY_EMPTY = "        pass"


def main():
    options = benchrun.rounds_parser(__doc__, 20000000).parse_args()
    benchrun.need_tools(options.bin)
    n = options.rounds
    with benchrun.scratch("sync") as work:
        times = {}
        times["ours_block"], times["ours_empty"] = benchrun.loop_cpu(
            options, work, "sync", [TASM.format(rounds=n, body=body) for body in (BODY, "")])
        times["py_block"], times["py_empty"] = benchrun.loop_cpu(options, work, "sync", [
            benchrun.python_loop("import threading\nlock = threading.RLock()", n, body)
            for body in (PY_BODY, PY_EMPTY)], python=True)
    ours = benchrun.net_ns(times["ours_block"], times["ours_empty"], n)
    theirs = benchrun.net_ns(times["py_block"], times["py_empty"], n)
    print(f"rounds {n}, processor time, best of {options.runs}")
    print(f"{'':<10} {'block s':>9} {'empty s':>9} {'ns/block':>9}")
    print(f"{'ours':<10} {times['ours_block']:>9.3f} {times['ours_empty']:>9.3f} {ours:>9.1f}")
    print(f"{'CPython':<10} {times['py_block']:>9.3f} {times['py_empty']:>9.3f} {theirs:>9.1f}")
    print(f"ours/CPython {ours / theirs:.2f}")
    return 0 if ours < theirs else 1


if __name__ == "__main__":
    sys.exit(main())
