import os
import socket
path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "qopipe", "sysio-bench")
os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
if os.path.exists(path):
    os.unlink(path)
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
listener.listen(1)
peer, _ = listener.accept()
listener.close()
buffer = bytearray(65536)
total = 0
while True:
    n = peer.recv_into(buffer, 65536)
    if n == 0:
        break
    total += n
peer.close()
os.unlink(path)
print(total)
