local s = string.rep("abcdefghi,", 1 << 20)
local pieces = {}
local i = 1
while true do
  local a = string.find(s, ",", i, true)
  if a == nil then break end
  pieces[#pieces + 1] = string.sub(s, i, a - 1)
  i = a + 1
end
if i <= #s then pieces[#pieces + 1] = string.sub(s, i) end
print(#pieces)
