"""A codec of the remote-call wire format, written independently of the runtime.

A message is a 24-byte header followed by its items, all numbers little-endian:

    +0  u64 call id     +8  u32 method id   +12 u8 item count (0..128)
    +13 u8  flags       +14 u16 total length, header included
    +16 u64 time stamp in ms                +24 the items

An item is a kind byte (low nibble the kind, high nibble an array's element
kind) and its payload: kinds 1 (byte block or array) and 2 (string) carry a u32
length and that many bytes, the scalars 1, 2, 4 or 8 bytes.

Items are (kind, elementKind, value) tuples. value is bytes for kinds 1 and 2;
an int for kinds 3, 4, 5, 6 and 9 (masked to the kind's width when encoding,
signed when decoding, except char which is unsigned), a float for kind 8, and
for kind 7 an int or bool (decoded as the raw byte).
"""

import struct
from collections import namedtuple

CONNECT = 0xF000000F
ACK = 0xF0000010
RESERVED = 0xF0000020
TO_CLIENT = 0xF0000
TO_SERVER = 0xF00000
FLAG_REPLY = 0x10

MAX_ITEMS = 128
MAX_BYTES = 65535
HEADER = 24

INVALID = -1  # can never become a valid message
MORE = -2     # more bytes are needed

BYTES, STRING, BYTE, SHORT, INT, LONG, BOOL, DOUBLE, CHAR = range(1, 10)

# Payload width and struct format of each scalar kind: (encode, decode).
_SCALARS = {
    BYTE: (1, "<B", "<b"),
    SHORT: (2, "<H", "<h"),
    INT: (4, "<I", "<i"),
    LONG: (8, "<Q", "<q"),
    BOOL: (1, "<B", "<B"),
    DOUBLE: (8, "<d", "<d"),
    CHAR: (2, "<H", "<H"),
}

# Element widths of the scalar arrays.
_ELEMENTS = {
    BYTE: "<b", SHORT: "<h", INT: "<i", LONG: "<q", BOOL: "<B", DOUBLE: "<d", CHAR: "<H",
}

Message = namedtuple("Message", "call_id method_id count flags length time items")


def encode_item(kind, element_kind, value):
    """The bytes of one item."""
    if kind in (BYTES, STRING):
        payload = bytes(value)
        return bytes([(element_kind & 0x0F) << 4 | kind]) + struct.pack("<I", len(payload)) + payload
    if kind not in _SCALARS:
        raise ValueError("invalid item kind %d" % kind)
    width, fmt, _ = _SCALARS[kind]
    if kind == DOUBLE:
        body = struct.pack(fmt, float(value))
    else:
        body = struct.pack(fmt, int(value) & ((1 << (8 * width)) - 1))
    return bytes([kind]) + body


def encode(call_id, method_id, items, flags=0, time=0):
    """A whole long-form message; ValueError when it breaks a limit."""
    body = b"".join(encode_item(*item) for item in items)
    total = HEADER + len(body)
    if len(items) > MAX_ITEMS or total > MAX_BYTES:
        raise ValueError("message over the limits")
    header = struct.pack("<QIBBHQ", call_id & (2**64 - 1), method_id & 0xFFFFFFFF, len(items),
                         flags & 0xFF, total, time & (2**64 - 1))
    return header + body


def _decode_items(data, start, total, count):
    """The items of data[start:total], or None unless exactly count items end at total."""
    items = []
    pos = start
    while pos < total and len(items) < count:
        kind_byte = data[pos]
        kind = kind_byte & 0x0F
        if kind in (BYTES, STRING):
            if total - pos < 5:
                return None
            (length,) = struct.unpack_from("<I", data, pos + 1)
            if length > total - pos - 5:
                return None
            items.append((kind, kind_byte >> 4, bytes(data[pos + 5:pos + 5 + length])))
            pos += 5 + length
        elif kind in _SCALARS:
            width, _, fmt = _SCALARS[kind]
            if width > total - pos - 1:
                return None
            (value,) = struct.unpack_from(fmt, data, pos + 1)
            items.append((kind, 0, value))
            pos += 1 + width
        else:
            return None
    if pos != total or len(items) != count:
        return None
    return items


