#!/usr/bin/env python3
"""Writes the /_system_ script programs of this folder from the tables below.

Each case runs a few set-up calls (their results kept in cells that later
calls name with Ref), then the call under test inside a try block, and prints
one line through consoleWrite: its label and the result, or the exception's
class and message ("!Class: message r0=keep"). Extra renderings (Show) add the
state after the call, such as the bytes that a read put into an array.

The programs work in a folder of their own: the packed program's path with
".d" appended (getAppPath), made by the first case and removed by the last.

Run it after editing a table: python3 tests/scripts/system/gen_system_scripts.py
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

import stringgen as sg  # noqa: E402
from stringgen import Long, Int, Bool, ByteArray, Err, Arr, NULL  # noqa: E402,F401


def sysname(method):
    for name in sg._all_keys():
        if name.split("@")[-1].startswith("/_system_/" + method + "#C("):
            return name
    raise KeyError(method)


PLUS = "/String@/String/+(/String)"

# The handlers of every case, the catch-all /Exception last.
EXCEPTIONS = sg.EXCEPTION_CLASSES[:-1] + [(26, "ArrayStoreException"),
                                          (27, "ClassCastException"), (10, "Exception")]


class Call:
    """A call of a native: a /_system_ method by short name, or a full
    signature; receiver for instance natives."""

    def __init__(self, method, *args, receiver=None):
        self.signature = method if "@" in method else sysname(method)
        self.args = list(args)
        self.receiver = receiver


class Ref:
    def __init__(self, name):
        self.name = name


class Path:
    """The folder's path, or a name inside it."""

    def __init__(self, name=""):
        self.name = name


class Show:
    def __init__(self, ref, expected, label=""):
        self.ref = ref
        self.expected = expected
        self.label = label


class Program(sg.Program):
    def value(self, v):
        """The operand text for v, emitting the code that makes it."""
        if isinstance(v, Ref):
            return self.refs[v.name]
        if isinstance(v, Path):
            cell = self.slot()
            self.emit("callMethod @%s, 0" % self.stub(sysname("getAppPath")))
            self.emit("assign %s, r0" % cell)
            self.emit("enterObject " + cell)
            self.emit("push " + sg.text_literal(".d" + ("/" + v.name if v.name else "")))
            self.emit("callMethod @%s, 1" % self.stub(PLUS))
            self.emit("leaveObject")
            self.emit("assign %s, r0" % cell)
            return cell
        if isinstance(v, Call):
            cell = self.slot()
            self.call(v)
            self.emit("assign %s, r0" % cell)
            return cell
        if isinstance(v, sg.Typed) and v.kind in ("bytes", "objects"):
            self.make_array(v)
            cell = self.slot()
            self.emit("assign %s, r0" % cell)
            return cell
        if isinstance(v, sg.Typed) and v.kind == "zeros":
            # A byte array of n zero bytes.
            self.emit('newArrayFromConstant 1, %d, x"%s"' % (v.value, " ".join(["00"] * v.value)))
            cell = self.slot()
            self.emit("assign %s, r0" % cell)
            return cell
        return sg.immediate(v)

    def call(self, c):
        operands = [self.value(a) for a in c.args]
        receiver = self.value(c.receiver) if c.receiver is not None else None
        if receiver is not None:
            self.emit("enterObject " + receiver)
        for o in operands:
            self.emit("push " + o)
        self.emit("callMethod @%s, %d" % (self.stub(c.signature), len(operands)))
        if receiver is not None:
            self.emit("leaveObject")

    def step_case(self, label, setup, call, expected, shows=()):
        """setup: list of (name, Call) kept as Ref(name); call: the Call under
        test; expected: its result or an Err."""
        self.n += 1
        n = self.n
        self.next_slot = 2
        self.lines = []
        self.refs = {}
        self.emit("; %s" % label)
        self.emit("assign local[1], " + sg.text_literal(label + ": "))
        for name, c in setup:
            self.refs[name] = self.value(c)
        operands = [self.value(a) for a in call.args]
        receiver = self.value(call.receiver) if call.receiver is not None else None
        self.emit('assign r0, "keep"')
        for clsnum, _ in EXCEPTIONS:
            self.emit("addCatchClause class[%d], @c%d_%d" % (clsnum, n, clsnum))
        self.emit("enterTry 0")
        if receiver is not None:
            self.emit("enterObject " + receiver)
        for o in operands:
            self.emit("push " + o)
        self.emit("callMethod @%s, %d" % (self.stub(call.signature), len(operands)))
        if receiver is not None:
            self.emit("leaveObject")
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
            for s in shows:
                self.append_literal(" " + s.label)
                shown += " " + s.label + self.render(self.refs[s.ref], s.expected)
            self.flush()
            self.emit("jump @n%d" % n)
        found = self.slot()
        for clsnum, cname in EXCEPTIONS:
            self.label("c%d_%d" % (n, clsnum))
            self.emit("assign %s, r0" % found)
            self.emit("endFinally")
            self.append_literal("!%s: " % cname)
            self.emit("enterObject exception")
            self.emit("callMethod @%s, 0" % self.stub(sg.HELPER_STUBS["message"]))
            self.emit("leaveObject")
            if clsnum == 25:
                message = self.slot()
                start = self.slot()
                self.emit("assign %s, r0" % message)
                self.emit("enterObject " + message)
                self.emit('push ", type"')
                self.emit("callMethod @%s, 1" % self.stub("/int@/String/indexOf(/String)"))
                self.emit("leaveObject")
                self.emit("assign %s, r0" % start)
                self.emit("enterObject " + message)
                self.emit("callMethod @%s, 0" % self.stub(sg.HELPER_STUBS["length"]))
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

    def text(self, comment_lines=(), header=None, extra=(), tail=(), exit_code=None):
        body = sg.Program.text(self, comment_lines)
        body = body.replace("; Generated by tests/support/gen_string_scripts.py",
                            "; Generated by gen_system_scripts.py in this folder")
        lines = body.split("\n")
        if exit_code is not None:
            lines.insert(len(comment_lines) + 1, "; exit: %d" % exit_code)
        text = "\n".join(lines)
        if tail:
            text = text.replace("        assign r0, 0\n        returnFromMethod\n",
                                "".join("        %s\n" % t for t in tail) +
                                "        assign r0, 0\n        returnFromMethod\n", 1)
        if header:
            text = header + "\n" + text
        return text + "".join(e + "\n" for e in extra)


