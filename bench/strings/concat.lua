local r = ""
for i = 0, 1000000 - 1 do r = "n" .. i end
print(#r)
