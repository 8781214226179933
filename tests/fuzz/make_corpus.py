#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into tests/fuzz/corpus/.

Images are assembled from the script tests' programs (the smallest of each
area, and every program with debug information), whose texts seed the
assembler; the debug sections are cut from those images; archives are written
by Python's zipfile; the JSON, XML, regular-expression and byte-pattern seeds
are the edge cases of their formats. Run it again after the programs change:

    tests/fuzz/make_corpus.py --asm build/bin/tmv-asm
"""

import argparse
import io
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
                if name.endswith("/"):
                    z.writestr(zipfile.ZipInfo(name), b"")
                else:
                    z.writestr(name, data)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--asm", required=True, help="the tmv-asm program")
    args = parser.parse_args()
    for harness in ("image", "asm", "debuginfo", "json", "xml", "regex", "pattern", "zip"):
        shutil.rmtree(HERE / "corpus" / harness, ignore_errors=True)
    images_and_texts(args.asm)
    debug_sections()
    texts()
    archives()
    for folder in sorted((HERE / "corpus").iterdir()):
        files = list(folder.iterdir())
        print(f"{folder.name}: {len(files)} files, {sum(f.stat().st_size for f in files)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