def Zeros(n):
    return sg.Typed("zeros", n)


def C(method, *args):
    return Call(method, *args)


def H(name):
    return Ref(name)


IAE = "IllegalArgumentException"
NPE = "NullPointerException"
IOOBE = "IndexOutOfBoundsException"
MAX = 2 ** 63 - 1


def opened(name, mode):
    return C("openFile", Path(name), mode)


def files_program():
    p = Program("files")
    t = p.step_case
    t("make folder", [], C("mkdir", Path()), True)
    # Modes and names.
    t("mode rw", [], C("openFile", Path("x"), "rw"), Err(IAE, "open mode invalid"))
    t("mode empty", [], C("openFile", Path("x"), ""), Err(IAE, "open mode invalid"))
    t("mode null", [], C("openFile", Path("x"), None), Err(IAE, "open mode invalid"))
    t("mode q", [], C("openFile", Path("x"), "q"), Err(IAE, "open mode invalid"))
    t("name null", [], C("openFile", None, "r"), Err(IAE, "file name is nilptr"))
    t("r missing", [], C("openFile", Path("missing"), "r"), 0)
    t("r folder", [], C("openFile", Path(), "r"), 0)
    # 'w' makes the file and writes; 'r' reads it back.
    t("w write", [("h", opened("ten", "w"))],
      C("writeFile", H("h"), ByteArray(b"0123456789"), Long(0), Long(10)), 10)
    t("fileExists", [], C("fileExists", Path("ten")), True)
    t("getFileSize", [], C("getFileSize", Path("ten")), 10)
    t("r read", [("h", opened("ten", "r")), ("buf", Zeros(12))],
      C("readFile", H("h"), H("buf"), Long(1), Long(11)), 10,
      [Show("buf", Arr([0] + list(b"0123456789") + [0], "bytes"))])
    t("r read past end", [("h", opened("ten", "r")), ("buf", Zeros(20)),
                          ("n", C("readFile", H("h"), H("buf"), Long(0), Long(20)))],
      C("readFile", H("h"), H("buf"), Long(0), Long(20)), 0)
    t("r fileLength", [("h", opened("ten", "R"))], C("fileLength", H("h")), 10)
    t("r write refused", [("h", opened("ten", "r"))],
      C("writeFile", H("h"), ByteArray(b"zz"), Long(0), Long(2)), 0)
    # Seeks on the 10-byte file.
    t("seek end -1", [("h", opened("ten", "r"))], C("seekFile", H("h"), Int(2), Long(-1)), 9)
    t("seek origin 7", [("h", opened("ten", "r")),
                        ("m", C("seekFile", H("h"), Int(0), Long(4)))],
      C("seekFile", H("h"), Int(7), Long(0)), 4)
    t("seek before start", [("h", opened("ten", "r")),
                            ("m", C("seekFile", H("h"), Int(0), Long(3)))],
      C("seekFile", H("h"), Int(1), Long(-5)), 3)
    t("getFileSeek", [("h", opened("ten", "r")), ("m", C("seekFile", H("h"), Int(0), Long(6)))],
      C("getFileSeek", H("h")), 6)
    t("seek handle 0", [], C("seekFile", Long(0), Int(0), Long(0)), False)
    t("getFileSeek 0", [], C("getFileSeek", Long(0)), False)
    # 'a' adds at the end; seekFile can still move back to patch.
    t("a appends", [("h", opened("ten", "a"))],
      C("writeFile", H("h"), ByteArray(b"ab"), Long(0), Long(2)), 2)
    t("a appended", [("h", opened("ten", "r")), ("buf", Zeros(12))],
      C("readFile", H("h"), H("buf"), Long(0), Long(12)), 12,
      [Show("buf", Arr(list(b"0123456789ab"), "bytes"))])
    t("a patch", [("h", opened("ten", "a")), ("m", C("seekFile", H("h"), Int(0), Long(0)))],
      C("writeFile", H("h"), ByteArray(b"P"), Long(0), Long(1)), 1)
    t("a patched", [("h", opened("ten", "r")), ("buf", Zeros(4))],
      C("readFile", H("h"), H("buf"), Long(0), Long(4)), 4,
      [Show("buf", Arr(list(b"P123"), "bytes"))])
    t("a creates", [("h", opened("new", "A"))], C("fileLength", H("h")), 0)
    t("a created", [], C("fileExists", Path("new")), True)
    t("w empties", [("h", opened("ten", "w"))], C("fileLength", H("h")), 0)
    # Handle 0, closed and never-opened handles, a descriptor of the runtime.
    t("closeFile 0", [], C("closeFile", Long(0)), False)
    t("closeFile", [("h", opened("new", "r"))], C("closeFile", H("h")), True)
    t("closeFile twice", [("h", opened("new", "r")), ("c", C("closeFile", H("h")))],
      C("closeFile", H("h")), False)
    t("closed read", [("h", opened("new", "r")), ("c", C("closeFile", H("h")))],
      C("readFile", H("h"), Zeros(4), Long(0), Long(4)), 0)
    t("closed fileLength", [("h", opened("new", "r")), ("c", C("closeFile", H("h")))],
      C("fileLength", H("h")), -1)
    t("closed seek", [("h", opened("new", "r")), ("c", C("closeFile", H("h")))],
      C("seekFile", H("h"), Int(0), Long(0)), -1)
    t("never opened", [], C("writeFile", Long(777), ByteArray(b"x"), Long(0), Long(1)), 0)
    t("stdout write refused", [], C("writeFile", Long(2), ByteArray(b"LEAK\n"), Long(0), Long(5)), 0)
    t("stdout close refused", [], C("closeFile", Long(2)), False)
    t("stdin close refused", [], C("closeFile", Long(1)), False)
    t("stdout fileLength", [], C("fileLength", Long(2)), -1)
    # Its own "(" comes first on the line.
    t("stdout still open", [], C("consoleWrite", "("), 1)
    p.expect[-1] = "(" + p.expect[-1]
    t("fileLength 0", [], C("fileLength", Long(0)), Err(IAE, "file is nilptr"))
    t("readFile 0", [], C("readFile", Long(0), Zeros(4), Long(0), Long(1)),
      Err(IAE, "file handle is 0"))
    t("writeFile 0", [], C("writeFile", Long(0), Zeros(4), Long(0), Long(1)),
      Err(IAE, "file handle is 0"))
    # Ranges.
    t("read 2+3 of 4", [("h", opened("ten", "r"))], C("readFile", H("h"), Zeros(4), Long(2), Long(3)),
      Err(IOOBE, ", type = 1, length of array  = 4, access index = 2, request len = 3"))
    t("read overflow", [("h", opened("ten", "r"))],
      C("readFile", H("h"), Zeros(4), Long(1), Long(MAX)),
      Err(IOOBE, ", type = 1, length of array  = 4, access index = 1, request len = %d" % MAX))
    t("write overflow", [("h", opened("ten", "w"))],
      C("writeFile", H("h"), Zeros(4), Long(MAX), Long(2)),
      Err(IOOBE, ", type = 1, length of array  = 4, access index = %d, request len = 2" % MAX))
    t("read negative", [("h", opened("ten", "r"))],
      C("readFile", H("h"), Zeros(4), Long(-1), Long(1)),
      Err(IOOBE, ", type = 1, length of array  = 4, access index = -1, request len = 1"))
    t("read null array", [("h", opened("ten", "r"))],
      C("readFile", H("h"), None, Long(0), Long(1)), Err(NPE, "nilptr"))
    # By name.
    t("getFileSize missing", [], C("getFileSize", Path("missing")), Err(IAE, "can't access file"))
    t("getFileSize folder", [], C("getFileSize", Path()), Err(IAE, "can't access file"))
    t("getFileSize null", [], C("getFileSize", None), Err(IAE, "can't access file"))
    t("deleteFile null", [], C("deleteFile", None), Err(IAE, "file name is null"))
    t("fileExists null", [], C("fileExists", None), Err(IAE, "file name is null"))
    t("fileExists folder", [], C("fileExists", Path()), True)
    t("deleteFile folder", [], C("deleteFile", Path()), False)
    t("deleteFile", [], C("deleteFile", Path("ten")), True)
    t("deleteFile again", [], C("deleteFile", Path("ten")), False)
    t("deleteFile new", [], C("deleteFile", Path("new")), True)
    t("fileExists gone", [], C("fileExists", Path("ten")), False)
    t("remove folder", [], C("rmdir", Path()), True)
    return p


