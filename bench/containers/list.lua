local n = 1000000
local t, head, tail = {}, 1, 0
for i = 0, n - 1 do
    tail = tail + 1
    t[tail] = i
end
local s = 0
for _ = 1, n do
    s = s + t[head]
    t[head] = nil
    head = head + 1
end
print(s)
