#!/usr/bin/env python3
"""Writes the script tests of the zip classes (tests/scripts/zip/) and of /Crypto
(tests/scripts/crypto/): programs in the step language of gen_periphery_scripts.py,
with a script /Stream class over a byte array for the archives.

Extra steps:
    Stream(var, data=None, capacity=0)  a /t/MemStream over the bytes (read
                            from the start) or over a new zeroed array of
                            capacity bytes to write into
    Bytes(var, capacity)    a new zeroed byte[capacity]
    Text(var, signature, args)  a String from a /String constructor
    Raw(text)               an operand written as it stands (long[0], b"...")
Run it after changing a table; it rewrites the files."""

import base64
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_periphery_scripts as periphery  # noqa: E402
from gen_periphery_scripts import Call, New, Raises, Say, Var  # noqa: E402


class Raw:
    def __init__(self, text):
        self.text = text


class Stream:
    def __init__(self, var, data=None, capacity=0):
        self.var, self.data, self.capacity = var, data, capacity


class Bytes:
    def __init__(self, var, capacity):
        self.var, self.capacity = var, capacity


class Text:
    """A String made by a /String constructor, which answers the new text."""

    def __init__(self, var, signature, args):
        self.var, self.signature, self.args = var, signature, list(args)


def byte_literal(data):
    return 'x"' + " ".join("%02x" % b for b in data) + '"'


# /t/MemStream: member 0 the byte array, 1 the size, 2 the position. Reads copy
# from the position; writes copy to it and raise the size past their end.
MEM_STREAM = """
msRead: growFrame 4
        sub member[0, 1], member[0, 2]
        assign local[3], r0
        compare local[2], local[3]
        jumpIfGreaterEqual @msReadN
        assign local[3], local[2]
msReadN: compare local[3], 0
        jumpIfGreater @msCopy
        assign r0, 0
        returnFromMethod
msCopy: push member[0, 0]
        push member[0, 2]
        push local[0]
        push local[1]
        push local[3]
        callMethod @msArrayCopy, 5
        addAssign member[0, 2], local[3]
        assign r0, local[3]
        returnFromMethod
msWrite: growFrame 3
        push local[0]
        push local[1]
        push member[0, 0]
        push member[0, 2]
        push local[2]
        callMethod @msArrayCopy, 5
        addAssign member[0, 2], local[2]
        compare member[0, 2], member[0, 1]
        jumpIfLessEqual @msWrote
        assign member[0, 1], member[0, 2]
msWrote: assign r0, local[2]
        returnFromMethod
msSeek: growFrame 2
        compare local[0], 1
        jumpIfEqual @msFromHere
        compare local[0], 2
        jumpIfEqual @msFromEnd
        assign member[0, 2], local[1]
        jump @msSought
msFromHere: addAssign member[0, 2], local[1]
        jump @msSought
msFromEnd: add member[0, 1], local[1]
        assign member[0, 2], r0
msSought: assign r0, member[0, 2]
        returnFromMethod
msPos:  growFrame 1
        assign r0, member[0, 2]
        returnFromMethod
msLength: growFrame 1
        assign r0, member[0, 1]
        returnFromMethod
msAvail: growFrame 1
        sub member[0, 1], member[0, 2]
        returnFromMethod
msClose: growFrame 1
        returnFromMethod
msInit: assign member[0, 0], null
        assign member[0, 1], long[0]
        assign member[0, 2], long[0]
        endInitializer
.constants
        classcell msCell
.end
.class MemStream cell=@msCell path="/t/MemStream" init=@msInit super=class[33]
        method read "/int@/t/MemStream/read(/byte[],/int,/int)" @msRead
        method write "/int@/t/MemStream/write(/byte[],/int,/int)" @msWrite
        method seek "/long@/t/MemStream/seek(/int,/long)" @msSeek
        method getPosition "/long@/t/MemStream/getPosition()" @msPos
        method length "/long@/t/MemStream/length()" @msLength
        method available "/long@/t/MemStream/available(/bool)" @msAvail
        method close "/void@/t/MemStream/close()" @msClose
        field data "/byte[]@/t/MemStream/data"
        field size "/long@/t/MemStream/size"
        field position "/long@/t/MemStream/position"
.end
"""
ARRAY_COPY = "/void@/_system_/arrayCopy#C(/*[],/long,/*[],/long,/long)"


periphery.PLUS["long"] = "/String@/String/+(/long)"


