"""What the script benchmarks of bench/*/run.py share.

A runner assembles its .tasm programs with tmv-asm and packs them onto the tmv
runtime with tmv-pack, all three from --bin (nothing is built here), then runs
each program and its peers --runs times. The best processor time (user and
system) of the runs counts, which other work on the machine disturbs far less
than the elapsed time. A runner imports this module with bench/ on sys.path:

    sys.path.insert(0, os.path.dirname(HERE))
    from common import benchrun
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = ("tmv", "tmv-asm", "tmv-pack")
PYTHON = sys.executable or "python3"


def fail(message):
    print(f"run.py: {message}", file=sys.stderr)
    sys.exit(1)


def text(data):
    return data.decode("utf-8", "replace").strip()


def _runs(value):
    runs = int(value)
    if runs < 1:
        raise argparse.ArgumentTypeError(f"{value} is not a whole number of 1 or more")
    return runs


def parser(doc, runs=3, holds="tmv, tmv-asm and tmv-pack"):
    """The options every runner takes, --bin and --runs (none where runs is None);
    a runner adds its own."""
    options = argparse.ArgumentParser(description=" ".join(doc.split("\n\n")[0].split()))
    options.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"),
                         help=f"directory of {holds}")
    if runs is not None:
        options.add_argument("--runs", type=_runs, default=runs,
                             help="runs per program (best counts)")
    return options


def rounds_parser(doc, rounds):
    """parser() and --rounds, the count of a loop that is timed net of the same loop
    run empty (net_ns)."""
    options = parser(doc)
    options.add_argument("--rounds", type=_runs, default=rounds, help="rounds of the loop")
    return options


def peer_parser(doc):
    """The options of a runner of programs against Lua and Python peers."""
    options = parser(doc)
    options.add_argument("--only", default="", help="comma-separated program names")
    options.add_argument("--lua", default="lua5.4")
    options.add_argument("--python", default=PYTHON)
    return options


def need_tools(bin_dir, tools=TOOLS):
    for tool in tools:
        if not os.access(os.path.join(bin_dir, tool), os.X_OK):
            how = "./run.sh or cmake --build" if tool in TOOLS else f"cmake --build --target {tool}"
            fail(f"{tool} is not in {bin_dir}; build first ({how})")


def need_command(command):
    if shutil.which(command) is None:
        fail(f"{command} is missing; tools/deps.sh installs it")


def chosen(only, programs):
    """The programs a comma-separated --only names, all of them when it is empty."""
    names = [n for n in only.split(",") if n] or programs
    for name in names:
        if name not in programs:
            fail(f"unknown program {name!r}; known: {', '.join(programs)}")
    return names


def scratch(bench):
    """A temporary folder for the packed programs of the benchmark named bench."""
    return tempfile.TemporaryDirectory(prefix=f"tmv-{bench}-")


def pack(bin_dir, source, work, name):
    """Assembles source and packs it onto the runtime of bin_dir as work/name."""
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


def pack_text(bin_dir, work, name, source_text):
    """pack() for a program made here: writes it to work/name.tasm first."""
    source = os.path.join(work, name + ".tasm")
    with open(source, "w") as out:
        out.write(source_text)
    return pack(bin_dir, source, work, name)


def script(work, name, source_text):
    """Writes a Python script made here to work/name.py; its path."""
    path = os.path.join(work, name + ".py")
    with open(path, "w") as out:
        out.write(source_text)
    return path


def python_loop(setup, rounds, body):
    """A Python script: the setup lines, then a function that runs body (lines
    indented by eight) in a loop of rounds, and its call."""
    return "%s\ndef main():\n    for _ in range(%d):\n%s\nmain()\n" % (setup, rounds, body)


class Timing(NamedTuple):
    cpu: float  # processor seconds, user and system
    wall: float  # elapsed seconds of the same run
    result: subprocess.CompletedProcess


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, cwd=None):
    start, wall = cpu_of_children(), time.monotonic()
    result = subprocess.run(command, capture_output=True, cwd=cwd)
    return Timing(cpu_of_children() - start, time.monotonic() - wall, result)


def best_of(command, runs, cwd=None, check=False):
    """The run of command, of runs, that took the least processor time. With check, a
    run that ends other than with 0 ends the runner."""
    best = None
    for _ in range(runs):
        run = timed(command, cwd)
        if check and run.result.returncode != 0:
            fail(f"{command[0]} ended with {run.result.returncode}: "
                 f"{text(run.result.stderr)[-500:]}")
        if best is None or run.cpu < best.cpu:
            best = run
    return best


def loop_cpu(options, work, name, sources, python=False):
    """The best processor seconds, of options.runs, of each of sources: program texts
    packed onto the runtime of options.bin, or with python scripts run by this
    Python, written as work/name_0, name_1 ... A run that fails ends the runner."""
    times = []
    for i, source in enumerate(sources):
        file = "%s_%d" % (name, i)
        if python:
            command = [PYTHON, script(work, file, source)]
        else:
            command = [pack_text(options.bin, work, file, source)]
        times.append(best_of(command, options.runs, check=True).cpu)
    return times


def net_ns(full, empty, rounds):
    """Nanoseconds a round of a loop of rounds costs, from the processor seconds of
    the loop with its body (full) and of the same loop run empty."""
    return (full - empty) / rounds * 1e9


def medians(bin_dir, name, runs, env=None):
    """Runs the Google Benchmark binary name of bin_dir with runs repetitions; the rows
    of its medians (the rows of its runs where runs is 1, which has no aggregates).
    A failed run ends the runner."""
    result = subprocess.run([os.path.join(bin_dir, name), "--benchmark_format=json",
                             "--benchmark_repetitions=%d" % runs,
                             "--benchmark_report_aggregates_only=true"],
                            capture_output=True, env=env)
    if result.returncode != 0:
        fail(result.stderr.decode("utf-8", "replace")[-800:])
    return [row for row in json.loads(result.stdout)["benchmarks"]
            if row.get("aggregate_name", "median") == "median"]


def printed(timing):
    return text(timing.result.stdout)


def number_of(name, command, result):
    """The number a run of command printed; a failed run or other text ends the runner."""
    if result.returncode != 0:
        fail(f"{name}: {command[0]} ended with {result.returncode}: {text(result.stderr)}")
    value = text(result.stdout)
    try:
        return int(value)
    except ValueError:
        fail(f"{name}: {command[0]} printed {value!r}, not a number")


class PeerTimes(NamedTuple):
    ours: float
    lua: float
    python: float
    check: str  # "ok", or how the results differ


def against_peers(here, name, program, options, by_exit):
    """Times program and its peers here/name.lua and here/name.py, best of options.runs.
    The peers print their result and must agree; program must match it, by_exit with
    its exit code (the low eight bits of the result), else by the number it prints.
    On a mismatch the program's error output goes to stderr."""
    ours = best_of([program], options.runs)
    ours_value = None if by_exit else number_of(name, [program], ours.result)
    lua_cmd = [options.lua, os.path.join(here, name + ".lua")]
    py_cmd = [options.python, os.path.join(here, name + ".py")]
    lua = best_of(lua_cmd, options.runs)
    py = best_of(py_cmd, options.runs)
    lua_value = number_of(name, lua_cmd, lua.result)
    py_value = number_of(name, py_cmd, py.result)
    check = "ok"
    if lua_value != py_value:
        check = f"Lua {lua_value} but Python {py_value}"
    elif by_exit and ours.result.returncode != lua_value & 0xFF:
        check = f"exit {ours.result.returncode}, expected {lua_value & 0xFF} ({lua_value})"
    elif not by_exit and ours_value != lua_value:
        check = f"printed {ours_value}, expected {lua_value}"
    if check != "ok":
        sys.stderr.write(ours.result.stderr.decode("utf-8", "replace"))
    return PeerTimes(ours.cpu, lua.cpu, py.cpu, check)


