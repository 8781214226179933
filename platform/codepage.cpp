#include "platform/codepage.h"

#include <cstddef>

namespace platform {
namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;

bool knownCodePage(uint32_t codePage) {
    return codePage == CODE_PAGE_ANSI || codePage == CODE_PAGE_UTF8;
}

// Checks the arguments shared by both directions and resolves a length of -1.
// Returns false when the call must fail.
template <typename Unit>
bool checkArguments(uint32_t codePage, const Unit* input, int32_t inputLength, const void* output,
                    int32_t outputCapacity, size_t* length) {
    if (!knownCodePage(codePage) || input == nullptr || inputLength == 0 || inputLength < -1) {
        return false;
    }
    if (outputCapacity < 0 || (output == nullptr) != (outputCapacity == 0)) {
        return false;
    }
    if (inputLength == -1) {
        size_t n = 0;
        while (input[n] != 0) {
            ++n;
        }
        *length = n + 1;  // the NUL is converted too
    } else {
        *length = static_cast<size_t>(inputLength);
    }
    return true;
}

// Decodes one code point from in[0, n) with the Unicode "maximal subpart" rule and
// returns the number of bytes it took; *codePoint is U+FFFD for an ill-formed part.
size_t decodeUtf8(const unsigned char* in, size_t n, uint32_t* codePoint) {
    unsigned char lead = in[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t need;
    uint32_t value;
    unsigned char low = 0x80;  // the allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;  // no overlong forms
        } else if (lead == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        *codePoint = REPLACEMENT;
        return 1;
    }
    size_t used = 1;
    for (size_t k = 0; k < need; ++k) {
        if (used >= n) {
            *codePoint = REPLACEMENT;  // truncated at the end of the input
            return used;
        }
        unsigned char next = in[used];
        unsigned char lo = k == 0 ? low : 0x80;
        unsigned char hi = k == 0 ? high : 0xBF;
        if (next < lo || next > hi) {
            *codePoint = REPLACEMENT;  // the offending byte starts the next unit
            return used;
        }
        value = (value << 6) | (next & 0x3F);
        ++used;
    }
    *codePoint = value;
    return used;
}

constexpr uint64_t NO_ROOM = ~uint64_t{0};

// Runs the UTF-8 to UTF-16 conversion and returns the unit count. With an output it
// writes as it goes and returns NO_ROOM as soon as the next unit would pass limit.
uint64_t utf8ToUtf16(const unsigned char* in, size_t n, char16_t* output, uint64_t limit) {
    uint64_t units = 0;
    size_t pos = 0;
    while (pos < n) {
        uint32_t cp;
        pos += decodeUtf8(in + pos, n - pos, &cp);
        uint64_t width = cp >= 0x10000 ? 2 : 1;
        if (output != nullptr) {
            if (units + width > limit) {
                return NO_ROOM;
            }
            if (width == 2) {
                cp -= 0x10000;
                output[units] = static_cast<char16_t>(0xD800 + (cp >> 10));
                output[units + 1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                output[units] = static_cast<char16_t>(cp);
            }
        }
        units += width;
    }
    return units;
}

// Runs the UTF-16 to UTF-8 conversion, with the same contract as utf8ToUtf16.
uint64_t utf16ToUtf8(const char16_t* in, size_t n, char* output, uint64_t limit) {
    uint64_t bytes = 0;
    for (size_t pos = 0; pos < n; ++pos) {
        uint32_t cp = in[pos];
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 1 < n && in[pos + 1] >= 0xDC00 &&
            in[pos + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[pos + 1] - 0xDC00);
            ++pos;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = REPLACEMENT;  // an unpaired surrogate
        }
        uint64_t width = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (output != nullptr) {
            if (bytes + width > limit) {
                return NO_ROOM;
            }
            char* o = output + bytes;
            if (width == 1) {
                o[0] = static_cast<char>(cp);
            } else if (width == 2) {
                o[0] = static_cast<char>(0xC0 | (cp >> 6));
                o[1] = static_cast<char>(0x80 | (cp & 0x3F));
            } else if (width == 3) {
                o[0] = static_cast<char>(0xE0 | (cp >> 12));
                o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                o[2] = static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                o[0] = static_cast<char>(0xF0 | (cp >> 18));
                o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                o[3] = static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        bytes += width;
    }
    return bytes;
}

constexpr uint64_t MAX_RESULT = 0x7FFFFFFF;

}  // namespace

uint32_t ansiCodePage() {
    return CODE_PAGE_UTF8;
}

const char* ansiCodePageName() {
    return "CP65001";
}

int32_t multiByteToWide(uint32_t codePage, const char* input, int32_t inputLength, char16_t* output,
                        int32_t outputCapacity) {
    size_t n;
    if (!checkArguments(codePage, input, inputLength, output, outputCapacity, &n)) {
        return 0;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(input);
    uint64_t count = utf8ToUtf16(in, n, output, static_cast<uint64_t>(outputCapacity));
    return count > MAX_RESULT ? 0 : static_cast<int32_t>(count);
}

int32_t wideToMultiByte(uint32_t codePage, const char16_t* input, int32_t inputLength, char* output,
                        int32_t outputCapacity) {
    size_t n;
    if (!checkArguments(codePage, input, inputLength, output, outputCapacity, &n)) {
        return 0;
    }
    uint64_t count = utf16ToUtf8(input, n, output, static_cast<uint64_t>(outputCapacity));
    return count > MAX_RESULT ? 0 : static_cast<int32_t>(count);
}

}  // namespace platform
