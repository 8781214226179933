/*
 * Checks the ASCII character classes and the scanners that read integers, doubles and hexadecimal
 * numbers from the front of a text. The scanners share one contract: they report how many
 * characters they took, and a limit of 0 lets them run to the end of the text. Tables pin down the
 * results where the scanners differ from the C library, and generated texts compare them with
 * strtoll, strtod and strtoul where both agree. The random generators have fixed seeds, so a
 * failing round can be repeated.
 */
#include "foundation/numscan.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace qostl {
namespace {

// The C library's classes in the "C" locale are the outside reference: ASCII only.
TEST(CharacterClasses, AgreeWithTheCLocaleOnEveryByte) {
    for (int b = 0; b < 256; ++b) {
        // The C functions need the value 0 to 255, so they get b, while the code under test gets
        // the char, which may be negative.
        char c = char(b);
        SCOPED_TRACE(b);
        EXPECT_EQ(isDecimalDigit(&c), isdigit(b) != 0);
        EXPECT_EQ(isHexDigit(&c), isxdigit(b) != 0);
        EXPECT_EQ(toUpperAscii(c), char(toupper(b)));
        EXPECT_EQ(toLowerAscii(c), char(tolower(b)));
        if (isdigit(b)) {
            EXPECT_EQ(decimalDigitValue(&c), b - '0');
        } else {
            // Other bytes give 0 as well, so the value alone cannot tell the digit 0 from
            // something that is no digit.
            EXPECT_EQ(decimalDigitValue(&c), 0);
        }
        if (isxdigit(b)) {
            EXPECT_EQ(hexDigitValue(&c), int32_t(strtol(std::string(1, c).c_str(), nullptr, 16)));
        }
    }
}

// Letters past F go on counting up to 35 although isHexDigit rejects them, so callers have to
// check the class first. The bytes right next to the letter ranges give 0.
TEST(CharacterClasses, HexValueCountsOnThroughTheAlphabet) {
    struct Case {
        char byte;
        int32_t value;
    } cases[] = {{'g', 16}, {'z', 35}, {'G', 16}, {'Z', 35}, {'@', 0},
                 {'[', 0},  {'`', 0},  {'{', 0},  {' ', 0},  {char(0xC1), 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(hexDigitValue(&c.byte), c.value) << c.byte;
        EXPECT_FALSE(isHexDigit(&c.byte)) << c.byte;
    }
}

// The value is 64 bits wide so that both integer parsers can share the type; the count includes
// the sign.
struct IntCase {
    const char* text;
    uint64_t limit;
    int64_t value;
    uint64_t used;
};

// A leading 0 switches to base 8, but the digits 8 and 9 are still taken: 019 is 1 * 8 + 9 = 17. A
// lone sign counts as one character with value 0. Results wrap at 32 bits, so 4294967297 gives 1,
// and the sign uses up one character of the limit.
TEST(ParseInteger, ReadsSignedWrappingNumbersWithTheLeadingZeroRule) {
    IntCase cases[] = {
        {"123abc", 0, 123, 3},
        {"-42", 0, -42, 3},
        {"+7", 0, 7, 2},
        {"010", 0, 8, 3},
        {"09", 0, 9, 2},
        {"019", 0, 17, 3},
        {"-019", 0, -17, 4},
        {"0", 0, 0, 1},
        {"-0", 0, 0, 2},
        {" 5", 0, 0, 0},
        {"", 0, 0, 0},
        {"-", 0, 0, 1},
        {"+x", 0, 0, 1},
        {"--5", 0, 0, 1},
        {"0x10", 0, 0, 1},
        {"4294967297", 0, 1, 10},
        {"2147483647", 0, INT32_MAX, 10},
        {"2147483648", 0, INT32_MIN, 10},
        {"-2147483648", 0, INT32_MIN, 11},
        {"12345", 3, 123, 3},
        {"-12345", 3, -12, 3},
        {"-5", 1, 0, 1},
        {"12345", 99, 12345, 5},
    };
    for (const IntCase& c : cases) {
        // No case expects 99, so a parser that leaves the count unset cannot pass.
        uint64_t used = 99;
        EXPECT_EQ(parseInteger(c.text, &used, c.limit), int32_t(c.value))
            << c.text << " limit " << c.limit;
        EXPECT_EQ(used, c.used) << c.text << " limit " << c.limit;
    }
    EXPECT_EQ(parseInteger("77", nullptr, 0), 77);  // the count is optional
}

// The same rules with wrapping at 64 bits: 2 to the 64th plus 1 gives 1, and 099 is 9 * 8 + 9 =
// 81.
TEST(ParseInteger, SixtyFourBitFormReadsWhatThirtyTwoBitsWrap) {
    IntCase cases[] = {
        {"4294967297", 0, 4294967297LL, 10},
        {"9223372036854775807", 0, INT64_MAX, 19},
        {"9223372036854775808", 0, INT64_MIN, 19},
        {"-9223372036854775808", 0, INT64_MIN, 20},
        {"18446744073709551617", 0, 1, 20},
        {"0777", 0, 511, 4},
        {"099", 0, 81, 3},
        {"-1234567890123", 5, -1234, 5},
    };
    for (const IntCase& c : cases) {
        uint64_t used = 99;
        EXPECT_EQ(parseInteger64(c.text, &used, c.limit), c.value) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
    }
}

// A text of n random characters from the set, first character from first.
std::string randomText(std::mt19937_64& rng, const char* first, const char* set, size_t n) {
    std::string s;
    if (n == 0) {
        return s;
    }
    // The first character has its own set so that a caller can rule out a leading 0, which would
    // change the base.
    s += first[rng() % strlen(first)];
    for (size_t i = 1; i < n; ++i) {
        s += set[rng() % strlen(set)];
    }
    return s;
}

const char* const SIGNS[] = {"", "-", "+"};
// None of these is a digit, so whichever is appended ends the number.
const char* const JUNK = "x .-+e/:";

TEST(ParseInteger, AgreesWithStrtollOnGeneratedNumbers) {
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        // Without a leading 0 strtoll reads base 10; with one and only octal
        // digits it reads base 8. Up to 18 digits nothing overflows 64 bits.
        bool octal = round % 4 == 0;
        std::string text = SIGNS[rng() % 3];
        // The base is passed to strtoll explicitly. The octal digits exclude 8 and 9, because
        // strtoll would stop there while the parser reads on.
        if (octal) {
            text += '0';
            text += randomText(rng, "01234567", "01234567", rng() % 18);
        } else {
            text += randomText(rng, "123456789", "0123456789", 1 + rng() % 18);
        }
        text += JUNK[rng() % strlen(JUNK)];
        char* end = nullptr;
        long long expected = strtoll(text.c_str(), &end, octal ? 8 : 10);
        uint64_t used = 0;
        SCOPED_TRACE(text);
        EXPECT_EQ(parseInteger64(text.c_str(), &used, 0), expected);
        EXPECT_EQ(used, uint64_t(end - text.c_str()));
        // The 32-bit parser must return the low 32 bits of the full value and still take all the
        // digits.
        EXPECT_EQ(parseInteger(text.c_str(), &used, 0), int32_t(uint32_t(expected)));
        EXPECT_EQ(used, uint64_t(end - text.c_str()));
    }
}

struct DoubleCase {
    const char* text;
    uint64_t limit;
    double value;
    uint64_t used;
};

// A point is accepted only after a digit, so .5 takes nothing, while 5. takes the point too.
// Exponents are not read: 1e5 is 1 with one character used. With limit 3, 5.25 becomes 5.2.
TEST(ScanDouble, ReadsDigitsWithOnePointAfterAnIntegerDigit) {
    DoubleCase cases[] = {
        {"3.25x", 0, 3.25, 4}, {"-0", 0, -0.0, 2},  {"-0.0", 0, -0.0, 4},   {"0", 0, 0.0, 1},
        {".5", 0, 0.0, 0},     {"-.5", 0, -0.0, 1}, {"5.", 0, 5.0, 2},      {"1.2.3", 0, 1.2, 3},
        {"1e5", 0, 1.0, 1},    {"+7.5", 0, 7.5, 4}, {"-12.5", 0, -12.5, 5}, {"", 0, 0.0, 0},
        {"abc", 0, 0.0, 0},    {"0.1", 0, 0.1, 3},  {"123.5", 2, 12.0, 2},  {"5.25", 1, 5.0, 1},
        {"5.25", 2, 5.0, 2},   {"5.25", 3, 5.2, 3},
    };
    for (const DoubleCase& c : cases) {
        uint64_t used = 99;
        double v = scanDouble(c.text, &used, c.limit);
        SCOPED_TRACE(std::string(c.text) + " limit " + std::to_string(c.limit));
        EXPECT_DOUBLE_EQ(v, c.value);
        // The comparison above treats 0.0 and -0.0 as equal, so the sign is checked on its own.
        EXPECT_EQ(std::signbit(v), std::signbit(c.value));
        EXPECT_EQ(used, c.used);
    }
}

TEST(ScanDouble, AgreesWithStrtodOnGeneratedNumbers) {
    std::mt19937_64 rng(777);
    for (int round = 0; round < 20000; ++round) {
        // Integer parts of up to 15 digits are exact in both; fraction digits
        // are summed one by one here, so only a few ulps of agreement are asked.
        std::string intPart = randomText(rng, "0123456789", "0123456789", 1 + rng() % 15);
        std::string frac = randomText(rng, "0123456789", "0123456789", rng() % 7);
        bool point = rng() % 2 == 0;
        // The fraction digits are drawn even when no point is used and are then left out of the
        // text.
        std::string text = SIGNS[rng() % 3] + intPart + (point ? "." + frac : "");
        text += "x .-+:"[rng() % 6];  // never 'e': strtod would read an exponent
        char* end = nullptr;
        double expected = strtod(text.c_str(), &end);
        uint64_t used = 0;
        double v = scanDouble(text.c_str(), &used, 0);
        SCOPED_TRACE(text);
        EXPECT_EQ(used, uint64_t(end - text.c_str()));
        EXPECT_EQ(std::signbit(v), std::signbit(expected));
        // Without a fraction other than zero the result is a whole number below 2 to the 53rd, so
        // it has to match exactly.
        if (frac.find_first_not_of('0') == std::string::npos || !point) {
            EXPECT_EQ(v, expected);
        } else {
            EXPECT_NEAR(v, expected, std::fabs(expected) * 8 * DBL_EPSILON + 1e-300);
        }
    }
}

struct HexCase {
    const char* text;
    uint64_t limit;
    int32_t value;
    uint64_t used;
};

// The prefix is a lower-case x with an optional 0 before it; with 0X only the 0 is read. There is
// no sign. More than eight digits wrap, so 100000001 gives 1, and prefix characters count towards
// the limit.
TEST(ScanHexInt32, ReadsLowerCasePrefixAndWrappingDigits) {
    HexCase cases[] = {
        {"0x1F", 0, 31, 4},
        {"ff", 0, 255, 2},
        {"0X1F", 0, 0, 1},
        {"x1f", 0, 31, 3},
        {"0xx1f", 0, 31, 5},
        {"xx1f", 0, 0, 1},
        {"0x", 0, 0, 2},
        {"x", 0, 0, 1},
        {"FFFFFFFF", 0, -1, 8},
        {"7fffffff", 0, INT32_MAX, 8},
        {"100000001", 0, 1, 9},
        {"-1", 0, 0, 0},
        {"g", 0, 0, 0},
        {"", 0, 0, 0},
        {"AbCdEf", 0, 0xABCDEF, 6},
        {"0x1F", 1, 0, 1},
        {"0x1F", 3, 1, 3},
        {"12345", 2, 0x12, 2},
    };
    for (const HexCase& c : cases) {
        uint64_t used = 99;
        SCOPED_TRACE(std::string(c.text) + " limit " + std::to_string(c.limit));
        EXPECT_EQ(scanHexInt32(c.text, &used, c.limit), c.value);
        EXPECT_EQ(used, c.used);
    }
}

TEST(ScanHexInt32, AgreesWithStrtoulOnGeneratedNumbers) {
    std::mt19937_64 rng(4242);
    const char* hex = "0123456789abcdefABCDEF";
    for (int round = 0; round < 20000; ++round) {
        // At most eight digits fit into 32 bits, so strtoul cannot overflow; the cast below turns
        // FFFFFFFF into -1.
        std::string text = (rng() % 2 ? "0x" : "") + randomText(rng, hex, hex, 1 + rng() % 8);
        text += "g .-:"[rng() % 5];  // never x: "0" then "x" would be a prefix without digits
        char* end = nullptr;
        unsigned long expected = strtoul(text.c_str(), &end, 16);
        uint64_t used = 0;
        SCOPED_TRACE(text);
        EXPECT_EQ(scanHexInt32(text.c_str(), &used, 0), int32_t(uint32_t(expected)));
        EXPECT_EQ(used, uint64_t(end - text.c_str()));
    }
}

// Each text sits in a heap block of exactly its length with no NUL after it, so
// a scanner that reads one byte past its limit is caught by the address checker;
// in every build the counts show that nothing past the limit was taken.
TEST(Scanners, NeverReadPastTheLimit) {
    // Most of these end where a scanner would like to look one character further: after a sign, a
    // point, a leading 0 or the 0x prefix.
    const char* texts[] = {"5.", "12.", "-0", "0x", "0", "-", "12345", "1.5", "+9."};
    for (const char* text : texts) {
        // No text is empty, and that matters: a limit of 0 would mean no limit, and the scanners
        // would run past the block.
        size_t n = strlen(text);
        std::unique_ptr<char[]> block(new char[n]);
        memcpy(block.get(), text, n);
        SCOPED_TRACE(text);
        uint64_t used = 99;
        parseInteger(block.get(), &used, n);
        EXPECT_LE(used, n);
        parseInteger64(block.get(), &used, n);
        EXPECT_LE(used, n);
        scanDouble(block.get(), &used, n);
        EXPECT_LE(used, n);
        scanHexInt32(block.get(), &used, n);
        EXPECT_LE(used, n);
    }
}

}  // namespace
}  // namespace qostl
