#!/usr/bin/env python3
"""Times /Pattern against Python's re.finditer: every match of "[0-9]+" in a
1 MiB subject (2^17 copies of an 8-byte piece, 131,072 matches), found by one
match call, and the count of matches read from its result. Both sides build
the subject in memory first; a build of the subject alone is timed too and
taken off both. Each program runs --runs times and its best processor time
(user and system) counts. Needs tmv, tmv-asm and tmv-pack in --bin.

    bench/pattern/run.py [--bin build/bin] [--runs 3]
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile

PIECE = "abcde12 "
COPIES_LOG2 = 17
PATTERN = "[0-9]+"

STUBS = """.link
plus: nativeStub native[9, 14, 21], "/String@/String/+(/String)"
plusInt: nativeStub native[9, 14, 15], "/String@/String/+(/int)"
length: nativeStub native[9, 14, 7], "/int@/String/length()"
write: nativeStub native[11, 23, 16], "/long@/_system_/consoleWrite#C(/String)"
compile: nativeStub native[18, 14, 0], "/void@/Pattern/Pattern(/String)"
match: nativeStub native[18, 14, 2], "/Pattern/Result@/Pattern/match(/String,/int)"
count: nativeStub native[19, 14, 3], "/int@/Pattern/Result/length()"
"""


def tasm(stage):
    """The program: build the subject, then (stage 1) search it; it writes the
    number of matches, or the subject's length."""
    lines = ["        callProgramEntry @main", "        endOfCode", ".code",
             "main:   growFrame 8",
             '        assign local[1], "%s"' % PIECE,
             "        assign local[2], 0",
             "        countedLoop local[2], %d, loop[2], local[2], loop[1], @built, @ret"
             % COPIES_LOG2,
             "        enterObject local[1]", "        push local[1]",
             "        callMethod @plus, 1", "        leaveObject", "        assign local[1], r0",
             "        blockContinue", "        blockBreak", "        blockLoopEnd",
             "        blockReturn",
             "built:"]
    if stage >= 1:
        lines += ["        newObject class[18]", "        assign local[4], r0",
                  "        enterObject local[4]", '        push "%s"' % PATTERN,
                  "        callMethod @compile, 1", "        push local[1]", "        push 0",
                  "        callMethod @match, 2", "        leaveObject",
                  "        assign local[6], r0", "        enterObject local[6]",
                  "        callMethod @count, 0", "        leaveObject",
                  "        assign local[5], r0"]
    else:
        lines += ["        enterObject local[1]", "        callMethod @length, 0",
                  "        leaveObject", "        assign local[5], r0"]
    lines += ['        enterObject ""', "        push local[5]", "        callMethod @plusInt, 1",
              "        leaveObject", "        enterObject r0", '        push "\\n"',
              "        callMethod @plus, 1", "        leaveObject", "        push r0",
              "        callMethod @write, 1", "        assign r0, 0",
              "ret:    returnFromMethod"]
    return "\n".join(lines) + "\n" + STUBS


def python(stage):
    return "\n".join([
        "import re",
        "subject = %r * (1 << %d)" % (PIECE.encode(), COPIES_LOG2),
        "print(sum(1 for _ in re.finditer(%r, subject)))" % PATTERN.encode() if stage >= 1
        else "print(len(subject))"]) + "\n"


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def best_of(command, runs):
    best = None
    for _ in range(runs):
        start = cpu_of_children()
        result = subprocess.run(command, capture_output=True)
        seconds = cpu_of_children() - start
        if result.returncode != 0:
            sys.exit("run.py: %s failed: %s" % (command[0], result.stderr.decode()[-500:]))
        best = seconds if best is None else min(best, seconds)
    return best, result.stdout.decode().strip()


def build(bin_dir, work, name, source):
    path = os.path.join(work, name)
    with open(path + ".tasm", "w") as out:
        out.write(source)
    for command in ([os.path.join(bin_dir, "tmv-asm"), path + ".tasm", "-o", path + ".xb"],
                    [os.path.join(bin_dir, "tmv-pack"), path + ".xb", "-o", path, "--runtime",
                     os.path.join(bin_dir, "tmv")]):
        result = subprocess.run(command, capture_output=True)
        if result.returncode != 0:
            sys.exit("run.py: %s" % (result.stdout + result.stderr).decode())
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tmv_bench_pattern_") as work:
        ours, theirs = [], []
        for stage in range(2):
            program = build(args.bin, work, "pattern%d" % stage, tasm(stage))
            script = os.path.join(work, "pattern%d.py" % stage)
            with open(script, "w") as out:
                out.write(python(stage))
            ours.append(best_of([program], args.runs))
            theirs.append(best_of([sys.executable, script], args.runs))
    if ours[1][1] != theirs[1][1]:
        sys.exit("run.py: %s matches here, %s in Python" % (ours[1][1], theirs[1][1]))
    print("subject: %s bytes; matches: %s" % (ours[0][1], ours[1][1]))
    a = ours[1][0] - ours[0][0]
    b = theirs[1][0] - theirs[0][0]
    print("%-22s %10s %12s %7s" % ("", "tmv s", "Python s", "ratio"))
    print("%-22s %10.3f %12.3f %7.2f" % ("match / finditer", a, b, a / b if b > 0 else float("nan")))


if __name__ == "__main__":
    main()
