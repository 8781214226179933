local s = string.rep("abcdefghi,", 1 << 20)
-- Lua has no charset codec: the text is ASCII, so each byte gains a zero byte.
local b = string.gsub(s, ".", "%0\0")
print(#b)
