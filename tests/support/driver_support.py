"""What the drivers of tests/scripts/*/driver.py share: making a runnable program
of assembler text, and the report of their failures."""

import os
import socket
import subprocess
import sys


class PackError(RuntimeError):
    """tmv-asm or tmv-pack refused a program; the message names the tool and gives
    its output."""


def pack(bindir, folder, name, text):
    """Writes text to folder/name.tasm, assembles it with the tmv-asm of bindir and
    packs it onto the tmv there; the program's path (folder/name)."""
    source = os.path.join(folder, name + ".tasm")
    with open(source, "w", encoding="utf-8") as out:
        out.write(text)
    image = os.path.join(folder, name + ".xb")
    program = os.path.join(folder, name)
    for command in ([os.path.join(bindir, "tmv-asm"), source, "-o", image],
                    [os.path.join(bindir, "tmv-pack"), image, "-o", program, "--runtime",
                     os.path.join(bindir, "tmv")]):
        done = subprocess.run(command, capture_output=True, timeout=60)
        if done.returncode != 0:
            raise PackError("%s: %s%s" % (command[0], done.stdout.decode("utf-8", "replace"),
                                          done.stderr.decode("utf-8", "replace")))
    return program


def pack_or_exit(bindir, folder, name, text):
    """pack(), and a refused program ends the driver as failed."""
    try:
        return pack(bindir, folder, name, text)
    except PackError as error:
        sys.exit("FAIL: %s" % error)


def free_ports(n):
    """n distinct TCP ports on 127.0.0.1 that were free a moment ago."""
    holders = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        holders.append(s)
    ports = [s.getsockname()[1] for s in holders]
    for s in holders:
        s.close()
    return ports


def report(failures, passed="PASS"):
    """Prints each failure, or passed when there are none; the driver's exit code."""
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print(passed)
    return 1 if failures else 0
