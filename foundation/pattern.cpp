// The byte-pattern matcher. Each nested level (group or search) is one
// recursion of runSequence. Sections are written straight into the result and
// letters into one working table; a level that fails puts both back as they
// were before it, which leaves exactly what separate tables per level that are
// merged on success would leave.

#include "foundation/pattern.h"

#include <cstring>

#include "foundation/numscan.h"

namespace qostl {

namespace {

constexpr uint64_t NONE = ~uint64_t{0};

bool isLowerLetter(char c) {
    return c >= 'a' && c <= 'z';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether c is one of the characters of set (never true for NUL).
bool isOneOf(char c, const char* set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// An attribute's expression text, [begin, end) of the pattern.
struct ExprRange {
    uint64_t begin = 0;
    uint64_t end = 0;
    bool present = false;
};

// One element as parsed from the text, before it runs.
struct Element {
    char kind = 0;           // its first character; 's' for a search
    uint64_t begin = 0;      // offset of its first character
    uint64_t bodyBegin = 0;  // inside the brackets of [ ] { } ( )
    uint64_t bodyEnd = 0;
    uint64_t end = 0;  // offset after it and its attribute block
    bool recordsSection = true;
    ExprRange max, min, len, rep;
};

// 32-bit arithmetic that wraps instead of overflowing.
int32_t wrapAdd(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) + uint32_t(b));
}
int32_t wrapSub(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) - uint32_t(b));
}
int32_t wrapMul(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) * uint32_t(b));
}
int32_t wrapNeg(int32_t a) {
    return int32_t(0u - uint32_t(a));
}
// Division by 0 gives 0, and the one quotient that does not fit (INT32_MIN / -1)
// wraps to INT32_MIN.
int32_t wrapDiv(int32_t a, int32_t b) {
    if (b == 0) {
        return 0;
    }
    if (b == -1) {
        return wrapNeg(a);
    }
    return a / b;
}

// Reads an attribute expression. An operand is a decimal number, a letter or a
// parenthesised expression; the characters before it other than '(', digits
// and lower-case letters are skipped, each '-' among them negating it. After an
// operand everything up to the next operator or ')' is skipped.
struct ExprReader {
    const char* text;
    uint64_t p;
    uint64_t end;
    const PatternLetters& letters;
    bool tooDeep = false;

    void skipToOperator() {
        while (p < end && !isOneOf(text[p], "+-*/)")) {
            ++p;
        }
    }

    void skipWord() {
        while (p < end && (isDigit(text[p]) || isLowerLetter(text[p]))) {
            ++p;
        }
    }

    int32_t operand(uint32_t depth) {
        bool negate = false;
        while (p < end && text[p] != '(' && !isDigit(text[p]) && !isLowerLetter(text[p])) {
            if (text[p] == '-') {
                negate = !negate;
            }
            ++p;
        }
        int32_t value = 0;
        if (p >= end) {
            return 0;
        }
        if (text[p] == '(') {
            ++p;
            if (depth + 1 > PATTERN_MAX_DEPTH) {
                tooDeep = true;
                p = end;
                return 0;
            }
            value = sum(depth + 1);
            if (p < end && text[p] == ')') {
                ++p;
            }
        } else if (isDigit(text[p])) {
            uint32_t n = 0;
            while (p < end && isDigit(text[p])) {
                n = n * 10 + uint32_t(text[p] - '0');
                ++p;
            }
            value = int32_t(n);
            skipWord();
        } else {
            value = int32_t(letters.lookup(text[p] - 'a'));
            ++p;
            skipWord();
        }
        return negate ? wrapNeg(value) : value;
    }

    int32_t product(uint32_t depth) {
        int32_t value = operand(depth);
        for (;;) {
            skipToOperator();
            if (p >= end || (text[p] != '*' && text[p] != '/')) {
                return value;
            }
            char op = text[p++];
            int32_t right = operand(depth);
            value = op == '*' ? wrapMul(value, right) : wrapDiv(value, right);
        }
    }

    int32_t sum(uint32_t depth) {
        int32_t value = product(depth);
        for (;;) {
            skipToOperator();
            if (p >= end || (text[p] != '+' && text[p] != '-')) {
                return value;
            }
            char op = text[p++];
            int32_t right = product(depth);
            value = op == '+' ? wrapAdd(value, right) : wrapSub(value, right);
        }
    }
};

