#!/usr/bin/env python3
"""The XML peer of the /XDomNode tests.

    xml_peer.py generate DIR COUNT   writes DIR/N.in.xml, N = 0 .. COUNT-1: well-formed
                                     documents with attributes, character and entity
                                     references, mixed content, comments, processing
                                     instructions and a DOCTYPE (fixed seed)
    xml_peer.py compare DIR COUNT    reads DIR/N.in.xml and DIR/N.out.xml (the runtime's
                                     print of N.in.xml) with xml.etree.ElementTree and
                                     prints one line per document: "ok", or what differs

Trees are compared by tag, attributes, text and tail; whitespace-only text counts
as none, since the runtime's parser drops it."""

import random
import sys
import xml.etree.ElementTree as ET

NAMES = ["a", "b", "item", "x-y", "n.1", "data_2", "\u00e9t\u00e9"]
TEXTS = ["hello", " spaced words ", "a &amp; b", "1 &lt; 2", "3 &gt; 2", "&quot;q&quot;",
         "&apos;s", "&#65;&#x42;", "&#x263A; smile", "caf\u00e9", "tab\there", "line\nbreak",
         "\u20ac100", "x > y"]
VALUES = ["1", "", "v w", "a&amp;b", "&lt;tag&gt;", "&quot;", "it&apos;s", "&#x263A;",
          "\u00fcber", "x>y"]


def element(rng, depth):
    name = rng.choice(NAMES)
    attrs = ""
    used = set()
    for _ in range(rng.randrange(3)):
        key = rng.choice(NAMES)
        if key in used:
            continue
        used.add(key)
        quote = rng.choice("\"'")
        value = rng.choice(VALUES)
        attrs += " %s=%s%s%s" % (key, quote, value, quote)
    if depth > 4 or rng.random() < 0.2:
        return "<%s%s/>" % (name, attrs)
    parts = []
    for _ in range(rng.randrange(5)):
        kind = rng.random()
        if kind < 0.4:
            parts.append(element(rng, depth + 1))
        elif kind < 0.8:
            parts.append(rng.choice(TEXTS))
        elif kind < 0.9:
            parts.append("<!-- note %d -->" % rng.randrange(100))
        else:
            parts.append("<?proc data %d?>" % rng.randrange(100))
        if rng.random() < 0.3:
            parts.append(rng.choice(["\n  ", " ", "\n"]))
    # Whitespace-only text before a comment or processing instruction is dropped
    # by the runtime's parser, while ElementTree joins it to the text after them.
    kept = []
    for part in parts:
        if part.startswith("<!--") or part.startswith("<?"):
            if kept and kept[-1].strip() == "":
                continue
        kept.append(part)
    return "<%s%s>%s</%s>" % (name, attrs, "".join(kept), name)


def generate(folder, count):
    rng = random.Random(1234)
    for n in range(count):
        head = ""
        if rng.random() < 0.5:
            head += '<?xml version="1.0" encoding="UTF-8"?>\n'
        if rng.random() < 0.3:
            head += "<!DOCTYPE root>\n"
        if rng.random() < 0.3:
            head += "<!-- top comment -->\n"
        body = element(rng, 0)
        with open("%s/%d.in.xml" % (folder, n), "w", encoding="utf-8") as out:
            out.write(head + body + "\n")


def text_of(value):
    return None if value is None or value.strip() == "" else value


def differences(a, b, path="/"):
    here = path + a.tag
    if a.tag != b.tag:
        return "%s: tag %r vs %r" % (here, a.tag, b.tag)
    if a.attrib != b.attrib:
        return "%s: attributes %r vs %r" % (here, a.attrib, b.attrib)
    if text_of(a.text) != text_of(b.text):
        return "%s: text %r vs %r" % (here, a.text, b.text)
    if text_of(a.tail) != text_of(b.tail):
        return "%s: tail %r vs %r" % (here, a.tail, b.tail)
    if len(a) != len(b):
        return "%s: %d vs %d children" % (here, len(a), len(b))
    for x, y in zip(a, b):
        found = differences(x, y, here + "/")
        if found:
            return found
    return None


def compare(folder, count):
    for n in range(count):
        with open("%s/%d.in.xml" % (folder, n), "rb") as source:
            original = ET.fromstring(source.read())
        try:
            with open("%s/%d.out.xml" % (folder, n), "rb") as source:
                printed = ET.fromstring(source.read())
        except ET.ParseError as error:
            print("%d: output does not parse: %s" % (n, error))
            continue
        found = differences(original, printed)
        print("ok" if found is None else "%d: %s" % (n, found))


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2], int(sys.argv[3]))
    else:
        compare(sys.argv[2], int(sys.argv[3]))
