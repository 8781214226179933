#pragma once
// qoString, the foundation's byte string, and qoWString, the same container over
// 16-bit units, both thin layers over a qoVector that holds the text and its NUL.
//
// Layout (32 bytes, embedded in map nodes, vector elements and other records):
//   +0  data      the block (the byte vector's data)
//   +8  size      initialised units at the start of the block
//   +16 capacity  units the block holds; all ones marks a block not owned
//   +24 length    text units, not counting the terminating NUL
//
// While the string holds a block, data[length] is 0 and length + 1 <= size <=
// capacity (insertChar of the byte 0 is the one operation that leaves the NUL
// behind). Appends and inserts address the text by length, never by size;
// bytes between length + 1 and size are not text. Text may hold NUL bytes; the
// operations that recount take the bytes before the first NUL as the text.
//
// Shapes: empty (size 1, capacity 1, length 0); destroyed or default-made (all
// fields 0: may be destroyed again, compared, copied or initialised anew);
// borrowed (a caller's buffer adopted by initBorrowed and detached with
// resetFields before destruction, so it is never freed here).
//
// Positions and counts are unsigned byte (unit) offsets that no operation checks
// against the text; callers check. A count of all ones means "up to the first
// NUL" where an operation says so. The strings are plain records destroyed
// explicitly by their holder; copies are deep (initCopy, assign). An operation
// that needs a block it cannot get leaves the text as it was and reports 0 or
// false.

#include <cstdint>

#include "foundation/qovector.h"

namespace platform {
struct LocalTime;
}

namespace qostl {

// Counts the bytes before the NUL; 0 for a null pointer.
uint64_t cStringLength(const char* text);
// Counts the units before the NUL unit; 0 for a null pointer.
uint64_t wideStringLength(const char16_t* text);
// The units after the last '\' or '/' of text[0, length); the start of the text
// when it has none; null when length is 0.
const char16_t* wideFileNamePart(const char16_t* text, uint64_t length);

// ---- Search and editing: free functions ----

// Case-insensitive comparison over ASCII letters. Texts of different lengths
// compare by length (the difference, kept within 32 bits); texts of equal length
// compare byte by byte, two bytes matching when they are equal or differ only in
// the case of an ASCII letter; the first mismatch gives the difference of the
// two bytes taken as signed. 0 when all match.
int32_t compareNoCase(const char* a, uint64_t lengthA, const char* b, uint64_t lengthB);

// ---- Paths: free functions ----

// Path parts over a byte text of n bytes in Windows form, where '\' and '/'
// both separate. The pointers point into the text.
//
// Just after the last separator at or before text + n (the byte there counts,
// so pass the text's length); the text itself when there is none; null for n 0.
const char* fileNamePart(const char* text, uint64_t n);
// The last '.' at or before text + n; null when there is none or n is 0.
const char* lastDotIn(const char* text, uint64_t n);
// The file-name part when it holds a '.', with *baseLength the number of bytes
// before its first '.'; null (and *baseLength 0) when it holds none or n is 0.
const char* baseNamePart(const char* text, uint64_t n, uint64_t* baseLength);
// Just after the first ':' or the first pair of backslashes, whichever comes
// first; null when the text has neither or n is 0.
const char* volumeEnd(const char* text, uint64_t n);

// ---- Time formatting: free function ----

// Writes the time by a strftime-style pattern into the target from byte position
// start, growing it as the printf engine's writer does, and ends the text with a
// NUL that is not counted; returns the number of bytes written. The names are
// English and the locale is never consulted. Conversions: %a %A %b %B (names;
// nothing when the field is out of range), %c ("%a %b %X %Y"), %d %H %I %j %m %M
// %S %U %w %W %y %Y (decimal, zero-padded to 2, 3, 1 or 4 digits, signed), %p
// ("AM" or "PM"; nothing when the hour is out of range), %x ("%a %b %d %Y"), %X
// ("%H:%M:%S"); any other byte after '%' stands for itself and a lone '%' at the
// end is written as '%'. A null pattern writes nothing. When the target cannot
// grow, the text stops there and the NUL goes to its last byte.
uint64_t formatTimeFields(qoVector<char>& target, uint64_t start, const char* pattern,
                          const platform::LocalTime& time);

// A caller's buffer described for qoString::initBorrowed.
struct qoStringView {
    char* data;
    uint64_t size;
    uint64_t length;
    uint64_t capacity;
};

struct qoWString;

struct qoString : protected qoVector<char> {
    using qoVector<char>::BORROWED;
    using qoVector<char>::data;
    using qoVector<char>::size;
    using qoVector<char>::capacity;
    using qoVector<char>::at;
    using qoVector<char>::begin;
    using qoVector<char>::end;