class Program(periphery.Program):
    GENERATOR = "tests/support/gen_zip_crypto_scripts.py"
    # Script methods of /t/MemStream are called by their index.
    SCRIPT_METHODS = {"/long@/t/MemStream/getPosition()": "method[0, 3]"}

    def stub(self, signature):
        if signature in self.SCRIPT_METHODS:
            return self.SCRIPT_METHODS[signature]
        return super().stub(signature)

    def operand(self, arg):
        if isinstance(arg, Raw):
            return arg.text
        return super().operand(arg)

    def new_bytes(self, target, capacity):
        self.emit("push class[2]")
        self.emit("push type[1]")
        self.emit("push %d" % capacity)
        self.emit("newArrayFromDims")
        self.emit("assign %s, r0" % target)

    def step(self, step):
        if isinstance(step, Bytes):
            self.new_bytes(self.local(step.var), step.capacity)
        elif isinstance(step, Text):
            self.call('""', step.signature, step.args)
            self.emit("assign %s, r0" % self.local(step.var))
        elif isinstance(step, Stream):
            target = self.local(step.var)
            data = self.temp()
            if step.data is None:
                self.new_bytes(data, step.capacity)
            else:
                # The constant's bytes are copied into an array of the stream's own.
                self.new_bytes(data, len(step.data))
                for arg in (byte_literal(step.data), 0, data, 0, len(step.data)):
                    self.emit("push %s" % (arg if isinstance(arg, str) else "long[%d]" % arg))
                self.emit("callMethod @msArrayCopy, 5")
            self.emit("newObject @msCell")
            self.emit("assign %s, r0" % target)
            self.emit("enterObject %s" % target)
            self.emit("assign member[0, 0], %s" % data)
            self.emit("assign member[0, 1], long[%d]" % (0 if step.data is None else len(step.data)))
            self.emit("leaveObject")
        else:
            super().step(step)

    def render(self, title, steps, expected):
        text = super().render(title, steps, expected)
        # The stream's code and class go before the link area, its stub into it.
        code, link = text.split("\n.link\n", 1)
        return (code + "\n" + MEM_STREAM.strip("\n") + "\n.link\n" +
                'msArrayCopy: nativeStub native[11, 23, 3], "%s"\n' % ARRAY_COPY + link)


def write(folder, name, title, steps, expected):
    periphery.write(folder, name, title, steps, expected, Program)


# ---- Zip classes ----

Z = {
    "archive": "/ZipArchive/ZipArchive()",
    "open": "/bool@/ZipArchive/open(/Stream)",
    "create": "/bool@/ZipArchive/create(/Stream)",
    "count": "/int@/ZipArchive/getEntriesCount()",
    "entry": "/ZipEntry@/ZipArchive/getEntry(/int)",
    "find": "/ZipEntry@/ZipArchive/findEntry(/String)",
    "close": "/void@/ZipArchive/close()",
    "finish": "/void@/ZipArchive/finish()",
    "add": "/bool@/ZipArchive/createEntry(/ZipFile)",
    "setComment": "/void@/ZipArchive/setComment(/String)",
    "comment": "/String@/ZipArchive/getComment()",
    "finalize": "/void@/ZipArchive/finalize()",
    "file": "/ZipFile/ZipFile(/String,/Stream,/bool,/long)",
    "fopen": "/bool@/ZipFile/open()",
    "eof": "/bool@/ZipFile/eof()",
    "fclose": "/void@/ZipFile/close()",
    "read": "/int@/ZipFile/read(/byte[],/int,/int)",
    "newEntry": "/ZipEntry/ZipEntry()",
    "getFile": "/ZipFile@/ZipEntry/getFile()",
    "isDir": "/bool@/ZipEntry/isDirectory()",
    "setName": "/void@/ZipEntry/setName(/String)",
    "name": "/String@/ZipEntry/getName()",
    "text": "/String/String(/byte[],/int,/int)",
    "position": "/long@/t/MemStream/getPosition()",
}
ARCHIVE, ZIPFILE, ENTRY = 48, 49, 50
T0 = Raw("long[1700000000000]")


