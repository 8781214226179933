"""Checks the runtime's remote-call messages against rcpcodec.py, both ways.

    rcpcodec_check.py DESCRIPTION ENCODED OUT

DESCRIPTION has one message per line:
    L call method flags time item...   a long-form message
    S item...                          a short-form message
with each item as kind:elementKind:value, where value is a decimal integer for
the scalar kinds, x followed by the 16 hex digits of the bit pattern for a
double, and the payload in hex (or -) for kinds 1 and 2.

ENCODED holds the runtime's encodings of those messages back to back. The
script decodes them and compares every field with the description, encodes the
description itself and compares the bytes, and writes its own encodings to OUT
for the runtime to parse. Prints one line per mismatch; exit code 1 when there
was any.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rcpcodec  # noqa: E402


def parse_item(token):
    kind, element_kind, value = token.split(":")
    kind, element_kind = int(kind), int(element_kind)
    if kind in (rcpcodec.BYTES, rcpcodec.STRING):
        return (kind, element_kind, b"" if value == "-" else bytes.fromhex(value))
    if kind == rcpcodec.DOUBLE:
        return (kind, 0, struct.unpack("<d", bytes.fromhex(value[1:])[::-1])[0])
    return (kind, 0, int(value))


def main():
    description, encoded, out = sys.argv[1:4]
    data = open(encoded, "rb").read()
    failures = []
    produced = []
    pos = 0
    for number, line in enumerate(open(description).read().splitlines()):
        fields = line.split()
        if not fields:
            continue
        if fields[0] == "L":
            call, method, flags, time = (int(f) for f in fields[1:5])
            items = [parse_item(t) for t in fields[5:]]
            ours = rcpcodec.encode(call, method, items, flags, time)
            consumed, message = rcpcodec.decode(data[pos:])
            if consumed < 0:
                failures.append("%d: runtime bytes do not decode (%d)" % (number, consumed))
                break
            expected = rcpcodec.Message(call, method, len(items), flags, len(ours), time, items)
            if message != expected:
                failures.append("%d: decoded %r, described %r" % (number, message, expected))
        else:
            items = [parse_item(t) for t in fields[1:]]
            ours = rcpcodec.encode_short(items)
            consumed, decoded = rcpcodec.decode_short(data[pos:])
            if consumed < 0:
                failures.append("%d: runtime short bytes do not decode (%d)" % (number, consumed))
                break
            if decoded != items:
                failures.append("%d: decoded %r, described %r" % (number, decoded, items))
        theirs = data[pos:pos + consumed]
        if theirs != ours:
            failures.append("%d: runtime %s, codec %s" % (number, theirs.hex(), ours.hex()))
        produced.append(ours)
        pos += consumed
    if pos != len(data) and not failures:
        failures.append("%d bytes left after the last message" % (len(data) - pos))
    with open(out, "wb") as sink:
        sink.write(b"".join(produced))
    for failure in failures:
        print(failure)
    print("checked %d messages" % len(produced))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
