#!/usr/bin/env python3
"""The script's named pipes through the five /_system_ pipe natives. Programs are
written, packed and run in a folder of the driver's own, which is also their
XDG_RUNTIME_DIR, so every socket file stays inside it. Each prints one line per
case. Besides the errors and edge cases of one process, a server program and a
client program run as two runtime processes, and a Python AF_UNIX client talks to
the server as a second peer; every wait is bounded.
"""

import argparse
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

from stepgen import Buffer, Bytes, Call, Checker, Long, Raises, Say, SayText, Var, Zeros, build  # noqa: E402,E501

S = {
    "create": "/long@/_system_/createPipe#C(/String,/bool)",
    "open": "/bool@/_system_/openPipe#C(/long,/bool)",
    "close": "/bool@/_system_/closePipe#C(/long)",
    "read": "/long@/_system_/readPipe#C(/long,/byte[],/long,/long)",
    "write": "/long@/_system_/writePipe#C(/long,/byte[],/long,/long)",
}
FAILED = 4294967295
TIMEOUT = 30
IAE = "!IllegalArgumentException: "
IOOBE = "!IndexOutOfBoundsException: , type = 1, length of array  = 4, "


class Table:
    """Steps and their expected lines, one case at a time."""

    def __init__(self):
        self.steps = [Buffer("buf", 64)]
        self.expected = []

    def case(self, label, var, native, args, shown):
        self.steps.append(Raises(label, Call(var, None, S[native], args)))
        self.expected.append("%s: %s" % (label, shown))

    def text(self, label, count):
        self.steps.append(SayText(label, "buf", count))

    def say(self, label, var, shown):
        self.steps.append(Say(label, var))
        self.expected.append("%s: %s" % (label, shown))


def v(name):
    return Var(name)


def natives_program():
    t = Table()
    c = t.case
    buf = v("buf")
    c("create null", None, "create", [None, False], IAE + "pipe named is null")
    c("open 0", None, "open", [Long(0), True], IAE + "pipe handle null")
    c("read 0", None, "read", [Long(0), buf, Long(0), Long(1)], IAE + "pipe handle is nilptr")
    c("write 0", None, "write", [Long(0), buf, Long(0), Long(1)], IAE + "pipe handle is nilptr")
    c("read no pipe", None, "read", [Long(12345), buf, Long(0), Long(4)], FAILED)
    c("write no pipe", None, "write", [Long(12345), buf, Long(0), Long(4)], FAILED)
    c("read null array", None, "read", [Long(12345), None, Long(0), Long(1)],
      "!NullPointerException: nilptr")
    c("write null array", None, "write", [Long(12345), None, Long(0), Long(1)],
      "!NullPointerException: nilptr")
    c("read one past", None, "read", [Long(12345), Zeros(4), Long(4), Long(1)],
      IOOBE + "access index = 4, request len = 1")
    c("read at length 0", None, "read", [Long(12345), Zeros(4), Long(4), Long(0)], FAILED)
    c("read offset max", None, "read", [Long(12345), Zeros(4), Long(2 ** 63 - 1), Long(2)],
      IOOBE + "access index = 9223372036854775807, request len = 2")
    c("write count max", None, "write", [Long(12345), Zeros(4), Long(1), Long(2 ** 63 - 1)],
      IOOBE + "access index = 1, request len = 9223372036854775807")
    c("read negative offset", None, "read", [Long(12345), Zeros(4), Long(-1), Long(1)],
      IOOBE + "access index = -1, request len = 1")
    c("read negative count", None, "read", [Long(12345), Zeros(4), Long(0), Long(-1)],
      IOOBE + "access index = 0, request len = 0")
    c("create server", "s", "create", ["Solo", False], 1)
    c("create client", "c", "create", ["solo", True], 2)
    c("server name in use", None, "create", ["SOLO", False], 0)
    c("name with slash", None, "create", ["a/b", False], 0)
    c("name ..", None, "create", ["..", True], 0)
    c("empty name", None, "create", ["", False], 0)
    c("name too long", None, "create", ["n" * 200, False], 0)
    c("close client", None, "close", [v("c")], "true")
    c("close again", None, "close", [v("c")], "false")
    c("close 0", None, "close", [Long(0)], "false")
    c("close no pipe", None, "close", [Long(999)], "false")
    c("number reused", "c", "create", ["solo", True], 2)
    c("client of missing name", "m", "create", ["missing", True], 3)
    c("open missing", None, "open", [v("m"), False], "false")
    c("read before open", None, "read", [v("c"), buf, Long(0), Long(4)], FAILED)
    c("open client for writing", None, "open", [v("c"), False], "true")
    c("open it again", None, "open", [v("c"), False], "false")
    c("write client", None, "write", [v("c"), Bytes(b"hi!"), Long(0), Long(3)], 3)
    c("read writing client", None, "read", [v("c"), buf, Long(0), Long(4)], FAILED)
    c("read server before open", None, "read", [v("s"), buf, Long(0), Long(4)], FAILED)
    c("open server", None, "open", [v("s"), True], "true")
    c("read server", "n", "read", [v("s"), buf, Long(0), Long(3)], 3)
    t.text("bytes read", "n")
    t.expected.append("bytes read: 'hi!'")
    c("read count 0", None, "read", [v("s"), buf, Long(0), Long(0)], 0)
    c("write count 0", None, "write", [v("s"), buf, Long(64), Long(0)], 0)
    c("close writer", None, "close", [v("c")], "true")
    c("read at the end", None, "read", [v("s"), buf, Long(0), Long(4)], FAILED)
    c("write to gone peer", None, "write", [v("s"), Bytes(b"late"), Long(0), Long(4)], FAILED)
    c("close server", None, "close", [v("s")], "true")
    # Released 2, then 1: the last released comes back first.
    c("next number", None, "create", ["n1", True], 1)
    c("then", None, "create", ["n2", True], 2)
    c("then past the open one", None, "create", ["n3", True], 4)
    c("server name free again", None, "create", ["solo", False], 5)
    return t


