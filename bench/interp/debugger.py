"""The interpreter's programs with a debugger connected and no breakpoint set,
beside the plain run and Lua 5.4 under a line hook (run.py --debugger).

The debugger is the test client (tests/support/debug_client.py) on a pipe pair:
it shakes hands, answers the start event with go and then only reads. The
runtime's processor time is taken from its own rusage; the target is at most
1.25 times the plain run.
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "support"))
import debug_client as dc  # noqa: E402

from common import benchrun  # noqa: E402

LUA_LINE_HOOK = "debug.sethook(function() end, 'l')"


def cpu_of(pid):
    _, status, usage = os.wait4(pid, 0)
    return usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def plain_run(program):
    process = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cpu_of(process.pid)


def debugged_run(program, folder, number):
    env = dict(os.environ)
    env["XDG_RUNTIME_DIR"] = folder
    pair = dc.PipePair(env, number)
    process = subprocess.Popen([program, "-xdbg:%d" % number], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conn = pair.accept()
    conn.handshake()
    conn.expect(24)
    conn.send(24)
    pair.remove()

    # Keeps reading what the agent sends, as a debugger would.
    def drain():
        while not conn.closed:
            conn._fill(time.monotonic() + 1.0)
            conn.buffer = b""

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    result = cpu_of(process.pid)
    conn.close()
    return result


def lua_hooked(lua, script):
    process = subprocess.Popen([lua, "-e", LUA_LINE_HOOK, script], stdout=subprocess.DEVNULL)
    return cpu_of(process.pid)


def best(run, runs):
    times = [run() for _ in range(runs)]
    codes = {code for _, code in times}
    return min(cpu for cpu, _ in times), codes


def main(argv, programs, doc):
    options = benchrun.peer_parser(doc).parse_args(argv)
    benchrun.need_tools(options.bin)
    names = benchrun.chosen(options.only, programs)
    rows = []
    with tempfile.TemporaryDirectory(prefix="tmv-interp-debugger-") as work:
        for i, name in enumerate(names):
            program = benchrun.pack(options.bin, os.path.join(HERE, name + ".tasm"), work, name)
            plain, plain_codes = best(lambda: plain_run(program), options.runs)
            debugged, debugged_codes = best(lambda: debugged_run(program, work, 4000 + i),
                                            options.runs)
            lua, _ = best(lambda: lua_hooked(options.lua, os.path.join(HERE, name + ".lua")),
                          options.runs)
            check = "ok" if plain_codes == debugged_codes and len(plain_codes) == 1 else \
                "exit codes %s and %s" % (sorted(plain_codes), sorted(debugged_codes))
            rows.append((name, plain, debugged, lua, check))
            print("%s: plain %.3f s, debugger %.3f s, Lua hooked %.3f s (%s)"
                  % (name, plain, debugged, lua, check), flush=True)
    print()
    print("processor seconds, best of", options.runs)
    print("%-8s %9s %10s %11s %10s %10s  result" % ("program", "plain s", "debugger s",
                                                     "Lua hook s", "dbg/plain", "dbg/Lua"))
    for name, plain, debugged, lua, check in rows:
        print("%-8s %9.3f %10.3f %11.3f %10.2f %10.2f  %s"
              % (name, plain, debugged, lua, debugged / plain, debugged / lua, check))
    return 1 if any(row[4] != "ok" for row in rows) else 0
