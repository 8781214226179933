#!/usr/bin/env python3
"""Reads a file of byte strings, one a line in hexadecimal (an empty line is
no bytes), and prints Python's base64.b64encode of each, one a line."""

import base64
import sys

with open(sys.argv[1], encoding="ascii") as source:
    for line in source:
        data = bytes.fromhex(line.strip())
        sys.stdout.write(base64.b64encode(data).decode("ascii") + "\n")
