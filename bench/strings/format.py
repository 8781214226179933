r = ""
for i in range(1000000):
    r = "%d %s %.3f" % (i, "x", 1.5)
print(len(r))
