#pragma once
// Number scanners that read from the front of a byte text, and the ASCII
// character classes and case maps shared by the string algorithms.
//
// Every scanner takes the text, an optional out pointer that receives the number
// of bytes used (counted from the first byte, sign and prefix included) and a
// length limit: 0 means no limit, otherwise no byte at or past text + limit is
// read. None skips white space, detects overflow (arithmetic wraps) or consults
// the locale; each stops at the first byte that does not fit.

#include <cstdint>

namespace qostl {

// Bytes are signed, so bytes at or above 0x80 belong to no class.
inline bool isDecimalDigit(const char* p) {
    return *p >= '0' && *p <= '9';
}

// The digit's value; 0 for any byte that is not a decimal digit.
inline int32_t decimalDigitValue(const char* p) {
    return isDecimalDigit(p) ? *p - '0' : 0;
}

inline bool isHexDigit(const char* p) {
    return isDecimalDigit(p) || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F');
}

// Decimal digits give their value, letters of either case 10 upwards from 'a'
// (so 'g' gives 16 and 'z' 35), any other byte 0.
inline int32_t hexDigitValue(const char* p) {
    char c = *p;
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 0;
}

// ASCII letters only; every other byte maps to itself.
inline char toUpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
inline char toLowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// An optional '+' or '-', then decimal digits. A first digit '0' makes the whole
// number octal, yet '8' and '9' are still taken with their own value ('019' is 17).
// A sign alone uses one byte and gives 0; no sign and no digit give 0 with count 0.
int32_t parseInteger(const char* text, uint64_t* used, uint64_t limit);

// parseInteger in 64-bit arithmetic.
int64_t parseInteger64(const char* text, uint64_t* used, uint64_t limit);

// An optional sign, digits, and one '.' recognised only directly after a digit of
// the integer part ('.5' gives 0 with count 0, '5.' gives 5 with count 2). No
// exponent. Each fraction digit d at place k adds d / 10^k; '-' flips the sign bit
// at the end, so '-0' gives negative zero.
double scanDouble(const char* text, uint64_t* used, uint64_t limit);

// An optional "0x" (lower-case x only), then one optional further 'x', then
// hexadecimal digits, in wrapping 32-bit arithmetic. No sign.
int32_t scanHexInt32(const char* text, uint64_t* used, uint64_t limit);

}  // namespace qostl
