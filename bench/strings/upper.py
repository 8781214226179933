s = "abcdefghi," * (1 << 20)
for _ in range(5):
    u = s.upper()
print(len(u))