def dirs_program():
    p = Program("dirs")
    t = p.step_case
    t("make folder", [], C("mkdir", Path()), True)
    t("mkdir again", [], C("mkdir", Path()), False)
    t("mkdir sub", [], C("mkdir", Path("sub")), True)
    t("mkdir two levels", [], C("mkdir", Path("a/b")), False)
    t("mkdir null", [], C("mkdir", None), Err(IAE, "mkdir path is null"))
    t("rmdir null", [], C("rmdir", None), Err(IAE, "path is null"))
    t("rename null", [], C("rename", Path("sub"), None), Err(IAE, "path is null"))
    t("rename null from", [], C("rename", None, Path("x")), Err(IAE, "path is null"))
    t("chmod null", [], C("chmod", None, Int(0x180)), Err(IAE, "path is null"))
    t("chdir null", [], C("chdir", None), Err(IAE, "handle is nilptr"))
    t("make f", [("h", opened("f", "w"))], C("writeFile", H("h"), ByteArray(b"keep"), Long(0), Long(4)), 4)
    t("make g", [("h", opened("g", "w"))], C("writeFile", H("h"), ByteArray(b"other"), Long(0), Long(5)), 5)
    t("rename onto existing", [], C("rename", Path("f"), Path("g")), False)
    t("g kept", [], C("getFileSize", Path("g")), 5)
    t("rename to new", [], C("rename", Path("f"), Path("sub/h")), True)
    t("moved", [], C("getFileSize", Path("sub\\h")), 4)
    t("old gone", [], C("fileExists", Path("f")), False)
    t("rename missing", [], C("rename", Path("f"), Path("z")), False)
    t("rmdir full", [], C("rmdir", Path("sub")), False)
    t("chmod 0x100", [], C("chmod", Path("g"), Int(0x100)), True)
    t("chmod missing", [], C("chmod", Path("nothing"), Int(0x180)), False)
    t("chdir missing", [], C("chdir", Path("nothing")), False)
    t("chdir sub", [], C("chdir", Path("sub")), True)
    t("relative after chdir", [], C("fileExists", "h"), True)
    t("work directory unchanged", [("before", C("getWorkDirector"))],
      Call("/bool@/String/equals(/String)", C("getWorkDirector"), receiver=H("before")), True)
    t("chdir back", [("w", C("getWorkDirector"))], C("chdir", H("w")), True)
    t("relative gone", [], C("fileExists", "h"), False)
    t("chmod 0x180", [], C("chmod", Path("g"), Int(0x180)), True)
    t("delete h", [], C("deleteFile", Path("sub/h")), True)
    t("delete g", [], C("deleteFile", Path("g")), True)
    t("rmdir sub", [], C("rmdir", Path("sub")), True)
    t("rmdir missing", [], C("rmdir", Path("sub")), False)
    t("remove folder", [], C("rmdir", Path()), True)
    return p


