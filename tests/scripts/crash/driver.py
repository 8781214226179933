#!/usr/bin/env python3
"""Native faults through foreign calls into libtmvfaults.so: each program is written,
assembled and packed in a folder of its own, so that its crash file lands there.

On a script thread a fault writes the crash file beside the program and becomes the
unhandled report ("Native System Exception:0xC0000005 at " and the address as %p
writes it), given to the crash handler and standard output, exit code 0. On a thread
the library starts, the fault's line, the closing line and exit code 1.
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "support"))
from driver_support import pack_or_exit, report  # noqa: E402

CLOSING = "TIBO Will Exit, Caused by Unhandled Exception"

PROGRAM = """
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 2
        newObject @handlerCell
        assign local[1], r0
        push local[1]
        callMethod @registerCrash, 1
        compare r0, true
        jumpIfNotEqual @refused
        push local[1]
        callMethod @registerCrash, 1
        compare r0, false
        jumpIfNotEqual @refused
        push "registered\\n"
        callMethod @write, 1
        {call}
        push "not reached\\n"
        callMethod @write, 1
        assign r0, 3
        returnFromMethod
refused:
        assign r0, 90
        returnFromMethod
init:   endInitializer
onCrash:
        growFrame 1
        push "handler got:\\n"
        callMethod @write, 1
        push local[0]
        callMethod @write, 1
        returnFromMethod
.link
write:  nativeStub native[11, 23, 16], "/long@/_system_/consoleWrite#C(/String)"
registerCrash:
        nativeStub native[11, 23, 37], "/bool@/_system_/registryCrashHandler#C(/ICrashHandler)"
.constants
        classcell handlerCell
.end
.class Handler cell=@handlerCell path="/test/Handler" init=@init
        method onCrash "/void@/test/Handler/onCrash(/String)" @onCrash
.end
.library lib "{library}" startup
        function tmvxWriteNull ret=5
        function tmvxRecurse ret=5 params=8
        function tmvxWriteNullOnThread ret=5
        function tmvxDivideOnThread ret=5
