// The printf engine: the format loop, the integer, character, string and address
// conversions, and the qoString and buffer front ends. Floating-point bodies come
// from printf_float.cpp.

#include "foundation/printf.h"

#include <cstring>

#include "foundation/printf_float.h"

namespace qostl {

namespace {

constexpr char LOWER_DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char UPPER_DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

constexpr int32_t INT32_LIMIT = 0x7fffffff;

// Where the engine writes: the target from position start, count bytes so far. Once
// the target could not grow, `full` is set and every later write is dropped.
struct Sink {
    qoVector<char>& target;
    uint64_t start;
    uint64_t count;
    bool full = false;

    void put(char byte) {
        if (full) {
            return;
        }
        if (printfWriteByte(target, start, count, byte)) {
            ++count;
        } else {
            full = true;
        }
    }

    // n bytes of text. The bytes that fit the present extent are copied in one go.
    void put(const char* text, uint64_t n) {
        while (n > 0 && !full) {
            uint64_t pos = start + count;
            if (pos >= start && pos < target.size) {
                uint64_t room = target.size - pos;
                uint64_t chunk = n < room ? n : room;
                std::memcpy(target.data + pos, text, chunk);
                count += chunk;
                text += chunk;
                n -= chunk;
            } else {
                put(*text++);
                --n;
            }
        }
    }

    // n copies of a byte. The bytes that fit the present extent are set in one go,
    // so that a large width costs one growth per doubling and no more.
    void run(char byte, int64_t n) {
        while (n > 0 && !full) {
            uint64_t pos = start + count;
            if (pos >= start && pos < target.size) {
                uint64_t room = target.size - pos;
                uint64_t chunk = uint64_t(n) < room ? uint64_t(n) : room;
                std::memset(target.data + pos, byte, chunk);
                count += chunk;
                n -= int64_t(chunk);
            } else {
                put(byte);
                --n;
            }
        }
    }

