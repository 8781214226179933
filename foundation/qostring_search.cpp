// Text algorithms of qoString: search, replacement, splitting, counting,
// trimming, ASCII case conversion, escape decoding and the number-literal test.

#include <cstdint>
#include <cstring>

#include "foundation/numscan.h"
#include "foundation/qostring.h"

namespace qostl {

namespace {

constexpr uint64_t NPOS = qoString::NOT_FOUND;

// Texts longer than this cannot be held (the same bound the editing primitives
// keep), so a replacement that would grow past it is refused.
constexpr uint64_t kMaxLength = uint64_t{1} << 46;

bool isBlank(char c, bool extended) {
    return c == ' ' || (extended && (c == '\t' || c == '\r' || c == '\n'));
}

// The first position p in [from, from + count - n] where the n bytes match,
// absolute; NPOS when there is none. Candidates are found by their first byte.
uint64_t searchForward(const char* text, uint64_t from, uint64_t count, const char* bytes,
                       uint64_t n) {
    if (count < n) {
        return NPOS;
    }
    if (n == 0) {
        return from;
    }
    const char* p = text + from;
    const char* last = p + (count - n);
    while (p <= last) {
        const void* hit = std::memchr(p, bytes[0], static_cast<size_t>(last - p) + 1);
        if (hit == nullptr) {
            return NPOS;
        }
        p = static_cast<const char*>(hit);
        if (n == 1 || std::memcmp(p + 1, bytes + 1, n - 1) == 0) {
            return static_cast<uint64_t>(p - text);
        }
        ++p;
    }
    return NPOS;
}

// The last position of n matching bytes that end before end (exclusive); NPOS
// when there is none. An empty pattern matches at end itself.
uint64_t searchBackward(const char* text, uint64_t end, const char* bytes, uint64_t n) {
    if (end < n) {
        return NPOS;
    }
    if (n == 0) {
        return end;
    }
    for (uint64_t i = end - n + 1; i-- > 0;) {
        if (text[i] == bytes[0] && std::memcmp(text + i + 1, bytes + 1, n - 1) == 0) {
            return i;
        }
    }
    return NPOS;
}

// Whether the n bytes at p lie in the string's initialised block (its NUL
// included even for a borrowed view that does not count it).
bool liesIn(const char* p, uint64_t n, const qoString& s) {
    if (p == nullptr || s.data == nullptr || n == 0) {
        return false;
    }
    uint64_t end = s.size > s.length ? s.size : s.length + 1;
    auto a = reinterpret_cast<uintptr_t>(p);
    auto first = reinterpret_cast<uintptr_t>(s.data);
    return a < first + end && a + n > first;
}

// A text argument of n bytes that is safe to read while the string changes: a
// copy when it lies inside the string's own block.
struct StableText {
    const char* bytes;
    char* copy = nullptr;

