// The JSON parser: one recursive pass over a bounded text that builds the tree
// as it goes. Its grammar is lenient where the format's users rely on it (text
// after the value, control bytes as whitespace, unknown escapes kept, an
// unclosed string at the end), and strict about nesting and the text's end: it
// never reads past the length or the first NUL.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "classlib/json.h"
#include "classlib/json_internal.h"
#include "foundation/numscan.h"

namespace classlib {

namespace {

// Exponent digits and fraction digits are counted up to here and no further;
// any count this large already makes the power 0 or infinite.
constexpr int64_t COUNTER_LIMIT = 1000000;

// Powers of ten as the power function gives them, for the common exponents.
struct PowerTable {
    static constexpr int32_t LOW = -350;
    static constexpr int32_t HIGH = 350;
    double values[HIGH - LOW + 1];
    PowerTable() {
        for (int32_t e = LOW; e <= HIGH; ++e) {
            values[e - LOW] = std::pow(10.0, static_cast<double>(e));
        }
    }
    double of(int64_t e) const {
        if (e >= LOW && e <= HIGH) {
            return values[e - LOW];
        }
        return std::pow(10.0, static_cast<double>(e));
    }
};

const PowerTable& powers() {
    static const PowerTable table;
    return table;
}

void appendUtf8(char*& out, uint32_t code) {
    if (code < 0x80) {
        *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *out++ = static_cast<char>(0xC0 | code >> 6);
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out++ = static_cast<char>(0xE0 | code >> 12);
        *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | code >> 18);
        *out++ = static_cast<char>(0x80 | (code >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
}

class Parser {
public:
    explicit Parser(const char* end) : end_(end) {}

    // Parses the value at p into item; the position after it, or null on failure
    // with failure_ set.
    const char* value(const char* p, JsonItem* item, int32_t level);
    const char* skip(const char* p) const {
        while (p < end_ && static_cast<unsigned char>(*p) >= 1 &&
               static_cast<unsigned char>(*p) <= 32) {
            ++p;
        }
        return p;
    }
    const char* fail(const char* at) {
        failure_ = at;
        return nullptr;
    }
    const char* failure() const { return failure_; }

private:
    bool startsWith(const char* p, const char* word, size_t n) const {
        return static_cast<size_t>(end_ - p) >= n && std::memcmp(p, word, n) == 0;
    }
    // The four hex digits at p (all before limit) as a code unit, 0 when any is
    // not a hex digit.
    uint32_t hex4(const char* p) const {
        uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (!qostl::isHexDigit(p + i)) {
                return 0;
            }
            unit = unit << 4 | static_cast<uint32_t>(qostl::hexDigitValue(p + i));
        }
        return unit;
    }
    const char* number(const char* p, JsonItem* item);
    const char* string(const char* p, char** out);
    const char* decode(const char* r, char* w, size_t& written) const;
    const char* container(const char* p, JsonItem* item, int32_t level);
    // A new node as the next child of parent, after last (null: the first).
    JsonItem* addChild(JsonItem* parent, JsonItem* last) {
        JsonItem* child = jsonNewNode();
        if (child == nullptr) {
            return nullptr;
        }
        child->parent = parent;
        if (last == nullptr) {
            parent->child = child;
        } else {
            last->next = child;
            child->prev = last;
        }
        return child;
    }

    const char* end_;
    const char* failure_ = nullptr;
};

const char* Parser::value(const char* p, JsonItem* item, int32_t level) {
    if (startsWith(p, "null", 4)) {
        item->type = JSON_NULL;
        return p + 4;
    }
    if (startsWith(p, "false", 5)) {
        item->type = JSON_FALSE;
        return p + 5;
    }
    if (startsWith(p, "true", 4)) {
        item->type = JSON_TRUE;
        item->valueint = 1;
        return p + 4;
    }
    if (p >= end_) {
        return fail(p);
    }
    char c = *p;
    if (c == '"') {
        const char* after = string(p, &item->valuestring);
        if (after != nullptr) {
            item->type = JSON_STRING;
        }
        return after;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        return number(p, item);
    }
    if (c == '[' || c == '{') {
        if (level >= JSON_MAX_DEPTH) {
            return fail(p);
        }
        return container(p, item, level + 1);
    }
    return fail(p);
}

const char* Parser::number(const char* p, JsonItem* item) {
    auto digitAt = [this](const char* q) { return q < end_ && *q >= '0' && *q <= '9'; };
    double sign = 1.0;
    double mantissa = 0.0;
    int64_t scale = 0;
    int64_t exponent = 0;
    int64_t exponentSign = 1;
    if (p < end_ && *p == '-') {
        sign = -1.0;
        ++p;
    }
    if (p < end_ && *p == '0') {
        ++p;
    } else if (p < end_ && *p >= '1' && *p <= '9') {
        do {
            mantissa = mantissa * 10.0 + (*p++ - '0');
        } while (digitAt(p));
    }
    if (p < end_ && *p == '.' && digitAt(p + 1)) {
        ++p;
        do {
            mantissa = mantissa * 10.0 + (*p++ - '0');
            if (scale > -COUNTER_LIMIT) {
                --scale;
            }
        } while (digitAt(p));
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end_ && *p == '+') {
            ++p;
        } else if (p < end_ && *p == '-') {
            exponentSign = -1;
            ++p;
        }
        while (digitAt(p)) {
            exponent = exponent * 10 + (*p++ - '0');
            if (exponent > COUNTER_LIMIT) {
                exponent = COUNTER_LIMIT;
            }
        }
    }
    double value = sign * mantissa * powers().of(scale + exponent * exponentSign);
    item->type = JSON_NUMBER;
    item->valuedouble = value;
    item->valueint = jsonIntegerView(value);
    return p;
}

// Decodes the string body from r to its closing quote or the end of the text and
// returns the position after it; with a null w it only counts the bytes it would
// write. An escape takes its characters even past a quote, as the grammar says;
// one that the end of the text cuts short is dropped and ends the string.
const char* Parser::decode(const char* r, char* w, size_t& written) const {
    size_t n = 0;
    auto put = [&](char c) {
        if (w != nullptr) {
            w[n] = c;
        }
        ++n;
    };
    while (r < end_ && *r != '"') {
        if (*r != '\\') {
            put(*r++);
            continue;
        }
        if (end_ - r < 2) {
            r = end_;
            break;
        }
        char c = r[1];
        r += 2;
        switch (c) {
            case 'b':
                put('\b');
                continue;
            case 'f':
                put('\f');
                continue;
            case 'n':
                put('\n');
                continue;
            case 'r':
                put('\r');
                continue;
            case 't':
                put('\t');
                continue;
            case 'u':
                break;
            default:
                put(c);
                continue;
        }
        if (end_ - r < 4) {
            r = end_;
            break;
        }
        uint32_t code = hex4(r);
        r += 4;
        if (code == 0 || (code >= 0xDC00 && code <= 0xDFFF)) {
            continue;
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - r < 2 || r[0] != '\\' || r[1] != 'u') {
                continue;
            }
            if (end_ - r < 6) {
                r = end_;
                break;
            }
            uint32_t low = hex4(r + 2);
            r += 6;
            if (low < 0xDC00 || low > 0xDFFF) {
                continue;
            }
            code = 0x10000 + (((code & 0x3FF) << 10) | (low & 0x3FF));
        }
        char bytes[4];
        char* end = bytes;
        appendUtf8(end, code);
        for (char* b = bytes; b < end; ++b) {
            put(*b);
        }
    }
    written = n;
    return r < end_ ? r + 1 : r;
}

const char* Parser::string(const char* p, char** out) {
    if (p >= end_ || *p != '"') {
        return fail(p);
    }
    // One pass measures, the second writes into a block of exactly that size.
    size_t length = 0;
    decode(p + 1, nullptr, length);
    auto* text = static_cast<char*>(jsonAllocate(length + 1));
    if (text == nullptr) {
        return nullptr;
    }
    const char* after = decode(p + 1, text, length);
    text[length] = 0;
    *out = text;
    return after;
}

// An array or an object, from its opening bracket: the members, each a value
// (after a name and a colon in an object), separated by commas, then the
// closing bracket.
const char* Parser::container(const char* p, JsonItem* item, int32_t level) {
    bool keyed = *p == '{';
    char close = keyed ? '}' : ']';
    item->type = keyed ? JSON_OBJECT : JSON_ARRAY;
    p = skip(p + 1);
    if (p < end_ && *p == close) {
        return p + 1;
    }
    JsonItem* last = nullptr;
    for (;;) {
        JsonItem* child = addChild(item, last);
        if (child == nullptr) {
            return nullptr;
        }
        last = child;
        p = skip(p);
        if (keyed) {
            p = string(p, &child->name);
            if (p == nullptr) {
                return nullptr;
            }
            p = skip(p);
            if (p >= end_ || *p != ':') {
                return fail(p);
            }
            p = skip(p + 1);
        }
        p = value(p, child, level);
        if (p == nullptr) {
            return nullptr;
        }
        p = skip(p);
        if (p < end_ && *p == ',') {
            ++p;
            continue;
        }
        break;
    }
    if (p < end_ && *p == close) {
        return p + 1;
    }
    return fail(p);
}

}  // namespace

JsonItem* jsonParse(const char* text, size_t length, size_t* errorPosition) {
    if (errorPosition != nullptr) {
        *errorPosition = JSON_NO_POSITION;
    }
    if (text == nullptr) {
        length = 0;
        text = "";
    }
    const void* nul = std::memchr(text, 0, length);
    const char* end = nul != nullptr ? static_cast<const char*>(nul) : text + length;
    JsonItem* root = jsonNewNode();
    if (root == nullptr) {
        return nullptr;
    }
    Parser parser(end);
    if (parser.value(parser.skip(text), root, 0) == nullptr) {
        jsonRelease(root);
        if (errorPosition != nullptr && parser.failure() != nullptr) {
            *errorPosition = static_cast<size_t>(parser.failure() - text);
        }
        return nullptr;
    }
    return root;
}

}  // namespace classlib
