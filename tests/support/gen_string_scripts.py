#!/usr/bin/env python3
"""Writes the /String script tests of tests/scripts/strings/ from the tables
below: run it after changing a table and commit what it writes.

Hand tables hold the cases with their expected results; the differential
tables take their expected results from Python 3 (str methods over bytes,
codecs, bytes %, time.strftime), computed when the programs are written.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from stringgen import (NULL, Arr, AsBytes, Bool, Byte, ByteArray, Char, CharArray,  # noqa: E402
                       CharResult, Dbl, DoubleText, Err, Int, Long, ObjArray, Program, Short,
                       Via, string_signature, ROOT)

OUT = os.path.join(ROOT, "tests", "scripts", "strings")

S = string_signature
IAE = "IllegalArgumentException"
IOOB = "IndexOutOfBoundsException"
NPE = "NullPointerException"


# The error of every null String argument.
TEXT_IS_NULL = Err(IAE, "text is nilptr")


def via_escape(text):
    """The text with its escapes decoded: the way to a receiver with a zero byte."""
    return Via(text, S("escape()"))


def write(name, program, comments):
    path = os.path.join(OUT, name + ".tasm")
    with open(path, "w", encoding="utf-8") as f:
        f.write(program.text(comments))


def table(program, rows):
    for label, receiver, method, args, expected in rows:
        program.case(label, receiver, S(method), args, expected)


# ---- Construction, charsets, reading and comparing ----

def construct():
    p = Program("construct")
    table(p, [
        ("bytes", "", "String(/byte[])", [ByteArray(b"hi\xc3\xa4")], b"hi\xc3\xa4"),
        ("bytes null", "", "String(/byte[])", [None], Err(NPE, "nilptr")),
        ("range", "", "String(/byte[],/int,/int)", [ByteArray(b"hello"), Int(1), Int(3)], "ell"),
        ("range empty at end", "", "String(/byte[],/int,/int)", [ByteArray(b"ab"), Int(2), Int(0)],
         ""),
        ("range null", "", "String(/byte[],/int,/int)", [None, Int(0), Int(0)],
         Err(IAE, "data is null")),
        ("range offset past", "", "String(/byte[],/int,/int)", [ByteArray(b"ab"), Int(3), Int(0)],
         Err(IOOB, ", type = 1, length of array  = 2, access index = 3")),
        ("range negative offset", "", "String(/byte[],/int,/int)",
         [ByteArray(b"ab"), Int(-1), Int(0)], Err(IOOB, ", type = 1, length of array  = 2, access index = -1")),
        ("range count past", "", "String(/byte[],/int,/int)", [ByteArray(b"ab"), Int(0), Int(3)],
         Err(IOOB, ", type = 1, length of array  = 2, access index = 3")),
        ("range sum past", "", "String(/byte[],/int,/int)", [ByteArray(b"ab"), Int(1), Int(2)],
         Err(IOOB, ", type = 1, length of array  = 2, access index = 1, request len = 2")),
        ("chars LE", "", "String(/char[],/bool)", [CharArray([0x41, 0xE4, 0x4E2D]), Bool(True)],
         "A\u00e4\u4e2d".encode()),
        ("chars BOM BE", "", "String(/char[],/bool)",
         [CharArray([0xFFFE, 0x4100, 0x4200]), Bool(False)], "AB"),
        ("chars unmarked BE", "", "String(/char[],/bool)", [CharArray([0x4100]), Bool(False)], "A"),
        ("chars null", "", "String(/char[],/bool)", [None, Bool(True)],
         Err(NPE, "nilptr")),
        ("chars lone surrogate", "", "String(/char[],/bool)", [CharArray([0xD800]), Bool(True)],
         Err(IAE, "can not ctor UTF8 String from [UTF-16] errno = 22")),
        ("chars range", "", "String(/char[],/int,/int,/bool)",
         [CharArray([0x61, 0x62, 0x63]), Int(1), Int(2), Bool(True)], "bc"),
        ("chars range past", "", "String(/char[],/int,/int,/bool)",
         [CharArray([0x61]), Int(1), Int(1), Bool(True)], Err(IOOB, ", type = 2, length of array  = 1, access index = 1, request len = 1")),
        ("chars range null", "", "String(/char[],/int,/int,/bool)",
         [None, Int(0), Int(0), Bool(True)], Err(IAE, "data is null")),
        ("chars range bad", "", "String(/char[],/int,/int,/bool)",
         [CharArray([0xDC00, 0x61]), Int(0), Int(2), Bool(True)],
         Err(IAE, "can not ctor UTF8 String from [UTF16] errno = 84")),
        ("latin1", "", "String(/byte[],/String)", [ByteArray(b"\xe4\xff"), "ISO-8859-1"],
         "\u00e4\u00ff".encode()),
        ("gbk", "", "String(/byte[],/String)", [ByteArray("中文".encode("gbk")), "GBK"],
         "中文".encode()),
        ("charset null data", "", "String(/byte[],/String)", [None, "UTF-8"],
         Err(IAE, "data is nilptr or code is nilptr")),
        ("charset null name", "", "String(/byte[],/String)", [ByteArray(b"a"), None],
         Err(IAE, "data is nilptr or code is nilptr")),
        ("charset unknown", "", "String(/byte[],/String)", [ByteArray(b"a"), "NO-SUCH-SET"],
         Err(IAE, "can not ctor UTF8 String from [NO-SUCH-SET] errno = 22")),
        ("charset invalid", "", "String(/byte[],/String)", [ByteArray(b"\xff"), "UTF-8"],
         Err(IAE, "can not ctor UTF8 String from [UTF-8] errno = 84")),
        ("charset range", "", "String(/byte[],/int,/int,/String)",
         [ByteArray(b"x\xe4y"), Int(1), Int(1), "ISO-8859-1"], "\u00e4".encode()),
        ("charset range past", "", "String(/byte[],/int,/int,/String)",
         [ByteArray(b"ab"), Int(0), Int(5), "UTF-8"], Err(IOOB, ", type = 1, length of array  = 2, access index = 5")),
        ("copy", "", "String(/String)", ["copied"], "copied"),
    ])
    return p


def read_compare():
    p = Program("read_compare")
    table(p, [
        ("length ab", "ab", "length()", [], 2),
        ("length two-byte", "\u00e4", "length()", [], 2),
        ("length empty", "", "length()", [], 0),
        ("charAt 0 of a-umlaut", "\u00e4", "charAt(/int)", [Int(0)], CharResult(0xFFC3)),
        ("charAt 1", "abc", "charAt(/int)", [Int(1)], CharResult(0x62)),
        ("charAt -1", "abc", "charAt(/int)", [Int(-1)], Err(IAE, "out of string length")),
        ("charAt length", "abc", "charAt(/int)", [Int(3)], Err(IAE, "out of string length")),
        ("equals", "abc", "equals(/String)", ["abc"], True),
        ("equals longer", "abc", "equals(/String)", ["abcd"], False),
        ("equals null", "abc", "equals(/String)", [None], TEXT_IS_NULL),
        ("equalsIgnoreCase", "ABC", "equalsIgnoreCase(/String)", ["abc"], True),
        ("equalsIgnoreCase longer", "abc", "equalsIgnoreCase(/String)", ["abcd"], False),
        ("equalsIgnoreCase high bytes", b"\xc4", "equalsIgnoreCase(/String)", [b"\xe4"], False),
        ("equalsIgnoreCase null", "abc", "equalsIgnoreCase(/String)", [None], TEXT_IS_NULL),
        ("upper", "abc-\u00e4Z", "upper()", [], "ABC-\u00e4Z".encode()),
        ("lower", "ABC-\u00c4z", "lower()", [], "abc-\u00c4z".encode()),
        ("getBytes", "a\u00e4", "getBytes()", [], Arr([0x61, 0xC3, 0xA4], "bytes")),
        ("getBytes empty", "", "getBytes()", [], Arr([], "bytes")),
        ("getBytes UTF-16LE", "A\u00e4", "getBytes(/String)", ["UTF-16LE"],
         Arr([0x41, 0, 0xE4, 0], "bytes")),
        ("getBytes UTF-16", "A", "getBytes(/String)", ["UTF-16"], Arr([0xFE, 0xFF, 0, 0x41],
                                                                      "bytes")),
        ("getBytes GBK", "\u4e2d", "getBytes(/String)", ["GBK"],
         Arr(list("\u4e2d".encode("gbk")), "bytes")),
        ("getBytes null", "a", "getBytes(/String)", [None], Err(NPE, "nilptr")),
        ("getBytes unknown", "a", "getBytes(/String)", ["NO-SUCH-SET"],
         Err(IAE, "can not get bytes withNO-SUCH-SET")),
        ("getBytes invalid", b"\xff", "getBytes(/String)", ["UTF-16LE"],
         Err(IAE, "can not get bytes withUTF-16LE")),
        ("toCharArray LE", "AB", "toCharArray(/bool)", [Bool(True)], Arr([0x41, 0x42], "chars")),
        ("toCharArray BOM", "AB", "toCharArray(/bool)", [Bool(False)],
         Arr([0xFFFE, 0x4100, 0x4200], "chars")),
        ("toCharArray invalid", b"a\xff", "toCharArray(/bool)", [Bool(True)],
         Err(IAE, "can not get chararrayUTF-16LE")),
    ])
    return p


def concat():
    p = Program("concat")
    table(p, [
        ("+ byte", "x", "+(/byte)", [Byte(10)], "x0A"),
        ("+ byte high", "x", "+(/byte)", [Byte(255)], "xFF"),
        ("+ short", "x", "+(/short)", [Short(-5)], "x-5"),
        ("+ int", "x", "+(/int)", [Int(-2147483648)], "x-2147483648"),
        ("+ long", "x", "+(/long)", [Long(-9223372036854775808)], "x-9223372036854775808"),
        ("+ char", "x", "+(/char)", [Char("y")], "xy"),
        ("+ char low byte", "x", "+(/char)", [Char(0x4E41)], "xA"),
        ("+ char zero", "x", "+(/char)", [Char(0)], AsBytes(b"x\0")),
        ("+ bool", "x", "+(/bool)", [Bool(True)], "xtrue"),
        ("+ false", "x", "+(/bool)", [Bool(False)], "xfalse"),
        ("+ double", "x", "+(/double)", [Dbl(1.5)], "x1.500000000000000"),
        ("+ double inf", "x", "+(/double)", [Dbl(float("inf"))], "x#INF"),
        ("+ null", "x", "+(/String)", [None], "xnilptr"),
        ("+ String", "x", "+(/String)", ["yz"], "xyz"),
        ("+ String with zero", "x", "+(/String)", [via_escape("a\\0b")], AsBytes(b"xa\0b")),
        ("+ zero receiver", via_escape("a\\0b"), "+(/String)", ["c"], AsBytes(b"a\0bc")),
        ("+ object", "x", "+(/String)", [ByteArray(b"a")], Err(IAE, "not support type")),
        ("append char", "ab", "append(/char)", [Char("c")], "abc"),
        ("append char zero", "ab", "append(/char)", [Char(0)], AsBytes(b"ab\0")),
        ("append String", "ab", "append(/String)", ["cd"], "abcd"),
        ("append stops at zero", "ab", "append(/String)", [via_escape("c\\0d")], "abc"),
        ("append keeps receiver", via_escape("a\\0b"), "append(/String)", ["cd"],
         AsBytes(b"a\0bcd")),
        ("append null", "ab", "append(/String)", [None], TEXT_IS_NULL),
        ("insert char", "abc", "insert(/int,/char)", [Int(3), Char("d")], "abcd"),
        ("insert char front", "abc", "insert(/int,/char)", [Int(0), Char("d")], "dabc"),
        ("insert char past", "abc", "insert(/int,/char)", [Int(4), Char("d")],
         Err(IAE, "pos out of length")),
        ("insert char negative", "abc", "insert(/int,/char)", [Int(-1), Char("d")],
         Err(IAE, "pos out of length")),
        ("insert char zero", "abc", "insert(/int,/char)", [Int(1), Char(0)], AsBytes(b"a\0bc")),
        ("insert char zero at end", "abc", "insert(/int,/char)", [Int(3), Char(0x100)],
         AsBytes(b"abc\0")),
        ("insert String", "abc", "insert(/int,/String)", [Int(1), "XY"], "aXYbc"),
        ("insert String keeps receiver", via_escape("a\\0b"), "insert(/int,/String)",
         [Int(1), "X"], AsBytes(b"aX\0b")),
        ("insert String past", "abc", "insert(/int,/String)", [Int(4), "X"],
         Err(IAE, "pos out of length")),
        ("insert String null", "abc", "insert(/int,/String)", [Int(0), None], TEXT_IS_NULL),
        ("fill", None, "fill(/char,/int)", [Char("a"), Int(3)], "aaa"),
        ("fill empty", None, "fill(/char,/int)", [Char("a"), Int(0)], ""),
        ("fill limit", None, "fill(/char,/int)", [Char("a"), Int(1048576)],
         Err(IAE, "length is invalid")),
        ("fill negative", None, "fill(/char,/int)", [Char("a"), Int(-1)],
         Err(IAE, "length is invalid")),
        ("fill zero char", None, "fill(/char,/int)", [Char(0), Int(2)],
         Err(IAE, "char is invalid")),
        ("fill low byte", None, "fill(/char,/int)", [Char(0x4142), Int(2)], "BB"),
    ])
    return p


# ---- Searching and editing ----

def search():
    p = Program("search")
    table(p, [
        ("indexOf bc", "abcabc", "indexOf(/String)", ["bc"], 1),
        ("find bc", "abcabc", "find(/String)", ["bc"], 1),
        ("indexOf bc from 2", "abcabc", "indexOf(/String,/int)", ["bc", Int(2)], 4),
        ("indexOf from length", "abc", "indexOf(/String,/int)", ["a", Int(3)],
         Err(IAE, "pos out of length")),
        ("indexOf from -1", "abc", "indexOf(/String,/int)", ["a", Int(-1)],
         Err(IAE, "pos out of length")),
        ("indexOf null", "abc", "indexOf(/String)", [None], TEXT_IS_NULL),
        ("indexOf from null", "abc", "indexOf(/String,/int)", [None, Int(0)], TEXT_IS_NULL),
        ("lastIndexOf bc", "abcabc", "lastIndexOf(/String)", ["bc"], 4),
        ("lastIndexOf bc 3", "abcabc", "lastIndexOf(/String,/int)", ["bc", Int(3)], 1),
        ("lastIndexOf past", "abc", "lastIndexOf(/String,/int)", ["a", Int(3)],
         Err(IAE, "pos out of length")),
        ("lastIndexOf null", "abc", "lastIndexOf(/String)", [None], TEXT_IS_NULL),
        ("lastIndexOf char c 4", "abcabc", "lastIndexOf(/char,/int)", [Char("c"), Int(4)], 2),
        ("lastIndexOf char past", "abc", "lastIndexOf(/char,/int)", [Char("c"), Int(3)],
         Err(IAE, "pos out of length")),
        ("lastIndexOf char", "abcabc", "lastIndexOf(/char)", [Char("a")], 3),
        ("indexOf char x", "abcabc", "indexOf(/char)", [Char("x")], -1),
        ("indexOf char low byte", "abc", "indexOf(/char)", [Char(0x4162)], 1),
        ("indexOf char from", "abcabc", "indexOf(/char,/int)", [Char("a"), Int(1)], 3),
        ("indexOf char from past", "abc", "indexOf(/char,/int)", [Char("a"), Int(3)],
         Err(IAE, "pos out of length")),
        ("find range", "abcabc", "find(/String,/int,/int)", ["ab", Int(1), Int(6)], 3),
        ("find range short", "abcabc", "find(/String,/int,/int)", ["ab", Int(1), Int(4)], -1),
        ("find range begin after end", "abcabc", "find(/String,/int,/int)", ["a", Int(3), Int(1)],
         -1),
        ("find range at length", "abcabc", "find(/String,/int,/int)", ["ab", Int(6), Int(6)],
         Err(IAE, "BEGIN and END out of length")),
        ("find range end past", "abc", "find(/String,/int,/int)", ["a", Int(0), Int(4)],
         Err(IAE, "BEGIN and END out of length")),
        ("find range null", "abc", "find(/String,/int,/int)", [None, Int(0), Int(1)], TEXT_IS_NULL),
        ("find range full length", via_escape("a\\0bc"), "find(/String,/int,/int)",
         [via_escape("\\0b"), Int(0), Int(4)], 1),
        ("indexOf empty", "abc", "indexOf(/String)", [""], 3),
        ("lastIndexOf empty", "abc", "lastIndexOf(/String)", [""], 3),
        ("indexOf empty finds zero byte", via_escape("a\\0b"), "indexOf(/String)", [""], 1),
        ("startWith empty", "abc", "startWith(/String)", [""], False),
        ("startWith empty of empty", "", "startWith(/String)", [""], True),
        ("endWith empty", "abc", "endWith(/String)", [""], True),
        ("startWith ab", "abc", "startWith(/String)", ["ab"], True),
        ("startWith bc", "abc", "startWith(/String)", ["bc"], False),
        ("startWith null", "abc", "startWith(/String)", [None], TEXT_IS_NULL),
        ("endWith abc", "ab", "endWith(/String)", ["abc"], False),
        ("endWith xab", "ab", "endWith(/String)", ["xab"], False),
        ("endWith ab", "aab", "endWith(/String)", ["ab"], True),
        ("endWith null", "ab", "endWith(/String)", [None], TEXT_IS_NULL),
    ])
    return p


def edit():
    p = Program("edit")
    table(p, [
        ("countString aa", "aaaa", "countString(/String)", ["aa"], 2),
        ("countStringIgnoreCase", "AaAa", "countStringIgnoreCase(/String)", ["aa"], 2),
        ("countString longer", "a", "countString(/String)", ["abc"], 0),
        ("countString empty", "abc", "countString(/String)", [""], 0),
        ("countStringIgnoreCase empty", "abc", "countStringIgnoreCase(/String)", [""], 0),
        ("countString null", "abc", "countString(/String)", [None], TEXT_IS_NULL),
        ("countStringIgnoreCase null", "abc", "countStringIgnoreCase(/String)", [None], TEXT_IS_NULL),
        ("countString full length", via_escape("a\\0ba\\0b"), "countString(/String)",
         [via_escape("a\\0")], 2),
        ("countChar e4", b"x\xe4y", "countChar(/char)", [Char(0xE4)], 1),
        ("countChar ffe4", b"x\xe4y", "countChar(/char)", [Char(0xFFE4)], 1),
        ("countChar a", "banana", "countChar(/char)", [Char("a")], 3),
        ("substring", "abcdef", "substring(/int,/int)", [Int(1), Int(3)], "bc"),
        ("substring empty", "abc", "substring(/int,/int)", [Int(1), Int(1)], ""),
        ("substring to end", "abc", "substring(/int,/int)", [Int(1), Int(3)], "bc"),
        ("substring at length", "abc", "substring(/int,/int)", [Int(3), Int(3)],
         Err(IAE, "BEGIN and END out of length")),
        ("substring of empty", "", "substring(/int,/int)", [Int(0), Int(0)],
         Err(IAE, "BEGIN and END out of length")),
        ("substring reversed", "abc", "substring(/int,/int)", [Int(2), Int(1)],
         Err(IAE, "BEGIN and END out of length")),
        ("substring end past", "abc", "substring(/int,/int)", [Int(0), Int(4)],
         Err(IAE, "BEGIN and END out of length")),
        ("replace range", "abcdef", "replace(/int,/int,/String)", [Int(1), Int(3), "X"], "aXef"),
        ("replace insert", "abcdef", "replace(/int,/int,/String)", [Int(2), Int(1), "X"],
         "abXcdef"),
        ("replace range past", "abcdef", "replace(/int,/int,/String)", [Int(0), Int(6), "X"],
         Err(IAE, "start:0 , end :6 out of length")),
        ("replace range reversed", "abcdef", "replace(/int,/int,/String)", [Int(3), Int(1), "X"],
         Err(IAE, "start:3 , end :1 out of length")),
        ("replace range negative", "abcdef", "replace(/int,/int,/String)", [Int(-1), Int(1), "X"],
         Err(IAE, "start:-1 , end :1 out of length")),
        ("replace range null", "abcdef", "replace(/int,/int,/String)", [Int(0), Int(1), None],
         TEXT_IS_NULL),
        ("replace range keeps receiver", via_escape("a\\0bcd"), "replace(/int,/int,/String)",
         [Int(3), Int(3), "X"], AsBytes(b"a\0bXd")),
        ("replace aaa", "aaa", "replace(/String,/String)", ["a", "aa"], "aaaaaa"),
        ("replace shrink", "abcabc", "replace(/String,/String)", ["bc", ""], "aa"),
        ("replace none", "abc", "replace(/String,/String)", ["x", "y"], "abc"),
        ("replace empty search", "abc", "replace(/String,/String)", ["", "y"], "abc"),
        ("replace null first", "abc", "replace(/String,/String)", [None, "y"], TEXT_IS_NULL),
        ("replace null second", "abc", "replace(/String,/String)", ["a", None], TEXT_IS_NULL),
        ("split comma", "a,,b,", "split(/char)", [Char(",")], Arr([b"a", b"", b"b"])),
        ("split leading", ",a", "split(/char)", [Char(",")], Arr([b"", b"a"])),
        ("split empty", "", "split(/char)", [Char(",")], Arr([])),
        ("split none", "abc", "split(/char)", [Char(",")], Arr([b"abc"])),
        ("split text", "a--b", "split(/String)", ["--"], Arr([b"a", b"b"])),
        ("split text empty separator", "a-b", "split(/String)", [""], Arr([b"a-b"])),
        ("split text null", "a", "split(/String)", [None], TEXT_IS_NULL),
        ("trim false", "  a \t", "trim(/bool)", [Bool(False)], AsBytes(b"a \t")),
        ("trim true", "  a \t", "trim(/bool)", [Bool(True)], "a"),
        ("ltrim true", " \r\na ", "ltrim(/bool)", [Bool(True)], "a "),
        ("rtrim blanks", "   ", "rtrim(/bool)", [Bool(False)], ""),
        ("ltrim blanks", "   ", "ltrim(/bool)", [Bool(False)], ""),
        ("trim blanks", "   ", "trim(/bool)", [Bool(False)], ""),
        ("escape hex", "a\\x41b", "escape()", [], "aAb"),
        ("escape unknown", "a\\qb", "escape()", [], "aqb"),
        ("escape final backslash", "a\\", "escape()", [], "a"),
        ("escape zero", "a\\0b", "escape()", [], AsBytes(b"a\0b")),
        ("escape controls", "\\t\\n\\\\\\\"", "escape()", [], AsBytes(b"\t\n\\\"")),
        ("escape short hex", "\\x4", "escape()", [], "x4"),
        ("escape hex then digits", "\\x414", "escape()", [], "A4"),
    ])
    return p


# ---- Parsing and format ----

def parse():
    p = Program("parse")
    rows = []
    for text, value in [("010", 8), ("019", 17), ("-12abc", -12), (" 5", 0),
                        ("2147483648", -2147483648), ("+7", 7), ("", 0), ("-", 0)]:
        rows.append(("parseInt " + repr(text), text, "parseInt()", [], value))
    for text, value in [("9223372036854775807", 9223372036854775807), ("-010", -8),
                        ("9223372036854775808", -9223372036854775808), ("12x", 12)]:
        rows.append(("parseLong " + repr(text), text, "parseLong()", [], value))
    for text, value in [("0x1F", 31), ("x1f", 31), ("0X1F", 0), ("FFFFFFFF", -1),
                        ("100000000", 0), ("ag", 10), ("", 0)]:
        rows.append(("parseHex " + repr(text), text, "parseHex()", [], value))
    for text, value in [("3.25", "3.250000000000000"), ("1.2.3", "1.200000000000000"),
                        ("1e5", "1.000000000000000"), (".5", "0.000000000000000"),
                        ("-2.5", "-2.500000000000000"), ("", "0.000000000000000")]:
        rows.append(("parseDouble " + repr(text), text, "parseDouble()", [], DoubleText(value)))
    for text, value in [("true", True), ("tru", False), ("TRUE", False), ("", False),
                        ("true ", False)]:
        rows.append(("parseBool " + repr(text), text, "parseBool()", [], value))
    for text, value in [("12.5", True), ("1.2.3", True), ("12h", True), ("0x12", True),
                        ("", True), ("-", True), (".", True), ("12a", False), ("0x1F", False),
                        ("+-1", False)]:
        rows.append(("isDigit " + repr(text), text, "isDigit()", [], value))
    table(p, rows)
    return p


def fmt(label, text, items, expected):
    return (label, None, "format(/String,/*[])",
            [text, None if items is None else ObjArray(items)], expected)


def format_cases():
    p = Program("format")
    table(p, [
        fmt("percent", "%d%%", [Int(5)], "5%"),
        fmt("float and int", "%5.2f|%-4d|", [Dbl(3.14159), Int(7)], " 3.14|7   |"),
        fmt("empty string", "%s=%d", ["", Int(4)], "=4"),
        fmt("lone percent", "100%", [], "100%"),
        fmt("long hex", "%x", [Long(-1)], "ffffffffffffffff"),
        fmt("char C", "%C", [Char("a")], "a"),
        fmt("not supported", "%d", ["x"], Err(IAE, "not support Data format")),
        fmt("double for d", "%d", [Dbl(1.0)], Err(IAE, "not support Data format")),
        fmt("int for f", "%f", [Int(1)], Err(IAE, "not support Data format")),
        fmt("int for s", "%s", [Int(1)], Err(IAE, "not support Data format")),
        fmt("null for s", "%s", [None], Err(IAE, "not support Data format")),
        fmt("bool for d", "%d", [Bool(True)], Err(IAE, "not support Data format")),
        fmt("missing argument", "%d %d", [Int(1)],
            Err(IOOB, ", type = 10, length of array  = 1, access index = 1")),
        fmt("null format", None, [], Err(IAE, "fmt is nilptr")),
        fmt("null array", "%d", None, Err(NPE, "nilptr")),
        fmt("null array unused", "plain", None, "plain"),
        fmt("byte unsigned", "%d", [Byte(255)], "255"),
        fmt("char unsigned", "%d", [Char(0xFFFF)], "65535"),
        fmt("short hex", "%x", [Short(-1)], "ffffffff"),
        fmt("byte hex", "%X", [Byte(0xAB)], "AB"),
        fmt("long min", "%d", [Long(-9223372036854775808)], "-9223372036854775808"),
        fmt("h narrows", "%hd", [Int(70000)], "4464"),
        fmt("h narrows hex", "%hx", [Int(-1)], "ffff"),
        fmt("h keeps long", "%hd", [Long(70000)], "70000"),
        fmt("l ignored", "%ld|%lld|%Lx", [Int(5), Int(6), Int(255)], "5|6|ff"),
        fmt("c of long", "%c", [Long(0x141)], "A"),
        fmt("c width", "%3c|%-3c|", [Char("a"), Char("b")], "  a|b  |"),
        fmt("s ignores width", "[%10.1s]", ["xyz"], "[xyz]"),
        fmt("s stops at zero", "[%s]", [via_escape("a\\0b")], "[a]"),
        fmt("flags", "%+d|% d|%05d|%#x|%-5x|", [Int(3), Int(3), Int(-42), Int(255), Int(10)],
            "+3| 3|-0042|0xff|a    |"),
        fmt("exponent", "%e|%E|%.2e", [Dbl(12345.678), Dbl(0.00012), Dbl(-1.5)],
            "1.234568e+004|1.200000E-004|-1.50e+000"),
        fmt("g forms", "%g|%G|%.3g", [Dbl(0.0001), Dbl(1e20), Dbl(3.14159)],
            "0.0001|1E+020|3.14"),
        fmt("infinity", "%f", [Dbl(float("inf"))], "#INF"),
        fmt("produced text not rescanned", "%s%d", ["%d", Int(1)], "%d1"),
        fmt("percent after bytes", "%5%d", [Int(7)], "%57"),
        fmt("percent n", "%n", [Int(1)], "%n"),
        fmt("percent 5n", "%5n", [Int(1)], "%5n"),
        fmt("star", "%*d", [Int(5)], "%*d"),
        fmt("star checked", "%*d", ["x"], Err(IAE, "not support Data format")),
        fmt("la", "%lad", [Int(5)], "%lad"),
        fmt("p", "%pd", [Int(5)], "%pd"),
        fmt("n then s", "A%nd%s", [Int(5), "x"], "A%ndx"),
        fmt("dollar", "%1$d|%d", [Int(1), Int(2)], "%1$d|2"),
        fmt("flags after width", "%5-d", [Int(1)], "%5-d"),
        fmt("two dots", "%1.2.3f", [Dbl(1.0)], "%1.2.3f"),
    ])
    return p


# ---- Paths and formatDate ----

def paths():
    p = Program("paths")
    f = "C:\\dir\\file.tar.gz"
    table(p, [
        ("formatPath forward", None, "formatPath(/String,/bool)", ["a\\b/./c/../d", Bool(True)],
         "a/b/d"),
        ("formatPath back", None, "formatPath(/String,/bool)", ["a//b/c", Bool(False)],
         "a\\b\\c"),
        ("formatPath null", None, "formatPath(/String,/bool)", [None, Bool(True)], TEXT_IS_NULL),
        ("appendPath", "C:\\dir", "appendPath(/String)", ["x"], "C:\\dir\\x"),
        ("appendPath after separator", "C:\\dir\\", "appendPath(/String)", ["\\x"],
         "C:\\dir\\x"),
        ("appendPath to empty", "", "appendPath(/String)", ["x"], "x"),
        ("appendPath leading separator", "a", "appendPath(/String)", ["/x"], "a/x"),
        ("appendPath null", "a", "appendPath(/String)", [None], TEXT_IS_NULL),
        ("findExtension", f, "findExtension()", [], ".gz"),
        ("findFilename", f, "findFilename()", [], "file"),
        ("findFilenameAndExtension", f, "findFilenameAndExtension()", [], "file.tar.gz"),
        ("findVolume", f, "findVolume()", [], "C"),
        ("findPathFilename", f, "findPathFilename()", [], "\\dir\\file.tar.gz"),
        ("findVolumePath", f, "findVolumePath()", [], "C:\\dir"),
        ("removeExtension", f, "removeExtension()", [], "C:\\dir\\file.tar"),
        ("replaceFilename", f, "replaceFilename(/String)", ["new"], "C:\\dir\\new.tar.gz"),
        ("replaceExtension", f, "replaceExtension(/String)", [".zip"], "C:\\dir\\file.tar.zip"),
        ("replaceFilenameAndExtension", f, "replaceFilenameAndExtension(/String)", ["x.y"],
         "C:\\dir\\x.y"),
        ("replaceFilenameAndExtension empty", "", "replaceFilenameAndExtension(/String)", ["x"],
         ""),
        ("replaceExtension none", "file", "replaceExtension(/String)", [".x"], "file"),
        ("removeExtension none", "file", "removeExtension()", [], "file"),
        ("replaceFilename no dot", "a\\file", "replaceFilename(/String)", ["x"], "a\\file"),
        ("findVolumePath none", "file", "findVolumePath()", [], NULL),
        ("findVolumePath root", "\\file", "findVolumePath()", [], NULL),
        ("findFilename none", "file", "findFilename()", [], NULL),
        ("findFilename dot first", "a\\.cfg", "findFilename()", [], NULL),
        ("findFilename empty", "", "findFilename()", [], NULL),
        ("findExtension none", "file", "findExtension()", [], NULL),
        ("findFilenameAndExtension empty", "", "findFilenameAndExtension()", [], NULL),
        ("findFilenameAndExtension trailing", "a\\", "findFilenameAndExtension()", [], ""),
        ("findVolume unc", "\\\\srv\\x", "findVolume()", [], NULL),
        ("findPathFilename unc", "\\\\srv\\x", "findPathFilename()", [], "srv\\x"),
        ("findVolume none", "dir\\x", "findVolume()", [], NULL),
        ("findPathFilename none", "dir\\x", "findPathFilename()", [], NULL),
        ("isDot", ".", "isDot()", [], True),
        ("isDot two", "..", "isDot()", [], True),
        ("isDot three", "...", "isDot()", [], False),
        ("toRelativePath", "C:\\a\\b\\f.txt", "toRelativePath(/String,/bool)",
         ["C:\\a\\c", Bool(False)], "..\\b\\f.txt"),
        ("toRelativePath null", "a", "toRelativePath(/String,/bool)", [None, Bool(False)],
         Err(IAE, "ref path is null")),
        ("toAbsolutePath", "..\\..\\x", "toAbsolutePath(/String)", ["C:\\a\\b"],
         "C:\\x"),
        ("toAbsolutePath empty reference", "x", "toAbsolutePath(/String)", [""], ""),
        ("toAbsolutePath null", "x", "toAbsolutePath(/String)", [None],
         Err(IAE, "ref path is null")),
    ])
    return p


DATE_LETTERS = "aAbBdHIjmMpSUwWXyY"

# Times around the turns of years, the summer-time changes of 2024 and a leap day.
DATE_TIMES = [0, 5 * 3600 * 1000, 13 * 3600 * 1000 + 61001, 946684799000, 1709208000000,
              1710054000000, 1710057600000, 1730613600000, 1730617200000, 1735689599999,
              4102444800000, 32503593600000]


def format_date(zone):
    import time
    os.environ["TZ"] = zone
    time.tzset()
    p = Program("format_date")
    f = "formatDate(/String,/long)"
    pattern = " ".join("%" + c for c in DATE_LETTERS) + " %% %Z"
    for ms in DATE_TIMES:
        local = time.localtime(ms // 1000)
        expected = time.strftime(" ".join("%" + c for c in DATE_LETTERS), local) + " % Z"
        p.case("at %d" % ms, None, S(f), [pattern, Long(ms)], expected)
    p.case("bracketed c", None, S(f), ["[%c]", Long(0)],
           time.strftime("[%a %b %H:%M:%S %Y]", time.localtime(0)))
    p.case("x", None, S(f), ["%x", Long(0)], time.strftime("%a %b %d %Y", time.localtime(0)))
    p.case("trailing percent", None, S(f), ["ab%", Long(0)], "ab")
    p.case("trailing pair", None, S(f), ["ab%%", Long(0)], "ab%")
    p.case("last second", None, S(f), ["%Y", Long(32535244799999)],
           time.strftime("%Y", time.localtime(32535244799)))
    p.case("null pattern", None, S(f), [None, Long(0)], TEXT_IS_NULL)
    p.case("negative time", None, S(f), ["%Y", Long(-1)], Err(IAE, "timemillis < 0"))
    p.case("past the year 3000", None, S(f), ["%Y-%m-%d %H %a", Long(32535244800000)],
           "1899-00--01 -01 ")
    del os.environ["TZ"]
    time.tzset()
    return p


# ---- Differential tables against Python ----

def texts(seed, count, alphabet, longest):
    import random
    r = random.Random(seed)
    out = []
    for _ in range(count):
        n = r.randint(0, longest)
        out.append(bytes(r.choice(alphabet) for _ in range(n)))
    return out


ALPHABET = b"ab,- \t" + bytes([0x80, 0xE4, 0xC4, 0xFF]) + b"AB"


def python_split(t, sep):
    pieces = t.split(sep)
    if pieces and pieces[-1] == b"":
        pieces.pop()
    return pieces


def differential_search():
    import random
    r = random.Random(19)
    p = Program("diff_search")
    needles = [b"a", b"ab", b"\xe4", b"b,", b"aa", b"\xff\x80", b"A"]
    for i, t in enumerate(texts(7, 40, ALPHABET, 14)):
        n = r.choice(needles)
        tag = "t%d" % i
        p.case(tag + " find", t, S("find(/String)"), [n], t.find(n))
        p.case(tag + " indexOf", t, S("indexOf(/String)"), [n], t.find(n))
        p.case(tag + " lastIndexOf", t, S("lastIndexOf(/String)"), [n], t.rfind(n))
        p.case(tag + " countString", t, S("countString(/String)"), [n], t.count(n))
        p.case(tag + " startWith", t, S("startWith(/String)"), [n], t.startswith(n))
        p.case(tag + " endWith", t, S("endWith(/String)"), [n], t.endswith(n))
        if t:
            pos = r.randrange(len(t))
            p.case(tag + " indexOf from %d" % pos, t, S("indexOf(/String,/int)"), [n, Int(pos)],
                   t.find(n, pos))
            p.case(tag + " lastIndexOf to %d" % pos, t, S("lastIndexOf(/String,/int)"),
                   [n, Int(pos)], t.rfind(n, 0, pos + 1))
            b = r.randrange(len(t))
            e = r.randint(b, len(t))
            p.case(tag + " substring %d %d" % (b, e), t, S("substring(/int,/int)"),
                   [Int(b), Int(e)], t[b:e])
            p.case(tag + " find range %d %d" % (b, e), t, S("find(/String,/int,/int)"),
                   [n, Int(b), Int(e)], t.find(n, b, e))
    return p


def differential_edit():
    import random
    r = random.Random(23)
    p = Program("diff_edit")
    for i, t in enumerate(texts(11, 30, ALPHABET, 12)):
        tag = "t%d" % i
        a = r.choice([b"a", b"ab", b",", b"\xe4", b"  "])
        b = r.choice([b"", b"X", b"\xc4\xc4", b"aa"])
        p.case(tag + " replace", t, S("replace(/String,/String)"), [a, b], t.replace(a, b))
        sep = r.choice([b",", b"-", b"a,", b"\xe4"])
        p.case(tag + " split", t, S("split(/String)"), [sep], Arr(python_split(t, sep)))
        p.case(tag + " split char", t, S("split(/char)"), [Char(sep[0])],
               Arr(python_split(t, sep[:1])))
        p.case(tag + " trim", t, S("trim(/bool)"), [Bool(False)], t.strip(b" "))
        p.case(tag + " trim all", t, S("trim(/bool)"), [Bool(True)], t.strip(b" \t\r\n"))
        p.case(tag + " ltrim", t, S("ltrim(/bool)"), [Bool(False)], t.lstrip(b" "))
        p.case(tag + " rtrim all", t, S("rtrim(/bool)"), [Bool(True)], t.rstrip(b" \t\r\n"))
        p.case(tag + " upper", t, S("upper()"), [], t.upper())
        p.case(tag + " lower", t, S("lower()"), [], t.lower())
        other = t.swapcase() if r.random() < 0.6 else t + b"a"
        p.case(tag + " equalsIgnoreCase", t, S("equalsIgnoreCase(/String)"), [other],
               len(t) == len(other) and t.lower() == other.lower())
    return p


CHARSET_TEXTS = ["", "abc", "\u00e4\u00f6\u00fc\u00df", "\u4e2d\u6587\u5b57", "a\u20acb"]


def differential_charsets():
    p = Program("diff_charsets")
    for charset, codec in [("UTF-8", "utf-8"), ("UTF-16LE", "utf-16-le"),
                           ("ISO-8859-1", "latin-1"), ("GBK", "gbk")]:
        for i, text in enumerate(CHARSET_TEXTS):
            if codec == "gbk" and "\u20ac" in text:
                # The euro sign is where the two GBK tables differ.
                continue
            try:
                encoded = text.encode(codec)
            except UnicodeEncodeError:
                p.case("%s getBytes %d" % (charset, i), text, S("getBytes(/String)"), [charset],
                       Err(IAE, "can not get bytes with" + charset))
                continue
            p.case("%s getBytes %d" % (charset, i), text, S("getBytes(/String)"), [charset],
                   Arr(list(encoded), "bytes"))
            p.case("%s decode %d" % (charset, i), "", S("String(/byte[],/String)"),
                   [ByteArray(encoded), charset], text.encode("utf-8"))
    for i, text in enumerate(CHARSET_TEXTS):
        p.case("UTF-16 getBytes %d" % i, text, S("getBytes(/String)"), ["UTF-16"],
               Arr(list(b"\xfe\xff" + text.encode("utf-16-be") if text else b""), "bytes"))
        # The chars lie in memory as little-endian units, so the mark reads as
        # little-endian and decides the order.
        be = text.encode("utf-16-be")
        units = [0xFEFF] + [int.from_bytes(be[k:k + 2], "big") for k in range(0, len(be), 2)]
        p.case("UTF-16 decode %d" % i, "", S("String(/char[],/bool)"),
               [CharArray(units), Bool(False)], text.encode("utf-8"))
    for label, data, charset, errno in [("UTF-8 invalid", b"a\xc3\x28", "UTF-8", 84),
                                        ("UTF-8 cut", b"a\xe4\xb8", "UTF-8", 22),
                                        ("GBK cut", b"\xd6", "GBK", 22)]:
        p.case(label, "", S("String(/byte[],/String)"), [ByteArray(data), charset],
               Err(IAE, "can not ctor UTF8 String from [%s] errno = %d" % (charset, errno)))
    return p


def widen_exponent(text):
    import re
    return re.sub(r"([eE][+-])(\d\d)(?!\d)", r"\g<1>0\2", text)


def differential_format():
    p = Program("diff_format")
    ints = [0, 7, -7, 255, 65535, 2147483647, -2147483648, 123456]
    specs = ["%d", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.3d", "%x", "%X", "%#x", "%8x",
             "%-8X|", "%c", "%3c", "%-3c|"]
    k = 0
    for spec in specs:
        for v in ints:
            if spec.endswith(("c", "c|")) and not 32 <= (v & 0xFF) < 127:
                continue
            if "x" in spec.lower():
                value = v & 0xFFFFFFFF
            elif "c" in spec:
                value = v & 0xFF
            else:
                value = v
            expected = (spec.encode() % value).decode()
            k += 1
            p.case("i%d %s" % (k, spec), None, S("format(/String,/*[])"),
                   [spec, ObjArray([Int(v)])], expected)
    longs = [-1, 9223372036854775807, -9223372036854775808, 1 << 40]
    for spec in ["%d", "%x", "%X", "%20d"]:
        for v in longs:
            value = v & 0xFFFFFFFFFFFFFFFF if "x" in spec.lower() else v
            k += 1
            p.case("l%d %s" % (k, spec), None, S("format(/String,/*[])"),
                   [spec, ObjArray([Long(v)])], (spec.encode() % value).decode())
    doubles = [0.0, 1.5, -2.26, 3.14159, 1234567.126, 0.000123, 1e20, -1e-5, 100.0, 0.1]
    dspecs = ["%f", "%.2f", "%10.3f", "%-10.1f|", "%+.1f", "%e", "%.3e", "%E", "%g", "%G",
              "%.3g", "%012.4f", "% f"]
    for spec in dspecs:
        for v in doubles:
            k += 1
            p.case("f%d %s" % (k, spec), None, S("format(/String,/*[])"),
                   [spec, ObjArray([Dbl(v)])], widen_exponent((spec.encode() % v).decode()))
    for v in ["", "abc", "a b"]:
        k += 1
        p.case("s%d" % k, None, S("format(/String,/*[])"), ["<%s>", ObjArray([v])],
               "<" + v + ">")
    return p


def console():
    p = Program("console")
    w = "/long@/_system_/consoleWrite#C(/String)"
    p.case("write empty", None, w, [""], 0)
    p.case("write abc", None, w, ["abc"], 1)
    # What the call writes comes before the case's own line.
    p.expect[-1] = "abc" + p.expect[-1]
    p.case("write null", None, w, [None], 1)
    p.expect[-1] = "nilptr" + p.expect[-1]
    return p


FAMILIES = [
    ("construct", construct, "The String constructors and charset conversions."),
    ("read_compare", read_compare, "length, charAt, the comparisons, case and the arrays."),
    ("concat", concat, "The + operators, append, insert and fill."),
    ("search", search, "find, indexOf, lastIndexOf, startWith and endWith."),
    ("edit", edit, "Counting, substring, replace, split, the trims and escape."),
    ("parse", parse, "parseInt, parseLong, parseHex, parseDouble, parseBool and isDigit."),
    ("format", format_cases, "format: conversions, its errors, and conversions that are written"
     " out as they stand."),
    ("paths", paths, "The path natives."),
    ("format_date_east", lambda: format_date("CST-8"),
     "formatDate in a zone eight hours east of UTC; every letter against time.strftime.\n"
     "env: TZ=CST-8"),
    ("format_date_summer", lambda: format_date("EST5EDT,M3.2.0,M11.1.0"),
     "formatDate in a zone with summer time; every letter against time.strftime.\n"
     "env: TZ=EST5EDT,M3.2.0,M11.1.0"),
    ("diff_search", differential_search, "Searches against Python's bytes find, rfind, count,"
     " startswith, endswith and slicing."),
    ("diff_edit", differential_edit, "Editing against Python's bytes replace, split, strip,"
     " upper, lower and lower-case comparison."),
    ("diff_charsets", differential_charsets, "Charset conversions against Python's codecs."),
    ("diff_format", differential_format, "format against Python's bytes %, exponents widened"
     " to three digits."),
    ("console", console, "consoleWrite's results; its own output comes first on each line."),
]


def main():
    os.makedirs(OUT, exist_ok=True)
    wanted = set(sys.argv[1:])
    for name, make, comment in FAMILIES:
        if wanted and name not in wanted:
            continue
        write(name, make(), comment.split("\n"))


if __name__ == "__main__":
    main()
