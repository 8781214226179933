"""HTTP download benchmark: a 256 MiB body from the local server of
tests/support/http_peer.py, fetched through /HttpRequest (bench/http/download.tasm),
by `curl -o /dev/null` and by Python's urllib, in one run.

    python3 bench/http/run.py --bin build/bin [--runs 3] [--mib 256]

Prints the best wall time of each and the ratio of /HttpRequest to curl (the
target is within twice curl's time). The server listens on 127.0.0.1 only and
ends when the runner closes its input.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from common import benchrun  # noqa: E402

PEER = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "support", "http_peer.py")
URLLIB = """
import sys, urllib.request
total = 0
with urllib.request.urlopen(sys.argv[1]) as response:
    while True:
        piece = response.read(1 << 16)
        if not piece:
            break
        total += len(piece)
print(total)
"""


def main():
    options = benchrun.parser(__doc__)
    options.add_argument("--mib", type=int, default=256)
    options = options.parse_args()
    benchrun.need_command("curl")
    size = options.mib << 20
    server = subprocess.Popen([sys.executable, PEER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        port = server.stdout.readline().decode().strip()
        if not port.isdigit():
            benchrun.fail("the HTTP peer printed no port")
        url = f"http://127.0.0.1:{port}/big?n={size}"
        with benchrun.scratch("http") as work:
            program = benchrun.pack(options.bin, os.path.join(HERE, "download.tasm"), work,
                                    "download")
            urllib_script = benchrun.script(work, "download", URLLIB)
            programs = [
                ("/HttpRequest", [program, url], f"bytes: {size}"),
                ("curl", ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url],
                 str(size)),
                ("urllib", [sys.executable, urllib_script, url], str(size)),
            ]
            walls = {}
            for name, command, expected in programs:
                best = benchrun.best_of(command, options.runs, check=True)
                if expected not in benchrun.text(best.result.stdout):
                    benchrun.fail(f"{name} read {benchrun.text(best.result.stdout)!r}")
                walls[name] = best.wall
                print(f"{name:14s} {best.wall:7.3f} s wall  {best.cpu:7.3f} s cpu  "
                      f"{size / best.wall / 1e6:8.1f} MB/s")
            ratio = walls["/HttpRequest"] / walls["curl"]
            print(f"/HttpRequest / curl: {ratio:.2f} (target: at most 2)")
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
