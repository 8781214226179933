#!/usr/bin/env python3
"""Times a script loop of lock/unlock pairs on each lock class against CPython's
threading.RLock and threading.Lock.

Each program makes one lock object and, with it as this, calls its lock and
unlock natives in a counted loop of N rounds; a second program runs the same
loop empty. CPython runs `lock.acquire(); lock.release()` on an RLock and on a
Lock, and the same loop empty. The cost of one pair is the difference over N;
the table gives each and its ratio to CPython's RLock and Lock (target: ours
at or below CPython's). The best processor time of --runs counts.

    bench/locks/run.py [--bin build/bin] [--runs 3] [--rounds 1000000]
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
        newObject class[{cls}]
        assign local[3], r0
        enterObject local[3]
        callMethod @make, 0
        assign local[1], 0
        countedLoop local[1], {rounds}, loop[2], local[1], loop[1], @done, @ret
{body}        blockContinue
        blockBreak
        blockLoopEnd
        blockReturn
done:   leaveObject
        assign r0, 0
ret:    returnFromMethod
.link
make:   nativeStub native[{cls}, 14, {make}], "/bool@{path}/{name}()"
take:   nativeStub native[{cls}, 14, {take}], "/void@{path}/{takeName}()"
give:   nativeStub native[{cls}, 14, {give}], "/void@{path}/{giveName}()"
"""
BODY = "        callMethod @take, 0\n        callMethod @give, 0\n"

# class number, path, constructor ordinal, take and give ordinals and names
LOCKS = [
    ("ReentrantLock", 61, 3, 0, "lock", 1, "unlock"),
    ("UnreentrantLock", 62, 3, 0, "lock", 1, "unlock"),
    ("ReadWriteLock write", 63, 6, 3, "lockWrite", 4, "unlockWrite"),
    ("ReadWriteLock read", 63, 6, 0, "lockRead", 1, "unlockRead"),
]

PY_BODY = "        lock.acquire()\n        lock.release()"
PY_EMPTY = "        pass"


def main():
    options = benchrun.rounds_parser(__doc__, 1000000).parse_args()
    benchrun.need_tools(options.bin)
    n = options.rounds
    with benchrun.scratch("locks") as work:
        ours = {}
        for label, cls, make, take, take_name, give, give_name in LOCKS:
            path = "/" + label.split()[0]
            full, empty = benchrun.loop_cpu(options, work, "locks_%d_%d" % (cls, take), [
                TASM.format(cls=cls, rounds=n, body=body, path=path, name=path[1:], make=make,
                            take=take, takeName=take_name, give=give, giveName=give_name)
                for body in (BODY, "")])
            ours[label] = benchrun.net_ns(full, empty, n)
        theirs = {}
        for kind in ("RLock", "Lock"):
            setup = "import threading\nlock = threading.%s()" % kind
            full, empty = benchrun.loop_cpu(options, work, "locks_" + kind, [
                benchrun.python_loop(setup, n, body) for body in (PY_BODY, PY_EMPTY)],
                python=True)
            theirs[kind] = benchrun.net_ns(full, empty, n)
    print(f"rounds {n}, processor time, best of {options.runs}, ns per lock/unlock pair")
    print(f"{'':<22} {'ns/pair':>8} {'/RLock':>7} {'/Lock':>7}")
    for label, ns in ours.items():
        print(f"{label:<22} {ns:>8.1f} {ns / theirs['RLock']:>7.2f} {ns / theirs['Lock']:>7.2f}")
    for kind, ns in theirs.items():
        print(f"{'CPython ' + kind:<22} {ns:>8.1f}")
    met = ours["ReentrantLock"] <= theirs["RLock"] and ours["UnreentrantLock"] <= theirs["Lock"]
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
