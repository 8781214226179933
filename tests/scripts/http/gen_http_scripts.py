#!/usr/bin/env python3
"""Writes the script tests of /HttpRequest (tests/scripts/http/): programs that
talk to tests/support/http_peer.py through the natives and print what they
answer, one line per check, with the expected lines as `; expect:` comments.

The steps are those of tests/scripts/sockets/gen_socket_scripts.py, and:
    Has(label, text var, needle)   prints "label: true" when the text holds needle
    ReadAll(req, buf, total)       reads the body in pieces of the buffer's size
                                   until readData gives 0 (at most 1000000 reads)
Run it after changing a table; it rewrites the files."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "sockets"))
import gen_socket_scripts as sockets  # noqa: E402
from gen_socket_scripts import (Bytes, Call, New, Raises, Raw, Say, Text,  # noqa: E402
                                port_argument)
from tasmgen import text_literal  # noqa: E402

v = sockets.Var
HR = 20
H = {
    "new": "/HttpRequest@/HttpRequest/HttpRequest()",
    "get": "/bool@/HttpRequest/get(/String,/int,/bool)",
    "post": "/bool@/HttpRequest/post(/String,/int,/bool)",
    "proxy": "/bool@/HttpRequest/setProxy(/String,/int,/int,/String,/String)",
    "fieldFile": "/bool@/HttpRequest/putField(/String,/String,/String,/String)",
    "fieldBytes": "/bool@/HttpRequest/putField(/String,/String,/String,/byte[])",
    "field": "/bool@/HttpRequest/putField(/String,/String)",
    "remove": "/bool@/HttpRequest/removeField(/String)",
    "cookie": "/bool@/HttpRequest/setCookie(/String)",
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


class Has:
    def __init__(self, label, text, needle):
        self.label, self.text, self.needle = label, text, needle


class ReadAll:
    def __init__(self, req, buf, size):
        self.req, self.buf, self.size = req, buf, size


class Program(sockets.Program):
    GENERATOR = "tests/scripts/http/gen_http_scripts.py"

    def step(self, step):
        if isinstance(step, Has):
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
            self.raw(["assign {total}, long[0]",
                      "assign {tries}, 0",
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
                      "jumpIfLessEqual @{@done}",
                      "addAssign {total}, r0",
                      "jump @{@loop}",
                      "@{@done}:"])
        else:
            super().step(step)


def write(name, title, steps, expected, directives=()):
    text = Program().render(title, steps, expected)
    lines = text.split("\n")
    at = next(i for i, line in enumerate(lines) if line.startswith("; expect:"))
    lines[at:at] = ["; " + d for d in directives]
    with open(os.path.join(HERE, name + ".tasm"), "w", encoding="utf-8") as out:
        out.write("\n".join(lines))


def base_url():
    """url := "http://127.0.0.1:PORT"."""
    return port_argument() + [Raw("assign {prefix}, \"http://127.0.0.1:\""),
                              Call("base", "prefix", PLUS, [v("portText")])]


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


if __name__ == "__main__":
    main()
