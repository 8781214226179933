import subprocess
total = 0
for _ in range(1000):
    total += subprocess.run(["/bin/true"]).returncode
print(total)
