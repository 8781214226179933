#!/usr/bin/env python3
"""Writes the script tests of /XDomNode (tests/scripts/xml/) and of /Pattern and
/XRegular (tests/scripts/regex/): programs that make objects, call their natives
and print what they answer through consoleWrite, one line per check, with the
expected lines as `; expect:` comments.

A program is a list of steps on named variables (each its own local):
    New(var, class number, constructor signature, args)
    Call(var, receiver var or None, signature, args)   var may be None
    Say(label, var, kind)   prints "label: " and the value; kind "int", "bool",
                            "String", "quoted" (a String between single quotes)
                            or "object" (null / object)
    Raises(step)            runs the step in a try block and prints
                            "raised: Class: message" or "no exception"
Arguments are variable names (Var), text (str), ints, bools or None (null).
Run it after changing a table; it rewrites the files."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stringgen import ROOT, key_of, text_literal  # noqa: E402

EXCEPTIONS = [(28, "IllegalArgumentException"), (29, "NullPointerException"),
              (30, "OutOfMemoryException"), (10, "Exception")]
PLUS = {"int": "/String@/String/+(/int)", "bool": "/String@/String/+(/bool)",
        "String": "/String@/String/+(/String)"}
WRITE = "/long@/_system_/consoleWrite#C(/String)"
MESSAGE = "/String@/Exception/getMessage#C()"


class Var:
    def __init__(self, name):
        self.name = name


class New:
    def __init__(self, var, cls, signature, args=()):
        self.var, self.cls, self.signature, self.args = var, cls, signature, list(args)


class Call:
    def __init__(self, var, receiver, signature, args=()):
        self.var, self.receiver, self.signature, self.args = var, receiver, signature, list(args)


class Say:
    def __init__(self, label, var, kind):
        self.label, self.var, self.kind = label, var, kind


class Raises:
    def __init__(self, step):
        self.step = step


class Program:
    def __init__(self):
        self.lines = []
        self.stubs = {}
        self.locals = {}
        self.labels = 0

    def local(self, name):
        if name not in self.locals:
            self.locals[name] = "local[%d]" % (len(self.locals) + 1)
        return self.locals[name]

    def temp(self):
        return self.local("$%d" % len(self.locals))

    def stub(self, signature):
        if signature not in self.stubs:
            self.stubs[signature] = "s%d" % len(self.stubs)
        return "@" + self.stubs[signature]

    def label(self):
        self.labels += 1
        return "l%d" % self.labels

    def emit(self, text):
        self.lines.append("        " + text)

    def operand(self, arg):
        if isinstance(arg, Var):
            return self.local(arg.name)
        if arg is None:
            return "null"
        if isinstance(arg, bool):
            return "true" if arg else "false"
        if isinstance(arg, int):
            return "int[%d]" % arg
        return text_literal(arg)

    def call(self, receiver, signature, args):
        if receiver is not None:
            self.emit("enterObject %s" % receiver)
        for arg in args:
            self.emit("push %s" % self.operand(arg))
        self.emit("callMethod %s, %d" % (self.stub(signature), len(args)))
        if receiver is not None:
            self.emit("leaveObject")

    def append(self, line, operand, kind):
        self.emit("enterObject %s" % line)
        self.emit("push %s" % operand)
        self.emit("callMethod %s, 1" % self.stub(PLUS[kind]))
        self.emit("leaveObject")
        self.emit("assign %s, r0" % line)

    def write(self, line):
        self.append(line, text_literal("\n"), "String")
        self.emit("push %s" % line)
        self.emit("callMethod %s, 1" % self.stub(WRITE))

    def step(self, step):
        if isinstance(step, New):
            target = self.local(step.var)
            self.emit("newObject class[%d]" % step.cls)
            self.emit("assign %s, r0" % target)
            self.call(target, step.signature, step.args)
        elif isinstance(step, Call):
            receiver = None if step.receiver is None else self.local(step.receiver)
            self.call(receiver, step.signature, step.args)
            if step.var is not None:
                self.emit("assign %s, r0" % self.local(step.var))
        elif isinstance(step, Say):
            line = self.temp()
            self.emit("assign %s, %s" % (line, text_literal(step.label + ": ")))
            value = self.local(step.var)
            if step.kind == "object":
                other, done = self.label(), self.label()
                self.emit("compare %s, null" % value)
                self.emit("jumpIfNotEqual @%s" % other)
                self.append(line, text_literal("null"), "String")
                self.emit("jump @%s" % done)
                self.lines.append(other + ":")
                self.append(line, text_literal("object"), "String")
                self.lines.append(done + ":")
            elif step.kind == "quoted":
                self.append(line, text_literal("'"), "String")
                self.append(line, value, "String")
                self.append(line, text_literal("'"), "String")
            else:
                self.append(line, value, step.kind)
            self.write(line)
        elif isinstance(step, Raises):
            handlers = [(n, name, self.label()) for n, name in EXCEPTIONS]
            done = self.label()
            line = self.temp()
            for n, _, handler in handlers:
                self.emit("addCatchClause class[%d], @%s" % (n, handler))
            self.emit("enterTry 0")
            self.step(step.step)
            self.emit("leaveTry 0")
            self.emit("endFinally")
            self.emit("assign %s, %s" % (line, text_literal("no exception")))
            self.write(line)
            self.emit("jump @%s" % done)
            for _, name, handler in handlers:
                self.lines.append(handler + ":")
                self.emit("endFinally")
                self.emit("assign %s, %s" % (line, text_literal("raised: %s: " % name)))
                self.emit("enterObject exception")
                self.emit("callMethod %s, 0" % self.stub(MESSAGE))
                self.emit("leaveObject")
                message = self.temp()
                self.emit("assign %s, r0" % message)
                self.append(line, message, "String")
                self.write(line)
                self.emit("jump @%s" % done)
            self.lines.append(done + ":")
        else:
            raise TypeError(step)

    def render(self, title, steps, expected):
        for s in steps:
            self.step(s)
        out = ["; " + line for line in title.strip().split("\n")]
        out.append("; Generated by tests/support/gen_periphery_scripts.py; edit the tables there.")
        out += ["; expect: " + e for e in expected]
        out += ["        callProgramEntry @main", "        endOfCode", ".code",
                "main:   growFrame %d" % (len(self.locals) + 1)]
        out += self.lines
        out += ["        assign r0, 0", "        returnFromMethod", ".link"]
        for signature, name in self.stubs.items():
            cls, marker, ordinal = key_of(signature)
            out.append('%s: nativeStub native[%d, %d, %d], "%s"' %
                       (name, cls, marker, ordinal, signature))
        return "\n".join(out) + "\n"


def write(folder, name, title, steps, expected):
    path = os.path.join(ROOT, "tests", "scripts", folder, name + ".tasm")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(Program().render(title, steps, expected))


# ---- /XDomNode ----

X = {
    "new": "/XDomNode/XDomNode()",
    "parse": "/XDomNode/XDomNode(/String)",
    "pi": "/XDomNode@/XDomNode/createPINode(/String)",
    "node": "/XDomNode@/XDomNode/createNode(/String)",
    "comment": "/XDomNode@/XDomNode/createCommentNode(/String)",
    "put": "/XDomNode@/XDomNode/put(/String,/String)",
    "attr": "/bool@/XDomNode/putAttribute(/String,/String)",
    "child": "/XDomNode@/XDomNode/child(/String)",
    "next": "/XDomNode@/XDomNode/next(/String)",
    "remove": "/bool@/XDomNode/removeNode(/XDomNode)",
    "value": "/String@/XDomNode/getValue()",
    "name": "/String@/XDomNode/getName()",
    "attribute": "/String[]@/XDomNode/attribute()",
    "print": "/String@/XDomNode/toString(/bool)",
    "finalize": "/void@/XDomNode/finalize()",
}
XDOM = 56


def xml_scripts():
    v = Var
    doc = "<a x='1'><b>t</b><b>u</b></a>"
    write("xml", "walk", """
