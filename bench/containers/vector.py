def main():
    n = 10000000
    a = []
    for i in range(n):
        a.append(i)
    s = 0
    for i in range(n):
        s += a[i]
    print(s)


main()
