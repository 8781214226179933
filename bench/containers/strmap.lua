local n = 100000
local d = {}
for i = 0, n - 1 do
    d["k" .. tostring(i * 99991 % 100000)] = i
end
local s = 0
for i = 0, n - 1 do
    s = s + d["k" .. tostring(i * 99991 % 100000)]
end
for _, v in pairs(d) do
    s = s + v
end
print(s)
