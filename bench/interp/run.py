#!/usr/bin/env python3
"""Times the interpreter against Lua 5.4 and Python 3 on the same programs.

Each program NAME has three forms in this folder: NAME.tasm (assembled and packed
onto the runtime of --bin, which must hold tmv, tmv-asm and tmv-pack; nothing is
built here), NAME.lua and NAME.py. The peers print their result; the packed
program ends with it as its exit code, so the exit code must equal the low eight
bits of the peers' result, and the peers must agree with each other. Every
program runs --runs times and its best processor time counts; a table of the
times and of the ratios ours/Lua and ours/Python follows.

    bench/interp/run.py [--bin build/bin] [--runs 3] [--only fib,loop]

With --debugger the programs run with a debugger connected and no breakpoint,
beside the plain run and Lua 5.4 under a line hook (see debugger.py).
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from common import benchrun  # noqa: E402

PROGRAMS = ["fib", "loop", "array", "method", "strings", "exceptions"]

if __name__ == "__main__":
    if "--debugger" in sys.argv[1:]:
        sys.path.insert(0, HERE)
        import debugger  # noqa: E402

        sys.exit(debugger.main([a for a in sys.argv[1:] if a != "--debugger"], PROGRAMS, __doc__))
    sys.exit(benchrun.compare(HERE, PROGRAMS, __doc__, by_exit=True))
