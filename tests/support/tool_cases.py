#!/usr/bin/env python3
"""Runs tmv-asm and tmv-pack on the outputs and inputs that must not be harmed or
taken for what they are not: FIFOs, symbolic links, directories, text files, folders
that do not exist and paths under a regular file. Everything happens in a temporary
folder of the test's own, which is removed at the end.

    tool_cases.py --bin DIR --source ROOT
        DIR holds tmv, tmv-asm and tmv-pack; ROOT is the source tree, whose
        tools/asm/README.md must show each examples/guide_*.tasm whole
"""

import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

TIMEOUT = 30.0

PROGRAM = """\
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        assign r0, 42
        returnFromMethod
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Tools:
    def __init__(self, bin_dir, source_root, work):
        self.bin = bin_dir
        self.source_root = source_root
        self.work = work
        self.source = self.path("program.tasm")
        with open(self.source, "w", encoding="utf-8") as out:
            out.write(PROGRAM)
        self.image = self.path("program.xb")
        result = self.asm(self.source, "-o", self.image)
        check(result.returncode == 0, f"tmv-asm of the sample program failed: {result.stderr}")
        with open(self.image, "rb") as source:
            self.image_bytes = source.read()
        self.program = self.path("program")
        result = self.pack(self.image, "-o", self.program)
        check(result.returncode == 0, f"tmv-pack of the sample image failed: {result.stderr}")
        with open(self.program, "rb") as source:
            self.program_bytes = source.read()
        # An objcopy that only leaves a mark, first on PATH for the cases that must be
        # refused before objcopy runs.
        self.fake_bin = self.path("fake-bin")
        os.mkdir(self.fake_bin)
        self.objcopy_mark = self.path("objcopy-ran")
        fake = os.path.join(self.fake_bin, "objcopy")
        with open(fake, "w", encoding="utf-8") as out:
            out.write(f"#!/bin/sh\ntouch '{self.objcopy_mark}'\nexit 1\n")
        os.chmod(fake, 0o755)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def run(self, tool, args, env=None):
        return subprocess.run([os.path.join(self.bin, tool)] + list(args), capture_output=True,
                              text=True, timeout=TIMEOUT, env=env)

    def asm(self, *args):
        return self.run("tmv-asm", args)

    def pack(self, *args, fake_objcopy=False):
        env = None
        if fake_objcopy:
            env = dict(os.environ, PATH=self.fake_bin + os.pathsep + os.environ.get("PATH", ""))
        return self.run("tmv-pack", list(args) + ["--runtime", os.path.join(self.bin, "tmv")],
                        env=env)


def read_fifo(path, received):
    """Reads everything written to the FIFO at path into received (a list)."""
    with open(path, "rb") as fifo:
        received.append(fifo.read())


def write_to_fifo(tools, fifo, command):
    """Runs command (a callable) while a reader takes what it writes to fifo."""
    received = []
    reader = threading.Thread(target=read_fifo, args=(fifo, received), daemon=True)
    reader.start()
    result = command()
    reader.join(TIMEOUT)
    if reader.is_alive():
        # The tool never opened the FIFO: open its writing end so the reader ends.
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        reader.join(TIMEOUT)
    return result, received[0] if received else None


def temporaries_left(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


def fresh_folder(tools, name):
    folder = tools.path(name)
    os.mkdir(folder)
    return folder


# Each case takes the tools and raises Failure with what went wrong.

def asm_to_fifo(tools):
    folder = fresh_folder(tools, "asm-fifo")
    fifo = os.path.join(folder, "image.fifo")
    os.mkfifo(fifo)
    result, received = write_to_fifo(tools, fifo, lambda: tools.asm(tools.source, "-o", fifo))
    check(result.returncode == 0, f"tmv-asm ended with {result.returncode}: {result.stderr}")
    check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO was replaced")
    check(received == tools.image_bytes, "the reader did not receive the image")
    check(not temporaries_left(folder), "a temporary file was left beside the FIFO")


def asm_through_link(tools):
    folder = fresh_folder(tools, "asm-link")
    target = os.path.join(folder, "target.xb")
    with open(target, "wb") as out:
        out.write(b"old contents")
    link = os.path.join(folder, "link.xb")
    os.symlink("target.xb", link)
    dangling = os.path.join(folder, "dangling.xb")
    os.symlink("new.xb", dangling)
    for name in (link, dangling):
        result = tools.asm(tools.source, "-o", name)
        check(result.returncode == 0, f"tmv-asm -o {name} ended with {result.returncode}")
        check(os.path.islink(name), f"{name} is no longer a symbolic link")
    for name in (target, os.path.join(folder, "new.xb")):
        with open(name, "rb") as source:
            check(source.read() == tools.image_bytes, f"{name} does not hold the image")
    check(not temporaries_left(folder), "a temporary file was left behind")


def asm_error_keeps_old_image(tools):
    folder = fresh_folder(tools, "asm-keep")
    source = os.path.join(folder, "broken.tasm")
    with open(source, "w", encoding="utf-8") as out:
        out.write(".code\nfrobnicate r0\n")
    image = os.path.join(folder, "image.xb")
    with open(image, "wb") as out:
        out.write(b"old image")
    result = tools.asm(source, "-o", image)
    check(result.returncode == 1, f"tmv-asm ended with {result.returncode}, expected 1")
    check("broken.tasm:2:" in result.stderr, f"no FILE:LINE error: {result.stderr!r}")
    with open(image, "rb") as kept:
        check(kept.read() == b"old image", "the old image was changed by a failed run")
    check(not temporaries_left(folder), "a temporary file was left behind")


def refusal(tool, args_of, reason, fake_objcopy=False):
    """A case where the tool must end with 1 and a message holding reason; args_of
    makes the arguments from the tools and a fresh folder."""
    def case(tools):
        folder = fresh_folder(tools, f"{tool}-{len(os.listdir(tools.work))}")
        args, output = args_of(tools, folder)
        if tool == "tmv-asm":
            result = tools.asm(*args)
        else:
            result = tools.pack(*args, fake_objcopy=fake_objcopy)
        check(result.returncode == 1, f"ended with {result.returncode}, expected 1")
        check(reason in result.stderr, f"standard error {result.stderr!r} lacks {reason!r}")
        check(result.stderr.count("\n") == 1, f"not one line: {result.stderr!r}")
        if output is not None:
            check(not os.path.lexists(output), f"{output} was written")
        check(not os.path.exists(tools.objcopy_mark), "objcopy ran before the refusal")
        check(not temporaries_left(folder), "a temporary file was left behind")
    return case


def text_file(tools, folder):
    text = os.path.join(folder, "notes.txt")
    with open(text, "w", encoding="utf-8") as out:
        out.write("not an image\n")
    return text


def empty_file(tools, folder):
    empty = os.path.join(folder, "empty.xb")
    open(empty, "wb").close()
    return empty


def regular_file(tools, folder):
    plain = os.path.join(folder, "plain")
    open(plain, "wb").close()
    return plain


def pack_to_fifo(tools):
    folder = fresh_folder(tools, "pack-fifo")
    fifo = os.path.join(folder, "program.fifo")
    os.mkfifo(fifo, 0o644)
    result, received = write_to_fifo(tools, fifo, lambda: tools.pack(tools.image, "-o", fifo))
    check(result.returncode == 0, f"tmv-pack ended with {result.returncode}: {result.stderr}")
    mode = os.lstat(fifo).st_mode
    check(stat.S_ISFIFO(mode), "the FIFO was replaced")
    check(stat.S_IMODE(mode) == 0o644, f"the FIFO's mode became {stat.S_IMODE(mode):o}")
    check(received == tools.program_bytes, "the reader did not receive the program")


def pack_through_link(tools):
    folder = fresh_folder(tools, "pack-link")
    target = os.path.join(folder, "target")
    link = os.path.join(folder, "link")
    os.symlink("target", link)
    result = tools.pack(tools.image, "-o", link)
    check(result.returncode == 0, f"tmv-pack ended with {result.returncode}: {result.stderr}")
    check(os.path.islink(link), "the symbolic link was replaced")
    mode = os.stat(target).st_mode
    check(stat.S_ISREG(mode) and mode & stat.S_IXUSR, "the target is no executable file")
    run = subprocess.run([link], capture_output=True, timeout=TIMEOUT)
    check(run.returncode == 42, f"the packed program ended with {run.returncode}, expected 42")


def help_text(tool):
    def case(tools):
        result = tools.run(tool, ["--help"])
        check(result.returncode == 0, f"{tool} --help ended with {result.returncode}")
        for part in (f"usage: {tool}", "options:", "exit codes:"):
            check(part in result.stdout, f"{tool} --help lacks {part!r}")
    return case


def guide_shows_examples(tools):
    examples = os.path.join(tools.source_root, "examples")
    with open(os.path.join(tools.source_root, "tools", "asm", "README.md"),
              encoding="utf-8") as readme:
        guide = readme.read()
    names = sorted(n for n in os.listdir(examples) if n.startswith("guide_"))
    check(names, "there are no guide examples")
    for name in names:
        with open(os.path.join(examples, name), encoding="utf-8") as source:
            lines = source.read().splitlines()
        shown = "\n".join("    " + line if line.strip() else "" for line in lines)
        check(shown in guide, f"the guide does not show examples/{name} as it stands")


CASES = [
    ("AsmToFifoKeepsTheFifo", asm_to_fifo),
    ("AsmThroughSymbolicLink", asm_through_link),
    ("AsmErrorKeepsTheOldImage", asm_error_keeps_old_image),
    ("AsmDirectoryAsInput",
     refusal("tmv-asm", lambda t, f: ([f, "-o", os.path.join(f, "x.xb")],
                                      os.path.join(f, "x.xb")), "Is a directory")),
    ("AsmMissingInput",
     refusal("tmv-asm", lambda t, f: ([os.path.join(f, "none.tasm"), "-o",
                                       os.path.join(f, "x.xb")], os.path.join(f, "x.xb")),
             "No such file or directory")),
    ("AsmIntoMissingFolder",
     refusal("tmv-asm", lambda t, f: ([t.source, "-o", os.path.join(f, "none", "x.xb")], None),
             "No such file or directory")),
    ("AsmUnderRegularFile",
     refusal("tmv-asm", lambda t, f: ([t.source, "-o", os.path.join(regular_file(t, f), "x")],
                                      None), "Not a directory")),
    ("AsmOntoDirectory",
     refusal("tmv-asm", lambda t, f: ([t.source, "-o", f], None), "Is a directory")),
    ("PackTextFile",
     refusal("tmv-pack", lambda t, f: ([text_file(t, f), "-o", os.path.join(f, "p")],
                                       os.path.join(f, "p")), "is not a program image",
             fake_objcopy=True)),
    ("PackEmptyFile",
     refusal("tmv-pack", lambda t, f: ([empty_file(t, f), "-o", os.path.join(f, "p")],
                                       os.path.join(f, "p")), "it is empty", fake_objcopy=True)),
    ("PackDirectory",
     refusal("tmv-pack", lambda t, f: ([f, "-o", os.path.join(f, "p")], os.path.join(f, "p")),
             "Is a directory", fake_objcopy=True)),
    ("PackIntoMissingFolder",
     refusal("tmv-pack", lambda t, f: ([t.image, "-o", os.path.join(f, "none", "p")], None),
             "No such file or directory", fake_objcopy=True)),
    ("PackUnderRegularFile",
     refusal("tmv-pack", lambda t, f: ([t.image, "-o", os.path.join(regular_file(t, f), "p")],
                                       None), "Not a directory", fake_objcopy=True)),
    ("PackToFifoKeepsTheFifo", pack_to_fifo),
    ("PackThroughSymbolicLink", pack_through_link),
    ("AsmHelp", help_text("tmv-asm")),
    ("PackHelp", help_text("tmv-pack")),
    ("GuideShowsEachExampleWhole", guide_shows_examples),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory of tmv, tmv-asm and tmv-pack")
    parser.add_argument("--source", required=True, help="the root of the source tree")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tmv-tool-cases-")
    failures = 0
    try:
        tools = Tools(options.bin, options.source, work)
        for name, case in CASES:
            try:
                case(tools)
                print(f"ok   {name}")
            except (Failure, subprocess.TimeoutExpired) as error:
                failures += 1
                print(f"FAIL {name}: {error}")
    except (Failure, subprocess.TimeoutExpired) as error:
        print(f"FAIL: {error}")
        failures += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"FAIL: {failures} case(s)")
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
