#!/usr/bin/env python3
"""The peer of the zip benchmark: Python's zipfile writes and reads back the
same entries in memory. Prints the seconds of each phase.

  zip_peer.py DATASET_DIR LARGE_COUNT SMALL_COUNT SMALL_SIZE
"""
import io
import os
import sys
import time
import zipfile


def main():
    folder, large_count, small_count, small_size = sys.argv[1], *map(int, sys.argv[2:5])
    entries = []
    for i in range(large_count):
        with open(os.path.join(folder, "large_%d.bin" % i), "rb") as f:
            entries.append(("large_%d.bin" % i, f.read()))
    with open(os.path.join(folder, "small.bin"), "rb") as f:
        small = f.read()
    for i in range(small_count):
        entries.append(("small/%05d.txt" % i, small[i * small_size:(i + 1) * small_size]))

    start = time.perf_counter()
    target = io.BytesIO()
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    written = time.perf_counter()

    total = 0
    with zipfile.ZipFile(io.BytesIO(target.getbuffer()), "r") as archive:
        for info in archive.infolist():
            with archive.open(info) as entry:
                while True:
                    chunk = entry.read(65536)
                    if not chunk:
                        break
                    total += len(chunk)
    read = time.perf_counter()
    print("write %.6f" % (written - start))
    print("read %.6f" % (read - written))
    print("bytes %d %d" % (total, len(target.getbuffer())))


if __name__ == "__main__":
    main()
