#!/usr/bin/env python3
"""Writes the script tests of /InetAddress, /StreamSocket and /DgramSocket
(tests/scripts/sockets/): programs that make sockets, talk to the Python peers
of tests/support/ (tcp_peer.py, udp_peer.py) and print what the natives
answer, one line per check, with the expected lines as `; expect:` comments.

The steps are those of tests/support/gen_periphery_scripts.py, and:
    Raw(lines...)           assembler lines; {name} stands for the local of a
                            variable, {@name} for a label of this program and
                            {sig_D_write} for the stub of D["write"]
    Bytes(var, n or text)   var := a new byte array (n zero bytes, or the text)
    Same(label, a, b)       prints "label: true" when a and b compare equal
    Text(var, bytes, n)     var := a String of the first n bytes of the array
    ReadLoop(sock, buf, n, read signature)
                            reads until n bytes have come; total := the count
Run it after changing a table; it rewrites the files."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "support"))
import gen_periphery_scripts as base  # noqa: E402
from gen_periphery_scripts import Call, New, Raises, Say, Var  # noqa: E402
from tasmgen import text_literal  # noqa: E402

base.EXCEPTIONS.insert(0, (25, "IndexOutOfBoundsException"))
base.PLUS["long"] = "/String@/String/+(/long)"


class Raw:
    def __init__(self, *lines):
        self.lines = lines


class Bytes:
    def __init__(self, var, content):
        self.var, self.content = var, content


class Same:
    def __init__(self, label, a, b):
        self.label, self.a, self.b = label, a, b


class Text:
    def __init__(self, var, data, count):
        self.var, self.data, self.count = var, data, count


class ReadLoop:
    """Reads into the array until n bytes have come or a read gives 0 or less
    (at most 100 reads); total := the bytes read."""

    def __init__(self, sock, buf, n, signature):
        self.sock, self.buf, self.n, self.signature = sock, buf, n, signature


class Names(dict):
    def __init__(self, program, prefix):
        super().__init__()
        self.program, self.prefix = program, prefix

    def __missing__(self, key):
        if key.startswith("sig_"):
            table, name = key[4:].split("_", 1)
            return self.program.stub(TABLES[table][name])
        if key.startswith("@"):
            return "%s_%s" % (self.prefix, key[1:])
        return self.program.local(key)


class Program(base.Program):
    GENERATOR = "tests/scripts/sockets/gen_socket_scripts.py"

    def __init__(self):
        super().__init__()
        self.raws = 0

    def raw(self, lines):
        self.raws += 1
        names = Names(self, "r%d" % self.raws)
        for line in lines:
            text = line.format_map(names)
            if text.startswith("@") and text.endswith(":"):
                self.lines.append(text[1:])
            else:
                self.emit(text)

    def step(self, step):
        if isinstance(step, Raw):
            self.raw(step.lines)
        elif isinstance(step, Bytes):
            if isinstance(step.content, int):
                n, data = step.content, 'x"%s"' % " ".join(["00"] * step.content)
            else:
                n, data = len(step.content), text_literal(step.content)
            self.emit("newArrayFromConstant 1, %d, %s" % (n, data))
            self.emit("assign %s, r0" % self.local(step.var))
        elif isinstance(step, Same):
            self.raw(["assign {line}, %s" % text_literal(step.label + ": "),
                      "compare {%s}, {%s}" % (step.a, step.b),
                      "jumpIfEqual @{@same}",
                      "assign {flag}, false",
                      "jump @{@done}",
                      "@{@same}:",
                      "assign {flag}, true",
                      "@{@done}:"])
            line = self.local("line")
            self.append(line, self.local("flag"), "bool")
            self.write(line)
        elif isinstance(step, ReadLoop):
            stub = self.stub(step.signature)
            self.raw(["assign {total}, 0",
                      "assign {tries}, 0",
                      "@{@loop}:",
                      "compare {total}, int[%d]" % step.n,
                      "jumpIfGreaterEqual @{@done}",
                      "compare {tries}, 100",
                      "jumpIfGreaterEqual @{@done}",
                      "addAssign {tries}, 1",
                      "assign {rest}, int[%d]" % step.n,
                      "subAssign {rest}, {total}",
                      "enterObject {%s}" % step.sock,
                      "push {%s}" % step.buf,
                      "push {total}",
                      "push {rest}",
                      "callMethod %s, 3" % stub,
                      "leaveObject",
                      "compare r0, 0",
                      "jumpIfLessEqual @{@done}",
                      "addAssign {total}, r0",
                      "jump @{@loop}",
                      "@{@done}:"])
        elif isinstance(step, Text):
            self.emit("enterObject \"\"")
            self.emit("push %s" % self.local(step.data))
            self.emit("push int[0]")
            self.emit("push %s" % self.operand(step.count))
            self.emit("callMethod %s, 3" % self.stub("/String/String(/byte[],/int,/int)"))
            self.emit("leaveObject")
            self.emit("assign %s, r0" % self.local(step.var))
        else:
            super().step(step)

    def shorten(self, number, message):
        """An index error's message is printed from its "type" on, since it
        begins with the array's address."""
        if number == 25:
            self.raw(["enterObject %s" % message,
                      "push \" type\"",
                      "callMethod %s, 1" % self.stub("/int@/String/indexOf(/String)"),
                      "leaveObject",
                      "assign {at}, r0",
                      "enterObject %s" % message,
                      "push int[0]",
                      "push {at}",
                      "push \"\"",
                      "callMethod %s, 3" % self.stub("/String@/String/replace(/int,/int,/String)"),
                      "leaveObject",
                      "assign %s, r0" % message])