def compare(here, programs, doc, by_exit):
    """The whole runner of here's programs against their Lua and Python peers (see
    against_peers): a line a program as it ends, then a table of the times and of the
    ratios ours/Lua and ours/Python. Returns the runner's exit code."""
    options = peer_parser(doc).parse_args()
    need_tools(options.bin)
    need_command(options.lua)
    names = chosen(options.only, programs)
    rows = []
    with scratch(os.path.basename(here)) as work:
        for name in names:
            program = pack(options.bin, os.path.join(here, name + ".tasm"), work, name)
            row = against_peers(here, name, program, options, by_exit)
            rows.append((name, row))
            print(f"{name}: ours {row.ours:.3f} s, Lua {row.lua:.3f} s, "
                  f"Python {row.python:.3f} s ({row.check})", flush=True)

    width = max(8, max(len(name) for name in programs) + 1)
    print()
    print("processor seconds, best of", options.runs)
    print(f"{'program':<{width}} {'ours s':>8} {'Lua s':>8} {'Python s':>9} "
          f"{'ours/Lua':>9} {'ours/Py':>8}  result")
    for name, row in rows:
        print(f"{name:<{width}} {row.ours:>8.3f} {row.lua:>8.3f} {row.python:>9.3f} "
              f"{row.ours / row.lua:>9.2f} {row.ours / row.python:>8.2f}  {row.check}")
    return 1 if any(row.check != "ok" for _, row in rows) else 0


