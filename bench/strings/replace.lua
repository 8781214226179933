local s = string.rep("abcdefghi,", 1 << 20)
print(#(string.gsub(s, ",", ";;")))
