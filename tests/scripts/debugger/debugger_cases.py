#!/usr/bin/env python3
"""The debugger agent against a real debugger client (tests/support/debug_client.py).

Each case assembles and packs the programs of this folder onto the runtime of
--bin, runs them in a folder of its own (XDG_RUNTIME_DIR points there, so the
runtime's pipes stay inside it) and drives them over the pipe pair, TCP or the
attach pipe. The runtime is killed at the end of every case.

    debugger_cases.py --bin build/bin --case NAME [--work DIR] [--number N]
    debugger_cases.py --list
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "support"))
import debug_client as dc  # noqa: E402

MAIN_EXIT = 10  # what lines.tasm ends with


class Case:
    def __init__(self, args, folder):
        self.bin = args.bin
        self.folder = folder
        self.number = args.number
        self.env = dict(os.environ)
        self.env["XDG_RUNTIME_DIR"] = folder
        self.runtimes = []
        self.connections = []

    def program(self, name):
        image = os.path.join(self.folder, name + ".xb")
        packed = os.path.join(self.folder, name)
        if not os.path.exists(packed):
            subprocess.run([os.path.join(self.bin, "tmv-asm"), os.path.join(HERE, name + ".tasm"), "-o", image],
                           check=True)
            subprocess.run([os.path.join(self.bin, "tmv-pack"), image, "-o", packed], check=True)
        return packed

    def run(self, name, *args):
        runtime = dc.Runtime(self.program(name), args, self.env, self.folder)
        self.runtimes.append(runtime)
        return runtime

    def keep(self, conn):
        self.connections.append(conn)
        return conn

    def pipe_start(self, name, number=None):
        """A runtime started with "-xdbg:N" on a pipe pair made beforehand, its
        connection after the handshake and the start event."""
        number = self.number if number is None else number
        pair = dc.PipePair(self.env, number)
        runtime = self.run(name, "-xdbg:%d" % number)
        conn = self.keep(pair.accept())
        report = conn.handshake()
        check(report.json["action"] == 0 and report.tag == 0, "first report: all threads, action 0")
        start = conn.expect(24)
        check(start.body == b"", "event 24 has no payload")
        return runtime, pair, conn

    def close(self):
        for conn in self.connections:
            conn.close()
        for runtime in self.runtimes:
            runtime.kill()


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def report_of(conn, tag=None, action=None, where=None, timeout=dc.DEFAULT_TIMEOUT):
    def match(frame):
        if tag is not None and frame.tag != tag:
            return False
        if action is not None and frame.json.get("action") != action:
            return False
        return where is None or where(frame)

    return conn.expect(1, match, timeout)


def parked(frame):
    entries = dc.thread_entries(frame)
    return len(entries) == 1 and entries[0]["interrupt"] is True


def running(frame):
    entries = dc.thread_entries(frame)
    return len(entries) == 1 and entries[0]["interrupt"] is False


def stop_line(frame):
    return dc.top_line(dc.thread_entries(frame)[0])


def breakpoint(conn, file, line, on=True):
    conn.send(6, 0, {"file": file, "line": line, "set": 1 if on else 0})
    return conn.expect(6).json


# --- Start-up, handshake and gate -------------------------------------------------


def case_pipe_gate(c):
    """-xdbg:N: answer, a first report of all threads, event 24, and nothing
    runs before go; the program then ends with the debugger still connected."""
    runtime, pair, conn = c.pipe_start("lines")
    check(runtime.read_output(0.3) == b"", "the program ran before go")
    conn.send(24)
    check(runtime.wait() == MAIN_EXIT, "exit code")
    check(runtime.out == b"lines: started\n", "output %r" % runtime.out)
    check(conn.wait_closed(), "the connection ends with the program")


def case_pipe_refused_greeting(c):
    """A greeting sent together with a frame is refused; the next connection
    over the pipes the debugger keeps is served."""
    pair = dc.PipePair(c.env, c.number)
    runtime = c.run("lines", "-xdbg:%d" % c.number)
    first = c.keep(pair.accept())
    first.send_raw(dc.GREETING + dc.encode_frame(15))
    check(first.wait_closed(), "refused connection closed")
    second = c.keep(pair.accept())
    second.handshake()
    second.expect(24)
    second.send(24)
    check(runtime.wait() == MAIN_EXIT, "exit code")


def case_pipes_missing(c):
    """A debug start whose pipes do not exist ends with one line naming the pipe."""
    runtime = c.run("lines", "-xdbg:%d" % c.number)
    check(runtime.wait() == 0, "exit code 0")
    check(runtime.out == b"xdbg:can't open debug pipe xdebug_read_%d\n" % c.number, "line %r" % runtime.out)


def case_gate_lost(c):
    """A debugger that leaves after event 24 and before go, with its pipes gone,
    ends the start like a missing pipe."""
    runtime, pair, conn = c.pipe_start("lines")
    pair.remove()
    conn.close()
    check(runtime.wait() == 0, "exit code 0")
    check(runtime.out == b"xdbg:can't open debug pipe xdebug_read_%d\n" % c.number, "line %r" % runtime.out)


def listening_addresses(port):
    found = []
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            address, hexport = fields[1].split(":")
            if int(hexport, 16) == port and fields[3] == "0A":
                found.append(address)
    return found


def wait_listening(port):
    deadline = time.monotonic() + dc.DEFAULT_TIMEOUT
    while time.monotonic() < deadline:
        found = listening_addresses(port)
        if found:
            return found
        time.sleep(0.02)
    raise AssertionError("nothing listens on port %d" % port)


def case_tcp_entry_stop(c):
    """-xdbn:PORT listens on 127.0.0.1 only; the main thread stops at the program
    entry once (action 8); a second debugger after the first left finds it
    parked and resumes it."""
    port = dc.free_port()
    runtime = c.run("lines", "-xdbn:%d" % port)
    check(wait_listening(port) == ["0100007F"], "listens on 127.0.0.1 alone")
    first = c.keep(dc.tcp_connect(port))
    first.handshake()
    first.expect(24)
    first.send(24)
    stop = report_of(first, action=8)
    main = stop.tag
    check(parked(stop) and stop_line(stop) == ("src/lines.x", 3), "entry stop at line 3: %r" % stop)
    first.close()
    second = c.keep(dc.tcp_connect(port))
    report = second.handshake()
    entries = [e for e in dc.thread_entries(report) if e["id"] == main]
    check(entries and entries[0]["interrupt"] is True, "still parked for the next debugger")
    second.send(2, main)
    check(second.expect(2).json == {"error": 0}, "resumed")
    check(runtime.wait() == MAIN_EXIT, "exit code")
    check(not any(f.code == 1 and f.json["action"] == 8 for f in second.backlog), "one entry stop")


def case_tcp_port_in_use(c):
    port = dc.free_port()
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))
    holder.listen(1)
    try:
        runtime = c.run("lines", "-xdbn:%d" % port)
        check(runtime.wait() == 0, "exit code 0")
        check(runtime.out == b"xdbg:can't open debug port\n", "line %r" % runtime.out)
    finally:
        holder.close()


def case_tcp_bad_input_keeps_running(c):
    """Over TCP: a greeting with a frame is refused, garbage and an over-long
    length end the connection; each time the next debugger is served and the
    program runs on."""
    port = dc.free_port()
    runtime = c.run("lines", "-xdbn:%d" % port)
    refused = c.keep(dc.tcp_connect(port))
    refused.send_raw(dc.GREETING + dc.encode_frame(15))
    check(refused.wait_closed(), "refused")
    for bad in (b"garbage!", b"\xff\xfe\x0f\x00\x00\x00\x00\x00\x00\x00\x00\x80"):
        conn = c.keep(dc.tcp_connect(port))
        conn.handshake()
        conn.send_raw(bad)
        check(conn.wait_closed(), "closed after %r" % bad)
    last = c.keep(dc.tcp_connect(port))
    report = last.handshake()
    last.send(15)
    check(last.expect(15).json["error"] == 0, "served")
    # Earlier handshakes may have opened the start gate, and the main thread may
    # stand at its entry stop already; otherwise go lets it get there.
    held = [e["id"] for e in dc.thread_entries(report) if e["interrupt"]]
    if held:
        main = held[0]
    else:
        last.send(24)
        main = report_of(last, action=8).tag
    last.send(2, main)
    check(runtime.wait() == MAIN_EXIT, "exit code")


def case_attach(c):
    """A run without a debug argument serves the attach pipe; after the
    acknowledgement it connects the pipe pair 33276 and the attach file is gone."""
    runtime = c.run("threads")
    pair = dc.PipePair(c.env, 33276)
    check(dc.attach(c.env, runtime.pid) == dc.ACKNOWLEDGEMENT, "acknowledgement")
    conn = c.keep(pair.accept())
    report = conn.handshake()
    check(report.json["action"] == 0, "first report")
    check(not os.path.exists(dc.attach_path(c.env, runtime.pid)), "attach file removed")
    conn.send(15)
    check(conn.expect(15).json["count"] >= 1, "threads listed")
    check(runtime.wait() == 0, "exit code")


def case_attach_step_running(c):
    """Runs begun before a debugger attached come under it at their next
    instruction: a step into asked of a spinner that never stopped completes at
    its next line start."""
    runtime = c.run("threads")
    pair = dc.PipePair(c.env, 33276)
    deadline = time.monotonic() + dc.DEFAULT_TIMEOUT
    while b"threads: started" not in runtime.read_output(0.05) and time.monotonic() < deadline:
        pass
    time.sleep(0.2)  # the spinners have named themselves and spin
    check(dc.attach(c.env, runtime.pid) == dc.ACKNOWLEDGEMENT, "acknowledgement")
    conn = c.keep(pair.accept())
    report = conn.handshake()
    spinners = [e["id"] for e in dc.thread_entries(report) if e["name"] == "spinner"]
    check(len(spinners) == 2, "two spinners listed: %r" % report)
    conn.send(3, spinners[0])
    check(conn.expect(3).json == {"error": 0}, "step answered")
    stop = report_of(conn, tag=spinners[0], action=0, where=parked)
    check(stop_line(stop) in (("src/threads.x", 40), ("src/threads.x", 41)), "stopped at %r" % stop)
    conn.send(2, spinners[0])
    check(runtime.wait() == 0, "exit code")


def case_attach_gate(c):
    """-xdbg:0: the program stops before it runs until a debugger attaches and
    shakes hands; the gate then opens without event 24 or go."""
    runtime = c.run("lines", "-xdbg:0")
    check(runtime.read_output(0.3) == b"", "nothing ran before the attach")
    pair = dc.PipePair(c.env, 33276)
    check(dc.attach(c.env, runtime.pid) == dc.ACKNOWLEDGEMENT, "acknowledgement")
    conn = c.keep(pair.accept())
    conn.handshake()
    check(runtime.wait() == MAIN_EXIT, "exit code")
    check(conn.quiet(24, seconds=0.2), "no event 24")


def case_no_attach_file_left(c):
    """The attach pipe is served while a plain run runs, and gone after it."""
    runtime = c.run("threads")
    path = dc.attach_path(c.env, runtime.pid)
    deadline = time.monotonic() + dc.DEFAULT_TIMEOUT
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    check(os.path.exists(path), "attach pipe served")
    check(runtime.wait() == 0, "exit code")
    check(not os.path.exists(path), "attach file left behind")


# --- Breakpoints and steps ------------------------------------------------------------


def case_breakpoints(c):
    runtime, pair, conn = c.pipe_start("lines")
    rows = [
        ("the line", "src/lines.x", 4, 4),
        ("nearest earlier", "src/lines.x", 5, 4),
        ("nearest earlier after a gap", "src/lines.x", 15, 10),
        ("first line before any code", "src/lines.x", 1, 2),
        ("negative line", "src/lines.x", -5, 2),
        ("nearest later, never another file's", "src/other.x", 2, 5),
        ("file without code", "src/empty.x", 3, -1),
        ("unknown file", "nope.x", 3, -1),
    ]
    for what, file, line, expected in rows:
        reply = breakpoint(conn, file, line)
        check(reply == {"error": 0 if expected >= 0 else -1, "file": file, "realine": expected,
                        "reqline": line, "set": True}, "%s: %r" % (what, reply))
    for what, file, line, expected in rows:
        reply = breakpoint(conn, file, line, on=False)
        check(reply["realine"] == expected and reply["set"] is False, "clear %s: %r" % (what, reply))
    # Set twice and cleared once leaves no bit; line 6 stops once.
    breakpoint(conn, "src/lines.x", 8)
    breakpoint(conn, "src/lines.x", 8)
    breakpoint(conn, "src/lines.x", 8, on=False)
    breakpoint(conn, "src/lines.x", 6)
    conn.send(24)
    stop = report_of(conn, action=8)
    check(stop_line(stop) == ("src/lines.x", 6), "stopped at line 6: %r" % stop)
    conn.send(2, stop.tag)
    check(conn.expect(2).json == {"error": 0}, "resume")
    report_of(conn, tag=stop.tag, action=0, where=running)
    check(runtime.wait() == MAIN_EXIT, "exit code")
    check(not any(f.code == 1 and f.json["action"] == 8 for f in conn.backlog), "no second stop")


def case_breakpoint_after_leaving(c):
    """A debugger whose pipes are gone leaves threads that run on past
    breakpoints instead of sleeping for ever."""
    runtime, pair, conn = c.pipe_start("lines")
    breakpoint(conn, "src/lines.x", 4)
    breakpoint(conn, "src/lines.x", 8)
    conn.send(24)
    report_of(conn, action=8)
    pair.remove()
    conn.close()
    check(runtime.wait() == MAIN_EXIT, "exit code")


STEPS = [
    # what, breakpoint, breakpoint cleared first, step command, where it stops
    ("into a call", 4, False, 3, ("src/lines.x", 20)),
    ("over a recursive call", 4, False, 4, ("src/lines.x", 6)),
    ("over a method's last line", 31, False, 4, ("src/lines.x", 8)),
    ("out past a return into the middle of a line, onto a line start", 31, True, 5, ("src/lines.x", 9)),
]


def case_steps(c):
    for what, line, clear, command, expected in STEPS:
        runtime, pair, conn = c.pipe_start("lines")
        breakpoint(conn, "src/lines.x", line)
        conn.send(24)
        stop = report_of(conn, action=8)
        if clear:
            breakpoint(conn, "src/lines.x", line, on=False)
        conn.send(command, stop.tag)
        check(conn.expect(command).json == {"error": 0}, "%s: step answered" % what)
        done = report_of(conn, tag=stop.tag, action=0, where=parked)
        check(stop_line(done) == expected, "%s: stopped at %r" % (what, stop_line(done)))
        breakpoint(conn, "src/lines.x", line, on=False)
        conn.send(2, stop.tag)
        check(runtime.wait() == MAIN_EXIT, "%s: exit code" % what)
        pair.remove()


# --- Threads --------------------------------------------------------------------------


def named_spinners(conn, count):
    ids = []
    while len(ids) < count:
        frame = report_of(conn, action=0, where=lambda f: dc.thread_entries(f)[0]["name"] == "spinner"
                          and f.tag not in ids)
        ids.append(frame.tag)
    return ids


def case_threads(c):
    runtime, pair, conn = c.pipe_start("threads")
    conn.send(24)
    main = report_of(conn, action=1).tag
    registered = []
    while len(registered) < 3:
        registered.append(report_of(conn, action=1, where=lambda f: f.tag not in registered + [main]).tag)
    spinner, other = named_spinners(conn, 2)
    blocker = [t for t in registered if t not in (spinner, other)][0]

    # A thread waiting for a monitor: reported at once with its stack, not parked;
    # it stops after its wait ends (main lets go after about seven seconds).
    # A pause that comes before the thread got to its wait stops it at its next
    # instruction instead; it is let go and paused again.
    for attempt in range(20):
        conn.send(1, blocker)
        now = report_of(conn, tag=blocker, action=0,
                        where=lambda f: parked(f) or (running(f) and "stack" in dc.thread_entries(f)[0]))
        if running(now):
            break
        conn.send(2, blocker)
        report_of(conn, tag=blocker, action=0, where=running)
        time.sleep(0.1)
    check(running(now) and stop_line(now) == ("src/threads.x", 51), "blocked thread's stack: %r" % now)

    # A running thread stops at its next instruction; pausing it again while
    # parked reports it at once.
    conn.send(1, spinner)
    report_of(conn, tag=spinner, action=0, where=parked)
    conn.send(1, spinner)
    again = report_of(conn, tag=spinner, action=0, where=parked)
    check(dc.thread_entries(again)[0].get("stack"), "a parked thread's report has its stack")

    # A step from line 41 stops at line 40; a step begun where no line starts
    # keeps that line and depth, so it too stops at line 40 (line 41 is the
    # same line as before and passed over).
    conn.send(2, spinner)
    breakpoint(conn, "src/threads.x", 41)
    hit = report_of(conn, tag=spinner, action=8)
    breakpoint(conn, "src/threads.x", 41, on=False)
    conn.send(4, spinner)
    conn.expect(4)
    step = report_of(conn, tag=spinner, action=0, where=parked)
    check(stop_line(step) == ("src/threads.x", 40), "step from 41: %r" % step)
    for attempt in range(5):
        conn.send(2, spinner)
        report_of(conn, tag=spinner, action=0, where=running)
        time.sleep(0.05)
        conn.send(1, spinner)
        paused = report_of(conn, tag=spinner, action=0, where=parked)
        if stop_line(paused) is None:
            break
    check(stop_line(paused) is None, "paused where no line starts")
    conn.send(4, spinner)
    conn.expect(4)
    step = report_of(conn, tag=spinner, action=0, where=parked)
    check(stop_line(step) == ("src/threads.x", 40), "step begun without a line record: %r" % step)
    conn.send(2, spinner)

    later = report_of(conn, tag=blocker, action=0, where=parked, timeout=30)
    check(stop_line(later) == ("src/threads.x", 52), "stopped after the wait: %r" % later)
    conn.send(2, blocker)

    # The other spinner hit the breakpoint too, perhaps: let it go.
    for frame in list(conn.backlog):
        if frame.code == 1 and frame.tag == other and frame.json["action"] == 8:
            conn.send(2, other)
    report_of(conn, tag=other, action=2, timeout=30)
    check(runtime.wait(timeout=60) == 0, "exit code")
    check(hit.json["action"] == 8, "breakpoint hit")


def case_two_threads_one_breakpoint(c):
    """Both spinners stop on the same breakpoint; while they keep hitting it and
    it is set and cleared again and again, every stop resumes."""
    runtime, pair, conn = c.pipe_start("threads")
    conn.send(24)
    spinners = named_spinners(conn, 2)
    breakpoint(conn, "src/threads.x", 41)
    stopped = set()
    while stopped != set(spinners):
        frame = report_of(conn, action=8)
        if frame.tag in spinners:
            stopped.add(frame.tag)
    for tag in spinners:
        conn.send(2, tag)
    deadline = time.monotonic() + 2.0
    on = False
    while time.monotonic() < deadline:
        on = not on
        conn.send(6, 0, {"file": "src/threads.x", "line": 41, "set": 1 if on else 0})
        try:
            frame = report_of(conn, action=8, timeout=0.02)
            conn.send(2, frame.tag)
        except dc.DebugError:
            pass
    breakpoint(conn, "src/threads.x", 41, on=False)
    for tag in spinners:
        conn.send(2, tag)
    end = time.monotonic() + 60
    while runtime.process.poll() is None and time.monotonic() < end:
        try:
            frame = report_of(conn, action=8, timeout=0.5)
            conn.send(2, frame.tag)
        except dc.DebugError:
            pass
    check(runtime.wait() == 0, "exit code")


def case_exception_stop(c):
    """An unhandled exception with a debugger connected: event 26 and event 1
    action 4, again after every resume, and no report printed."""
    runtime, pair, conn = c.pipe_start("exception")
    conn.send(24)
    for round in range(3):
        message = conn.expect(26).json["message"]
        check(re.fullmatch(r"Exception: \S+ at address:0x0[0-9A-F]{8}", message), "message %r" % message)
        stop = report_of(conn, action=4)
        entry = dc.thread_entries(stop)[0]
        exception = entry["exception"]
        check(exception["valuetype"] == 1 and exception["value"] == [], "exception rendering")
        check(message.endswith(exception["address"][2:]), "same address: %r %r" % (message, exception))
        check(exception["name"] in message, "class name")
        conn.send(2, stop.tag)
        check(conn.expect(2).json == {"error": 0}, "resume answered")
    check(runtime.process.poll() is None, "the thread stays held")
    runtime.kill()
    check(runtime.out == b"" and b"Exception:" not in runtime.err, "nothing printed")


# --- Frames, watches, evaluation and statistics ------------------------------------


def names_of(entries):
    return [e["name"] for e in entries]


def case_frames_and_watches(c):
    """Frame levels 0 and 1 (the caller's locals, "this" still the current one)
    and out of range; the watch list in its order, registers, deletion without
    a reply; evaluation; not found; a reconnection keeps the watch list."""
    runtime, pair, conn = c.pipe_start("lines")
    breakpoint(conn, "src/lines.x", 21)
    conn.send(24)
    stop = report_of(conn, action=8)
    main = stop.tag
    check(stop_line(stop) == ("src/lines.x", 21), "stopped in fact: %r" % stop)

    inner = dc.frame_locals(conn, main, 0)
    check(list(inner) == ["count", "stack", "error", "watch"], "frame keys %r" % list(inner))
    check(inner["error"] == 0 and inner["count"] == 1, "frame 0: %r" % inner)
    check(names_of(inner["stack"]) == ["this", "n"], "frame 0 names %r" % inner["stack"])
    n = inner["stack"][1]
    check(n["type"] == "int" and dc.field_value(n) == {"value": "3 [0x3]", "valuetype": 0}, "n: %r" % n)

    outer = dc.frame_locals(conn, main, 1)
    check(outer["error"] == 0 and outer["count"] == 2, "frame 1: %r" % outer)
    check(names_of(outer["stack"]) == ["this", "args", "sum"], "frame 1 names %r" % outer["stack"])
    check(outer["stack"][0] == inner["stack"][0], "this is the current this at every level")
    check(dc.field_value(outer["stack"][2]) == {"value": "0 [0x0]", "valuetype": 0}, "sum: %r" % outer)

    for level in (2, 3, -1, 1 << 30):
        far = dc.frame_locals(conn, main, level)
        check(far["error"] == -1 and far["watch"]["error"] == -1, "level %d: %r" % (level, far))

    watch = dc.watch_list(conn, main, ["b", "aa", "a", "b", "eax", "ef", "cf", "exf", "n"])
    check(names_of(watch) == ["a", "b", "n", "aa", "cf", "ef", "eax", "exf"], "order %r" % names_of(watch))
    by_name = {e["name"]: e for e in watch}
    for name in ("a", "b", "aa"):
        check(by_name[name] == {"name": name, "error": -2}, "not found %r" % by_name[name])
    check(by_name["n"]["error"] == 0 and dc.field_value(by_name["n"])["value"] == "3 [0x3]", "n %r" % by_name["n"])
    check(by_name["cf"]["type"] == "byte", "cf is a byte: %r" % by_name["cf"])
    check(by_name["eax"]["error"] == 0 and "type" in by_name["eax"], "eax %r" % by_name["eax"])
    dc.watch_delete(conn, main, ["a", "b", "aa", "nope"])
    check(conn.quiet(23, seconds=0.3), "delete sends no reply")
    framed = dc.frame_locals(conn, main, 0)
    check(names_of(framed["watch"]["watch"]) == ["n", "cf", "ef", "eax", "exf"], "after delete %r" % framed["watch"])

    found = dc.evaluate(conn, main, "n", queryid="e1")
    check(found["watch"][0]["error"] == 0 and found["queryid"] == "e1" and "param" not in found, "eval %r" % found)
    check(dc.evaluate(conn, main, "zz", queryid="e2")["watch"] == [{"name": "zz", "error": -2}], "eval not found")
    check(dc.evaluate(conn, 7, "n", queryid="e3")["watch"] == [{"name": "n", "error": -2}], "eval other tid")
    check(dc.query(conn, "12345")["error"] == -1, "an id never handed out")

    breakpoint(conn, "src/lines.x", 21, on=False)
    conn.send(2, main)
    check(conn.expect(2).json == {"error": 0}, "resume")
    check(runtime.wait() == MAIN_EXIT, "exit code")


def case_objects_by_id(c):
    """Watches on an array, an object and a long String give ids; the object
    query renders them, slices the array, gives nested objects again by id; a
    reconnection refuses the old ids. Then log records and a message."""
    runtime, pair, conn = c.pipe_start("inspect")
    breakpoint(conn, "src/inspect.x", 6)
    conn.send(24)
    stop = report_of(conn, action=8)
    main = stop.tag
    watch = {e["name"]: e for e in dc.watch_list(conn, main, ["arr", "holder", "text", "args"])}
    arr = dc.field_value(watch["arr"])
    check(watch["arr"]["type"].endswith("[]") and arr["valuetype"] == 2 and arr["value"] == []
          and arr["length"] == "10" and arr["object_id"].isdigit(), "arr %r" % watch["arr"])
    whole = dc.query(conn, arr["object_id"], queryid="a")
    check(whole["error"] == 0 and whole["id"] == arr["object_id"], "query %r" % whole)
    elements = whole["value"]["value"]
    check([e["index"] for e in elements] == [str(i) for i in range(10)], "indexes %r" % elements)
    check(elements[3]["value"] == "30 [0x1E]" and elements[3]["type"] == "int", "element 3 %r" % elements[3])
    for offset, end, expected in (("2", "5", [2, 3, 4]), ("2", "50", list(range(2, 10))),
                                  ("010", "9", [8]), ("12", "20", [])):
        part = dc.query(conn, arr["object_id"], offset, end, queryid="s")
        check([int(e["index"]) for e in part["value"]["value"]] == expected
              and part["value"]["length"] == "10", "slice %s..%s: %r" % (offset, end, part))
    holder = dc.field_value(watch["holder"])
    check(watch["holder"]["type"] == "/t/Holder" and holder["valuetype"] == 1, "holder %r" % watch["holder"])
    members = dc.query(conn, holder["object_id"], queryid="h")["value"]["value"]
    check([m["name"] for m in members] == ["inner", "count"], "members %r" % members)
    check(members[1]["value"] == "7 [0x7]", "count %r" % members[1])
    inner = members[0]
    check(inner["type"] == "/t/Holder" and inner["object_id"] != holder["object_id"], "inner by id %r" % inner)
    nested = dc.query(conn, inner["object_id"], queryid="n")["value"]["value"]
    check(nested[0]["value"] == "nilptr" and nested[0]["type"] == "/", "nested %r" % nested)
    again = {e["name"]: e for e in dc.watch_list(conn, main, ["holder"])}
    check(dc.field_value(again["holder"])["object_id"] == holder["object_id"], "same value, same id")
    cls = dc.watch_list(conn, main, ["holderCell"])
    check(len(cls) == 1 and cls[0]["error"] == 0 and cls[0]["type"] == "/t/Holder", "global %r" % cls)
    shown = dc.query(conn, dc.field_value(cls[0])["object_id"], queryid="c")
    check(shown["type"] == "/t/Holder" and shown["value"] == {"value": [], "valuetype": 1}, "class %r" % shown)
    dc.watch_list(conn, main, ["arr", "holder", "text"])
    text = dc.field_value(watch["text"])
    check(watch["text"]["type"] == "String" and text["thumb"] == "0123456789" * 6 + "0123", "text %r" % text)
    whole_text = dc.query(conn, text["object_id"], queryid="t")
    check(whole_text["value"]["value"] == "0123456789" * 30, "whole text %r" % whole_text)
    check(dc.query(conn, "0" + holder["object_id"] + "9x")["error"] == -1, "malformed id")
    # Evaluation looks at locals first, the watch list at registers first.
    breakpoint(conn, "src/inspect.x", 6, on=False)
    breakpoint(conn, "src/inspect.x", 7)
    conn.send(2, main)
    report_of(conn, action=8, where=lambda f: stop_line(f) == ("src/inspect.x", 7))
    local = dc.evaluate(conn, main, "eax", queryid="x")["watch"]
    check(len(local) == 1 and dc.field_value(local[0])["value"] == "99 [0x63]", "eax local %r" % local)
    register = dc.watch_list(conn, main, ["eax"])
    classes = dc.class_stats(conn)
    check({"type": "/t/Holder", "count": 2} in classes["classes"], "two Holders %r" % classes["classes"])
    check(classes["ac"] >= 1 and sum(classes[k] for k in ("yg", "sg", "og", "fg")) ==
          sum(classes[k] for k in ("oc", "cc", "sc", "ic", "ac", "lc")), "kinds and generations %r" % classes)
    check(register[0]["error"] == 0 and dc.field_value(register[0]) != dc.field_value(local[0]),
          "eax register %r" % register)

    logs = [conn.expect(21).json for _ in range(3)]
    for record, (tag, level, content) in zip(logs, (("tag", 8, "hello"), ("", 128, "empty tag"),
                                                   ("nilptr", 1, "nilptr"))):
        check(list(record) == ["content", "tag", "time", "thread", "level"], "log keys %r" % record)
        check((record["tag"], record["level"], record["content"]) == (tag, level, content), "log %r" % record)
        check(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", record["time"]), "time %r" % record)
        check(record["thread"] == "MainThread", "thread %r" % record)
    check(conn.expect(26, lambda f: f.json["message"] == "a message").tag == 0xFFFFFFFF, "message event")

    conn.close()
    conn = c.keep(pair.accept())
    conn.handshake()
    refused = dc.query(conn, holder["object_id"], queryid="old")
    check(refused == {"error": -1, "queryid": "old", "id": holder["object_id"]}, "old id %r" % refused)
    breakpoint(conn, "src/inspect.x", 7, on=False)
    conn.send(2, main)
    check(runtime.wait() == 0, "exit code")


def case_running_thread_frame(c):
    """A running thread's frame answers -1 and its watches -2; stopped at a
    line, its frame answers 0."""
    runtime, pair, conn = c.pipe_start("threads")
    conn.send(24)
    report_of(conn, action=1)
    spinner, other = named_spinners(conn, 2)
    far = dc.frame_locals(conn, spinner, 0)
    check(far["error"] == -1 and far["count"] == 0 and far["stack"] == [], "running frame %r" % far)
    watch = dc.watch_list(conn, spinner, ["i", "eax", "this", "id"])
    check(watch == [{"name": n, "error": -2} for n in ("i", "id", "eax", "this")], "running watches %r" % watch)
    breakpoint(conn, "src/threads.x", 41)
    report_of(conn, tag=spinner, action=8)
    breakpoint(conn, "src/threads.x", 41, on=False)
    near = dc.frame_locals(conn, spinner, 0)
    check(near["error"] == 0 and [e["name"] for e in near["stack"]] == ["this", "i"], "parked frame %r" % near)
    parked_watch = near["watch"]["watch"]
    check([(e["name"], e["error"]) for e in parked_watch] == [("i", 0), ("id", 0), ("eax", 0), ("this", 0)],
          "parked watches %r" % parked_watch)
    check(parked_watch[1]["type"] == "long", "member id of this %r" % parked_watch[1])
    conn.send(2, spinner)
    conn.expect(2)


def case_statistics(c):
    """Heap statistics keys in order with the heap totals as text; command 20
    answers with code 19; class statistics."""
    runtime, pair, conn = c.pipe_start("lines")
    heap = dc.heap_stats(conn)
    keys = ["error", "lc", "ls", "dc", "ds", "ac", "as", "au", "bc", "bs", "cc", "cs", "sc", "ss",
            "cxc", "cxs", "oc", "os", "js", "ts", "tc", "heap", "uheap"]
    check(list(heap) == keys, "heap keys %r" % list(heap))
    check(all(isinstance(heap[k], int) for k in keys[:-2]), "numbers %r" % heap)
    check(heap["heap"].isdigit() and heap["uheap"].isdigit(), "heap totals as decimal text %r" % heap)
    collected = dc.heap_stats(conn, collect=True)
    check(list(collected) == keys and collected["cxc"] >= 1, "after a collection %r" % collected)
    classes = dc.class_stats(conn)
    check(list(classes)[:10] == ["oc", "cc", "sc", "ic", "ac", "lc", "yg", "sg", "og", "fg"], "class keys %r" % classes)
    check(isinstance(classes["classes"], list), "classes %r" % classes)
    conn.send(24)
    check(runtime.wait() == MAIN_EXIT, "exit code")


def case_malformed_requests(c):
    """Every inspection command with missing keys, wrong JSON types, huge and
    negative numbers, unknown ids, deep JSON and many names: a well-formed reply
    or none, and the connection stays usable."""
    runtime, pair, conn = c.pipe_start("lines")
    deep = b"[" * 2000 + b"]" * 2000
    rows = [
        (18, 0, None), (18, 1, {"frame": "x"}), (18, 0xFFFFFFFF, {"frame": -5}),
        (18, 1, {"frame": 1e300}), (19, 0, {"x": [1, 2]}), (20, 0, b"[]"),
        (23, 0, None), (23, 1, {"names": "abc"}), (23, 1, {"names": [1, None, {"a": 1}, "ok"]}),
        (23, 1, {"names": ["x%d" % i for i in range(3000)], "frame": 9}),
        (23, 1, {"names": ["x%d" % i for i in range(3000)], "delete": 1}),
        (27, 0, None), (27, 0, {"id": 5}), (27, 0, {"id": "-1"}), (27, 0, {"id": "99999999999999999999999"}),
        (27, 0, {"id": "abc", "offset": "zz", "end": []}), (27, 0, {"id": "0"}),
        (28, 0, b"{\"a\":"), (29, 0, None), (29, 0, {"tid": "1", "name": 5}), (29, 0, {"tid": -1, "frame": -9}),
        (29, 0, deep), (27, 0, deep), (23, 0, deep),
    ]
    for code, tag, payload in rows:
        conn.send(code, tag, payload)
        conn.send(15)
        reply = conn.expect(15)
        check(reply.json.get("error") == 0 and "count" in reply.json, "usable after %d %r: %r" % (code, payload, reply))
    for frame in list(conn.backlog):
        dc.compact(frame)
        check(frame.code in (1, 18, 19, 23, 27, 28, 29), "reply code %r" % frame)
    check(conn.backlog and all("error" in f.json for f in conn.backlog if f.code == 27), "27 replies %r" % conn.backlog)
    conn.send(24)
    check(runtime.wait() == MAIN_EXIT, "exit code")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--case")
    parser.add_argument("--work", default=None)
    parser.add_argument("--number", type=int, default=None)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        print("\n".join(sorted(CASES)))
        return 0
    if args.number is None:
        args.number = 1000 + os.getpid() % 30000
    if args.work:
        os.makedirs(args.work, exist_ok=True)
    # The folder holds the pipes' socket files, whose paths must stay within
    # the 107 bytes of a socket address however deep the build folder lies.
    folder = tempfile.mkdtemp(prefix="dbg-", dir=args.work)
    case = Case(args, folder)
    try:
        CASES[args.case](case)
        for runtime in case.runtimes:
            runtime.kill()
            check(b"Sanitizer" not in runtime.err, "sanitizer report: %r" % runtime.err[-3000:])
        print("ok: %s" % args.case)
        return 0
    except (AssertionError, dc.DebugError, subprocess.TimeoutExpired) as failure:
        print("FAIL: %s: %s" % (args.case, failure))
        traceback.print_exc()
        for runtime in case.runtimes:
            runtime.kill()
            print("runtime stdout %r stderr %r" % (runtime.out, getattr(runtime, "err", b"")[-2000:]))
        return 1
    finally:
        case.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
