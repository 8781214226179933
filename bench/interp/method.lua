local Counter = {}
Counter.__index = Counter

function Counter.new() return setmetatable({}, Counter) end

function Counter:step(i) return i + 1 end

local c = Counter.new()
local s = 0
for i = 0, 10000000 - 1 do s = s + c:step(i) end
print(s)