def process_program():
    p = Program("process")
    t = p.step_case
    t("sleep -2", [], C("sleep", Long(-2)), Err(IAE, "time < 0"))
    t("sleep min", [], C("sleep", Long(-2 ** 63)), Err(IAE, "time < 0"))
    t("sleep 0", [], C("sleep", Long(0)), "keep")
    t("sleep 5", [], C("sleep", Long(5)), "keep")
    t("getPlatformId", [], C("getPlatformId"), 1)
    t("getArchId", [], C("getArchId"), 2)
    t("getOSBit", [], C("getOSBit"), 64)
    t("getDefaultEncoding", [], C("getDefaultEncoding"), "CP65001")
    t("getAppVersion", [], C("getAppVersion"), 0x10002)
    t("getAppTimestamp", [], C("getAppTimestamp"), 1700000000123)
    t("getAppPath", [], Call("/bool@/String/endWith(/String)", "/system-process",
                             receiver=C("getAppPath")), True)
    t("getAppDirectory", [], Call("/bool@/String/equals(/String)", C("getAppPath"),
                                  receiver=Call(PLUS, "/system-process",
                                                receiver=C("getAppDirectory"))), True)
    t("createConsole", [], C("createConsole"), "keep")
    t("output", [], C("output", "to no debugger"), "keep")
    t("output null", [], C("output", None), "keep")
    t("log without source", [], C("log", "tag", Int(9), "content", Bool(True)), "keep")
    t("log null texts", [], C("log", None, Int(3), None, Bool(True)), "keep")
    t("setupLogSource null", [], C("setupLogSource", None), True)
    # arrayCopy: the destination's own copy checks everything.
    t("arrayCopy", [("src", ByteArray(b"\x01\x02\x03\x04")), ("dst", Zeros(4))],
      C("arrayCopy", H("src"), Long(1), H("dst"), Long(0), Long(3)), "keep",
      [Show("dst", Arr([2, 3, 4, 0], "bytes"))])
    t("arrayCopy low 32 bits", [("src", ByteArray(b"\x01\x02\x03\x04")), ("dst", Zeros(4))],
      C("arrayCopy", H("src"), Long(2 ** 32 + 3), H("dst"), Long(2 ** 32), Long(2 ** 32 + 1)),
      "keep", [Show("dst", Arr([4, 0, 0, 0], "bytes"))])
    t("arrayCopy past end", [("src", ByteArray(b"\x01\x02")), ("dst", Zeros(4))],
      C("arrayCopy", H("src"), Long(1), H("dst"), Long(0), Long(2)),
      Err(IOOBE, ", type = 1, length of array  = 2, access index = 1"))
    t("arrayCopy texts into bytes", [("dst", Zeros(2))],
      C("arrayCopy", sg.ObjArray(["a", "b"]), Long(0), H("dst"), Long(0), Long(2)),
      Err("ArrayStoreException", "nilptr"))
    t("arrayCopy null source", [], C("arrayCopy", None, Long(0), Zeros(1), Long(0), Long(0)),
      Err(NPE, "nilptr"))
    t("arrayCopy null destination", [], C("arrayCopy", Zeros(1), Long(0), None, Long(0), Long(0)),
      Err(NPE, "nilptr"))
    t("arrayCopy not an array", [], C("arrayCopy", "text", Long(0), Zeros(1), Long(0), Long(0)),
      Err(NPE, "nilptr"))
    return p