child and next find elements by their case-sensitive names; attribute() gives
the attribute instance, whose name and value are read like a node's.""", [
        New("d", XDOM, X["parse"], [doc]),
        Call("a", "d", X["child"], ["a"]),
        Call("n", "a", X["name"]), Say("a name", "n", "String"),
        Call("A", "d", X["child"], ["A"]), Say("child A", "A", "object"),
        Call("b1", "a", X["child"], ["b"]),
        Call("t", "b1", X["value"]), Say("first b", "t", "String"),
        Call("b2", "b1", X["next"], ["b"]),
        Call("u", "b2", X["value"]), Say("second b", "u", "String"),
        Call("b3", "b2", X["next"], ["b"]), Say("third b", "b3", "object"),
        Call("x", "a", X["attribute"]),
        Call("xn", "x", X["name"]), Say("attribute name", "xn", "String"),
        Call("xv", "x", X["value"]), Say("attribute value", "xv", "String"),
        Call("src", "d", X["print"], [False]), Say("printed", "src", "String"),
    ], ["a name: a", "child A: null", "first b: t", "second b: u", "third b: null",
        "attribute name: x", "attribute value: 1", 'printed: <a x="1"><b>t</b><b>u</b></a>'])

    write("xml", "build", """
A document built node by node prints as XML; an attribute of the document
node is not printed, and structural operations on an attribute give null.""", [
        New("d", XDOM, X["new"]),
        Call("e", "d", X["print"], [False]), Say("empty", "e", "quoted"),
        Call("r", "d", X["node"], ["r"]),
        Call(None, "r", X["put"], ["c", "x"]),
        Call("p1", "d", X["print"], [False]), Say("tree", "p1", "String"),
        Call("ok", "r", X["attr"], ["k", "v"]), Say("putAttribute", "ok", "bool"),
        Call("ok2", "d", X["attr"], ["hidden", "1"]), Say("on document", "ok2", "bool"),
        Call("p2", "d", X["print"], [False]), Say("with attribute", "p2", "String"),
        Call("k", "r", X["attribute"]),
        Call("kn", "k", X["name"]), Say("attribute name", "kn", "String"),
        Call("kv", "k", X["value"]), Say("attribute value", "kv", "String"),
        Call("kp", "k", X["put"], ["n", "v"]), Say("put on attribute", "kp", "object"),
    ], ["empty: ''", "tree: <r><c>x</c></r>", "putAttribute: true", "on document: true",
        'with attribute: <r k="v"><c>x</c></r>', "attribute name: k", "attribute value: v",
        "put on attribute: null"])

    write_refused_program([
        New("ok", XDOM, X["parse"], ["<a><b><c/></b></a>"]),
        Raises(New("bad", XDOM, X["parse"], ["<a>"])),
        Raises(New("nul", XDOM, X["parse"], [None])),
    ])

    write("xml", "owner_finalized", """
finalize on the instance that made the document, called by the script, leaves
the document to the instances derived from it.""", [
        New("d", XDOM, X["parse"], ["<a><b>text</b></a>"]),
        Call("a", "d", X["child"], ["a"]),
        Call("b", "a", X["child"], ["b"]),
        Call(None, "d", X["finalize"]),
        Call(None, "d", X["finalize"]),
        Call("t", "b", X["value"]), Say("value after finalize", "t", "String"),
        Call(None, "b", X["put"], ["more", "1"]),
        Call("p", "b", X["print"], [False]), Say("printed", "p", "String"),
        Raises(Call("n", "d", X["name"])),
    ], ["value after finalize: text", "printed: <b>text<more>1</more></b>",
        "raised: NullPointerException: nilptr"])