def server_program():
    t = Table()
    c = t.case
    buf = v("buf")
    c("duo", "s1", "create", ["duo", False], 1)
    c("duo2", "s2", "create", ["duo2", False], 2)
    c("py", "s3", "create", ["py", False], 3)
    c("stale file replaced", "st", "create", ["stale", False], 4)
    c("ready", None, "create", ["duo", False], 0)
    c("open duo", None, "open", [v("s1"), True], "true")
    c("read duo", "n", "read", [v("s1"), buf, Long(0), Long(16)], 5)
    t.text("duo bytes", "n")
    t.expected.append("duo bytes: 'hello'")
    c("duo end of stream", None, "read", [v("s1"), buf, Long(0), Long(16)], FAILED)
    c("open duo2", None, "open", [v("s2"), False], "true")
    c("write duo2", None, "write", [v("s2"), Bytes(b"world"), Long(0), Long(5)], 5)
    c("duo2 end of stream", None, "read", [v("s2"), buf, Long(0), Long(16)], FAILED)
    c("duo2 write to gone peer", None, "write", [v("s2"), Bytes(b"late"), Long(0), Long(4)],
      FAILED)
    c("open py", None, "open", [v("s3"), True], "true")
    c("read py", "n", "read", [v("s3"), buf, Long(0), Long(4)], 4)
    t.text("py bytes", "n")
    t.expected.append("py bytes: 'ping'")
    c("write py", None, "write", [v("s3"), Bytes(b"pong"), Long(0), Long(4)], 4)
    c("py end of stream", None, "read", [v("s3"), buf, Long(0), Long(16)], FAILED)
    c("close duo", None, "close", [v("s1")], "true")
    c("close stale", None, "close", [v("st")], "true")
    c("last freed first", None, "create", ["again", False], 4)
    return t


def client_program():
    t = Table()
    c = t.case
    c("duo client", "c", "create", ["duo", True], 1)
    c("missing client", "m", "create", ["missing", True], 2)
    c("open missing", None, "open", [v("m"), False], "false")
    c("server of a name in use", None, "create", ["DUO", False], 0)
    c("open duo", None, "open", [v("c"), False], "true")
    c("write duo", None, "write", [v("c"), Bytes(b"hello"), Long(0), Long(5)], 5)
    c("close duo", None, "close", [v("c")], "true")
    c("duo2 client", "r", "create", ["duo2", True], 1)
    c("open duo2", None, "open", [v("r"), True], "true")
    c("read duo2", "n", "read", [v("r"), v("buf"), Long(0), Long(16)], 5)
    t.text("duo2 bytes", "n")
    t.expected.append("duo2 bytes: 'world'")
    c("close duo2", None, "close", [v("r")], "true")
    return t


