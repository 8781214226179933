class Counter:
    def step(self, i):
        return i + 1


def main():
    c = Counter()
    s = 0
    for i in range(10000000):
        s += c.step(i)
    print(s)


main()
