#!/usr/bin/env python3
"""Writes the script tests of /HttpRequest (tests/scripts/http/): programs that
talk to tests/support/http_peer.py through the natives and print what they
answer, one line per check, with the expected lines as `; expect:` comments.

The steps are those of tests/scripts/sockets/gen_socket_scripts.py, and:
    Has(label, text var, needle)   prints "label: true" when the text holds needle
    ReadAll(req, buf, total)       reads the body in pieces of the buffer's size
                                   until readData gives 0 (at most 1000000 reads)
    Stream(var, data, zeros, at)   a script /t/MemStream over the bytes (or over
                                   that many zero bytes), its position at `at`;
                                   its read records the id of the thread that
                                   runs it in member 3
    Data(var, bytes)               var := a byte array holding the bytes
    Zeros(var, n)                  var := a new array of n zero bytes
    Less(label, a, n)              prints "label: true" when a < the long n
    ReadDigest(req, buf, size)     ReadAll, feeding every piece into the SHA-1
                                   handle in {sha}; largest := the longest read
    WaitRead(stream)               sleeps in 10 ms steps (at most 2000) until the
                                   stream's position has moved from 0
The servers of the end-to-end programs are tests/support/http_peer.py and
http_cases_peer.py beside this file, whose FORM the curl comparison posts.
Run it after changing a table; it rewrites the files."""

import base64
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "sockets"))
sys.path.insert(0, HERE)
import gen_socket_scripts as sockets  # noqa: E402
from gen_socket_scripts import (Bytes, Call, New, Raises, Raw, Same, Say, Text,  # noqa: E402
                                port_argument)
from tasmgen import key_of, text_literal  # noqa: E402
from gen_zip_crypto_scripts import ARRAY_COPY, MEM_STREAM  # noqa: E402
import http_peer  # noqa: E402
import http_cases_peer as cases  # noqa: E402

v = sockets.Var
HR = 20
H = {
    "new": "/HttpRequest@/HttpRequest/HttpRequest()",
    "get": "/bool@/HttpRequest/get(/String,/int,/bool)",
    "post": "/bool@/HttpRequest/post(/String,/int,/bool)",
    "proxy": "/bool@/HttpRequest/setProxy(/String,/int,/int,/String,/String)",
    "fieldFile": "/bool@/HttpRequest/putField(/String,/String,/String,/String)",
    "fieldBytes": "/bool@/HttpRequest/putField(/String,/String,/String,/byte[])",
    "fieldStream": "/bool@/HttpRequest/putField(/String,/String,/String,/Stream)",
    "field": "/bool@/HttpRequest/putField(/String,/String)",
    "remove": "/bool@/HttpRequest/removeField(/String)",
    "cookie": "/bool@/HttpRequest/setCookie(/String)",
    "cookieIn": "/bool@/HttpRequest/setCookieInputFile(/String)",
    "cookieOut": "/bool@/HttpRequest/setCookieOutputFile(/String)",
    "agent": "/bool@/HttpRequest/setUserAgent(/String)",
    "header": "/bool@/HttpRequest/putHeader(/String)",
    "code": "/int@/HttpRequest/getResponseCode()",
    "length": "/long@/HttpRequest/getLength()",
    "read": "/long@/HttpRequest/readData(/byte[],/int,/int)",
    "reset": "/bool@/HttpRequest/reset()",
    "finalize": "/void@/HttpRequest/finalize()",
}
PLUS = "/String@/String/+(/String)"
INDEX_OF = "/int@/String/indexOf(/String)"
THREAD_ID = "/long@/Thread/getId#C()"
SLEEP = "/void@/Thread/sleep#C(/long)"
POSITION = "/long@/t/MemStream/getPosition()"
SHA = {
    "init": "/long@/Crypto/SHA1Init#C()",
    "update": "/void@/Crypto/SHA1Update#C(/long,/byte[],/long,/long)",
    "final": "/void@/Crypto/SHA1Final#C(/long)",
    "get": "/byte[]@/Crypto/SHA1Get#C(/long)",
    "close": "/void@/Crypto/SHA1Close#C(/long)",
}
BASE64 = "/String@/Base64/encodeToString#C(/byte[],/bool)"
# The largest body chunk the engine hands over at once.
CHUNK_BYTES = 256 * 1024


