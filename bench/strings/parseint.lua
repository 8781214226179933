local r = 0
for i = 1, 1000000 do r = r + tonumber("12345") end
print(r)
