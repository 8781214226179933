#!/usr/bin/env python3
"""/RemoteCallPipe between script programs on /Unsi, over TCP on 127.0.0.1.

The programs come from rcp_programs.py; the driver writes, assembles and packs
them in a folder of its own and runs three groups, every wait bounded:

wire    a Python client speaking the message format (support/rcpcodec.py) to a
        script server end: connect, calls with their replies and
        acknowledgements, a String array, a call sent in pieces, and the ids and
        items that must close the connection.
pair    a script client end and a script server end as two runtime processes:
        calls of each return kind, a call back from the server and from the
        client's handler, a refused connection, and the server's exit reaching
        the client's waiting call. Both outputs and exit codes are compared.
load    4 client threads of 2,500 int calls each against the script server;
        fails past 60 s.
"""

import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, HERE)

import driver_support  # noqa: E402
from driver_support import free_ports  # noqa: E402
import rcp_programs  # noqa: E402
import rcpcodec as rc  # noqa: E402

START_SECONDS = 20.0
END_SECONDS = 20.0
LOAD_SECONDS = 60.0

SERVER_HEAD = ["open: true", "connect: 0", "create: true", "start: true", "listening"]
FAILURES = []


def check(name, ok, detail=""):
    print("%s %s%s" % ("PASS" if ok else "FAIL", name, "" if ok else ": " + detail))
    if not ok:
        FAILURES.append(name)


class Programs:
    def __init__(self, bin_dir, work):
        self.bin, self.work = bin_dir, work

    def build(self, name, text):
        return driver_support.pack_or_exit(self.bin, self.work, name, text)


