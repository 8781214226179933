s = "abcdefghi," * (1 << 20)
print(len(s.encode("utf-16-le")))