// The offset of the close character that matches the open one at p, counting
// nested opens of the same kind; NONE when the level ends first.
uint64_t findClose(const char* text, uint64_t p, uint64_t end, char open, char close) {
    uint32_t nesting = 0;
    for (uint64_t q = p; q < end; ++q) {
        if (text[q] == open) {
            ++nesting;
        } else if (text[q] == close && --nesting == 0) {
            return q;
        }
    }
    return NONE;
}

bool containsText(const char* text, uint64_t begin, uint64_t end, const char* what) {
    uint64_t n = std::strlen(what);
    for (uint64_t q = begin; q + n <= end; ++q) {
        if (std::memcmp(text + q, what, n) == 0) {
            return true;
        }
    }
    return false;
}

class Matcher {
public:
    Matcher(PatternResult& result, const uint8_t* data, uint64_t dataEnd, const char* text,
            uint64_t steps)
        : result_(result), data_(data), dataEnd_(dataEnd), text_(text), steps_(steps) {
        std::memset(&letters_, 0, sizeof(letters_));
    }

    const PatternLetters& letters() const { return letters_; }

    // Runs the elements of the pattern text [p, end) from data position *pos at
    // the given nesting depth. Returns the status; *pos is where the level
    // ended and *stop where interpretation stopped.
    int32_t runSequence(uint64_t p, uint64_t end, uint64_t* pos, uint32_t depth, uint64_t* stop) {
        int32_t status = PATTERN_MATCHED;
        bool alternativePending = false;
        while (p < end) {
            Element element;
            if (!parseElement(p, end, element)) {
                *stop = p;
                return PATTERN_ERROR;
            }
            if (element.kind == '|') {
                alternativePending = true;
            } else if (status != PATTERN_MATCHED && !alternativePending) {
                *stop = p;
                return status;
            } else if (alternativePending && status == PATTERN_MATCHED) {
                alternativePending = false;
            } else {
                alternativePending = false;
                status = runRepeated(element, end, pos, depth);
                if (status == PATTERN_ERROR) {
                    *stop = p;
                    return status;
                }
            }
            p = element.end;
        }
        *stop = p;
        return status;
    }

private:
    PatternResult& result_;
    const uint8_t* data_;
    uint64_t dataEnd_;
    const char* text_;
    PatternLetters letters_;  // the working table of every level, parent none
    uint64_t steps_;          // element runs left before the match gives up

    // Reads the element at p; false for a pattern error.
    bool parseElement(uint64_t p, uint64_t end, Element& e) {
        e.begin = p;
        e.kind = text_[p];
        uint64_t after = p + 1;
        switch (e.kind) {
            case '[':
            case '{':
            case '(': {
                char close = e.kind == '[' ? ']' : e.kind == '{' ? '}' : ')';
                uint64_t q = findClose(text_, p, end, e.kind, close);
                if (q == NONE) {
                    return false;
                }
                e.bodyBegin = p + 1;
                e.bodyEnd = q;
                after = q + 1;
                e.recordsSection = e.kind != '(';
                break;
            }
            case '?':
            case '&':
                break;
            case '|':
                e.recordsSection = false;
                break;
            case '*':
            case '.':
                if (e.kind == '*' && after < end && text_[after] == '<') {
                    if (!parseAttributes(after, end, e)) {
                        return false;
                    }
                    // A '*' with a length skips; without one it would be a search
                    // whose rest begins with '<', which is no element.
                    return e.len.present;
                }
                // A search takes the rest of its level, which must hold an element.
                if (after >= end || text_[after] == '<') {
                    return false;
                }
                e.kind = 's';
                e.recordsSection = text_[p] == '*';
                e.bodyBegin = after;
                e.bodyEnd = end;
                e.end = end;
                return true;
            default:
                return false;
        }
        e.end = after;
        if (after < end && text_[after] == '<') {
            return parseAttributes(after, end, e);
        }
        return true;
    }

