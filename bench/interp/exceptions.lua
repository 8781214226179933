local function thrower(i) error({code = i}) end

local function attempt(i)
  if pcall(thrower, i) then return 0 end
  return 1
end

local caught = 0
for i = 0, 1000000 - 1 do caught = caught + attempt(i) end
print(caught)
