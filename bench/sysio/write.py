import os
block = bytes(65536)
fd = os.open("sysio.data", os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o666)
total = 0
for _ in range(4096):
    total += os.write(fd, block)
os.close(fd)
print(total)
