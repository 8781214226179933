import sys
out = sys.stdout.buffer
for _ in range(1000000):
    out.write(b"a short line\n")