def exit_program():
    p = Program("exit")
    t = p.step_case
    t("before exit", [], C("getOSBit"), 64)
    # exit ends the process at once: its line is never written, nor the next.
    t("exit code 7", [], C("exit", Int(7)), "keep")
    t("after exit", [], C("getOSBit"), 64)
    p.expect.pop()
    p.expect.pop()
    return p


def console_read_program():
    p = Program("consoleRead")
    t = p.step_case
    read = lambda *a: C("consoleRead", *a)  # noqa: E731
    t("line", [("buf", Zeros(8))], read(H("buf"), Long(1), Long(7)), 6,
      [Show("buf", Arr([0] + list(b"hello\n") + [0], "bytes"))])
    t("long line part", [("buf", Zeros(5))], read(H("buf"), Long(0), Long(5)), 4,
      [Show("buf", Arr(list(b"abcd") + [0], "bytes"))])
    t("long line rest", [("buf", Zeros(5))], read(H("buf"), Long(0), Long(5)), 4,
      [Show("buf", Arr(list(b"efgh") + [0], "bytes"))])
    t("length 0", [("buf", ByteArray(b"\x07"))], read(H("buf"), Long(0), Long(0)), -1,
      [Show("buf", Arr([7], "bytes"))])
    t("length 1", [("buf", ByteArray(b"\x07"))], read(H("buf"), Long(0), Long(1)), 0,
      [Show("buf", Arr([0], "bytes"))])
    t("long line end", [("buf", Zeros(8))], read(H("buf"), Long(0), Long(8)), 3,
      [Show("buf", Arr(list(b"ij\n") + [0] * 5, "bytes"))])
    t("empty line", [("buf", Zeros(3))], read(H("buf"), Long(0), Long(3)), 1,
      [Show("buf", Arr([10, 0, 0], "bytes"))])
    t("range", [], read(Zeros(4), Long(2), Long(3)),
      Err(IOOBE, ", type = 1, length of array  = 4, access index = 2, request len = 3"))
    t("range overflow", [], read(Zeros(4), Long(1), Long(MAX)),
      Err(IOOBE, ", type = 1, length of array  = 4, access index = 1, request len = %d" % MAX))
    t("null array", [], read(None, Long(0), Long(1)), Err(NPE, "nilptr"))
    t("last line", [("buf", Zeros(8))], read(H("buf"), Long(0), Long(8)), 5,
      [Show("buf", Arr(list(b"last\n") + [0] * 3, "bytes"))])
    t("end of input", [("buf", ByteArray(b"\x07\x07"))], read(H("buf"), Long(0), Long(2)), -1,
      [Show("buf", Arr([7, 7], "bytes"))])
    t("end again", [], read(Zeros(4), Long(0), Long(4)), -1)
    return p