    uint64_t length = 0;

    qoString() = default;
    qoString(qoString&& other) noexcept : qoVector<char>(std::move(other)), length(other.length) {
        other.length = 0;
    }
    qoString& operator=(qoString&& other) noexcept {
        if (this != &other) {
            destroy();
            qoVector<char>::swap(other);
            length = other.length;
            other.length = 0;
        }
        return *this;
    }

    // The byte vector under the text, for code that fills the block itself
    // (conversions, the printf writer). It does not keep length in step.
    qoVector<char>& bytes() { return *this; }
    const qoVector<char>& bytes() const { return *this; }

    // Construction. Each treats the record as raw and frees nothing; each
    // returns false when no block could be had (the string then has none).
    bool initEmpty();
    bool initFromCString(const char* text);
    // Count all ones: up to the first NUL.
    bool initFromBytes(const char* bytes, uint64_t count);
    // A block of exactly other.size bytes with all of other's initialised bytes;
    // a source without a block gives a copy without one.
    bool initCopy(const qoString& other);
    void initBorrowed(const qoStringView& view);
    // The ANSI code-page conversion of the units (defined with the conversions).
    bool initFromWString(const qoWString& text);
    bool initFromWideCString(const char16_t* text);

    // Frees the block: all fields 0.
    void destroy();
    // Forgets a borrowed block without freeing it: all fields 0.
    void resetFields();

    // Assignment.
    bool assign(const qoString& other);
    // Replace the text and keep the block when it has room (count all ones: up
    // to the first NUL); afterwards size is count + 2 (text, NUL, NUL). The
    // bytes may lie inside this string.
    bool assignBytes(const char* bytes, uint64_t count);
    bool assignCString(const char* text);
    // Replaces the text with the ANSI code-page conversion of the units (count
    // all ones: up to the NUL unit); the converted block becomes the string's.
    bool assignWide(const char16_t* units, uint64_t count);
    // Empties the text: length 0, the block freed with the flag and kept
    // otherwise, then one NUL appended.
    void clear(bool freeBlock);

    // Appending and inserting; each returns the new length, 0 when the block
    // could not grow. The source may lie inside this string.
    uint64_t appendChar(char byte);
    // The byte 0 is inserted without counting it: length stays and 0 is returned.
    uint64_t insertChar(uint64_t position, char byte);
    // 0 for an empty text, which changes nothing.
    uint64_t appendCString(const char* text);
    // The other's text up to its first NUL.
    uint64_t appendString(const qoString& other);
    uint64_t appendBytes(const char* bytes, uint64_t count);
    uint64_t insertBytes(uint64_t position, const char* bytes, uint64_t count);
    uint64_t appendCStringRecount(const char* text);
    uint64_t appendStringRecount(const qoString& other);
    uint64_t insertCStringRecount(uint64_t position, const char* text);
    // length := the number of bytes before the first NUL; returns it.
    uint64_t recount();
    // Appends one NUL byte at size.
    bool pushNul();

    // Removing, replacing and cutting.
    // Removes count bytes; the NUL and the bytes up to size move down with the
    // rest; size and length decrease by count.
    void eraseRange(uint64_t position, uint64_t count);
    uint64_t replaceRange(uint64_t position, uint64_t count, const char* bytes, uint64_t n);
    uint64_t replaceRangeWithCString(uint64_t position, uint64_t count, const char* text);
    void terminate();
    // A new string of count bytes from the position; with the cut flag the bytes
    // are erased from this string too. A copy that got no block is returned
    // without one, and then nothing is cut.
    qoString substring(uint64_t position, uint64_t count, bool cut);
    qoString substringFrom(uint64_t position, bool cut);
    qoString tail(uint64_t position) const;
    uint64_t removeChar(char byte);
    uint64_t removeChars(const char* set);
    // Removes the bytes of the set from a range that ends at the end of the text.
    uint64_t removeCharsInRange(uint64_t start, uint64_t count, const char* set,
                                uint64_t setLength);

