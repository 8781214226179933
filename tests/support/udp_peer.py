#!/usr/bin/env python3
"""A UDP peer for the datagram script tests. It binds a port on 127.0.0.1,
prints it as its first line, and answers every datagram with "echo:" and the
datagram, to its sender. The datagram "close" closes the port (no answer), so
that the script meets a port where nothing listens any more. It ends with 0
only if the datagrams it received, in order, are the arguments given.

Every wait is bounded; the closing of standard input (the runner does that once
the runtime has ended) ends the peer if it still waits for "close"."""

import selectors
import socket
import sys
import time

DEADLINE_SECONDS = 20.0


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def main():
    expected = [arg.encode() for arg in sys.argv[1:]]
    deadline = time.monotonic() + DEADLINE_SECONDS
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    received = []
    with selectors.DefaultSelector() as selector:
        selector.register(sock, selectors.EVENT_READ, "sock")
        selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
        while len(received) < 100:
            left = deadline - time.monotonic()
            if left <= 0:
                fail("peer: time is up")
            events = selector.select(left)
            if any(key.data == "stdin" for key, _ in events):
                if not sys.stdin.buffer.read1(4096):
                    break
            if not any(key.data == "sock" for key, _ in events):
                continue
            data, sender = sock.recvfrom(65536)
            received.append(data)
            if data == b"close":
                break
            sock.sendto(b"echo:" + data, sender)
    sock.close()
    if received != expected:
        fail(f"peer: received {received!r}, expected {expected!r}")


if __name__ == "__main__":
    main()
