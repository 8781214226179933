"""Echo benchmark: the engine with a C++ echo input, the engine under a script
echo server (script_echo.tasm, a /Unsi program), a plain edge-triggered epoll
echo server in C and a Python asyncio echo server, driven in one run by the
same driver (64 connections, pipelined 64-byte and 4 KiB messages).

    python3 bench/net_echo/run.py --bin build/bin [--seconds 3]

Prints messages/s and MB/s (echoed payload) for each, and the engine's ratio to
the others. Servers listen on 127.0.0.1 only and are ended by the runner.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from common import benchrun  # noqa: E402

SCRIPT_PROGRAM = None
TOOLS = ("net_echo", "net_echo_c_server", "tmv", "tmv-asm", "tmv-pack")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, limit=10):
    until = time.time() + limit
    while time.time() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def script_program(bin_dir, folder):
    """The script echo server, assembled and packed onto the runtime in folder."""
    image = os.path.join(folder, "script_echo.xb")
    program = os.path.join(folder, "script_echo")
    for command in ([os.path.join(bin_dir, "tmv-asm"), os.path.join(HERE, "script_echo.tasm"),
                     "-o", image],
                    [os.path.join(bin_dir, "tmv-pack"), image, "-o", program, "--runtime",
                     os.path.join(bin_dir, "tmv")]):
        if subprocess.run(command).returncode != 0:
            benchrun.fail(f"{command[0]} failed")
    return program


def start(name, bin_dir, port, workers):
    if name == "script":
        return subprocess.Popen([SCRIPT_PROGRAM, str(port), str(workers)],
                                stdout=subprocess.DEVNULL)
    if name == "engine":
        return subprocess.Popen([os.path.join(bin_dir, "net_echo"), "serve", str(port),
                                 str(workers)],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    if name == "c-epoll":
        return subprocess.Popen([os.path.join(bin_dir, "net_echo_c_server"), str(port)])
    return subprocess.Popen([sys.executable, os.path.join(HERE, "echo_server.py"), str(port)])


def measure(bin_dir, name, size, seconds, connections, depth, workers):
    port = free_port()
    server = start(name, bin_dir, port, workers)
    try:
        if not wait_listening(port):
            benchrun.fail(f"{name} did not listen on {port}")
        out = subprocess.run([os.path.join(bin_dir, "net_echo"), "drive", str(port), str(size),
                              str(seconds), str(connections), str(depth)],
                             capture_output=True, text=True, timeout=seconds + 60)
        fields = out.stdout.split()
        if out.returncode != 0 or len(fields) < 4:
            benchrun.fail(f"driver against {name} failed: {out.stdout} {out.stderr}")
        return int(fields[1]) / float(fields[3])
    finally:
        if server.stdin is not None:
            server.stdin.close()
        else:
            server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    options = benchrun.parser(__doc__, runs=None, holds=" and ".join(TOOLS))
    options.add_argument("--seconds", type=float, default=3)
    options.add_argument("--connections", type=int, default=64)
    options.add_argument("--depth", type=int, default=16)
    options.add_argument("--workers", type=int, default=8,
                         help="engine workers; 0 is the engine's default, two per processor")
    args = options.parse_args()
    benchrun.need_tools(args.bin, TOOLS)
    global SCRIPT_PROGRAM
    folder = tempfile.mkdtemp(prefix="net_echo-")
    SCRIPT_PROGRAM = script_program(args.bin, folder)
    servers = ("engine", "script", "c-epoll", "asyncio")
    print(f"{args.connections} connections, {args.depth} messages in flight each, "
          f"{args.seconds:g} s per run, engine workers {args.workers or 'default'}")
    for size in (64, 4096):
        rates = {name: measure(args.bin, name, size, args.seconds, args.connections, args.depth,
                               args.workers)
                 for name in servers}
        print(f"\n{size}-byte messages")
        for name in servers:
            rate = rates[name]
            print(f"  {name:8} {rate:12,.0f} msg/s {rate * size / 1e6:10.1f} MB/s")
        print(f"  engine / c-epoll {rates['engine'] / rates['c-epoll']:.2f}, "
              f"engine / asyncio {rates['engine'] / rates['asyncio']:.2f}, "
              f"script / asyncio {rates['script'] / rates['asyncio']:.2f}")
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