def write_refused_program(steps):
    """The refusal program: it builds its deep text by repeated doubling with
    String's +, so the image stays small."""
    p = Program()
    plus = "/String@/String/+(/String)"
    deep = p.local("deep")
    p.emit("assign %s, %s" % (deep, text_literal("<e>")))
    for _ in range(20):
        p.emit("enterObject %s" % deep)
        p.emit("push %s" % deep)
        p.emit("callMethod %s, 1" % p.stub(plus))
        p.emit("leaveObject")
        p.emit("assign %s, r0" % deep)
    more = steps + [
        Raises(New("deepDoc", XDOM, X["parse"], [Var("deep")])),
        Call("a", "ok", X["child"], ["a"]),
        Call("b", "a", X["child"], ["b"]),
        Call("c", "b", X["child"], ["c"]),
        Call("far", "a", X["remove"], [Var("c")]), Say("grandchild", "far", "bool"),
        Call("near", "a", X["remove"], [Var("b")]), Say("child", "near", "bool"),
        Call("p", "ok", X["print"], [False]), Say("left", "p", "String"),
        New("other", XDOM, X["parse"], ["<z/>"]),
        Raises(Call("x", "a", X["remove"], [Var("other")])),
    ]
    expected = [
        "raised: IllegalArgumentException: unexpected end of data at position:3",
        "raised: IllegalArgumentException: text is null",
        "raised: IllegalArgumentException: elements nested too deeply at position:768",
        "grandchild: false", "child: true", "left: <a/>",
        "raised: IllegalArgumentException: these nodes not in same document"]
    text = p.render("""
Parse errors name the parser's message and offset; elements nested past the cap
(2^20 levels here) are refused the same way, and the program goes on. removeNode
takes only direct children of the same document.""", more, expected)
    path = os.path.join(ROOT, "tests", "scripts", "xml", "refused.tasm")
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