def write(name, title, steps, expected, directives=()):
    text = Program().render(title, steps, expected)
    lines = text.split("\n")
    at = next(i for i, line in enumerate(lines) if line.startswith("; expect:"))
    lines[at:at] = ["; " + d for d in directives]
    with open(os.path.join(HERE, name + ".tasm"), "w", encoding="utf-8") as out:
        out.write("\n".join(lines))


IA = 41
SS = 39
DS = 40
I = {
    "new": "/InetAddress/InetAddress()",
    "host": "/InetAddress/InetAddress(/String,/int)",
    "text": "/String@/InetAddress/getAddressString()",
    "port": "/int@/InetAddress/getPort()",
    "address": "/int@/InetAddress/getAddress()",
    "lookup": "/InetAddress[]@/InetAddress/getHostInetAddress(/String)",
    "finalize": "/void@/InetAddress/finalize()",
}
S = {
    "new": "/StreamSocket/StreamSocket()",
    "read": "/int@/StreamSocket/read(/byte[],/int,/int)",
    "write": "/int@/StreamSocket/write(/byte[],/int,/int)",
    "available": "/long@/StreamSocket/available(/bool)",
    "close": "/void@/StreamSocket/close()",
    "wait": "/int@/StreamSocket/available(/long,/int)",
    "handle": "/int@/StreamSocket/getHandle()",
    "connect": "/bool@/StreamSocket/connect(/String,/int)",
    "listen": "/bool@/StreamSocket/listen(/int,/int)",
    "remote": "/InetAddress@/StreamSocket/getRemoteInetAddress()",
    "local": "/InetAddress@/StreamSocket/getLocalInetAddress()",
    "remoteAddress": "/int@/StreamSocket/getRemoteAddress()",
    "remotePort": "/int@/StreamSocket/getRemotePort()",
    "localAddress": "/int@/StreamSocket/getLocalAddress()",
    "localPort": "/int@/StreamSocket/getLocalPort()",
    "accept": "/StreamSocket@/StreamSocket/accept()",
    "connected": "/bool@/StreamSocket/isConnected()",
    "timeout": "/bool@/StreamSocket/setTimeout(/int)",
    "nagle": "/bool@/StreamSocket/enableNagle(/bool)",
    "keepAlive": "/bool@/StreamSocket/enableKeepAlive(/bool)",
    "isNagle": "/bool@/StreamSocket/isNagleEnabled()",
    "isKeepAlive": "/bool@/StreamSocket/isKeepAliveEnabled()",
    "finalize": "/void@/StreamSocket/finalize()",
}
D = {
    "new": "/DgramSocket/DgramSocket()",
    "bind": "/bool@/DgramSocket/bind(/String,/int)",
    "read": "/int@/DgramSocket/read(/byte[],/int,/int)",
    "write": "/int@/DgramSocket/write(/byte[],/int,/int)",
    "close": "/void@/DgramSocket/close()",
    "available": "/long@/DgramSocket/available(/bool)",
    "wait": "/int@/DgramSocket/available(/long,/int)",
    "handle": "/int@/DgramSocket/getHandle()",
    "connect": "/bool@/DgramSocket/connect(/String,/int)",
    "remote": "/InetAddress@/DgramSocket/getRemoteInetAddress()",
    "local": "/InetAddress@/DgramSocket/getLocalInetAddress()",
    "remoteAddress": "/int@/DgramSocket/getRemoteAddress()",
    "remotePort": "/int@/DgramSocket/getRemotePort()",
    "localAddress": "/int@/DgramSocket/getLocalAddress()",
    "localPort": "/int@/DgramSocket/getLocalPort()",
    "sendToHost": "/int@/DgramSocket/sendTo(/String,/int,/byte[],/int,/int)",
    "sendTo": "/int@/DgramSocket/sendTo(/InetAddress,/byte[],/int,/int)",
    "timeout": "/bool@/DgramSocket/setTimeout(/int)",
    "finalize": "/void@/DgramSocket/finalize()",
}
TABLES = {"I": I, "S": S, "D": D}
PARSE_INT = "/int@/String/parseInt()"
LOOPBACK = 0x0100007F
v = Var


