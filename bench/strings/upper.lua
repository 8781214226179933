local s = string.rep("abcdefghi,", 1 << 20)
local u
for _ = 1, 5 do u = string.upper(s) end
print(#u)
