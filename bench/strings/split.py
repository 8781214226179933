s = "abcdefghi," * (1 << 20)
pieces = s.split(",")
if pieces and pieces[-1] == "":
    pieces.pop()
print(len(pieces))
