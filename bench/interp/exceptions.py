def thrower(i):
    raise ValueError(i)


def attempt(i):
    try:
        thrower(i)
    except ValueError:
        return 1
    return 0


def main():
    caught = 0
    for i in range(1000000):
        caught += attempt(i)
    print(caught)


main()
