#!/usr/bin/env python3
"""Times the container natives in scripts against Lua 5.4 and Python 3.

Each program NAME has NAME.tasm, NAME.lua and NAME.py here, and NAME_base.tasm,
the same loops with /Vector/size in place of every container native, so that the
container share of a run (its time minus its baseline's) can be set against the
peers' whole programs. The packed program ends with the low bits of its result
as its exit code, which must match the peers' printed result. The best of
--runs processor times counts, as in bench/interp/run.py.

    bench/containers/run.py [--bin build/bin] [--runs 3] [--only vector,map]
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PROGRAMS = ["vector", "list", "map", "strmap"]


def fail(message):
    print(f"run.py: {message}", file=sys.stderr)
    sys.exit(1)


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command):
    start = cpu_of_children()
    result = subprocess.run(command, capture_output=True)
    return cpu_of_children() - start, result


def best_of(command, runs):
    best, last = None, None
    for _ in range(runs):
        seconds, last = timed(command)
        best = seconds if best is None else min(best, seconds)
    return best, last


def peer_result(name, command, result):
    if result.returncode != 0:
        fail(f"{name}: {command[0]} ended with {result.returncode}: "
             f"{result.stderr.decode('utf-8', 'replace').strip()}")
    text = result.stdout.decode("utf-8", "replace").strip()
    try:
        return int(text)
    except ValueError:
        fail(f"{name}: {command[0]} printed {text!r}, not a number")


def build(name, bin_dir, work):
    source = os.path.join(HERE, name + ".tasm")
    image = os.path.join(work, name + ".xb")
    program = os.path.join(work, name)
    for command in (
        [os.path.join(bin_dir, "tmv-asm"), source, "-o", image],
        [os.path.join(bin_dir, "tmv-pack"), image, "-o", program, "--runtime",
         os.path.join(bin_dir, "tmv")],
    ):
        result = subprocess.run(command, capture_output=True)
        if result.returncode != 0:
            fail(f"{name}: {' '.join(command)} failed:\n"
                 f"{(result.stdout + result.stderr).decode('utf-8', 'replace')}")
    return program


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"),
                        help="directory of tmv, tmv-asm and tmv-pack")
    parser.add_argument("--runs", type=int, default=3, help="runs per program (best counts)")
    parser.add_argument("--only", default="", help="comma-separated program names")
    parser.add_argument("--lua", default="lua5.4")
    parser.add_argument("--python", default=sys.executable or "python3")
    options = parser.parse_args()

    for tool in ("tmv", "tmv-asm", "tmv-pack"):
        if not os.access(os.path.join(options.bin, tool), os.X_OK):
            fail(f"{tool} is not in {options.bin}; build first (./run.sh or cmake --build)")
    if shutil.which(options.lua) is None:
        fail(f"{options.lua} is missing; tools/deps.sh installs it")
    names = [n for n in options.only.split(",") if n] or PROGRAMS
    for name in names:
        if name not in PROGRAMS:
            fail(f"unknown program {name!r}; known: {', '.join(PROGRAMS)}")

    rows = []
    failed = False
    with tempfile.TemporaryDirectory(prefix="tmv-containers-") as work:
        for name in names:
            program = build(name, options.bin, work)
            baseline = build(name + "_base", options.bin, work)
            lua_cmd = [options.lua, os.path.join(HERE, name + ".lua")]
            py_cmd = [options.python, os.path.join(HERE, name + ".py")]
            ours, ours_run = best_of([program], options.runs)
            base, _ = best_of([baseline], options.runs)
            lua, lua_run = best_of(lua_cmd, options.runs)
            py, py_run = best_of(py_cmd, options.runs)
            lua_value = peer_result(name, lua_cmd, lua_run)
            py_value = peer_result(name, py_cmd, py_run)
            check = "ok"
            if lua_value != py_value:
                check = f"Lua {lua_value} but Python {py_value}"
            elif ours_run.returncode != lua_value & 0xFF:
                check = f"exit {ours_run.returncode}, expected {lua_value & 0xFF} ({lua_value})"
            if check != "ok":
                failed = True
                sys.stderr.write(ours_run.stderr.decode("utf-8", "replace"))
            share = max(ours - base, 0.0)
            rows.append((name, ours, base, share, lua, py, check))
            print(f"{name}: ours {ours:.3f} s (baseline {base:.3f} s), Lua {lua:.3f} s, "
                  f"Python {py:.3f} s ({check})", flush=True)

    print()
    print("processor seconds, best of", options.runs, "; share = ours - baseline")
    print(f"{'program':<8} {'ours s':>8} {'base s':>8} {'share s':>8} {'Lua s':>8} "
          f"{'Python s':>9} {'share/Lua':>10} {'share/Py':>9}  result")
    for name, ours, base, share, lua, py, check in rows:
        print(f"{name:<8} {ours:>8.3f} {base:>8.3f} {share:>8.3f} {lua:>8.3f} {py:>9.3f} "
              f"{share / lua:>10.2f} {share / py:>9.2f}  {check}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
