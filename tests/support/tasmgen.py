"""What the generators of script programs share: the native table, text
constants, the stub and label names of a program, its locals and code lines,
and the link area that binds its stubs."""

import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

_KEYS = None


def native_keys():
    """Every native's signature -> (class number, marker, ordinal)."""
    global _KEYS
    if _KEYS is None:
        _KEYS = _all_keys()
    return _KEYS


def key_of(signature):
    return native_keys()[signature]


def _all_keys():
    keys = {}
    counts = {}
    text = open(os.path.join(ROOT, "classlib", "natives.def"), encoding="utf-8").read()
    # Join continuation lines so that every row is one line.
    text = re.sub(r",\s*\n\s+\"", ', "', text)
    for m in re.finditer(r'^NATIVE\(\s*(\d+),\s*(\w+),\s*\w+,\s*"([^"]*)"\)', text, re.M):
        cls, kind, name = int(m.group(1)), m.group(2), m.group(3)
        marker = 23 if kind == "GROUP" else 14
        ordinal = counts.get((cls, marker), 0)
        counts[(cls, marker)] = ordinal + 1
        keys.setdefault(name, (cls, marker, ordinal))
    return keys


def text_literal(b):
    if isinstance(b, str):
        b = b.encode("utf-8")
    if 0 in b:
        raise ValueError("a text constant cannot hold a zero byte")
    out = []
    for c in b:
        if c == 0x22:
            out.append('\\"')
        elif c == 0x5C:
            out.append("\\\\")
        elif 0x20 <= c < 0x7F:
            out.append(chr(c))
        else:
            out.append("\\x%02x" % c)
    return '"' + "".join(out) + '"'


def stub_lines(stubs):
    """The link-area lines of the stubs (signature -> stub name), in order."""
    out = []
    for signature, name in stubs.items():
        cls, marker, ordinal = key_of(signature)
        out.append('%s: nativeStub native[%d, %d, %d], "%s"' %
                   (name, cls, marker, ordinal, signature))
    return out


MESSAGE = "/String@/Exception/getMessage#C()"
PLUS = "/String@/String/+(/String)"
WRITE = "/long@/_system_/consoleWrite#C(/String)"


# Steps of the step languages of stepgen.py and gen_periphery_scripts.py.

class Var:
    """An argument that names a variable (a local of the program)."""

    def __init__(self, name):
        self.name = name


class New:
    def __init__(self, var, cls, signature, args=()):
        self.var, self.cls, self.signature, self.args = var, cls, signature, list(args)


class Call:
    def __init__(self, var, receiver, signature, args=()):
        self.var, self.receiver, self.signature, self.args = var, receiver, signature, list(args)


class Stubs:
    """A program's native stubs and labels, named in the order first used."""

    def __init__(self):
        self.stubs = {}
        self.labels = 0

    def stub(self, signature):
        if signature not in self.stubs:
            self.stubs[signature] = "s%d" % len(self.stubs)
        return "@" + self.stubs[signature]

    def label(self):
        self.labels += 1
        return "l%d" % self.labels


class Code(Stubs):
    """A program with one method body: its code lines and its named locals
    (local[1] up, in the order first used)."""

    def __init__(self):
        super().__init__()
        self.lines = []
        self.locals = {}

    def local(self, name):
        if name not in self.locals:
            self.locals[name] = "local[%d]" % (len(self.locals) + 1)
        return self.locals[name]

    def temp(self):
        return self.local("$%d" % len(self.locals))

    def emit(self, text):
        self.lines.append("        " + text)

    def operand(self, arg):
        """The operand of an argument: a Var's local, null, true/false, an /int, or
        a text constant."""
        if isinstance(arg, Var):
            return self.local(arg.name)
        if arg is None:
            return "null"
        if isinstance(arg, bool):
            return "true" if arg else "false"
        if isinstance(arg, int):
            return "int[%d]" % arg
        return text_literal(arg)

    def concat(self, line, operand, plus=PLUS):
        """line := line + the operand, by the '+' native of signature plus."""
        self.emit("enterObject %s" % line)
        self.emit("push %s" % operand)
        self.emit("callMethod %s, 1" % self.stub(plus))
        self.emit("leaveObject")
        self.emit("assign %s, r0" % line)

    def write(self, line):
        """Writes the String in line and a line break through consoleWrite."""
        self.concat(line, text_literal("\n"))
        self.emit("push %s" % line)
        self.emit("callMethod %s, 1" % self.stub(WRITE))

    def enter_try(self, exceptions):
        """Catch clauses for the (class number, name) of exceptions and the start of a
        try block; the handlers as (number, name, label) and the label after them."""
        handlers = [(n, name, self.label()) for n, name in exceptions]
        done = self.label()
        for n, _, handler in handlers:
            self.emit("addCatchClause class[%d], @%s" % (n, handler))
        self.emit("enterTry 0")
        return handlers, done

    def leave_try(self):
        self.emit("leaveTry 0")
        self.emit("endFinally")

    def enter_handler(self, label):
        self.lines.append(label + ":")
        self.emit("endFinally")

    def caught_message(self):
        """A local that holds the message of the exception being handled."""
        message = self.temp()
        self.emit("enterObject exception")
        self.emit("callMethod %s, 0" % self.stub(MESSAGE))
        self.emit("leaveObject")
        self.emit("assign %s, r0" % message)
        return message

    def program(self, head, exit_code=0):
        """The whole text: the head's comment lines, a main that runs the code
        and returns exit_code, and the link area."""
        out = list(head)
        out += ["        callProgramEntry @main", "        endOfCode", ".code",
                "main:   growFrame %d" % (len(self.locals) + 1)]
        out += self.lines
        out += ["        assign r0, %d" % exit_code, "        returnFromMethod", ".link"]
        out += stub_lines(self.stubs)
        return "\n".join(out) + "\n"


def title_lines(title):
    return ["; " + line for line in title.strip().split("\n")]