def port_argument():
    """port := the number in the program's first argument."""
    return [Raw("loadElement local[0], 1", "assign {portText}, r0"),
            Call("port", "portText", PARSE_INT)]


def inet_address():
    write("inet_address", """
/InetAddress: the address as stored (127.0.0.1 is 0x0100007F), ports up to 65535,
the empty and the null-host address 0.0.0.0, a name in the constructor reads as
255.255.255.255; the lookup of localhost comes from the hosts file with port 0;
a second finalize does nothing and leaves an object without a peer.""", [
        New("a", IA, I["host"], ["127.0.0.1", 65535]),
        Call("n", "a", I["address"]), Say("127.0.0.1 address", "n", "int"),
        Call("p", "a", I["port"]), Say("port", "p", "int"),
        Call("t", "a", I["text"]), Say("text", "t", "String"),
        New("e", IA, I["new"]),
        Call("t", "e", I["text"]), Say("empty text", "t", "String"),
        Call("p", "e", I["port"]), Say("empty port", "p", "int"),
        New("l", IA, I["host"], ["localhost", 80]),
        Call("n", "l", I["address"]), Say("localhost address", "n", "int"),
        Call("t", "l", I["text"]), Say("localhost text", "t", "String"),
        New("z", IA, I["host"], [None, 7]),
        Call("t", "z", I["text"]), Say("null host text", "t", "String"),
        Call("p", "z", I["port"]), Say("null host port", "p", "int"),
        Call("h", None, I["lookup"], ["localhost"]),
        Raw("loadField {h}, 0, 0", "assign {count}, r0"),
        Say("localhost entries", "count", "int"),
        Raw("loadElement {h}, 0", "assign {first}, r0"),
        Call("t", "first", I["text"]), Say("localhost entry", "t", "String"),
        Call("p", "first", I["port"]), Say("localhost entry port", "p", "int"),
        Raises(Call(None, None, I["lookup"], [None])),
        Call(None, "a", I["finalize"]),
        Call(None, "a", I["finalize"]),
        Call("p", "a", I["port"]), Say("port after finalize", "p", "int"),
        Call("t", "a", I["text"]), Say("text after finalize", "t", "object"),
    ], [
        "127.0.0.1 address: %d" % LOOPBACK,
        "port: 65535",
        "text: 127.0.0.1",
        "empty text: 0.0.0.0",
        "empty port: 0",
        "localhost address: -1",
        "localhost text: 255.255.255.255",
        "null host text: 0.0.0.0",
        "null host port: 7",
        "localhost entries: 1",
        "localhost entry: 127.0.0.1",
        "localhost entry port: 0",
        "raised: NullPointerException: nilptr",
        "port after finalize: 0",
        "text after finalize: null",
    ])


