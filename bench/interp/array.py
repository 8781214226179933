def main():
    n = 10000000
    a = [0] * n
    for i in range(n):
        a[i] = i
    s = 0
    for i in range(n):
        s += a[i]
    print(s)


main()
