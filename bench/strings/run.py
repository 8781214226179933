#!/usr/bin/env python3
"""Times the String natives against Lua 5.4 and Python 3 on the same programs.

Each program NAME has three forms in this folder: NAME.tasm (assembled and packed
onto the runtime of --bin, which must hold tmv, tmv-asm and tmv-pack; nothing is
built here), NAME.lua and NAME.py. All three print their result, and the three
results must agree. Every program runs --runs times and its best processor time
counts; a table of the times and of the ratios ours/Lua and ours/Python follows.

    bench/strings/run.py [--bin build/bin] [--runs 3] [--only indexof,split]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from common import benchrun  # noqa: E402

PROGRAMS = ["indexof", "count", "replace", "split", "upper", "utf16", "format", "parseint",
            "concat"]

if __name__ == "__main__":
    sys.exit(benchrun.compare(HERE, PROGRAMS, __doc__, by_exit=False))
