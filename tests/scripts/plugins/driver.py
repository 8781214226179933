#!/usr/bin/env python3
"""Plug-in programs: each tests/scripts/plugins/*.tasm.in names the test plug-ins
by path, so it is written with the paths filled in, assembled, packed and run in a
folder of its own. Its standard output must be exactly the lines listed below, its
exit code 0, and its standard error free of the plug-ins' failure lines (each
failed check names its interface slot there).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "support"))
from driver_support import PackError, pack, report  # noqa: E402

PROGRAMS = {
    "envtest": [
        "envtest A main 1",
        "caught: abc",
        "envtest B main 1",
        "main done",
        "envtest B exit 1",
        "envtest A exit 1",
        "plug-in thread: invoked 42, 0 failures",
    ],
    "misbehave": [
        "refused: invoke: the entry is no method the interpreter can run",
        "refused: invoke: argument count out of range",
        "refused: invoke: argument count out of range",
        "refused: invoke: the entry is no method the interpreter can run",
        "refused: invoke: the entry is no method the interpreter can run",
        "misbehave done",
        "misbehave exit",
    ],
    "libraries": [
        "envtest A main 1",
        "envtest A main 2",
        "envtest A main 3",
        "envtest B main 1",
        "pings: 8",
        "misbehave exit",
        "envtest A exit 3",
        "FirstA: Unable to locate method",
        "the others still bound",
        "envtest A main 3",
        "FirstA bound",
        "load refused",
        "free refused: object has no library",
        "free refused: library is not loaded",
        "load refused",
        "envtest A main 4",
        "race loaded once",
        "envtest A exit 4",
        "envtest A exit 3",
        "envtest B exit 1",
        "envtest A exit 2",
        "envtest A exit 1",
    ],
}

FAILURE_MARKS = ("envtest A:", "envtest B:", "envtest N:", "misbehave:", "ThreadSanitizer",
                 "AddressSanitizer", "runtime error")


def build(options, folder, name):
    with open(os.path.join(HERE, name + ".tasm.in"), encoding="utf-8") as source:
        text = source.read()
    for key, value in (("envtestA", options.envtest_a), ("envtestB", options.envtest_b),
                       ("nomain", options.nomain), ("misbehave", options.misbehave),
                       ("missing", os.path.join(folder, "no-such-library.so"))):
        text = text.replace("{%s}" % key, os.path.abspath(value))
    try:
        return pack(options.bin, folder, name, text), None
    except PackError as error:
        return None, str(error)


def run(options, name, expected):
    folder = tempfile.mkdtemp(prefix="tmv-plugins-")
    try:
        program, problem = build(options, folder, name)
        if program is None:
            return [problem]
        result = subprocess.run([program], capture_output=True, timeout=120, cwd=folder)
        out = result.stdout.decode("utf-8", "replace")
        err = result.stderr.decode("utf-8", "replace")
        failures = []
        if result.returncode != 0:
            failures.append("%s: exit code %d, expected 0" % (name, result.returncode))
        if out.splitlines() != expected:
            failures.append("%s: standard output\n%s\nexpected\n%s" %
                            (name, out, "\n".join(expected)))
        marks = [line for line in err.splitlines() if line.startswith(FAILURE_MARKS) or
                 any(mark in line for mark in FAILURE_MARKS[4:])]
        if marks:
            failures.append("%s: standard error:\n%s" % (name, err))
        return failures
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--envtest-a", required=True)
    parser.add_argument("--envtest-b", required=True)
    parser.add_argument("--nomain", required=True)
    parser.add_argument("--misbehave", required=True)
    parser.add_argument("--only", help="run only this program")
    options = parser.parse_args()
    failures = []
    for name, expected in PROGRAMS.items():
        if options.only is None or options.only == name:
            failures += run(options, name, expected)
    sys.exit(report(failures, "all plug-in programs passed"))


if __name__ == "__main__":
    main()
