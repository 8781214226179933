#!/usr/bin/env python3
"""Times /XDomNode against Python's xml.etree.ElementTree on one 20 MiB document:
parsing alone, and parsing followed by a print on one line (toString(false),
ElementTree.tostring). Both sides build the same text in memory first (2^18
copies of one element inside a root). Each program runs --runs times and its
best processor time (user and system) counts; a build of the text alone is timed
too and taken off both. Needs tmv, tmv-asm and tmv-pack in --bin.

    bench/xml/run.py [--bin build/bin] [--runs 3]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from common import benchrun  # noqa: E402

ITEM = "<item id=\"7\" name=\"n&amp;m\">some text &lt; here<sub k='v'>x</sub>tail</item>"
COPIES_LOG2 = 18

STUBS = """\
parse: nativeStub native[56, 14, 1], "/XDomNode/XDomNode(/String)"
print: nativeStub native[56, 14, 13], "/String@/XDomNode/toString(/bool)"
"""


def tasm(stage):
    """The program: build the text, then parse it (stage >= 1) and print it
    (stage 2); it writes the length of what it has last."""
    lines = benchrun.tasm_doubled(ITEM, COPIES_LOG2)
    lines += ['        enterObject "<root>"', "        push local[1]",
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
    lines += benchrun.tasm_write_length("local[3]")
    return benchrun.tasm_text(lines, STUBS)


def python(stage):
    return "\n".join([
        "import xml.etree.ElementTree as ET",
        "text = '<root>' + %r * (1 << %d) + '</root>'" % (ITEM, COPIES_LOG2),
        "out = text",
        "tree = ET.fromstring(text)" if stage >= 1 else "",
        "out = ET.tostring(tree)" if stage >= 2 else "",
        "print(len(out))"]) + "\n"


def main():
    options = benchrun.parser(__doc__).parse_args()
    ours, theirs = benchrun.staged(options, "xml", 3, tasm, python)
    print("document: %s bytes; printed: ours %s, ElementTree %s bytes" %
          (benchrun.printed(ours[0]), benchrun.printed(ours[2]), benchrun.printed(theirs[2])))
    benchrun.net_table(ours, theirs, [(1, "parse"), (2, "parse + toString")])


if __name__ == "__main__":
    main()