def zip_scripts():
    v = Var
    payload = b"hello hello hello, a payload that deflates." * 20
    write("zip", "written_archive", """
An archive written to a script Stream over a byte array (a file entry and a
directory entry and a comment) reads back from the same Stream: two entries in
that order, the directory flag on the second, the comment, and the file's bytes
through a reader that ends with 0 and eof.""", [
        Stream("out", capacity=65536),
        Stream("src", data=payload),
        New("w", ARCHIVE, Z["archive"]),
        Call("ok", "w", Z["create"], [v("out")]), Say("create", "ok", "bool"),
        New("f", ZIPFILE, Z["file"], ["payload.txt", v("src"), False, T0]),
        Call("ok1", "w", Z["add"], [v("f")]), Say("file entry", "ok1", "bool"),
        New("d", ZIPFILE, Z["file"], ["folder/", None, True, T0]),
        Call("ok2", "w", Z["add"], [v("d")]), Say("directory entry", "ok2", "bool"),
        Call(None, "w", Z["setComment"], ["the comment"]),
        Call(None, "w", Z["close"]),
        New("r", ARCHIVE, Z["archive"]),
        Call("ok3", "r", Z["open"], [v("out")]), Say("open", "ok3", "bool"),
        Call("n", "r", Z["count"]), Say("entries", "n", "int"),
        Call("c", "r", Z["comment"]), Say("comment", "c", "String"),
        Call("e0", "r", Z["entry"], [0]),
        Call("n0", "e0", Z["name"]), Say("first", "n0", "String"),
        Call("d0", "e0", Z["isDir"]), Say("first is directory", "d0", "bool"),
        Call("e1", "r", Z["entry"], [1]),
        Call("n1", "e1", Z["name"]), Say("second", "n1", "String"),
        Call("d1", "e1", Z["isDir"]), Say("second is directory", "d1", "bool"),
        Call("rd", "e0", Z["getFile"]),
        Bytes("buf", 4096),
        Call("m6", "rd", Z["read"], [v("buf"), 0, 10]), Say("read before open", "m6", "int"),
        Call("o", "rd", Z["fopen"]), Say("reader open", "o", "bool"),
        Call("k", "rd", Z["read"], [v("buf"), 0, 4096]), Say("read", "k", "int"),
        Text("s", Z["text"], [v("buf"), 0, 43]), Say("bytes", "s", "String"),
        Call("k2", "rd", Z["read"], [v("buf"), 0, 4096]), Say("then", "k2", "int"),
        Call("eof", "rd", Z["eof"]), Say("eof", "eof", "bool"),
        Call(None, "rd", Z["fclose"]),
    ], ["create: true", "file entry: true", "directory entry: true", "open: true",
        "entries: 2", "comment: the comment", "first: payload.txt",
        "first is directory: false", "second: folder/", "second is directory: true",
        "read before open: -6", "reader open: true", "read: %d" % len(payload),
        "bytes: hello hello hello, a payload that deflates.", "then: 0", "eof: true"])

    write("zip", "lookups_and_errors", """
Out-of-range indices and absent names give null, a null name raises; a script
cannot make a /ZipEntry; a directory has no reader; read needs a buffer;
setName changes getName while findEntry still knows only the old name; a Stream
that holds no archive opens as false with no entries.""", [
        Stream("out", capacity=4096),
        Stream("src", data=b"data"),
        New("w", ARCHIVE, Z["archive"]),
        Call(None, "w", Z["create"], [v("out")]),
        New("f", ZIPFILE, Z["file"], ["a.txt", v("src"), False, T0]),
        Call(None, "w", Z["add"], [v("f")]),
        New("d", ZIPFILE, Z["file"], ["dir/", None, True, T0]),
        Call(None, "w", Z["add"], [v("d")]),
        Call(None, "w", Z["close"]),
        New("r", ARCHIVE, Z["archive"]),
        Call(None, "r", Z["open"], [v("out")]),
        Call("g", "r", Z["entry"], [-1]), Say("getEntry(-1)", "g", "object"),
        Call("h", "r", Z["entry"], [2]), Say("getEntry(count)", "h", "object"),
        Call("i", "r", Z["find"], ["absent"]), Say("absent", "i", "object"),
        Raises(Call(None, "r", Z["find"], [None])),
        Raises(New("x", ENTRY, Z["newEntry"])),
        Call("e1", "r", Z["find"], ["dir/"]),
        Raises(Call(None, "e1", Z["getFile"])),
        Call("e0", "r", Z["find"], ["a.txt"]),
        Call("rd", "e0", Z["getFile"]),
        Call(None, "rd", Z["fopen"]),
        Bytes("buf", 8),
        Raises(Call(None, "rd", Z["read"], [None, 0, 1])),
        Call(None, "e0", Z["setName"], ["b.txt"]),
        Call("nn", "e0", Z["name"]), Say("renamed", "nn", "String"),
        Call("fb", "r", Z["find"], ["b.txt"]), Say("find new name", "fb", "object"),
        Call("fa", "r", Z["find"], ["a.txt"]), Say("find old name", "fa", "object"),
        Stream("junk", data=b"this stream holds no zip archive at all"),
        New("j", ARCHIVE, Z["archive"]),
        Call("jo", "j", Z["open"], [v("junk")]), Say("open junk", "jo", "bool"),
        Call("jn", "j", Z["count"]), Say("junk entries", "jn", "int"),
    ], ["getEntry(-1): null", "getEntry(count): null", "absent: null",
        "raised: IllegalArgumentException: entry name is null",
        "raised: IllegalArgumentException: this class can not instance",
        "raised: IllegalArgumentException: FMT ERROR",
        "raised: NullPointerException: nilptr", "renamed: b.txt", "find new name: null", "find old name: object",
        "open junk: false", "junk entries: 0"])

    write("zip", "finalized_writer", """
A writer finalised without close writes no central directory: the Stream holds
the entry alone, and an archive opened on it finds nothing. The same archive
closed instead opens with its entry.""", [
        Stream("src", data=b"data"),
        Stream("out", capacity=4096),
        New("w", ARCHIVE, Z["archive"]),
        Call(None, "w", Z["create"], [v("out")]),
        New("f", ZIPFILE, Z["file"], ["a.txt", v("src"), False, T0]),
        Call(None, "w", Z["add"], [v("f")]),
        Call(None, "w", Z["finalize"]),
        Call("p", "out", Z["position"]), Say("bytes written", "p", "long"),
        New("r", ARCHIVE, Z["archive"]),
        Call("o", "r", Z["open"], [v("out")]), Say("open", "o", "bool"),
        Stream("out2", capacity=4096),
        New("w2", ARCHIVE, Z["archive"]),
        Call(None, "w2", Z["create"], [v("out2")]),
        Call(None, "w2", Z["add"], [v("f")]),
        Call(None, "w2", Z["finish"]),
        New("r2", ARCHIVE, Z["archive"]),
        Call("o2", "r2", Z["open"], [v("out2")]), Say("closed one opens", "o2", "bool"),
        Call("n2", "r2", Z["count"]), Say("entries", "n2", "int"),
    ], ["bytes written: %d" % (30 + 5 + 6 + 16), "open: false", "closed one opens: true",
        "entries: 1"])


