"""Writes script programs as lists of steps on named variables, for the pipe and
process tests, whose cases share objects and order: a pipe opened by one case is
read by the next. Every step that prints writes one line through consoleWrite.

    New(var, class number, constructor signature, args)
    Bare(var, class number)          an instance whose constructor never ran
    Call(var, receiver, signature, args)   var and receiver may be None
    Say(label, var)                  "label: " and the value ('+' of it)
    SayText(label, buffer, count)    "label: " and the first count bytes as text
    Raises(label, step, code=False)  runs the step in a try block: "label: " and
                                     the result, or "!Class: message" (from
                                     ", type" on for the index exception), with
                                     " errcode=N" when code is set
    Buffer(var, size)                var := a zeroed byte array of size bytes
    Read(var)                        var := one line of standard input (bytes)
Arguments: Var(name), str (text), bool, int (an /int), Long(n), Bytes(b),
Zeros(n), Texts([...]) (a String array, None for a null element), or None.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_support import pack, report  # noqa: E402
from tasmgen import Call, Code, New, Var, text_literal, title_lines  # noqa: E402,F401

EXCEPTIONS = [(28, "IllegalArgumentException"), (25, "IndexOutOfBoundsException"),
              (29, "NullPointerException"), (30, "OutOfMemoryException"), (10, "Exception")]
READ = "/long@/_system_/consoleRead#C(/byte[],/long,/long)"
CODE = "/long@/Exception/getErrorCode#C()"
INDEX_OF = "/int@/String/indexOf(/String)"
LENGTH = "/int@/String/length()"
SUBSTRING = "/String@/String/substring(/int,/int)"
TEXT_OF = "/String/String(/byte[],/int,/int)"
GC = "/void@/_system_/gc#C()"


class Long:
    def __init__(self, value):
        self.value = value


class Bytes:
    def __init__(self, data):
        self.data = bytes(data)


class Zeros:
    def __init__(self, count):
        self.count = count


class Texts:
    def __init__(self, items):
        self.items = list(items)


class Bare:
    def __init__(self, var, cls):
        self.var, self.cls = var, cls


class Say:
    def __init__(self, label, var):
        self.label, self.var = label, var


class SayText:
    def __init__(self, label, buffer, count):
        self.label, self.buffer, self.count = label, buffer, count


class Raises:
    def __init__(self, label, step, code=False):
        self.label, self.step, self.code = label, step, code


class Buffer:
    def __init__(self, var, size):
        self.var, self.size = var, size


class Read:
    def __init__(self, var):
        self.var = var


class Program(Code):
    def operand(self, arg):
        if isinstance(arg, Long):
            return "long[%d]" % arg.value
        if isinstance(arg, (Bytes, Zeros)):
            data = arg.data if isinstance(arg, Bytes) else bytes(arg.count)
            cell = self.temp()
            self.emit('newArrayFromConstant 1, %d, x"%s"' %
                      (len(data), " ".join("%02x" % c for c in data)))
            self.emit("assign %s, r0" % cell)
            return cell
        if isinstance(arg, Texts):
            for item in arg.items:
                self.emit("push %s" % ("null" if item is None else text_literal(item)))
            self.emit("push class[8]")
            self.emit("push type[10]")
            self.emit("push %d" % len(arg.items))
            self.emit("newArrayFromElements %d" % len(arg.items))
            cell = self.temp()
            self.emit("assign %s, r0" % cell)
            return cell
        return super().operand(arg)

    def call(self, receiver, signature, args):
        operands = [self.operand(a) for a in args]
        if receiver is not None:
            self.emit("enterObject %s" % self.local(receiver))
        for o in operands:
            self.emit("push %s" % o)
        self.emit("callMethod %s, %d" % (self.stub(signature), len(operands)))
        if receiver is not None:
            self.emit("leaveObject")

    def append(self, line, operand):
        self.concat(line, operand)

    def run(self, step, result):
        """Emits the step; result, when given, is a local that receives R0."""
        if isinstance(step, New):
            target = self.local(step.var)
            self.emit("newObject class[%d]" % step.cls)
            self.emit("assign %s, r0" % target)
            self.call(step.var, step.signature, step.args)
        elif isinstance(step, Bare):
            self.emit("newObject class[%d]" % step.cls)
            self.emit("assign %s, r0" % self.local(step.var))
        elif isinstance(step, Call):
            self.call(step.receiver, step.signature, step.args)
            if step.var is not None:
                self.emit("assign %s, r0" % self.local(step.var))
        else:
            raise TypeError(step)
        if result is not None:
            self.emit("assign %s, r0" % result)

    def step(self, step):
        if isinstance(step, (New, Bare, Call)):
            self.run(step, None)
        elif isinstance(step, Say):
            line = self.temp()
            self.emit("assign %s, %s" % (line, text_literal(step.label + ": ")))
            self.append(line, self.local(step.var))
            self.write(line)
        elif isinstance(step, SayText):
            self.emit("newObject class[9]")
            text = self.temp()
            self.emit("assign %s, r0" % text)
            self.emit("enterObject %s" % text)
            self.emit("push %s" % self.local(step.buffer))
            self.emit("push 0")
            self.emit("push %s" % self.local(step.count))
            self.emit("callMethod %s, 3" % self.stub(TEXT_OF))
            self.emit("leaveObject")
            self.emit("assign %s, r0" % text)
            line = self.temp()
            self.emit("assign %s, %s" % (line, text_literal(step.label + ": '")))
            self.append(line, text)
            self.append(line, text_literal("'"))
            self.write(line)
        elif isinstance(step, Buffer):
            self.emit('newArrayFromConstant 1, %d, x"%s"' % (step.size,
                                                            " ".join(["00"] * step.size)))
            self.emit("assign %s, r0" % self.local(step.var))
        elif isinstance(step, Read):
            buffer = self.local(step.var)
            self.emit('newArrayFromConstant 1, 64, x"%s"' % " ".join(["00"] * 64))
            self.emit("assign %s, r0" % buffer)
            self.emit("push %s" % buffer)
            self.emit("push long[0]")
            self.emit("push long[64]")
            self.emit("callMethod %s, 3" % self.stub(READ))
        elif isinstance(step, Raises):
            self.raises(step)
        else:
            raise TypeError(step)

    def raises(self, step):
        line = self.temp()
        value = self.temp()
        self.emit("assign %s, %s" % (line, text_literal(step.label + ": ")))
        handlers, done = self.enter_try(EXCEPTIONS)
        self.run(step.step, value)
        self.leave_try()
        self.append(line, value)
        self.write(line)
        self.emit("jump @%s" % done)
        for n, name, handler in handlers:
            self.enter_handler(handler)
            self.append(line, text_literal("!%s: " % name))
            message = self.caught_message()
            if n == 25:
                # The message names the array by its address: from ", type" on.
                start = self.temp()
                self.emit("enterObject %s" % message)
                self.emit('push ", type"')
                self.emit("callMethod %s, 1" % self.stub(INDEX_OF))
                self.emit("leaveObject")
                self.emit("assign %s, r0" % start)
                self.emit("enterObject %s" % message)
                self.emit("callMethod %s, 0" % self.stub(LENGTH))
                self.emit("leaveObject")
                self.emit("enterObject %s" % message)
                self.emit("push %s" % start)
                self.emit("push r0")
                self.emit("callMethod %s, 2" % self.stub(SUBSTRING))
                self.emit("leaveObject")
                self.emit("assign %s, r0" % message)
            self.append(line, message)
            if step.code:
                self.append(line, text_literal(" errcode="))
                self.emit("enterObject exception")
                self.emit("callMethod %s, 0" % self.stub(CODE))
                self.emit("leaveObject")
                self.append(line, "r0")
            self.write(line)
            self.emit("jump @%s" % done)
        self.lines.append(done + ":")

    def render(self, title, steps, exit_code=0):
        for s in steps:
            self.step(s)
        return self.program(title_lines(title), exit_code)


def build(bindir, folder, name, title, steps):
    """Writes the program into folder, assembles and packs it; the program's path."""
    return pack(bindir, folder, name, Program().render(title, steps))


class Checker:
    """Collects the failures of a driver; report() prints them and gives its exit code."""

    def __init__(self):
        self.failures = []

    def lines(self, what, got, expected):
        if got != expected:
            self.failures.append("%s:\n  got      %r\n  expected %r" % (what, got, expected))

    def check(self, what, ok, detail=""):
        if not ok:
            self.failures.append("%s %s" % (what, detail))

    def report(self):
        return report(self.failures)
