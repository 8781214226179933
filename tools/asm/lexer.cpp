/*
 * Turns one line of assembler text into a vector of tokens, and separately trims a line for
 * display. tokenizeLine clears the vector and hands it to a LineLexer, whose run loop looks at the
 * character under pos_ and passes control to the scanner for that kind of token. The scanners
 * share pos_ and move it past what they consumed, so the loop can go on from there. A failure
 * stores a message in the caller's error string and travels back up as false. stripComment does
 * not use the tokens: it follows the quoting rules on its own, so a change to string or char
 * literals concerns both.
 */
#include "tools/asm/lexer.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tmvasm {
namespace {

bool isIdentStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}
// A dot may continue a name but not start one, so a.b is a single token. lexNumber also uses this
// test to catch characters glued to the end of a number.
bool isIdentChar(char c) {
    return isIdentStart(c) || (c >= '0' && c <= '9') || c == '.';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// Gives 0 to 15, or -1 for anything that is no hexadecimal digit; callers use the sign both to end
// a run of digits and to reject input.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Keeps a view of the line and references to the caller's vector and error string, so an object
// must not outlive them. Nothing resets pos_, so one object scans one line.
class LineLexer {
public:
    LineLexer(std::string_view line, std::vector<Token>& tokens, std::string& error)
        : s_(line), tokens_(tokens), error_(error) {}

    // The END token is pushed only once the whole line was scanned. After false the vector has no
    // END, and code that relies on one must not walk it.
    bool run() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
                continue;
            }
            if (c == ';') {
                break;
            }
            // Columns count bytes from 1, so a multi-byte character shifts the columns after it by
            // its length in bytes.
            int column = static_cast<int>(pos_) + 1;
            Token t;
            t.column = column;
            bool ok = true;
            if (c == ',' || c == '[' || c == ']' || c == '=' || c == ':') {
                t.type = TokenType::PUNCT;
                t.text = std::string(1, c);
                ++pos_;
            } else if (c == '"') {
                ok = lexString(t, 0);
            } else if ((c == 'x' || c == 'b') && peek(1) == '"') {
                // Steps over the prefix, because lexString expects pos_ on the opening quote. This
                // branch has to come before the identifier test, which would take the x or b as a
                // name.
                ++pos_;
                ok = lexString(t, c);
            } else if (c == '\'') {
                ok = lexChar(t);
            } else if (c == '@') {
                ++pos_;
                t.type = TokenType::LABEL_REF;
                t.text = identifier();
                // identifier() gives an empty string when the next character cannot start a name,
                // as in @5 or a lone '@'.
                if (t.text.empty()) {
                    return fail("'@' must be followed by a label name");
                }
            } else if (c == '.' && pos_ + 1 < s_.size() && isIdentStart(s_[pos_ + 1])) {
                ++pos_;
                t.type = TokenType::DIRECTIVE;
                t.text = identifier();
            } else if (isDigit(c) || ((c == '-' || c == '+') && startsNumber(pos_ + 1)) ||
                       (c == '.' && isDigit(peek(1)))) {
                // A sign belongs to a number only if startsNumber accepts what follows it;
                // otherwise it ends in the error below. Unsigned inf and nan start with a letter
                // and so become IDENT tokens.
                ok = lexNumber(t);
            } else if (isIdentStart(c)) {
                t.type = TokenType::IDENT;
                t.text = identifier();
            } else {
                return fail(std::string("unexpected character '") + c + "'");
            }
            if (!ok) {
                return false;
            }
            tokens_.push_back(std::move(t));
        }
        Token end;
        end.column = static_cast<int>(s_.size()) + 1;
        tokens_.push_back(end);
        return true;
    }