# ---- Crypto ----

C = {
    "md5init": "/long@/Crypto/Md5Init#C()",
    "md5update": "/void@/Crypto/Md5Update#C(/long,/byte[],/int,/int)",
    "md5final": "/void@/Crypto/MD5Final#C(/long)",
    "md5get": "/byte[]@/Crypto/MD5Get#C(/long)",
    "md5close": "/void@/Crypto/MD5Close#C(/long)",
    "sha1init": "/long@/Crypto/SHA1Init#C()",
    "sha1update": "/void@/Crypto/SHA1Update#C(/long,/byte[],/long,/long)",
    "sha1final": "/void@/Crypto/SHA1Final#C(/long)",
    "sha1get": "/byte[]@/Crypto/SHA1Get#C(/long)",
    "sha1close": "/void@/Crypto/SHA1Close#C(/long)",
    "rsainit": "/long@/Crypto/RSAInit#C()",
    "loadpub": "/bool@/Crypto/RSALoadFromPublicKey#C(/long,/byte[],/int,/int)",
    "create": "/bool@/Crypto/RSACreate#C(/long,/int)",
    "pubenc": "/byte[]@/Crypto/RSAPublicEncrypto#C(/long,/byte[],/int,/int,/int)",
    "privdec": "/byte[]@/Crypto/RSAPrivateDecrypto#C(/long,/byte[],/int,/int,/int)",
    "privenc": "/byte[]@/Crypto/RSAPrivateEncrypto#C(/long,/byte[],/int,/int,/int)",
    "pubdec": "/byte[]@/Crypto/RSAPublicDecrypto#C(/long,/byte[],/int,/int,/int)",
    "getpub": "/byte[]@/Crypto/RSAGetPublicKey#C(/long)",
    "decmax": "/int@/Crypto/RSADecryptoMaxSize#C(/long)",
    "encmax": "/int@/Crypto/RSAEncryptoMaxSize#C(/long)",
    "rsaclose": "/void@/Crypto/RSAClose#C(/long)",
    "b64": "/String@/Base64/encodeToString#C(/byte[],/bool)",
    "text": "/String/String(/byte[])",
}


def b64(data):
    return base64.b64encode(data).decode()


