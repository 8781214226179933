#include "foundation/numscan.h"

namespace qostl {

namespace {

// True when the byte at offset i may be read under the given limit.
inline bool within(uint64_t i, uint64_t limit) {
    return limit == 0 || i < limit;
}

inline void report(uint64_t* used, uint64_t count) {
    if (used != nullptr) {
        *used = count;
    }
}

// The shared body of parseInteger and parseInteger64; U is the unsigned type
// of the width, so that overflow wraps without undefined behaviour.
template <typename U>
U scanInteger(const char* text, uint64_t* used, uint64_t limit) {
    uint64_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    U base = (within(i, limit) && text[i] == '0') ? 8 : 10;
    U value = 0;
    while (within(i, limit) && isDecimalDigit(text + i)) {
        value = value * base + U(decimalDigitValue(text + i));
        ++i;
    }
    report(used, i);
    return negative ? U(0) - value : value;
}

}  // namespace

int32_t parseInteger(const char* text, uint64_t* used, uint64_t limit) {
    return int32_t(scanInteger<uint32_t>(text, used, limit));
}

int64_t parseInteger64(const char* text, uint64_t* used, uint64_t limit) {
    return int64_t(scanInteger<uint64_t>(text, used, limit));
}

double scanDouble(const char* text, uint64_t* used, uint64_t limit) {
    uint64_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    double sum = 0.0;
    double scale = 1.0;
    bool point = false;
    while (within(i, limit) && isDecimalDigit(text + i)) {
        double digit = decimalDigitValue(text + i);
        if (point) {
            scale *= 10.0;
            sum += digit / scale;
        } else {
            sum = sum * 10.0 + digit;
        }
        ++i;
        // The point is taken only when it lies inside the limit too.
        if (!point && within(i, limit) && text[i] == '.') {
            point = true;
            ++i;
        }
    }
    report(used, i);
    return negative ? -sum : sum;
}

int32_t scanHexInt32(const char* text, uint64_t* used, uint64_t limit) {
    uint64_t i = 0;
    if (within(1, limit) && text[0] == '0' && text[1] == 'x') {
        i = 2;
    }
    if (within(i, limit) && text[i] == 'x') {
        ++i;
    }
    uint32_t value = 0;
    while (within(i, limit) && isHexDigit(text + i)) {
        value = value * 16 + uint32_t(hexDigitValue(text + i));
        ++i;
    }
    report(used, i);
    return int32_t(value);
}

}  // namespace qostl