.end
"""

# The sanitizers' own fault handling would take the faults first.
QUIET_SANITIZERS = {
    "ASAN_OPTIONS": "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                    "detect_leaks=0:use_sigaltstack=0",
    "TSAN_OPTIONS": "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0",
    "UBSAN_OPTIONS": "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0",
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def build(options, folder, call):
    return pack_or_exit(options.bin, folder, "program", PROGRAM.format(
        call=call, library=os.path.abspath(options.library)[:-3]))


def run(program):
    env = dict(os.environ)
    env.update(QUIET_SANITIZERS)
    before = int(time.time() * 1000)
    result = subprocess.run([program], capture_output=True, timeout=60, env=env,
                            cwd=os.path.dirname(program))
    after = int(time.time() * 1000)
    return result, before, after


def crash_files(folder):
    return [name for name in os.listdir(folder) if name.startswith("minidump-")]


def check_crash_file(label, folder, before, after, code, address):
    names = crash_files(folder)
    if not check(len(names) == 1, "%s: crash files %r, expected one" % (label, names)):
        return
    name = names[0]
    match = re.fullmatch(r"minidump-([0-9a-f]+)\.dmp", name)
    if not check(match is not None, "%s: crash file name %r" % (label, name)):
        return
    millis = int(match.group(1), 16)
    check(match.group(1) == "%x" % millis and before <= millis <= after,
          "%s: crash file time %s outside %d..%d" % (label, match.group(1), before, after))
    path = os.path.join(folder, name)
    check(stat.S_IMODE(os.lstat(path).st_mode) == 0o600,
          "%s: crash file mode %o" % (label, stat.S_IMODE(os.lstat(path).st_mode)))
    text = open(path, encoding="utf-8", errors="replace").read()
    for key, value in (("code", "%08x" % code), ("address", "%016x" % address)):
        check(re.search(r"^%s %s$" % (key, value), text, re.M) is not None,
              "%s: crash file lacks '%s %s'" % (label, key, value))
    check(re.search(r"^rip %016x$" % address, text, re.M) is not None,
          "%s: crash file registers lack rip %016x" % (label, address))
    check(re.search(r"^thread [0-9]+$", text, re.M) is not None,
          "%s: crash file lacks the thread id" % label)
    sections = ["registers", "backtrace", "memory map"]
    check(all(re.search("^%s$" % s, text, re.M) for s in sections),
          "%s: crash file lacks a section of %r" % (label, sections))
    # The faulting instruction lies in an executable mapping of the fault library.
    mapped = False
    library = os.path.basename(os.path.realpath(OPTIONS.library))
    for line in text.split("memory map\n", 1)[-1].splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[-1].endswith(library) and "x" in fields[1]:
            low, high = (int(v, 16) for v in fields[0].split("-"))
            mapped = mapped or low <= address < high
    check(mapped, "%s: address %x is not in the library's code" % (label, address))


def script_thread_case(options, label, call, code, same_address):
    folder = tempfile.mkdtemp(prefix="tmv-crash-")
    try:
        program = build(options, folder, call)
        result, before, after = run(program)
        out = result.stdout.decode("utf-8", "replace")
        check(result.returncode == 0, "%s: exit code %d, expected 0\n%s%s" %
              (label, result.returncode, out, result.stderr.decode("utf-8", "replace")))
        check(out.startswith("registered\nhandler got:\n"), "%s: output %r" % (label, out))
        check("not reached" not in out, "%s: the program went on after the fault" % label)
        found = re.findall(r"Native System Exception:0x([0-9A-F]{8}) at ([0-9A-Fa-f]{16})\b", out)
        if not check(len(found) == 2, "%s: message lines %r in %r" % (label, found, out)):
            return
        check(found[0] == found[1], "%s: handler and output differ: %r" % (label, found))
        check(found[0][0] == "%08X" % code, "%s: code %s, expected %08X" %
              (label, found[0][0], code))
        address = int(found[0][1], 16)
        if same_address:
            check_crash_file(label, folder, before, after, code, address)
        else:
            check(len(crash_files(folder)) == 1, "%s: no crash file" % label)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def other_thread_case(options, label, call, first):
    folder = tempfile.mkdtemp(prefix="tmv-crash-")
    try:
        program = build(options, folder, call)
        result, before, after = run(program)
        out = result.stdout.decode("utf-8", "replace").splitlines()
        err = result.stderr.decode("utf-8", "replace")
        check(result.returncode == 1, "%s: exit code %d, expected 1" % (label, result.returncode))
        if check(len(out) == 3 and out[0] == "registered", "%s: output %r" % (label, out)):
            match = re.fullmatch(re.escape(first) + r"([0-9a-f]+)", out[1])
            check(match is not None and not match.group(1).startswith("0"),
                  "%s: fault line %r" % (label, out[1]))
            check(out[2] == CLOSING, "%s: closing line %r" % (label, out[2]))
            if match is not None and label == "thread access violation":
                check_crash_file(label, folder, before, after, 0xC0000005,
                                 int(match.group(1), 16))
        check(CLOSING in err, "%s: standard error %r lacks the closing text" % (label, err))
        check("handler got" not in "\n".join(out), "%s: a crash handler ran" % label)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--library", required=True)
    OPTIONS = parser.parse_args()
    script_thread_case(OPTIONS, "main access violation", "callMethod @tmvxWriteNull, 0",
                       0xC0000005, True)
    script_thread_case(OPTIONS, "main stack overflow",
                       "push long[0]\n        callMethod @tmvxRecurse, 1", 0xC00000FD, False)
    other_thread_case(OPTIONS, "thread access violation", "callMethod @tmvxWriteNullOnThread, 0",
                      "Exception IllegalArgumentException at 0x")
    other_thread_case(OPTIONS, "thread divide by zero", "callMethod @tmvxDivideOnThread, 0",
                      "Exception DivByZeroException at 0x")
    sys.exit(report(failures))


if __name__ == "__main__":
    main()
