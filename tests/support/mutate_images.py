#!/usr/bin/env python3
"""Mutation test of the runtime: corrupt program images must end with an exit code.

Every tests/scripts/**/*.tasm program is assembled with tmv-asm and packed once
with tmv-pack, except those that change files or start commands (a mutant of one
could do so outside its own folder). Run as root, the mutants run as the user
'nobody', so that one that reaches such a native by chance can harm no file of
the machine's. Then a seeded series of mutants is made from those images: bits
and bytes anywhere, opcode words, operand kinds and values of the instructions,
words of the link area, string pool and sections, and whole instructions copied
over others of the same length. Each mutant is written over the image bytes of a
packed copy of its program (the same bytes tmv-pack would give it) and run with
a time limit, several at once.

A mutant passes when the runtime ends with an exit code of its own. It fails when
the runtime is ended by a signal or a sanitizer writes a report. One that is still
running at its time limit, or whose resident memory grows past its limit, is
stopped, counted and listed but does not fail: a valid program may loop for ever
or fill the memory it was given (several mutants run at once on a shared machine).

Mutant N of a seed is the same wherever the same programs are mutated:
`--seed S --only N --keep DIR` runs it alone and writes it to DIR/mutant-S-N.xb
(tmv-pack makes a program of it). With --keep every failing mutant is written
there as well.

Exit code 0 when no mutant failed, 1 when one did, 2 when the test could not run.
"""

import argparse
import concurrent.futures
import errno
import os
import pwd
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

IMAGE_HEADER_SIZE = 176
HEADER_LINK_AREA = 144
HEADER_STRING_POOL = 152
HEADER_SECTIONS = 160
SECTION_NAME = b".vmdata.666"
SWITCH_OPCODE = 76
SWITCH_ENTRY_SIZE = 28
OPERAND_SIZE = 12
OPCODE_WORD_SIZE = 4
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")

# Programs that call these natives are left out: a mutant of one could change or
# remove files, or start a command, outside its own folder.
UNSAFE_NATIVES = re.compile(
    r"/_system_/(chdir|chmod|deleteFile|mkdir|rename|rmdir|writeFile|openFile|openPipe"
    r"|createPipe|writePipe)\b|/HttpRequest/setCookieOutputFile\b")

SANITIZER_MARKS = (
    b"ERROR: AddressSanitizer",
    b"ERROR: LeakSanitizer",
    b"WARNING: ThreadSanitizer",
    b"runtime error:",
    b"ERROR: UndefinedBehaviorSanitizer",
)

# Operand kinds the runtime knows, and values that sit on the edges of ranges.
OPERAND_KINDS = (0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 14, 17, 18, 19, 20, 27, 28, 29, 255)
EDGE_VALUES = (
    0, 1, 2, 3, 4, 5, 7, 8, 16, 28, 255, 256, 4096, 65535, 65536,
    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF,
    0x8000000000000000, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFE4,
    0xFFFFFFFFFFFFFFFC, 0xFFFFFFFF00000000, 0x0000000100000000, 0x0000000100000001,
)


def read_lengths(opcodes_def):
    """Instruction lengths by opcode from the one opcode table; 0 for unassigned."""
    lengths = {}
    with open(opcodes_def, encoding="utf-8") as table:
        for line in table:
            match = re.match(r"\s*OPCODE\(\s*(\d+)\s*,\s*(\d+)", line)
            if match:
                lengths[int(match.group(1))] = int(match.group(2))
    if not lengths:
        raise RuntimeError(f"no OPCODE lines in {opcodes_def}")
    return lengths


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def u64(data, at):
    return struct.unpack_from("<Q", data, at)[0]


def find_section(packed):
    """Offset and size of the image section in a packed program (ELF64)."""
    with open(packed, "rb") as program:
        elf = program.read()
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        raise RuntimeError(f"{packed} is no 64-bit ELF file")
    shoff = u64(elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)
    names = shoff + shstrndx * shentsize
    names_offset = u64(elf, names + 0x18)
    for i in range(shnum):
        header = shoff + i * shentsize
        name_at = names_offset + u32(elf, header)
        name = elf[name_at:elf.index(b"\0", name_at)]
        if name == SECTION_NAME:
            return u64(elf, header + 0x18), u64(elf, header + 0x20)
    raise RuntimeError(f"{packed} has no {SECTION_NAME.decode()} section")


