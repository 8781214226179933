r = ""
for i in range(1000000):
    r = "n" + str(i)
print(len(r))
