local n = 1000000
local d = {}
for i = 0, n - 1 do
    d[i * 999983 % 1000000] = i
end
local s = 0
for i = 0, n - 1 do
    s = s + d[i * 999983 % 1000000]
end
for _, v in pairs(d) do
    s = s + v
end
print(s)
