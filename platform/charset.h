#pragma once
// Conversion between named charsets over the C library's iconv, with the results the
// runtime's scripts were written against where the C library differs:
//   - "UTF-16" and "UTF-32" (also spelled "UTF16", "UTF32") as a target write a
//     big-endian byte-order mark before the first character and big-endian units;
//     as a source, a leading byte-order mark chooses the byte order and is dropped,
//     and unmarked text is big-endian.
//   - "CP65001" names UTF-8.
//   - With "IGNORE" among the target's suffixes ("//IGNORE", "//TRANSLIT//IGNORE"),
//     a call that skipped unconvertible input succeeds once all input is consumed.
// Names are otherwise resolved by the C library, suffixes like "//TRANSLIT" included.

#include <cstddef>
#include <cstdint>

namespace platform {

enum class CharsetResult : int32_t {
    done = 0,        // all input was converted
    partial = 1,     // stopped early, the output being full: call again with more room
    invalid = 2,     // the input holds a sequence that cannot be converted
    incomplete = 3,  // the input ends inside a sequence
};

// One open conversion. It keeps its state (byte order read, mark written) between
// calls, so a text may be converted in pieces. Owned by one thread at a time.
class CharsetConverter {
public:
    CharsetConverter() = default;
    ~CharsetConverter() { close(); }
    CharsetConverter(const CharsetConverter&) = delete;
    CharsetConverter& operator=(const CharsetConverter&) = delete;

    // Opens a conversion from source to target; false (and nothing open) when either
    // name is unknown, null or too long, or the pair cannot be converted.
    bool open(const char* target, const char* source);
    bool isOpen() const { return handle_ != nullptr; }

    // Converts from *input (*inputLeft bytes) into *output (*outputLeft bytes free),
    // advancing both pointers and lowering both counts by what was used, as iconv does.
    // On invalid or incomplete input the pointers stop at the offending sequence.
    CharsetResult convert(const char** input, size_t* inputLeft, char** output, size_t* outputLeft);

    void close();

private:
    bool pickSourceOrder(const char** input, size_t* inputLeft);

    void* handle_ = nullptr;        // the conversion in use
    void* littleEndian_ = nullptr;  // the alternative while a source's mark is unread
    uint8_t sourceUnit_ = 0;        // unit size of a source whose mark is still unread
    uint8_t markPending_ = 0;       // size of the byte-order mark still to write
    bool ignore_ = false;
};

}  // namespace platform