    // The block "<item,item,...>" at p, each item a name whose first three
    // characters are max, min, len or rep, then ':' and an expression.
    bool parseAttributes(uint64_t p, uint64_t end, Element& e) {
        uint64_t close = p + 1;
        while (close < end && text_[close] != '>') {
            ++close;
        }
        if (close >= end) {
            return false;
        }
        uint64_t item = p + 1;
        while (item <= close) {
            uint64_t itemEnd = item;
            while (itemEnd < close && text_[itemEnd] != ',') {
                ++itemEnd;
            }
            uint64_t colon = item;
            while (colon < itemEnd && text_[colon] != ':') {
                ++colon;
            }
            if (colon >= itemEnd || colon - item < 3) {
                return false;
            }
            ExprRange* target = nullptr;
            const char* name = text_ + item;
            if (std::memcmp(name, "max", 3) == 0) {
                target = &e.max;
            } else if (std::memcmp(name, "min", 3) == 0) {
                target = &e.min;
            } else if (std::memcmp(name, "len", 3) == 0) {
                target = &e.len;
            } else if (std::memcmp(name, "rep", 3) == 0) {
                target = &e.rep;
            } else {
                return false;
            }
            *target = ExprRange{colon + 1, itemEnd, true};
            item = itemEnd + 1;
        }
        e.end = close + 1;
        return true;
    }

    // False when parentheses nest too deeply.
    bool evaluate(const ExprRange& range, int32_t fallback, int32_t* value) {
        if (!range.present) {
            *value = fallback;
            return true;
        }
        ExprReader reader{text_, range.begin, range.end, letters_};
        *value = reader.sum(0);
        return !reader.tooDeep;
    }

    void recordSection(uint64_t pos, const Element& e, uint64_t patternLength) {
        if (result_.recorded < PATTERN_MAX_SECTIONS) {
            result_.sectionStarts[result_.recorded] = pos;
            result_.sections[result_.recorded] = PatternSection{e.begin, patternLength};
            ++result_.recorded;
        }
    }

    void storeLetter(int32_t index, int32_t value) {
        letters_.values[index] = value;
        letters_.mask |= 1u << index;
    }

    int32_t runRepeated(const Element& e, uint64_t end, uint64_t* pos, uint32_t depth) {
        int32_t count = 1;
        if (!evaluate(e.rep, 1, &count)) {
            return PATTERN_ERROR;
        }
        if (count < 1) {
            count = 1;
        }
        for (int32_t i = 0; i < count; ++i) {
            if (steps_ == 0) {
                return PATTERN_ERROR;
            }
            --steps_;
            int32_t status = runOnce(e, end, pos, depth);
            if (status != PATTERN_MATCHED) {
                return status;
            }
        }
        return PATTERN_MATCHED;
    }

    // Takes the element's bytes when they lie inside the data.
    int32_t advance(const Element& e, uint64_t* pos, int64_t n) {
        if (n < 0 || uint64_t(n) > dataEnd_ - *pos) {
            return PATTERN_NO_MATCH;
        }
        if (e.recordsSection) {
            recordSection(*pos, e, e.end - e.begin);
        }
        *pos += uint64_t(n);
        return PATTERN_MATCHED;
    }

    int32_t runOnce(const Element& e, uint64_t end, uint64_t* pos, uint32_t depth) {
        switch (e.kind) {
            case '?':
                return advance(e, pos, 1);
            case '&':
                return advance(e, pos, 0);
            case '[':
                return runByteTests(e, pos);
            case '{':
                return runField(e, pos);
            case '*': {
                int32_t n = 0;
                if (!evaluate(e.len, 0, &n)) {
                    return PATTERN_ERROR;
                }
                return advance(e, pos, n);
            }
            case '(':
                return runGroup(e, pos, depth);
            case 's':
                return runSearch(e, end, pos, depth);
            default:
                return PATTERN_ERROR;
        }
    }