# ---- /Pattern and /XRegular ----

P = {
    "new": "/void@/Pattern/Pattern(/String)",
    "newOptions": "/void@/Pattern/Pattern(/String,/int)",
    "match": "/Pattern/Result@/Pattern/match(/String,/int)",
    "compile": "/Pattern@/Pattern/Compile(/String)",
    "test": "/bool@/Pattern/test(/String,/String,/int,/bool)",
    "get": "/Pattern/Result@/Pattern/Result/get(/int)",
    "start": "/int@/Pattern/Result/start()",
    "end": "/int@/Pattern/Result/end()",
    "length": "/int@/Pattern/Result/length()",
    "error": "/int@/Pattern/Result/errorCode()",
    "finalize": "/void@/Pattern/finalize()",
    "resultFinalize": "/void@/Pattern/Result/finalize()",
}
PATTERN = 18

R = {
    "match": "/XRegular/Result@/XRegular/Match(/byte[],/int,/int,/String)",
    "succeed": "/bool@/XRegular/Result/isSucceed()",
    "value": "/int@/XRegular/Result/getValue(/char)",
    "status": "/int@/XRegular/Result/getMatchResult()",
    "length": "/int@/XRegular/Result/getRegularLength()",
    "position": "/int@/XRegular/Result/getRegularPosition()",
    "sectionStart": "/int@/XRegular/Result/getRegularSectionLength(/int)",
    "sectionLength": "/int@/XRegular/Result/getRegularSectionPosition(/int)",
    "count": "/int@/XRegular/Result/getSectionCount()",
    "construct": "/XRegular/Result/Result()",
}


