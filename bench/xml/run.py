#!/usr/bin/env python3
"""Times /XDomNode against Python's xml.etree.ElementTree on one 20 MiB document:
parsing alone, and parsing followed by a print on one line (toString(false),
ElementTree.tostring). Both sides build the same text in memory first (2^18
copies of one element inside a root). Each program runs --runs times and its
best processor time (user and system) counts; a build of the text alone is timed
too and taken off both. Needs tmv, tmv-asm and tmv-pack in --bin.

    bench/xml/run.py [--bin build/bin] [--runs 3]
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile

ITEM = "<item id=\"7\" name=\"n&amp;m\">some text &lt; here<sub k='v'>x</sub>tail</item>"
COPIES_LOG2 = 18

STUBS = """.link
plus: nativeStub native[9, 14, 21], "/String@/String/+(/String)"
plusInt: nativeStub native[9, 14, 15], "/String@/String/+(/int)"
length: nativeStub native[9, 14, 7], "/int@/String/length()"
write: nativeStub native[11, 23, 16], "/long@/_system_/consoleWrite#C(/String)"
parse: nativeStub native[56, 14, 1], "/XDomNode/XDomNode(/String)"
print: nativeStub native[56, 14, 13], "/String@/XDomNode/toString(/bool)"
"""


def tasm(stage):
    """The program: build the text, then parse it (stage >= 1) and print it
    (stage 2); it writes the length of what it has last."""
    item = ITEM.replace('"', '\\"')
    lines = ["        callProgramEntry @main", "        endOfCode", ".code",
             "main:   growFrame 8",
             '        assign local[1], "%s"' % item,
             "        assign local[2], 0",
             "        countedLoop local[2], %d, loop[2], local[2], loop[1], @built, @ret"
             % COPIES_LOG2,
             "        enterObject local[1]", "        push local[1]",
             "        callMethod @plus, 1", "        leaveObject", "        assign local[1], r0",
             "        blockContinue", "        blockBreak", "        blockLoopEnd",
             "        blockReturn",
             "built:",
             '        enterObject "<root>"', "        push local[1]",
             "        callMethod @plus, 1", "        leaveObject",
             "        enterObject r0", '        push "</root>"', "        callMethod @plus, 1",
             "        leaveObject", "        assign local[3], r0"]
    if stage >= 1:
        lines += ["        newObject class[56]", "        assign local[4], r0",
                  "        enterObject local[4]", "        push local[3]",
                  "        callMethod @parse, 1", "        leaveObject"]
    if stage >= 2:
        lines += ["        enterObject local[4]", "        push false",
                  "        callMethod @print, 1", "        leaveObject",
                  "        assign local[3], r0"]
    lines += ["        enterObject local[3]", "        callMethod @length, 0",
              "        leaveObject", "        assign local[5], r0",
              '        enterObject ""', "        push local[5]", "        callMethod @plusInt, 1",
              "        leaveObject", "        enterObject r0", '        push "\\n"',
              "        callMethod @plus, 1", "        leaveObject", "        push r0",
              "        callMethod @write, 1", "        assign r0, 0",
              "ret:    returnFromMethod"]
    return "\n".join(lines) + "\n" + STUBS


def python(stage):
    return "\n".join([
        "import xml.etree.ElementTree as ET",
        "text = '<root>' + %r * (1 << %d) + '</root>'" % (ITEM, COPIES_LOG2),
        "out = text",
        "tree = ET.fromstring(text)" if stage >= 1 else "",
        "out = ET.tostring(tree)" if stage >= 2 else "",
        "print(len(out))"]) + "\n"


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
    with tempfile.TemporaryDirectory(prefix="tmv_bench_xml_") as work:
        ours, theirs = [], []
        for stage in range(3):
            program = build(args.bin, work, "xml%d" % stage, tasm(stage))
            script = os.path.join(work, "xml%d.py" % stage)
            with open(script, "w") as out:
                out.write(python(stage))
            ours.append(best_of([program], args.runs))
            theirs.append(best_of([sys.executable, script], args.runs))
    size = ours[0][1]
    print("document: %s bytes; printed: ours %s, ElementTree %s bytes" %
          (size, ours[2][1], theirs[2][1]))
    print("%-22s %10s %12s %7s" % ("", "tmv s", "Python s", "ratio"))
    for stage, name in ((1, "parse"), (2, "parse + toString")):
        a = ours[stage][0] - ours[0][0]
        b = theirs[stage][0] - theirs[0][0]
        print("%-22s %10.3f %12.3f %7.2f" % (name, a, b, a / b if b > 0 else float("nan")))


if __name__ == "__main__":
    main()
