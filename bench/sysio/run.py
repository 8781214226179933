#!/usr/bin/env python3
"""Times the /_system_ file and console natives against Python 3 doing the same.

write: 4096 writeFile calls of 64 KiB (256 MiB) against os.write; read: 4096
readFile calls of 64 KiB against os.read, on a file of the run's own temporary
folder; console: 10^6 consoleWrite calls of a 13-byte line into a pipe against
sys.stdout.buffer with python3 -u (unbuffered); spawn: 1000 starts and waits of
/bin/true through /Process against subprocess.run; pipe: 4096 writePipe calls of
64 KiB from one runtime process to another over a named pipe against two Python
processes over the same kind of AF_UNIX socket (both processes' time counted,
from the client's start). Each program runs --runs times and its best time
counts: processor time (user + system) of the children, and the elapsed time
beside it. Both sides must report the same byte counts.

    bench/sysio/run.py [--bin build/bin] [--runs 3]
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from common import benchrun  # noqa: E402

PROGRAMS = ["write", "read", "console", "spawn"]


def output_of(name, timing):
    if name == "console":
        return len(timing.result.stdout)
    return int(benchrun.printed(timing))


def pair_once(server, client, work):
    """One run of a server and a client command over the pipe folder of work: the
    processor time of both, the elapsed time from the client's start, both outputs."""
    env = dict(os.environ, XDG_RUNTIME_DIR=work)
    socket_path = os.path.join(work, "qopipe", "sysio-bench")
    if os.path.exists(socket_path):
        os.unlink(socket_path)
    before = benchrun.cpu_of_children()
    serving = subprocess.Popen(server, stdout=subprocess.PIPE, env=env, cwd=work)
    deadline = time.monotonic() + 20
    while not os.path.exists(socket_path):
        if time.monotonic() > deadline or serving.poll() is not None:
            serving.kill()
            benchrun.fail(f"{server[0]} did not make its pipe")
        time.sleep(0.005)
    start = time.monotonic()
    sent = subprocess.run(client, capture_output=True, env=env, cwd=work, timeout=300)
    received, _ = serving.communicate(timeout=300)
    wall = time.monotonic() - start
    if sent.returncode != 0 or serving.returncode != 0:
        benchrun.fail(f"pipe: {client[0]} ended with {sent.returncode}, "
                      f"{server[0]} with {serving.returncode}")
    return benchrun.cpu_of_children() - before, wall, int(sent.stdout), int(received)


def best_pair(server, client, work, runs):
    best = None
    for _ in range(runs):
        run = pair_once(server, client, work)
        if run[2] != run[3]:
            benchrun.fail(f"pipe: {run[2]} bytes sent, {run[3]} received")
        if best is None or run[0] < best[0]:
            best = run
    return best


def main():
    parser = benchrun.parser(__doc__)
    parser.add_argument("--python", default=benchrun.PYTHON)
    options = parser.parse_args()
    benchrun.need_tools(options.bin)
    rows = []
    with benchrun.scratch("sysio") as work:
        for name in PROGRAMS:
            program = benchrun.pack(options.bin, os.path.join(HERE, name + ".tasm"), work, name)
            ours = benchrun.best_of([program], options.runs, cwd=work, check=True)
            peer = benchrun.best_of([options.python, "-u", os.path.join(HERE, name + ".py")],
                                    options.runs, cwd=work, check=True)
            a, b = output_of(name, ours), output_of(name, peer)
            if a != b:
                benchrun.fail(f"{name}: ours gave {a}, Python {b}")
            rows.append((name, ours.cpu, peer.cpu, ours.wall, peer.wall))
        ends = [benchrun.pack(options.bin, os.path.join(HERE, f"pipe_{end}.tasm"), work,
                              f"pipe_{end}") for end in ("server", "client")]
        ours = best_pair([ends[0]], [ends[1]], work, options.runs)
        peer = best_pair([options.python, os.path.join(HERE, "pipe_server.py")],
                         [options.python, os.path.join(HERE, "pipe_client.py")], work,
                         options.runs)
        if ours[2] != peer[2]:
            benchrun.fail(f"pipe: ours moved {ours[2]}, Python {peer[2]}")
        rows.append(("pipe", ours[0], peer[0], ours[1], peer[1]))
    print(f"{'program':<10}{'ours cpu':>10}{'py cpu':>10}{'ratio':>8}"
          f"{'ours wall':>11}{'py wall':>10}{'ratio':>8}")
    for name, oc, pc, ow, pw in rows:
        print(f"{name:<10}{oc:>10.3f}{pc:>10.3f}{oc / pc:>8.2f}{ow:>11.3f}{pw:>10.3f}"
              f"{ow / pw:>8.2f}")


if __name__ == "__main__":
    main()
