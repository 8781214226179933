#!/usr/bin/env python3
"""MD5 and SHA-1 through the /Crypto natives against Python's hashlib.

Runs the crypto benchmark of --bin (Google Benchmark: one Md5Update or
SHA1Update native call per iteration, 64-byte and 64 KiB ranges) and times
hashlib's update on the same sizes here (best of --runs), then prints the
throughput of both and their ratio. Target: MD5 at 64 KiB within 1.5 times of
hashlib; SHA-1 is reported only (hashlib uses the processor's SHA instructions).

    bench/crypto/run.py [--bin build/bin] [--runs 5]
"""

import hashlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from common import benchrun  # noqa: E402


def hashlib_rate(name, size, runs):
    data = bytes((i * 131 + 7) & 0xFF for i in range(size))
    count = max(1, (64 << 20) // size)
    best = None
    for _ in range(runs):
        h = hashlib.new(name)
        update = h.update
        start = time.process_time()
        for _ in range(count):
            update(data)
        elapsed = time.process_time() - start
        best = elapsed if best is None else min(best, elapsed)
    return size * count / best / 1e6


def main():
    options = benchrun.parser(__doc__, runs=5, holds="the crypto benchmark").parse_args()
    benchrun.need_tools(options.bin, ["crypto"])
    ours = {row["run_name"]: row["bytes_per_second"] / 1e6
            for row in benchrun.medians(options.bin, "crypto", options.runs)}
    print("%-10s %8s %12s %12s %8s" % ("digest", "bytes", "natives MB/s", "hashlib MB/s",
                                       "ratio"))
    for native, name in (("Md5Update", "md5"), ("Sha1Update", "sha1")):
        for size in (64, 65536):
            mine = ours["%s/%d" % (native, size)]
            theirs = hashlib_rate(name, size, options.runs)
            print("%-10s %8d %12.0f %12.0f %8.2f" % (name, size, mine, theirs, theirs / mine))


if __name__ == "__main__":
    main()