    // Ends the text with a NUL. When even that byte does not fit, the last byte
    // written gives way to it, so the count always names a terminated text.
    uint64_t finish() {
        if (!printfWriteByte(target, start, count, '\0')) {
            if (target.size <= start) {
                return 0;
            }
            count = target.size - start - 1;
            target.data[start + count] = '\0';
        }
        return count;
    }
};

// A conversion request, rebuilt for every '%'.
struct Request {
    uint32_t flags = 0;
    int32_t width = -1;
    int32_t precision = -1;
    char length = 0;  // 0, 'h', 'l' or 'L'
    bool longLong = false;
};

int64_t widthLeft(int32_t width) {
    return width < 0 ? 0 : width;
}

// The integer conversion shared by every integer size: sign, alternate prefix,
// precision zeros and padding around the digits of the magnitude.
void writeInteger(Sink& s, bool negative, uint64_t magnitude, int32_t base, int32_t width,
                  int32_t precision, uint32_t flags) {
    if (base < 2 || base > 36) {
        base = 10;
    }
    if (flags & PRINTF_LEFT_JUSTIFY) {
        flags &= ~PRINTF_ZERO_PAD;
    }
    const bool left = (flags & PRINTF_LEFT_JUSTIFY) != 0;
    const bool zero = (flags & PRINTF_ZERO_PAD) != 0;
    const char pad = zero ? '0' : ' ';
    int64_t remaining = widthLeft(width);

    char sign = 0;
    if (flags & PRINTF_SIGNED) {
        if (negative) {
            sign = '-';
        } else if (flags & PRINTF_PLUS_SIGN) {
            sign = '+';
        } else if (flags & PRINTF_SPACE_SIGN) {
            sign = ' ';
        }
        if (sign != 0) {
            --remaining;
        }
    }
    const bool alternate = (flags & PRINTF_ALTERNATE) != 0;
    if (alternate) {
        remaining -= base == 16 ? 2 : base == 8 ? 1 : 0;
    }

    const char* table = (flags & PRINTF_UPPER_CASE) ? UPPER_DIGITS : LOWER_DIGITS;
    char digits[64];
    int32_t n = 0;
    // The usual bases divide by constants, which the compiler turns into multiplications.
    switch (base) {
        case 10:
            do {
                digits[n++] = table[magnitude % 10];
                magnitude /= 10;
            } while (magnitude != 0);
            break;
        case 16:
            do {
                digits[n++] = table[magnitude & 15];
                magnitude >>= 4;
            } while (magnitude != 0);
            break;
        default:
            do {
                digits[n++] = table[magnitude % uint64_t(base)];
                magnitude /= uint64_t(base);
            } while (magnitude != 0);
            break;
    }
    const int64_t shown = precision > n ? precision : n;
    remaining -= shown;

    if (!left && !zero) {
        s.run(' ', remaining);
        remaining = 0;
    }
    if (sign != 0) {
        s.put(sign);
    }
    if (alternate && base == 8) {
        s.put('0');
    } else if (alternate && base == 16) {
        s.put("0x", 2);
    }
    if (!left) {
        s.run(pad, remaining);
        remaining = 0;
    }
    s.run('0', shown - n);
    while (n > 0) {
        s.put(digits[--n]);
    }
    s.run(' ', remaining);
}

void writeSigned(Sink& s, int64_t value, int32_t base, int32_t width, int32_t precision,
                 uint32_t flags) {
    if (flags & PRINTF_SIGNED) {
        bool negative = value < 0;
        // The magnitude is taken without sign, so the most negative value prints too.
        uint64_t magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
        writeInteger(s, negative, magnitude, base, width, precision, flags);
    } else {
        writeInteger(s, false, uint64_t(value), base, width, precision, flags);
    }
}

// Text justified in the width with spaces; zero-pad and the signs do not apply.
void writeText(Sink& s, const char* text, uint64_t n, int32_t width, uint32_t flags) {
    int64_t remaining = widthLeft(width) - int64_t(n > uint64_t(INT32_LIMIT) ? INT32_LIMIT : n);
    const bool left = (flags & PRINTF_LEFT_JUSTIFY) != 0;
    if (!left) {
        s.run(' ', remaining);
    }
    s.put(text, n);
    if (left) {
        s.run(' ', remaining);
    }
}

// At most `limit` bytes of a NUL-terminated text (all of it for a negative limit),
// never reading past the limit.
uint64_t boundedLength(const char* text, int32_t limit) {
    uint64_t n = 0;
    if (limit < 0) {
        while (text[n] != '\0') {
            ++n;
        }
    } else {
        while (n < uint64_t(limit) && text[n] != '\0') {
            ++n;
        }
    }
    return n;
}

// "192.168.0.1" for 4 bytes, or "00:1a:2b:3c:4d:ff" for 6 bytes with mac.
uint64_t addressText(const unsigned char* bytes, bool mac, bool upper, char (&out)[24]) {
    uint64_t n = 0;
    if (mac) {
        const char* table = upper ? UPPER_DIGITS : LOWER_DIGITS;
        for (int i = 0; i < 6; ++i) {
            if (i > 0) {
                out[n++] = ':';
            }
            out[n++] = table[bytes[i] >> 4];
            out[n++] = table[bytes[i] & 15];
        }
    } else {
        for (int i = 0; i < 4; ++i) {
            if (i > 0) {
                out[n++] = '.';
            }
            unsigned v = bytes[i];
            if (v >= 100) {
                out[n++] = char('0' + v / 100);
            }
            if (v >= 10) {
                out[n++] = char('0' + v / 10 % 10);
            }
            out[n++] = char('0' + v % 10);
        }
    }
    return n;
}

void writeFloat(Sink& s, double value, char conversion, const Request& r) {
    uint32_t flags = r.flags;
    if (flags & PRINTF_LEFT_JUSTIFY) {
        flags &= ~PRINTF_ZERO_PAD;
    }
    const bool left = (flags & PRINTF_LEFT_JUSTIFY) != 0;
    const bool zero = (flags & PRINTF_ZERO_PAD) != 0;
    int64_t remaining = widthLeft(r.width);

    // NaN and negative zero are not below zero and get no '-'.
    char sign = 0;
    if (value < 0.0) {
        sign = '-';
        value = -value;
    } else if (flags & PRINTF_PLUS_SIGN) {
        sign = '+';
    } else if (flags & PRINTF_SPACE_SIGN) {
        sign = ' ';
    }
    if (sign != 0) {
        --remaining;
    }

    int32_t precision = r.precision;
    if (precision < 0) {
        precision = 6;
    } else if (precision > PRINTF_FLOAT_MAX_PRECISION) {
        precision = PRINTF_FLOAT_MAX_PRECISION;
    }
    char body[PRINTF_FLOAT_BODY_SIZE];
    int32_t n =
        printfFloatBody(value, conversion, precision, (flags & PRINTF_ALTERNATE) != 0, body);
    remaining -= n;

    if (!left && !zero) {
        s.run(' ', remaining);
        remaining = 0;
    }
    if (sign != 0) {
        s.put(sign);
    }
    if (!left) {
        s.run(zero ? '0' : ' ', remaining);
        remaining = 0;
    }
    s.put(body, uint64_t(n));
    s.run(' ', remaining);
}

// Reads decimal digits into a count that stops growing at the largest int32.
int32_t readNumber(const char*& p) {
    int32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        int32_t digit = *p - '0';
        value = value > (INT32_LIMIT - digit) / 10 ? INT32_LIMIT : value * 10 + digit;
        ++p;
    }
    return value;
}

// The integer argument of a conversion at its size: 64 bits with ll, 16 with h
// (sign-extended for signed conversions), 32 otherwise.
int64_t readInteger(const Request& r, bool isSigned, va_list& args) {
    if (r.longLong) {
        return va_arg(args, long long);
    }
    int value = va_arg(args, int);
    if (r.length == 'h') {
        return isSigned ? int64_t(int16_t(value)) : int64_t(uint16_t(value));
    }
    return isSigned ? int64_t(int32_t(value)) : int64_t(uint32_t(value));
}

void formatLoop(Sink& s, const char* format, va_list& args) {
    const char* p = format;
    while (*p != '\0' && !s.full) {
        if (*p != '%') {
            const char* literal = p;
            while (*p != '\0' && *p != '%') {
                ++p;
            }
            s.put(literal, uint64_t(p - literal));
            continue;
        }
        ++p;
        Request r;
        for (;; ++p) {
            if (*p == ' ') {
                r.flags |= PRINTF_SPACE_SIGN;
            } else if (*p == '#') {
                r.flags |= PRINTF_ALTERNATE;
            } else if (*p == '+') {
                r.flags |= PRINTF_PLUS_SIGN;
            } else if (*p == '-') {
                r.flags |= PRINTF_LEFT_JUSTIFY;
            } else if (*p == '0') {
                r.flags |= PRINTF_ZERO_PAD;
            } else {
                break;
            }
        }
        if (*p == '*') {
            ++p;
            int value = va_arg(args, int);
            if (value < 0) {
                r.flags |= PRINTF_LEFT_JUSTIFY;
                r.width = value == -INT32_LIMIT - 1 ? INT32_LIMIT : -value;
            } else {
                r.width = value;
            }
        } else if (*p >= '0' && *p <= '9') {
            r.width = readNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                int value = va_arg(args, int);
                r.precision = value < 0 ? 0 : value;
            } else {
                r.precision = readNumber(p);
            }
        }
        if (*p == 'h' || *p == 'l' || *p == 'L') {
            r.length = *p++;
            if (r.length != 'h' && (*p == 'l' || *p == 'L')) {
                r.longLong = true;
                ++p;
            }
        }

        const char c = *p;
        switch (c) {
            case 'd':
            case 'i':
                r.flags |= PRINTF_SIGNED;
                writeSigned(s, readInteger(r, true, args), 10, r.width, r.precision, r.flags);
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                int32_t base = c == 'u' ? 10 : c == 'o' ? 8 : 16;
                if (c == 'X') {
                    r.flags |= PRINTF_UPPER_CASE;
                }
                writeSigned(s, readInteger(r, false, args), base, r.width, r.precision, r.flags);
                break;
            }
            case 'c': {
                char byte = char(va_arg(args, int));
                writeText(s, &byte, 1, r.width, r.flags);
                break;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr) {
                    text = "<NULL>";
                }
                writeText(s, text, boundedLength(text, r.precision), r.width, r.flags);
                break;
            }
            case 'p': {
                const void* pointer = va_arg(args, const void*);
                if (r.width < 0) {
                    r.width = 16;
                    r.flags |= PRINTF_ZERO_PAD;
                }
                writeInteger(s, false, uint64_t(reinterpret_cast<uintptr_t>(pointer)), 16, r.width,
                             r.precision, r.flags);
                break;
            }
            case 'n': {
                int64_t* out = va_arg(args, int64_t*);
                if (out != nullptr) {
                    *out = int64_t(s.count);
                }
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G':
                writeFloat(s, va_arg(args, double), c, r);
                break;
            case 'a':
            case 'A': {
                const unsigned char* bytes = va_arg(args, const unsigned char*);
                if (bytes == nullptr) {
                    writeText(s, "<NULL>", 6, r.width, r.flags);
                    break;
                }
                char text[24];
                uint64_t n = addressText(bytes, r.length == 'l' || r.length == 'L', c == 'A', text);
                writeText(s, text, n, r.width, r.flags);
                break;
            }
            case '\0':
                // The format ended inside the request: its '%' is written, nothing else.
                s.put('%');
                return;
            default:
                // Not a conversion: the request before it is dropped.
                if (c != '%') {
                    s.put('%');
                }
                s.put(c);
                break;
        }
        ++p;
    }
}

