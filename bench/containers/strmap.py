def main():
    n = 100000
    d = {}
    for i in range(n):
        d["k" + str(i * 99991 % 100000)] = i
    s = 0
    for i in range(n):
        s += d["k" + str(i * 99991 % 100000)]
    for v in d.values():
        s += v
    print(s)


main()