def patched(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


# The zip tests' script Stream over a byte array, whose read also records the
# thread that runs it (member 3).
THREAD_STREAM = patched(patched(patched(
    MEM_STREAM,
    "msRead: growFrame 4\n",
    "msRead: growFrame 4\n        callMethod @msThreadId, 0\n        assign member[0, 3], r0\n"),
    "        endInitializer",
    "        assign member[0, 3], long[0]\n        endInitializer"),
    '        field position "/long@/t/MemStream/position"\n',
    '        field position "/long@/t/MemStream/position"\n'
    '        field reader "/long@/t/MemStream/reader"\n')


class Has:
    def __init__(self, label, text, needle):
        self.label, self.text, self.needle = label, text, needle


class ReadAll:
    def __init__(self, req, buf, size):
        self.req, self.buf, self.size = req, buf, size


class Stream:
    def __init__(self, var, data=b"", zeros=0, at=0):
        self.var, self.data, self.zeros, self.at = var, data, zeros, at

    def size(self):
        return self.zeros or len(self.data)


class Data:
    def __init__(self, var, data):
        self.var, self.data = var, data


class Zeros:
    def __init__(self, var, count):
        self.var, self.count = var, count


class Less:
    def __init__(self, label, a, n):
        self.label, self.a, self.n = label, a, n


class ReadDigest:
    def __init__(self, req, buf, size):
        self.req, self.buf, self.size = req, buf, size


class WaitRead:
    def __init__(self, stream):
        self.stream = stream


def hex_literal(data):
    return 'x"%s"' % " ".join("%02x" % b for b in data)


class Program(sockets.Program):
    GENERATOR = "tests/scripts/http/gen_http_scripts.py"

    def __init__(self):
        super().__init__()
        self.streams = False

    def stub(self, signature):
        # The script Stream's own methods are called by their index.
        if signature == POSITION:
            return "method[0, 3]"
        return super().stub(signature)

    def zeros(self, target, count):
        self.raw(["push class[2]", "push type[1]", "push %d" % count, "newArrayFromDims",
                  "assign %s, r0" % target])

    def step(self, step):
        if isinstance(step, Stream):
            self.streams = True
            data = self.temp()
            if step.zeros:
                self.zeros(data, step.zeros)
            else:
                self.emit("newArrayFromConstant 1, %d, %s" % (len(step.data),
                                                              hex_literal(step.data)))
                self.emit("assign %s, r0" % data)
            self.raw(["newObject @msCell",
                      "assign {%s}, r0" % step.var,
                      "enterObject {%s}" % step.var,
                      "assign member[0, 0], %s" % data,
                      "assign member[0, 1], long[%d]" % step.size(),
                      "assign member[0, 2], long[%d]" % step.at,
                      "leaveObject"])
        elif isinstance(step, Data):
            self.emit("newArrayFromConstant 1, %d, %s" % (len(step.data), hex_literal(step.data)))
            self.emit("assign %s, r0" % self.local(step.var))
        elif isinstance(step, Zeros):
            self.zeros(self.local(step.var), step.count)
        elif isinstance(step, Less):
            self.raw(["assign {line}, %s" % text_literal(step.label + ": "),
                      "assign {flag}, true",
                      "compare {%s}, long[%d]" % (step.a, step.n),
                      "jumpIfLess @{@done}",
                      "assign {flag}, false",
                      "@{@done}:"])
            line = self.local("line")
            self.append(line, self.local("flag"), "bool")
            self.write(line)
        elif isinstance(step, ReadDigest):
            # The read's stub is numbered first, as the loop calls it first.
            self.stub(H["read"])
            self.raw(["assign {total}, long[0]",
                      "assign {largest}, long[0]"] +
                     self.read_loop(step, ["assign {n}, r0",
                                           "addAssign {total}, {n}",
                                           "compare {n}, {largest}",
                                           "jumpIfLessEqual @{@fed}",
                                           "assign {largest}, {n}",
                                           "@{@fed}:",
                                           "push {sha}",
                                           "push {%s}" % step.buf,
                                           "push long[0]",
                                           "push {n}",
                                           "callMethod %s, 4" % self.stub(SHA["update"])]))
        elif isinstance(step, WaitRead):
            self.raw(["assign {tries}, 0",
                      "@{@loop}:",
                      "loadField {%s}, 0, 2" % step.stream,
                      "compare r0, long[0]",
                      "jumpIfGreater @{@done}",
                      "compare {tries}, 2000",
                      "jumpIfGreaterEqual @{@done}",
                      "addAssign {tries}, 1",
                      "push long[10]",
                      "callMethod %s, 1" % self.stub(SLEEP),
                      "jump @{@loop}",
                      "@{@done}:"])
        elif isinstance(step, Has):
            self.raw(["enterObject {%s}" % step.text,
                      "push %s" % text_literal(step.needle),
                      "callMethod %s, 1" % self.stub(INDEX_OF),
                      "leaveObject",
                      "assign {flag}, true",
                      "compare r0, 0",
                      "jumpIfGreaterEqual @{@done}",
                      "assign {flag}, false",
                      "@{@done}:",
                      "assign {line}, %s" % text_literal(step.label + ": ")])
            line = self.local("line")
            self.append(line, self.local("flag"), "bool")
            self.write(line)
        elif isinstance(step, ReadAll):
            self.raw(["assign {total}, long[0]"] +
                     self.read_loop(step, ["addAssign {total}, r0"]))
        else:
            super().step(step)

    def read_loop(self, step, body):
        """readData into the step's buffer until it gives 0 or less (at most
        10^6 reads), running body after each read with the count in r0."""
        return (["assign {tries}, 0",
                 "@{@loop}:",
                 "compare {tries}, 1000000",
                 "jumpIfGreaterEqual @{@done}",
                 "addAssign {tries}, 1",
                 "enterObject {%s}" % step.req,
                 "push {%s}" % step.buf,
                 "push int[0]",
                 "push int[%d]" % step.size,
                 "callMethod %s, 3" % self.stub(H["read"]),
                 "leaveObject",
                 "compare r0, long[0]",
                 "jumpIfLessEqual @{@done}"] + body +
                ["jump @{@loop}",
                 "@{@done}:"])

    def render(self, title, steps, expected):
        text = super().render(title, steps, expected)
        if not self.streams:
            return text
        # The stream's code and class go before the link area, its stubs into it.
        code, link = text.split("\n.link\n", 1)
        stubs = "".join('%s: nativeStub native[%d, %d, %d], "%s"\n' %
                        ((name,) + key_of(signature) + (signature,))
                        for name, signature in (("msArrayCopy", ARRAY_COPY),
                                                ("msThreadId", THREAD_ID)))
        return code + "\n" + THREAD_STREAM.strip("\n") + "\n.link\n" + stubs + link


def write(name, title, steps, expected, directives=()):
    text = Program().render(title, steps, expected)
    lines = text.split("\n")
    at = next(i for i, line in enumerate(lines) if line.startswith("; expect:"))
    lines[at:at] = ["; " + d for d in directives]
    with open(os.path.join(HERE, name + ".tasm"), "w", encoding="utf-8") as out:
        out.write("\n".join(lines))


def base_url(scheme="http"):
    """base := "SCHEME://127.0.0.1:PORT"."""
    return port_argument() + [Raw("assign {prefix}, \"%s://127.0.0.1:\"" % scheme),
                              Call("base", "prefix", PLUS, [v("portText")])]


def sha16(data):
    return hashlib.sha256(data).hexdigest()[:16]


def body_text(req, var="t"):
    """var := the whole body of the request as text."""
    return [ReadAll(req, "buf", 4096), Text(var, "buf", v("total"))]


CASES_PEER = "peer: ../scripts/http/http_cases_peer.py"


def path(var, text):
    return Call(var, "base", PLUS, [text])


def get_requests():
    write("get_requests", """
GET requests against the local server: query fields in key order with the bytes
a URL cannot hold encoded, header lines in key order, user agent and cookie, a
204 without a body, a chunked body without a length, and URLs of other
protocols, which read nothing.""", base_url() + [
        New("r", HR, H["new"]),
        Call(None, "r", H["field"], ["b", "2"]),
        Call(None, "r", H["field"], ["aa", "1"]),
        Call(None, "r", H["field"], ["q", "a b#c%41"]),
        Call(None, "r", H["field"], ["gone", "x"]),
        Call("ok", "r", H["remove"], ["gone"]), Say("removed", "ok", "bool"),
        Call("ok", "r", H["remove"], ["gone"]), Say("removed again", "ok", "bool"),
        Call(None, "r", H["header"], ["X-A: 22"]),
        Call(None, "r", H["header"], ["X-B: 1"]),
        Call(None, "r", H["agent"], ["tmv-script/1"]),
        Call(None, "r", H["cookie"], ["k=v"]),
        path("url", "/echo"),
        Call("ok", "r", H["get"], [v("url"), 2000, False]), Say("get", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Bytes("buf", 4096),
        ReadAll("r", "buf", 4096),
        Text("t", "buf", v("total")),
        Has("request line", "t", "GET /echo?b=2&q=a%20b%23c%41&aa=1 HTTP/1.1\n"),
        Has("headers in key order", "t", "X-B: 1\nX-A: 22\n"),
        Has("user agent", "t", "User-Agent: tmv-script/1\n"),
        Has("cookie", "t", "Cookie: k=v\n"),
        Call(None, "r", H["reset"]),
        path("url", "/204"),
        Call("ok", "r", H["get"], [v("url"), 2000, False]), Say("get 204", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Call("n", "r", H["read"], [v("buf"), 0, 4096]), Say("read", "n", "long"),
        Call(None, "r", H["reset"]),
        path("url", "/chunked"),
        Call("ok", "r", H["get"], [v("url"), 2000, False]), Say("get chunked", "ok", "bool"),
        Call("n", "r", H["length"]), Say("length", "n", "long"),
        ReadAll("r", "buf", 4096),
        Say("body bytes", "total", "long"),
        Call(None, "r", H["reset"]),
        Call("ok", "r", H["get"], ["file:///etc/hostname", 2000, True]), Say("get file", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Call("n", "r", H["read"], [v("buf"), 0, 4096]), Say("read", "n", "long"),
        Call(None, "r", H["finalize"]),
        Call(None, "r", H["finalize"]),
    ], [
        "removed: true",
        "removed again: false",
        "get: true",
        "code: 200",
        "request line: true",
        "headers in key order: true",
        "user agent: true",
        "cookie: true",
        "get 204: true",
        "code: 204",
        "read: 0",
        "get chunked: true",
        "length: -1",
        "body bytes: 13",
        "get file: true",
        "code: 0",
        "read: 0",
    ], ["peer: http_peer.py", "args: {port}"])


def post_form():
    write("post_form", """
A multipart POST: plain fields, a byte part without a content type, a file part
whose file does not exist (refused, not sent), and a field set twice (the last
value is sent). The server parses the body and answers one line per part:
name|file name|content type|length|digest.""", base_url() + [
        New("r", HR, H["new"]),
        Call(None, "r", H["field"], ["plain", "one"]),
        Call(None, "r", H["field"], ["plain", "two"]),
        Bytes("data", "byte-part"),
        Call("ok", "r", H["fieldBytes"], ["data", "a\\b/data.bin", None, v("data")]),
        Say("byte part", "ok", "bool"),
        Call("ok", "r", H["fieldFile"], ["file", "x.txt", "text/plain", "/nonexistent/x.txt"]),
        Say("missing file", "ok", "bool"),
        path("url", "/form"),
        Call("ok", "r", H["post"], [v("url"), 2000, False]), Say("post", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Bytes("buf", 4096),
        ReadAll("r", "buf", 4096),
        Text("t", "buf", v("total")),
        Say("parts", "t", "String"),
        Call(None, "r", H["finalize"]),
    ], [
        "byte part: true",
        "missing file: false",
        "post: true",
        "code: 200",
        "parts: plain|-||3|3fc4ccfe745870e2",
        "data|data.bin||9|5f2ec370e645d345",
        "",
    ], ["peer: http_peer.py", "args: {port}"])


def argument_errors():
    write("argument_errors", """
The argument errors of /HttpRequest.""", [
        New("r", HR, H["new"]),
        Bytes("buf", 4),
        Raises(Call(None, "r", H["get"], [None, 0, False])),
        Raises(Call(None, "r", H["post"], [None, 0, False])),
        Raises(Call(None, "r", H["proxy"], [None, 8080, 0, None, None])),
        Raises(Call(None, "r", H["proxy"], ["127.0.0.1", 8080, 0, None, "secret"])),
        Raises(Call(None, "r", H["proxy"], ["127.0.0.1", 8080, 0, None, None])),
        Raises(Call(None, "r", H["field"], [None, "v"])),
        Raises(Call(None, "r", H["field"], ["n", None])),
        Raises(Call(None, "r", H["fieldBytes"], ["n", "f", None, None])),
        Raises(Call(None, "r", H["fieldFile"], ["n", None, None, "/tmp/x"])),
        Raises(Call(None, "r", H["remove"], [None])),
        Raises(Call(None, "r", H["cookie"], [None])),
        Raises(Call(None, "r", H["header"], [None])),
        Raises(Call(None, "r", H["read"], [None, 0, 0])),
        Raises(Call(None, "r", H["read"], [v("buf"), -1, 1])),
        Raises(Call(None, "r", H["read"], [v("buf"), 4, 0])),
        Raises(Call(None, "r", H["read"], [v("buf"), 1, 4])),
        Raises(Call(None, "r", H["read"], [v("buf"), 0, -1])),
        Call(None, "r", H["finalize"]),
    ], [
        "raised: IllegalArgumentException: url is nilptr",
        "raised: IllegalArgumentException: url is nilptr",
        "raised: IllegalArgumentException: host is nilptr",
        "raised: IllegalArgumentException: invalid args",
        "no exception",
        "raised: IllegalArgumentException: args is invalid",
        "raised: IllegalArgumentException: args is invalid",
        "raised: IllegalArgumentException: args is invalid",
        "raised: IllegalArgumentException: args is invalid",
        "raised: IllegalArgumentException: args is invalid",
        "raised: IllegalArgumentException: args is nilptr",
        "raised: IllegalArgumentException: args is nilptr",
        "raised: IllegalArgumentException: args is nilptr",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = -1",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = 4",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = 1, "
        "request len = 4",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = 0, "
        "request len = 0",
    ])


def stream_part():
    small = Stream("small", data=b"0123456789stream-part", at=3)
    zeros = Stream("zeros", zeros=200000)
    write("stream_part", """
/Stream parts of a POST: script streams read through the adapter on the
transfer thread, each from where it stands to its end; a part replaced under
the same name is not sent. The server parses the body and answers one line per
part: name|file name|content type|length|digest.""", base_url() + [
        New("r", HR, H["new"]),
        small, zeros, Stream("gone", data=b"replaced"),
        Call(None, "r", H["field"], ["plain", "p"]),
        Call("ok", "r", H["fieldStream"], ["small", "dir\\small.txt", "text/x-small", v("small")]),
        Say("small part", "ok", "bool"),
        Call("ok", "r", H["fieldStream"], ["zeros", "gone.bin", "text/x-gone", v("gone")]),
        Call("ok", "r", H["fieldStream"], ["zeros", "zeros.bin", None, v("zeros")]),
        Say("zeros part", "ok", "bool"),
        path("url", "/form"),
        Call("ok", "r", H["post"], [v("url"), 2000, False]), Say("post", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Bytes("buf", 4096),
    ] + body_text("r") + [
        Say("parts", "t", "String"),
        Call("p", "small", POSITION), Say("small position", "p", "long"),
        Call("p", "zeros", POSITION), Say("zeros position", "p", "long"),
        Call("p", "gone", POSITION), Say("replaced position", "p", "long"),
        Raw("loadField {small}, 0, 3", "assign {reader}, r0"),
        Call("me", None, THREAD_ID),
        Same("small read on the script's thread", "reader", "me"),
        Raw("assign {zero}, long[0]"),
        Same("small never read", "reader", "zero"),
        Call(None, "r", H["finalize"]),
    ], [
        "small part: true",
        "zeros part: true",
        "post: true",
        "code: 200",
        "parts: plain|-||1|%s" % sha16(b"p"),
        "small|small.txt|text/x-small|%d|%s" % (small.size() - 3, sha16(small.data[3:])),
        "zeros|zeros.bin||%d|%s" % (zeros.size(), sha16(bytes(zeros.size()))),
        "",
        "small position: %d" % small.size(),
        "zeros position: %d" % zeros.size(),
        "replaced position: 0",
        "small read on the script's thread: false",
        "small never read: false",
    ], ["peer: http_peer.py", "args: {port}"])


def post_like_curl():
    """The form of http_cases_peer.FORM, posted to /record, where the peer posts
    the same form with the curl command and compares the two requests."""
    steps = base_url() + [
        New("q", HR, H["new"]),
        Bytes("buf", 4096),
        path("url", "/folder"),
        Call(None, "q", H["get"], [v("url"), 2000, False]),
    ] + body_text("q", "folder") + [
        Call(None, "q", H["finalize"]),
        New("r", HR, H["new"]),
        Call(None, "r", H["header"], ["X-Who: script"]),
    ]
    for name, value in cases.FORM["fields"]:
        steps.append(Call(None, "r", H["field"], [name, value]))
    for name, file_name, content_type, kind, data in cases.FORM["parts"]:
        if kind == "bytes":
            steps += [Data(name, data),
                      Call(None, "r", H["fieldBytes"], [name, file_name, content_type, v(name)])]
        elif kind == "stream":
            steps += [Stream(name, data=data),
                      Call(None, "r", H["fieldStream"], [name, file_name, content_type, v(name)])]
        else:
            steps += [Call("upload", "folder", PLUS, ["/" + cases.UPLOAD_FILE]),
                      Call(None, "r", H["fieldFile"], [name, file_name, content_type,
                                                        v("upload")])]
    steps += [
        path("url", "/record"),
        Call("ok", "r", H["post"], [v("url"), 2000, False]), Say("post", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
    ] + body_text("r") + [
        Say("peer", "t", "String"),
        Call(None, "r", H["finalize"]),
    ]
    fields = sorted(cases.FORM["fields"], key=cases.key_order)
    parts = sorted(cases.FORM["parts"], key=cases.key_order)
    expected = ["post: true", "code: 200", "peer: same request line: true",
                "same content type: true", "same other headers: true", "same body: true"]
    expected += ["part: %s|-||%d" % (name, len(value.encode())) for name, value in fields]
    expected += ["part: %s|%s|%s|%d" % (name, cases.sent_file_name(file_name), content_type,
                                        len(data))
                 for name, file_name, content_type, _, data in parts]
    write("post_like_curl", """
A multipart POST of plain fields and byte, file and /Stream parts reaches the
server as the curl command's -F form of the same fields and parts does: the
same request line, content type, header lines (the user agent aside) and body
once the boundaries are replaced (fields, then parts, each in key order, with
their lengths).""", steps,
          expected + [""], [CASES_PEER + " plain", "args: {port}"])


def https_checks():
    write("https_checks", """
HTTPS against a server whose certificate for 127.0.0.1 is self-signed: with
the TLS checks the handshake is refused (get true, code 0, nothing read) and
the server sees the client's alert; with skipTlsChecks true the request
succeeds.""", base_url("https") + [
        New("r", HR, H["new"]),
        Bytes("buf", 4096),
        path("url", "/echo"),
        Call("ok", "r", H["get"], [v("url"), 5000, False]), Say("get checked", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Call("n", "r", H["read"], [v("buf"), 0, 4096]), Say("read", "n", "long"),
        Call(None, "r", H["reset"]),
        Call("ok", "r", H["get"], [v("url"), 5000, True]), Say("get unchecked", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
    ] + body_text("r") + [
        Has("request line", "t", "GET /echo HTTP/1.1\n"),
        Call(None, "r", H["reset"]),
        path("url", "/tls-failures"),
        Call("ok", "r", H["get"], [v("url"), 5000, True]),
    ] + body_text("r") + [
        Say("server", "t", "String"),
        Call(None, "r", H["finalize"]),
    ], [
        "get checked: true",
        "code: 0",
        "read: 0",
        "get unchecked: true",
        "code: 200",
        "request line: true",
        "server: refused handshakes: 1 TLSV1_ALERT_UNKNOWN_CA",
        "",
    ], [CASES_PEER + " tls", "args: {port}"])


def proxy():
    auth = base64.b64encode(b"user:secret").decode()
    write("proxy", """
Requests through an HTTP proxy, which records what it forwards: with
credentials the proxy gets the absolute form and the Proxy-Authorization
header, without them no header; the origin behind it gets the origin form.
reset clears the proxy, so the proxy's log is then fetched from it directly.""",
          base_url() + [
        New("r", HR, H["new"]),
        Bytes("buf", 4096),
        Call("ok", "r", H["proxy"], ["127.0.0.1", v("port"), 0, "user", "secret"]),
        Say("proxy", "ok", "bool"),
        Call("ok", "r", H["get"], ["http://origin.localhost/echo?via=auth", 2000, False]),
        Say("get", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
    ] + body_text("r") + [
        Has("origin form at the origin", "t", "GET /echo?via=auth HTTP/1.1\n"),
        Has("origin host", "t", "Host: origin.localhost\n"),
        Call(None, "r", H["reset"]),
        Call(None, "r", H["proxy"], ["127.0.0.1", v("port"), 0, None, None]),
        Call("ok", "r", H["get"], ["http://origin.localhost/echo?via=plain", 2000, False]),
        Call("c", "r", H["code"]), Say("code without credentials", "c", "int"),
        Call(None, "r", H["reset"]),
        path("url", "/log"),
        Call("ok", "r", H["get"], [v("url"), 2000, False]),
        Call("c", "r", H["code"]), Say("log code", "c", "int"),
    ] + body_text("r") + [
        Say("forwarded", "t", "String"),
        Call(None, "r", H["finalize"]),
    ], [
        "proxy: true",
        "get: true",
        "code: 200",
        "origin form at the origin: true",
        "origin host: true",
        "code without credentials: 200",
        "log code: 200",
        "forwarded: GET http://origin.localhost/echo?via=auth HTTP/1.1 | Basic %s" % auth,
        "GET http://origin.localhost/echo?via=plain HTTP/1.1 | -",
        "",
    ], [CASES_PEER + " proxy", "args: {port}"])


BIG_BODY = 64 << 20


def big_body():
    block = http_peer.pattern(1 << 20)
    digest = hashlib.sha1(block * (BIG_BODY >> 20)).digest()
    write("big_body", """
A 64 MiB body read whole through a 1 MiB buffer: its length, byte count and
SHA-1; no read returns more than one transfer chunk, since the body is handed
over chunk by chunk and never gathered.""", base_url() + [
        New("r", HR, H["new"]),
        path("url", "/big?n=%d" % BIG_BODY),
        Call("ok", "r", H["get"], [v("url"), 2000, False]), Say("get", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Call("n", "r", H["length"]), Say("length", "n", "long"),
        Zeros("buf", 1 << 20),
        Call("sha", None, SHA["init"]),
        ReadDigest("r", "buf", 1 << 20),
        Say("bytes", "total", "long"),
        Less("no read above one chunk", "largest", CHUNK_BYTES + 1),
        Call(None, None, SHA["final"], [v("sha")]),
        Call("d", None, SHA["get"], [v("sha")]),
        Call(None, None, SHA["close"], [v("sha")]),
        Call("d64", None, BASE64, [v("d"), False]), Say("sha1", "d64", "String"),
        Call(None, "r", H["finalize"]),
    ], [
        "get: true",
        "code: 200",
        "length: %d" % BIG_BODY,
        "bytes: %d" % BIG_BODY,
        "no read above one chunk: true",
        "sha1: %s" % base64.b64encode(digest).decode(),
    ], ["peer: http_peer.py", "args: {port}"])


def reset_by_server():
    length = 10 << 20
    write("reset_by_server", """
A server that resets the connection: in the middle of the body the reader gets
what came and then 0 (fewer bytes than the length), before the status line the
request ends without a response; the request is used again after reset.""",
          base_url() + [
        New("r", HR, H["new"]),
        Bytes("buf", 4096),
        path("url", "/cut?n=%d&after=100000" % length),
        Call("ok", "r", H["get"], [v("url"), 2000, False]), Say("get", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Call("n", "r", H["length"]), Say("length", "n", "long"),
        ReadAll("r", "buf", 4096),
        Less("short body", "total", length),
        Call("n", "r", H["read"], [v("buf"), 0, 4096]), Say("read after the end", "n", "long"),
        Call(None, "r", H["reset"]),
        path("url", "/cut?n=100&after=-1"),
        Call("ok", "r", H["get"], [v("url"), 2000, False]), Say("get", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Call("n", "r", H["read"], [v("buf"), 0, 4096]), Say("read", "n", "long"),
        Call(None, "r", H["reset"]),
        path("url", "/204"),
        Call("ok", "r", H["get"], [v("url"), 2000, False]),
        Call("c", "r", H["code"]), Say("code after reset", "c", "int"),
        Call(None, "r", H["finalize"]),
    ], [
        "get: true",
        "code: 200",
        "length: %d" % length,
        "short body: true",
        "read after the end: 0",
        "get: true",
        "code: 0",
        "read: 0",
        "code after reset: 204",
    ], [CASES_PEER + " plain", "args: {port}"])


def hang_state(until, count):
    """Asks the peer, with request q, for its count of /hang connections once
    `count` were accepted or closed; prints it."""
    return [path("url", "/hang-state?until=%s&count=%d" % (until, count)),
            Call(None, "q", H["get"], [v("url"), 2000, False])] + body_text("q") + [
        Say("server", "t", "String"), Call(None, "q", H["reset"])]


def never_answers():
    write("never_answers", """
A server that accepts and never answers: once the server holds the
connection, reset returns, the request reads nothing and the server sees the
connection closed; the finaliser does the same. A POST whose server reads
nothing is finalised while the transfer thread is still sending its /Stream
part; until then its parts can be neither replaced nor removed.""", base_url() + [
        New("r", HR, H["new"]),
        New("q", HR, H["new"]),
        Bytes("buf", 4096),
        path("url", "/hang"),
        Call("ok", "r", H["get"], [v("url"), 2000, False]), Say("get", "ok", "bool"),
    ] + hang_state("accepted", 1) + [
        Call("ok", "r", H["reset"]), Say("reset", "ok", "bool"),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Call("n", "r", H["read"], [v("buf"), 0, 4096]), Say("read", "n", "long"),
    ] + hang_state("closed", 1) + [
        path("url", "/hang"),
        Call("ok", "r", H["get"], [v("url"), 2000, False]), Say("get again", "ok", "bool"),
    ] + hang_state("accepted", 2) + [
        Call(None, "r", H["finalize"]),
    ] + hang_state("closed", 2) + [
        path("url", "/folder"),
        Call(None, "q", H["get"], [v("url"), 2000, False]),
    ] + body_text("q", "folder") + [
        Call(None, "q", H["reset"]),
        Call("upload", "folder", PLUS, ["/" + cases.UPLOAD_FILE]),
        New("p", HR, H["new"]),
        Stream("big", zeros=32 << 20),
        Call(None, "p", H["fieldStream"], ["big", "big.bin", "application/octet-stream",
                                           v("big")]),
        path("url", "/hang-unread"),
        Call("ok", "p", H["post"], [v("url"), 2000, False]), Say("post", "ok", "bool"),
        WaitRead("big"),
        Raw("loadField {big}, 0, 2", "assign {at}, r0", "assign {zero}, long[0]"),
        Same("stream unread before the finaliser", "at", "zero"),
        # The parts of the running post are being read: they stay as they are.
        Call("ok", "p", H["fieldFile"], ["big", "up.txt", None, v("upload")]),
        Say("file part while running", "ok", "bool"),
        Data("bytes", b"bytes"),
        Call("ok", "p", H["fieldBytes"], ["big", "b.bin", None, v("bytes")]),
        Say("byte part while running", "ok", "bool"),
        Call("ok", "p", H["fieldStream"], ["big", "s.bin", None, v("big")]),
        Say("stream part while running", "ok", "bool"),
        Call("ok", "p", H["remove"], ["big"]), Say("remove while running", "ok", "bool"),
        Call(None, "p", H["finalize"]),
        Raw("loadField {big}, 0, 2", "assign {at}, r0"),
        Less("stopped before the end", "at", 32 << 20),
        Call(None, "q", H["finalize"]),
    ], [
        "get: true",
        "server: accepted 1 closed 0",
        "reset: true",
        "code: 0",
        "read: 0",
        "server: accepted 1 closed 1",
        "get again: true",
        "server: accepted 2 closed 1",
        "server: accepted 2 closed 2",
        "post: true",
        "stream unread before the finaliser: false",
        "file part while running: false",
        "byte part while running: false",
        "stream part while running: false",
        "remove while running: false",
        "stopped before the end: true",
    ], [CASES_PEER + " plain", "args: {port}"])


def dropped_at_exit():
    write("dropped_at_exit", """
A POST whose server reads nothing, still sending its /Stream part from the
transfer thread when main returns without reset or finalize: the program ends
with 0, the request being finalised as the machine is torn down.""", base_url() + [
        New("p", HR, H["new"]),
        Stream("big", zeros=32 << 20),
        Call(None, "p", H["fieldStream"], ["big", "big.bin", "application/octet-stream",
                                           v("big")]),
        path("url", "/hang-unread"),
        Call("ok", "p", H["post"], [v("url"), 2000, False]), Say("post", "ok", "bool"),
        WaitRead("big"),
        Raw("loadField {big}, 0, 2", "assign {at}, r0", "assign {zero}, long[0]"),
        Same("stream unread when main returns", "at", "zero"),
    ], [
        "post: true",
        "stream unread when main returns: false",
    ], [CASES_PEER + " plain", "args: {port}"])


def cookie_files():
    write("cookie_files", """
Cookie files: cookies of the input file are sent, and the cookies the server
set are written to the output file when the request is reset (read back with
Python's MozillaCookieJar); that file then serves as the input file of the
next request.""", base_url() + [
        New("q", HR, H["new"]),
        Bytes("buf", 4096),
        path("url", "/folder"),
        Call(None, "q", H["get"], [v("url"), 2000, False]),
    ] + body_text("q", "folder") + [
        Call(None, "q", H["reset"]),
        Call("in", "folder", PLUS, ["/" + cases.COOKIE_INPUT]),
        Call("jar", "folder", PLUS, ["/" + cases.COOKIE_JAR]),
        New("r", HR, H["new"]),
        Call("ok", "r", H["cookieIn"], [v("in")]), Say("input file", "ok", "bool"),
        Call("ok", "r", H["cookieOut"], [v("jar")]), Say("output file", "ok", "bool"),
        path("url", "/setcookie"),
        Call("ok", "r", H["get"], [v("url"), 2000, False]),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
    ] + body_text("r") + [
        Has("cookie of the input file", "t", "Cookie: pre=made\n"),
        Call(None, "r", H["reset"]),
        path("url", "/jar"),
        Call(None, "q", H["get"], [v("url"), 2000, False]),
    ] + body_text("q") + [
        Say("jar", "t", "String"),
        Call(None, "q", H["reset"]),
        Call(None, "r", H["cookieIn"], [v("jar")]),
        path("url", "/echo"),
        Call("ok", "r", H["get"], [v("url"), 2000, False]),
    ] + body_text("r") + [
        Has("session cookie from the jar", "t", "session=abc123"),
        Has("input cookie kept in the jar", "t", "pre=made"),
        Call(None, "r", H["finalize"]),
        Call(None, "q", H["finalize"]),
    ], [
        "input file: true",
        "output file: true",
        "code: 200",
        "cookie of the input file: true",
        "jar: pre=made",
        "session=abc123",
        "",
        "session cookie from the jar: true",
        "input cookie kept in the jar: true",
    ], [CASES_PEER + " plain", "args: {port}"])


def bench_download():
    """bench/http/download.tasm: reads the body of the URL in its first argument and
    prints the byte count."""
    program = Program()
    text = program.render("""
Downloads the URL of the first argument through /HttpRequest and prints the
byte count of the body.""", [
        Raw("loadElement local[0], 1", "assign {url}, r0"),
        New("r", HR, H["new"]),
        Call("ok", "r", H["get"], [v("url"), 5000, False]),
        Call("c", "r", H["code"]), Say("code", "c", "int"),
        Bytes("buf", 16384),
        ReadAll("r", "buf", 16384),
        Say("bytes", "total", "long"),
        Call(None, "r", H["finalize"]),
    ], [])
    text = text.replace(GENERATOR_LINE, "; Generated by tests/scripts/http/gen_http_scripts.py.")
    bench = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "bench", "http")
    os.makedirs(bench, exist_ok=True)
    with open(os.path.join(bench, "download.tasm"), "w", encoding="utf-8") as out:
        out.write(text)


GENERATOR_LINE = "; Generated by tests/scripts/http/gen_http_scripts.py; edit the tables there."


def main():
    bench_download()
    get_requests()
    post_form()
    argument_errors()
    stream_part()
    post_like_curl()
    https_checks()
    proxy()
    big_body()
    reset_by_server()
    never_answers()
    dropped_at_exit()
    cookie_files()


if __name__ == "__main__":
    main()
