#include "platform/charset.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>

namespace platform {
namespace {

const iconv_t NO_HANDLE = reinterpret_cast<iconv_t>(-1);

// Charset names with a suffix longer than this are refused; real ones are far shorter.
constexpr size_t MAX_NAME = 256;

// What a charset name means before the C library sees it.
enum class Family { other, utf8, utf16, utf32 };

bool equalsNoCase(const char* a, size_t n, const char* b) {
    if (std::strlen(b) != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 'a' + 'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Splits a name into its charset part and the suffix starting at the first "//".
size_t baseLength(const char* name) {
    const char* slashes = std::strstr(name, "//");
    return slashes != nullptr ? static_cast<size_t>(slashes - name) : std::strlen(name);
}

Family familyOf(const char* name) {
    size_t n = baseLength(name);
    if (equalsNoCase(name, n, "CP65001")) {
        return Family::utf8;
    }
    if (equalsNoCase(name, n, "UTF-16") || equalsNoCase(name, n, "UTF16")) {
        return Family::utf16;
    }
    if (equalsNoCase(name, n, "UTF-32") || equalsNoCase(name, n, "UTF32")) {
        return Family::utf32;
    }
    return Family::other;
}

// True when one of the suffix words after "//" is IGNORE.
bool hasIgnore(const char* name) {
    const char* p = name + baseLength(name);
    while (*p != 0) {
        while (*p == '/' || *p == ',') {
            ++p;
        }
        const char* word = p;
        while (*p != 0 && *p != '/' && *p != ',') {
            ++p;
        }
        if (equalsNoCase(word, static_cast<size_t>(p - word), "IGNORE")) {
            return true;
        }
    }
    return false;
}

// Writes the name the C library is given: the charset part replaced by base (unless
// base is null) and the suffix kept. False when it does not fit.
bool rewriteName(const char* name, const char* base, char* out) {
    if (base == nullptr) {
        size_t n = std::strlen(name);
        if (n >= MAX_NAME) {
            return false;
        }
        std::memcpy(out, name, n + 1);
        return true;
    }
    const char* suffix = name + baseLength(name);
    size_t b = std::strlen(base);
    size_t s = std::strlen(suffix);
    if (b + s >= MAX_NAME) {
        return false;
    }
    std::memcpy(out, base, b);
    std::memcpy(out + b, suffix, s + 1);
    return true;
}

const char* bigEndianName(Family f) {
    switch (f) {
        case Family::utf8:
            return "UTF-8";
        case Family::utf16:
            return "UTF-16BE";
        case Family::utf32:
            return "UTF-32BE";
        default:
            return nullptr;
    }
}

const char* littleEndianName(Family f) {
    return f == Family::utf16 ? "UTF-16LE" : f == Family::utf32 ? "UTF-32LE" : nullptr;
}

uint8_t unitSize(Family f) {
    return f == Family::utf16 ? 2 : f == Family::utf32 ? 4 : 0;
}

}  // namespace

bool CharsetConverter::open(const char* target, const char* source) {
    close();
    if (target == nullptr || source == nullptr) {
        return false;
    }
    Family targetFamily = familyOf(target);
    Family sourceFamily = familyOf(source);
    char targetName[MAX_NAME];
    char sourceName[MAX_NAME];
    if (!rewriteName(target, bigEndianName(targetFamily), targetName) ||
        !rewriteName(source, bigEndianName(sourceFamily), sourceName)) {
        return false;
    }
    iconv_t big = iconv_open(targetName, sourceName);
    if (big == NO_HANDLE) {
        return false;
    }
    iconv_t little = NO_HANDLE;
    if (littleEndianName(sourceFamily) != nullptr) {
        // A marked source may turn out little-endian; open that side now, so that
        // every failure to open shows here and not in the middle of a conversion.
        if (!rewriteName(source, littleEndianName(sourceFamily), sourceName) ||
            (little = iconv_open(targetName, sourceName)) == NO_HANDLE) {
            iconv_close(big);
            return false;
        }
        littleEndian_ = little;
    }
    handle_ = big;
    sourceUnit_ = unitSize(sourceFamily);
    markPending_ = unitSize(targetFamily);
    ignore_ = hasIgnore(target);
    return true;
}

void CharsetConverter::close() {
    if (handle_ != nullptr) {
        iconv_close(static_cast<iconv_t>(handle_));
    }
    if (littleEndian_ != nullptr) {
        iconv_close(static_cast<iconv_t>(littleEndian_));
    }
    handle_ = nullptr;
    littleEndian_ = nullptr;
    sourceUnit_ = 0;
    markPending_ = 0;
    ignore_ = false;
}

// Reads the byte-order mark at the start of a UTF-16 or UTF-32 source, drops it and
// keeps the conversion of that order. False while too few bytes are there to decide.
bool CharsetConverter::pickSourceOrder(const char** input, size_t* inputLeft) {
    static const unsigned char BIG16[] = {0xFE, 0xFF};
    static const unsigned char LITTLE16[] = {0xFF, 0xFE};
    static const unsigned char BIG32[] = {0x00, 0x00, 0xFE, 0xFF};
    static const unsigned char LITTLE32[] = {0xFF, 0xFE, 0x00, 0x00};
    size_t unit = sourceUnit_;
    if (*inputLeft < unit) {
        return false;
    }
    const void* big = unit == 2 ? static_cast<const void*>(BIG16) : BIG32;
    const void* little = unit == 2 ? static_cast<const void*>(LITTLE16) : LITTLE32;
    void* unused = littleEndian_;
    if (std::memcmp(*input, little, unit) == 0) {
        unused = handle_;
        handle_ = littleEndian_;
        *input += unit;
        *inputLeft -= unit;
    } else if (std::memcmp(*input, big, unit) == 0) {
        *input += unit;
        *inputLeft -= unit;
    }
    iconv_close(static_cast<iconv_t>(unused));
    littleEndian_ = nullptr;
    sourceUnit_ = 0;
    return true;
}

CharsetResult CharsetConverter::convert(const char** input, size_t* inputLeft, char** output,
                                        size_t* outputLeft) {
    if (handle_ == nullptr) {
        return CharsetResult::invalid;
    }
    if (*inputLeft == 0) {
        return CharsetResult::done;
    }
    if (sourceUnit_ != 0 && !pickSourceOrder(input, inputLeft)) {
        return CharsetResult::incomplete;
    }
    if (*inputLeft == 0) {
        return CharsetResult::done;
    }
    char* outStart = *output;
    size_t outRoom = *outputLeft;
    size_t mark = markPending_;
    if (mark != 0) {
        // The mark goes out with the first character, so it is taken back when the
        // call produces nothing behind it.
        if (*outputLeft < mark) {
            return CharsetResult::partial;
        }
        std::memset(*output, 0, mark);
        (*output)[mark - 2] = static_cast<char>(0xFE);
        (*output)[mark - 1] = static_cast<char>(0xFF);
        *output += mark;
        *outputLeft -= mark;
    }
    size_t inBefore = *inputLeft;
    errno = 0;
    size_t r = iconv(static_cast<iconv_t>(handle_), const_cast<char**>(input), inputLeft, output,
                     outputLeft);
    int error = errno;
    if (mark != 0) {
        if (*output == outStart + mark) {
            *output = outStart;
            *outputLeft = outRoom;
        } else {
            markPending_ = 0;
        }
    }
    if (r != static_cast<size_t>(-1)) {
        return CharsetResult::done;
    }
    bool progress = *inputLeft != inBefore || *output != outStart;
    switch (error) {
        case E2BIG:
            return CharsetResult::partial;
        case EINVAL:
            return CharsetResult::incomplete;
        case EILSEQ:
            if (ignore_ && *inputLeft == 0) {
                return CharsetResult::done;
            }
            // The C library may stop at a step boundary after skipping input.
            return ignore_ && progress ? CharsetResult::partial : CharsetResult::invalid;
        default:
            return CharsetResult::invalid;
    }
}

}  // namespace platform
