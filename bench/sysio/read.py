import os
fd = os.open("sysio.data", os.O_RDONLY)
total = 0
for _ in range(4096):
    total += len(os.read(fd, 65536))
os.close(fd)
print(total)