    StableText(const char* p, uint64_t n, const qoString& s) : bytes(p) {
        if (liesIn(p, n, s)) {
            copy = static_cast<char*>(qoAlloc(n));
            if (copy != nullptr) {
                std::memcpy(copy, p, n);
            }
            bytes = copy;
        }
    }
    ~StableText() { qoFree(copy); }
    StableText(const StableText&) = delete;
    StableText& operator=(const StableText&) = delete;
};

// Appends a new string of count bytes to pieces. The slot is added without a
// block first, so the piece is built once, in place.
bool appendPiece(qoVector<qoString>& pieces, const char* bytes, uint64_t count) {
    qoString none;
    if (pieces.pushBack(none) == 0) {
        return false;
    }
    if (!pieces.at(pieces.size - 1)->initFromBytes(bytes, count)) {
        pieces.popBack();
        return false;
    }
    return true;
}

bool splitAt(const qoString& s, qoVector<qoString>& pieces, const char* separator, uint64_t n) {
    uint64_t before = pieces.size;
    if (s.length == 0) {
        return true;
    }
    if (n == 0) {
        return appendPiece(pieces, s.data, s.length);
    }
    uint64_t start = 0;
    uint64_t remaining = s.length;
    bool complete = true;
    for (;;) {
        uint64_t hit = searchForward(s.data, start, remaining, separator, n);
        if (hit == NPOS) {
            break;
        }
        uint64_t d = hit - start;
        if (!appendPiece(pieces, s.data + start, d)) {
            complete = false;
            break;
        }
        start += d + n;
        remaining -= d + n;
    }
    if (complete && remaining != 0) {
        complete = appendPiece(pieces, s.data + start, remaining);
    }
    if (!complete) {
        while (pieces.size > before) {
            pieces.popBack();
        }
    }
    return complete;
}

// Two bytes match when they are equal or the first, upper- or lower-cased by
// the ASCII rules, equals the second.
bool sameNoCase(char x, char y) {
    return x == y || toUpperAscii(x) == y || toLowerAscii(x) == y;
}

// Decodes the escape whose selecting byte is at text[at]: stores its value and
// returns the bytes it uses (1, or 3 for 'x' and two hexadecimal digits); 0 for
// a byte that selects no escape.
uint64_t decodeEscape(const char* text, uint64_t length, uint64_t at, char* value) {
    char c = text[at];
    switch (c) {
        case '"':
        case '\'':
        case '?':
        case '\\':
            *value = c;
            return 1;
        case '0':
            *value = 0;
            return 1;
        case 'a':
            *value = 7;
            return 1;
        case 'b':
            *value = 8;
            return 1;
        case 'f':
            *value = 12;
            return 1;
        case 'n':
            *value = 10;
            return 1;
        case 'r':
            *value = 13;
            return 1;
        case 't':
            *value = 9;
            return 1;
        case 'v':
            *value = 11;
            return 1;
        case 'x':
            if (at + 2 < length && isHexDigit(text + at + 1) && isHexDigit(text + at + 2)) {
                *value = static_cast<char>(hexDigitValue(text + at + 1) * 16 +
                                           hexDigitValue(text + at + 2));
                return 3;
            }
            return 0;
        default:
            return 0;
    }
}

}  // namespace

int32_t compareNoCase(const char* a, uint64_t lengthA, const char* b, uint64_t lengthB) {
    if (lengthA != lengthB) {
        // The difference is clamped rather than truncated, so texts whose
        // lengths differ by a multiple of 2^32 never compare equal.
        if (lengthA > lengthB) {
            uint64_t d = lengthA - lengthB;
            return d > INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
        }
        uint64_t d = lengthB - lengthA;
        return d > uint64_t{INT32_MAX} + 1 ? INT32_MIN
                                           : static_cast<int32_t>(-static_cast<int64_t>(d));
    }
    if (a == b) {
        return 0;
    }
    for (uint64_t i = 0; i < lengthA; ++i) {
        if (!sameNoCase(a[i], b[i])) {
            return static_cast<signed char>(a[i]) - static_cast<signed char>(b[i]);
        }
    }
    return 0;
}

// ---- Search ----

uint64_t qoString::findBytesIn(uint64_t start, uint64_t count, const char* bytes,
                               uint64_t n) const {
    if (start > length) {
        return NPOS;
    }
    if (count > length - start) {
        count = length - start;
    }
    uint64_t hit = searchForward(data, start, count, bytes, n);
    return hit == NPOS ? NPOS : hit - start;
}

uint64_t qoString::findFrom(uint64_t position, const char* text) const {
    uint64_t n = cStringLength(text);
    if (position > length || n > length - position) {
        return NPOS;
    }
    return findBytesIn(position, length - position, text, n);
}

uint64_t qoString::find(const char* text) const {
    return findFrom(0, text);
}

uint64_t qoString::rfindFrom(uint64_t position, const char* text) const {
    uint64_t end = position >= length ? length : position + 1;
    return searchBackward(data, end, text, cStringLength(text));
}

uint64_t qoString::rfind(const char* text) const {
    return rfindFrom(NPOS, text);
}

uint64_t qoString::findCharFrom(uint64_t position, char byte) const {
    if (position >= length) {
        return NPOS;
    }
    const void* hit = std::memchr(data + position, byte, length - position);
    return hit == nullptr ? NPOS : static_cast<uint64_t>(static_cast<const char*>(hit) - data);
}

uint64_t qoString::findChar(char byte) const {
    return findCharFrom(0, byte);
}

uint64_t qoString::rfindCharFrom(uint64_t position, char byte) const {
    if (length == 0) {
        return NPOS;
    }
    uint64_t i = position >= length ? length - 1 : position;
    for (;;) {
        if (data[i] == byte) {
            return i;
        }
        if (i == 0) {
            return NPOS;
        }
        --i;
    }
}

uint64_t qoString::rfindChar(char byte) const {
    return rfindCharFrom(NPOS, byte);
}

bool qoString::startsWith(const char* bytes, uint64_t n) const {
    return n <= length && (n == 0 || std::memcmp(data, bytes, n) == 0);
}

bool qoString::startsWithCString(const char* text) const {
    return startsWith(text, cStringLength(text));
}

bool qoString::endsWith(const char* text) const {
    uint64_t n = cStringLength(text);
    return n <= length && (n == 0 || std::memcmp(data + length - n, text, n) == 0);
}

// ---- Editing ----

uint64_t qoString::replaceAll(const char* search, const char* replacement) {
    uint64_t n = cStringLength(search);
    uint64_t m = cStringLength(replacement);
    if (n == 0 || data == nullptr || length < n) {
        return 0;
    }
    StableText from(search, n, *this);
    StableText to(replacement, m, *this);
    if (from.bytes == nullptr || (m != 0 && to.bytes == nullptr)) {
        return 0;
    }
    // The occurrences are those a left-to-right scan finds when it resumes
    // after each one; they are counted first so the text is rebuilt in one pass.
    uint64_t k = 0;
    for (uint64_t p = searchForward(data, 0, length, from.bytes, n); p != NPOS;
         p = searchForward(data, p + n, length - p - n, from.bytes, n)) {
        ++k;
    }
    if (k == 0) {
        return 0;
    }
    if (m == n) {
        for (uint64_t p = searchForward(data, 0, length, from.bytes, n); p != NPOS;
             p = searchForward(data, p + n, length - p - n, from.bytes, n)) {
            std::memcpy(data + p, to.bytes, m);
        }
        return k;
    }
    // Bytes after the text (its NUL and any up to size) move with it.
    uint64_t tailEnd = size > length ? size : length + 1;
    uint64_t tail = tailEnd - length;
    if (m < n) {
        uint64_t r = 0;
        uint64_t w = 0;
        for (uint64_t p = searchForward(data, 0, length, from.bytes, n); p != NPOS;
             p = searchForward(data, r, length - r, from.bytes, n)) {
            std::memmove(data + w, data + r, p - r);
            w += p - r;
            if (m != 0) {
                std::memcpy(data + w, to.bytes, m);
            }
            w += m;
            r = p + n;
        }
        std::memmove(data + w, data + r, tailEnd - r);
        size -= k * (n - m);
        length = w + (length - r);
        data[length] = 0;
        return k;
    }
    // Growing needs a new block; a borrowed block cannot be replaced.
    if (capacity == BORROWED || length > kMaxLength || k > (kMaxLength - length) / (m - n)) {
        return 0;
    }
    uint64_t newLength = length + k * (m - n);
    uint64_t newSize = newLength + tail;
    auto* block = static_cast<char*>(qoAlloc(newSize));
    if (block == nullptr) {
        return 0;
    }
    uint64_t r = 0;
    uint64_t w = 0;
    for (uint64_t p = searchForward(data, 0, length, from.bytes, n); p != NPOS;
         p = searchForward(data, r, length - r, from.bytes, n)) {
        std::memcpy(block + w, data + r, p - r);
        w += p - r;
        std::memcpy(block + w, to.bytes, m);
        w += m;
        r = p + n;
    }
    std::memcpy(block + w, data + r, tailEnd - r);
    bytes().attach(block, newSize, newSize);
    length = newLength;
    data[length] = 0;
    return k;
}

bool qoString::split(qoVector<qoString>& pieces, const char* separator) const {
    return splitAt(*this, pieces, separator, cStringLength(separator));
}

bool qoString::splitByChar(qoVector<qoString>& pieces, char separator) const {
    return splitAt(*this, pieces, &separator, 1);
}

uint64_t qoString::countOccurrences(const char* bytes, uint64_t n) const {
    if (n == 0 || n > length) {
        return 0;
    }
    uint64_t count = 0;
    for (uint64_t p = searchForward(data, 0, length, bytes, n); p != NPOS;
         p = searchForward(data, p + n, length - p - n, bytes, n)) {
        ++count;
    }
    return count;
}

uint64_t qoString::countOccurrencesNoCase(const char* bytes, uint64_t n) const {
    if (n == 0 || n > length) {
        return 0;
    }
    uint64_t count = 0;
    uint64_t c = 0;
    while (c <= length - n) {
        if (compareNoCase(data + c, n, bytes, n) == 0) {
            ++count;
            c += n;
        } else {
            ++c;
        }
    }
    return count;
}

void qoString::trimLeft(int32_t extended) {
    if (data == nullptr || length == 0) {
        return;
    }
    uint64_t k = 0;
    while (k < length && isBlank(data[k], extended == 1)) {
        ++k;
    }
    if (k != 0) {
        replaceRange(0, k, nullptr, 0);
    }
}

void qoString::trimRight(int32_t extended) {
    if (data == nullptr || length == 0) {
        return;
    }
    uint64_t k = 0;
    while (k < length && isBlank(data[length - 1 - k], extended == 1)) {
        ++k;
    }
    if (k != 0) {
        replaceRange(length - k, k, nullptr, 0);
    }
}

void qoString::trim(int32_t extended) {
    trimLeft(extended);
    trimRight(extended);
}

void qoString::toUpperCase() {
    toUpperCase(0, length);
}

void qoString::toLowerCase() {
    toLowerCase(0, length);
}

void qoString::toUpperCase(uint64_t start, uint64_t count) {
    if (start >= length) {
        return;
    }
    uint64_t end = count > length - start ? length : start + count;
    for (uint64_t i = start; i < end; ++i) {
        data[i] = toUpperAscii(data[i]);
    }
}

void qoString::toLowerCase(uint64_t start, uint64_t count) {
    if (start >= length) {
        return;
    }
    uint64_t end = count > length - start ? length : start + count;
    for (uint64_t i = start; i < end; ++i) {
        data[i] = toLowerAscii(data[i]);
    }
}

uint64_t qoString::unescape(bool strict, bool* ok) {
    if (ok != nullptr) {
        *ok = true;
    }
    if (data == nullptr) {
        return 0;
    }
    char value = 0;
    if (strict) {
        // A failing text is found before anything is written, so it stays whole
        // and the offset points into the text the caller passed.
        for (uint64_t r = 0; r + 1 < length; ++r) {
            if (data[r] == '\\') {
                uint64_t used = decodeEscape(data, length, r + 1, &value);
                if (used == 0) {
                    if (ok != nullptr) {
                        *ok = false;
                    }
                    return r + 1;
                }
                r += used;
            }
        }
    }
    uint64_t escapes = 0;
    uint64_t r = 0;
    uint64_t w = 0;
    while (r < length) {
        if (data[r] != '\\') {
            data[w++] = data[r++];
            continue;
        }
        if (r + 1 == length) {
            break;
        }
        ++escapes;
        uint64_t used = decodeEscape(data, length, r + 1, &value);
        if (used == 0) {
            data[w++] = data[r + 1];
            r += 2;
        } else {
            data[w++] = value;
            r += 1 + used;
        }
    }
    data[w] = 0;
    length = w;
    return escapes;
}

// ---- Number literal ----

bool qoString::isNumberLiteral(bool hexadecimal) const {
    const char* p = data;
    uint64_t n = data == nullptr ? 0 : length;
    uint64_t i = 0;
    if (hexadecimal) {
        if (n >= 2 && p[0] == '0' && p[1] == 'x') {
            i = 2;
        } else if (n >= 1 && p[0] == 'x') {
            i = 1;
        }
        for (; i < n; ++i) {
            if (!isHexDigit(p + i)) {
                return false;
            }
        }
        return true;
    }
    if (n >= 1 && (p[0] == '-' || p[0] == '+')) {
        i = 1;
    } else if (n >= 2 && p[0] == '0' && p[1] == 'x') {
        i = 2;
    }
    for (; i < n; ++i) {
        if (isDecimalDigit(p + i) || p[i] == '.') {
            continue;
        }
        if (i == n - 1 && (p[i] == 'h' || p[i] == 'H')) {
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace qostl
