from collections import deque


def main():
    n = 1000000
    d = deque()
    for i in range(n):
        d.append(i)
    s = 0
    for _ in range(n):
        s += d.popleft()
    print(s)


main()
