#!/usr/bin/env python3
"""Reads a file of cases, one a line: a pattern and a subject in hexadecimal,
separated by a blank (an empty field is no bytes). Prints, one line a case,
every match of re.finditer on the bytes: each match as its group spans
"start:end" joined by commas (-1:-1 for a group that took no part), the
matches separated by blanks; "-" when there is no match."""

import re
import sys

with open(sys.argv[1], encoding="ascii") as source:
    for line in source:
        fields = line.rstrip("\n").split(" ")
        pattern = bytes.fromhex(fields[0])
        subject = bytes.fromhex(fields[1]) if len(fields) > 1 else b""
        compiled = re.compile(pattern)
        matches = []
        for m in compiled.finditer(subject):
            spans = [m.span(g) for g in range(compiled.groups + 1)]
            matches.append(",".join("%d:%d" % span for span in spans))
        sys.stdout.write((" ".join(matches) if matches else "-") + "\n")