uint64_t writeInt(qoVector<char>& target, uint64_t start, uint64_t offset, int64_t value,
                  int32_t base, int32_t width, int32_t precision, uint32_t flags) {
    Sink s{target, start, offset};
    writeSigned(s, value, base, width, precision, flags);
    return s.count;
}

}  // namespace

bool printfGrowTarget(qoVector<char>& target, uint64_t pos) {
    if (target.capacity == qoVector<char>::BORROWED) {
        return false;
    }
    uint64_t size = target.size;
    while (size <= pos) {
        if (size > (~uint64_t{0} - 1) / 2) {
            return false;
        }
        size = 2 * size + 1;
    }
    // One resize to the size that the repeated doubling reaches; the bytes gained are 0.
    return target.resize(size);
}

uint64_t printfWriteInt32(qoVector<char>& target, uint64_t start, uint64_t offset, int32_t value,
                          int32_t base, int32_t width, int32_t precision, uint32_t flags) {
    int64_t widened = (flags & PRINTF_SIGNED) ? int64_t(value) : int64_t(uint32_t(value));
    return writeInt(target, start, offset, widened, base, width, precision, flags);
}

uint64_t printfWriteInt64(qoVector<char>& target, uint64_t start, uint64_t offset, int64_t value,
                          int32_t base, int32_t width, int32_t precision, uint32_t flags) {
    return writeInt(target, start, offset, value, base, width, precision, flags);
}