def regex_scripts():
    write("regex", "search", """
A search and the results narrowed from it: "(a)(b)?" over "xa ab" finds two
matches; the second has three pairs, and group 2 of it is "b" at 4 to 5.""", [
        New("p", PATTERN, P["new"], ["(a)(b)?"]),
        Call("r", "p", P["match"], ["xa ab", 0]),
        Call("n", "r", P["length"]), Say("matches", "n", "int"),
        Call("s", "r", P["start"]), Say("start", "s", "int"),
        Call("e", "r", P["end"]), Say("end", "e", "int"),
        Call("m0", "r", P["get"], [0]),
        Call("n0", "m0", P["length"]), Say("pairs of match 0", "n0", "int"),
        Call("m1", "r", P["get"], [1]),
        Call("n1", "m1", P["length"]), Say("pairs of match 1", "n1", "int"),
        Call("g", "m1", P["get"], [2]),
        Call("gs", "g", P["start"]), Say("group start", "gs", "int"),
        Call("ge", "g", P["end"]), Say("group end", "ge", "int"),
        Call("gl", "g", P["length"]), Say("group length", "gl", "int"),
        Call("gg", "g", P["get"], [0]), Say("get on a group", "gg", "object"),
        Raises(Call("bad", "r", P["get"], [2])),
        Raises(Call("neg", "r", P["get"], [-1])),
        Call(None, "r", P["resultFinalize"]),
        Call(None, "r", P["resultFinalize"]),
        Call("gs2", "g", P["start"]), Say("group after the search went", "gs2", "int"),
        Raises(Call("gone", "r", P["length"])),
    ], ["matches: 2", "start: 1", "end: 2", "pairs of match 0: 2", "pairs of match 1: 3",
        "group start: 4", "group end: 5", "group length: 1", "get on a group: null",
        "raised: IllegalArgumentException: out of bound",
        "raised: IllegalArgumentException: out of bound",
        "group after the search went: 4",
        "raised: IllegalArgumentException: result is nilptr"])

    write("regex", "edges", """
No match gives length 0 and code -1; a search that ends at the subject's end
keeps the last match's code; empty matches move on; test() matches once, and
whole asks the first match to span the subject; compile errors and null
patterns are refused.""", [
        New("z", PATTERN, P["new"], ["z"]),
        Call("rz", "z", P["match"], ["abc", 0]),
        Call("nz", "rz", P["length"]), Say("no match length", "nz", "int"),
        Call("ez", "rz", P["error"]), Say("no match code", "ez", "int"),
        Raises(Call("sz", "rz", P["start"])),
        New("c", PATTERN, P["new"], ["(c)"]),
        Call("rc", "c", P["match"], ["abc", 0]),
        Call("ec", "rc", P["error"]), Say("match at the end code", "ec", "int"),
        New("star", PATTERN, P["new"], ["a*"]),
        Call("rs", "star", P["match"], ["baaa", 0]),
        Call("ns", "rs", P["length"]), Say("a* over baaa", "ns", "int"),
        Call("m1", "rs", P["get"], [1]),
        Call("m1s", "m1", P["start"]), Say("second starts", "m1s", "int"),
        New("none", PATTERN, P["new"], [""]),
        Call("rn", "none", P["match"], ["abc", 0]),
        Call("nn", "rn", P["length"]), Say("empty over abc", "nn", "int"),
        Call("t1", None, P["test"], ["abc", "b", 0, False]), Say("test b", "t1", "bool"),
        Call("t2", None, P["test"], ["abc", "b", 0, True]), Say("test b whole", "t2", "bool"),
        Call("t3", None, P["test"], ["abc", "a|abc", 0, True]),
        Say("test a|abc whole", "t3", "bool"),
        Call("t4", None, P["test"], ["abc", "a(", 0, False]), Say("test invalid", "t4", "bool"),
        Call("t5", None, P["test"], ["abc", None, 0, False]), Say("test null", "t5", "bool"),
        Raises(New("bad", PATTERN, P["new"], ["a("])),
        Raises(New("nul", PATTERN, P["new"], [None])),
        Call("cp", None, P["compile"], ["b+"]),
        Call("rcp", "cp", P["match"], ["abbcb", 0]),
        Call("ncp", "rcp", P["length"]), Say("compiled b+", "ncp", "int"),
    ], ["no match length: 0", "no match code: -1",
        "raised: IllegalArgumentException: out of bound", "match at the end code: 2",
        "a* over baaa: 2", "second starts: 1", "empty over abc: 3", "test b: true",
        "test b whole: false", "test a|abc whole: false", "test invalid: false",
        "test null: false",
        "raised: IllegalArgumentException: compile error: missing ), on offset:2",
        "raised: IllegalArgumentException: pattern is null", "compiled b+: 2"])

    write("regex", "limits", """
Runaway searches end at their limits instead of crashing: exponential
backtracking with the match limit (-8), deep recursion over a long subject
with the recursion limit sized from the stack (-21).""", [
        New("p", PATTERN, P["new"], ["(a+)+$"]),
        Call("r", "p", P["match"], ["a" * 40 + "b", 0]),
        Call("e", "r", P["error"]), Say("nested quantifiers", "e", "int"),
        New("q", PATTERN, P["new"], ["(?:a|b)*c"]),
        Call("r2", "q", P["match"], ["ab" * 50000, 0]),
        Call("e2", "r2", P["error"]), Say("alternation over 100 KB", "e2", "int"),
    ], ["nested quantifiers: -8", "alternation over 100 KB: -21"])

    frame = "[FFFE]{c:LEBB}<len:2>{t:LEBB}<len:4>{l:LEBB}<len:4>*<len:l>"
    # The zero bytes of the length field are stored into the array afterwards.
    data = b"\x01\xff\xfe\x34\x12\x78\x56\x34\x12\x03\x01\x01\x01abc"
    write_bytes_script(frame, data)


