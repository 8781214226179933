def main():
    total = 0
    for i in range(100000):
        s = ""
        for j in range(15):
            s = s + "xy"
        total += len(s)
    print(total)


main()
