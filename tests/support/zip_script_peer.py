#!/usr/bin/env python3
"""The zip and unzip commands and Python's zipfile as peers of the script zip
classes' tests.

  corpus DIR             archives made by zip and by Python, one per line of
                         DIR/corpus.txt: "name archive-file"
  damaged DIR            archives the scripts must refuse or read as damaged, in
                         DIR: garbage.zip, truncated.zip, zip64.zip (a zip64 end
                         record), ffffffff.zip (0xFFFFFFFF as directory offset),
                         flipped_stored.zip and flipped_deflated.zip (one data
                         byte changed)
  expect ARCHIVE DATA    the archive comment in hex on one line, then the notes a
                         script's dump of the archive makes (entry
                         count, then per entry name, directory flag and, for a
                         file, "true" from open and the final read result 0),
                         ';'-separated on one line; the data of the files in
                         directory order goes to DATA
  check ARCHIVE COMMENT NAME=SOURCE...
                         reads an archive a script wrote: the names in that
                         order, the comment, the directory bit of NAME=dir
                         entries, the CRC-32, size, flag bit 3 and bytes of the
                         others against their SOURCE files; prints "ok" or what
                         differs
"""
import os
import random
import subprocess
import sys
import warnings
import zipfile
import zlib


def run(args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def corpus(folder):
    folder = os.path.abspath(folder)
    src = os.path.join(folder, "src")
    os.makedirs(os.path.join(src, "dir", "inner"))
    rng = random.Random(31)
    text = b"".join(b"line %d of a text that deflates well\n" % i for i in range(3000))
    files = {
        "text.txt": text,
        "random.bin": bytes(rng.getrandbits(8) for _ in range(70000)),
        "empty.txt": b"",
        "dir/inner/deep.txt": b"deep\n" * 100,
    }
    for name, data in files.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    made = []

    def zip_cmd(archive, args, stdin=None):
        path = os.path.join(folder, archive)
        if stdin is None:
            run(["zip", "-q", "-X", path] + args, src)
        else:
            subprocess.run(["zip", "-q", "-X", path] + args, cwd=src, input=stdin,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
        made.append(archive)

    zip_cmd("stored.zip", ["-0", "text.txt", "random.bin"])
    zip_cmd("deflated.zip", ["-9", "text.txt", "random.bin", "empty.txt"])
    zip_cmd("commented.zip", ["-z", "text.txt"], stdin=b"a comment from zip\n.\n")
    zip_cmd("dirs.zip", ["-r", "dir", "empty.txt"])
    # A stored archive inside a stored one: its own end record is data there.
    run(["zip", "-q", "-X", "-0", os.path.join(src, "inner.zip"), "text.txt"], src)
    zip_cmd("nested.zip", ["-0", "inner.zip", "empty.txt"])
    os.remove(os.path.join(src, "inner.zip"))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(os.path.join(folder, "duplicates.zip"), "w",
                             zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("same.txt", b"first")
            archive.writestr("other.txt", b"between")
            archive.writestr("same.txt", b"second")
    made.append("duplicates.zip")
    with zipfile.ZipFile(os.path.join(folder, "long_comment.zip"), "w",
                         zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("a.txt", text)
        archive.comment = bytes(rng.choice(b"abcdefgh") for _ in range(40 * 1024))
    made.append("long_comment.zip")
    with open(os.path.join(folder, "corpus.txt"), "w") as f:
        for archive in made:
            f.write(archive + "\n")


def damaged(folder):
    rng = random.Random(7)
    text = b"".join(b"line %d of a text that deflates well\n" % i for i in range(3000))

    def write(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def archive_bytes(method, **patches):
        path = os.path.join(folder, "tmp.zip")
        saved = {key: getattr(zipfile, key) for key in patches}
        for key, value in patches.items():
            setattr(zipfile, key, value)
        try:
            with zipfile.ZipFile(path, "w", method) as archive:
                archive.writestr("text.txt", text)
                archive.writestr("second.txt", b"second")
        finally:
            for key, value in saved.items():
                setattr(zipfile, key, value)
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        return data

    write("garbage.zip", bytes(rng.getrandbits(8) for _ in range(5000)))
    whole = archive_bytes(zipfile.ZIP_DEFLATED)
    write("truncated.zip", whole[:-30])
    write("zip64.zip", archive_bytes(zipfile.ZIP_DEFLATED, ZIP_FILECOUNT_LIMIT=0))
    end = whole.rfind(b"PK\x05\x06")
    write("ffffffff.zip", whole[:end + 16] + b"\xff\xff\xff\xff" + whole[end + 20:])
    for name, method in (("flipped_stored.zip", zipfile.ZIP_STORED),
                         ("flipped_deflated.zip", zipfile.ZIP_DEFLATED)):
        data = bytearray(archive_bytes(method))
        start = 30 + len("text.txt")
        data[start + 200] ^= 0x01
        write(name, bytes(data))


def expect(path, data_path):
    notes = []
    data = b""
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        notes.append(str(len(infos)))
        for info in infos:
            notes.append(info.filename)
            notes.append("true" if info.is_dir() else "false")
            if not info.is_dir():
                with archive.open(info) as f:
                    data += f.read()
                notes.append("true")
                notes.append("0")
        comment = archive.comment.hex()
    with open(data_path, "wb") as f:
        f.write(data)
    print(comment)
    print(";".join(notes) + ";")


def check(path, comment, pairs):
    problems = []
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        wanted = [pair.split("=", 1)[0] for pair in pairs]
        if names != wanted:
            problems.append("names %r, wanted %r" % (names, wanted))
        if archive.comment != comment.encode():
            problems.append("comment %r" % archive.comment)
        for info, pair in zip(infos, pairs):
            source = pair.split("=", 1)[1]
            if source == "dir":
                if not info.is_dir():
                    problems.append(info.filename + " is no directory")
                continue
            with open(source, "rb") as f:
                data = f.read()
            if info.is_dir():
                problems.append(info.filename + " is a directory")
            if not info.flag_bits & 8:
                problems.append(info.filename + " has no data descriptor bit")
            if info.file_size != len(data):
                problems.append("%s size %d" % (info.filename, info.file_size))
            if info.CRC != zlib.crc32(data) & 0xffffffff:
                problems.append(info.filename + " CRC")
            if archive.read(info) != data:
                problems.append(info.filename + " bytes")
        bad = archive.testzip()
        if bad is not None:
            problems.append("testzip " + bad)
    print("; ".join(problems) if problems else "ok")


def main():
    command = sys.argv[1]
    if command == "corpus":
        corpus(sys.argv[2])
    elif command == "damaged":
        damaged(sys.argv[2])
    elif command == "expect":
        expect(sys.argv[2], sys.argv[3])
    elif command == "check":
        check(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
