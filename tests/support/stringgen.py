"""Writes script programs that run a table of /String native calls.

Each case calls one native on a receiver (or a group native without one) with
typed arguments and prints one line through consoleWrite: its label, then the
result. The expected line of every case goes into the program as an
`; expect:` comment, so the script runner checks the program's whole output.

Results print as: numbers and bools in decimal or true/false ('+' of the
value); chars as their 16-bit number; Strings between single quotes when they
are printable ASCII, else as "len=N eq=true" (the length and an equals test
against the expected bytes); null as nilptr; arrays as [a|b|c] of their
elements rendered the same way; a raised exception as
"!Class: message r0=keep", where R0 was set to 'keep' before the call and is
printed as the handler found it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# ROOT and _all_keys are read by the generators built on this module.
from tasmgen import ROOT, _all_keys, native_keys, stub_lines, text_literal  # noqa: E402,F401


# ---- Typed values of the tables ----

class Typed:
    def __init__(self, kind, value):
        self.kind = kind
        self.value = value


def Int(v):
    return Typed("int", v)


def Long(v):
    return Typed("long", v)


def Char(v):
    return Typed("char", v if isinstance(v, int) else ord(v))


def Byte(v):
    return Typed("byte", v)


def Short(v):
    return Typed("short", v)


def Dbl(v):
    return Typed("double", v)


def Bool(v):
    return Typed("bool", v)


def ByteArray(b):
    return Typed("bytes", bytes(b))


def CharArray(units):
    return Typed("chars", list(units))


def ObjArray(items):
    return Typed("objects", list(items))


class Err:
    def __init__(self, cls, message):
        self.cls = cls
        self.message = message


class CharResult:
    def __init__(self, unit):
        self.unit = unit


class Arr:
    """An expected array: of bytes (list of ints, kind 'bytes'), chars
    (kind 'chars') or Strings (list of bytes)."""

    def __init__(self, items, kind="strings"):
        self.items = list(items)
        self.kind = kind


class DoubleText:
    """A double result given as the text that '+' prints for it."""

    def __init__(self, text):
        self.text = text


class AsBytes:
    """An expected String shown through getBytes(), byte by byte (for texts
    that hold a zero byte, which no text constant can)."""

    def __init__(self, b):
        self.b = bytes(b)


class Via:
    """A receiver or argument that is itself the result of a call: the native
    of the signature called on the receiver with the arguments (no arrays)."""

    def __init__(self, receiver, signature, args=()):
        self.receiver = receiver
        self.signature = signature
        self.args = list(args)


NULL = object()  # an expected null result


# ---- The native table and literals ----

def string_signature(method):
    """The full signature of a /String native from its short form, e.g.
    'indexOf(/String,/int)'."""
    for name in native_keys():
        if name.split("@")[-1] == "/String/" + method:
            return name
    raise KeyError(method)


class Cell:
    def __init__(self, name):
        self.name = name


def immediate(v):
    if isinstance(v, Cell):
        return v.name
    if v is None:
        return "null"
    if isinstance(v, (bytes, str)):
        return text_literal(v)
    k = v.kind
    if k == "int":
        return "int[%d]" % v.value
    if k == "long":
        return "long[%d]" % v.value
    if k == "char":
        return "char[%d]" % v.value
    if k == "byte":
        return "byte[%d]" % v.value
    if k == "short":
        return "short[%d]" % v.value
    if k == "bool":
        return "true" if v.value else "false"
    if k == "double":
        return repr(float(v.value))
    raise ValueError(k)


def printable(b):
    return all(0x20 <= c < 0x7F for c in b)


# ---- Programs ----

EXCEPTION_CLASSES = [
    (28, "IllegalArgumentException"),
    (25, "IndexOutOfBoundsException"),
    (29, "NullPointerException"),
    (30, "OutOfMemoryException"),
    (10, "Exception"),
]

HELPER_STUBS = {
    "plus": "/String@/String/+(/String)",
    "length": "/int@/String/length()",
    "equals": "/bool@/String/equals(/String)",
    "write": "/long@/_system_/consoleWrite#C(/String)",
    "message": "/String@/Exception/getMessage#C()",
}


class Program:
    def __init__(self, title):
        self.title = title
        self.lines = []
        self.expect = []
        self.stubs = {}
        self.n = 0
        self.needs_int_cell = False
        self.next_slot = 2
        self.methods = []

    def slot(self):
        """A local no other value of this case has used: a typed assignment into
        a cell converts to the cell's type, so every value gets a cell of its own."""
        self.next_slot += 1
        return "local[%d]" % (self.next_slot - 1)

    def stub(self, signature):
        if signature not in self.stubs:
            self.stubs[signature] = "s%d" % len(self.stubs)
        return self.stubs[signature]

    def emit(self, text):
        self.lines.append("        " + text)

    def label(self, name):
        self.lines.append(name + ":")

    # Every case is a method of its own, so its locals start null: local[1] is
    # the line being built, the others come from slot().
    def append_literal(self, text):
        self.emit("enterObject local[1]")
        self.emit("push " + text_literal(text))
        self.emit("callMethod @%s, 1" % self.stub(HELPER_STUBS["plus"]))
        self.emit("leaveObject")
        self.emit("assign local[1], r0")

    def append_cell(self, cell):
        self.emit("enterObject local[1]")
        self.emit("push " + cell)
        self.emit("callMethod @%s, 1" % self.stub(HELPER_STUBS["plus"]))
        self.emit("leaveObject")
        self.emit("assign local[1], r0")

    def flush(self):
        self.append_literal("\n")
        self.emit("push local[1]")
        self.emit("callMethod @%s, 1" % self.stub(HELPER_STUBS["write"]))

    def render(self, cell, expected):
        """Code that appends the value in cell (rendered for the expected
        result) to the line; returns the expected text."""
        if isinstance(expected, Err):
            raise ValueError("errors are rendered by the handlers")
        if expected is NULL:
            self.append_cell(cell)
            return "nilptr"
        if isinstance(expected, bool):
            self.append_cell(cell)
            return "true" if expected else "false"
        if isinstance(expected, int):
            self.append_cell(cell)
            return str(expected)
        if isinstance(expected, DoubleText):
            self.append_cell(cell)
            return expected.text
        if isinstance(expected, CharResult):
            self.needs_int_cell = True
            self.emit("convertValue %s, @intCell" % cell)
            self.append_cell("r0")
            return str(expected.unit)
        if isinstance(expected, (bytes, str)):
            b = expected.encode("utf-8") if isinstance(expected, str) else expected
            if printable(b):
                self.append_literal("'")
                self.append_cell(cell)
                self.append_literal("'")
                return "'" + b.decode("ascii") + "'"
            saved = self.slot()
            self.emit("assign %s, %s" % (saved, cell))
            self.append_literal("len=")
            self.emit("enterObject " + saved)
            self.emit("callMethod @%s, 0" % self.stub(HELPER_STUBS["length"]))
            self.emit("leaveObject")
            self.append_cell("r0")
            self.append_literal(" eq=")
            if 0 in b:
                # No text constant holds a zero byte: compare the part before it.
                raise ValueError("expected text with a zero byte: render it otherwise")
            self.emit("enterObject " + saved)
            self.emit("push " + text_literal(b))
            self.emit("callMethod @%s, 1" % self.stub(HELPER_STUBS["equals"]))
            self.emit("leaveObject")
            self.append_cell("r0")
            return "len=%d eq=true" % len(b)
        if isinstance(expected, AsBytes):
            self.emit("enterObject " + cell)
            self.emit("callMethod @%s, 0" % self.stub("/byte[]@/String/getBytes()"))
            self.emit("leaveObject")
            array = self.slot()
            self.emit("assign %s, r0" % array)
            return self.render(array, Arr(list(expected.b), "bytes"))
        if isinstance(expected, Arr):
            array = self.slot()
            self.emit("assign %s, %s" % (array, cell))
            self.append_literal("[")
            self.emit("enterObject " + array)
            self.emit("assign r0, member[0, 0]")
            self.emit("leaveObject")
            self.append_cell("r0")
            self.append_literal(":")
            parts = []
            for i, item in enumerate(expected.items):
                if i > 0:
                    self.append_literal("|")
                self.emit("loadElement %s, %d" % (array, i))
                item_cell = self.slot()
                self.emit("assign %s, r0" % item_cell)
                if expected.kind == "bytes":
                    self.needs_int_cell = True
                    self.emit("convertValue %s, @intCell" % item_cell)
                    self.append_cell("r0")
                    parts.append(str(item & 0xFF if item >= 0 else item))
                elif expected.kind == "chars":
                    self.needs_int_cell = True
                    self.emit("convertValue r0, @intCell")
                    self.append_cell("r0")
                    parts.append(str(item))
                else:
                    parts.append(self.render(item_cell, item))
            self.append_literal("]")
            return "[%d:%s]" % (len(expected.items), "|".join(parts))
        raise ValueError("no rendering for %r" % (expected,))

    def case(self, label, receiver, signature, args, expected):
        """One call: receiver is the this text (None for a group native),
        signature the native's full signature."""
        n = self.begin_case(label)
        # Array arguments are made first: their elements go through the stack.
        cells = []
        if isinstance(receiver, Via):
            cell = self.slot()
            self.evaluate(receiver, cell)
            receiver = Cell(cell)
        for a in args:
            if isinstance(a, Via):
                cell = self.slot()
                self.evaluate(a, cell)
                cells.append(cell)
            elif isinstance(a, Typed) and a.kind in ("bytes", "chars", "objects"):
                if a.kind == "objects":
                    items = []
                    for item in a.value:
                        if isinstance(item, Via):
                            cell = self.slot()
                            self.evaluate(item, cell)
                            item = Cell(cell)
                        items.append(item)
                    a = Typed("objects", items)
                self.make_array(a)
                cell = self.slot()
                self.emit("assign %s, r0" % cell)
                cells.append(cell)
            else:
                cells.append(immediate(a))
        self.tried_call(n, label, immediate(receiver) if receiver is not None else None, cells,
                        signature, expected, EXCEPTION_CLASSES)

    def begin_case(self, label):
        """Starts the method of the next case, with the line that begins with its
        label in local[1]; returns the case's number."""
        self.n += 1
        self.next_slot = 2
        self.lines = []
        self.emit("; %s" % label.replace("\n", " "))
        self.emit("assign local[1], " + text_literal(label + ": "))
        return self.n

    def emit_call(self, receiver, operands, signature):
        """The call of the native on the receiver (an operand text, or None for
        a group native) with the operand texts; R0 holds its result."""
        if receiver is not None:
            self.emit("enterObject " + receiver)
        for o in operands:
            self.emit("push " + o)
        self.emit("callMethod @%s, %d" % (self.stub(signature), len(operands)))
        if receiver is not None:
            self.emit("leaveObject")

    def tried_call(self, n, label, receiver, operands, signature, expected, exceptions,
                   shown_after=None):
        """The end of case n: the call of the native on the receiver (an operand
        text, or None) with the operands inside a try block that catches the
        exceptions (class number, name), then the line of its result or of the
        exception that was caught. shown_after, when given, renders more after
        the result and returns the expected text of that."""
        self.emit('assign r0, "keep"')
        for clsnum, _ in exceptions:
            self.emit("addCatchClause class[%d], @c%d_%d" % (clsnum, n, clsnum))
        self.emit("enterTry 0")
        self.emit_call(receiver, operands, signature)
        self.emit("leaveTry 0")
        self.emit("endFinally")
        if isinstance(expected, Err):
            self.append_literal("no exception")
            self.flush()
            self.emit("jump @n%d" % n)
            shown = "!%s: %s r0=keep" % (expected.cls, expected.message)
        else:
            cell = self.slot()
            self.emit("assign %s, r0" % cell)
            shown = self.render(cell, expected)
            if shown_after is not None:
                shown += shown_after()
            self.flush()
            self.emit("jump @n%d" % n)
        found = self.slot()
        for clsnum, name in exceptions:
            self.label("c%d_%d" % (n, clsnum))
            self.emit("assign %s, r0" % found)
            self.emit("endFinally")
            self.append_literal("!%s: " % name)
            self.emit("enterObject exception")
            self.emit("callMethod @%s, 0" % self.stub(HELPER_STUBS["message"]))
            self.emit("leaveObject")
            if clsnum == 25:
                # The message names the array by its address: only the part from
                # ", type" on is shown.
                message = self.slot()
                start = self.slot()
                self.emit("assign %s, r0" % message)
                self.emit("enterObject " + message)
                self.emit('push ", type"')
                self.emit("callMethod @%s, 1" % self.stub("/int@/String/indexOf(/String)"))
                self.emit("leaveObject")
                self.emit("assign %s, r0" % start)
                self.emit("enterObject " + message)
                self.emit("callMethod @%s, 0" % self.stub(HELPER_STUBS["length"]))
                self.emit("leaveObject")
                self.emit("enterObject " + message)
                self.emit("push " + start)
                self.emit("push r0")
                self.emit("callMethod @%s, 2" % self.stub("/String@/String/substring(/int,/int)"))
                self.emit("leaveObject")
            self.append_cell("r0")
            self.append_literal(" r0=")
            self.append_cell(found)
            self.flush()
            self.emit("jump @n%d" % n)
        self.label("n%d" % n)
        self.emit("returnFromMethod")
        self.methods.append(["case%d:  growFrame %d" % (n, self.next_slot)] + self.lines)
        self.expect.append(label + ": " + shown)

    def evaluate(self, via, cell):
        self.emit_call(immediate(via.receiver) if via.receiver is not None else None,
                       [immediate(a) for a in via.args], via.signature)
        self.emit("assign %s, r0" % cell)

    def make_array(self, a):
        if a.kind == "bytes":
            data = " ".join("%02x" % c for c in a.value)
            self.emit('newArrayFromConstant 1, %d, x"%s"' % (len(a.value), data))
        elif a.kind == "chars":
            raw = b"".join((u & 0xFFFF).to_bytes(2, "little") for u in a.value)
            data = " ".join("%02x" % c for c in raw)
            # The count of a constant array is its byte count.
            self.emit('newArrayFromConstant 2, %d, x"%s"' % (len(raw), data))
        else:
            for item in a.value:
                self.emit("push " + immediate(item))
            self.emit("push class[8]")
            self.emit("push type[10]")
            self.emit("push %d" % len(a.value))
            self.emit("newArrayFromElements %d" % len(a.value))

    def text(self, comment_lines=()):
        out = []
        for c in comment_lines:
            out.append("; " + c)
        out.append("; Generated by tests/support/gen_string_scripts.py; edit the tables there.")
        for e in self.expect:
            if "\n" in e:
                raise ValueError("an expected line holds a line break: %r" % e)
            out.append("; expect: " + e)
        out.append("        callProgramEntry @main")
        out.append("        endOfCode")
        out.append(".code")
        out.append("main:   growFrame 1")
        for i in range(1, self.n + 1):
            out.append("        callMethod @case%d, 0" % i)
        out.append("        assign r0, 0")
        out.append("        returnFromMethod")
        for m in self.methods:
            out.extend(m)
        out.append(".link")
        out += stub_lines(self.stubs)
        if self.needs_int_cell:
            out.append(".constants")
            out.append("        classcell intCell")
            out.append(".end")
            out.append('.class int cell=@intCell path="/t/int" type=4')
            out.append(".end")
        return "\n".join(out) + "\n"
