#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into tests/fuzz/corpus/.

Images are assembled from the script tests' programs (the smallest of each
area, and every program with debug information), whose texts seed the
assembler; the debug sections are cut from those images; archives are written
by Python's zipfile; the JSON, XML, regular-expression and byte-pattern seeds
are the edge cases of their formats; debugger connections carry the frames of
every command, remote-call messages every item kind and the ways a header or
an item can be damaged. Run it again after the programs change:

    tests/fuzz/make_corpus.py --asm build/bin/tmv-asm
"""

import argparse
import io
import json
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
SCRIPTS = HERE.parent / "scripts"
# Programs per script area, the smallest first, and the most bytes a seed image may have.
PER_AREA = 2
MAX_IMAGE = 16384


WRITTEN = set()


def write(harness, name, data):
    """Keeps the seed unless the harness has one with the same bytes."""
    folder = HERE / "corpus" / harness
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    if (harness, data) in WRITTEN:
        return
    WRITTEN.add((harness, data))
    (folder / name).write_bytes(data)


def debug_section(image):
    """The bytes from the debug section (kind 162) to the end, or None."""
    at = struct.unpack_from("<Q", image, 160)[0]
    while at + 4 <= len(image):
        kind = struct.unpack_from("<I", image, at)[0]
        if kind == 162:
            return image[at:]
        if kind == 163:
            at += struct.unpack_from("<Q", image, at + 4)[0]
        elif kind == 156:
            count = struct.unpack_from("<I", image, at + 4)[0]
            at += 8
            for _ in range(count):
                at += struct.unpack_from("<Q", image, at)[0]
        else:
            return None
    return None


def programs(asm, work):
    """(area, name, text, image) of the chosen script programs."""
    chosen = []
    for area in sorted(p for p in SCRIPTS.iterdir() if p.is_dir()):
        files = sorted(area.glob("*.tasm"), key=lambda p: (p.stat().st_size, p.name))
        with_debug = [p for p in files if ".line" in p.read_text(errors="replace")]
        for path in files[:PER_AREA] + with_debug:
            out = work / (area.name + "_" + path.stem + ".xb")
            run = subprocess.run([asm, str(path), "-o", str(out)], capture_output=True)
            if run.returncode != 0 or not out.exists():
                continue
            image = out.read_bytes()
            if len(image) <= MAX_IMAGE or path in with_debug:
                chosen.append((area.name, path.stem, path.read_bytes(), image))
    return chosen


def images_and_texts(asm):
    with tempfile.TemporaryDirectory() as work:
        for area, name, text, image in programs(asm, pathlib.Path(work)):
            write("image", f"{area}_{name}.xb", image)
            write("asm", f"{area}_{name}.tasm", text)
            section = debug_section(image)
            if section is not None:
                write("debuginfo", f"{area}_{name}.dbg", section)


def debug_sections():
    """Hand-written sections: every record kind, and damaged counts and lengths."""
    def name(text):
        raw = text.encode() + b"\0"
        return struct.pack("<I", len(raw)) + raw

    def method(key, method_name, locals_):
        body = name(method_name) + struct.pack("<II", 0, len(locals_))
        body += b"".join(name(n) for n in locals_)
        return struct.pack("<QI", key, 12 + len(body)) + body

    def section(files, lines, globals_, methods):
        head = struct.pack("<I", 162)
        for items in (files, lines, globals_, methods):
            head += struct.pack("<IQ", 0, len(items))
        return head + b"".join(files + lines + globals_ + methods)

    files = [name("src/main.x"), name("lib/util.x")]
    lines = [struct.pack("<QQQ", 0, (0 << 48) | (3 << 24) | 4, 176),
             struct.pack("<QQQ", 28, (1 << 48) | (9 << 24), 2**64 - 1)]
    globals_ = [struct.pack("<QI", 64, 6) + b"count\0"]
    methods = [method(176, "main", ["args", "i"]), method(204, "helper", [])]
    whole = section(files, lines, globals_, methods)
    write("debuginfo", "all_records.dbg", whole)
    write("debuginfo", "empty.dbg", section([], [], [], []))
    huge = bytearray(whole)
    struct.pack_into("<Q", huge, 20, 2**61)
    write("debuginfo", "huge_line_count.dbg", bytes(huge))
    unterminated = section([struct.pack("<I", 4) + b"abcd"], [], [], [])
    write("debuginfo", "name_without_nul.dbg", unterminated)


JSON_SEEDS = {
    "object.json": '{"a": 1, "b": [true, false, null], "c": {"d": "e"}}',
    "numbers.json": "[0, -0, 1e400, -1e-400, 1.5, 9223372036854775807, 0.1, 1E+2, -12.5e-3]",
    "strings.json": r'["", "\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "\ud800", "a\u0000b"]',
    "nested.json": "[" * 40 + "]" * 40,
    "too_deep.json": "[" * 1001 + "]" * 1001,
    "unclosed.json": '{"a": [1, 2',
    "trailing.json": '{"a": 1} garbage',
    "keys.json": '{"": 0, "A": 1, "a": 2, "a": 3}',
    "bare.json": "  -3.25  ",
    "utf8.json": '{"\xc3\xa9": "\xe2\x82\xac"}',
    "bad_escape.json": r'["\x41", "\u12"]',
    "empty_containers.json": '{"a": {}, "b": [], "c": [{}, [[]]]}',
}

XML_SEEDS = {
    "simple.xml": '<?xml version="1.0"?>\n<root a="1" b=\'2\'><child>text</child><e/></root>',
    "entities.xml": "<a x=\"&lt;&amp;&gt;&quot;&apos;\">&#65;&#x42;&lt;tag&gt; &amp;</a>",
    "cdata.xml": "<a><![CDATA[<not>&parsed;]]></a>",
    "comment_pi.xml": "<!-- c --><?pi data?><a><!--inner--><?x y?></a>",
    "doctype.xml": "<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>",
    "mixed.xml": "<a>one<b>two</b>three<c/>four</a>",
    "deep.xml": "<d>" * 256 + "</d>" * 256,
    "too_deep.xml": "<d>" * 257 + "</d>" * 257,
    "unclosed.xml": "<a><b></a>",
    "bad_attribute.xml": "<a x=1/>",
    "namespaces.xml": '<n:a xmlns:n="urn:x"><n:b n:c="d"/></n:a>',
    "utf8.xml": "<\xc3\xa9l\xc3\xa9ment attr=\"\xe2\x82\xac\">\xe4\xb8\xad</\xc3\xa9l\xc3\xa9ment>",
    "whitespace.xml": "\n  <a>\n    <b> x </b>\n  </a>\n",
}

# Option bytes (compile, match), the pattern, NUL, the subject.
REGEX_SEEDS = {
    "words.re": (0, 0, r"(\w+)\s(\w+)", "hello world again"),
    "caseless.re": (1, 0, "AbC", "xxabcxx"),
    "backtrack.re": (0, 0, "(a+)+$", "a" * 30 + "b"),
    "alternation.re": (0, 0, "(?:a|b)*c", "ab" * 200 + "c"),
    "utf8.re": (16, 0, "\u00e9+.", "\u00e9\u00e9\u00e9x"),
    "bad_utf8.re": (16, 0, ".", b"\xff\xfe"),
    "empty_matches.re": (0, 0, "x*", "abc"),
    "anchors.re": (2, 1, "^b$", "a\nb\nc"),
    "named.re": (0, 0, "(?P<year>\\d{4})-(?P<m>\\d\\d)", "on 2026-12-27"),
    "backref.re": (0, 0, r"(a)(b)?\2\1", "aba abba"),
    "lookaround.re": (0, 0, r"(?<=a)b(?=c)", "abc"),
    "recursion.re": (0, 0, r"\((?:[^()]|(?R))*\)", "(a(b)(c(d)))"),
    "bad.re": (0, 0, "(unclosed", "x"),
    "classes.re": (8, 0, "[[:alpha:]]+ # comment\n\\d", "abc1"),
    "partial.re": (0, 16, "abcd", "xxab"),
}

# The pattern text, NUL, the data.
PATTERN_SEEDS = {
    "bytes.pat": ("[FFFE]??", b"\xff\xfe\x01\x02"),
    "tests.pat": ("[<20>7E][!00][^0F]", b"A\x01\xf0"),
    "field.pat": ("{a:BE}{b:LB}", b"\x12\x34\x56\x78"),
    "decimal.pat": ("{n:A}", b"12345x"),
    "hex.pat": ("{h:H}", b"beefzz"),
    "group.pat": ("(??)<rep:3>", b"abcdef"),
    "search.pat": ("*[0D][0A]", b"line one\r\nline two"),
    "skip.pat": ("*<len:a*2+1>?", b"\x00" * 16),
    "alternative.pat": ("[41]|[42]&[43]", b"BC"),
    "attributes.pat": ("?<min:1,max:(2+3)*4>", b"xyz"),
    "expression.pat": ("{a:A}*<len:a/0>?", b"7abc"),
    "nested.pat": "(" * 32 + "?" + ")" * 32,
    "too_deep.pat": "(" * 33 + "?" + ")" * 33,
    "dot_search.pat": (".[00]", b"abc\x00"),
    "reversed.pat": ("{r:R}", b"dcba"),
    "debug_frame.pat": ("[FFFE]{c:LEBB}<len:2>", b"\xff\xfe\x12\x00\x01\x00\x00\x00\x02\x00\x00\x00{}"),
}


def texts():
    for name, text in JSON_SEEDS.items():
        write("json", name, text.encode("utf-8", "surrogatepass"))
    for name, text in XML_SEEDS.items():
        write("xml", name, text.encode("latin-1"))
    for name, (compile_bits, match_bits, pattern, subject) in REGEX_SEEDS.items():
        subject = subject if isinstance(subject, bytes) else subject.encode()
        write("regex", name, bytes([compile_bits, match_bits]) + pattern.encode() + b"\0" + subject)
    for name, seed in PATTERN_SEEDS.items():
        pattern, data = seed if isinstance(seed, tuple) else (seed, b"\x00" * 4)
        write("pattern", name, pattern.encode() + b"\0" + data)


def archives():
    def archive(entries, comment=b"", method=zipfile.ZIP_DEFLATED):
        buffer = io.BytesIO()
        with warnings.catch_warnings(), zipfile.ZipFile(buffer, "w", method) as z:
            warnings.simplefilter("ignore")
            for name, data in entries:
                # A fixed time, so that the archives come out the same each run.
                info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
                if name.endswith("/"):
                    z.writestr(info, b"")
                else:
                    info.compress_type = method
                    z.writestr(info, data)
            z.comment = comment
        return buffer.getvalue()

    write("zip", "deflated.zip", archive([("a.txt", b"hello " * 50), ("b/c.bin", bytes(range(256)))]))
    write("zip", "stored.zip", archive([("s.txt", b"stored data")], method=zipfile.ZIP_STORED))
    write("zip", "empty.zip", archive([]))
    write("zip", "directory.zip", archive([("dir/", b""), ("dir/f", b"x")]))
    write("zip", "comment.zip", archive([("x", b"y")], comment=b"PK\x05\x06 inside a comment"))
    write("zip", "duplicates.zip", archive([("same", b"1"), ("same", b"22")]))
    write("zip", "utf8_name.zip", archive([("\u00e9t\u00e9.txt", b"summer")]))
    inner = archive([("inner.txt", b"nested")], method=zipfile.ZIP_STORED)
    write("zip", "nested.zip", archive([("inner.zip", inner)], method=zipfile.ZIP_STORED))
    whole = archive([("t.txt", b"truncated " * 20)])
    write("zip", "truncated.zip", whole[: len(whole) // 2] + whole[-22:])


# Remote-call messages: a function of the pipe's table ORed with its direction.
TO_SERVER = 0xF00000
TO_CLIENT = 0xF0000
CONNECT = 0xF000000F
ACK = 0xF0000010
CALL_ID = (7 << 32) | 1


def rcp_item(kind, payload):
    """An item: the kind byte, then a u32 length and the bytes for kinds 1 and 2
    (and arrays), or the scalar's bytes."""
    if kind & 0x0F in (1, 2):
        return bytes([kind]) + struct.pack("<I", len(payload)) + payload
    return bytes([kind]) + payload