def stream_echo():
    write("stream_echo", """
A client against the Python echo server: connect, write, read everything back,
the addresses and ports of both ends, the readiness waits of an idle connected
socket, and read after close.""", port_argument() + [
        New("s", SS, S["new"]),
        Call("ok", "s", S["connect"], ["127.0.0.1", v("port")]), Say("connect", "ok", "bool"),
        Call("ok", "s", S["connected"]), Say("connected", "ok", "bool"),
        Bytes("out", "hello-socket"),
        Call("n", "s", S["write"], [v("out"), 0, 12]), Say("written", "n", "int"),
        Bytes("in", 16),
        ReadLoop("s", "in", 12, S["read"]),
        Say("read back", "total", "int"),
        Text("t", "in", v("total")), Say("echo", "t", "String"),
        Call("n", "s", S["remoteAddress"]), Say("remote address", "n", "int"),
        Call("rp", "s", S["remotePort"]), Same("remote port is the peer's", "rp", "port"),
        Call("n", "s", S["localAddress"]), Say("local address", "n", "int"),
        Call("lp", "s", S["localPort"]), Raw("assign {zero}, 0"),
        Same("local port is 0", "lp", "zero"),
        Call("ra", "s", S["remote"]),
        Call("t", "ra", I["text"]), Say("remote object", "t", "String"),
        Call("p", "ra", I["port"]), Same("remote object port is the peer's", "p", "port"),
        Call("la", "s", S["local"]),
        Call("p", "la", I["port"]), Same("local object port is the local port", "p", "lp"),
        Call("w", "s", S["wait"], [100, 1]), Say("readable within 100 ms", "w", "int"),
        Call("w", "s", S["wait"], [-1, 2]), Say("writable", "w", "int"),
        Call(None, "s", S["close"]),
        Call("n", "s", S["read"], [v("in"), 0, 4]), Say("read after close", "n", "int"),
        Call("h", "s", S["handle"]), Say("handle after close", "h", "int"),
        Call(None, "s", S["close"]),
        Call(None, "s", S["finalize"]),
        Call(None, "s", S["finalize"]),
        Call("w", "s", S["wait"], [0, 1]), Say("wait without a peer", "w", "int"),
    ], [
        "connect: true",
        "connected: true",
        "written: 12",
        "read back: 12",
        "echo: hello-socket",
        "remote address: %d" % LOOPBACK,
        "remote port is the peer's: true",
        "local address: %d" % LOOPBACK,
        "local port is 0: false",
        "remote object: 127.0.0.1",
        "remote object port is the peer's: true",
        "local object port is the local port: true",
        "readable within 100 ms: 0",
        "writable: 2",
        "read after close: -1",
        "handle after close: 0",
        "wait without a peer: -1",
    ], ["peer: tcp_peer.py echo hello-socket", "args: {port}"])


