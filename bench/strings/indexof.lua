local s = string.rep("abcdefghi,", 1 << 20) .. "needle"
local r = 0
for _ = 1, 20 do r = string.find(s, "needle", 1, true) - 1 end
print(r)
