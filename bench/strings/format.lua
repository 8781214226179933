local r = ""
for i = 0, 1000000 - 1 do r = string.format("%d %s %.3f", i, "x", 1.5) end
print(#r)
