#!/usr/bin/env python3
"""A debugger for tests of the runtime's debugger agent (standard library only).

It speaks the agent's protocol with a frame codec of its own: the handshake
lines, then frames of a 12-byte head (FF FE, code u16, tag u32, length u32,
little-endian) and a compact JSON payload. Transports:

- the pipe pair that a debugger makes before the runtime starts with "-xdbg:N":
  two listening Unix sockets "xdebug_read_N" (the agent reads it) and
  "xdebug_write_N" (the agent writes it) in the runtime's pipe folder,
  $XDG_RUNTIME_DIR/qopipe;
- TCP to 127.0.0.1 for "-xdbn:PORT", connected with retries;
- the attach pipe "xdbg_attach_PID" that every run without a debug argument
  serves once: it answers with a 5-byte acknowledgement.

Everything waits with a deadline; a test that waits longer fails.
"""

import json
import os
import select
import socket
import struct
import subprocess
import time

GREETING = b"TMVDBG-DEBUGGEE 1\n"
ANSWER = b"TMVDBG-DEBUGGER-CLI 1\n"
ACKNOWLEDGEMENT = b"TMVOK"
HEAD = struct.Struct("<BBHII")

DEFAULT_TIMEOUT = 20.0


class DebugError(Exception):
    pass


def encode_frame(code, tag=0, payload=None):
    """One frame; payload a dict (sent as compact JSON), bytes, or None."""
    if payload is None:
        body = b""
    elif isinstance(payload, (bytes, bytearray)):
        body = bytes(payload)
    else:
        body = json.dumps(payload, separators=(",", ":")).encode()
    return HEAD.pack(0xFF, 0xFE, code, tag & 0xFFFFFFFF, len(body)) + body


class Frame:
    def __init__(self, code, tag, body):
        self.code = code
        self.tag = tag
        self.body = body
        self.json = json.loads(body) if body else None

    def __repr__(self):
        return "Frame(%d, %d, %r)" % (self.code, self.tag, self.body[:300])


class Connection:
    """One debugger connection: a socket to read from and one to write to
    (the same socket over TCP)."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.buffer = b""
        self.backlog = []
        self.closed = False

    def send_raw(self, data):
        self.writer.sendall(data)

    def send(self, code, tag=0, payload=None):
        self.send_raw(encode_frame(code, tag, payload))

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.reader], [], [], left)
        if not ready:
            return False
        try:
            chunk = self.reader.recv(65536)
        except (ConnectionResetError, OSError):
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buffer += chunk
        return True

    def read_exactly(self, n, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.buffer) < n:
            if not self._fill(deadline):
                raise DebugError("wanted %d bytes, have %r (closed %s)" % (n, self.buffer, self.closed))
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def handshake(self, timeout=DEFAULT_TIMEOUT):
        """Greets, checks the answer and returns the first thread report."""
        self.send_raw(GREETING)
        answer = self.read_exactly(len(ANSWER), timeout)
        if answer != ANSWER:
            raise DebugError("answer %r" % answer)
        return self.expect(1, timeout=timeout)

    def _next_frame(self, deadline):
        while True:
            if len(self.buffer) >= HEAD.size:
                a, b, code, tag, n = HEAD.unpack(self.buffer[: HEAD.size])
                if (a, b) != (0xFF, 0xFE):
                    raise DebugError("not a frame: %r" % self.buffer[:32])
                if len(self.buffer) >= HEAD.size + n:
                    body = self.buffer[HEAD.size : HEAD.size + n]
                    self.buffer = self.buffer[HEAD.size + n :]
                    return Frame(code, tag, body)
            if not self._fill(deadline):
                return None

    def expect(self, code, where=None, timeout=DEFAULT_TIMEOUT):
        """The first frame (held back ones first) with the code for which
        where(frame) holds; frames passed over stay for later calls."""
        deadline = time.monotonic() + timeout
        for i, frame in enumerate(self.backlog):
            if frame.code == code and (where is None or where(frame)):
                del self.backlog[i]
                return frame
        while True:
            frame = self._next_frame(deadline)
            if frame is None:
                raise DebugError(
                    "no frame %d within %.1f s (closed %s); held back: %r"
                    % (code, timeout, self.closed, self.backlog[-8:])
                )
            if frame.code == code and (where is None or where(frame)):
                return frame
            self.backlog.append(frame)

    def quiet(self, code, where=None, seconds=0.5):
        """True when no such frame comes within the time (an 'absence' check
        bounded in time, used only where the agent has no reply to wait for)."""
        try:
            self.expect(code, where, timeout=seconds)
        except DebugError:
            return True
        return False

    def wait_closed(self, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not self.closed:
            if not self._fill(deadline) and not self.closed:
                if time.monotonic() >= deadline:
                    return False
        return True

    def close(self):
        for s in {self.reader, self.writer}:
            try:
                s.close()
            except OSError:
                pass


def pipe_folder(env):
    folder = os.path.join(env["XDG_RUNTIME_DIR"], "qopipe")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    return folder


class PipePair:
    """The two pipes of "-xdbg:N", listening before the runtime starts."""

    def __init__(self, env, number):
        folder = pipe_folder(env)
        self.paths = [os.path.join(folder, "xdebug_%s_%d" % (kind, number)) for kind in ("read", "write")]
        self.listeners = []
        for path in self.paths:
            if os.path.exists(path):
                os.unlink(path)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.listen(4)
            self.listeners.append(s)

    def accept(self, timeout=DEFAULT_TIMEOUT):
        """The agent connects the read pipe first, then the write pipe."""
        ends = []
        for s in self.listeners:
            s.settimeout(timeout)
            try:
                conn, _ = s.accept()
            except socket.timeout:
                raise DebugError("the agent did not connect %s" % self.paths[len(ends)])
            conn.settimeout(None)
            ends.append(conn)
        return Connection(ends[1], ends[0])

    def remove(self):
        """The pipes go: the agent cannot connect again."""
        for s in self.listeners:
            s.close()
        for path in self.paths:
            if os.path.exists(path):
                os.unlink(path)
        self.listeners = []


def tcp_connect(port, timeout=DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.settimeout(None)
            return Connection(s, s)
        except OSError:
            if time.monotonic() >= deadline:
                raise DebugError("no listener on 127.0.0.1:%d" % port)
            time.sleep(0.05)


def attach_path(env, pid):
    return os.path.join(pipe_folder(env), "xdbg_attach_%d" % pid)


def attach(env, pid, timeout=DEFAULT_TIMEOUT):
    """Attaches to a running runtime; returns the acknowledgement."""
    path = attach_path(env, pid)
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            break
        except OSError:
            s.close()
            if time.monotonic() >= deadline:
                raise DebugError("no attach pipe at %s" % path)
            time.sleep(0.05)
    conn = Connection(s, s)
    try:
        return conn.read_exactly(len(ACKNOWLEDGEMENT), timeout)
    finally:
        conn.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Runtime:
    """A packed program run under test; killed at the end."""

    def __init__(self, program, args, env, cwd):
        self.process = subprocess.Popen(
            [program] + list(args), env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self.out = b""
        self.err = b""

    @property
    def pid(self):
        return self.process.pid

    def read_output(self, seconds=0.0):
        """Standard output so far, waiting up to the time for more."""
        deadline = time.monotonic() + seconds
        stream = self.process.stdout
        while True:
            left = max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([stream], [], [], left)
            if not ready:
                return self.out
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return self.out
            self.out += chunk

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """The exit code, with all of standard output read."""
        out, err = self.process.communicate(timeout=timeout)
        self.out += out
        self.err = err
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        try:
            out, err = self.process.communicate(timeout=10)
            self.out += out
            self.err += err
        except (subprocess.TimeoutExpired, ValueError):
            pass


def thread_entries(frame):
    return frame.json.get("threads", []) if frame.json else []


def top_line(entry):
    """(source, line) of a thread entry's innermost frame, or None without one."""
    stack = entry.get("stack") or []
    if not stack or "line" not in stack[0]:
        return None
    return stack[0].get("source"), stack[0]["line"]


