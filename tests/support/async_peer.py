"""Python asyncio peers of the network engine's tests, on 127.0.0.1 only.

Every mode ends by itself within --limit seconds. Servers print "port N" first.

  client   --port P --connections N --messages M [--churn K] [--size S]
           N connections (at most K open at once with --churn), each sending M
           numbered messages that carry its connection's number and reading the
           echo back; prints "ok BYTES" or "fail REASON" and exits 0 or 1.
  send     --port P --bytes N    connects, sends N pattern bytes, closes.
  sink     [--delay S]           accepts; for each connection waits S seconds,
                                 then reads and prints "closed BYTES SHA1" once
                                 the peer has closed.
  silent   --hold S              accepts and reads nothing for S seconds.
  backlog  --hold S              listens with backlog 0 and never accepts, after
                                 filling its queue itself; prints "port N".
  udp      --port P --text T     sends one datagram, prints the reply's text.
"""

import argparse
import asyncio
import hashlib
import socket
import sys


def pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def say(line):
    print(line, flush=True)


async def client(args):
    total = 0
    open_limit = asyncio.Semaphore(args.churn or args.connections)

    async def one(number):
        nonlocal total
        async with open_limit:
            reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
            expected = bytearray()
            for m in range(args.messages):
                body = f"[{number}:{m}]".encode().ljust(args.size, b".")
                writer.write(body)
                expected += body
            await writer.drain()
            got = await reader.readexactly(len(expected))
            if got != bytes(expected):
                raise RuntimeError(f"connection {number}: echo differs")
            total += len(got)
            writer.close()
            try:
                await writer.wait_closed()
            except OSError:
                pass

    await asyncio.gather(*(one(n) for n in range(args.connections)))
    return total


async def send(args):
    reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
    writer.write(pattern(args.bytes))
    await writer.drain()
    writer.close()
    await writer.wait_closed()


async def sink(args):
    async def handle(reader, writer):
        digest = hashlib.sha1()
        count = 0
        await asyncio.sleep(args.delay)
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            digest.update(chunk)
            count += len(chunk)
        say(f"closed {count} {digest.hexdigest()}")
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    say(f"port {server.sockets[0].getsockname()[1]}")
    await asyncio.sleep(args.limit)


async def silent(args):
    held = []

    async def handle(reader, writer):
        held.append(writer)
        await asyncio.sleep(args.hold)
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    say(f"port {server.sockets[0].getsockname()[1]}")
    await asyncio.sleep(args.hold)


async def backlog(args):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    # Connections that nobody accepts fill the queue, so the next SYN is dropped.
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(s)
    await asyncio.sleep(0.2)
    say(f"port {port}")
    await asyncio.sleep(args.hold)


async def udp(args):
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    class Peer(asyncio.DatagramProtocol):
        def connection_made(self, transport):
            transport.sendto(args.text.encode(), ("127.0.0.1", args.port))

        def datagram_received(self, data, addr):
            if not done.done():
                done.set_result(data)

    transport, _ = await loop.create_datagram_endpoint(Peer, local_addr=("127.0.0.1", 0))
    try:
        data = await done
        say(f"reply {data.decode()}")
    finally:
        transport.close()


def main():
    options = argparse.ArgumentParser()
    options.add_argument("mode")
    options.add_argument("--port", type=int, default=0)
    options.add_argument("--connections", type=int, default=1)
    options.add_argument("--messages", type=int, default=1)
    options.add_argument("--churn", type=int, default=0)
    options.add_argument("--size", type=int, default=16)
    options.add_argument("--bytes", type=int, default=0)
    options.add_argument("--hold", type=float, default=5)
    options.add_argument("--text", default="")
    options.add_argument("--delay", type=float, default=0)
    options.add_argument("--limit", type=float, default=30)
    args = options.parse_args()
    modes = {"client": client, "send": send, "sink": sink, "silent": silent,
             "backlog": backlog, "udp": udp}
    try:
        result = asyncio.run(asyncio.wait_for(modes[args.mode](args), args.limit))
    except asyncio.TimeoutError:
        if args.mode in ("sink",):
            return 0
        say("fail timeout")
        return 1
    except Exception as error:  # reported to the test, which fails
        say(f"fail {error!r}")
        return 1
    if args.mode == "client":
        say(f"ok {result}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