def staged(options, bench, stages, tasm, python):
    """Packs tasm(stage) and writes python(stage) as a script for every stage of
    range(stages), and times both, the script with this Python. Stage 0 only builds
    the input, so later stages count net of it (net_table). Returns the Timings of
    ours and of Python's, by stage; a run that fails ends the runner."""
    need_tools(options.bin)
    ours, theirs = [], []
    with scratch(bench) as work:
        for stage in range(stages):
            name = "%s%d" % (bench, stage)
            program = pack_text(options.bin, work, name, tasm(stage))
            peer = script(work, name, python(stage))
            ours.append(best_of([program], options.runs, check=True))
            theirs.append(best_of([PYTHON, peer], options.runs, check=True))
    return ours, theirs


def net_table(ours, theirs, rows):
    """Prints, for every (stage, label) of rows, the processor seconds of the stage
    less those of stage 0, ours and Python's, and their ratio."""
    print("%-22s %10s %12s %7s" % ("", "tmv s", "Python s", "ratio"))
    for stage, label in rows:
        a = ours[stage].cpu - ours[0].cpu
        b = theirs[stage].cpu - theirs[0].cpu
        print("%-22s %10.3f %12.3f %7.2f" % (label, a, b, a / b if b > 0 else float("nan")))


# The link stubs of the String and console natives that made programs use to
# build their input and write a number; a program adds its own after them.
STRING_STUBS = """.link
plus: nativeStub native[9, 14, 21], "/String@/String/+(/String)"
plusInt: nativeStub native[9, 14, 15], "/String@/String/+(/int)"
length: nativeStub native[9, 14, 7], "/int@/String/length()"
write: nativeStub native[11, 23, 16], "/long@/_system_/consoleWrite#C(/String)"
"""


def tasm_doubled(piece, copies_log2):
    """The start of a made program: main (a frame of 8 locals) sets local[1] to piece
    repeated 2^copies_log2 times by doubling, then goes on at the label built."""
    return ["        callProgramEntry @main", "        endOfCode", ".code",
            "main:   growFrame 8",
            '        assign local[1], "%s"' % piece.replace('"', '\\"'),
            "        assign local[2], 0",
            "        countedLoop local[2], %d, loop[2], local[2], loop[1], @built, @ret"
            % copies_log2,
            "        enterObject local[1]", "        push local[1]",
            "        callMethod @plus, 1", "        leaveObject", "        assign local[1], r0",
            "        blockContinue", "        blockBreak", "        blockLoopEnd",
            "        blockReturn",
            "built:"]


def tasm_write_number(local):
    """The end of a made program: writes the int in local and a line break, and
    returns 0 from main (the label ret)."""
    return ['        enterObject ""', "        push %s" % local,
            "        callMethod @plusInt, 1", "        leaveObject", "        enterObject r0",
            '        push "\\n"', "        callMethod @plus, 1", "        leaveObject",
            "        push r0", "        callMethod @write, 1", "        assign r0, 0",
            "ret:    returnFromMethod"]


def tasm_write_length(local):
    """tasm_write_number() of the length of the String in local (by way of local[5])."""
    return ["        enterObject %s" % local, "        callMethod @length, 0",
            "        leaveObject", "        assign local[5], r0"] + tasm_write_number("local[5]")


def tasm_text(lines, stubs):
    """The source of a made program: its lines, then STRING_STUBS and its own stubs."""
    return "\n".join(lines) + "\n" + STRING_STUBS + stubs