# --- Inspection commands ------------------------------------------------------------


def compact(frame):
    """The payload as the agent must send it: compact JSON without line breaks,
    parsed by Python's json (numbers above 32 bits come as text)."""
    if b"\n" in frame.body or b"\r" in frame.body:
        raise DebugError("payload with a line break: %r" % frame.body[:200])
    if frame.body and frame.body[:2] not in (b'{"', b"{}"):
        raise DebugError("payload not a compact object: %r" % frame.body[:200])
    return frame.json


def frame_locals(conn, tid, level):
    """Command 18: the frame's locals and the watch list there."""
    conn.send(18, tid, {"frame": level})
    return compact(conn.expect(18, lambda f: f.tag == tid & 0xFFFFFFFF))


def watch_list(conn, tid, names, level=0):
    """Command 23: replaces the watch list and returns its "watch" array."""
    conn.send(23, tid, {"names": names, "frame": level, "delete": 0})
    return compact(conn.expect(23, lambda f: f.tag == tid & 0xFFFFFFFF))["watch"]


def watch_delete(conn, tid, names):
    """Command 23 with "delete": no reply."""
    conn.send(23, tid, {"names": names, "delete": 1})


def evaluate(conn, tid, name, level=0, queryid="q"):
    conn.send(29, 0, {"tid": tid, "frame": level, "name": name, "queryid": queryid})
    return compact(conn.expect(29, lambda f: f.json.get("queryid") == queryid))


def query(conn, object_id, offset=None, end=None, queryid="q"):
    """Command 27: the value an id names; the reply's "value" parsed."""
    request = {"queryid": queryid, "id": object_id}
    if offset is not None:
        request["offset"] = offset
    if end is not None:
        request["end"] = end
    conn.send(27, 0, request)
    reply = compact(conn.expect(27, lambda f: f.json.get("queryid") == queryid))
    if "value" in reply:
        reply["value"] = json.loads(reply["value"])
    return reply


def heap_stats(conn, collect=False):
    conn.send(20 if collect else 19)
    return compact(conn.expect(19))


def class_stats(conn):
    conn.send(28)
    return compact(conn.expect(28))


def field_value(entry):
    """A watch or frame entry's "value" text parsed as the JSON it holds."""
    return json.loads(entry["value"]) if entry.get("value") else None
