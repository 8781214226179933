#!/usr/bin/env python3
"""Runs one script test: assembles a .tasm program, packs it onto the runtime, runs
it with a time limit and compares what it did with the comments in the program.

Comments the runner reads (each on its own line):
    ; expect: TEXT        one line of standard output, in order (all lines must match)
    ; exit: N             the exit code (default 0)
    ; args: A B ...       arguments after the program path, split on blanks
    ; stderr: TEXT        a text that standard error must contain

With --bare the runtime itself is run without an image and must end with 153.
"""

import argparse
import os
import subprocess
import sys


def directives(path):
    expect, stderr, args, exit_code = [], [], [], 0
    has_expect = False
    with open(path, encoding="utf-8") as source:
        for line in source:
            text = line.strip()
            if not text.startswith(";"):
                continue
            body = text[1:].strip()
            key, _, value = body.partition(":")
            key = key.strip()
            value = value[1:] if value.startswith(" ") else value
            if key == "expect":
                expect.append(value.rstrip("\n"))
                has_expect = True
            elif key == "exit":
                exit_code = int(value.strip(), 0)
            elif key == "args":
                args = value.split()
            elif key == "stderr":
                stderr.append(value.strip())
    return expect if has_expect else None, exit_code, args, stderr


def run(command, timeout):
    try:
        return subprocess.run(command, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"FAIL: {command[0]} did not end within {timeout} s")
        sys.exit(1)


def fail(message, result=None):
    print(f"FAIL: {message}")
    if result is not None:
        sys.stdout.write(result.stdout.decode("utf-8", "replace"))
        sys.stdout.write(result.stderr.decode("utf-8", "replace"))
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory of tmv, tmv-asm and tmv-pack")
    parser.add_argument("--work", required=True, help="directory for the built programs")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--bare", action="store_true")
    parser.add_argument("script", nargs="?")
    options = parser.parse_args()

    runtime = os.path.join(options.bin, "tmv")
    if options.bare:
        result = run([runtime], options.timeout)
        if result.returncode != 153:
            fail(f"bare runtime ended with {result.returncode}, expected 153", result)
        if result.stdout:
            fail("bare runtime wrote to standard output", result)
        print("PASS")
        return

    script = options.script
    expect, exit_code, args, stderr = directives(script)
    os.makedirs(options.work, exist_ok=True)
    area = os.path.basename(os.path.dirname(script))
    name = os.path.splitext(os.path.basename(script))[0]
    image = os.path.join(options.work, f"{area}-{name}.xb")
    program = os.path.join(options.work, f"{area}-{name}")

    result = run([os.path.join(options.bin, "tmv-asm"), script, "-o", image], options.timeout)
    if result.returncode != 0:
        fail("tmv-asm refused the program", result)
    result = run([os.path.join(options.bin, "tmv-pack"), image, "-o", program,
                  "--runtime", runtime], options.timeout)
    if result.returncode != 0:
        fail("tmv-pack failed", result)

    result = run([program] + args, options.timeout)
    out = result.stdout.decode("utf-8", "replace").splitlines()
    err = result.stderr.decode("utf-8", "replace")
    if result.returncode != exit_code:
        fail(f"exit code {result.returncode}, expected {exit_code}", result)
    if expect is not None and out != expect:
        fail(f"standard output {out!r}, expected {expect!r}", result)
    for text in stderr:
        if text not in err:
            fail(f"standard error lacks {text!r}", result)
    print("PASS")


if __name__ == "__main__":
    main()