def main():
    sg.Program.equals_sig = None
    out = {
        "files.tasm": (files_program(), ["Files: modes, reads and writes, appending, seeks, "
                                         "refused handles, ranges, names."]),
        "dirs.tasm": (dirs_program(), ["Directories: mkdir, rmdir, rename without replacing, "
                                       "chmod, chdir beside getWorkDirector."]),
    }
    for name, (program, comments) in out.items():
        with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
            f.write(program.text(comments))
    with open(os.path.join(HERE, "console_read.tasm"), "w", encoding="utf-8") as f:
        f.write(console_read_program().text(
            ["consoleRead: whole lines, a line longer than length - 1 read in parts, "
             "length 0 and 1, ranges, the end of the input.",
             "stdin: hello", "stdin: abcdefghij", "stdin:", "stdin: last"]))
    with open(os.path.join(HERE, "process.tasm"), "w", encoding="utf-8") as f:
        f.write(process_program().text(
            ["Process services: sleep, platform facts, the image header's version and time "
             "stamp, the packed program's path, output and log without a debugger, "
             "arrayCopy."],
            header=".header version=0x10002 timestamp=1700000000123"))
    with open(os.path.join(HERE, "exit.tasm"), "w", encoding="utf-8") as f:
        f.write(exit_program().text(
            ["exit ends the process with its code; nothing after it runs."], exit_code=7))


if __name__ == "__main__":
    main()
