/*
 * Keeps byte and char16_t texts in growable vectors, where length counts the characters and size
 * counts the units held, normally including the terminating NULs. Replacing a whole text goes
 * through one template, assignText, for both widths. Byte appends and most insertions go through
 * insertAt, which first makes sure a block with a NUL exists, then either adds the count to length
 * or rescans for the first NUL. Removing and replacing work on the block directly and write a NUL
 * at the new length, so length and the terminator must change together.
 */
#include "foundation/qostring.h"

#include <cstring>

namespace qostl {

namespace {

// As a count, this asks assignBytes and assignUnits to measure the source up to its NUL.
constexpr uint64_t ALL = ~uint64_t{0};

// Texts longer than this cannot be held: the block would exceed the address
// space, and refusing them keeps the capacity arithmetic from overflowing.
constexpr uint64_t kMaxUnits = uint64_t{1} << 46;

template <typename Unit>
bool overlaps(const Unit* p, uint64_t count, const qoVector<Unit>& v) {
    if (p == nullptr || v.data == nullptr || count == 0) {
        return false;
    }
    // The addresses are compared as integers because ordering pointers into unrelated blocks has
    // no defined result. Both ranges are half open, so a source that starts exactly at the end of
    // the held units does not overlap.
    auto a = reinterpret_cast<uintptr_t>(p);
    auto first = reinterpret_cast<uintptr_t>(v.data);
    auto last = reinterpret_cast<uintptr_t>(v.data + v.size);
    return a < last && a + count * sizeof(Unit) > first;
}

// Replaces the text by count units and two NULs: the outcome of emptying the
// vector with its block kept, appending a NUL, inserting the text before it and
// appending a second NUL. The capacity those steps reach is worked out first,
// so a block that must grow is allocated once, from a source that may lie in
// the old block, and a failed allocation leaves the string as it was.
template <typename Unit>
bool assignText(qoVector<Unit>& v, uint64_t& length, const Unit* text, uint64_t count) {
    if (count > kMaxUnits) {
        return false;
    }
    // A borrowed block counts as no capacity. The final capacity is at least 1, so it then differs
    // from owned and the text goes to a new block instead of over the borrowed one.
    uint64_t owned = v.capacity == qoVector<Unit>::BORROWED ? 0 : v.capacity;
    uint64_t afterNul = owned >= 1 ? owned : 1;
    // With count 5 and no block, afterNul is 1, afterText is 7 and the result is 7. With 6 units
    // owned, the text and one NUL fit, but the second NUL does not, so the result is 2 * 5 + 3 =
    // 13. With 20 owned, it stays 20 and the block is reused.
    uint64_t afterText = count + 1 > afterNul ? count + 2 : afterNul;
    uint64_t finalCapacity = count + 2 > afterText ? 2 * count + 3 : afterText;
    if (finalCapacity != owned || v.data == nullptr) {
        auto* block = static_cast<Unit*>(qoAlloc(finalCapacity * sizeof(Unit)));
        if (block == nullptr) {
            return false;
        }
        if (count != 0) {
            std::memcpy(block, text, count * sizeof(Unit));
        }
        block[count] = 0;
        block[count + 1] = 0;
        v.attach(block, count + 2, finalCapacity);
    } else {
        // The source may be part of this same text, so the copy must tolerate overlap.
        if (count != 0) {
            std::memmove(v.data, text, count * sizeof(Unit));
        }
        v.data[count] = 0;
        v.data[count + 1] = 0;
        v.size = count + 2;
    }
    length = count;
    return true;
}

// Empties the text, then appends one NUL; a string that cannot get its one-unit
// block is left without one (the destroyed shape), never with a block that
// lacks its NUL.
template <typename Unit, typename Str>
void clearText(Str& s, qoVector<Unit>& v, bool freeBlock) {
    s.length = 0;
    v.clear(freeBlock);
    if (!s.pushNul()) {
        v.destroy();
    }
}

}  // namespace

uint64_t cStringLength(const char* text) {
    return text == nullptr ? 0 : std::strlen(text);
}

uint64_t wideStringLength(const char16_t* text) {
    if (text == nullptr) {
        return 0;
    }
    uint64_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// Scans backwards for the last separator of either kind and returns a pointer into text, not a
// copy. For "a/b" the match is at i = 2, giving "b"; a trailing separator gives the position just
// past it, and a text without separators is returned whole.
const char16_t* wideFileNamePart(const char16_t* text, uint64_t length) {
    if (text == nullptr || length == 0) {
        return nullptr;
    }
    for (uint64_t i = length; i > 0; --i) {
        if (text[i - 1] == u'\\' || text[i - 1] == u'/') {
            return text + i;
        }
    }
    return text;
}

// ---- qoString: construction and assignment ----

bool qoString::initEmpty() {
    // The result holds a single NUL, so size is 1 and length 0, while assignText leaves two NULs
    // even for an empty text.
    resetFields();
    return pushNul();
}

bool qoString::initFromCString(const char* text) {
    resetFields();
    return assignText<char>(bytes(), length, text, cStringLength(text));
}

bool qoString::initFromBytes(const char* source, uint64_t count) {
    resetFields();
    return assignBytes(source, count);
}

// Copies the held units with a capacity of exactly that many. A source without a block gives a
// string without a block, and that counts as success. For a view with size 3 and length 3, n is 4:
// three bytes are copied and the fourth is zeroed.
bool qoString::initCopy(const qoString& other) {
    resetFields();
    if (other.data == nullptr) {
        return true;
    }
    // A borrowed view may not count its NUL; the copy always holds one.
    uint64_t n = other.size > other.length ? other.size : other.length + 1;
    auto* block = static_cast<char*>(qoAlloc(n));
    if (block == nullptr) {
        return false;
    }
    std::memcpy(block, other.data, other.size < n ? other.size : n);
    if (other.size <= other.length) {
        std::memset(block + other.size, 0, n - other.size);
    }
    qoVector<char>::attach(block, n, n);
    length = other.length;
    return true;
}

// Takes over the view's pointer and counts without copying the text, so the viewed memory must
// outlive this string or its next assignment.
void qoString::initBorrowed(const qoStringView& view) {
    data = view.data;
    size = view.size;
    capacity = view.capacity;
    length = view.length;
}

void qoString::destroy() {
    length = 0;
    qoVector<char>::destroy();
}

void qoString::resetFields() {
    qoVector<char>::resetFields();
    length = 0;
}

bool qoString::assign(const qoString& other) {
    if (this == &other) {
        return true;
    }
    // The copy is completed before this string is touched, so a failed allocation returns false
    // and leaves the old text in place.
    qoString copy;
    if (!copy.initCopy(other)) {
        return false;
    }
    *this = std::move(copy);
    return true;
}

bool qoString::assignBytes(const char* source, uint64_t count) {
    if (count == ALL) {
        count = cStringLength(source);
    }
    return assignText<char>(bytes(), length, source, count);
}

bool qoString::assignCString(const char* text) {
    return assignText<char>(bytes(), length, text, cStringLength(text));
}

void qoString::clear(bool freeBlock) {
    clearText<char>(*this, bytes(), freeBlock);
}

// ---- qoString: appending and inserting ----

bool qoString::ensureBlock() {
    // Appending to a string without a block starts from the empty string, so
    // the text always keeps its NUL.
    if (data != nullptr && size != 0) {
        return true;
    }
    // The length is reset too, since any earlier value would not match the single NUL that is
    // about to be the whole content.
    length = 0;
    return pushNul();
}

// Returns the new length, or 0 on failure. With recountAfter, the length ends at the first NUL:
// inserting the five bytes "ab\0cd" after "x" gives 3, although all five bytes are in the block.
// Without it, count is added as given.
uint64_t qoString::insertAt(uint64_t position, const char* source, uint64_t count,
                            bool recountAfter) {
    if (!ensureBlock()) {
        return 0;
    }
    if (count != 0 && qoVector<char>::insert(position, source, count) == 0) {
        return 0;
    }
    if (recountAfter) {
        return recount();
    }
    length += count;
    return length;
}

uint64_t qoString::appendChar(char byte) {
    return insertAt(length, &byte, 1, false);
}

// A NUL is inserted into the block but not counted in length, and the return is then 0, the same
// value as for a failure.
uint64_t qoString::insertChar(uint64_t position, char byte) {
    if (!ensureBlock() || qoVector<char>::insert(position, &byte, 1) == 0) {
        return 0;
    }
    if (byte == 0) {
        return 0;
    }
    return ++length;
}

// An empty or null text returns 0, not the current length; appendCStringRecount returns the
// recounted length in that case.
uint64_t qoString::appendCString(const char* text) {
    uint64_t n = cStringLength(text);
    if (n == 0) {
        return 0;
    }
    return insertAt(length, text, n, false);
}

// Reads the other string only up to its first NUL, whereas appendStringRecount passes its full
// length.
uint64_t qoString::appendString(const qoString& other) {
    return appendCString(other.data);
}

uint64_t qoString::appendBytes(const char* source, uint64_t count) {
    return insertAt(length, source, count, true);
}

uint64_t qoString::insertBytes(uint64_t position, const char* source, uint64_t count) {
    return insertAt(position, source, count, true);
}

uint64_t qoString::appendCStringRecount(const char* text) {
    return insertAt(length, text, cStringLength(text), true);
}

uint64_t qoString::appendStringRecount(const qoString& other) {
    return insertAt(length, other.data, other.data == nullptr ? 0 : other.length, true);
}

uint64_t qoString::insertCStringRecount(uint64_t position, const char* text) {
    return insertAt(position, text, cStringLength(text), true);
}

uint64_t qoString::recount() {
    if (data == nullptr) {
        length = 0;
        return 0;
    }
    // The search is bounded by size, so a block without a NUL is not read past its held units; its
    // length then becomes size.
    const void* nul = std::memchr(data, 0, size);
    length = nul == nullptr ? size : static_cast<uint64_t>(static_cast<const char*>(nul) - data);
    return length;
}

bool qoString::pushNul() {
    return qoVector<char>::pushBack('\0') != 0;
}

// ---- qoString: removing, replacing and cutting ----

void qoString::eraseRange(uint64_t position, uint64_t count) {
    qoVector<char>::eraseRange(position, count);
    // The count must not exceed length, as this unsigned subtraction would wrap.
    length -= count;
    if (data != nullptr && length < size) {
        data[length] = 0;
    }
}

// Replaces count bytes at position by n bytes and returns the new length, or 0 on failure with the
// text unchanged. The range must lie within the held units. Putting "ELLO" over the "el" of
// "hello" with size 7 and capacity 7 gives rest 4 and kept 5; 9 units do not fit, so the new
// capacity is 4 + 2 * 5 = 14 and the length becomes 7.
uint64_t qoString::replaceRange(uint64_t position, uint64_t count, const char* source, uint64_t n) {
    if (!ensureBlock()) {
        return 0;
    }
    if (count == n) {
        if (n != 0) {
            std::memmove(data + position, source, n);
        }
        return length;
    }
    // The part behind the range is measured from size, not length, so the terminating NULs move
    // along with it.
    uint64_t rest = size - position - count;
    uint64_t kept = size - count;
    if (n > kMaxUnits) {
        return 0;
    }
    if (kept + n > capacity) {
        // Erasing keeps the block; inserting n bytes then grows it by the
        // vector's rule to n + 2 * (size - count).
        uint64_t newCapacity = n + 2 * kept;
        auto* block = static_cast<char*>(qoAlloc(newCapacity));
        if (block == nullptr) {
            return 0;
        }
        // The old block stays intact until attach, so a source inside it needs no separate copy on
        // this path.
        std::memcpy(block, data, position);
        std::memcpy(block + position, source, n);
        std::memcpy(block + position + n, data + position + count, rest);
        qoVector<char>::attach(block, kept + n, newCapacity);
    } else {
        const char* from = source;
        char* copy = nullptr;
        // Moving the rest within the block could overwrite a source that lies there, so such a
        // source is saved first. This happens before any change, so a failed allocation loses
        // nothing.
        if (overlaps(source, n, bytes())) {
            copy = static_cast<char*>(qoAlloc(n));
            if (copy == nullptr) {
                return 0;
            }
            std::memcpy(copy, source, n);
            from = copy;
        }
        std::memmove(data + position + n, data + position + count, rest);
        if (n != 0) {
            std::memcpy(data + position, from, n);
        }
        size = kept + n;
        qoFree(copy);
    }
    length = length - count + n;
    data[length] = 0;
    return length;
}

uint64_t qoString::replaceRangeWithCString(uint64_t position, uint64_t count, const char* text) {
    return replaceRange(position, count, text, cStringLength(text));
}

void qoString::terminate() {
    if (data != nullptr) {
        data[length] = 0;
    }
}

qoString qoString::substring(uint64_t position, uint64_t count, bool cut) {
    qoString part;
    // The range is cut only after the copy succeeded; otherwise the text would be lost from both
    // strings. The range is not checked here and must lie within the text.
    if (assignText<char>(part.bytes(), part.length, data + position, count) && cut) {
        eraseRange(position, count);
    }
    return part;
}

qoString qoString::substringFrom(uint64_t position, bool cut) {
    // A position just past length wraps to a huge count, which assignText refuses, so the result
    // stays unfilled and nothing is cut.
    return substring(position, length - position, cut);
}

qoString qoString::tail(uint64_t position) const {
    qoString part;
    assignText<char>(part.bytes(), part.length, data + position, length - position);
    return part;
}

uint64_t qoString::removeChar(char byte) {
    return removeCharsInRange(0, length, &byte, 1);
}

uint64_t qoString::removeChars(const char* set) {
    return removeCharsInRange(0, length, set, cStringLength(set));
}

uint64_t qoString::removeCharsInRange(uint64_t start, uint64_t count, const char* set,
                                      uint64_t setLength) {
    if (data == nullptr) {
        return 0;
    }
    // The length is tested first, so a null set with length 0 never reaches memchr.
    auto inSet = [&](char c) { return setLength != 0 && std::memchr(set, c, setLength); };
    char* read = data + start;
    char* write = read;
    char* end = read + count;
    uint64_t removed = 0;
    // Kept bytes are packed towards the front in one pass, with write trailing read by the number
    // removed so far. Removing '-' from "a-b-c" leaves "abc", length 3 and a return of 2; size
    // does not change.
    while (read < end) {
        while (read < end && inSet(*read)) {
            ++read;
            --length;
            ++removed;
        }
        if (read < end) {
            if (write != read) {
                *write = *read;
            }
            ++read;
            ++write;
        }
    }
    data[length] = 0;
    return removed;
}

// ---- qoString: comparison ----

bool qoString::equals(const qoString& other) const {
    return length == other.length && (length == 0 || std::memcmp(data, other.data, length) == 0);
}

// A null text equals only a string without a block. An empty text equals both that and an emptied
// string that still has its NUL.
bool qoString::equalsCString(const char* text) const {
    if (text == nullptr) {
        return data == nullptr;
    }
    uint64_t n = std::strlen(text);
    return n == length && (n == 0 || std::memcmp(data, text, n) == 0);
}

// Orders by length first and by bytes only between equal lengths, so "b" comes before "aa". This
// is a consistent order for sorted containers, but not an alphabetical one.
bool qoString::lessThan(const qoString& other) const {
    if (length != other.length) {
        return length < other.length;
    }
    return length != 0 && std::memcmp(data, other.data, length) < 0;
}

bool qoString::greaterThan(const qoString& other) const {
    return other.lessThan(*this);
}

// ---- qoWString ----

bool qoWString::initEmpty() {
    qoVector<char16_t>::resetFields();
    length = 0;
    return pushNul();
}

bool qoWString::initFromWideCString(const char16_t* text) {
    qoVector<char16_t>::resetFields();
    length = 0;
    return assignText<char16_t>(units(), length, text, wideStringLength(text));
}

bool qoWString::assignUnits(const char16_t* source, uint64_t count) {
    if (count == ALL) {
        count = wideStringLength(source);
    }
    return assignText<char16_t>(units(), length, source, count);
}

void qoWString::clear(bool freeBlock) {
    clearText<char16_t>(*this, units(), freeBlock);
}

bool qoWString::pushNul() {
    return qoVector<char16_t>::pushBack(u'\0') != 0;
}

void qoWString::destroy() {
    length = 0;
    qoVector<char16_t>::destroy();
}

// The result points into this string's block, so it must not be used after the text changes or is
// destroyed. It is null for an empty text.
const char16_t* qoWString::fileName() const {
    return wideFileNamePart(data, length);
}

qoWString qoWString::directoryPart() const {
    qoWString part;
    // The part gets its NUL before the length test, so an empty path yields an empty terminated
    // text rather than a string without a block.
    if (!part.initEmpty() || length == 0) {
        return part;
    }
    // If no separator is found, this value stays and assignUnits copies the text up to its NUL, so
    // a bare file name comes back whole. Otherwise the separator itself is dropped: "dir/f" gives
    // "dir", and "/f" gives an empty text.
    uint64_t count = ALL;
    for (uint64_t i = length; i > 0; --i) {
        if (data[i - 1] == u'\\' || data[i - 1] == u'/') {
            count = i - 1;
            break;
        }
    }
    part.assignUnits(data, count);
    return part;
}

}  // namespace qostl