    int32_t runByteTests(const Element& e, uint64_t* pos) {
        // The whole list is read first, so a bad list is an error wherever the
        // data ends.
        uint64_t tests = 0;
        for (uint64_t q = e.bodyBegin; q < e.bodyEnd; q += 2, ++tests) {
            if (isOneOf(text_[q], "!^&|<>~")) {
                ++q;
            }
            if (e.bodyEnd - q < 2) {
                return PATTERN_ERROR;
            }
        }
        if (*pos >= dataEnd_ || tests > dataEnd_ - *pos) {
            return PATTERN_NO_MATCH;
        }
        uint64_t k = 0;
        for (uint64_t q = e.bodyBegin; q < e.bodyEnd; q += 2, ++k) {
            char op = 0;
            if (isOneOf(text_[q], "!^&|<>~")) {
                op = text_[q++];
            }
            const char* digits = text_ + q;
            uint32_t v = uint32_t((isHexDigit(digits) ? hexDigitValue(digits) : 0) << 4 |
                                  (isHexDigit(digits + 1) ? hexDigitValue(digits + 1) : 0));
            uint32_t d = data_[*pos + k];
            bool ok = false;
            switch (op) {
                case 0:
                    ok = d == v;
                    break;
                case '!':
                case '^':
                    ok = d != v;
                    break;
                case '&':
                    ok = (d & v) != 0;
                    break;
                case '|':
                    ok = (d | v) != 0;
                    break;
                case '<':
                    ok = d < v;
                    break;
                case '>':
                    ok = d > v;
                    break;
                case '~':
                    ok = d == (~v & 0xFF);
                    break;
            }
            if (!ok) {
                return PATTERN_NO_MATCH;
            }
        }
        return advance(e, pos, int64_t(tests));
    }

    int32_t runField(const Element& e, uint64_t* pos) {
        if (e.bodyEnd - e.bodyBegin < 2 || text_[e.bodyBegin + 1] != ':') {
            return PATTERN_ERROR;
        }
        char letter = toLowerAscii(text_[e.bodyBegin]);
        if (!isLowerLetter(letter)) {
            return PATTERN_ERROR;
        }
        int32_t n = 0, low = 0, high = 0;
        if (!evaluate(e.len, 0, &n) || !evaluate(e.min, 0, &low) || !evaluate(e.max, 0, &high)) {
            return PATTERN_ERROR;
        }
        int32_t index = letter - 'a';
        uint64_t f = e.bodyBegin + 2;
        bool text = containsText(text_, f, e.bodyEnd, "A");
        if (n < 0 || uint64_t(n) > dataEnd_ - *pos || (text && n >= 20)) {
            storeLetter(index, 0);
            return PATTERN_NO_MATCH;
        }
        const uint8_t* bytes = data_ + *pos;
        int32_t value = 0;
        if (text) {
            // The scanners take a limit of 0 as "no limit": no bytes read nothing.
            if (n > 0) {
                if (containsText(text_, f, e.bodyEnd, "R")) {
                    char reversed[20];
                    for (int32_t i = 0; i < n; ++i) {
                        reversed[i] = char(bytes[n - 1 - i]);
                    }
                    value = parseInteger(reversed, nullptr, uint64_t(n));
                } else if (containsText(text_, f, e.bodyEnd, "H")) {
                    value =
                        scanHexInt32(reinterpret_cast<const char*>(bytes), nullptr, uint64_t(n));
                } else {
                    value =
                        parseInteger(reinterpret_cast<const char*>(bytes), nullptr, uint64_t(n));
                }
            }
        } else {
            bool bigEndian = containsText(text_, f, e.bodyEnd, "BE");
            bool swapNibbles = containsText(text_, f, e.bodyEnd, "LB");
            uint32_t v = 0;
            for (int32_t k = 0; k < n; ++k) {
                uint32_t b = bytes[k];
                if (swapNibbles) {
                    b = ((b << 4) | (b >> 4)) & 0xFF;
                }
                v = bigEndian ? (v << 8 | b) : (v | b << (k % 4 * 8));
            }
            value = int32_t(v);
        }
        storeLetter(index, value);
        if ((e.min.present && value < low) || (e.max.present && value > high)) {
            return PATTERN_NO_MATCH;
        }
        return advance(e, pos, n);
    }

    // Puts sections and letters back as they were before a failed level.
    struct Mark {
        uint64_t recorded;
        PatternLetters letters;
    };
    Mark mark() const { return Mark{result_.recorded, letters_}; }
    void restore(const Mark& m) {
        result_.recorded = m.recorded;
        letters_ = m.letters;
    }

    int32_t runGroup(const Element& e, uint64_t* pos, uint32_t depth) {
        if (e.bodyBegin == e.bodyEnd || depth + 1 > PATTERN_MAX_DEPTH) {
            return PATTERN_ERROR;
        }
        Mark before = mark();
        uint64_t inner = *pos;
        uint64_t stop = 0;
        int32_t status = runSequence(e.bodyBegin, e.bodyEnd, &inner, depth + 1, &stop);
        if (status == PATTERN_MATCHED) {
            *pos = inner;
        } else {
            restore(before);
        }
        return status;
    }