def crypto_scripts():
    v = Var
    abc = Raw('b"abc"')
    write("crypto", "digests", """
MD5 and SHA-1 of "abc" are the published test digests (shown in Base64); an
update of length 0 changes nothing, a null array raises; a closed handle and
the handle 0 raise /NullPointerException.""", [
        Call("m", None, C["md5init"]),
        Call(None, None, C["md5update"], [v("m"), abc, 0, 3]),
        Call(None, None, C["md5update"], [v("m"), abc, 3, 0]),
        Raises(Call(None, None, C["md5update"], [v("m"), None, 0, 1])),
        Call(None, None, C["md5final"], [v("m")]),
        Call("md", None, C["md5get"], [v("m")]),
        Call("mt", None, C["b64"], [v("md"), False]), Say("md5", "mt", "String"),
        Call(None, None, C["md5close"], [v("m")]),
        Call("s", None, C["sha1init"]),
        Call(None, None, C["sha1update"], [v("s"), abc, Raw("long[0]"), Raw("long[3]")]),
        Call(None, None, C["sha1final"], [v("s")]),
        Call("sd", None, C["sha1get"], [v("s")]),
        Call("st", None, C["b64"], [v("sd"), False]), Say("sha1", "st", "String"),
        Call(None, None, C["sha1close"], [v("s")]),
        Raises(Call(None, None, C["md5final"], [v("m")])),
        Raises(Call(None, None, C["md5final"], [Raw("long[0]")])),
    ], ["raised: NullPointerException: nilptr", "md5: " + b64(hashlib.md5(b"abc").digest()),
        "sha1: " + b64(hashlib.sha1(b"abc").digest()),
        "raised: NullPointerException: nilptr", "raised: NullPointerException: nilptr"])

    block = Raw(byte_literal(b"\x00" + bytes(range(1, 128))))
    write("crypto", "rsa", """
Key sizes: 4097 bits is too long, 1000 bits gives a 125-byte key, 1020 bits no
key, 1024 bits 128 and 117. A public key exported and loaded into another
holder encrypts to a 128-byte block that the first holder decrypts; a signature
made with the private key opens with the public one; a raw block of the wrong
size and a holder without key are "args error".""", [
        Call("h", None, C["rsainit"]),
        Raises(Call(None, None, C["getpub"], [v("h")])),
        Raises(Call(None, None, C["create"], [v("h"), 4097])),
        Call("k1", None, C["create"], [v("h"), 1000]), Say("1000 bits", "k1", "bool"),
        Call("z1", None, C["decmax"], [v("h")]), Say("bytes", "z1", "int"),
        Call("k2", None, C["create"], [v("h"), 1020]), Say("1020 bits", "k2", "bool"),
        Raises(Call(None, None, C["decmax"], [v("h")])),
        Call("k3", None, C["create"], [v("h"), 1024]), Say("1024 bits", "k3", "bool"),
        Call("z3", None, C["decmax"], [v("h")]), Say("decrypt max", "z3", "int"),
        Call("e3", None, C["encmax"], [v("h")]), Say("encrypt max", "e3", "int"),
        Call("pub", None, C["getpub"], [v("h")]),
        Call("h2", None, C["rsainit"]),
        Call("l", None, C["loadpub"], [v("h2"), v("pub"), 0, Raw("int[140]")]),
        Say("public key loaded", "l", "bool"),
        Call("sealed", None, C["pubenc"], [v("h2"), Raw('b"secret"'), 0, 6, 1]),
        Call("opened", None, C["privdec"], [v("h"), v("sealed"), 0, 128, 1]),
        Text("t", C["text"], [v("opened")]), Say("decrypted", "t", "String"),
        Call("sig", None, C["privenc"], [v("h"), Raw('b"signed"'), 0, 6, 1]),
        Call("back", None, C["pubdec"], [v("h2"), v("sig"), 0, 128, 1]),
        Text("t2", C["text"], [v("back")]), Say("recovered", "t2", "String"),
        Raises(Call(None, None, C["privenc"], [v("h"), block, 0, 100, 0])),
        Raises(Call(None, None, C["privenc"], [v("h"), Raw('b"secret"'), 0, 6, 3])),
        Call(None, None, C["rsaclose"], [v("h2")]),
        Call(None, None, C["rsaclose"], [v("h")]),
        Raises(Call(None, None, C["rsaclose"], [v("h")])),
    ], ["raised: IllegalArgumentException: args error",
        "raised: IllegalArgumentException: size too long",
        "1000 bits: true", "bytes: 125", "1020 bits: false",
        "raised: IllegalArgumentException: args error",
        "1024 bits: true", "decrypt max: 128", "encrypt max: 117", "public key loaded: true",
        "decrypted: secret", "recovered: signed",
        "raised: IllegalArgumentException: args error",
        "raised: IllegalArgumentException: args error",
        "raised: NullPointerException: nilptr"])


if __name__ == "__main__":
    zip_scripts()
    crypto_scripts()