    // Comparison. lessThan and greaterThan give the order of every map keyed by
    // strings: a shorter string is smaller, equal lengths compare unsigned bytes.
    bool equals(const qoString& other) const;
    // A null text equals exactly a string without a block.
    bool equalsCString(const char* text) const;
    bool lessThan(const qoString& other) const;
    bool greaterThan(const qoString& other) const;

    // ---- Search and editing ----
    // Byte-wise and exact unless a name says otherwise; case rules cover ASCII
    // letters only. Searches give NOT_FOUND when there is no match. Positions
    // past the text find nothing rather than read past it.

    static constexpr uint64_t NOT_FOUND = ~uint64_t{0};

    // The first occurrence of n bytes lying wholly inside the count bytes from
    // start, relative to start; NOT_FOUND when count is less than n. An empty
    // pattern is found at once (0).
    uint64_t findBytesIn(uint64_t start, uint64_t count, const char* bytes, uint64_t n) const;
    // The first occurrence at or after the position, relative to the position.
    uint64_t findFrom(uint64_t position, const char* text) const;
    // The first occurrence, absolute.
    uint64_t find(const char* text) const;
    // The last occurrence that ends at or before the position (NOT_FOUND, the
    // all-ones position, stands for the last byte), absolute.
    uint64_t rfindFrom(uint64_t position, const char* text) const;
    uint64_t rfind(const char* text) const;
    // The first equal byte at or after the position, absolute.
    uint64_t findCharFrom(uint64_t position, char byte) const;
    uint64_t findChar(char byte) const;
    // The last equal byte at or before the position (all ones: the last byte).
    uint64_t rfindCharFrom(uint64_t position, char byte) const;
    uint64_t rfindChar(char byte) const;
    bool startsWith(const char* bytes, uint64_t n) const;
    bool startsWithCString(const char* text) const;
    // False when the text is longer than the string; an empty text matches.
    bool endsWith(const char* text) const;

    // Replaces every occurrence left to right; replaced text is not searched
    // again. Returns the number of replacements; an empty search text replaces
    // nothing. When the string cannot grow it is left as it was and 0 returned.
    uint64_t replaceAll(const char* search, const char* replacement);
    // Appends to pieces the texts between occurrences of the separator: leading
    // and inner empty pieces are kept, a trailing empty one is not, so an empty
    // string gives none; with an empty separator the whole text is one piece.
    // False when a piece could not be made; the pieces of this call are then
    // removed again.
    bool split(qoVector<qoString>& pieces, const char* separator) const;
    // split at every byte equal to the separator byte.
    bool splitByChar(qoVector<qoString>& pieces, char separator) const;
    // Non-overlapping occurrences from the left, exactly or with ASCII letters
    // folded; 0 for an empty pattern or one longer than the text.
    uint64_t countOccurrences(const char* bytes, uint64_t n) const;
    uint64_t countOccurrencesNoCase(const char* bytes, uint64_t n) const;

    // Remove leading, trailing or both kinds of blanks in place: the space, and
    // when extended is exactly 1 also tab, carriage return and line feed.
    void trimLeft(int32_t extended);
    void trimRight(int32_t extended);
    void trim(int32_t extended);

    // ASCII case conversion in place; the range forms clamp to the text.
    void toUpperCase();
    void toLowerCase();
    void toUpperCase(uint64_t start, uint64_t count);
    void toLowerCase(uint64_t start, uint64_t count);

    // Decodes C escape sequences in place: \" \' \? \\ \0 \a \b \f \n \r \t \v
    // and \x with exactly two hexadecimal digits. Returns the number of escapes
    // decoded and sets *ok. An unknown escape keeps its byte and drops the
    // backslash; in strict mode it instead clears *ok, returns the offset of the
    // byte after the backslash and leaves the text as it was. A final lone
    // backslash is dropped. ok may be null.
    uint64_t unescape(bool strict, bool* ok);

    // ---- Paths ----
    // Windows-form paths where '\' and '/' both separate; nothing here touches
    // the file system. Operations that need a part the path does not have
    // return null and leave it unchanged; so do those whose string cannot grow.
    // New strings that could get no block are returned without one.