    // Tries the rest of the level at each position from *pos to the data end.
    int32_t runSearch(const Element& e, uint64_t end, uint64_t* pos, uint32_t depth) {
        if (depth + 1 > PATTERN_MAX_DEPTH) {
            return PATTERN_ERROR;
        }
        Mark before = mark();
        if (e.recordsSection) {
            recordSection(*pos, e, 1);
        }
        Mark attempt = mark();
        for (uint64_t at = *pos;; ++at) {
            uint64_t inner = at;
            uint64_t stop = 0;
            int32_t status = runSequence(e.bodyBegin, end, &inner, depth + 1, &stop);
            if (status == PATTERN_MATCHED) {
                *pos = inner;
                return status;
            }
            restore(attempt);
            if (status == PATTERN_ERROR) {
                restore(before);
                return status;
            }
            if (at == dataEnd_) {
                break;
            }
        }
        restore(before);
        return PATTERN_NO_MATCH;
    }
};

}  // namespace

int64_t PatternLetters::lookup(int32_t index) const {
    if (index < 0 || index >= 26) {
        return 0;
    }
    for (const PatternLetters* t = this; t != nullptr; t = t->parent) {
        if (t->mask & (1u << index)) {
            return t->values[index];
        }
    }
    return 0;
}

PatternResult::PatternResult() {
    endPosition = 0;
    patternEnd = 0;
    code = PATTERN_MATCHED;
    std::memset(sectionStarts, 0, sizeof(sectionStarts));
    std::memset(sections, 0, sizeof(sections));
    recorded = 0;
    std::memset(letters.values, 0, sizeof(letters.values));
    letters.mask = 0;
    letters.parent = nullptr;
}

int64_t PatternResult::matchStart() const {
    if (code != PATTERN_MATCHED || recorded == 0) {
        return -1;
    }
    return int64_t(sectionStarts[0]);
}

uint64_t PatternResult::sectionLength(uint64_t i) const {
    uint64_t next = i + 1 < recorded ? sectionStarts[i + 1] : endPosition;
    return next - sectionStarts[i];
}

uint64_t PatternResult::expressionLength(uint64_t i) const {
    uint64_t next = i + 1 < recorded ? sections[i + 1].patternOffset : patternEnd;
    return next - sections[i].patternOffset;
}

int64_t PatternResult::letterValue(char letter) const {
    char c = toLowerAscii(letter);
    return isLowerLetter(c) ? letters.lookup(c - 'a') : 0;
}

bool PatternMatcher::match(PatternResult& result, const uint8_t* data, uint64_t start,
                           uint64_t length, const char* pattern, uint64_t patternStart,
                           uint64_t patternLength) {
    result.endPosition = start;
    result.patternEnd = patternStart;
    result.recorded = 0;
    if (pattern == nullptr || patternLength == 0 || patternStart + patternLength < patternStart ||
        pattern[patternStart + patternLength - 1] == '*') {
        result.code = PATTERN_ERROR;
        return false;
    }
    if (start + length < start || (data == nullptr && length != 0)) {
        result.code = PATTERN_NO_MATCH;
        return false;
    }
    // Nested searches try positions in every combination and a repeated element
    // that consumes nothing never ends, so the element runs are bounded by what
    // the data can back.
    uint64_t steps = length < (UINT64_MAX - PATTERN_BASE_STEPS) / PATTERN_STEPS_PER_BYTE - 1
                         ? PATTERN_BASE_STEPS + PATTERN_STEPS_PER_BYTE * (length + 1)
                         : UINT64_MAX;
    Matcher matcher(result, data, start + length, pattern, steps);
    uint64_t pos = start;
    uint64_t stop = patternStart;
    int32_t status =
        matcher.runSequence(patternStart, patternStart + patternLength, &pos, 0, &stop);
    result.code = status;
    result.endPosition = pos;
    result.patternEnd = stop;
    if (status == PATTERN_MATCHED) {
        const PatternLetters& found = matcher.letters();
        for (int32_t i = 0; i < 26; ++i) {
            if (found.mask & (1u << i)) {
                result.letters.values[i] = found.values[i];
                result.letters.mask |= 1u << i;
            }
        }
    } else {
        result.recorded = 0;
    }
    return status == PATTERN_MATCHED;
}

}  // namespace qostl