uint64_t printfWriteDouble(qoVector<char>& target, uint64_t start, uint64_t offset, double value,
                           char conversion, int32_t width, int32_t precision, uint32_t flags) {
    Sink s{target, start, offset};
    Request r;
    r.flags = flags;
    r.width = width;
    r.precision = precision;
    switch (conversion) {
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            writeFloat(s, value, conversion, r);
            break;
        default:
            break;
    }
    return s.count;
}

uint64_t printfWriteChar(qoVector<char>& target, uint64_t start, uint64_t offset, char byte,
                         int32_t width, uint32_t flags) {
    Sink s{target, start, offset};
    writeText(s, &byte, 1, width, flags);
    return s.count;
}

uint64_t printfInto(qoVector<char>& target, uint64_t start, const char* format, va_list args) {
    Sink s{target, start, 0};
    if (format != nullptr) {
        va_list local;
        va_copy(local, args);
        formatLoop(s, format, local);
        va_end(local);
    }
    return s.finish();
}

qoString formatToStringV(const char* format, va_list args) {
    // The fresh string grows by resizing, which keeps its size equal to its capacity:
    // it is already the exact copy that the caller gets.
    qoString text;
    text.initEmpty();
    text.length = printfInto(text.bytes(), 0, format, args);
    return text;
}

qoString formatToString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    qoString text = formatToStringV(format, args);
    va_end(args);
    return text;
}

uint64_t formatIntoV(qoString& text, const char* format, va_list args) {
    text.length = printfInto(text.bytes(), 0, format, args);
    return text.length;
}

uint64_t formatInto(qoString& text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    uint64_t count = formatIntoV(text, format, args);
    va_end(args);
    return count;
}

uint64_t formatAppendV(qoString& text, const char* format, va_list args) {
    text.length += printfInto(text.bytes(), text.length, format, args);
    return text.length;
}

uint64_t formatAppend(qoString& text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    uint64_t length = formatAppendV(text, format, args);
    va_end(args);
    return length;
}

uint64_t formatIntoBufferV(char* buffer, uint64_t size, const char* format, va_list args) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    // The buffer stands in as a borrowed block, which the engine never grows.
    qoVector<char> target;
    target.data = buffer;
    target.size = size;
    target.capacity = qoVector<char>::BORROWED;
    uint64_t count = printfInto(target, 0, format, args);
    target.resetFields();
    return count;
}

uint64_t formatIntoBuffer(char* buffer, uint64_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    uint64_t count = formatIntoBufferV(buffer, size, format, args);
    va_end(args);
    return count;
}

}  // namespace qostl
