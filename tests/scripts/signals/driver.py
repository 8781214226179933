#!/usr/bin/env python3
"""Console signals through /_system_/registrySystemSignalHandler: each program
registers handler objects, sends itself signals through libtmvfaults.so's raise and
waits for the handlers' posts (tmvxPost / tmvxWait in the same library), then ends
with the number of posts. Programs are written and run in a folder of their own.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "support"))
from driver_support import pack_or_exit, report  # noqa: E402

PROGRAM = """
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 4
{steps}
        push long[{settle}]
        push long[200]
        callMethod @tmvxWait, 2
        returnFromMethod
refused:
        push "refused\\n"
        callMethod @write, 1
        assign r0, 90
        returnFromMethod
init:   endInitializer
onSignal:
        growFrame 1
        callMethod @tmvxPost, 0
        push "signal\\n"
        callMethod @write, 1
{throw}
        assign r0, {answer}
        returnFromMethod
.link
write:  nativeStub native[11, 23, 16], "/long@/_system_/consoleWrite#C(/String)"
register:
        nativeStub native[11, 23, 42], "/bool@/_system_/registrySystemSignalHandler#C(/int,/ISystemSignalHandler,/bool)"
.constants
        classcell handlerCell
.end
.class Handler cell=@handlerCell path="/test/Handler" init=@init
        method onSignal "/int@/test/Handler/onSignal(/int)" @onSignal
.end
.library lib "{library}" startup
        function tmvxRaise ret=5 params=4
        function tmvxPost ret=5
        function tmvxWait ret=5 params=8,8
.end
"""

failures = []
labels = 0


def make_handler(slot):
    return ("        newObject @handlerCell\n        assign local[%d], r0\n" % slot)


def registration(code, slot, add, expected):
    global labels
    labels += 1
    return ("        push %d\n        push local[%d]\n        push %s\n"
            "        callMethod @register, 3\n        compare r0, %s\n"
            "        jumpIfNotEqual @refused\n" % (code, slot, "true" if add else "false",
                                                     "true" if expected else "false"))


def raise_and_wait(os_signal, posts):
    return ("        push %d\n        callMethod @tmvxRaise, 1\n"
            "        push long[%d]\n        push long[30000]\n        callMethod @tmvxWait, 2\n"
            % (os_signal, posts))


def run_case(options, label, steps, settle, answer, expected_exit, expected_out, throw=""):
    folder = tempfile.mkdtemp(prefix="tmv-signals-")
    try:
        program = pack_or_exit(options.bin, folder, "program", PROGRAM.format(
            steps="".join(steps), settle=settle, answer=answer, throw=throw,
            library=os.path.abspath(options.library)[:-3]))
        result = subprocess.run([program], capture_output=True, timeout=90, cwd=folder,
                                stdin=subprocess.DEVNULL)
        out = result.stdout.decode("utf-8", "replace")
        if result.returncode != expected_exit:
            failures.append("%s: exit code %d, expected %d\n%s%s" % (
                label, result.returncode, expected_exit, out,
                result.stderr.decode("utf-8", "replace")))
        if callable(expected_out):
            if not expected_out(out):
                failures.append("%s: output %r" % (label, out))
        elif out != expected_out:
            failures.append("%s: output %r, expected %r" % (label, out, expected_out))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--library", required=True)
    options = parser.parse_args()
    sigint, sigterm, sighup = int(signal.SIGINT), int(signal.SIGTERM), int(signal.SIGHUP)

    # Two handlers on list 1, both answering 2: each runs once per event, the
    # program goes on; the same object added twice is refused.
    run_case(options, "SIGINT handled", [
        make_handler(1), make_handler(2),
        registration(1, 1, True, True), registration(1, 2, True, True),
        registration(1, 1, True, False),
        raise_and_wait(sigint, 2), raise_and_wait(sigint, 4),
    ], settle=5, answer=2, expected_exit=4, expected_out="signal\n" * 4)

    # Answer 0: not handled, so SIGINT's default action ends the process.
    run_case(options, "SIGINT not handled", [
        make_handler(1), registration(1, 1, True, True), raise_and_wait(sigint, 1),
    ], settle=2, answer=0, expected_exit=-sigint, expected_out="signal\n")

    # No handler at all: the signal was never caught.
    run_case(options, "SIGINT without handler", [raise_and_wait(sigint, 1)], settle=2,
             answer=2, expected_exit=-sigint, expected_out="")

    # SIGTERM and SIGHUP both reach list 4.
    run_case(options, "SIGTERM and SIGHUP", [
        make_handler(1), registration(4, 1, True, True),
        raise_and_wait(sigterm, 1), raise_and_wait(sighup, 2),
    ], settle=3, answer=2, expected_exit=2, expected_out="signal\n" * 2)

    # Removing the last handler gives the default back; a second removal is false.
    run_case(options, "remove restores default", [
        make_handler(1), registration(1, 1, True, True), registration(1, 1, False, True),
        registration(1, 1, False, False), raise_and_wait(sigint, 1),
    ], settle=2, answer=2, expected_exit=-sigint, expected_out="")

    # Codes outside 1 to 5 are refused.
    run_case(options, "codes outside the lists", [
        make_handler(1), registration(0, 1, True, False), registration(6, 1, True, False),
    ], settle=1, answer=2, expected_exit=0, expected_out="")

    # A null handler is an error of its own.
    run_case(options, "null handler", [
        "        push 1\n        push null\n        push true\n        callMethod @register, 3\n",
    ], settle=1, answer=2, expected_exit=0,
        expected_out=lambda out: "handle is nilptr" in out and "refused" not in out)

    # A handler that throws: the report of the attached thread, exit code 0.
    run_case(options, "throwing handler", [
        make_handler(1), registration(1, 1, True, True), raise_and_wait(sigint, 1),
        "        push long[30000]\n        push long[30000]\n        callMethod @tmvxWait, 2\n",
    ], settle=2, answer=2, expected_exit=0,
        expected_out=lambda out: out.startswith("signal\n") and "DivByZeroException" in out,
        throw="        sub local[0], local[0]\n        div 7, r0\n")

    sys.exit(report(failures))


if __name__ == "__main__":
    main()