def instruction_starts(image, lengths):
    """(offset, length) of each instruction from the first one to the link area."""
    if len(image) < IMAGE_HEADER_SIZE:
        return []
    end = min(u64(image, HEADER_LINK_AREA), len(image))
    starts = []
    at = IMAGE_HEADER_SIZE
    while at + OPCODE_WORD_SIZE <= end:
        opcode = u32(image, at) & 0x0FFFFFFF
        length = lengths.get(opcode, 0) or OPCODE_WORD_SIZE
        if at + length > end:
            break
        if opcode == SWITCH_OPCODE:
            cases = u32(image, at + OPCODE_WORD_SIZE + OPERAND_SIZE + 4)
            length += cases * SWITCH_ENTRY_SIZE
            if at + length > end:
                break
        starts.append((at, length))
        at += length
    return starts


class Base:
    """One script test's image, packed once."""

    def __init__(self, name, image, packed, offset, lengths):
        self.name = name
        self.image = image
        self.packed = packed
        self.offset = offset
        self.instructions = instruction_starts(image, lengths)
        self.by_length = {}
        for at, length in self.instructions:
            self.by_length.setdefault(length, []).append(at)


def edge_value(rng, old):
    choice = rng.random()
    if choice < 0.45:
        return rng.choice(EDGE_VALUES)
    if choice < 0.75:
        # A displacement or count moved a little, often by whole instructions.
        step = rng.choice((1, 2, 4, 8, 12, 16, 28, 32, 40, 100, 1000))
        return (old + rng.choice((-1, 1)) * step * rng.randint(1, 4)) & 0xFFFFFFFFFFFFFFFF
    if choice < 0.9:
        return rng.getrandbits(32)
    return rng.getrandbits(64)


def mutate(base, seed, index):
    """The mutated image and a description of mutant `index` of the seed."""
    rng = random.Random(f"{seed}:{index}")
    image = bytearray(base.image)
    notes = []
    code = base.instructions
    # Some draws change nothing (an edge value equal to the old one, a copy of an
    # instruction onto its twin); drawing goes on until the image differs.
    rounds = rng.choice((1, 1, 1, 2, 2, 3))
    for _ in range(rounds + 50):
        if rounds <= 0 and image != base.image:
            break
        rounds -= 1
        kind = rng.choices(
            ("bit", "byte", "opcode", "kind", "value", "word", "copy"),
            weights=(8, 8, 16, 14, 30, 14, 10))[0]
        if kind in ("opcode", "kind", "value", "copy") and not code:
            kind = "word"
        if kind == "bit":
            at = rng.randrange(len(image))
            bit = rng.randrange(8)
            image[at] ^= 1 << bit
            notes.append(f"bit {bit} of byte {at}")
        elif kind == "byte":
            at, length = rng.choice(code) if code and rng.random() < 0.8 else (0, len(image))
            at += rng.randrange(length)
            image[at] = rng.choice((0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)))
            notes.append(f"byte {at} := {image[at]}")
        elif kind == "opcode":
            at, _ = rng.choice(code)
            old = u32(image, at)
            new = rng.choice((rng.randrange(0, 170), rng.randrange(0, 162), old ^ 0x10000000,
                              rng.getrandbits(32)))
            struct.pack_into("<I", image, at, new)
            notes.append(f"opcode word at {at}: {old:#x} -> {new:#x}")
        elif kind == "kind":
            at, length = rng.choice(code)
            operands = (length - OPCODE_WORD_SIZE) // OPERAND_SIZE
            if operands <= 0:
                continue
            where = at + OPCODE_WORD_SIZE + OPERAND_SIZE * rng.randrange(operands)
            new = rng.choice(OPERAND_KINDS) if rng.random() < 0.85 else rng.randrange(256)
            old = image[where]
            image[where] = new
            notes.append(f"operand kind at {where}: {old} -> {new}")
        elif kind == "value":
            at, length = rng.choice(code)
            operands = (length - OPCODE_WORD_SIZE) // OPERAND_SIZE
            if operands <= 0:
                continue
            where = at + OPCODE_WORD_SIZE + OPERAND_SIZE * rng.randrange(operands) + 4
            old = u64(image, where)
            new = edge_value(rng, old)
            struct.pack_into("<Q", image, where, new)
            notes.append(f"operand value at {where}: {old:#x} -> {new:#x}")
        elif kind == "word":
            # Past the code: the link area, string pool and sections, or the header.
            start = min(u64(image, HEADER_LINK_AREA), len(image)) if rng.random() < 0.85 else 0
            if len(image) - start < 8:
                start = 0
            where = rng.randrange(start, len(image) - 7)
            if rng.random() < 0.5:
                where -= where % 4
            width = rng.choice((4, 8))
            if where + width > len(image):
                width = 4
            old = int.from_bytes(image[where:where + width], "little")
            new = edge_value(rng, old) & ((1 << (8 * width)) - 1)
            image[where:where + width] = new.to_bytes(width, "little")
            notes.append(f"{width}-byte word at {where}: {old:#x} -> {new:#x}")
        else:
            at, length = rng.choice(code)
            source = rng.choice(base.by_length[length])
            image[at:at + length] = base.image[source:source + length]
            notes.append(f"instruction at {source} copied over the one at {at}")
    return bytes(image), "; ".join(notes)


