#!/usr/bin/env python3
"""/Process through script programs that start tests/support/child_helper.c,
/bin/cat and a missing program. Each program is a table of cases printing one
line each; the driver writes them into a folder of its own, runs them with time
limits and compares their output with what Python's subprocess gives for the same
children (argument lists joined by list2cmdline, exit codes of subprocess.run).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

from stepgen import (GC, Bare, Buffer, Bytes, Call, Checker, New, Raises, Read,  # noqa: E402
                     Say, SayText, Texts, Var, Zeros, build)

PROCESS = 43
P = {
    "new": "/Process/Process(/String)",
    "newArgs": "/Process/Process(/String,/String[])",
    "dir": "/bool@/Process/setWorkDirectory(/String)",
    "create": "/bool@/Process/create(/bool,/bool,/bool,/bool)",
    "wait": "/void@/Process/waitFor(/int)",
    "read": "/int@/Process/read(/byte[],/int,/int)",
    "write": "/int@/Process/write(/byte[],/int,/int)",
    "code": "/int@/Process/getExitCode()",
    "exit": "/bool@/Process/exit(/int)",
    "id": "/long@/Process/id()",
    "getId": "/long@/Process/getId#C()",
}
IAE = "!IllegalArgumentException: "
TIMEOUT = 60


def v(name):
    return Var(name)


def started(var, helper, args, capture=False, feed=False):
    """Steps that make a /Process of the helper with the argument array and start it."""
    return [New(var, PROCESS, P["newArgs"], [helper, Texts(args)]),
            Call(None, var, P["create"], [False, capture, feed, False])]


def run(program, timeout=TIMEOUT, **kwargs):
    return subprocess.run([program], capture_output=True, timeout=timeout, **kwargs)


def errors_cases(helper):
    steps = [
        Raises("null program", New("p0", PROCESS, P["new"], [None])),
        Raises("null element", New("p1", PROCESS, P["newArgs"], [helper, Texts(["a", None])])),
        # An object whose constructor never ran answers as one never started.
        Bare("bare", PROCESS),
        Raises("bare waitFor", Call(None, "bare", P["wait"], [0])),
        Raises("bare getExitCode", Call(None, "bare", P["code"])),
        Raises("bare exit", Call(None, "bare", P["exit"], [3])),
        Raises("bare id", Call(None, "bare", P["id"])),
        Raises("bare read", Call(None, "bare", P["read"], [Zeros(4), 0, 4])),
        Raises("bare write", Call(None, "bare", P["write"], [Bytes(b"ab"), 0, 2])),
        Raises("bare setWorkDirectory", Call(None, "bare", P["dir"], ["/"])),
        Raises("bare create", Call(None, "bare", P["create"], [False, False, False, False])),
        New("idle", PROCESS, P["new"], [helper]),
        Raises("waitFor -2", Call(None, "idle", P["wait"], [-2])),
        Raises("waitFor before create", Call(None, "idle", P["wait"], [0])),
        Raises("getExitCode before create", Call(None, "idle", P["code"])),
        Raises("exit before create", Call(None, "idle", P["exit"], [1])),
        Raises("id before create", Call(None, "idle", P["id"])),
        Raises("setWorkDirectory null", Call(None, "idle", P["dir"], [None])),
        Raises("read null", Call(None, "idle", P["read"], [None, 0, 1])),
        Raises("read offset at length", Call(None, "idle", P["read"], [Zeros(4), 4, 0])),
        Raises("read empty array", Call(None, "idle", P["read"], [Zeros(0), 0, 0])),
        Raises("read negative offset", Call(None, "idle", P["read"], [Zeros(4), -1, 1])),
        Raises("read past end", Call(None, "idle", P["read"], [Zeros(4), 1, 4])),
        Raises("read negative length", Call(None, "idle", P["read"], [Zeros(4), 0, -1])),
        Raises("read no pipe", Call(None, "idle", P["read"], [Zeros(4), 0, 4])),
        Raises("write no pipe", Call(None, "idle", P["write"], [Bytes(b"ab"), 0, 2])),
        New("missing", PROCESS, P["new"], ["/nonexistent/tmv-program"]),
        Raises("create missing", Call(None, "missing", P["create"], [False, True, True, False]),
               code=True),
        Raises("missing waitFor", Call(None, "missing", P["wait"], [0])),
        # No search along PATH: a bare name is a path in the current folder.
        New("bareName", PROCESS, P["new"], ["true"]),
        Raises("create without PATH", Call(None, "bareName", P["create"],
                                           [False, False, False, False]), code=True),
        Raises("getId", Call(None, None, P["getId"])),
    ]
    expected = [
        "null program: " + IAE + "cmd is null",
        "null element: !NullPointerException: nilptr",
        "bare waitFor: " + IAE + "invalid process",
        "bare getExitCode: 0",
        "bare exit: false",
        "bare id: 0",
        "bare read: " + IAE + "Process pipe already closed",
        "bare write: " + IAE + "pipe already closed",
        "bare setWorkDirectory: true",
        "bare create: " + IAE + "can't create process",
        "waitFor -2: " + IAE + "time = -2",
        "waitFor before create: " + IAE + "invalid process",
        "getExitCode before create: 0",
        "exit before create: false",
        "id before create: 0",
        "setWorkDirectory null: true",
        "read null: " + IAE + "buffer is nilptr",
        "read offset at length: !IndexOutOfBoundsException: , type = 1, length of array  = 4, "
        "access index = 4",
        "read empty array: !IndexOutOfBoundsException: , type = 1, length of array  = 0, "
        "access index = 0",
        "read negative offset: !IndexOutOfBoundsException: , type = 1, length of array  = 4, "
        "access index = -1",
        "read past end: !IndexOutOfBoundsException: , type = 1, length of array  = 4, "
        "access index = 1, request len = 4",
        "read negative length: !IndexOutOfBoundsException: , type = 1, length of array  = 4, "
        "access index = 0, request len = 0",
        "read no pipe: " + IAE + "Process pipe already closed",
        "write no pipe: " + IAE + "pipe already closed",
        "create missing: " + IAE + os.strerror(2) + " errcode=2",
        "missing waitFor: " + IAE + "invalid process",
        "create without PATH: " + IAE + os.strerror(2) + " errcode=2",
        "getId: {pid}",
    ]
    return steps, expected


def children_cases(helper, folder):
    steps = []
    expected = []

    def case(label, step, shown):
        steps.append(Raises(label, step))
        expected.append("%s: %s" % (label, shown))

    # Two bytes, then the end of the stream raises.
    steps += started("two", helper, ["h", "write", "ab"], capture=True)
    steps.append(Call(None, "two", P["wait"], [-1]))
    case("two bytes", Call("n", "two", P["read"], [Zeros(8), 0, 8]), "2")
    case("after the end", Call(None, "two", P["read"], [Zeros(8), 0, 8]),
         IAE + "Process pipe already closed")
    case("write without feedInput", Call(None, "two", P["write"], [Bytes(b"x"), 0, 1]),
         IAE + "pipe already closed")
    case("waitFor after the end", Call(None, "two", P["wait"], [0]), "true")
    case("exit after the end", Call(None, "two", P["exit"], [9]), "false")
    case("exit code", Call(None, "two", P["code"]), "0")
    case("setWorkDirectory after create", Call(None, "two", P["dir"], ["/"]),
         IAE + "Process is Running")
    # Standard error joins standard output.
    steps += started("err", helper, ["h", "stderr", "oops"], capture=True)
    steps.append(Call(None, "err", P["wait"], [-1]))
    steps.append(Raises("standard error read",
                        Call("en", "err", P["read"], [Var("errBuf"), 0, 16])))
    expected.append("standard error read: 4")
    steps.append(SayText("standard error text", "errBuf", "en"))
    expected.append("standard error text: 'oops'")
    # /bin/cat echoes what it is fed.
    steps += started("cat", "/bin/cat", ["cat"], capture=True, feed=True)
    case("cat write", Call(None, "cat", P["write"], [Bytes(b"hello"), 0, 5]), "5")
    steps.append(Raises("cat read", Call("cn", "cat", P["read"], [Var("catBuf"), 0, 16])))
    expected.append("cat read: 5")
    steps.append(SayText("cat text", "catBuf", "cn"))
    expected.append("cat text: 'hello'")
    # A second create keeps the first child's ends; the natives act on the newest.
    steps.append(Call(None, "cat", P["create"], [False, True, True, False]))
    case("second cat write", Call(None, "cat", P["write"], [Bytes(b"two"), 0, 3]), "3")
    steps.append(Raises("second cat read", Call("cn2", "cat", P["read"], [Var("catBuf"), 0, 16])))
    expected.append("second cat read: 3")
    steps.append(SayText("second cat text", "catBuf", "cn2"))
    expected.append("second cat text: 'two'")
    # A running child: still active, then the code that exit gave it.
    steps += started("sleeper", helper, ["h", "sleep", "60000"])
    case("waitFor 0 while running", Call(None, "sleeper", P["wait"], [0]), "false")
    case("getExitCode while running", Call(None, "sleeper", P["code"]), "259")
    case("exit 7", Call(None, "sleeper", P["exit"], [7]), "true")
    case("waitFor -1", Call(None, "sleeper", P["wait"], [-1]), "true")
    case("getExitCode after exit", Call(None, "sleeper", P["code"]), "7")
    case("exit again", Call(None, "sleeper", P["exit"], [8]), "false")
    # Writing to a child that has ended raises and never ends the runtime.
    steps += started("gone", helper, ["h", "exit", "0"], feed=True)
    steps.append(Call(None, "gone", P["wait"], [-1]))
    case("write to an ended child", Call(None, "gone", P["write"], [Bytes(b"x" * 64), 0, 64]),
         IAE + "pipe already closed")
    # The work directory, and a child that holds only its standard streams.
    steps.append(New("pwd", PROCESS, P["newArgs"], [helper, Texts(["h", "pwd"])]))
    case("setWorkDirectory", Call(None, "pwd", P["dir"], [folder]), "true")
    steps.append(Call(None, "pwd", P["create"], [False, True, False, False]))
    steps.append(Call(None, "pwd", P["wait"], [-1]))
    steps.append(Raises("pwd read", Call("pn", "pwd", P["read"], [Var("pwdBuf"), 0, 512])))
    expected.append("pwd read: %d" % len(os.path.realpath(folder)))
    steps.append(SayText("pwd text", "pwdBuf", "pn"))
    expected.append("pwd text: '%s'" % os.path.realpath(folder))
    steps += started("fds", helper, ["h", "fds"], capture=True)
    steps.append(Call(None, "fds", P["wait"], [-1]))
    steps.append(Raises("fds read", Call("fn", "fds", P["read"], [Var("fdBuf"), 0, 64])))
    expected.append("fds read: %d" % len("fds 0 1 2 in=null\n"))
    steps.append(SayText("fds text", "fdBuf", "fn"))
    expected += ["fds text: 'fds 0 1 2 in=null", "'"]
    # Nothing redirected: the child shares the runtime's standard streams.
    steps += started("shared", helper, ["h", "fds"])
    case("shared waitFor", Call(None, "shared", P["wait"], [-1]), "true")
    expected.insert(len(expected) - 1, "fds 0 1 2")
    # Empty command line: argv[0] is the program path.
    steps.append(New("bare", PROCESS, P["new"], [helper]))
    steps.append(Call(None, "bare", P["create"], [False, True, False, False]))
    steps.append(Call(None, "bare", P["wait"], [-1]))
    steps.append(Raises("no arguments read", Call("bn", "bare", P["read"], [Var("bareBuf"), 0, 512])))
    expected.append("no arguments read: %d" % (len(helper) * 2 + 1 + 4))
    steps.append(SayText("no arguments text", "bareBuf", "bn"))
    expected += ["no arguments text: '%s" % helper.encode().hex(), "end", "'"]
    return steps, expected


def argument_lists():
    return [
        ["h", "args"],
        ["h", "args", "a b", "c"],
        ["h", "args", ""],
        ["h", "args", 'quote"inside', "back\\slash", "trail\\"],
        ["h", "args", 'a\\"b', "\\\\server\\share\\", "tab\there"],
        ["with space", "args", "x"],
        ["h", "args", '""', "'single'", "*", "$HOME", ";", "|"],
    ]


def arguments_cases(helper):
    steps, expected = [], []
    for i, items in enumerate(argument_lists()):
        line = subprocess.list2cmdline(items)
        name = "a%d" % i
        steps.append(New(name, PROCESS, P["newArgs"], [helper, Texts([line])]))
        steps.append(Call(None, name, P["create"], [False, True, False, False]))
        steps.append(Call(None, name, P["wait"], [-1]))
        steps.append(Call("n" + name, name, P["read"], [Var("argBuf"), 0, 4096]))
        steps.append(SayText("list %d" % i, "argBuf", "n" + name))
        shown = [("-" if not a else a.encode().hex()) for a in items] + ["end"]
        expected += ["list %d: '%s" % (i, shown[0])] + shown[1:] + ["'"]
    # An element with a blank in it becomes two arguments.
    steps.append(New("split", PROCESS, P["newArgs"], [helper, Texts(["h", "args", "a b"])]))
    steps.append(Call(None, "split", P["create"], [False, True, False, False]))
    steps.append(Call(None, "split", P["wait"], [-1]))
    steps.append(Call("nsplit", "split", P["read"], [Var("argBuf"), 0, 4096]))
    steps.append(SayText("element a b", "argBuf", "nsplit"))
    shown = [x.encode().hex() for x in ["h", "args", "a", "b"]] + ["end"]
    expected += ["element a b: '%s" % shown[0]] + shown[1:] + ["'"]
    return steps, expected


def exit_code_cases(helper):
    steps, expected = [], []
    for code in range(256):
        name = "e%d" % code
        steps += started(name, helper, ["h", "exit", str(code)])
        steps.append(Call(None, name, P["wait"], [-1]))
        steps.append(Raises("exit %d" % code, Call(None, name, P["code"])))
        python = subprocess.run([helper, "exit", str(code)], timeout=TIMEOUT).returncode
        expected.append("exit %d: %d" % (code, python))
    return steps, expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--helper", required=True)
    options = parser.parse_args()
    checker = Checker()
    folder = tempfile.mkdtemp(prefix="tmv-process-")
    try:
        programs = [("errors", "Errors of every /Process native.", errors_cases(options.helper)),
                    ("children", "Children: reads, writes, waits, exit codes, directories.",
                     children_cases(options.helper, folder)),
                    ("arguments", "Argument lists joined by list2cmdline reach the child.",
                     arguments_cases(options.helper)),
                    ("exit_codes", "Exit codes 0 to 255, as subprocess.run sees them.",
                     exit_code_cases(options.helper))]
        for name, title, (steps, expected) in programs:
            steps = buffer_steps(steps) + steps
            program = build(options.bin, folder, name, title, steps)
            # A descriptor the runtime inherits must not reach its children.
            inherited = os.open("/dev/null", os.O_RDONLY)
            os.set_inheritable(inherited, True)
            try:
                process = subprocess.Popen([program], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           pass_fds=(inherited,), cwd=folder)
                try:
                    out, err = process.communicate(timeout=TIMEOUT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    out, err = process.communicate()
                    checker.check(name, False, "did not end within %d s" % TIMEOUT)
            finally:
                os.close(inherited)
            want = [e.replace("{pid}", str(process.pid)) for e in expected]
            checker.lines(name, out.decode("utf-8", "replace").split("\n")[:-1], want)
            checker.check(name + " exit code", process.returncode == 0,
                          "%d, stderr %r" % (process.returncode, err[-400:]))
        collected_child(options, folder, checker)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checker.report()


def buffer_steps(steps):
    """A zeroed 4 KiB byte array in every variable whose name ends in Buf."""
    names = []
    for s in steps:
        call = s.step if isinstance(s, Raises) else s
        if isinstance(call, (Call, New)):
            for a in call.args:
                if isinstance(a, Var) and a.name.endswith("Buf") and a.name not in names:
                    names.append(a.name)
    return [Buffer(n, 4096) for n in names]


def process_state(pid):
    """The state letter of the process, or "gone"."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "gone"


