import os
import socket
path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "qopipe", "sysio-bench")
client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
client.connect(path)
block = bytes(65536)
total = 0
for _ in range(4096):
    client.sendall(block)
    total += len(block)
client.close()
print(total)