def child_environment(work):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    env["TMPDIR"] = work
    return env


class Runner:
    """Runs mutants in packed copies of their program, one copy per worker."""

    def __init__(self, work, timeout, memory, env, identity):
        self.work = work
        self.timeout = timeout
        self.memory = memory
        self.env = env
        self.identity = identity
        self.slots = threading.local()
        self.counter = 0
        self.lock = threading.Lock()

    def slot(self):
        if not hasattr(self.slots, "dir"):
            with self.lock:
                self.counter += 1
                number = self.counter
            self.slots.dir = os.path.join(self.work, f"slot{number}")
            os.mkdir(self.slots.dir)
            os.chmod(self.slots.dir, 0o777)
            self.slots.base = None
        return self.slots

    def start(self, program, err, cwd):
        for attempt in range(100):
            try:
                return subprocess.Popen([program], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=err, cwd=cwd,
                                        env=self.env, **self.identity)
            except OSError as error:
                # Another worker's child, forked while this program was open for
                # writing, holds it until it has started its own program.
                if error.errno != errno.ETXTBSY or attempt == 99:
                    raise
                time.sleep(0.01)
        raise RuntimeError("unreachable")

    def watch(self, process):
        """The exit code, or 'time'/'memory' when a limit ended the run."""
        deadline = time.monotonic() + self.timeout
        statm = f"/proc/{process.pid}/statm"
        while True:
            try:
                return process.wait(timeout=0.01)
            except subprocess.TimeoutExpired:
                pass
            over = None
            if time.monotonic() > deadline:
                over = "time"
            else:
                try:
                    with open(statm) as f:
                        resident = int(f.read().split()[1]) * PAGE_SIZE
                    if resident > self.memory:
                        over = "memory"
                except (OSError, ValueError, IndexError):
                    pass
            if over:
                process.kill()
                process.wait()
                return over

    @staticmethod
    def writable(action):
        """Runs an action that opens a program for writing. A process that has
        just been reaped can still hold its executable for some milliseconds
        while the kernel tears its threads' memory down (ETXTBSY)."""
        for attempt in range(400):
            try:
                return action()
            except OSError as error:
                if error.errno != errno.ETXTBSY or attempt == 399:
                    raise
                time.sleep(0.005)
        raise RuntimeError("unreachable")

    def run(self, base, image):
        slot = self.slot()
        program = os.path.join(slot.dir, "program")
        if slot.base is not base:
            self.writable(lambda: shutil.copyfile(base.packed, program))
            os.chmod(program, 0o755)
            slot.base = base

        def write_image():
            with open(program, "r+b") as packed:
                packed.seek(base.offset)
                packed.write(image)

        self.writable(write_image)
        err_path = os.path.join(slot.dir, "stderr")
        with open(err_path, "wb") as err:
            process = self.start(program, err, slot.dir)
            code = self.watch(process)
        with open(err_path, "rb") as err:
            text = err.read(1 << 16)
        return code, text


def verdict(code, text):
    """('ok', exit code) | ('limit', 'time' or 'memory') | ('fail', reason)."""
    for mark in SANITIZER_MARKS:
        at = text.find(mark)
        if at >= 0:
            line = text[at:].split(b"\n", 1)[0].decode("utf-8", "replace")
            return "fail", f"sanitizer: {line.strip()}"
    if isinstance(code, str):
        return "limit", code
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        return "fail", f"ended by {name}"
    return "ok", code