def decode(data, accept=None):
    """(consumed, Message) for the message at the start of data, or (-1, None)
    when it can never be valid and (-2, None) when more bytes are needed.
    accept, when given, decides which method ids are valid (a set or a callable)."""
    data = bytes(data)
    if len(data) < HEADER:
        return MORE, None
    call_id, method_id, count, flags, total, time = struct.unpack_from("<QIBBHQ", data, 0)
    if accept is not None:
        ok = accept(method_id) if callable(accept) else method_id in accept
        if not ok:
            return INVALID, None
    if count > MAX_ITEMS:
        return INVALID, None
    if total > len(data):
        return MORE, None
    if total < HEADER:
        return INVALID, None
    items = _decode_items(data, HEADER, total, count)
    if items is None:
        return INVALID, None
    return total, Message(call_id, method_id, count, flags, total, time, items)


def decode_all(data, accept=None):
    """Every message of a buffer that holds whole messages back to back; ValueError otherwise."""
    messages = []
    pos = 0
    while pos < len(data):
        consumed, message = decode(data[pos:], accept)
        if consumed < 0:
            raise ValueError("bad message at offset %d (%d)" % (pos, consumed))
        messages.append(message)
        pos += consumed
    return messages


def encode_short(items):
    """The short form: u16 total length, u8 count, the items."""
    body = b"".join(encode_item(*item) for item in items)
    return struct.pack("<HB", 3 + len(body), len(items)) + body


def decode_short(data):
    """(consumed, items), or (-1, None) / (-2, None) as decode."""
    data = bytes(data)
    if len(data) <= 2:
        return MORE, None
    total, count = struct.unpack_from("<HB", data, 0)
    if count > MAX_ITEMS:
        return INVALID, None
    if total > len(data):
        return MORE, None
    if total < 3:
        return INVALID, None
    items = _decode_items(data, 3, total, count)
    if items is None:
        return INVALID, None
    return total, items


# ---- arrays ----

def array_item(element_kind, values):
    """A scalar array item: kind 1 with the element kind, the elements back to back."""
    fmt = _ELEMENTS[element_kind]
    return (BYTES, element_kind, b"".join(struct.pack(fmt, v) for v in values))


def array_values(item):
    """The elements of a scalar array item."""
    kind, element_kind, payload = item
    fmt = _ELEMENTS[element_kind]
    width = struct.calcsize(fmt)
    if kind != BYTES or len(payload) % width:
        raise ValueError("not a whole array")
    return [struct.unpack_from(fmt, payload, i)[0] for i in range(0, len(payload), width)]


def encode_string_array(elements):
    """The payload of a String array: u32 count, then per element a u32 length and its bytes."""
    parts = [struct.pack("<I", len(elements))]
    for element in elements:
        element = element.encode("utf-8") if isinstance(element, str) else bytes(element)
        parts.append(struct.pack("<I", len(element)) + element)
    return b"".join(parts)


def string_array_item(elements):
    """A String-array item (kind byte 0x21)."""
    return (BYTES, STRING, encode_string_array(elements))


def decode_string_array(payload):
    """The element byte strings of a String-array payload, or None when it is malformed
    (a count that cannot fit, a length past the payload, bytes left after the last one)."""
    payload = bytes(payload)
    if len(payload) < 4:
        return None
    (count,) = struct.unpack_from("<I", payload, 0)
    if count > (len(payload) - 4) // 4:
        return None
    elements = []
    pos = 4
    for _ in range(count):
        if len(payload) - pos < 4:
            return None
        (length,) = struct.unpack_from("<I", payload, pos)
        if length > len(payload) - pos - 4:
            return None
        elements.append(payload[pos + 4:pos + 4 + length])
        pos += 4 + length
    if pos != len(payload):
        return None
    return elements


def string_item(text):
    """A String item from text (UTF-8) or bytes."""
    return (STRING, 0, text.encode("utf-8") if isinstance(text, str) else bytes(text))