def rcp_message(method, items=(), call=CALL_ID, flags=0, count=None, length=None):
    body = b"".join(items)
    count = len(items) if count is None else count
    length = 24 + len(body) if length is None else length
    return struct.pack("<QIBBHQ", call, method, count, flags, length, 1767225600000) + body


def string_array(*texts):
    return struct.pack("<I", len(texts)) + b"".join(struct.pack("<I", len(t)) + t for t in texts)


def rcp_messages():
    i = rcp_item
    int5 = i(5, struct.pack("<i", 5))
    abc = i(2, b"abc")
    pair = i(0x51, struct.pack("<ii", 1, 2))
    seeds = {
        "int.rcp": rcp_message(TO_SERVER | 0, [int5]),
        "string.rcp": rcp_message(TO_SERVER | 1, [abc]),
        "int_array.rcp": rcp_message(TO_SERVER | 2, [pair]),
        "empty.rcp": rcp_message(TO_SERVER | 0),
        "connect.rcp": rcp_message(CONNECT, call=0),
        "connect_reply.rcp": rcp_message(CONNECT, [i(5, struct.pack("<i", 7))], flags=0x10),
        "ack.rcp": rcp_message(ACK, [i(5, struct.pack("<I", TO_SERVER | 1))]),
        "string_array.rcp": rcp_message(TO_SERVER | 3, [i(0x21, string_array(b"ab", b"", b"\xff"))]),
        "scalars.rcp": rcp_message(TO_CLIENT | 1, [
            i(3, b"\x80"), i(4, struct.pack("<h", -2)), i(6, struct.pack("<q", -1)),
            i(7, b"\x02"), i(8, struct.pack("<d", 2.5)), i(9, struct.pack("<H", 0xE9))]),
        "arrays.rcp": rcp_message(TO_CLIENT | 0, [
            i(0x01, b"\x00\x01\x02"), i(0x11, b"xy"), i(0x31, b"\x01\x02"),
            i(0x41, struct.pack("<hh", 1, -1)), i(0x61, struct.pack("<q", 1 << 40)),
            i(0x71, b"\x00\x01\x05"), i(0x81, struct.pack("<d", -0.0)),
            i(0x91, "\u00e9t\u00e9".encode("utf-16-le")), i(0x51, b"\x01\x02\x03\x04\x05"),
            i(0xA1, b"??"), i(0x01, b"")]),
        "two_messages.rcp": rcp_message(TO_SERVER | 0, [int5]) + rcp_message(TO_SERVER | 1, [abc]),
        "23_bytes.rcp": rcp_message(TO_SERVER | 0)[:23],
        "count_129.rcp": rcp_message(TO_SERVER | 0, count=129),
        "length_past_end.rcp": rcp_message(TO_SERVER | 0, [int5], length=200),
        "item_past_length.rcp": rcp_message(TO_SERVER | 1, [abc], length=30),
        "trailing_bytes.rcp": rcp_message(TO_SERVER | 0, [int5], length=24 + 5 + 1) + b"\0",
        "unregistered.rcp": rcp_message(TO_SERVER | 9, [int5]),
        "bad_kind.rcp": rcp_message(TO_SERVER | 0, [b"\x0a\x00"]),
        "string_array_count.rcp": rcp_message(TO_SERVER | 3, [
            i(0x21, struct.pack("<II", 0x40000000, 1) + b"a")]),
        "string_array_length.rcp": rcp_message(TO_SERVER | 3, [
            i(0x21, struct.pack("<II", 1, 0xFFFFFFFF) + b"a")]),
        "huge_item_length.rcp": rcp_message(TO_SERVER | 1, [b"\x02\xff\xff\xff\xff"]),
        "short_form.rcp": struct.pack("<HB", 3 + 5 + 8, 2) + int5 + abc,
        "many_items.rcp": rcp_message(TO_SERVER | 0, [i(7, b"\x01")] * 128),
    }
    for name, data in seeds.items():
        write("rcp", name, data)