def unprivileged_identity(base, work, env):
    """Popen arguments that run the mutants as the unprivileged user when this
    runs as root, so that no mutant can change a file it does not own; empty
    when this is no root or that user cannot run the programs here."""
    if os.geteuid() != 0:
        return {}
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        print("note: no user 'nobody'; the mutants run as root")
        return {}
    identity = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}
    os.chmod(work, 0o755)
    os.chmod(base.packed, 0o755)
    try:
        trial = subprocess.run([base.packed], stdin=subprocess.DEVNULL, capture_output=True,
                               cwd=work, env=env, timeout=30, **identity)
        if trial.returncode >= 0:
            return identity
    except (OSError, subprocess.SubprocessError):
        pass
    print("note: the user 'nobody' cannot run the programs in this folder; "
          "the mutants run as root")
    return {}


def build_bases(options, work, lengths):
    asm = os.path.join(options.bin, "tmv-asm")
    pack = os.path.join(options.bin, "tmv-pack")
    runtime = os.path.join(options.bin, "tmv")
    bases = []
    scripts = []
    for root, _, files in os.walk(options.scripts):
        scripts += [os.path.join(root, f) for f in files if f.endswith(".tasm")]
    left_out = 0
    for number, script in enumerate(sorted(scripts)):
        name = os.path.relpath(script, options.scripts)
        with open(script, encoding="utf-8", errors="replace") as source:
            if UNSAFE_NATIVES.search(source.read()):
                left_out += 1
                continue
        xb = os.path.join(work, f"base{number}.xb")
        packed = os.path.join(work, f"base{number}")
        made = subprocess.run([asm, script, "-o", xb], capture_output=True, timeout=60)
        if made.returncode != 0:
            continue  # a program the assembler refuses on purpose
        with open(xb, "rb") as f:
            image = f.read()
        if image[:4] != b"XB! ":
            continue  # a test of the runtime's refusal of what is no image
        made = subprocess.run([pack, xb, "-o", packed, "--runtime", runtime],
                              capture_output=True, timeout=60)
        if made.returncode != 0:
            raise RuntimeError(f"tmv-pack failed on {name}: {made.stderr.decode()}")
        offset, size = find_section(packed)
        with open(packed, "rb") as f:
            f.seek(offset)
            if size != len(image) or f.read(size) != image:
                raise RuntimeError(f"the packed {name} does not hold its image at {offset}")
        bases.append(Base(name, image, packed, offset, lengths))
    if not bases:
        raise RuntimeError(f"no program under {options.scripts} could be assembled")
    if left_out:
        print(f"{left_out} programs left out: they change files or start commands")
    return bases


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="directory of tmv, tmv-asm and tmv-pack")
    parser.add_argument("--scripts", required=True, help="folder of the script tests")
    parser.add_argument("--opcodes", required=True, help="the opcode table, exec/opcodes.def")
    parser.add_argument("--work", help="folder in which a temporary folder is made")
    parser.add_argument("--seed", type=int, default=15)
    parser.add_argument("--mutants", type=int, default=3000)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=2.0, help="seconds per mutant")
    parser.add_argument("--memory", type=int, default=1536,
                        help="MiB of resident memory at which a mutant is stopped")
    parser.add_argument("--budget", type=float, default=60.0,
                        help="seconds after which no further mutant is started")
    parser.add_argument("--only", type=int, help="run mutant N alone")
    parser.add_argument("--keep", help="folder for the images of failing mutants")
    options = parser.parse_args()

    lengths = read_lengths(options.opcodes)
    if options.work:
        os.makedirs(options.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tmv-mutants-", dir=options.work)
    try:
        return run_all(options, work, lengths)
    except (OSError, RuntimeError, subprocess.SubprocessError) as error:
        print(f"FAIL: the mutation test could not run: {error}")
        return 2
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_all(options, work, lengths):
    started = time.monotonic()
    bases = build_bases(options, work, lengths)
    env = child_environment(work)
    identity = unprivileged_identity(bases[0], work, env)
    # The runs' pipe folder (the debugger's attach pipe) stays inside the work folder.
    runtime_dir = os.path.join(work, "runtime")
    os.mkdir(runtime_dir, 0o700)
    if identity:
        os.chown(runtime_dir, identity["user"], identity["group"])
    env["XDG_RUNTIME_DIR"] = runtime_dir
    runner = Runner(work, options.timeout, options.memory << 20, env, identity)
    # A program that fails unmutated is a fault of its own, reported once; its
    # mutants would only repeat it.
    broken = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        outcomes = list(pool.map(lambda b: verdict(*runner.run(b, b.image)), bases))
    for base, (outcome, detail) in zip(bases, outcomes):
        if outcome != "ok":
            broken.append((base, outcome, detail))
    usable = [b for b, (outcome, _) in zip(bases, outcomes) if outcome == "ok"]
    if not usable:
        raise RuntimeError("no program runs unmutated")
    picker = random.Random(options.seed)
    indices = [options.only] if options.only is not None else range(options.mutants)
    # Mutant N's program depends on the seed and N only.
    plan = []
    for index in range(max(indices) + 1):
        base = usable[picker.randrange(len(usable))]
        if options.only is None or index == options.only:
            plan.append((index, base))
    # Mutants of one program run one after another in a worker, so that its packed
    # copy is made once per batch.
    plan.sort(key=lambda item: (item[1].name, item[0]))
    batches = [plan[i:i + 16] for i in range(0, len(plan), 16)]
    deadline = started + options.budget
    results = []
    results_lock = threading.Lock()

    def run_batch(batch):
        for index, base in batch:
            if time.monotonic() > deadline:
                return
            image, note = mutate(base, options.seed, index)
            code, text = runner.run(base, image)
            outcome, detail = verdict(code, text)
            with results_lock:
                results.append((index, base, note, outcome, detail, image))

    order = list(range(len(batches)))
    random.Random(options.seed).shuffle(order)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for future in [pool.submit(run_batch, batches[i]) for i in order]:
            future.result()

    results.sort(key=lambda r: r[0])
    exit_codes = {}
    failures = [r for r in results if r[3] == "fail"]
    limits = [r for r in results if r[3] == "limit"]
    for r in results:
        if r[3] == "ok":
            exit_codes[r[4]] = exit_codes.get(r[4], 0) + 1
    elapsed = time.monotonic() - started
    print(f"{len(results)} of {len(plan)} mutants of {len(bases)} programs ran in "
          f"{elapsed:.0f} s (seed {options.seed}, {options.jobs} at once, "
          f"{options.timeout:g} s each)")
    print("ended with an exit code: " + ", ".join(
        f"{code}: {count}" for code, count in sorted(exit_codes.items())))
    print(f"ran to the time or memory limit: {len(limits)}")
    for index, base, note, _, which, _ in limits:
        print(f"  limit   mutant {index} of {base.name} ({which}): {note}")
    if options.keep and (failures or options.only is not None):
        os.makedirs(options.keep, exist_ok=True)
    if options.only is not None:
        for index, base, note, outcome, detail, image in results:
            print(f"  mutant {index} of {base.name}: {outcome} {detail}; {note}")
            if options.keep and outcome != "fail":
                path = os.path.join(options.keep, f"mutant-{options.seed}-{index}.xb")
                with open(path, "wb") as f:
                    f.write(image)
                print(f"  image: {path}")
    for index, base, note, _, detail, image in failures:
        kept = ""
        if options.keep:
            path = os.path.join(options.keep, f"mutant-{options.seed}-{index}.xb")
            with open(path, "wb") as f:
                f.write(image)
            kept = f" [{path}]"
        print(f"  FAILED  mutant {index} of {base.name}: {detail}; {note}{kept}")
    if len(results) < len(plan):
        print(f"the budget of {options.budget:g} s ended the run after {len(results)} mutants")
    for base, outcome, detail in broken:
        print(f"  FAILED  {base.name} unmutated: {outcome} {detail}")
    if failures or any(outcome == "fail" for _, outcome, _ in broken):
        print(f"FAIL: {len(failures)} mutants (and {len(broken)} programs unmutated) ended by "
              f"a signal or a sanitizer report "
              f"(reproduce one with --seed {options.seed} --only N --keep DIR, then "
              f"tmv-pack DIR/mutant-{options.seed}-N.xb -o PROGRAM --runtime tmv)")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
