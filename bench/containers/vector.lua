local n = 10000000
local a = {}
for i = 0, n - 1 do
    a[#a + 1] = i
end
local s = 0
for i = 1, n do
    s = s + a[i]
end
print(s)