def stream_listen():
    write("stream_listen", """
A listener takes a Python client: a second listener on the port in use is
refused, the accepted socket reads the client's bytes and then 0 at its close,
available(false) is then 0 at once, and after the first listener's close the
port can be listened on again.""", port_argument() + [
        New("s1", SS, S["new"]),
        Call("ok", "s1", S["listen"], [v("port"), 4]), Say("listen", "ok", "bool"),
        New("s2", SS, S["new"]),
        Call("ok", "s2", S["listen"], [v("port"), 4]), Say("listen in use", "ok", "bool"),
        Call("c", "s1", S["accept"]), Say("accepted", "c", "object"),
        Call("n", "c", S["remoteAddress"]), Say("client address", "n", "int"),
        Call("n", "c", S["localPort"]), Same("accepted on the port", "n", "port"),
        Call("a", "c", S["available"], [False]), Raw("assign {zero}, long[0]"),
        Same("available before the bytes came", "a", "zero"),
        Bytes("in", 32),
        ReadLoop("c", "in", 14, S["read"]),
        Text("t", "in", v("total")), Say("received", "t", "String"),
        Call("n", "c", S["read"], [v("in"), 0, 32]), Say("read at the close", "n", "int"),
        Call("a", "c", S["available"], [False]), Say("available after the close", "a", "long"),
        Call(None, "c", S["close"]),
        Call(None, "s1", S["close"]),
        New("s3", SS, S["new"]),
        Call("ok", "s3", S["listen"], [v("port"), 4]), Say("listen after close", "ok", "bool"),
        Call(None, "s3", S["close"]),
        Call(None, "s2", S["close"]),
    ], [
        "listen: true",
        "listen in use: false",
        "accepted: object",
        "client address: %d" % LOOPBACK,
        "accepted on the port: true",
        "available before the bytes came: false",
        "received: ping-from-peer",
        "read at the close: 0",
        "available after the close: 0",
        "listen after close: true",
    ], ["peer: tcp_peer.py client ping-from-peer", "args: {port}"])


def stream_local():
    buf = v("b4")
    write("stream_local", """
/StreamSocket without a peer process: a fresh socket is connected (no pending
error) and has no remote address; Nagle and keep-alive round trips; a host name
and ports outside 16 bits are refused; a listener on port 0 of this process
takes a connection to 127.0.0.1; the range and null checks of read and write.""", [
        New("s", SS, S["new"]),
        Call("ok", "s", S["connected"]), Say("fresh connected", "ok", "bool"),
        Call("r", "s", S["remote"]), Say("fresh remote", "r", "object"),
        Call("n", "s", S["remotePort"]), Say("fresh remote port", "n", "int"),
        Call("ok", "s", S["nagle"], [False]), Say("nagle off", "ok", "bool"),
        Call("ok", "s", S["isNagle"]), Say("nagle after off", "ok", "bool"),
        Call("ok", "s", S["nagle"], [True]), Say("nagle on", "ok", "bool"),
        Call("ok", "s", S["isNagle"]), Say("nagle after on", "ok", "bool"),
        Call("ok", "s", S["keepAlive"], [True]), Say("keep-alive on", "ok", "bool"),
        Call("ok", "s", S["isKeepAlive"]), Say("keep-alive after on", "ok", "bool"),
        Call("ok", "s", S["keepAlive"], [False]), Say("keep-alive off", "ok", "bool"),
        Call("ok", "s", S["isKeepAlive"]), Say("keep-alive after off", "ok", "bool"),
        Call("ok", "s", S["timeout"], [500]), Say("timeout", "ok", "bool"),
        Call("ok", "s", S["connect"], ["localhost", 80]), Say("connect localhost", "ok", "bool"),
        Call("ok", "s", S["listen"], [70000, 1]), Say("listen 70000", "ok", "bool"),
        Call("ok", "s", S["connect"], ["127.0.0.1", 70000]), Say("connect 70000", "ok", "bool"),
        Call("ok", "s", S["listen"], [0, 1]), Say("listen 0", "ok", "bool"),
        Call("port", "s", S["localPort"]),
        New("c", SS, S["new"]),
        Call("ok", "c", S["connect"], ["127.0.0.1", v("port")]),
        Say("connect to own listener", "ok", "bool"),
        Call("a", "s", S["accept"]), Say("accepted", "a", "object"),
        Call("n", "a", S["remotePort"]), Call("m", "c", S["localPort"]),
        Same("ends agree", "n", "m"),
        Bytes("b4", 4),
        Bytes("empty", 0),
        Call("n", "a", S["write"], [buf, 0, 1]), Say("one byte written", "n", "int"),
        Call("w", "c", S["wait"], [100, 1]), Say("readable within 100 ms", "w", "int"),
        Call("n", "c", S["read"], [buf, 0, 0]), Say("read of 0 bytes", "n", "int"),
        Call("n", "c", S["read"], [buf, 0, 4]), Say("read of the byte", "n", "int"),
        Raises(Call(None, "c", S["read"], [None, 0, 1])),
        Raises(Call(None, "c", S["write"], [None, 0, 1])),
        Raises(Call(None, "c", S["read"], [buf, 4, 0])),
        Raises(Call(None, "c", S["read"], [v("empty"), 0, 0])),
        Raises(Call(None, "c", S["read"], [buf, -1, 1])),
        Raises(Call(None, "c", S["write"], [buf, 1, 4])),
        Raises(Call(None, "c", S["write"], [buf, 0, -1])),
        Call(None, "a", S["close"]),
        Call(None, "c", S["close"]),
        Call(None, "s", S["close"]),
        Call(None, "s", S["finalize"]),
        Raises(Call(None, "s", S["read"], [buf, 0, 1])),
        Raises(Call(None, "s", S["write"], [buf, 0, 1])),
        Call("ok", "s", S["connected"]), Say("connected without a peer", "ok", "bool"),
        Call("r", "s", S["accept"]), Say("accept without a peer", "r", "object"),
    ], [
        "fresh connected: true",
        "fresh remote: null",
        "fresh remote port: 0",
        "nagle off: true",
        "nagle after off: false",
        "nagle on: true",
        "nagle after on: true",
        "keep-alive on: true",
        "keep-alive after on: true",
        "keep-alive off: true",
        "keep-alive after off: false",
        "timeout: true",
        "connect localhost: false",
        "listen 70000: false",
        "connect 70000: false",
        "listen 0: true",
        "connect to own listener: true",
        "accepted: object",
        "ends agree: true",
        "one byte written: 1",
        "readable within 100 ms: 1",
        "read of 0 bytes: 0",
        "read of the byte: 1",
        "raised: IllegalArgumentException: buffer is nilptr",
        "raised: IllegalArgumentException: canot create stream",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = 4",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 0, access index = 0",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = -1",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = 1, "
        "request len = 4",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = 0, "
        "request len = 0",
        "raised: IllegalArgumentException: buffer is nilptr",
        "raised: IllegalArgumentException: canot create stream",
        "connected without a peer: false",
        "accept without a peer: null",
    ])


