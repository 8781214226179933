local s = string.rep("abcdefghi,", 1 << 20)
local r = 0
for _ = 1, 5 do
  r = 0
  local i = 1
  while true do
    local a, b = string.find(s, "cd", i, true)
    if a == nil then break end
    r = r + 1
    i = b + 1
  end
end
print(r)