    // The bytes after the last separator (the whole text when there is none);
    // null for an empty string.
    const char* fileName() const;
    // The last '.' anywhere in the text (not only in the file name), or null.
    const char* lastDot() const;
    // The bytes before the first ':' or pair of backslashes; empty when there is
    // neither.
    qoString volumePart() const;
    // The bytes before the last separator; a copy of the whole text when there
    // is no separator, empty for an empty text.
    qoString directoryPart() const;
    // Cuts the text at its last dot.
    qoString* cutExtension();
    // Replaces the text from the last dot on; the new text brings its own dot.
    qoString* replaceExtension(const char* extension);
    // Replaces the file name's bytes before its first '.', keeping the rest.
    qoString* replaceBaseName(const char* baseName);
    // Replaces the whole file-name part; null for an empty string.
    qoString* replaceNameAndExtension(const char* name);
    // Joins a segment with one separator between ('\' when one is needed);
    // false when the string could not grow.
    bool appendPath(const char* segment);
    // Joins an extension with one '.' between; false when the string could not
    // grow.
    bool appendExtension(const char* extension);
    // Rewrites the path in place with one kind of separator ('/' when forward,
    // '\' otherwise): runs of separators collapse, "./" segments go and a ".."
    // segment takes the segment before it along. Returns the new length.
    uint64_t normalizePath(bool forward);
    // True for exactly "." and "..".
    bool isDotName() const;
    // This relative path resolved against the reference directory; empty for an
    // empty reference.
    qoString toAbsolutePath(const qoString& reference) const;
    // This path expressed relative to the reference directory ("..\" for each
    // level of the reference left over); with backslash set, the separators of
    // the rest are written as '\'.
    qoString toRelativePath(const qoString& reference, bool backslash) const;

    // ---- Time formatting ----

    // Replaces the text by the local time of millis (milliseconds since
    // 1970-01-01 00:00:00 UTC, divided by 1000 toward zero) formatted with
    // formatTimeFields; a time the local-time conversion refuses (before 1970 or
    // past 32,535,244,799 s) has every field -1. Returns the new length.
    uint64_t formatTime(const char* pattern, int64_t millis);

    // ---- Number literal ----

    // Whether the whole text is a number literal. With hexadecimal: an optional
    // "0x" or else 'x', then hexadecimal digits. Without: an optional sign or
    // else "0x", then decimal digits and any number of '.', the last byte also
    // 'h' or 'H'. An empty remainder counts as a literal.
    bool isNumberLiteral(bool hexadecimal) const;

private:
    bool ensureBlock();
    uint64_t insertAt(uint64_t position, const char* bytes, uint64_t count, bool recountAfter);
};

static_assert(sizeof(qoString) == 32);

struct qoWString : protected qoVector<char16_t> {
    using qoVector<char16_t>::BORROWED;
    using qoVector<char16_t>::data;
    using qoVector<char16_t>::size;
    using qoVector<char16_t>::capacity;
    using qoVector<char16_t>::at;
    using qoVector<char16_t>::begin;
    using qoVector<char16_t>::end;

    uint64_t length = 0;

    qoWString() = default;
    qoWString(qoWString&& other) noexcept
        : qoVector<char16_t>(std::move(other)), length(other.length) {
        other.length = 0;
    }
    qoWString& operator=(qoWString&& other) noexcept {
        if (this != &other) {
            destroy();
            qoVector<char16_t>::swap(other);
            length = other.length;
            other.length = 0;
        }
        return *this;
    }

    qoVector<char16_t>& units() { return *this; }
    const qoVector<char16_t>& units() const { return *this; }

    bool initEmpty();
    bool initFromWideCString(const char16_t* text);
    // As qoString::assignBytes, with units (count all ones: up to the NUL unit).
    bool assignUnits(const char16_t* units, uint64_t count);
    void clear(bool freeBlock);
    bool pushNul();
    void destroy();

    // The units after the last '\' or '/'; null for an empty string.
    const char16_t* fileName() const;
    // The units before the last separator; an empty string when that separator
    // is the first unit, and a copy of the whole text when there is none.
    qoWString directoryPart() const;

    // Builds the string from ANSI bytes (count all ones: up to the first NUL),
    // treating the record as raw; text that cannot be converted gives the empty
    // string. False when no block could be had (the string then has none) or the
    // count exceeds INT32_MAX.
    bool initFromAnsiBytes(const char* bytes, uint64_t count);
};

static_assert(sizeof(qoWString) == 32);

}  // namespace qostl
