#!/usr/bin/env python3
"""Times the /_system_ file and console natives against Python 3 doing the same.

write: 4096 writeFile calls of 64 KiB (256 MiB) against os.write; read: 4096
readFile calls of 64 KiB against os.read, on a file of the run's own temporary
folder; console: 10^6 consoleWrite calls of a 13-byte line into a pipe against
sys.stdout.buffer with python3 -u (unbuffered). Each program runs --runs times
and its best time counts: processor time (user + system) of the child, and the
elapsed time beside it. Both sides must report the same byte counts.

    bench/sysio/run.py [--bin build/bin] [--runs 3]
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PROGRAMS = ["write", "read", "console"]


def fail(message):
    print(f"run.py: {message}", file=sys.stderr)
    sys.exit(1)


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, cwd):
    start, wall = cpu_of_children(), time.monotonic()
    result = subprocess.run(command, capture_output=True, cwd=cwd)
    return cpu_of_children() - start, time.monotonic() - wall, result


def best_of(command, runs, cwd):
    best = None
    for _ in range(runs):
        cpu, wall, result = timed(command, cwd)
        if result.returncode != 0:
            fail(f"{command[0]} ended with {result.returncode}: "
                 f"{result.stderr.decode('utf-8', 'replace').strip()}")
        if best is None or cpu < best[0]:
            best = (cpu, wall, result)
    return best


def output_of(name, result):
    if name == "console":
        return len(result.stdout)
    return int(result.stdout.decode().strip())


def build(name, bin_dir, work):
    source = os.path.join(HERE, name + ".tasm")
    image = os.path.join(work, name + ".xb")
    program = os.path.join(work, name)
    for command in ([os.path.join(bin_dir, "tmv-asm"), source, "-o", image],
                    [os.path.join(bin_dir, "tmv-pack"), image, "-o", program, "--runtime",
                     os.path.join(bin_dir, "tmv")]):
        result = subprocess.run(command, capture_output=True)
        if result.returncode != 0:
            fail(f"{' '.join(command)} failed: {result.stderr.decode('utf-8', 'replace')}")
    return program


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--python", default=sys.executable or "python3")
    options = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(prefix="tmv-sysio-") as work:
        for name in PROGRAMS:
            program = build(name, options.bin, work)
            ours = best_of([program], options.runs, work)
            peer = best_of([options.python, "-u", os.path.join(HERE, name + ".py")],
                           options.runs, work)
            a, b = output_of(name, ours[2]), output_of(name, peer[2])
            if a != b:
                fail(f"{name}: ours gave {a}, Python {b}")
            rows.append((name, ours[0], peer[0], ours[1], peer[1]))
    print(f"{'program':<10}{'ours cpu':>10}{'py cpu':>10}{'ratio':>8}"
          f"{'ours wall':>11}{'py wall':>10}{'ratio':>8}")
    for name, oc, pc, ow, pw in rows:
        print(f"{name:<10}{oc:>10.3f}{pc:>10.3f}{oc / pc:>8.2f}{ow:>11.3f}{pw:>10.3f}"
              f"{ow / pw:>8.2f}")


if __name__ == "__main__":
    main()
