#pragma once
// The limits that every search of /Pattern runs under: PCRE's backtracking
// budget and a recursion depth that fits the stack the calling thread has left.

#include <cstdint>

namespace classlib {

// PCRE's own default budget of backtracking steps.
constexpr uint64_t PATTERN_MATCH_LIMIT = 10000000;

// The recursion depth a search may use on the calling thread: the stack left
// below the caller, less a margin, over twice PCRE's frame size.
uint64_t patternRecursionLimit();

}  // namespace classlib
