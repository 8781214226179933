s = "abcdefghi," * (1 << 20)
print(len(s.replace(",", ";;")))
