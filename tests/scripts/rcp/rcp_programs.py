"""The script programs of the remote-call tests, written as assembler text.
Run as a program, it writes pipe_errors.tasm, the one that runs as a plain
script test; the driver writes the others into its own folder.

server_program(): a /RemoteCallPipe server end on /Unsi. Arguments: the port,
how many connections its handler accepts (0: all; later ones are refused and
print "refused"), and 1 for a bare end opened without handler and server object
(it ends by itself after 3 s), else 0. Its server functions:
    0 int    f0(ctx, int a, String s)   prints "f0 A S", returns 2a (-1 for context 0)
    1 double f1(ctx, double d)          prints "f1 D", returns d / 2
    2 String f2(ctx, String s)          prints "f2 LENGTH", returns "echo:" + s
    3 String[] f3(ctx, String[] a)      prints "f3 N A0", returns a new {"new", "array"}
                                        ("f3 null" and null for null)
    4 void   f4(ctx, int n, String s)   prints "f4 N S", calls client function 0 (ctx, n + 1)
    5 int    f5(ctx, int n)             prints "pong N", returns n + 1
    6 int    f6(ctx)                    prints "stop"; main then ends the process
                                        with code 0 while f6 waits (it never answers)
    7 int    f7(ctx, int a)             returns 2a, prints nothing (load)
    8 int[]  f8(ctx, int n)             prints "f8 N", returns a new {n, n + 1, -7}
Its client function: 0 void ping(ctx, int n).

client_program(): the client end. Arguments: the server's port and a port of
its own for its /Unsi. It connects, calls f0 to f3, f8 and f4, answers ping by calling f5
with the context it got, opens a second connection (which the server refuses),
then calls f6 and prints the exception the server's exit gives it.

load_program(): a client end whose 4 threads each call f7 2,500 times with
distinct arguments, counting replies that do not match.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

from tasmgen import key_of  # noqa: E402

RCP = 51
UNSI = 22

STUBS = {
    "parseInt": "/int@/String/parseInt()",
    "length": "/int@/String/length()",
    "catInt": "/String@/String/+(/int)",
    "catLong": "/String@/String/+(/long)",
    "catBool": "/String@/String/+(/bool)",
    "catDouble": "/String@/String/+(/double)",
    "catStr": "/String@/String/+(/String)",
    "print": "/long@/_system_/consoleWrite#C(/String)",
    "exit": "/void@/_system_/exit#C(/int)",
    "sleep": "/void@/Thread/sleep#C(/long)",
    "tStart": "/void@/Thread/start#C()",
    "tJoin": "/void@/Thread/join#C()",
    "getMessage": "/String@/Exception/getMessage#C()",
    "uNew": "/Unsi/Unsi()",
    "uStart": "/bool@/Unsi/start()",
    "uOutput": "/AsyncOutput@/Unsi/getAsyncDirectOutput()",
    "uCreate": "/bool@/Unsi/create(/AsyncInput,/int,/int,/int)",
    "uClone": "/long@/Unsi/clone(/long)",
    "oNew": "/long@/NativeAsyncOutput/newInstance(/AsyncInput,/String,/int,/long)",
    "rcpNew": "/RemoteCallPipe/RemoteCallPipe",
    "rcpOpen": "/RemoteCallPipe/open",
    "rcpConnect": "/RemoteCallPipe/connect()",
    "rcpConnectTo": "/RemoteCallPipe/connect(/long,/int)",
    "rcpInput": "/RemoteCallPipe/getInput",
    "rcpClose": "/RemoteCallPipe/close",
    "fill": "/String@/String/fill(/char,/int)",
    "gc": "/void@/_system_/gc#C()",
}

# Return codes: TypeCodes, 15 nothing, 0x8_ an array of the low nibble.
SERVER_FUNCTIONS = [("f0", 4), ("f1", 6), ("f2", 8), ("f3", 0x88), ("f4", 15), ("f5", 4),
                    ("f6", 4), ("f7", 4), ("f8", 0x84)]
CLIENT_FUNCTIONS = [("ping", 15)]


def function_table(functions):
    out = struct.pack("<I", len(functions))
    for i, (name, code) in enumerate(functions):
        out += struct.pack("<IBB", 0x100 + i, len(name), code) + name.encode()
    return out


def hex_literal(data):
    return 'x"' + " ".join("%02x" % b for b in data) + '"'


class Code:
    """Lines of one program with the helpers its methods share."""

    def __init__(self):
        self.lines = []
        self.count = 0
        # Locals by kind that say() may overwrite; each method that prints R0 sets them.
        self.scratch = {}

    def __call__(self, *lines):
        for line in lines:
            self.lines.append(line if line.endswith(":") else "        " + line)

    def label(self, base):
        self.count += 1
        return "%s%d" % (base, self.count)

    def say(self, tmp, *parts):
        """Prints one line of parts: a text, or (kind, operand) with kind int, long,
        bool, double or str, concatenated in the local tmp."""
        first, rest = (parts[0], parts[1:]) if isinstance(parts[0], str) else ("", parts)
        if any(not isinstance(p, str) and p[1] == "r0" for p in rest):
            # R0 is taken by the calls below: its value goes to a scratch local of
            # its kind first (a local keeps the type of what it first held).
            kind = [p[0] for p in rest if not isinstance(p, str) and p[1] == "r0"][0]
            self("assign %s, r0" % self.scratch[kind])
            rest = [p if isinstance(p, str) or p[1] != "r0" else (p[0], self.scratch[kind])
                    for p in rest]
        self("push %s" % _text(first), "callMethod @copy, 1", "assign %s, r0" % tmp)
        for part in rest:
            if isinstance(part, str):
                kind, operand = "str", _text(part)
            else:
                kind, operand = part
            stub = {"int": "catInt", "long": "catLong", "bool": "catBool",
                    "double": "catDouble", "str": "catStr"}[kind]
            self("enterObject %s" % tmp, "push %s" % operand, "callMethod @%s, 1" % stub,
                 "leaveObject", "assign %s, r0" % tmp)
        self("push %s" % tmp, "callMethod @say, 1")

    def wait_until(self, counter, condition, rounds, millis):
        """A bounded wait: condition(code, done_label) jumps to done when met."""
        top, done = self.label("wait"), self.label("waited")
        self("assign %s, 0" % counter)
        self(top + ":")
        condition(self, done)
        self("compare %s, %d" % (counter, rounds), "jumpIfGreaterEqual @%s" % done,
             "push long[%d]" % millis, "callMethod @sleep, 1", "addAssign %s, 1" % counter,
             "jump @%s" % top)
        self(done + ":")

    def parse_arg(self, index, target):
        self("loadElement local[0], %d" % index, "assign %s, r0" % target,
             "enterObject %s" % target, "callMethod @parseInt, 0", "leaveObject",
             "assign %s, r0" % target)

    def new_pipe(self, target, served, called):
        """target := a /RemoteCallPipe over the tables (server functions first)."""
        server_table, client_table = function_table(served), function_table(called)
        self("newObject class[%d]" % RCP, "assign %s, r0" % target,
             "newArrayFromConstant 1, %d, %s" % (len(server_table), hex_literal(server_table)),
             "push r0",
             "newArrayFromConstant 1, %d, %s" % (len(client_table), hex_literal(client_table)),
             "push r0", "enterObject %s" % target, "callMethod @rcpNew, 0", "leaveObject")

    def common(self):
        """The helper methods say(text) and copy(text)."""
        self("say:", "growFrame 1", "enterObject local[0]", 'push "\\n"',
             "callMethod @catStr, 1", "leaveObject", "push r0", "callMethod @print, 1",
             "returnFromMethod")
        self("copy:", "growFrame 1", "assign r0, local[0]", "returnFromMethod")

    def text(self, classes, constants):
        out = ["        callProgramEntry @main", "        endOfCode", ".code"] + self.lines
        out += [".constants"] + ["        classcell %s" % c for c in constants] + [".end"]
        out += classes
        out.append(".link")
        for name, signature in STUBS.items():
            cls, marker, ordinal = key_of(signature)
            out.append('%s: nativeStub native[%d, %d, %d], "%s"' %
                       (name, cls, marker, ordinal, signature))
        return "\n".join(out) + "\n"


def _text(value):
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return value


def handler_class(name, path, new_label, delete_label):
    return [
        ".class %s cell=@%sCell path=\"%s\" super=class[55]" % (name, name, path),
        '        method onNewInstance "/bool@%s/onNewInstance(/long,/int)" @%s' % (path, new_label),
        '        method onDeleteInstance "/bool@%s/onDeleteInstance(/long)" @%s' % (path,
                                                                               delete_label),
        '        method onAccessFailed "/void@%s/onAccessFailed(/long)" @hIgnore' % path,
        '        method onTimeout "/bool@%s/onTimeout(/long)" @hTrue' % path,
        "        field a \"/long@%s/a\"" % path,
        "        field b \"/long@%s/b\"" % path,
        "        field c \"/long@%s/c\"" % path,
        ".end",
    ]


def handler_common(c):
    c("hIgnore:", "growFrame 1", "returnFromMethod")
    c("hTrue:", "growFrame 1", "assign r0, true", "returnFromMethod")
    c("hInit:", "assign member[0, 1], long[0]",
      "assign member[0, 2], long[0]", "endInitializer")


def server_program():
    c = Code()
    # main: local[1] port, 2 accept limit, 3 unsi, 4 pipe, 5 service, 6 handler,
    # 7 output, 8 input, 9 text, 10 counter
    c("main:", "growFrame 16")
    c.scratch = {"int": "local[11]", "bool": "local[12]", "long": "local[13]",
                 "double": "local[14]", "str": "local[15]"}
    c.parse_arg(1, "local[1]")
    c.parse_arg(2, "local[2]")
    c.parse_arg(3, "local[10]")
    c("newObject class[%d]" % UNSI, "assign local[3], r0", "enterObject local[3]",
      "callMethod @uNew, 0", "leaveObject")
    c.new_pipe("local[4]", SERVER_FUNCTIONS, CLIENT_FUNCTIONS)
    c("newObject @ServiceCell", "assign local[5], r0", "enterObject local[5]",
      "assign member[0, 0], local[4]", "leaveObject")
    c("newObject @HandlerCell", "assign local[6], r0", "enterObject local[6]",
      "assign member[0, 0], local[2]", "leaveObject")
    c("enterObject local[3]", "callMethod @uOutput, 0", "leaveObject", "assign local[7], r0")
    # A bare server (third argument 1) has neither handler nor server object.
    c("compare local[10], 1", "jumpIfNotEqual @srvDressed", "assign local[5], null",
      "assign local[6], null", "srvDressed:")
    c("enterObject local[4]", "push local[7]", "push local[6]", "push local[5]", "push true",
      "callMethod @rcpOpen, 4", "leaveObject")
    c.say("local[9]", "open: ", ("bool", "r0"))
    c("enterObject local[4]", "callMethod @rcpConnect, 0", "leaveObject")
    c.say("local[9]", "connect: ", ("int", "r0"))
    c("enterObject local[4]", "callMethod @rcpInput, 0", "leaveObject", "assign local[8], r0")
    c("enterObject local[3]", "push local[8]", "push 1", "push local[1]", "push 0",
      "callMethod @uCreate, 4", "leaveObject")
    c.say("local[9]", "create: ", ("bool", "r0"))
    c("enterObject local[3]", "callMethod @uStart, 0", "leaveObject")
    c.say("local[9]", "start: ", ("bool", "r0"))
    c.say("local[9]", "listening")

    # A bare server has no stop function to run: it ends after a while.
    c("compare local[5], null", "jumpIfEqual @srvBare")

    def stopped(code, done):
        code("loadField local[5], 0, 1", "compare r0, true", "jumpIfEqual @%s" % done)
    c.wait_until("local[10]", stopped, 1200, 50)
    c("loadField local[5], 0, 1", "compare r0, true", "jumpIfNotEqual @srvTimeout")
    c.say("local[9]", "stopping")
    c("push 0", "callMethod @exit, 1")
    c("srvTimeout:")
    c.say("local[9]", "timeout")
    c("assign r0, 1", "returnFromMethod")
    c("srvBare:", "push long[3000]", "callMethod @sleep, 1")
    c.say("local[9]", "bare done")
    c("push 0", "callMethod @exit, 1")

    # Service: member 0 the pipe, 1 the stop flag.
    c("f0:", "growFrame 4")
    c.say("local[3]", "f0 ", ("int", "local[1]"), " ", ("str", "local[2]"))
    c("compare local[0], long[0]", "jumpIfEqual @f0None", "mul local[1], 2", "returnFromMethod",
      "f0None:", "assign r0, -1", "returnFromMethod")
    c("f1:", "growFrame 3")
    c.say("local[2]", "f1 ", ("double", "local[1]"))
    c("mul local[1], 0.5", "returnFromMethod")
    c("f2:", "growFrame 4", "enterObject local[1]", "callMethod @length, 0", "leaveObject")
    c.scratch = {"int": "local[3]"}
    c.say("local[2]", "f2 ", ("int", "r0"))
    c('push "echo:"', "callMethod @copy, 1", "enterObject r0", "push local[1]",
      "callMethod @catStr, 1", "leaveObject", "returnFromMethod")
    c("f3:", "growFrame 5", "compare local[1], null", "jumpIfNotEqual @f3Some")
    c.say("local[4]", "f3 null")
    c("assign r0, null", "returnFromMethod", "f3Some:")
    c("loadElement local[1], 0", "assign local[2], r0")
    c("loadField local[1], 0, 0", "assign local[3], r0")
    c.say("local[4]", "f3 ", ("long", "local[3]"), " ", ("str", "local[2]"))
    # Arrays made in a server function, which runs on a transport thread.
    c('push "new"', 'push "array"', "push class[9]", "push type[8]", "push 2",
      "newArrayFromElements 2", "returnFromMethod")
    c("f4:", "growFrame 6")
    c.say("local[3]", "f4 ", ("int", "local[1]"), " ", ("str", "local[2]"))
    c("assign local[4], member[0, 0]", "add local[1], 1", "assign local[5], r0",
      "enterObject local[4]", "push local[0]", "push local[5]", "callMethod method[0, 0], 2",
      "leaveObject", "returnFromMethod")
    c("f5:", "growFrame 3")
    c.say("local[2]", "pong ", ("int", "local[1]"))
    c("add local[1], 1", "returnFromMethod")
    c("f6:", "growFrame 2")
    c.say("local[1]", "stop")
    c("assign member[0, 1], true", "push long[5000]", "callMethod @sleep, 1", "assign r0, 0",
      "returnFromMethod")
    c("f7:", "growFrame 2", "mul local[1], 2", "returnFromMethod")
    c("f8:", "growFrame 4")
    c.say("local[2]", "f8 ", ("int", "local[1]"))
    c("add local[1], 1", "assign local[3], r0", "push local[1]", "push local[3]", "push -7",
      "push class[5]", "push type[4]", "push 3", "newArrayFromElements 3", "returnFromMethod")
    c("sInit:", "assign member[0, 0], null", "assign member[0, 1], false", "endInitializer")

    # Handler: member 0 the accept limit, 1 the connections seen.
    c("hNew:", "growFrame 3", "addAssign member[0, 1], long[1]",
      "compare member[0, 0], long[0]", "jumpIfEqual @hAccept",
      "compare member[0, 1], member[0, 0]", "jumpIfLessEqual @hAccept")
    c.say("local[2]", "refused")
    c("assign r0, false", "returnFromMethod", "hAccept:", "assign r0, true",
      "returnFromMethod")
    c("hDelete:", "growFrame 1", "addAssign member[0, 2], long[1]", "assign r0, true",
      "returnFromMethod")
    handler_common(c)
    c.common()
    path = "/t/RcpService"
    service = [
        '.class Service cell=@ServiceCell path="%s" init=@sInit' % path,
        '        method f0 "/int@%s/f0(/long,/int,/String)" @f0' % path,
        '        method f1 "/double@%s/f1(/long,/double)" @f1' % path,
        '        method f2 "/String@%s/f2(/long,/String)" @f2' % path,
        '        method f3 "/String[]@%s/f3(/long,/String[])" @f3' % path,
        '        method f4 "/void@%s/f4(/long,/int,/String)" @f4' % path,
        '        method f5 "/int@%s/f5(/long,/int)" @f5' % path,
        '        method f6 "/int@%s/f6(/long)" @f6' % path,
        '        method f7 "/int@%s/f7(/long,/int)" @f7' % path,
        '        method f8 "/int[]@%s/f8(/long,/int)" @f8' % path,
        '        field pipe "/RemoteCallPipe@%s/pipe"' % path,
        '        field stop "/bool@%s/stop"' % path,
        ".end",
    ]
    handler = handler_class("Handler", "/t/RcpHandler", "hNew", "hDelete")
    handler[0] += " init=@hInit"
    return c.text(service + handler, ["ServiceCell", "HandlerCell"])


def client_setup(c):
    """main's first part for a client end: local[1] server port, 2 own port, 3 unsi,
    4 pipe, 5 service, 6 handler, 7 output, 8 input, 9 text, 10 counter, 11 context."""
    # 12 an array, 13 a long, 14 and 15 texts, 16 to 20 scratch, 21 to 23 flags,
    # 24 and 25 counts, 26 an int
    c("main:", "growFrame 27")
    c.scratch = {"int": "local[16]", "bool": "local[17]", "long": "local[18]",
                 "double": "local[19]", "str": "local[20]"}
    c.parse_arg(1, "local[1]")
    c.parse_arg(2, "local[2]")
    c("newObject class[%d]" % UNSI, "assign local[3], r0", "enterObject local[3]",
      "callMethod @uNew, 0", "leaveObject")
    c.new_pipe("local[4]", CLIENT_FUNCTIONS, SERVER_FUNCTIONS)
    c("newObject @ServiceCell", "assign local[5], r0", "enterObject local[5]",
      "assign member[0, 0], local[4]", "leaveObject")
    c("newObject @HandlerCell", "assign local[6], r0", "enterObject local[6]",
      "assign member[0, 0], local[3]", "leaveObject")
    c("enterObject local[3]", "callMethod @uOutput, 0", "leaveObject", "assign local[7], r0")
    c("enterObject local[4]", "push local[7]", "push local[6]", "push local[5]", "push false",
      "callMethod @rcpOpen, 4", "leaveObject")
    c.say("local[9]", "open: ", ("bool", "r0"))
    c("enterObject local[4]", "callMethod @rcpInput, 0", "leaveObject", "assign local[8], r0")
    c("enterObject local[3]", "push local[8]", "push 1", "push local[2]", "push 0",
      "callMethod @uCreate, 4", "leaveObject", "enterObject local[3]", "callMethod @uStart, 0",
      "leaveObject")
    c.say("local[9]", "listening: ", ("bool", "r0"))
    c("enterObject local[7]", "push local[8]", 'push "127.0.0.1"', "push local[1]",
      "push long[1]", "callMethod @oNew, 4", "leaveObject", "assign local[21], false",
      "compare r0, long[0]", "jumpIfEqual @noInst", "assign local[21], true", "noInst:")
    c.say("local[9]", "newInstance: ", ("bool", "local[21]"))

    def cloned(code, done):
        code("loadField local[6], 0, 1", "compare r0, long[0]", "jumpIfNotEqual @%s" % done)
    c.wait_until("local[10]", cloned, 400, 25)
    c("loadField local[6], 0, 1", "assign local[11], r0")
    c("enterObject local[4]", "push local[11]", "push 2000", "callMethod @rcpConnectTo, 2",
      "leaveObject")
    c.say("local[9]", "connect: ", ("int", "r0"))


def client_handler(c):
    # Handler: member 0 the unsi, 1 the first connection's cloned context, 2 the
    # connections deleted.
    c("hNew:", "growFrame 3", "compare member[0, 1], long[0]", "jumpIfNotEqual @hKept",
      "assign local[2], member[0, 0]", "enterObject local[2]", "push local[0]",
      "callMethod @uClone, 1", "leaveObject", "assign member[0, 1], r0", "hKept:",
      "assign r0, true", "returnFromMethod")
    c("hDelete:", "growFrame 1", "addAssign member[0, 2], long[1]", "assign r0, true",
      "returnFromMethod")
    handler_common(c)


def client_classes(c, service_methods):
    path = "/t/RcpClientService"
    service = ['.class Service cell=@ServiceCell path="%s" init=@sInit' % path]
    service += ['        method %s "%s" @%s' % (n, s % path, n) for n, s in service_methods]
    service += ['        field pipe "/RemoteCallPipe@%s/pipe"' % path,
                '        field flag "/bool@%s/flag"' % path, ".end"]
    handler = handler_class("Handler", "/t/RcpClientHandler", "hNew", "hDelete")
    handler[0] += " init=@hInit"
    return service + handler


def client_program():
    c = Code()
    client_setup(c)
    ctx = "local[11]"
    c("enterObject local[4]", "push %s" % ctx, "push 7", 'push "x"',
      "callMethod method[0, 0], 3", "leaveObject")
    c.say("local[9]", "f0 returned ", ("int", "r0"))
    c("enterObject local[4]", "push %s" % ctx, "push 2.5", "callMethod method[0, 1], 2",
      "leaveObject")
    c.say("local[9]", "f1 returned ", ("double", "r0"))
    c("enterObject local[4]", "push %s" % ctx, 'push "hi"', "callMethod method[0, 2], 2",
      "leaveObject")
    c.say("local[9]", "f2 returned ", ("str", "r0"))
    c('push "ab"', 'push "c"', "push class[9]", "push type[8]", "push 2",
      "newArrayFromElements 2",
      "assign local[12], r0", "enterObject local[4]", "push %s" % ctx, "push local[12]",
      "callMethod method[0, 3], 2", "leaveObject", "assign local[12], r0",
      "loadField local[12], 0, 0", "assign local[13], r0", "loadElement local[12], 0",
      "assign local[14], r0", "loadElement local[12], 1", "assign local[15], r0")
    c.say("local[9]", "f3 returned ", ("long", "local[13]"), " ", ("str", "local[14]"), " ",
          ("str", "local[15]"))
    c("enterObject local[4]", "push %s" % ctx, "push 5", "callMethod method[0, 8], 2",
      "leaveObject", "assign local[12], r0", "loadField local[12], 0, 0", "assign local[13], r0",
      "loadElement local[12], 0", "assign local[26], r0", "loadElement local[12], 1",
      "assign local[24], r0", "loadElement local[12], 2", "assign local[25], r0")
    c.say("local[9]", "f8 returned ", ("long", "local[13]"), " ", ("int", "local[26]"), " ",
          ("int", "local[24]"), " ", ("int", "local[25]"))
    c("enterObject local[4]", "push %s" % ctx, "push 41", 'push "y"',
      "callMethod method[0, 4], 3", "leaveObject")

    def pinged(code, done):
        code("loadField local[5], 0, 1", "compare r0, true", "jumpIfEqual @%s" % done)
    c.wait_until("local[10]", pinged, 400, 25)
    c("loadField local[5], 0, 1", "assign local[22], r0")
    c.say("local[9]", "pinged: ", ("bool", "local[22]"))
    # A second connection, which the server's handler refuses.
    c("enterObject local[7]", "push local[8]", 'push "127.0.0.1"', "push local[1]",
      "push long[2]", "callMethod @oNew, 4", "leaveObject")

    def refused(code, done):
        code("loadField local[6], 0, 2", "compare r0, long[1]", "jumpIfGreaterEqual @%s" % done)
    c.wait_until("local[10]", refused, 400, 25)
    c("loadField local[6], 0, 2", "assign local[23], r0")
    c.say("local[9]", "refused closes: ", ("long", "local[23]"))
    c("addCatchClause class[28], @stopFailed", "enterTry 0", "enterObject local[4]",
      "push %s" % ctx, "callMethod method[0, 6], 1", "leaveObject", "leaveTry 0",
      "endFinally")
    c.say("local[9]", "stop returned ", ("int", "r0"))
    c("jump @stopDone", "stopFailed:", "endFinally", "enterObject exception",
      "callMethod @getMessage, 0", "leaveObject", "assign local[14], r0")
    c.say("local[9]", ("str", "local[14]"))
    c("stopDone:", "enterObject local[4]", "callMethod @rcpClose, 0", "leaveObject")
    c.say("local[9]", "closed")
    c("assign r0, 0", "returnFromMethod")

    # Service: ping(ctx, n) prints, calls f5 (ctx, n + 1) with the context it got,
    # prints the answer and sets the flag.
    c("ping:", "growFrame 5")
    c.say("local[3]", "ping ", ("int", "local[1]"))
    c("add local[1], 1", "assign local[2], r0", "assign local[4], member[0, 0]",
      "enterObject local[4]", "push local[0]", "push local[2]", "callMethod method[0, 5], 2",
      "leaveObject", "assign local[2], r0")
    c.say("local[3]", "pong returned ", ("int", "local[2]"))
    c("assign member[0, 1], true", "returnFromMethod")
    c("sInit:", "assign member[0, 0], null", "assign member[0, 1], false", "endInitializer")
    client_handler(c)
    c.common()
    classes = client_classes(c, [("ping", "/void@%s/ping(/long,/int)")])
    return c.text(classes, ["ServiceCell", "HandlerCell"])


THREADS = 4
CALLS = 2500


def load_program(threads=THREADS, calls=CALLS):
    c = Code()
    client_setup(c)
    # local[12..15] the workers.
    for k in range(threads):
        w = "local[%d]" % (12 + k)
        c("newObject @WorkerCell", "assign %s, r0" % w, "enterObject %s" % w,
          "assign member[0, 1], local[4]", "assign member[0, 2], local[11]",
          "assign member[0, 3], %d" % ((k + 1) * 100000), "assign member[0, 4], 0",
          "assign member[0, 5], 0", "callMethod @tStart, 0", "leaveObject")
    for k in range(threads):
        c("enterObject local[%d]" % (12 + k), "callMethod @tJoin, 0", "leaveObject")
    c("assign local[24], 0", "assign local[25], 0")
    for k in range(threads):
        c("loadField local[%d], 0, 4" % (12 + k), "addAssign local[24], r0",
          "loadField local[%d], 0, 5" % (12 + k), "addAssign local[25], r0")
    c.say("local[9]", "matching: ", ("int", "local[25]"))
    c.say("local[9]", "mismatches: ", ("int", "local[24]"))
    c("assign r0, 0", "returnFromMethod")

    # Worker: member 0 id, 1 pipe, 2 context, 3 base, 4 mismatches, 5 matches.
    c("work:", "growFrame 5", "assign local[0], 0", "assign local[3], member[0, 1]",
      "assign local[4], member[0, 2]")
    c("workLoop:", "compare local[0], %d" % calls, "jumpIfGreaterEqual @workDone",
      "add member[0, 3], local[0]", "assign local[1], r0", "enterObject local[3]",
      "push local[4]", "push local[1]", "callMethod method[0, 7], 2", "leaveObject",
      "assign local[2], r0", "mul local[1], 2", "compare local[2], r0",
      "jumpIfEqual @workGood", "addAssign member[0, 4], 1", "jump @workNext",
      "workGood:", "addAssign member[0, 5], 1", "workNext:", "addAssign local[0], 1",
      "jump @workLoop", "workDone:", "returnFromMethod")
    c("ping:", "growFrame 2", "returnFromMethod")
    c("sInit:", "assign member[0, 0], null", "assign member[0, 1], false", "endInitializer")
    client_handler(c)
    c.common()
    classes = client_classes(c, [("ping", "/void@%s/ping(/long,/int)")])
    path = "/t/RcpWorker"
    classes += [
        '.class Worker cell=@WorkerCell path="%s" super=class[12]' % path,
        '        method run "/void@%s/run()" @work' % path,
        '        field id "/long@%s/id"' % path,
        '        field pipe "/RemoteCallPipe@%s/pipe"' % path,
        '        field context "/long@%s/context"' % path,
        '        field base "/int@%s/base"' % path,
        '        field bad "/int@%s/bad"' % path,
        '        field good "/int@%s/good"' % path,
        ".end",
    ]
    return c.text(classes, ["ServiceCell", "HandlerCell", "WorkerCell"])


def drop_program():
    """A server end on /Unsi (argument: the port) whose first pipe is dropped while a
    peer keeps calling f7 on it: once a connection is seen, a second pipe is opened
    and made the /Unsi's input, the first is closed, every reference to it is let go
    and the collector runs, so the first pipe is finalised while reports that began
    with it may still run on the transport's threads. Prints "listening", "dropped"
    and, 0.5 s after a second connection came (the second pipe serves it), "done"."""
    c = Code()
    # main: local[1] port, 3 unsi, 4 first pipe, 5 its service, 6 handler, 7 output,
    # 8 first input, 9 text, 10 counter, 16 second pipe, 17 its service, 18 its input
    c("main:", "growFrame 20")
    c.scratch = {"int": "local[11]", "bool": "local[12]", "long": "local[13]",
                 "double": "local[14]", "str": "local[15]"}
    c.parse_arg(1, "local[1]")
    c("newObject class[%d]" % UNSI, "assign local[3], r0", "enterObject local[3]",
      "callMethod @uNew, 0", "leaveObject")
    c("newObject @HandlerCell", "assign local[6], r0", "enterObject local[6]",
      "assign member[0, 0], long[0]", "leaveObject")
    c("enterObject local[3]", "callMethod @uOutput, 0", "leaveObject", "assign local[7], r0")
    for pipe, service, given in (("local[4]", "local[5]", "local[8]"),
                                 ("local[16]", "local[17]", "local[18]")):
        c.new_pipe(pipe, SERVER_FUNCTIONS, CLIENT_FUNCTIONS)
        c("newObject @ServiceCell", "assign %s, r0" % service)
        c("enterObject %s" % pipe, "push local[7]", "push local[6]", "push %s" % service,
          "push true", "callMethod @rcpOpen, 4", "leaveObject", "enterObject %s" % pipe,
          "callMethod @rcpConnect, 0", "leaveObject", "enterObject %s" % pipe,
          "callMethod @rcpInput, 0", "leaveObject", "assign %s, r0" % given)
        if pipe == "local[4]":
            c("enterObject local[3]", "push local[8]", "push 1", "push local[1]", "push 0",
              "callMethod @uCreate, 4", "leaveObject", "enterObject local[3]",
              "callMethod @uStart, 0", "leaveObject")
            c.say("local[9]", "listening")

            def seen(code, done):
                code("loadField local[6], 0, 1", "compare r0, long[1]",
                     "jumpIfGreaterEqual @%s" % done)
            c.wait_until("local[10]", seen, 400, 25)
            c("push long[300]", "callMethod @sleep, 1")
    # The started /Unsi takes the new input at once; reports under way keep the old.
    c("enterObject local[3]", "push local[18]", "push 1", "push local[1]", "push 0",
      "callMethod @uCreate, 4", "leaveObject")
    c("enterObject local[4]", "callMethod @rcpClose, 0", "leaveObject",
      "assign local[4], null", "assign local[5], null", "assign local[8], null")
    for _ in range(3):
        c("callMethod @gc, 0", "push long[50]", "callMethod @sleep, 1")
    c.say("local[9]", "dropped")

    def second(code, done):
        code("loadField local[6], 0, 1", "compare r0, long[2]", "jumpIfGreaterEqual @%s" % done)
    c.wait_until("local[10]", second, 400, 25)
    c("push long[500]", "callMethod @sleep, 1")
    c.say("local[9]", "done")
    c("push 0", "callMethod @exit, 1")

    # Service: f7 answers, every other function returns 0.
    c("dTwice:", "growFrame 2", "mul local[1], 2", "returnFromMethod")
    c("dOther:", "growFrame 2", "assign r0, 0", "returnFromMethod")
    c("sInit:", "endInitializer")
    c("hNew:", "growFrame 1", "addAssign member[0, 1], long[1]", "assign r0, true",
      "returnFromMethod")
    c("hDelete:", "growFrame 1", "addAssign member[0, 2], long[1]", "assign r0, true",
      "returnFromMethod")
    handler_common(c)
    c.common()
    path = "/t/RcpDropService"
    service = ['.class Service cell=@ServiceCell path="%s" init=@sInit' % path]
    service += ['        method %s "/int@%s/%s(/long,/int)" @%s'
                % (name, path, name, "dTwice" if name == "f7" else "dOther")
                for name, _ in SERVER_FUNCTIONS]
    service += [".end"]
    handler = handler_class("Handler", "/t/RcpDropHandler", "hNew", "hDelete")
    handler[0] += " init=@hInit"
    return c.text(service + handler, ["ServiceCell", "HandlerCell"])


def mismatch_program():
    """A client end whose calls get the replies a Python server end chooses: each
    call prints what it returned or the message of what it raised."""
    c = Code()
    client_setup(c)
    ctx = "local[11]"
    calls = [
        ("f0 string reply", 0, ["7", '"x"'], "int"),
        ("f0 no item", 0, ["7", '"x"'], "int"),
        ("f2 no item", 2, ['"hi"'], "null"),
        ("f2 int reply", 2, ['"hi"'], "str"),
        ("f3 broken count", 3, ["local[12]"], "null"),
        ("f3 string reply", 3, ["local[12]"], "null"),
        ("f3 bytes", 3, ["local[12]"], "array"),
        ("f1 long reply", 1, ["2.5"], "double"),
        ("f0 int reply", 0, ["7", '"x"'], "int"),
    ]
    c('push "ab"', "push class[9]", "push type[8]", "push 1", "newArrayFromElements 1",
      "assign local[12], r0")
    for label, index, args, kind in calls:
        caught, done = c.label("caught"), c.label("called")
        c("addCatchClause class[28], @%s" % caught, "enterTry 0", "enterObject local[4]",
          "push %s" % ctx)
        c(*["push %s" % a for a in args])
        c("callMethod method[0, %d], %d" % (index, len(args) + 1), "leaveObject",
          "leaveTry 0", "endFinally")
        if kind == "null":
            c("compare r0, null", "jumpIfNotEqual @%s_" % done, "assign local[21], true",
              "jump @%s__" % done, "%s_:" % done, "assign local[21], false", "%s__:" % done)
            c.say("local[9]", label + " gives null: ", ("bool", "local[21]"))
        elif kind == "array":
            c("assign local[13], r0", "loadField local[13], 0, 0", "assign local[18], r0",
              "loadElement local[13], 0", "assign local[14], r0")
            c.say("local[9]", label + " returned ", ("long", "local[18]"), " ",
                  ("str", "local[14]"))
        else:
            c.say("local[9]", label + " returned ", (kind, "r0"))
        c("jump @%s" % done, caught + ":", "endFinally", "enterObject exception",
          "callMethod @getMessage, 0", "leaveObject", "assign local[15], r0")
        c.say("local[9]", label + ": ", ("str", "local[15]"))
        c(done + ":")
    c("enterObject local[4]", "callMethod @rcpClose, 0", "leaveObject")
    c.say("local[9]", "closed")
    c("assign r0, 0", "returnFromMethod")
    c("ping:", "growFrame 2", "returnFromMethod")
    c("sInit:", "assign member[0, 0], null", "assign member[0, 1], false", "endInitializer")
    client_handler(c)
    c.common()
    classes = client_classes(c, [("ping", "/void@%s/ping(/long,/int)")])
    return c.text(classes, ["ServiceCell", "HandlerCell"])


ERRORS_EXPECT = [
    "null table: invalid function table",
    "257 functions: invalid function table",
    "record past the table: invalid function table",
    "call before open: RCP NOT ESTABLISHED",
    "connect before open: RCP NOT ESTABLISHED",
    "getInput before open: RCP NOT ESTABLISHED",
    "server end with an int client function: client function return type must be void",
    "open as client end after the refusal: true",
    "open on an open pipe: false",
    "oversized call: RCP FATAL:0xF5000000",
    "call without output: RCP FATAL:0xFF000000",
    "void call without output: returned",
    "call after close: RCP NOT ESTABLISHED",
    "open after close: true",
]


def errors_program():
    """One process, no connection: the checks a pipe makes on its own. Each case
    prints its label and what it returned or the message of what it raised."""
    c = Code()
    c("main:", "growFrame 12")
    c.scratch = {"bool": "local[10]"}
    good = function_table(SERVER_FUNCTIONS)
    ping = function_table(CLIENT_FUNCTIONS)
    too_many = struct.pack("<I", 257) + b"".join(struct.pack("<IBB", i, 0, 15)
                                                  for i in range(257))
    past = struct.pack("<I", 1) + struct.pack("<I", 0)

    def table(data):
        c("newArrayFromConstant 1, %d, %s" % (len(data), hex_literal(data)), "push r0")

    def attempt(label, body, kind=None):
        caught, done = c.label("caught"), c.label("tried")
        c("addCatchClause class[28], @%s" % caught, "enterTry 0")
        body()
        c("leaveTry 0", "endFinally")
        if kind == "bool":
            c.say("local[9]", label + ": ", ("bool", "r0"))
        else:
            c.say("local[9]", label + ": returned")
        c("jump @%s" % done, caught + ":", "endFinally", "enterObject exception",
          "callMethod @getMessage, 0", "leaveObject", "assign local[11], r0")
        c.say("local[9]", label + ": ", ("str", "local[11]"))
        c(done + ":")

    def construct(target, server, client):
        def body():
            c("newObject class[%d]" % RCP, "assign %s, r0" % target)
            if server is None:
                c("push null")
            else:
                table(server)
            table(client)
            c("enterObject %s" % target, "callMethod @rcpNew, 0", "leaveObject")
        return body

    attempt("null table", construct("local[1]", None, good))
    attempt("257 functions", construct("local[1]", too_many, good))
    attempt("record past the table", construct("local[1]", past, good))
    # local[2]: a client end's pipe (server functions: ping; client: the server's).
    construct("local[2]", ping, good)()

    def on_pipe(*lines):
        return lambda: c("enterObject local[2]", *lines, "leaveObject")
    attempt("call before open", on_pipe("push long[0]", "push 7", 'push "x"',
                                        "callMethod method[0, 0], 3"))
    attempt("connect before open", on_pipe("push long[1]", "push 10",
                                           "callMethod @rcpConnectTo, 2"))
    attempt("getInput before open", on_pipe("callMethod @rcpInput, 0"))
    attempt("server end with an int client function",
            on_pipe("push null", "push null", "push null", "push true",
                    "callMethod @rcpOpen, 4"), "bool")
    attempt("open as client end after the refusal",
            on_pipe("push null", "push null", "push null", "push false",
                    "callMethod @rcpOpen, 4"), "bool")
    attempt("open on an open pipe",
            on_pipe("push null", "push null", "push null", "push false",
                    "callMethod @rcpOpen, 4"), "bool")
    c("push 'a'", "push 70000", "callMethod @fill, 2", "assign local[3], r0")
    attempt("oversized call", on_pipe("push long[0]", "push 7", "push local[3]",
                                      "callMethod method[0, 0], 3"))
    attempt("call without output", on_pipe("push long[0]", "push 7", 'push "x"',
                                           "callMethod method[0, 0], 3"))
    attempt("void call without output", on_pipe("push long[0]", "push 7", 'push "x"',
                                                "callMethod method[0, 4], 3"))
    c("enterObject local[2]", "callMethod @rcpClose, 0", "callMethod @rcpClose, 0",
      "leaveObject")
    attempt("call after close", on_pipe("push long[0]", "push 7", 'push "x"',
                                        "callMethod method[0, 0], 3"))
    attempt("open after close",
            on_pipe("push null", "push null", "push null", "push false",
                    "callMethod @rcpOpen, 4"), "bool")
    c("assign r0, 0", "returnFromMethod")
    c.common()
    return c.text([], [])


def write_checked_in():
    """Writes the programs that run as plain script tests beside this file."""
    head = ["; Generated by rcp_programs.py: a /RemoteCallPipe checks its tables, its",
            "; state and the messages it builds before any connection exists."]
    head += ["; expect: " + line for line in ERRORS_EXPECT] + ["; exit: 0"]
    with open(os.path.join(HERE, "pipe_errors.tasm"), "w", encoding="utf-8") as out:
        out.write("\n".join(head) + "\n" + errors_program())


if __name__ == "__main__":
    write_checked_in()
