local total = 0
for i = 0, 100000 - 1 do
  local s = ""
  for j = 0, 15 - 1 do s = s .. "xy" end
  total = total + #s
end
print(total)
