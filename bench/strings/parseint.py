r = 0
for i in range(1000000):
    r += int("12345")
print(r)
