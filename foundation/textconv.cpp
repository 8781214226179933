/*
 * Text is converted here in two ways: between three fixed encodings through the platform's
 * code-page calls, and between named charsets through a streaming converter. A fixed pair goes
 * over the input once to learn the output count and again to write a block allocated from that
 * count. convertToBlock holds this sequence; its block then becomes a string's storage, or is
 * appended to a string and freed. The charset route does not measure: it refills a stack buffer
 * and hands each filling to a callback. Code-page lengths are 32-bit, so the string functions
 * check 64-bit counts before narrowing them.
 */
#include "foundation/textconv.h"

#include <cstring>

#include "foundation/memory.h"
#include "platform/charset.h"
#include "platform/codepage.h"

namespace qostl {
namespace {

constexpr uint64_t ALL = ~uint64_t{0};
// The largest count that keeps its value when cast to int32_t; 0x80000000 would turn negative.
constexpr uint64_t MAX_LENGTH = 0x7FFFFFFF;
constexpr size_t CHUNK = 1024;

// The measure-then-convert pattern of both directions: the conversion is written only
// when there is room for all of it, and the needed count is returned either way.
int32_t toWide(uint32_t codePage, const char* input, int32_t length, char16_t* output,
               int32_t capacity) {
    int32_t needed = platform::multiByteToWide(codePage, input, length, nullptr, 0);
    // With needed 5 and capacity 4 the output stays untouched and 5 is still returned, so the
    // caller can tell that nothing was written by comparing the result with its capacity.
    if (needed != 0 && output != nullptr && capacity >= needed) {
        platform::multiByteToWide(codePage, input, length, output, capacity);
    }
    return needed;
}

int32_t fromWide(uint32_t codePage, const char16_t* input, int32_t length, char* output,
                 int32_t capacity) {
    int32_t needed = platform::wideToMultiByte(codePage, input, length, nullptr, 0);
    if (needed != 0 && output != nullptr && capacity >= needed) {
        platform::wideToMultiByte(codePage, input, length, output, capacity);
    }
    return needed;
}

// Multi-byte to multi-byte through one temporary UTF-16 block.
int32_t throughWide(uint32_t fromPage, uint32_t toPage, const char* input, int32_t length,
                    char* output, int32_t capacity) {
    int32_t units = toWide(fromPage, input, length, nullptr, 0);
    if (units == 0) {
        return 0;
    }
    // The count is widened before doubling, because twice a large int32_t would overflow 32 bits.
    auto* wide = static_cast<char16_t*>(qoAlloc(2 * static_cast<uint64_t>(units)));
    if (wide == nullptr) {
        return 0;
    }
    toWide(fromPage, input, length, wide, units);
    // The explicit unit count replaces the caller's length here. For a length of -1 it already
    // includes the terminating NUL, so the NUL is converted and counted in the output as well.
    int32_t needed = fromWide(toPage, wide, units, output, capacity);
    qoFree(wide);
    return needed;
}

bool supportedPair(int32_t from, int32_t to) {
    // The range check must come before convertPair builds its key: the codes 0 and 5 would give
    // key 5, which belongs to UTF-8 to UTF-16.
    bool known = from >= ENCODING_ANSI && from <= ENCODING_UTF16 && to >= ENCODING_ANSI &&
                 to <= ENCODING_UTF16;
    return known && from != to;
}

// Runs the primitive of a supported pair.
int32_t convertPair(int32_t from, int32_t to, const void* input, int32_t length, void* output,
                    int32_t capacity) {
    const auto* bytes = static_cast<const char*>(input);
    const auto* units = static_cast<const char16_t*>(input);
    auto* outBytes = static_cast<char*>(output);
    auto* outUnits = static_cast<char16_t*>(output);
    // With codes 0 to 2 each pair has its own key, for example UTF-16 to ANSI is 2 * 3 + 0 = 6.
    // The equal pairs 0, 4 and 8 fall to the default.
    switch (from * 3 + to) {
        case ENCODING_ANSI * 3 + ENCODING_UTF8:
            return ansiToUtf8(bytes, length, outBytes, capacity);
        case ENCODING_ANSI * 3 + ENCODING_UTF16:
            return ansiToWide(bytes, length, outUnits, capacity);
        case ENCODING_UTF8 * 3 + ENCODING_ANSI:
            return utf8ToAnsi(bytes, length, outBytes, capacity);
        case ENCODING_UTF8 * 3 + ENCODING_UTF16:
            return utf8ToWide(bytes, length, outUnits, capacity);
        case ENCODING_UTF16 * 3 + ENCODING_UTF8:
            return wideToUtf8(units, length, outBytes, capacity);
        case ENCODING_UTF16 * 3 + ENCODING_ANSI:
            return wideToAnsi(units, length, outBytes, capacity);
        default:
            return 0;
    }
}

// The allocating conversion behind both converters; unitBytes is the size the block
// reserves for each output unit.
void* convertToBlock(int32_t from, const void* input, int32_t length, int32_t to,
                     uint64_t unitBytes, int32_t* outCount) {
    if (!supportedPair(from, to)) {
        return nullptr;
    }
    int32_t count = convertPair(from, to, input, length, nullptr, 0);
    // The count is in output units and the block in bytes: 10 units of 2 bytes reserve 20. A count
    // of 0 still asks for a block, so a null result stays reserved for a refused pair or a failed
    // allocation.
    uint64_t blockBytes = static_cast<uint64_t>(count) * unitBytes;
    void* block = qoAlloc(blockBytes);
    if (block == nullptr) {
        *outCount = 0;
        return nullptr;
    }
    if (count != 0) {
        std::memset(block, 0, blockBytes);
        // Passing the measured count as the capacity is what meets the room check in toWide and
        // fromWide and lets them write.
        convertPair(from, to, input, length, block, count);
    }
    *outCount = count;
    return block;
}

uint64_t unitSize(int32_t encoding) {
    return encoding == ENCODING_UTF16 ? 2 : 1;
}

// Resolves a count of all ones and refuses counts the code-page calls cannot take.
template <typename Unit>
bool resolveCount(const Unit* text, uint64_t* count) {
    if (*count == ALL) {
        uint64_t n = 0;
        // A null text counts as empty. Its count of 0 converts to a zero-size block, to which
        // attachConverted then adds just the NUL.
        if (text != nullptr) {
            while (text[n] != 0) {
                ++n;
            }
        }
        *count = n;
    }
    return *count <= MAX_LENGTH;
}

// Gives a vector the converted block with size and capacity equal to its count, sets
// the text length and appends the NUL. A string whose NUL could not be appended is
// left without a block.
template <typename String, typename Vector, typename Unit>
bool attachConverted(String& out, Vector& vector, Unit* block, int32_t count) {
    auto n = static_cast<uint64_t>(count);
    // The vector owns the block from here on, so the callers do not free it, and a failed pushNul
    // is cleaned up through destroy.
    vector.attach(block, n, n);
    out.length = n;
    if (!out.pushNul()) {
        out.destroy();
        return false;
    }
    return true;
}

// The chunk loop shared by both charset conversions; append takes (bytes, count) and
// returns false when the output could not grow.
template <typename Append>
bool convertInChunks(const void* input, uint64_t count, const char* from, const char* to,
                     Append append) {
    platform::CharsetConverter converter;
    // The target name goes first, the reverse of this function's own order. Opening comes before
    // the loop, so an unknown name fails even for an empty input.
    if (!converter.open(to, from)) {
        return false;
    }
    const char* in = static_cast<const char*>(input);
    size_t left = count;
    while (left > 0) {
        char chunk[CHUNK];
        // The output pointer and room start afresh on each pass, while in and left carry on where
        // the last call stopped. At one output byte per input byte, 2500 bytes can arrive as 1024,
        // 1024 and 452.
        char* out = chunk;
        size_t room = sizeof chunk;
        size_t before = left;
        platform::CharsetResult result = converter.convert(&in, &left, &out, &room);
        if (result != platform::CharsetResult::done && result != platform::CharsetResult::partial) {
            return false;
        }
        auto produced = static_cast<uint64_t>(out - chunk);
        if (produced == 0 && left == before) {
            return false;  // no progress: calling again would loop for ever
        }
        // A pass may consume input without producing anything; that is progress, and append is
        // skipped for it.
        if (produced != 0 && !append(chunk, produced)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int32_t ansiToWide(const char* input, int32_t length, char16_t* output, int32_t capacity) {
    return toWide(platform::CODE_PAGE_ANSI, input, length, output, capacity);
}

int32_t utf8ToWide(const char* input, int32_t length, char16_t* output, int32_t capacity) {
    return toWide(platform::CODE_PAGE_UTF8, input, length, output, capacity);
}

int32_t wideToAnsi(const char16_t* input, int32_t length, char* output, int32_t capacity) {
    return fromWide(platform::CODE_PAGE_ANSI, input, length, output, capacity);
}

int32_t wideToUtf8(const char16_t* input, int32_t length, char* output, int32_t capacity) {
    return fromWide(platform::CODE_PAGE_UTF8, input, length, output, capacity);
}

int32_t ansiToUtf8(const char* input, int32_t length, char* output, int32_t capacity) {
    return throughWide(platform::CODE_PAGE_ANSI, platform::CODE_PAGE_UTF8, input, length, output,
                       capacity);
}

int32_t utf8ToAnsi(const char* input, int32_t length, char* output, int32_t capacity) {
    return throughWide(platform::CODE_PAGE_UTF8, platform::CODE_PAGE_ANSI, input, length, output,
                       capacity);
}

char* convertEncoding(int32_t from, const void* input, int32_t length, int32_t to, int32_t,
                      int32_t* outCount) {
    // A UTF-16 result needs two bytes a unit even here, or the conversion would
    // overrun the block.
    return static_cast<char*>(convertToBlock(from, input, length, to, unitSize(to), outCount));
}

char16_t* convertEncodingWide(int32_t from, const void* input, int32_t length, int32_t to, int32_t,
                              int32_t* outCount) {
    // Two bytes a unit are reserved even for a byte encoding: 10 output bytes get a 20-byte block,
    // while outCount still says 10.
    return static_cast<char16_t*>(convertToBlock(from, input, length, to, 2, outCount));
}

// Expects fields that were already reset, as both callers do. A failure before attachConverted
// leaves them in that state.
bool qoString::assignWide(const char16_t* units, uint64_t count) {
    if (!resolveCount(units, &count)) {
        return false;
    }
    int32_t converted = 0;
    char* block = convertEncoding(ENCODING_UTF16, units, static_cast<int32_t>(count), ENCODING_ANSI,
                                  0, &converted);
    if (block == nullptr) {
        return false;
    }
    return attachConverted(*this, bytes(), block, converted);
}

bool qoString::initFromWString(const qoWString& text) {
    resetFields();
    return assignWide(text.data, text.length);
}

bool qoString::initFromWideCString(const char16_t* text) {
    resetFields();
    return assignWide(text, wideStringLength(text));
}

bool qoWString::initFromAnsiBytes(const char* bytes, uint64_t count) {
    // The vector and the length are cleared before the count is checked, so an early false leaves
    // an empty object.
    units().resetFields();
    length = 0;
    if (!resolveCount(bytes, &count)) {
        return false;
    }
    int32_t converted = 0;
    char16_t* block = convertEncodingWide(ENCODING_ANSI, bytes, static_cast<int32_t>(count),
                                          ENCODING_UTF16, 0, &converted);
    if (block == nullptr) {
        return false;
    }
    return attachConverted(*this, units(), block, converted);
}

bool appendConvertedText(qoString& out, int32_t from, const char* bytes, uint64_t count,
                         int32_t to) {
    // The string holds bytes, so UTF-16 is refused as a target. An unknown source code is caught
    // later, when convertEncoding returns null.
    if ((to != ENCODING_ANSI && to != ENCODING_UTF8) || count > MAX_LENGTH) {
        return false;
    }
    uint64_t sizeBefore = out.size;
    if (from == to) {
        out.appendBytes(bytes, count);
        // Success is judged by the size, not the text length, because a NUL among the bytes can
        // end the text early.
        return out.size >= sizeBefore + count;
    }
    int32_t converted = 0;
    char* block = convertEncoding(from, bytes, static_cast<int32_t>(count), to, 0, &converted);
    if (block == nullptr) {
        return false;
    }
    auto n = static_cast<uint64_t>(converted);
    out.appendBytes(block, n);
    bool grew = out.size >= sizeBefore + n;
    // The block is still this function's own after the append, so it is freed whether or not the
    // string grew. An empty input gives n = 0, appends nothing and returns true.
    qoFree(block);
    return grew;
}

bool convertCharset(const void* input, uint64_t count, qoString& out, const char* from,
                    const char* to) {
    return convertInChunks(input, count, from, to, [&out](const char* chunk, uint64_t n) {
        // The size is read again for each chunk, since earlier chunks have already enlarged the
        // string.
        uint64_t sizeBefore = out.size;
        out.appendBytes(chunk, n);
        return out.size >= sizeBefore + n;
    });
}

bool convertCharsetToBytes(const void* input, uint64_t count, qoVector<char>& out, const char* from,
                           const char* to) {
    return convertInChunks(input, count, from, to, [&out](const char* chunk, uint64_t n) {
        // A result of 0 is taken as failure; convertInChunks does not call this with zero bytes,
        // so an empty append cannot be mistaken for one.
        return out.append(chunk, n) != 0;
    });
}

}  // namespace qostl
