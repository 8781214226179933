local n = 10000000
local a = {}
for i = 0, n - 1 do a[i + 1] = i end
local s = 0
for i = 0, n - 1 do s = s + a[i + 1] end
print(s)
