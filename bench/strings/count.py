s = "abcdefghi," * (1 << 20)
r = 0
for _ in range(5):
    r = s.count("cd")
print(r)