def collected_child(options, folder, checker):
    """A second create keeps the first child's ends, so a child that reads its input
    to the end still runs; a /Process collected while its child runs: the child is
    reaped when it ends, so no zombie stays while the runtime goes on."""
    steps = started("keep", options.helper, ["h", "drain"], capture=True, feed=True) + [
        Call("first", "keep", P["id"]),
        Say("first", "first"),
        Call(None, "keep", P["create"], [False, True, True, False]),
    ] + started("child", options.helper, ["h", "sleep", "300"]) + [
        Call("pid", "child", P["id"]),
        Say("pid", "pid"),
        Call("child", None, P["getId"]),  # the only reference is dropped
        Call(None, None, GC),
        Read("line"),
    ]
    program = build(options.bin, folder, "collected", "A collected /Process.", steps)
    process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        first = process.stdout.readline().decode().strip()
        line = process.stdout.readline().decode().strip()
        checker.check("first pid line", first.startswith("first: "), repr(first))
        checker.check("collected pid line", line.startswith("pid: "), repr(line))
        pid = int(line.split(": ")[1]) if line.startswith("pid: ") else 0
        state = "?"
        deadline = time.monotonic() + 20
        while pid and time.monotonic() < deadline:
            state = process_state(pid)
            if state == "gone":
                break
            time.sleep(0.02)
        checker.check("collected child reaped", state == "gone", "state %s" % state)
        if first.startswith("first: "):
            state = process_state(int(first.split(": ")[1]))
            checker.check("first child still runs", state in ("S", "R"), "state %s" % state)
        process.stdin.write(b"go\n")
        process.stdin.close()
        process.wait(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    checker.check("collected exit code", process.returncode == 0, str(process.returncode))


if __name__ == "__main__":
    sys.exit(main())
