#pragma once
// The runtime's printf engine. Every formatted text of the runtime is made here, with
// conversions of its own: integers, floating-point numbers (at most 15 computed
// significant digits, three-digit exponents, "#INF" and "#NaN"), strings, pointers,
// IPv4 ('%a') and MAC ('%la') addresses. It never calls the C library's formatting.
//
// The target is a byte vector (the block of a qoString, or a caller's fixed buffer).
// The vector's size is the writable extent: writing at a position at or beyond it
// first grows the vector to 2 * size + 1, as often as needed, filling the new bytes
// with 0. A vector whose block is borrowed (capacity qoVector::BORROWED) never grows.
// When the target cannot grow, the engine stops writing, ends what it wrote with a
// NUL inside the target and returns that count; it never writes past the target.
//
// Conversions: d i u o x X c s p n e E f g G a A, flags ' ' '#' '+' '-' '0', a
// width and a precision as digits or '*' (one int argument each), lengths h, l, L
// and ll (also lL, Ll, LL). Integers are 16 bits with h, 64 bits with ll and 32 bits
// otherwise: l and L alone mean 32 bits. There is no z, j, t or hh. Any other
// conversion character is written out behind its '%'. The functions carry no
// printf format attribute: '%a', '%l' and '%L' take other arguments than in C.

#include <cstdarg>
#include <cstdint>

#include "foundation/qostring.h"
#include "foundation/qovector.h"

namespace qostl {

// The upper-case hexadecimal digit of the low four bits.
constexpr char upperHexDigit(uint32_t value) {
    return "0123456789ABCDEF"[value & 15];
}

// The flag set of a conversion request; printfWriteInt32 and printfWriteInt64 take it.
constexpr uint32_t PRINTF_ZERO_PAD = 0x01;
constexpr uint32_t PRINTF_PLUS_SIGN = 0x02;
constexpr uint32_t PRINTF_SPACE_SIGN = 0x04;
constexpr uint32_t PRINTF_LEFT_JUSTIFY = 0x08;
constexpr uint32_t PRINTF_ALTERNATE = 0x10;
// The value is signed (d, i); otherwise it is taken without sign.
constexpr uint32_t PRINTF_SIGNED = 0x20;
// Digits above 9 are upper-case (X).
constexpr uint32_t PRINTF_UPPER_CASE = 0x40;

// Grows the target until position pos lies below its size. False when it cannot
// (a borrowed block, or no memory); the target is then unchanged.
bool printfGrowTarget(qoVector<char>& target, uint64_t pos);

// Writes one byte at start + offset, growing the target when that position is not
// below its size. False when the target cannot grow; nothing is written then.
inline bool printfWriteByte(qoVector<char>& target, uint64_t start, uint64_t offset, char byte) {
    if (start >= target.size || offset >= target.size - start) {
        if (offset > ~uint64_t{0} - start || !printfGrowTarget(target, start + offset)) {
            return false;
        }
    }
    target.data[start + offset] = byte;
    return true;
}

// The integer conversion of a 32-bit or 64-bit value at start + offset: base 8, 10 or
// 16; width and precision -1 when absent; flags from the PRINTF_ set. Returns the
// offset after the text that was written (short of the whole text only when the
// target could not grow). Nothing is NUL-terminated.
uint64_t printfWriteInt32(qoVector<char>& target, uint64_t start, uint64_t offset, int32_t value,
                          int32_t base, int32_t width, int32_t precision, uint32_t flags);
uint64_t printfWriteInt64(qoVector<char>& target, uint64_t start, uint64_t offset, int64_t value,
                          int32_t base, int32_t width, int32_t precision, uint32_t flags);

// The floating-point conversion (conversion one of e E f g G) of a double, and the
// character conversion of one byte, at start + offset with the same settings and
// result as the integer entry points.
uint64_t printfWriteDouble(qoVector<char>& target, uint64_t start, uint64_t offset, double value,
                           char conversion, int32_t width, int32_t precision, uint32_t flags);
uint64_t printfWriteChar(qoVector<char>& target, uint64_t start, uint64_t offset, char byte,
                         int32_t width, uint32_t flags);

// Formats into the target from byte position start, writes a NUL after the text and
// returns the number of bytes written (NUL excluded). Bytes below start are not
// touched. The target's length field, where it has one, is the caller's to set.
uint64_t printfInto(qoVector<char>& target, uint64_t start, const char* format, va_list args);

// A new string holding the formatted text; its length is the count.
qoString formatToString(const char* format, ...);
qoString formatToStringV(const char* format, va_list args);

// Overwrites the string from position 0; its length becomes the count, which is
// returned.
uint64_t formatInto(qoString& text, const char* format, ...);
uint64_t formatIntoV(qoString& text, const char* format, va_list args);

// Formats at the string's length (over its NUL); returns the new length.
uint64_t formatAppend(qoString& text, const char* format, ...);
uint64_t formatAppendV(qoString& text, const char* format, va_list args);

// Formats into a caller's buffer of size bytes, which never grows: at most size - 1
// bytes of text and a NUL. Returns the count of text bytes; 0 for a buffer of size 0,
// which is not touched.
uint64_t formatIntoBuffer(char* buffer, uint64_t size, const char* format, ...);
uint64_t formatIntoBufferV(char* buffer, uint64_t size, const char* format, va_list args);

}  // namespace qostl
