#!/usr/bin/env python3
"""Times /Pattern against Python's re.finditer: every match of "[0-9]+" in a
1 MiB subject (2^17 copies of an 8-byte piece, 131,072 matches), found by one
match call, and the count of matches read from its result. Both sides build
the subject in memory first; a build of the subject alone is timed too and
taken off both. Each program runs --runs times and its best processor time
(user and system) counts. Needs tmv, tmv-asm and tmv-pack in --bin.

    bench/pattern/run.py [--bin build/bin] [--runs 3]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from common import benchrun  # noqa: E402

PIECE = "abcde12 "
COPIES_LOG2 = 17
PATTERN = "[0-9]+"

STUBS = """\
compile: nativeStub native[18, 14, 0], "/void@/Pattern/Pattern(/String)"
match: nativeStub native[18, 14, 2], "/Pattern/Result@/Pattern/match(/String,/int)"
count: nativeStub native[19, 14, 3], "/int@/Pattern/Result/length()"
"""


def tasm(stage):
    """The program: build the subject, then (stage 1) search it; it writes the
    number of matches, or the subject's length."""
    lines = benchrun.tasm_doubled(PIECE, COPIES_LOG2)
    if stage >= 1:
        lines += ["        newObject class[18]", "        assign local[4], r0",
                  "        enterObject local[4]", '        push "%s"' % PATTERN,
                  "        callMethod @compile, 1", "        push local[1]", "        push 0",
                  "        callMethod @match, 2", "        leaveObject",
                  "        assign local[6], r0", "        enterObject local[6]",
                  "        callMethod @count, 0", "        leaveObject",
                  "        assign local[5], r0"]
        lines += benchrun.tasm_write_number("local[5]")
    else:
        lines += benchrun.tasm_write_length("local[1]")
    return benchrun.tasm_text(lines, STUBS)


def python(stage):
    return "\n".join([
        "import re",
        "subject = %r * (1 << %d)" % (PIECE.encode(), COPIES_LOG2),
        "print(sum(1 for _ in re.finditer(%r, subject)))" % PATTERN.encode() if stage >= 1
        else "print(len(subject))"]) + "\n"


def main():
    options = benchrun.parser(__doc__).parse_args()
    ours, theirs = benchrun.staged(options, "pattern", 2, tasm, python)
    subject, ours_count, theirs_count = (benchrun.printed(ours[0]), benchrun.printed(ours[1]),
                                         benchrun.printed(theirs[1]))
    if ours_count != theirs_count:
        benchrun.fail("%s matches here, %s in Python" % (ours_count, theirs_count))
    print("subject: %s bytes; matches: %s" % (subject, ours_count))
    benchrun.net_table(ours, theirs, [(1, "match / finditer")])


if __name__ == "__main__":
    main()