class Runtime:
    """A runtime process whose standard output is collected line by line."""

    def __init__(self, program, args, env):
        self.process = subprocess.Popen([program] + [str(a) for a in args], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines, self.err = [], []
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._out, daemon=True),
                        threading.Thread(target=self._err, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _out(self):
        for raw in iter(self.process.stdout.readline, b""):
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()

    def _err(self):
        self.err.append(self.process.stderr.read().decode("utf-8", "replace"))

    def wait_line(self, text, seconds):
        end = time.monotonic() + seconds
        with self.changed:
            while text not in self.lines:
                left = end - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return text in self.lines
                self.changed.wait(min(left, 0.2))
        return True

    def finish(self, seconds):
        """The exit code, or None when it had to be killed."""
        try:
            code = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = None
        for reader in self.readers:
            reader.join(5)
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def start_server(programs, env, port, limit, bare=0):
    server = Runtime(programs["server"], [port, limit, bare], env)
    if not server.wait_line("listening", START_SECONDS):
        server.kill()
        server.finish(1)
        sys.exit("FAIL the server did not listen: %r %s" % (server.lines, "".join(server.err)))
    return server


# ---- The wire ----

class Peer:
    """One TCP connection speaking the message format, every read bounded."""

    def __init__(self, port):
        end = time.monotonic() + 10
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(10)
        self.buffer = b""
        self.next_id = (7 << 32) | 1

    def call(self, method, items, pieces=1):
        call_id = self.next_id
        self.next_id += 1
        data = rc.encode(call_id, method, items)
        step = (len(data) + pieces - 1) // pieces
        for i in range(0, len(data), step):
            self.sock.sendall(data[i:i + step])
            if pieces > 1:
                time.sleep(0.02)
        return call_id

    def message(self):
        """The next message, or None when the connection ended first."""
        while True:
            consumed, message = rc.decode(self.buffer)
            if consumed > 0:
                self.buffer = self.buffer[consumed:]
                return message
            if consumed == rc.INVALID:
                raise ValueError("the server sent a malformed message")
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def closed(self):
        """True when the server closes the connection without sending anything."""
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        return chunk == b""

    def close(self):
        self.sock.close()


def reply_to(message, call_id, method):
    return (message is not None and message.flags & rc.FLAG_REPLY != 0
            and message.call_id == call_id and message.method_id == method)


def text_item(text):
    return (rc.STRING, 0, text.encode())


def wire(programs, env):
    port, = free_ports(1)
    server = start_server(programs, env, port, 0)
    try:
        wire_cases(port)
    finally:
        code = server.finish(END_SECONDS)
    expected = SERVER_HEAD + ["f0 7 x", "f4 7 x", "f3 2 6162", "f3 null", "f8 3", "f2 4096",
                              "f1 2.500000000000000", "f0 7 x", "stop", "stopping"]
    check("wire: server output", server.lines == expected,
          "%r, expected %r; %s" % (server.lines, expected, "".join(server.err)))
    check("wire: server exit code", code == 0, repr(code))


def wire_cases(port):
    a = Peer(port)
    call = a.call(rc.CONNECT, [])
    m = a.message()
    check("wire: connect answered with int 1",
          reply_to(m, call, rc.CONNECT) and m.items == [(rc.INT, 0, 1)], repr(m))

    f0 = rc.TO_SERVER | 0
    call = a.call(f0, [(rc.INT, 0, 7), text_item("x")])
    m = a.message()
    check("wire: f0 (7, x) replies 14", reply_to(m, call, f0) and m.items == [(rc.INT, 0, 14)],
          repr(m))

    f4 = rc.TO_SERVER | 4
    call = a.call(f4, [(rc.INT, 0, 7), text_item("x")])
    got = [a.message(), a.message()]
    acks = [m for m in got if m is not None and m.method_id == rc.ACK]
    pings = [m for m in got if m is not None and m.method_id == rc.TO_CLIENT | 0]
    check("wire: void f4 acknowledged",
          len(acks) == 1 and acks[0].call_id == call and acks[0].flags & rc.FLAG_REPLY == 0
          and acks[0].items == [(rc.INT, 0, f4)], repr(got))
    check("wire: f4 calls the client's ping (ctx, 8)",
          len(pings) == 1 and pings[0].items == [(rc.INT, 0, 8)]
          and pings[0].flags & rc.FLAG_REPLY == 0, repr(got))

    f3 = rc.TO_SERVER | 3
    call = a.call(f3, [(rc.BYTES, rc.STRING, rc.encode_string_array(["ab", "c"]))])
    m = a.message()
    check("wire: {ab, c} arrives as {6162, 63}; the String array f3 makes comes back",
          reply_to(m, call, f3)
          and m.items == [(rc.BYTES, rc.STRING, rc.encode_string_array(["new", "array"]))],
          repr(m))

    call = a.call(f3, [(rc.BYTES, 10, b"\x01\x02")])
    m = a.message()
    check("wire: an array of an unlisted element kind arrives as null",
          reply_to(m, call, f3) and m.items == [], repr(m))

    f8 = rc.TO_SERVER | 8
    call = a.call(f8, [(rc.INT, 0, 3)])
    m = a.message()
    check("wire: the int array f8 makes comes back",
          reply_to(m, call, f8) and m.items == [rc.array_item(rc.INT, [3, 4, -7])], repr(m))

    f2 = rc.TO_SERVER | 2
    long_text = "".join(chr(0x61 + i % 26) for i in range(4096))
    call = a.call(f2, [text_item(long_text)], pieces=7)
    m = a.message()
    check("wire: a 4 KiB call sent in 7 pieces",
          reply_to(m, call, f2) and m.items == [text_item("echo:" + long_text)],
          repr(m)[:200])

    f1 = rc.TO_SERVER | 1
    call = a.call(f1, [(rc.DOUBLE, 0, 2.5)])
    m = a.message()
    check("wire: f1 (2.5) replies 1.25",
          reply_to(m, call, f1) and m.items == [(rc.DOUBLE, 0, 1.25)], repr(m))

    bad_count = struct.pack("<I", 1000) + struct.pack("<I", 2) + b"ab"
    closing = [
        ("the server end's own outgoing id", rc.TO_CLIENT | 0, [(rc.INT, 0, 1)]),
        ("the reserved id", rc.RESERVED, []),
        ("an id past the server functions", rc.TO_SERVER | 9, [(rc.INT, 0, 7)]),
        ("a String array whose count passes its payload", f3, [(rc.BYTES, rc.STRING,
                                                                bad_count)]),
        ("a String array whose element passes its payload", f3,
         [(rc.BYTES, rc.STRING, struct.pack("<II", 1, 50) + b"ab")]),
    ]
    for label, method, items in closing:
        peer = Peer(port)
        peer.call(method, items)
        check("wire: %s closes the connection" % label, peer.closed())
        peer.close()

    call = a.call(f0, [(rc.INT, 0, 7), text_item("x")])
    m = a.message()
    check("wire: the first connection still served",
          reply_to(m, call, f0) and m.items == [(rc.INT, 0, 14)], repr(m))
    a.call(rc.TO_SERVER | 6, [])
    check("wire: the server's exit ends the connection", a.message() is None)
    a.close()


def bare(programs, env):
    """A server end opened without handler and server object: its connection is
    accepted, and an incoming call closes it."""
    port, = free_ports(1)
    server = start_server(programs, env, port, 0, 1)
    try:
        a = Peer(port)
        call = a.call(rc.CONNECT, [])
        m = a.message()
        check("bare: a connection without handler is accepted",
              reply_to(m, call, rc.CONNECT) and m.items == [(rc.INT, 0, 1)], repr(m))
        a.call(rc.TO_SERVER | 0, [(rc.INT, 0, 7), text_item("x")])
        check("bare: a call without server object closes its connection", a.closed())
        a.close()
    finally:
        code = server.finish(END_SECONDS)
    check("bare: server output and exit code", server.lines == SERVER_HEAD + ["bare done"]
          and code == 0, "%r %r %s" % (server.lines, code, "".join(server.err)))


def mismatch(programs, env):
    """A script client end against a Python server end that answers each call
    with the reply of a table: replies that do not fit the declared return type."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(START_SECONDS)
    port = listener.getsockname()[1]
    client_port, = free_ports(1)
    broken = struct.pack("<I", 9) + struct.pack("<I", 1) + b"a"
    replies = [
        [text_item("no")],
        [],
        [],
        [(rc.INT, 0, 5)],
        [(rc.BYTES, rc.STRING, broken)],
        [text_item("ab")],
        [(rc.BYTES, rc.STRING, rc.encode_string_array(["q r", ""]))],
        [(rc.LONG, 0, struct.unpack("<q", struct.pack("<d", 1.25))[0])],
        [(rc.INT, 0, 21)],
    ]
    client = Runtime(programs["mismatch"], [port, client_port], env)
    served = []

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.settimeout(10)
        peer = Peer.__new__(Peer)
        peer.sock, peer.buffer = conn, b""
        try:
            while True:
                m = peer.message()
                if m is None:
                    break
                items = [(rc.INT, 0, 1)] if m.method_id == rc.CONNECT else replies[len(served)]
                if m.method_id != rc.CONNECT:
                    served.append(m.method_id)
                conn.sendall(rc.encode(m.call_id, m.method_id, items, flags=rc.FLAG_REPLY))
        except (OSError, IndexError, ValueError):
            pass
        conn.close()

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    code = client.finish(END_SECONDS + 10)
    listener.close()
    server.join(5)
    mismatch_text = "RCP Protocol Not Match"
    expected = ["open: true", "listening: true", "newInstance: true", "connect: 0",
                "f0 string reply: " + mismatch_text, "f0 no item: " + mismatch_text,
                "f2 no item gives null: true", "f2 int reply: " + mismatch_text,
                "f3 broken count: " + mismatch_text, "f3 string reply: " + mismatch_text,
                "f3 bytes returned 2 q r", "f1 long reply returned 1.250000000000000",
                "f0 int reply returned 21", "closed"]
    check("mismatch: replies are checked against the return types",
          client.lines == expected and code == 0,
          "code %r, %r, expected %r; %s" % (code, client.lines, expected, "".join(client.err)))


def drop(programs, env):
    """A pipe dropped and finalised while a peer keeps calling it: the server end
    stays up, and the pipe that took its place serves a new connection."""
    port, = free_ports(1)
    server = Runtime(programs["drop"], [port], env)
    if not server.wait_line("listening", START_SECONDS):
        server.kill()
        server.finish(1)
        sys.exit("FAIL the drop server did not listen: %r %s" % (server.lines,
                                                                  "".join(server.err)))
    a = Peer(port)
    call = a.call(rc.CONNECT, [])
    connected = a.message()
    stop = threading.Event()
    replies = [0]
    f7 = rc.TO_SERVER | 7

    def pump():
        burst = b"".join(rc.encode(i + 1, f7, [(rc.INT, 0, i)]) for i in range(16))
        end = time.monotonic() + 20
        try:
            while not stop.is_set() and time.monotonic() < end:
                a.sock.sendall(burst)
                time.sleep(0.001)
        except OSError:
            pass

    def count():
        try:
            while not stop.is_set():
                m = a.message()
                if m is None:
                    break
                replies[0] += 1
        except (OSError, ValueError):
            pass

    workers = [threading.Thread(target=pump, daemon=True),
               threading.Thread(target=count, daemon=True)]
    for worker in workers:
        worker.start()
    dropped = server.wait_line("dropped", 20)
    time.sleep(0.2)
    first = second = call_b = call_f7 = None
    try:
        b = Peer(port)
        call_b = b.call(rc.CONNECT, [])
        first = b.message()
        call_f7 = b.call(f7, [(rc.INT, 0, 21)])
        second = b.message()
        b.close()
    except (OSError, ValueError):
        pass
    stop.set()
    try:
        a.sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    a.close()
    for worker in workers:
        worker.join(5)
    code = server.finish(END_SECONDS)
    check("drop: the first pipe answered before it was dropped",
          reply_to(connected, call, rc.CONNECT) and replies[0] > 0, repr(replies))
    check("drop: the pipe that took its place serves a new connection",
          first is not None and second is not None and reply_to(first, call_b, rc.CONNECT)
          and reply_to(second, call_f7, f7)
          and second.items == [(rc.INT, 0, 42)], "%r %r" % (first, second))
    check("drop: server output and exit code",
          dropped and server.lines == ["listening", "dropped", "done"] and code == 0,
          "%r %r %s" % (server.lines, code, "".join(server.err)))


# ---- Two runtime processes ----

def pair(programs, env):
    server_port, client_port = free_ports(2)
    server = start_server(programs, env, server_port, 1)
    client = Runtime(programs["client"], [server_port, client_port], env)
    client_code = client.finish(END_SECONDS + 10)
    server_code = server.finish(END_SECONDS)
    expected_client = [
        "open: true", "listening: true", "newInstance: true", "connect: 0", "f0 returned 14",
        "f1 returned 1.250000000000000", "f2 returned echo:hi", "f3 returned 2 new array",
        "f8 returned 3 5 6 -7",
        "ping 42", "pong returned 44", "pinged: true", "refused closes: 1",
        "RCP FATAL:0xFF000000", "closed"]
    expected_server = SERVER_HEAD + [
        "f0 7 x", "f1 2.500000000000000", "f2 2", "f3 2 6162", "f8 5", "f4 41 y", "pong 43", "refused",
        "stop", "stopping"]
    check("pair: client output", client.lines == expected_client,
          "%r, expected %r; %s" % (client.lines, expected_client, "".join(client.err)))
    check("pair: client exit code", client_code == 0, repr(client_code))
    check("pair: server output", server.lines == expected_server,
          "%r, expected %r; %s" % (server.lines, expected_server, "".join(server.err)))
    check("pair: server exit code", server_code == 0, repr(server_code))


def load(programs, env):
    server_port, client_port = free_ports(2)
    server = start_server(programs, env, server_port, 0)
    began = time.monotonic()
    client = Runtime(programs["load"], [server_port, client_port], env)
    client_code = client.finish(LOAD_SECONDS)
    took = time.monotonic() - began
    server.kill()
    server.finish(5)
    total = rcp_programs.THREADS * rcp_programs.CALLS
    expected = ["open: true", "listening: true", "newInstance: true", "connect: 0",
                "matching: %d" % total, "mismatches: 0"]
    check("load: %d threads of %d calls each, every reply matching" %
          (rcp_programs.THREADS, rcp_programs.CALLS),
          client_code == 0 and client.lines == expected,
          "code %r, %r; %s" % (client_code, client.lines, "".join(client.err)))
    print("load: %d calls in %.2f s" % (total, took))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--helper")
    parser.add_argument("--only", choices=["wire", "bare", "mismatch", "drop", "pair", "load"])
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="rcp-driver-")
    try:
        env = dict(os.environ)
        env["XDG_RUNTIME_DIR"] = work
        builder = Programs(options.bin, work)
        programs = {
            "server": builder.build("server", rcp_programs.server_program()),
            "client": builder.build("client", rcp_programs.client_program()),
            "load": builder.build("load", rcp_programs.load_program()),
            "mismatch": builder.build("mismatch", rcp_programs.mismatch_program()),
            "drop": builder.build("drop", rcp_programs.drop_program()),
        }
        groups = (("wire", wire), ("bare", bare), ("mismatch", mismatch), ("drop", drop),
                  ("pair", pair), ("load", load))
        for name, group in groups:
            if options.only in (None, name):
                group(programs, env)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d failed: %s" % (len(FAILURES), ", ".join(FAILURES)))
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