private:
    // Past the end of the line this gives NUL, which matches none of the characters callers look
    // for, so they need no bounds check of their own.
    char peek(size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

    bool startsNumber(size_t at) const {
        if (at >= s_.size()) {
            return false;
        }
        if (isDigit(s_[at]) || (s_[at] == '.' && at + 1 < s_.size() && isDigit(s_[at + 1]))) {
            return true;
        }
        std::string_view rest = s_.substr(at);
        return rest.substr(0, 3) == "inf" || rest.substr(0, 3) == "nan";
    }

    std::string identifier() {
        size_t start = pos_;
        if (pos_ < s_.size() && isIdentStart(s_[pos_])) {
            ++pos_;
            while (pos_ < s_.size() && isIdentChar(s_[pos_])) {
                ++pos_;
            }
        }
        return std::string(s_.substr(start, pos_ - start));
    }

    bool fail(const std::string& message) {
        error_ = message;
        return false;
    }

    // Integers keep sign and magnitude apart, so both -9223372036854775808 and
    // 18446744073709551615 fit in a token; checking the range is left to the code that uses it.
    // Floating-point values carry the sign in real as well.
    bool lexNumber(Token& t) {
        t.type = TokenType::NUMBER;
        size_t start = pos_;
        if (s_[pos_] == '-' || s_[pos_] == '+') {
            t.negative = s_[pos_] == '-';
            ++pos_;
        }
        std::string_view rest = s_.substr(pos_);
        if (rest.substr(0, 3) == "inf" || rest.substr(0, 3) == "nan") {
            bool inf = rest[0] == 'i';
            pos_ += 3;
            if (pos_ < s_.size() && isIdentChar(s_[pos_])) {
                return fail("malformed number");
            }
            t.isFloat = true;
            t.real = inf ? std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::quiet_NaN();
            if (t.negative) {
                t.real = -t.real;
            }
            return true;
        }
        if (peek(0) == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            pos_ += 2;
            size_t digits = 0;
            uint64_t value = 0;
            while (pos_ < s_.size() && (hexValue(s_[pos_]) >= 0 || s_[pos_] == '_')) {
                if (s_[pos_] != '_') {
                    // A set bit among the top four would be shifted out by the next digit. Sixteen
                    // F digits pass, since fifteen fill only 60 bits; a seventeenth fails. Leading
                    // zeros cost nothing.
                    if (value >> 60) {
                        return fail("number does not fit in 64 bits");
                    }
                    value = value << 4 | static_cast<uint64_t>(hexValue(s_[pos_]));
                    ++digits;
                }
                ++pos_;
            }
            // Refuses 0x and 0x_, which have no digit, and 0x1G, where a name character follows
            // the digits.
            if (digits == 0 || (pos_ < s_.size() && isIdentChar(s_[pos_]))) {
                return fail("malformed hexadecimal number");
            }
            t.magnitude = value;
            return true;
        }
        size_t digitsStart = pos_;
        bool isFloat = false;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (isDigit(c) || c == '_') {
                ++pos_;
            } else if (c == '.' && !isFloat) {
                isFloat = true;
                ++pos_;
            } else if ((c == 'e' || c == 'E') &&
                       (isDigit(peek(1)) ||
                        ((peek(1) == '-' || peek(1) == '+') && isDigit(peek(2))))) {
                // Skips the e and the character after it, a sign or the first digit: in 1e-5 the
                // loop resumes at the 5. An e without digits after it stops the loop and is
                // reported as malformed below.
                isFloat = true;
                pos_ += 2;
            } else {
                break;
            }
        }
        if (pos_ < s_.size() && isIdentChar(s_[pos_]) && s_[pos_] != '.') {
            // The quoted text runs up to and including the first offending character, so 12ab is
            // reported as '12a'.
            return fail("malformed number '" + std::string(s_.substr(start, pos_ - start + 1)) +
                        "'");
        }
        // Underscores only group digits, and strtod would stop at one, so 1_000 is converted as
        // 1000.
        std::string digits;
        for (char c : s_.substr(digitsStart, pos_ - digitsStart)) {
            if (c != '_') {
                digits += c;
            }
        }
        if (isFloat) {
            char* end = nullptr;
            double value = std::strtod(digits.c_str(), &end);
            // The scan loop accepts a second exponent, as in 1e5e5; strtod stops before it, and
            // the leftover text is what gives it away.
            if (end == nullptr || *end != '\0') {
                return fail("malformed number");
            }
            t.isFloat = true;
            t.real = t.negative ? -value : value;
            return true;
        }
        uint64_t value = 0;
        for (char c : digits) {
            uint64_t digit = static_cast<uint64_t>(c - '0');
            // Tests before multiplying, because the product would wrap. With value
            // 1844674407370955161 a last digit of 5 still fits, giving the 64-bit maximum, while a
            // 6 lowers the limit to 1844674407370955160 and fails.
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                return fail("number does not fit in 64 bits");
            }
            value = value * 10 + digit;
        }
        t.magnitude = value;
        return true;
    }

    // One character of a string or char literal after a backslash.
    bool escape(std::string& out) {
        // The caller has already stepped over the backslash, so one at the very end of the line
        // leaves nothing to read.
        if (pos_ >= s_.size()) {
            return fail("unfinished escape");
        }
        char c = s_[pos_++];
        switch (c) {
            case 'n':
                out += '\n';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'r':
                out += '\r';
                return true;
            case '0':
                out += '\0';
                return true;
            case '\\':
            case '"':
            case '\'':
                out += c;
                return true;
            case 'x': {
                // peek gives NUL at the end of the line and hexValue turns that into -1, so a
                // cut-off \x4 fails without reading past the line. \x41 gives 4 * 16 + 1 = 65.
                int hi = hexValue(peek(0));
                int lo = hexValue(peek(1));
                if (hi < 0 || lo < 0) {
                    return fail("\\x needs two hexadecimal digits");
                }
                pos_ += 2;
                out += static_cast<char>(hi * 16 + lo);
                return true;
            }
            default:
                return fail(std::string("unknown escape \\") + c);
        }
    }

    // Prefixes 0 and 'b' are scanned alike, with escapes decoded; only the prefix kept in the
    // token tells them apart. For 'x' the digits are paired through pendingNibble, and blanks may
    // stand even inside a pair: x"4 1" is the single byte 0x41.
    bool lexString(Token& t, char prefix) {
        t.type = TokenType::STRING;
        t.prefix = prefix;
        ++pos_;  // opening quote
        std::string bytes;
        int pendingNibble = -1;
        while (true) {
            if (pos_ >= s_.size()) {
                return fail("string without closing quote");
            }
            char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                break;
            }
            if (prefix == 'x') {
                ++pos_;
                if (c == ' ' || c == '\t') {
                    continue;
                }
                int v = hexValue(c);
                if (v < 0) {
                    return fail("x\"...\" holds hexadecimal digits only");
                }
                if (pendingNibble < 0) {
                    pendingNibble = v;
                } else {
                    bytes += static_cast<char>(pendingNibble * 16 + v);
                    pendingNibble = -1;
                }
                continue;
            }
            if (c == '\\') {
                ++pos_;
                if (!escape(bytes)) {
                    return false;
                }
                continue;
            }
            bytes += c;
            ++pos_;
        }
        if (pendingNibble >= 0) {
            return fail("x\"...\" needs an even number of hexadecimal digits");
        }
        t.text = std::move(bytes);
        return true;
    }

    // A char literal: one byte, one escape, or one UTF-8 sequence up to U+FFFF.
    bool lexChar(Token& t) {
        t.type = TokenType::CHAR;
        ++pos_;
        std::string bytes;
        if (pos_ < s_.size() && s_[pos_] == '\\') {
            ++pos_;
            if (!escape(bytes)) {
                return false;
            }
        } else {
            // Collects everything up to the quote and leaves the length to the checks below, so an
            // empty '' is refused there and not here.
            while (pos_ < s_.size() && s_[pos_] != '\'') {
                bytes += s_[pos_++];
            }
        }
        if (pos_ >= s_.size() || s_[pos_] != '\'') {
            return fail("char literal without closing quote");
        }
        ++pos_;
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
        uint32_t code = 0;
        // A single byte is its own code, even above 0x7F. Bytes C3 A9 give 3 << 6 | 0x29 = 0xE9,
        // and E2 82 AC give 0x20AC.
        if (bytes.size() == 1) {
            code = b[0];
        } else if (bytes.size() == 2 && (b[0] & 0xE0) == 0xC0 && (b[1] & 0xC0) == 0x80) {
            code = (b[0] & 0x1Fu) << 6 | (b[1] & 0x3Fu);
        } else if (bytes.size() == 3 && (b[0] & 0xF0) == 0xE0 && (b[1] & 0xC0) == 0x80 &&
                   (b[2] & 0xC0) == 0x80) {
            code = (b[0] & 0x0Fu) << 12 | (b[1] & 0x3Fu) << 6 | (b[2] & 0x3Fu);
        } else {
            return fail("a char literal holds one character up to U+FFFF");
        }
        t.magnitude = code;
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::vector<Token>& tokens_;
    std::string& error_;
};

}  // namespace

bool tokenizeLine(std::string_view line, std::vector<Token>& tokens, std::string& error) {
    // Callers can pass the same vector for line after line; without this the tokens of earlier
    // lines would pile up in front.
    tokens.clear();
    return LineLexer(line, tokens, error).run();
}

// Works on lines that tokenizeLine would refuse too: an unclosed quote simply keeps the rest of
// the line. For .ascii "a;b" ; note the result is .ascii "a;b".
std::string stripComment(std::string_view line) {
    bool inString = false;
    bool inChar = false;
    size_t end = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Skips the escaped character as well, so that \" does not end the string and expose a
        // later ';'.
        if ((inString || inChar) && c == '\\') {
            ++i;
            continue;
        }
        if (!inChar && c == '"') {
            inString = !inString;
        } else if (!inString && c == '\'') {
            inChar = !inChar;
        } else if (!inString && !inChar && c == ';') {
            end = i;
            break;
        }
    }
    std::string_view s = line.substr(0, end);
    size_t first = s.find_first_not_of(" \t\r\n");
    // A line that is blank or holds only a comment gives an empty string; last below is therefore
    // always found.
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace tmvasm
