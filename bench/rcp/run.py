"""Remote-call round trips: int calls one after another between two runtime
processes (a /RemoteCallPipe client end and a server end on /Unsi), beside the
same exchange in Python asyncio (a server process and a client speaking the
same message format), in one run.

    python3 bench/rcp/run.py --bin build/bin [--calls 20000]

Prints round trips per second for each and their ratio. Servers listen on
127.0.0.1 only and are ended by the runner.
"""

import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "scripts", "rcp"))

from driver_support import free_ports, pack_or_exit  # noqa: E402
import rcp_programs  # noqa: E402
import rcpcodec as rc  # noqa: E402

TWICE = rc.TO_SERVER | 7


def wait_line(process, text, limit):
    """The time the line arrived, or exits when the process ends without it."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        line = process.stdout.readline()
        if not line:
            break
        if line.decode("utf-8", "replace").rstrip("\n").startswith(text):
            return time.monotonic()
    process.kill()
    sys.exit("no line %r" % text)


def runtime_round_trips(bin_dir, calls):
    folder = tempfile.mkdtemp(prefix="bench-rcp-")
    try:
        server = pack_or_exit(bin_dir, folder, "server", rcp_programs.server_program())
        client = pack_or_exit(bin_dir, folder, "client", rcp_programs.load_program(1, calls))
        server_port, client_port = free_ports(2)
        env = dict(os.environ, XDG_RUNTIME_DIR=folder)
        s = subprocess.Popen([server, str(server_port), "0", "0"], stdout=subprocess.PIPE,
                             env=env)
        try:
            wait_line(s, "listening", 20)
            c = subprocess.Popen([client, str(server_port), str(client_port)],
                                 stdout=subprocess.PIPE, env=env)
            began = wait_line(c, "connect: 0", 20)
            ended = wait_line(c, "matching: %d" % calls, 600)
            c.wait(20)
        finally:
            s.kill()
            s.wait()
        return ended - began
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---- The asyncio twin ----

async def serve_connection(reader, writer):
    buffer = b""
    while True:
        chunk = await reader.read(65536)
        if not chunk:
            break
        buffer += chunk
        out = []
        while True:
            consumed, m = rc.decode(buffer)
            if consumed < 0:
                break
            buffer = buffer[consumed:]
            if m.method_id == rc.CONNECT:
                items = [(rc.INT, 0, 1)]
            else:
                items = [(rc.INT, 0, (m.items[0][2] * 2) & 0xFFFFFFFF)]
            out.append(rc.encode(m.call_id, m.method_id, items, flags=rc.FLAG_REPLY))
        writer.write(b"".join(out))
        await writer.drain()
    writer.close()


async def asyncio_server(port):
    server = await asyncio.start_server(serve_connection, "127.0.0.1", port)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


async def asyncio_client(port, calls):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    buffer = b""

    async def reply():
        nonlocal buffer
        while True:
            consumed, m = rc.decode(buffer)
            if consumed > 0:
                buffer = buffer[consumed:]
                return m
            chunk = await reader.read(65536)
            if not chunk:
                raise ConnectionError("server closed")
            buffer += chunk

    writer.write(rc.encode(1, rc.CONNECT, []))
    await reply()
    began = time.monotonic()
    for i in range(calls):
        a = 100000 + i
        writer.write(rc.encode(2 + i, TWICE, [(rc.INT, 0, a)]))
        m = await reply()
        if m.items != [(rc.INT, 0, 2 * a)]:
            raise ValueError("reply does not match")
    took = time.monotonic() - began
    writer.close()
    return took


def asyncio_round_trips(calls):
    port, = free_ports(1)
    s = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--asyncio-server",
                          str(port)], stdout=subprocess.PIPE)
    try:
        wait_line(s, "listening", 20)
        return asyncio.run(asyncio_client(port, calls))
    finally:
        s.kill()
        s.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--asyncio-server", type=int)
    options = parser.parse_args()
    if options.asyncio_server:
        asyncio.run(asyncio_server(options.asyncio_server))
        return
    if not options.bin:
        parser.error("--bin is required")
    ours = runtime_round_trips(options.bin, options.calls)
    theirs = asyncio_round_trips(options.calls)
    print("int-call round trips, %d calls one after another:" % options.calls)
    print("  runtime (two processes, /Unsi): %8.0f calls/s  (%.3f s)" %
          (options.calls / ours, ours))
    print("  Python asyncio (two processes): %8.0f calls/s  (%.3f s)" %
          (options.calls / theirs, theirs))
    print("  runtime / asyncio: %.2f" % (theirs / ours))


if __name__ == "__main__":
    main()