def datagram_peer():
    write("datagram_peer", """
/DgramSocket against the Python UDP peer: both sendTo forms, read, connect and
write; a datagram longer than the read gives -1. Once the peer has closed its
port, the connected socket learns of it from the unreachable report: sendTo
succeeds by sending again, write returns -1 once; an unconnected socket sends
there twice without error; close and then the finaliser.""", port_argument() + [
        New("d", DS, D["new"]),
        Call("ok", "d", D["bind"], [None, 0]), Say("bind", "ok", "bool"),
        Call("lp", "d", D["localPort"]), Raw("assign {zero}, 0"),
        Same("local port is 0", "lp", "zero"),
        Bytes("one", "one"), Bytes("in", 64),
        Call("n", "d", D["sendToHost"], ["127.0.0.1", v("port"), v("one"), 0, 3]),
        Say("sendTo host", "n", "int"),
        Call("n", "d", D["read"], [v("in"), 0, 64]), Say("answer length", "n", "int"),
        Text("t", "in", v("n")), Say("answer", "t", "String"),
        New("to", IA, I["host"], ["127.0.0.1", v("port")]),
        Bytes("two", "two"),
        Call("n", "d", D["sendTo"], [v("to"), v("two"), 0, 3]), Say("sendTo address", "n", "int"),
        Call("n", "d", D["read"], [v("in"), 0, 64]),
        Text("t", "in", v("n")), Say("answer", "t", "String"),
        Call("ok", "d", D["connect"], ["127.0.0.1", v("port")]), Say("connect", "ok", "bool"),
        Call("rp", "d", D["remotePort"]), Same("remote port is the peer's", "rp", "port"),
        Call("n", "d", D["remoteAddress"]), Say("remote address", "n", "int"),
        Bytes("three", "three"),
        Call("n", "d", D["write"], [v("three"), 0, 5]), Say("write", "n", "int"),
        Call("n", "d", D["read"], [v("in"), 0, 64]),
        Text("t", "in", v("n")), Say("answer", "t", "String"),
        Call("w", "d", D["wait"], [0, 1]), Say("readable at once", "w", "int"),
        Bytes("long", "four-long"),
        Call("n", "d", D["write"], [v("long"), 0, 9]), Say("write long", "n", "int"),
        Call("w", "d", D["wait"], [5000, 1]), Say("answer waiting", "w", "int"),
        Call("n", "d", D["read"], [v("in"), 0, 4]), Say("read of 4 bytes", "n", "int"),
        Text("t", "in", 4), Say("bytes read", "t", "String"),
        Bytes("close", "close"),
        Call("n", "d", D["write"], [v("close"), 0, 5]), Say("write close", "n", "int"),
        # Pings until the unreachable report is waiting (readable), at most 50.
        Bytes("ping", "ping"),
        Raw("assign {tries}, 0",
            "assign {reset}, false",
            "@{@loop}:",
            "compare {tries}, 50",
            "jumpIfGreaterEqual @{@done}",
            "addAssign {tries}, 1",
            "enterObject {d}",
            "push int[200]",
            "push int[1]",
            "callMethod {sig_D_wait}, 2",
            "leaveObject",
            "compare r0, 1",
            "jumpIfEqual @{@seen}",
            "enterObject {d}",
            "push {ping}",
            "push int[0]",
            "push int[4]",
            "callMethod {sig_D_write}, 3",
            "leaveObject",
            "jump @{@loop}",
            "@{@seen}:",
            "assign {reset}, true",
            "@{@done}:"),
        Say("unreachable report waiting", "reset", "bool"),
        Bytes("x", "x"),
        Call("n", "d", D["sendTo"], [v("to"), v("x"), 0, 1]), Say("sendTo after report", "n", "int"),
        Call("w", "d", D["wait"], [5000, 1]), Say("report waiting again", "w", "int"),
        Call("n", "d", D["write"], [v("x"), 0, 1]), Say("write after report", "n", "int"),
        Call("n", "d", D["write"], [v("x"), 0, 1]), Say("write once more", "n", "int"),
        New("u", DS, D["new"]),
        Call("n", "u", D["sendTo"], [v("to"), v("x"), 0, 1]), Say("unconnected first", "n", "int"),
        Call("n", "u", D["sendTo"], [v("to"), v("x"), 0, 1]), Say("unconnected second", "n", "int"),
        Call(None, "u", D["close"]),
        Call(None, "u", D["finalize"]),
        Call("h", "u", D["handle"]), Say("handle after finalize", "h", "int"),
        Call(None, "d", D["close"]),
        Call("h", "d", D["handle"]), Say("handle after close", "h", "int"),
        Call("n", "d", D["write"], [v("x"), 0, 1]), Say("write after close", "n", "int"),
        Call(None, "d", D["finalize"]),
    ], [
        "bind: true",
        "local port is 0: false",
        "sendTo host: 3",
        "answer length: 8",
        "answer: echo:one",
        "sendTo address: 3",
        "answer: echo:two",
        "connect: true",
        "remote port is the peer's: true",
        "remote address: %d" % LOOPBACK,
        "write: 5",
        "answer: echo:three",
        "readable at once: 0",
        "write long: 9",
        "answer waiting: 1",
        "read of 4 bytes: -1",
        "bytes read: echo",
        "write close: 5",
        "unreachable report waiting: true",
        "sendTo after report: 1",
        "report waiting again: 1",
        "write after report: -1",
        "write once more: 1",
        "unconnected first: 1",
        "unconnected second: 1",
        "handle after finalize: 0",
        "handle after close: 0",
        "write after close: -1",
    ], ["peer: udp_peer.py one two three four-long close", "args: {port}"])


