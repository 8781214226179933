#!/usr/bin/env python3
"""Checks the runtime's JSON parser and printers against Python's json module.

The folder holds, for each corpus file NAME, NAME.source (the file itself),
NAME.tree (the tree the runtime parsed, one token a line), NAME.compact and
NAME.formatted (the runtime's two printed texts). For every file:
- the runtime's tree equals Python's value (objects as ordered pairs, duplicate
  keys kept; strings as UTF-8 bytes; numbers exactly as doubles);
- Python reads both printed texts back to that value, each number within what
  its printed form keeps: exact for integers ("%d", "%.0f"), 5e-7 absolute plus
  one ulp for "%f", 5e-7 relative plus one ulp for "%e".
Files whose difference is by design are named on the command line after the
folder as NAME=reason; they are skipped, and each must exist. Prints every
mismatch and exits 1 when there is one.

Tree tokens: "A n" (array of n), "O n" (object of n members, each "K hex" and a
value), "S hex" (string bytes), "N hexfloat", "T", "F", "Z" (null).
"""

import json
import math
import os
import sys


def read_tree(lines):
    token = next(lines).rstrip("\n")
    kind, _, rest = token.partition(" ")
    if kind == "A":
        return [read_tree(lines) for _ in range(int(rest))]
    if kind == "O":
        members = []
        for _ in range(int(rest)):
            key = next(lines).rstrip("\n")
            assert key.startswith("K"), token
            members.append((bytes.fromhex(key[2:]), read_tree(lines)))
        return ("object", members)
    if kind == "S":
        return bytes.fromhex(rest)
    if kind == "N":
        return float.fromhex(rest)
    return {"T": True, "F": False, "Z": None}[kind]


class Printed(float):
    """A number read from a printed text, with the form it was printed in:
    "e" for "%e", "f" for "%f"."""

    def __new__(cls, text):
        number = super().__new__(cls, text)
        number.form = "e" if ("e" in text or "E" in text) else "f"
        return number


def python_value(value):
    """Python's parsed value in the tree's shapes."""
    if isinstance(value, Printed):
        return value
    if isinstance(value, list):
        return [python_value(v) for v in value]
    if isinstance(value, tuple):
        return ("object", [(k.encode("utf-8", "surrogatepass"), python_value(v))
                           for k, v in value[1]])
    if isinstance(value, str):
        return value.encode("utf-8", "surrogatepass")
    if isinstance(value, bool) or value is None:
        return value
    return float(value)


def load(text, printed=False):
    hooks = {"parse_float": Printed} if printed else {}
    return python_value(json.loads(text, object_pairs_hook=lambda pairs: ("object", pairs),
                                   **hooks))


def numbers_close(printed, expected):
    """Whether the number Python read from printed text is what the runtime's
    printing of expected may give."""
    if printed == expected:
        return True
    form = getattr(printed, "form", None)
    if form == "f":
        return abs(printed - expected) <= 5e-7 + math.ulp(expected)
    if form == "e":
        return abs(printed - expected) <= 5e-7 * abs(expected) + math.ulp(expected)
    return False


def compare(got, want, path, problems, tolerant=False):
    if isinstance(want, float) and not isinstance(want, bool):
        ok = isinstance(got, float) and (got == want or (tolerant and numbers_close(got, want)))
        if not ok:
            problems.append("%s: number %r, expected %r" % (path, got, want))
        return
    if isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            problems.append("%s: array %r, expected %r" % (path, got, want))
            return
        for i, (g, w) in enumerate(zip(got, want)):
            compare(g, w, "%s[%d]" % (path, i), problems, tolerant)
        return
    if isinstance(want, tuple):
        if not isinstance(got, tuple) or len(got[1]) != len(want[1]):
            problems.append("%s: object %r, expected %r" % (path, got, want))
            return
        for (gk, gv), (wk, wv) in zip(got[1], want[1]):
            if gk != wk:
                problems.append("%s: key %r, expected %r" % (path, gk, wk))
            compare(gv, wv, "%s.%r" % (path, wk), problems, tolerant)
        return
    if got != want or type(got) is not type(want):
        problems.append("%s: %r, expected %r" % (path, got, want))


def main():
    folder = sys.argv[1]
    listed = dict(arg.split("=", 1) for arg in sys.argv[2:])
    names = sorted(f[:-len(".source")] for f in os.listdir(folder) if f.endswith(".source"))
    problems = []
    for name in listed:
        if name not in names:
            problems.append("%s: listed but not in the corpus" % name)
    for name in names:
        if name in listed:
            continue
        base = os.path.join(folder, name)
        with open(base + ".source", "rb") as f:
            source = f.read()
        want = load(source.decode("utf-8", "surrogateescape"))
        with open(base + ".tree", encoding="ascii") as f:
            got = read_tree(iter(f.readlines()))
        compare(got, want, name + " tree", problems)
        for form in ("compact", "formatted"):
            with open(base + "." + form, "rb") as f:
                text = f.read().decode("utf-8", "surrogateescape")
            try:
                again = load(text, printed=True)
            except ValueError as error:
                problems.append("%s %s: Python refuses %r: %s" % (name, form, text, error))
                continue
            compare(again, want, "%s %s" % (name, form), problems, tolerant=True)
    for problem in problems:
        print(problem)
    print("%d files, %d listed, %d problems" % (len(names), len(listed), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
