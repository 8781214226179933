#!/usr/bin/env python3
"""Runs one script test: assembles a .tasm program, packs it onto the runtime, runs
it with a time limit and compares what it did with the comments in the program.

Comments the runner reads (each on its own line):
    ; expect: TEXT        one line of standard output, in order (all lines must match)
    ; exit: N             the exit code (default 0)
    ; args: A B ...       arguments after the program path, split on blanks
    ; stderr: TEXT        a text that standard error must contain
    ; attach: objcopy     attach the image with objcopy as it stands, for images
                          that tmv-pack refuses (the runtime's own refusal is tested)
    ; env: NAME=VALUE     an environment variable of the program's run (one per line)
    ; stdin: TEXT         one line of standard input, in order (a newline follows each)
    ; stdin-after: TEXT   standard input stays open and empty until the program has
                          written the line TEXT; then the `; stdin:` lines follow

With --bare the runtime itself is run without an image: it must end with 153 and
write one line on standard error that says so and names tmv-pack.
"""

import argparse
import os
import stat
import subprocess
import sys
import threading


def directives(path):
    expect, stderr, args, exit_code, attach = [], [], [], 0, "tmv-pack"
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
            elif key == "attach":
                attach = value.strip()
    return expect if has_expect else None, exit_code, args, stderr, attach


def environment(path):
    """The program's environment: this process's, with the `; env:` settings."""
    env = dict(os.environ)
    with open(path, encoding="utf-8") as source:
        for line in source:
            text = line.strip()
            if text.startswith(";") and text[1:].strip().startswith("env:"):
                name, _, value = text[1:].strip()[4:].strip().partition("=")
                env[name] = value
    return env


def standard_input(path):
    """The program's standard input from its `; stdin:` lines; None without any."""
    lines = None
    with open(path, encoding="utf-8") as source:
        for line in source:
            text = line.strip()
            if text.startswith(";") and text[1:].strip().startswith("stdin:"):
                value = text[1:].strip()[6:]
                value = value[1:] if value.startswith(" ") else value
                lines = (lines or b"") + value.encode("utf-8") + b"\n"
    return lines


def input_after(path):
    """The line of `; stdin-after:` that must come before any input; None without it."""
    with open(path, encoding="utf-8") as source:
        for line in source:
            text = line.strip()
            if text.startswith(";") and text[1:].strip().startswith("stdin-after:"):
                return text[1:].strip()[len("stdin-after:"):].strip()
    return None


def run_with_input_after(command, timeout, env, stdin, line):
    """Runs command with its standard input held open until it has written line, then
    writes stdin and closes it; the result as subprocess.run gives it."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    out, err = [], []
    seen = threading.Event()

    def read_out():
        for chunk in iter(process.stdout.readline, b""):
            out.append(chunk)
            if chunk.decode("utf-8", "replace").rstrip("\n") == line:
                seen.set()

    def read_err():
        err.append(process.stderr.read())

    readers = [threading.Thread(target=read_out), threading.Thread(target=read_err)]
    for reader in readers:
        reader.start()
    if not seen.wait(timeout):
        process.kill()
        print(f"FAIL: {command[0]} did not write {line!r} within {timeout} s")
        sys.exit(1)
    try:
        process.stdin.write(stdin or b"")
        process.stdin.close()
    except BrokenPipeError:
        pass
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        print(f"FAIL: {command[0]} did not end within {timeout} s")
        sys.exit(1)
    for reader in readers:
        reader.join()
    return subprocess.CompletedProcess(command, process.returncode, b"".join(out), b"".join(err))


def run(command, timeout, env=None, stdin=None):
    try:
        return subprocess.run(command, capture_output=True, timeout=timeout, env=env,
                              input=stdin)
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
        lines = result.stderr.decode("utf-8", "replace").splitlines()
        if (len(lines) != 1 or "no program image is attached" not in lines[0]
                or "tmv-pack" not in lines[0]):
            fail(f"bare runtime's standard error {lines!r}, expected one line that says "
                 "no image is attached and names tmv-pack", result)
        print("PASS")
        return

    script = options.script
    expect, exit_code, args, stderr, attach = directives(script)
    os.makedirs(options.work, exist_ok=True)
    area = os.path.basename(os.path.dirname(script))
    name = os.path.splitext(os.path.basename(script))[0]
    image = os.path.join(options.work, f"{area}-{name}.xb")
    program = os.path.join(options.work, f"{area}-{name}")

    result = run([os.path.join(options.bin, "tmv-asm"), script, "-o", image], options.timeout)
    if result.returncode != 0:
        fail("tmv-asm refused the program", result)
    if attach == "objcopy":
        section = ".vmdata.666"
        result = run(["objcopy", "--add-section", f"{section}={image}", "--set-section-flags",
                      f"{section}=readonly,contents", runtime, program], options.timeout)
        if result.returncode != 0:
            fail("objcopy failed", result)
        os.chmod(program, os.stat(program).st_mode | stat.S_IXUSR)
    else:
        result = run([os.path.join(options.bin, "tmv-pack"), image, "-o", program,
                      "--runtime", runtime], options.timeout)
        if result.returncode != 0:
            fail("tmv-pack failed", result)

    after = input_after(script)
    if after is None:
        result = run([program] + args, options.timeout, environment(script),
                     standard_input(script))
    else:
        result = run_with_input_after([program] + args, options.timeout, environment(script),
                                      standard_input(script), after)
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