def datagram_local():
    buf = v("b4")
    write("datagram_local", """
/DgramSocket without a peer process: bind to all addresses and an ephemeral
port, the 16-bit port checks, an idle wait of 0 ms, and the null and range
checks of read, write and both sendTo forms (a bad length is named as the
index).""", [
        New("d", DS, D["new"]),
        Call("ok", "d", D["bind"], [None, 70000]), Say("bind 70000", "ok", "bool"),
        Call("ok", "d", D["bind"], [None, 0]), Say("bind", "ok", "bool"),
        Call("n", "d", D["localAddress"]), Say("local address", "n", "int"),
        Call("w", "d", D["wait"], [0, 1]), Say("readable at once", "w", "int"),
        Call("r", "d", D["remote"]), Say("remote", "r", "object"),
        Call("n", "d", D["remotePort"]), Say("remote port", "n", "int"),
        Call("la", "d", D["local"]), Call("p", "la", I["port"]),
        Call("lp", "d", D["localPort"]), Same("local object port", "p", "lp"),
        Call("ok", "d", D["connect"], ["127.0.0.1", 70000]), Say("connect 70000", "ok", "bool"),
        Call("ok", "d", D["timeout"], [250]), Say("timeout", "ok", "bool"),
        Bytes("b4", 4), Bytes("empty", 0),
        Call("n", "d", D["sendToHost"], ["127.0.0.1", 70000, buf, 0, 1]),
        Say("sendTo port 70000", "n", "int"),
        New("none", IA, I["host"], ["127.0.0.1", 9]), Call(None, "none", I["finalize"]),
        Call("n", "d", D["sendTo"], [v("none"), buf, 0, 1]),
        Say("sendTo address without a block", "n", "int"),
        Raises(Call(None, "d", D["read"], [None, 0, 1])),
        Raises(Call(None, "d", D["write"], [None, 0, 1])),
        Raises(Call(None, "d", D["read"], [buf, 4, 0])),
        Raises(Call(None, "d", D["read"], [v("empty"), 0, 0])),
        Raises(Call(None, "d", D["write"], [buf, 1, 4])),
        Raises(Call(None, "d", D["write"], [buf, 0, -1])),
        Raises(Call(None, "d", D["sendToHost"], ["127.0.0.1", 9, None, 0, 1])),
        Raises(Call(None, "d", D["sendToHost"], [None, 9, buf, 0, 1])),
        Raises(Call(None, "d", D["sendToHost"], ["127.0.0.1", 9, buf, 4, 0])),
        Raises(Call(None, "d", D["sendToHost"], ["127.0.0.1", 9, buf, 0, -1])),
        Raises(Call(None, "d", D["sendTo"], [None, buf, 0, 1])),
        Raises(Call(None, "d", D["sendTo"], [v("none"), None, 0, 1])),
        Raises(Call(None, "d", D["sendTo"], [v("none"), buf, 2, 3])),
        Raises(Call(None, "d", D["connect"], [None, 9])),
        Call(None, "d", D["close"]),
        Call(None, "d", D["finalize"]),
        Raises(Call(None, "d", D["write"], [buf, 0, 1])),
        Call("n", "d", D["read"], [buf, 0, 1]), Say("read without a peer", "n", "int"),
        Call("ok", "d", D["bind"], [None, 0]), Say("bind without a peer", "ok", "bool"),
    ], [
        "bind 70000: false",
        "bind: true",
        "local address: 0",
        "readable at once: 0",
        "remote: null",
        "remote port: 0",
        "local object port: true",
        "connect 70000: false",
        "timeout: true",
        "sendTo port 70000: -1",
        "sendTo address without a block: -1",
        "raised: IllegalArgumentException: buffer is nilptr",
        "raised: IllegalArgumentException: buffer is nilptr",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = 4",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 0, access index = 0",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = 4",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = -1",
        "raised: IllegalArgumentException: buffer is null",
        "raised: IllegalArgumentException: host is nilptr",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = 4",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = -1",
        "raised: IllegalArgumentException: address is nilptr",
        "raised: IllegalArgumentException: buffer is nilptr",
        "raised: IndexOutOfBoundsException: type = 1, length of array  = 4, access index = 3",
        "raised: IllegalArgumentException: host is nilptr",
        "raised: IllegalArgumentException: buffer is nilptr",
        "read without a peer: -1",
        "bind without a peer: false",
    ])


def main():
    inet_address()
    stream_echo()
    stream_listen()
    stream_local()
    datagram_peer()
    datagram_local()


if __name__ == "__main__":
    main()
