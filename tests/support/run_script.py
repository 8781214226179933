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
    ; peer: COMMAND       a program started before the runtime (a name ending in .py is
                          a Python program beside this runner); it binds port 0 on
                          127.0.0.1 and prints its port as its first line, which
                          replaces {port} in `; args:`. After the runtime ends its
                          standard input is closed; it must end by itself with code 0
                          within a few seconds (else it is killed and the test fails)

With --bare the runtime itself is run without an image: it must end with 153 and
write one line on standard error that says so and names tmv-pack.
"""

import argparse
import atexit
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

# How long a peer may take to print its port, and to end after the runtime has.
PEER_START_SECONDS = 20.0
PEER_END_SECONDS = 5.0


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


def environment(path, runtime_dir):
    """The program's environment: this process's, with the run's own folder for
    the per-user runtime files (the pipe folder) and the `; env:` settings."""
    env = dict(os.environ)
    env["XDG_RUNTIME_DIR"] = runtime_dir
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


def peer_command(path):
    """The command of the `; peer:` line split on blanks; None without one."""
    with open(path, encoding="utf-8") as source:
        for line in source:
            text = line.strip()
            if text.startswith(";") and text[1:].strip().startswith("peer:"):
                words = text[1:].strip()[len("peer:"):].split()
                if words and words[0].endswith(".py"):
                    here = os.path.dirname(os.path.abspath(__file__))
                    words = [sys.executable, os.path.join(here, words[0])] + words[1:]
                return words or None
    return None


class Peer:
    """A program that the runtime talks to: started first, its port read from its
    first line of output, its exit code checked after the runtime has ended."""

    def __init__(self, command):
        self.command = command
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        atexit.register(self.kill)
        self.lines, self.err = [], []
        self.first = threading.Event()
        self.readers = [threading.Thread(target=self._read_out, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_out(self):
        for chunk in iter(self.process.stdout.readline, b""):
            self.lines.append(chunk.decode("utf-8", "replace").rstrip("\n"))
            self.first.set()
        self.first.set()

    def _read_err(self):
        self.err.append(self.process.stderr.read().decode("utf-8", "replace"))

    def port(self):
        if not self.first.wait(PEER_START_SECONDS) or not self.lines:
            self.kill()
            self.fail(f"peer {self.command[-1]} printed no port")
        text = self.lines[0].strip()
        if not text.isdigit() or not 0 < int(text) < 65536:
            self.kill()
            self.fail(f"peer's first line {text!r} is no port")
        return text

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def finish(self):
        """Closes the peer's input and waits for its end; fails the test unless it
        ended by itself with code 0."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.process.wait(PEER_END_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
            self.fail(f"peer did not end within {PEER_END_SECONDS} s")
        if self.process.returncode != 0:
            self.fail(f"peer ended with {self.process.returncode}")

    def fail(self, message):
        for reader in self.readers:
            reader.join(1.0)
        print(f"FAIL: {message}")
        for line in self.lines[1:]:
            print(f"peer: {line}")
        sys.stdout.write("".join(self.err))
        sys.exit(1)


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

    peer = None
    command = peer_command(script)
    if command is not None:
        peer = Peer(command)
        port = peer.port()
        args = [arg.replace("{port}", port) for arg in args]

    # Pipes, the debugger's attach pipe among them, live in this run's own folder;
    # its name stays short so that socket paths fit the 107 bytes of an address.
    runtime_dir = tempfile.mkdtemp(prefix="run-", dir=options.work)
    after = input_after(script)
    try:
        if after is None:
            result = run([program] + args, options.timeout, environment(script, runtime_dir),
                         standard_input(script))
        else:
            result = run_with_input_after([program] + args, options.timeout,
                                          environment(script, runtime_dir),
                                          standard_input(script), after)
    finally:
        shutil.rmtree(runtime_dir, ignore_errors=True)
    out = result.stdout.decode("utf-8", "replace").splitlines()
    err = result.stderr.decode("utf-8", "replace")
    if peer is not None:
        # What the runtime printed helps to read a peer's complaint.
        try:
            peer.finish()
        except SystemExit:
            sys.stdout.write(result.stdout.decode("utf-8", "replace"))
            raise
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