def write_bytes_script(frame, data):
    p = Program()
    array = p.local("d")
    p.emit("assign %s, b%s" % (array, text_literal(data)))
    for i in (10, 11, 12):
        p.emit("storeElement %s, %d, 0" % (array, i))
    steps = [
        Call("r", None, R["match"], [Var("d"), 1, 15, frame]),
        Call("ok", "r", R["succeed"]), Say("matched", "ok", "bool"),
        Call("st", "r", R["status"]), Say("status", "st", "int"),
        Call("len", "r", R["length"]), Say("data end", "len", "int"),
        Call("pos", "r", R["position"]), Say("first section", "pos", "int"),
        Call("cnt", "r", R["count"]), Say("sections", "cnt", "int"),
    ]
    expected = ["matched: true", "status: 0", "data end: 16", "first section: 1",
                "sections: 5"]
    # Each section reaches the next one's start, the last the data end.
    starts = [1, 3, 5, 9, 13]
    ends = starts[1:] + [16]
    for i in range(5):
        steps += [Call("s%d" % i, "r", R["sectionStart"], [i]),
                  Say("section %d start" % i, "s%d" % i, "int"),
                  Call("l%d" % i, "r", R["sectionLength"], [i]),
                  Say("section %d length" % i, "l%d" % i, "int")]
        expected += ["section %d start: %d" % (i, starts[i]),
                     "section %d length: %d" % (i, ends[i] - starts[i])]
    steps += [
        Call("vc", "r", R["value"], [Var("upperC")]), Say("value C", "vc", "int"),
        Call("vl", "r", R["value"], [Var("lowerL")]), Say("value l", "vl", "int"),
        Raises(Call("x", "r", R["sectionStart"], [5])),
        Raises(Call("y", "r", R["sectionStart"], [-1])),
        Call("short", None, R["match"], [Var("d"), 1, 14, frame]),
        Say("one byte short", "short", "object"),
        Call("star", None, R["match"], [Var("d"), 0, 4, "??*"]),
        Say("pattern ending in *", "star", "object"),
        Raises(Call("far", None, R["match"], [Var("d"), 16, 0, "?"])),
        Raises(Call("neg", None, R["match"], [Var("d"), -1, 2, "?"])),
        Raises(Call("nod", None, R["match"], [None, 0, 1, "?"])),
        Raises(Call("nop", None, R["match"], [Var("d"), 0, 1, None])),
        Raises(New("made", 46, R["construct"])),
    ]
    expected += ["value C: 4660", "value l: 3",
                 "raised: IllegalArgumentException: section out of range",
                 "raised: IllegalArgumentException: section out of range",
                 "one byte short: null", "pattern ending in *: null",
                 "raised: IllegalArgumentException: pos / length invalid",
                 "raised: IllegalArgumentException: pos / length invalid",
                 "raised: IllegalArgumentException: data is null",
                 "raised: IllegalArgumentException: Regular is null",
                 "raised: IllegalArgumentException: class can not be instance"]
    p.emit("assign %s, char[%d]" % (p.local("upperC"), ord("C")))
    p.emit("assign %s, char[%d]" % (p.local("lowerL"), ord("l")))
    out = p.render("""
The debugger's frame pattern over a byte array: FF FE, little-endian fields of
2, 4 and 4 bytes (the last the payload length), then the payload. The sections
tile the match; letters read in either case; bad ranges and arguments raise.""",
                   steps, expected)
    path = os.path.join(ROOT, "tests", "scripts", "regex", "byte_pattern.tasm")
    with open(path, "w", encoding="utf-8") as f:
        f.write(out)


if __name__ == "__main__":
    xml_scripts()
    regex_scripts()