def directory_program():
    t = Table()
    t.case("server", None, "create", ["x", False], 0)
    t.case("client", None, "create", ["x", True], 0)
    return t


def lines(out):
    return out.decode("utf-8", "replace").split("\n")[:-1]


def run(program, env, checker, name, expected):
    try:
        done = subprocess.run([program], capture_output=True, timeout=TIMEOUT, env=env)
    except subprocess.TimeoutExpired:
        checker.check(name, False, "did not end within %d s" % TIMEOUT)
        return
    checker.lines(name, lines(done.stdout), expected)
    checker.check(name + " exit code", done.returncode == 0,
                  "%d, stderr %r" % (done.returncode, done.stderr[-400:]))


def private_folder(path):
    os.mkdir(path, 0o700)
    os.chmod(path, 0o700)


def two_processes(options, folder, checker):
    runtime = os.path.join(folder, "duo-run")
    os.mkdir(runtime)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    pipes = os.path.join(runtime, "qopipe")
    private_folder(pipes)
    private_folder(os.path.join(pipes, ".locks"))
    # A socket file that an ended server left behind.
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(os.path.join(pipes, "stale"))
    stale.close()

    server_table, client_table = server_program(), client_program()
    server = build(options.bin, folder, "server", "The server of two runtime processes.",
                   server_table.steps)
    client = build(options.bin, folder, "client", "The client of two runtime processes.",
                   client_table.steps)
    process = subprocess.Popen([server], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    seen = queue.Queue()
    out = []

    def read_out():
        for line in iter(process.stdout.readline, b""):
            out.append(line)
            seen.put(line)
        seen.put(None)

    reader = threading.Thread(target=read_out)
    reader.start()
    try:
        while True:
            line = seen.get(timeout=TIMEOUT)
            if line is None or line.startswith(b"ready: "):
                break
        run(client, env, checker, "client", client_table.expected)
        # A Python client as the second peer of the server end "py".
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        peer.settimeout(TIMEOUT)
        peer.connect(os.path.join(pipes, "py"))
        peer.sendall(b"ping")
        answer = b""
        while len(answer) < 4:
            chunk = peer.recv(4 - len(answer))
            if not chunk:
                break
            answer += chunk
        peer.close()
        checker.lines("python peer", answer, b"pong")
        process.wait(timeout=TIMEOUT)
    except (queue.Empty, subprocess.TimeoutExpired, OSError) as error:
        checker.check("server", False, "stopped: %r" % error)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        reader.join()
    err = process.stderr.read()
    checker.lines("server", lines(b"".join(out)), server_table.expected)
    checker.check("server exit code", process.returncode == 0,
                  "%d, stderr %r" % (process.returncode, err[-400:]))
    # Every pipe was closed at the end: no socket file of them is left.
    ours = {"duo", "duo2", "py", "stale", "again"}
    left = sorted(n for n in os.listdir(pipes) if n in ours)
    checker.lines("socket files left", left, [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--helper", help="unused; the process driver takes the same options")
    options = parser.parse_args()
    checker = Checker()
    folder = tempfile.mkdtemp(prefix="tmv-pipes-")
    try:
        table = natives_program()
        program = build(options.bin, folder, "natives", "The pipe natives in one process.",
                        table.steps)
        runtime = os.path.join(folder, "natives-run")
        os.mkdir(runtime)
        run(program, dict(os.environ, XDG_RUNTIME_DIR=runtime), checker, "natives",
            table.expected)

        two_processes(options, folder, checker)

        # A pipe folder that is not private refuses every pipe.
        table = directory_program()
        program = build(options.bin, folder, "directory", "A pipe folder that is not private.",
                        table.steps)
        for name, spoil in [("open mode", lambda p: (os.mkdir(p), os.chmod(p, 0o755))),
                            ("a link", lambda p: (os.mkdir(p + "-target", 0o700),
                                                  os.symlink(p + "-target", p)))]:
            runtime = os.path.join(folder, "dir-" + name.replace(" ", "-"))
            os.mkdir(runtime)
            spoil(os.path.join(runtime, "qopipe"))
            run(program, dict(os.environ, XDG_RUNTIME_DIR=runtime), checker, "directory " + name,
                table.expected)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checker.report()


if __name__ == "__main__":
    sys.exit(main())
