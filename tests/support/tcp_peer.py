#!/usr/bin/env python3
"""A TCP peer for the socket script tests. It prints a port on 127.0.0.1 as its
first line and then plays one part:

    echo TEXT      listens on the port, takes one client, sends back every byte
                   it receives until the client closes, and ends with 0 only if
                   it received exactly TEXT
    client TEXT    leaves the port free for the script to listen on, connects to
                   it (trying again while nothing listens), sends TEXT, closes,
                   and ends with 0 once the script has taken the connection

Every wait is bounded; the closing of standard input (the runner does that once
the runtime has ended) ends a peer that is still waiting, with code 1."""

import selectors
import socket
import sys
import time

DEADLINE_SECONDS = 20.0


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def wait_readable(sock, deadline):
    """True when sock is readable; fails when stdin closes or time runs out."""
    with selectors.DefaultSelector() as selector:
        selector.register(sock, selectors.EVENT_READ, "sock")
        selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                fail("peer: time is up")
            for key, _ in selector.select(left):
                if key.data == "sock":
                    return True
                if not sys.stdin.buffer.read1(4096):
                    fail("peer: the runtime ended first")


def echo(text):
    deadline = time.monotonic() + DEADLINE_SECONDS
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    wait_readable(listener, deadline)
    conn, _ = listener.accept()
    received = b""
    while len(received) <= len(text) + 1024:
        wait_readable(conn, deadline)
        chunk = conn.recv(4096)
        if not chunk:
            break
        received += chunk
        conn.sendall(chunk)
    conn.close()
    listener.close()
    if received != text.encode():
        fail(f"peer: received {received!r}, expected {text!r}")


def client(text):
    deadline = time.monotonic() + DEADLINE_SECONDS
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    print(port, flush=True)
    while True:
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            conn.connect(("127.0.0.1", port))
            break
        except ConnectionRefusedError:
            conn.close()
            if time.monotonic() > deadline:
                fail("peer: nothing listened")
            time.sleep(0.05)
    conn.sendall(text.encode())
    conn.shutdown(socket.SHUT_WR)
    # The script reads up to the close and then closes its end.
    wait_readable(conn, deadline)
    rest = conn.recv(4096)
    conn.close()
    if rest:
        fail(f"peer: unexpected reply {rest!r}")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("echo", "client"):
        fail("usage: tcp_peer.py echo|client TEXT")
    (echo if sys.argv[1] == "echo" else client)(sys.argv[2])


if __name__ == "__main__":
    main()
