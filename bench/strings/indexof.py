s = "abcdefghi," * (1 << 20) + "needle"
r = 0
for _ in range(20):
    r = s.find("needle")
print(r)
