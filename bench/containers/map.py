def main():
    n = 1000000
    d = {}
    for i in range(n):
        d[i * 999983 % 1000000] = i
    s = 0
    for i in range(n):
        s += d[i * 999983 % 1000000]
    for v in d.values():
        s += v
    print(s)


main()
