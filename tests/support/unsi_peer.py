#!/usr/bin/env python3
"""Python peers of the /Unsi script tests, on 127.0.0.1 only. The first line
printed is a port; every mode ends by itself within --limit seconds.

  clients N M [SIZE]  picks a free port for the script to listen on, then opens
                      N asyncio connections (trying again while nothing listens)
                      that each send M numbered messages of SIZE bytes, read
                      every byte back and close; ends with 0 only if every echo
                      was exact
  server TEXT         listens; takes one connection, reads until it has TEXT,
                      answers "ok:" + TEXT and closes
  flood N             picks a free port for the script to listen on, then opens
                      N connections that send and read without pause until the
                      script's end breaks them; ends with 0 once each had
                      connected and sent
  port                prints a free TCP port for the script and ends
  udp N               picks a free UDP port, sends N datagrams to the script
                      (again while no answer comes) and ends with 0 once each
                      came back unchanged
"""

import argparse
import asyncio
import socket
import sys
import time


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fail(message):
    print(message, file=sys.stderr, flush=True)
    sys.exit(1)


async def connect(port, deadline):
    while True:
        try:
            return await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.05)


async def clients(port, count, messages, size, deadline):
    async def one(number):
        reader, writer = await connect(port, deadline)
        expected = bytearray()
        for m in range(messages):
            body = f"[{number}:{m}]".encode().ljust(size, b".")
            writer.write(body)
            expected += body
            if m % 16 == 15:
                await writer.drain()
        await writer.drain()
        got = await reader.readexactly(len(expected))
        if got != bytes(expected):
            raise RuntimeError(f"connection {number}: echo differs")
        writer.close()
        try:
            await writer.wait_closed()
        except OSError:
            pass
        return len(got)

    return sum(await asyncio.gather(*(one(n) for n in range(count))))


async def flood(port, count, deadline):
    async def one(number):
        reader, writer = await connect(port, deadline)
        body = f"[{number}]".encode().ljust(256, b"-")
        try:
            while time.monotonic() < deadline:
                writer.write(body)
                await writer.drain()
                if not await reader.read(65536):
                    break
        except OSError:
            pass
        writer.close()

    await asyncio.gather(*(one(n) for n in range(count)))


def server(text, deadline):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(max(0.1, deadline - time.monotonic()))
    conn, _ = listener.accept()
    received = b""
    while len(received) < len(text):
        conn.settimeout(max(0.1, deadline - time.monotonic()))
        chunk = conn.recv(4096)
        if not chunk:
            break
        received += chunk
    if received != text.encode():
        fail(f"server got {received!r}")
    conn.sendall(b"ok:" + received)
    conn.close()


def udp(port, count, deadline):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    for n in range(count):
        body = f"datagram-{n}".encode()
        while True:
            if time.monotonic() > deadline:
                fail("udp: time is up")
            sock.sendto(body, ("127.0.0.1", port))
            sock.settimeout(0.2)
            try:
                reply, _ = sock.recvfrom(65536)
            except socket.timeout:
                continue
            if reply != body:
                fail(f"udp: got {reply!r} for {body!r}")
            break


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("rest", nargs="*")
    parser.add_argument("--limit", type=float, default=30.0)
    args = parser.parse_args()
    deadline = time.monotonic() + args.limit
    if args.mode == "clients":
        port = free_port(socket.SOCK_STREAM)
        print(port, flush=True)
        count, messages = int(args.rest[0]), int(args.rest[1])
        size = int(args.rest[2]) if len(args.rest) > 2 else 16
        try:
            asyncio.run(asyncio.wait_for(clients(port, count, messages, size, deadline),
                                         args.limit))
        except Exception as error:  # noqa: BLE001 - any failure ends the peer with 1
            fail(f"clients: {error!r}")
    elif args.mode == "flood":
        port = free_port(socket.SOCK_STREAM)
        print(port, flush=True)
        try:
            asyncio.run(flood(port, int(args.rest[0]), deadline))
        except Exception as error:  # noqa: BLE001 - any failure ends the peer with 1
            fail(f"flood: {error!r}")
    elif args.mode == "port":
        print(free_port(socket.SOCK_STREAM), flush=True)
    elif args.mode == "server":
        server(args.rest[0], deadline)
    elif args.mode == "udp":
        port = free_port(socket.SOCK_DGRAM)
        print(port, flush=True)
        udp(port, int(args.rest[0]), deadline)
    else:
        fail(f"unknown mode {args.mode}")


if __name__ == "__main__":
    main()
