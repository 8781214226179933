#pragma once
// The floating-point half of the printf engine: turns a non-negative double into the
// body text of an e, E, f, g or G conversion. Sign, width and padding are the
// engine's business (printf.cpp).

#include <cstdint>

namespace qostl {

// The largest text a body can have. An f body of the largest double at the largest
// fraction count is 310 integer digits (309 plus a carry), a point, 258 fraction
// digits (a g conversion of a small value asks f for its precision plus 3) and the
// point that the alternate form may add; every other body is shorter.
constexpr int32_t PRINTF_FLOAT_MAX_PRECISION = 255;
constexpr int32_t PRINTF_FLOAT_BODY_SIZE = 640;

// Writes the body of conversion `conversion` (one of e E f g G) for the value, which
// is not negative (NaN and infinities included), into `body` and returns its length.
// The precision has already been settled by the caller: 0 to 255, at least 1 for g
// and G. `alternate` is the '#' flag. The text is not NUL-terminated.
int32_t printfFloatBody(double value, char conversion, int32_t precision, bool alternate,
                        char (&body)[PRINTF_FLOAT_BODY_SIZE]);

}  // namespace qostl