GREETING = b"TMVDBG-DEBUGGEE 1\n"


def debug_frame(code, tag=0, payload=None):
    """A debugger frame: the marker, code, tag, length, then compact JSON."""
    if payload is None or isinstance(payload, bytes):
        body = payload or b""
    else:
        body = json.dumps(payload, separators=(",", ":")).encode()
    return b"\xff\xfe" + struct.pack("<HII", code, tag, len(body)) + body


def connection(frames, chunks=None):
    """The greeting alone in the first read, then the frames: in one go, or in
    reads of the given sizes (each at most 255)."""
    data = b"".join(frames)
    if chunks is None:
        return bytes([len(GREETING)]) + GREETING + b"\0" + data
    out = bytes([len(GREETING)]) + GREETING
    at = 0
    for size in chunks:
        piece = data[at:at + size]
        out += bytes([len(piece)]) + piece
        at += size
    return out + (b"\0" + data[at:] if at < len(data) else b"")


# Thread 1 is the harness's listed thread; src/fuzz.x and src/helper.x its files.
THREAD = 1


def debugger_frames():
    f = debug_frame
    seeds = {
        "threads.dbg": [f(15), f(1, THREAD), f(2, THREAD), f(2, 77)],
        "heap.dbg": [f(19), f(20), f(28)],
        "breakpoints.dbg": [f(6, 0, {"file": "src/fuzz.x", "line": 3, "set": 1}),
                            f(6, 0, {"file": "src/fuzz.x", "line": 5, "set": 1}),
                            f(6, 0, {"file": "src/helper.x", "line": 40, "set": 1}),
                            f(6, 0, {"file": "src/fuzz.x", "line": 3, "set": 0}),
                            f(6, 0, {"file": "nowhere.x", "line": 1, "set": 1}),
                            f(6, 0, {"line": 3})],
        "steps.dbg": [f(1, THREAD), f(3, THREAD), f(4, THREAD), f(5, THREAD), f(2, THREAD)],
        "frames.dbg": [f(18, THREAD, {"frame": 0}), f(18, THREAD, {"frame": 1}),
                       f(18, THREAD, {"frame": 2}), f(18, THREAD), f(18, 5, {"frame": 0})],
        "watch.dbg": [f(23, THREAD, {"names": ["b", "aa", "a", "eax", "ef", "cf", "this",
                                                "n", 5], "frame": 0}),
                      f(18, THREAD, {"frame": 1}),
                      f(23, THREAD, {"names": ["aa"], "delete": 1}),
                      f(23, THREAD, {"names": ["text", "names", "count", "inner"], "frame": 1})],
        "query.dbg": [f(18, THREAD, {"frame": 1}),
                      f(27, 0, {"queryid": "q1", "id": "1", "param": "p", "offset": "0",
                                "end": "2"}),
                      f(27, 0, {"queryid": "q2", "id": "2"}),
                      f(27, 0, {"queryid": "q3", "id": "3", "offset": "010", "end": "-1"}),
                      f(27, 0, {"id": "99"})],
        "evaluate.dbg": [f(29, 0, {"tid": THREAD, "frame": 1, "name": "eax", "queryid": "q",
                                   "param": "p"}),
                         f(29, 0, {"tid": THREAD, "frame": 0, "name": "d"}),
                         f(29, 0, {"tid": THREAD}), f(29, 0, {"tid": THREAD, "name": "count"}),
                         f(24)],
        "bad_json.dbg": [f(6, 0, b"{\"file\":"), f(18, THREAD, b"[1,2]"), f(15)],
        "unknown_codes.dbg": [f(0), f(7, 0, {}), f(0xFFFF, 0xFFFFFFFF, {"a": 1})],
    }
    for name, frames in seeds.items():
        write("dbgframe", name, connection(frames))
    both = [f(15), f(18, THREAD, {"frame": 1}), f(19)]
    write("dbgframe", "split_frames.dbg", connection(both, [1, 5, 6, 3, 200]))
    write("dbgframe", "no_greeting.dbg", b"\0" + b"".join(both))
    write("dbgframe", "greeting_and_more.dbg", bytes([len(GREETING) + 12]) + GREETING + f(15))
    write("dbgframe", "bad_marker.dbg", connection([f(15), b"\xff\x00" + b"x" * 10, f(19)]))
    write("dbgframe", "huge_length.dbg",
          connection([b"\xff\xfe\x0f\x00" + struct.pack("<II", 0, 0xFFFFFFF0)]))
    write("dbgframe", "cut_payload.dbg", connection([f(6, 0, {"file": "src/fuzz.x"})[:-3]]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--asm", required=True, help="the tmv-asm program")
    args = parser.parse_args()
    for harness in ("image", "asm", "debuginfo", "json", "xml", "regex", "pattern", "zip",
                    "rcp", "dbgframe"):
        shutil.rmtree(HERE / "corpus" / harness, ignore_errors=True)
    images_and_texts(args.asm)
    debug_sections()
    texts()
    archives()
    rcp_messages()
    debugger_frames()
    for folder in sorted((HERE / "corpus").iterdir()):
        files = list(folder.iterdir())
        print(f"{folder.name}: {len(files)} files, {sum(f.stat().st_size for f in files)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
