#!/usr/bin/env python3
"""Python's zipfile and zlib as the peer of the zip engine's tests.

  inspect ARCHIVE        one line per entry, then the testzip result
  deflate INPUT OUTPUT   raw deflate as compressobj(-1, 8, -15, 9, 0) makes it
  duplicates ARCHIVE     an archive holding "same.txt" twice ("first", "second")
"""
import sys
import warnings
import zipfile
import zlib


def inspect(path):
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            data = archive.read(info.filename)
            print("|".join(str(field) for field in (
                info.filename, info.flag_bits, info.compress_type,
                "%04d-%02d-%02d %02d:%02d:%02d" % info.date_time,
                "%08x" % info.CRC, info.file_size, info.compress_size,
                "%x" % info.external_attr, int(info.is_dir()),
                "%08x" % (zlib.crc32(data) & 0xffffffff))))
        print("testzip|%s" % archive.testzip())


def deflate(source, target):
    with open(source, "rb") as f:
        data = f.read()
    packer = zlib.compressobj(-1, 8, -15, 9, 0)
    with open(target, "wb") as f:
        f.write(packer.compress(data) + packer.flush())


def duplicates(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("same.txt", b"first")
            archive.writestr("other.txt", b"between")
            archive.writestr("same.txt", b"second")


def main():
    command = sys.argv[1]
    if command == "inspect":
        inspect(sys.argv[2])
    elif command == "deflate":
        deflate(sys.argv[2], sys.argv[3])
    elif command == "duplicates":
        duplicates(sys.argv[2])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
