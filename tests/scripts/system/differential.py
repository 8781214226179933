#!/usr/bin/env python3
"""The /_system_ file and directory natives against Python's os and open.

The same table of steps runs twice, each in a temporary folder of its own: by
Python (os and open) and by a script program on the runtime. After every step
both sides print the step's result and the state of the files the table names
(existence, size, contents); the lines must be equal, and so must the two
folders at the end (names, kinds, sizes, contents, permission bits). The host
name is compared with socket.gethostname(), currentTimeMillis with time.time()
(within a minute).

    differential.py --bin DIR --work DIR
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gen_system_scripts as g  # noqa: E402
from stringgen import Long, Int, Arr  # noqa: E402

NAMES = ["f", "g", "d", "d/g2", "e", "e2"]
MODES = {"w": "wb", "a": "ab"}

# (operation, arguments)
STEPS = [
    ("mkdir", "d"),
    ("mkdir", "d"),
    ("write", "f", "w", b"hello"),
    ("write", "f", "a", b"ab"),
    ("write", "f", "w", b"xy"),
    ("write", "g", "a", b"new"),
    ("write", "g", "a", b" more"),
    ("chmod", "g", 0o600),
    ("rename", "g", "d/g2"),
    ("write", "g", "w", b"again"),
    ("rename", "f", "d/g2"),
    ("rename", "f", "f"),
    ("rmdir", "d"),
    ("delete", "d/g2"),
    ("delete", "d"),
    ("rmdir", "d"),
    ("rmdir", "d"),
    ("mkdir", "e"),
    ("rename", "e", "e2"),
    ("chmod", "f", 0o400),
    ("delete", "g"),
]


def python_result(root, step):
    op = step[0]
    at = lambda name: os.path.join(root, name)  # noqa: E731
    try:
        if op == "mkdir":
            os.mkdir(at(step[1]))
            return True
        if op == "rmdir":
            os.rmdir(at(step[1]))
            return True
        if op == "delete":
            os.unlink(at(step[1]))
            return True
        if op == "chmod":
            os.chmod(at(step[1]), step[2])
            return True
        if op == "rename":
            if os.path.lexists(at(step[2])):
                return False
            os.rename(at(step[1]), at(step[2]))
            return True
        if op == "write":
            with open(at(step[1]), MODES[step[2]]) as f:
                return f.write(step[3])
    except OSError:
        return False
    raise ValueError(op)


def python_state(root):
    """(exists, size or None, contents or None) of each name."""
    state = []
    for name in NAMES:
        path = os.path.join(root, name)
        exists = os.path.exists(path)
        size = contents = None
        if os.path.isfile(path):
            size = os.path.getsize(path)
            if os.access(path, os.R_OK):
                with open(path, "rb") as f:
                    contents = f.read()
        state.append((name, exists, size, contents))
    return state


def build_program(root, expected_results, states):
    p = g.Program("differential")
    t = p.step_case
    at = lambda name: root + "/" + name  # noqa: E731
    for i, (step, result, state) in enumerate(zip(STEPS, expected_results, states)):
        op = step[0]
        label = "%d %s" % (i, " ".join(str(x) for x in step[1:3]))
        if op == "mkdir":
            t(label, [], g.C("mkdir", at(step[1])), result)
        elif op == "rmdir":
            t(label, [], g.C("rmdir", at(step[1])), result)
        elif op == "delete":
            t(label, [], g.C("deleteFile", at(step[1])), result)
        elif op == "chmod":
            t(label, [], g.C("chmod", at(step[1]), Int(step[2])), result)
        elif op == "rename":
            t(label, [], g.C("rename", at(step[1]), at(step[2])), result)
        elif op == "write":
            data = step[3]
            t(label, [("h", g.C("openFile", at(step[1]), step[2]))],
              g.C("writeFile", g.H("h"), g.ByteArray(data), Long(0), Long(len(data))), result)
            t(label + " closed", [("h", g.C("openFile", at(step[1]), "r"))],
              g.C("closeFile", g.H("h")), True)
        for name, exists, size, contents in state:
            t("%d exists %s" % (i, name), [], g.C("fileExists", at(name)), exists)
            if size is not None:
                t("%d size %s" % (i, name), [], g.C("getFileSize", at(name)), size)
            if contents is not None:
                n = len(contents)
                t("%d contents %s" % (i, name),
                  [("h", g.C("openFile", at(name), "r")), ("buf", g.Zeros(n + 1))],
                  g.C("readFile", g.H("h"), g.H("buf"), Long(0), Long(n + 1)), n,
                  [g.Show("buf", Arr(list(contents) + [0], "bytes"))])
    t("host name", [], g.C("getHostName"), socket.gethostname())
    t("currentTimeMillis", [], g.C("currentTimeMillis"), 0)
    return p


def tree(root):
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            entry = (os.path.isdir(path), st.st_mode & 0o777)
            if os.path.isfile(path):
                os.chmod(path, st.st_mode | 0o400)
                with open(path, "rb") as f:
                    entry += (f.read(),)
                os.chmod(path, st.st_mode)
            out[rel] = entry
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--work", required=True)
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)
    ours = tempfile.mkdtemp(prefix="tmv-diff-ours-")
    theirs = tempfile.mkdtemp(prefix="tmv-diff-py-")
    try:
        results, states = [], []
        for step in STEPS:
            results.append(python_result(theirs, step))
            states.append(python_state(theirs))
        program = build_program(ours, results, states)
        source = os.path.join(options.work, "system-differential.tasm")
        image = source[:-5] + ".xb"
        packed = source[:-5]
        with open(source, "w", encoding="utf-8") as f:
            f.write(program.text(["The differential table."]))
        for command in ([os.path.join(options.bin, "tmv-asm"), source, "-o", image],
                        [os.path.join(options.bin, "tmv-pack"), image, "-o", packed,
                         "--runtime", os.path.join(options.bin, "tmv")]):
            r = subprocess.run(command, capture_output=True, timeout=60)
            if r.returncode != 0:
                print("FAIL: %s: %s" % (command[0], r.stderr.decode()))
                return 1
        started = time.time()
        r = subprocess.run([packed], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        lines = r.stdout.decode("utf-8", "replace").splitlines()
        if r.returncode != 0:
            print("FAIL: exit code %d" % r.returncode)
            return 1
        expect = list(program.expect)
        # The clock line is compared by value.
        clock = lines.pop() if lines and lines[-1].startswith("currentTimeMillis: ") else ""
        expect.pop()
        failed = False
        if not clock or abs(int(clock.split(": ")[1]) - started * 1000) > 60000:
            print("FAIL: currentTimeMillis %r against time.time() %d" % (clock, started * 1000))
            failed = True
        for i in range(max(len(lines), len(expect))):
            a = lines[i] if i < len(lines) else "<none>"
            b = expect[i] if i < len(expect) else "<none>"
            if a != b:
                print("FAIL: line %d: runtime %r, Python %r" % (i + 1, a, b))
                failed = True
                break
        if tree(ours) != tree(theirs):
            print("FAIL: the folders differ:\n  runtime %r\n  Python  %r" % (tree(ours),
                                                                          tree(theirs)))
            failed = True
        if failed:
            return 1
        print("PASS (%d lines)" % len(lines))
        return 0
    finally:
        for root in (ours, theirs):
            for base, dirs, files in os.walk(root):
                os.chmod(base, 0o700)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
