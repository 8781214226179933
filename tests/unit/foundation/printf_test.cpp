/*
 * Checks a printf-style formatting engine in three ways: against tables of expected text, against
 * the C library's vsnprintf over large grids of formats, and against its output targets. ours()
 * and theirs() turn the same format and arguments into strings, and Mismatches gathers the
 * differences so that a grid of many thousand comparisons fails with one message. Because the
 * engine has rules of its own, the grids skip the combinations where those rules apply, and
 * Decimal works out from a value's decimal digits which float texts can be compared. Later tests
 * cover growth, truncation, borrowed blocks, the integer writers, random unknown requests and
 * threads.
 */
#include "foundation/printf.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qostl {
namespace {

// One string per thread that the tables format into again and again, as the
// runtime's callers reuse theirs.
struct Scratch {
    // Keeps its block between calls, so a later format starts on a string that still holds the
    // previous, perhaps longer, text.
    qoString text;
    Scratch() { text.initEmpty(); }
    ~Scratch() { text.destroy(); }
};

// The engine's text for a format.
std::string ours(const char* format, ...) {
    // Being thread_local, the string is shared by the calls of one thread but not between threads,
    // which ThreadsFormatIndependently relies on. The next call overwrites it, so the result is
    // returned as a copy.
    thread_local Scratch scratch;
    va_list args;
    va_start(args, format);
    uint64_t n = formatIntoV(scratch.text, format, args);
    va_end(args);
    // n counts the characters without the terminator, so data[n] must be the NUL. The check runs
    // on each call, whatever the calling test compares.
    EXPECT_EQ(scratch.text.data[n], '\0');
    return std::string(scratch.text.data, n);
}

// The C library's text for the same format and arguments.
std::string theirs(const char* format, ...) {
    // Formats twice: the first vsnprintf only measures, the second writes. The first call uses up
    // args, so the second needs the copy taken beforehand.
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    // vsnprintf writes a NUL after the n characters, so the buffer is one byte longer and is cut
    // back to n before it is returned.
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, again);
    va_end(again);
    va_end(args);
    out.resize(size_t(n));
    return out;
}

// The engine writes every exponent with three digits; the C library with two or more.
std::string widenExponent(std::string text) {
    // Pads the exponent with zeros to three digits: in "1.5e+10" the letter is at 3, the digits
    // run from 5 to 7, and one '0' inserted at 5 gives "1.5e+010". Text without an exponent comes
    // back unchanged.
    size_t e = text.find_first_of("eE");
    if (e == std::string::npos || e + 1 >= text.size()) {
        return text;
    }
    // Skips the letter and the sign that printf always writes after it.
    size_t digits = e + 2;
    size_t end = digits;
    // Stops at the first character that is no digit, so a closing ']' or trailing blanks may
    // follow the exponent.
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    if (end - digits < 3) {
        text.insert(digits, 3 - (end - digits), '0');
    }
    return text;
}

// Collects disagreements so that a failing table reports a few examples and a count.
struct Mismatches {
    // Counts each disagreement, including those past the tenth that leave no example.
    int count = 0;
    std::string examples;

    void check(const std::string& format, const std::string& got, const std::string& want) {
        if (got == want) {
            return;
        }
        if (++count <= 10) {
            examples += "  " + format + ": got '" + got + "', want '" + want + "'\n";
        }
    }
};

// The examples are streamed into the assertion, so they appear only when the count is not zero.
#define EXPECT_NO_MISMATCHES(m) EXPECT_EQ((m).count, 0) << (m).examples

// got is filled in while the table is being built, so the engine has already run for each row when
// expectCases() starts comparing.
struct Case {
    const char* format;
    std::string got;
    const char* want;
};

// Takes the expected text first so that rows read as result, then request. __VA_OPT__ drops the
// comma for rows without arguments, such as the one for "%%".
#define CASE(want, format, ...)                               \
    Case {                                                    \
        format, ours(format __VA_OPT__(, ) __VA_ARGS__), want \
    }

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void expectCases(const Case* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "format " << cases[i].format;
    }
}

// The four bytes that %a reads through its pointer: 0xC0 is 192 and 0xA8 is 168, which gives
// 192.168.0.1.
const unsigned char IPV4[4] = {0xC0, 0xA8, 0x00, 0x01};
// The six bytes for %la and %lA. The leading 0x00 shows that both hex digits are kept, and the
// letters show the case of the conversion.
const unsigned char MAC[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFF};

// Precision gives the least number of digits and width then pads: "%#7.3x" of 255 makes "0ff", the
// prefix makes five characters, and two blanks fill up to seven. With '0' the padding is zeros
// even when a precision is given, so "%08.3d" of 7 has eight digits. h cuts the argument to 16
// bits (65535 prints as -1), a single l or L means 32 bits, and two of them mean 64.
TEST(PrintfEngine, IntegerConversionsPadSignAndPrefix) {
    const Case cases[] = {
        CASE("   42", "%5d", 42),
        CASE("42   |", "%-5d|", 42),
        CASE("-0042", "%05d", -42),
        CASE("+5", "%+d", 5),
        CASE(" 5", "% d", 5),
        CASE("+5", "%+ d", 5),
        CASE("007", "%.3d", 7),
        CASE("00000007", "%08.3d", 7),
        CASE("-00000007", "%09.8d", -7),
        CASE("ffffffff", "%x", -1),
        CASE("ffffffffffffffff", "%llx", -1LL),
        CASE("0xFF", "%#X", 255),
        CASE("0x0", "%#x", 0),
        CASE("00", "%#o", 0),
        CASE("0x00ff", "%#06x", 255),
        CASE("  0x0ff", "%#7.3x", 255),
        CASE("0x0ff  |", "%-#7.3x|", 255),
        CASE("-1", "%hd", 65535),
        CASE("65535", "%hu", -1),
        CASE("0", "%.0d", 0),
        CASE("-2147483648", "%d", int32_t(INT32_MIN)),
        CASE("-9223372036854775808", "%lld", INT64_MIN),
        CASE("9223372036854775807", "%LLd", INT64_MAX),
        CASE("18446744073709551615", "%llu", -1LL),
        CASE("1777777777777777777777", "%Llo", -1LL),
        CASE("4294967295", "%lu", -1),
        CASE("4294967295", "%Lu", -1),
        CASE("5", "%+u", 5),
        CASE("0000000000001234", "%p", reinterpret_cast<void*>(0x1234)),
        CASE("ffffffffffffffff", "%p", reinterpret_cast<void*>(~uintptr_t{0})),
        CASE("    1234", "%8p", reinterpret_cast<void*>(0x1234)),
    };
    expectCases(cases, std::size(cases));
}

// A null pointer prints as "<NULL>", which a precision cuts like other text. '0' does not zero-pad
// a string. %c ignores its precision and prints the low byte, so 'A' + 256 still gives "A"; the
// address conversions ignore a precision too.
TEST(PrintfEngine, TextCharacterAndAddressConversions) {
    // Typed as a character pointer because it goes through a variable argument list, where the
    // engine has to read a pointer.
    const char* none = nullptr;
    const char unterminated[3] = {'a', 'b', 'c'};  // a precision bounds the read
    const Case cases[] = {
        CASE("<NULL>", "%s", none),
        CASE("<NU", "%.3s", none),
        CASE("ab    |", "%-6s|", "ab"),
        CASE("    ab", "%06s", "ab"),
        CASE("[]", "[%.0s]", "abc"),
        CASE("hel", "%.3s", "hello"),
        CASE("abc", "%.3s", unterminated),
        CASE("  A", "%3c", 65),
        CASE("A  |", "%-3c|", 65),
        CASE("A", "%.0c", 'A' + 256),
        CASE("192.168.0.1", "%a", IPV4),
        CASE("  192.168.0.1|", "%13.2a|", IPV4),
        CASE("192.168.0.1  |", "%-13a|", IPV4),
        CASE("00:1A:2B:3C:4D:FF", "%lA", MAC),
        CASE("00:1a:2b:3c:4d:ff", "%la", MAC),
        CASE("<NULL>", "%a", none),
    };
    expectCases(cases, std::size(cases));
}

// At most 15 significant digits are produced and zeros fill the rest. The surplus is cut, not
// rounded: 123456789012345678 ends in 345000, where rounding would give 346000. Halves go up, so
// 2.5 at "%.0f" is "3". A carry can move the exponent, as 9.996 at "%.2e" becomes "1.00e+001".
// Values too small for a normal double print as zero, and negative zero has no sign.
TEST(PrintfEngine, FloatConversionsUseTheirOwnDigits) {
    const Case cases[] = {
        CASE("1.500000", "%f", 1.5),
        CASE("1.234560e+002", "%e", 123.456),
        CASE("12.3457", "%g", 12.3456789),
        CASE("0.0001", "%g", 0.0001),
        CASE("1e-005", "%g", 1e-5),
        CASE("1.23457e+006", "%g", 1234567.0),
        CASE("1E+020", "%G", 1e20),
        CASE("100", "%G", 100.0),
        CASE("1", "%.0G", 1.0),
        CASE("10.00", "%.2f", 9.996),
        CASE("1.00e+001", "%.2e", 9.996),
        CASE("3", "%.0f", 2.5),
        CASE("0", "%.0f", 0.4),
        CASE("1", "%.0f", 0.7),
        CASE("0.30000000000000000", "%.17f", 0.1 + 0.2),
        CASE("1.50000000000000000000e+000", "%.20e", 1.5),
        CASE("123456789012345000.000000", "%f", 123456789012345678.0),
        CASE("1.797693e+308", "%e", DBL_MAX),
        CASE("1.000000e-010", "%e", 1e-10),
        CASE("0.000000e+000", "%e", 1e-320),
        CASE("0.000000", "%f", 0.0),
        CASE("0.000000e+000", "%e", 0.0),
        CASE("0", "%g", 0.0),
        CASE("0.000000", "%f", -0.0),
        CASE("#INF #INF #INF #INF", "%f %e %g %.0e", INFINITY, INFINITY, INFINITY, INFINITY),
        CASE("-#INF", "%f", -INFINITY),
        CASE("#NaN", "%e", NAN),
        CASE("+#NaN", "%+f", NAN),
        CASE("#INF", "%#.0f", INFINITY),
        CASE("000000#INF", "%010f", INFINITY),
        CASE("3.", "%#.0f", 3.0),
        CASE("1.e+005", "%#.0e", 1e5),
        CASE("2.00000", "%#g", 2.0),
        CASE("123456", "%#g", 123456.0),
        CASE("-001.50", "%07.2f", -1.5),
        CASE("+1.5   |", "%-+7.1f|", 1.5),
        CASE("1.5", "%Lg", 1.5),
        CASE("0.1", "%.17g", 0.1),
    };
    expectCases(cases, std::size(cases));
}

// A negative width argument means left-justify in its absolute value, so -4 gives "1   ". A
// negative precision argument acts as 0, not as an omitted one: 2.5 with -1 prints "3", not
// "2.500000".
TEST(PrintfEngine, StarTakesWidthAndPrecisionArguments) {
    const Case cases[] = {
        CASE("1   ", "%*d", -4, 1),      CASE("   1", "%*d", 4, 1),
        CASE("3", "%.*f", -1, 2.5),      CASE("2.50", "%.*f", 2, 2.5),
        CASE("  007", "%*.*d", 5, 3, 7), CASE("ab   |", "%*s|", -5, "ab"),
    };
    expectCases(cases, std::size(cases));
}

// An unknown conversion prints '%' and that character, drops the flags, width and precision, and
// takes no argument, so the 7 in "%-5.2y %d" still reaches %d. In "%zu" the z is the unknown
// character and the u is plain text; in "%hhd" it is the second h. A format that ends inside a
// request prints a lone '%'.
TEST(PrintfEngine, CharactersOutsideTheTableAreEchoed) {
    const Case cases[] = {
        CASE("%", "%%"),
        CASE("%y", "%y"),
        CASE("%", "%"),
        CASE("ab%", "ab%"),
        CASE("%", "%-08.3"),
        CASE("%", "%ll"),
        CASE("%F", "%F"),
        CASE("%S", "%S"),
        CASE("%zu", "%zu"),
        CASE("%hd", "%hhd"),
        CASE("%y 7", "%-5.2y %d", 7),
        CASE("100%!", "100%%!"),
    };
    expectCases(cases, std::size(cases));
}

// The engine and the C library agree on integers wherever neither's own rules
// (listed in DiffersFromCLibrary) apply.
TEST(PrintfEngine, IntegersAgreeWithCLibrary) {
    // The position of a character here is its bit in flagSet: '#' is 2, '-' is 8 and '0' is 16.
    // The masks below depend on this order.
    const char* flagChars = " #+-0";
    // -1 leaves the width out. A width of 0 adds the character '0', which printf syntax reads as
    // the zero-pad flag with no width, so it pads nothing.
    const int widths[] = {-1, 0, 1, 6, 24};
    // -1 leaves the precision out. 21 is more than the digits of any 64-bit decimal, so it forces
    // leading zeros there.
    const int precisions[] = {-1, 0, 1, 4, 21};
    // A single 'l' is missing because the engine reads 32 bits for it, while the C library reads a
    // long, which may have 64.
    const char* lengths[] = {"", "h", "ll"};
    const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    const int64_t values[] = {0,          1,           -1,        7,         -7,      42,
                              255,        256,         4095,      65535,     65536,   -32768,
                              32767,      123456789,   INT32_MAX, INT32_MIN, -123456, 1LL << 32,
                              9876543210, -9876543210, INT64_MAX, INT64_MIN};
    Mismatches m;
    int compared = 0;
    // Five flags give 32 subsets. Set 18, for example, is 2 + 16 and yields "#0".
    for (int flagSet = 0; flagSet < 32; ++flagSet) {
        std::string flags;
        for (int f = 0; f < 5; ++f) {
            if (flagSet & (1 << f)) {
                flags += flagChars[f];
            }
        }
        const bool alternate = flagSet & 2, zero = flagSet & 16, left = flagSet & 8;
        for (int width : widths) {
            for (int precision : precisions) {
                for (const char* length : lengths) {
                    for (char conversion : conversions) {
                        std::string format = "%" + flags;
                        if (width >= 0) {
                            format += std::to_string(width);
                        }
                        if (precision >= 0) {
                            format += '.';
                            format += std::to_string(precision);
                        }
                        format += std::string(length) + conversion;
                        const bool wide = length[0] == 'l';
                        for (int64_t v : values) {
                            // Without ll the argument travels as an int, so the value is narrowed
                            // first: 9876543210 becomes 1286608618.
                            int64_t value = wide ? v : int64_t(int32_t(v));
                            // The value that is really printed. With h, 65536 prints as 0, so the
                            // rules about zero below must test this one and not the value passed.
                            int64_t shown = length[0] == 'h' ? int64_t(int16_t(value)) : value;
                            // The engine's own rules: zero-pad survives a precision, '#'
                            // prefixes 0 and uses "0x" for X, an octal prefix adds to
                            // the precision zeros, and precision 0 still prints "0".
                            if (zero && !left && precision >= 0)
                                continue;
                            // Skips X with '#' for every value, since the two prefixes differ in
                            // case even where the digits agree.
                            if (alternate && conversion == 'X')
                                continue;
                            // Only o and x can still get here with a prefix. For 0 the C library
                            // prints a bare "0", while the engine prints "00" or "0x0".
                            if (alternate && shown == 0 && conversion != 'd' && conversion != 'i' &&
                                conversion != 'u') {
                                continue;
                            }
                            // The C library counts the octal prefix as one of the precision's
                            // digits: "%#.3o" of 8 is "010" there and "0010" here. With precision
                            // 0 or none, both put a single 0 in front, so those stay in the
                            // comparison.
                            if (alternate && conversion == 'o' && precision > 0)
                                continue;
                            // The C library prints no digit at all for zero at precision 0.
                            if (precision == 0 && shown == 0)
                                continue;
                            std::string got, want;
                            // The type passed must be the one the format reads from the argument
                            // list: long long with ll, int otherwise, h included.
                            if (wide) {
                                got = ours(format.c_str(), (long long)value);
                                want = theirs(format.c_str(), (long long)value);
                            } else {
                                got = ours(format.c_str(), int(value));
                                want = theirs(format.c_str(), int(value));
                            }
                            m.check(format, got, want);
                            ++compared;
                        }
                    }
                }
            }
        }
    }
    EXPECT_NO_MISMATCHES(m);
    // The loops cover 316800 combinations before the skips. The floor makes the test fail if a
    // changed skip rule drops most of them and leaves little to compare.
    EXPECT_GT(compared, 100000);
}

TEST(PrintfEngine, TextAndCharactersAgreeWithCLibrary) {
    const char* flagSets[] = {"", "-", "0", "-0", " ", "+", "#"};
    // As in the integer grid, -1 leaves the width out and 0 turns into a '0' flag without a width.
    const int widths[] = {-1, 0, 1, 5, 20};
    const int precisions[] = {-1, 0, 1, 3, 40};
    // The lengths are 0, 1, 5 and 27, so precision 3 cuts some texts and 40 cuts none, and width
    // 20 pads the short ones but not the uncut long one.
    const char* texts[] = {"", "a", "hello", "a longer text, with a comma"};
    Mismatches m;
    for (const char* flags : flagSets) {
        for (int width : widths) {
            // The brackets make leading and trailing blanks visible in a failure message.
            std::string head =
                std::string("[%") + flags + (width >= 0 ? std::to_string(width) : "");
            // '%' as an argument must come out as data and not start a request. 0x17F does not fit
            // in a byte and must print as its low byte, 0x7F.
            for (int c : {int('A'), int('z'), int(' '), int('%'), 0x17F}) {
                std::string format = head + "c]";
                m.check(format, ours(format.c_str(), c), theirs(format.c_str(), c));
            }
            for (int precision : precisions) {
                std::string format = head;
                if (precision >= 0) {
                    format += '.';
                    format += std::to_string(precision);
                }
                format += "s]";
                for (const char* text : texts) {
                    m.check(format, ours(format.c_str(), text), theirs(format.c_str(), text));
                }
            }
        }
    }
    EXPECT_NO_MISMATCHES(m);
}

// A decimal value m * 10^e; its digits tell where the two rounding rules could part.
struct Decimal {
    // Not negative in the tables below. The tests negate value() instead, because a '-' in
    // digits() would be counted as a digit.
    int64_t mantissa;
    int exponent;

    // Lets strtod read the decimal text, such as "225e-2", so the double is the nearest one to the
    // written value. Multiplying by a power of ten could add a rounding error of its own.
    double value() const {
        return std::strtod((std::to_string(mantissa) + "e" + std::to_string(exponent)).c_str(),
                           nullptr);
    }
    std::string digits() const { return std::to_string(mantissa); }
    // Digits in front of the decimal point.
    int pointAt() const { return int(digits().size()) + exponent; }

    // True when the digits from index `cut` on are exactly a half: the engine rounds
    // it up, the C library to even on the binary value.
    bool tieAt(int cut) const {
        // For 2.25, stored as 225 and -2, the point is at 1. One decimal cuts at index 2, where
        // the '5' is the last digit, so it is a tie: the engine gives 2.3 and the C library 2.2.
        std::string d = digits();
        // A cut before the first digit or past the last one leaves no half to round. A cut at 0
        // can still be a tie, as with 0.5 printed without decimals.
        if (mantissa == 0 || cut < 0 || cut >= int(d.size()) || d[size_t(cut)] != '5') {
            return false;
        }
        // Any digit other than zero after the '5' puts the value above the half, and then both
        // round up.
        return d.find_first_not_of('0', size_t(cut) + 1) == std::string::npos;
    }

    // Whether an f text with this many decimals is exact in both engines: at most 12
    // digits, all computed, no digit of the value past the 12th decimal, no tie.
    bool fixedAgrees(int decimals) const {
        // 123.456 with 6 decimals needs 3 + 6 = 9 digits and is compared; with 10 decimals it
        // needs 13 and is not. The max() stops the leading zeros of a small value from allowing
        // more than 12 decimals.
        return exponent >= -12 && std::max(pointAt(), 0) + decimals <= 12 &&
               !tieAt(pointAt() + decimals);
    }

    // Whether a text with this many significant digits agrees: at most 12 digits, the
    // value has at most two digits more (so the rounding offset the engine adds two
    // places behind cannot carry), and no tie.
    bool significantAgrees(int significant) const {
        // At the six digits of a default %g, 12345678 has two digits more and is compared, while
        // 123456789 has three more and is not.
        return significant <= 12 && int(digits().size()) <= significant + 2 && !tieAt(significant);
    }
};

std::vector<Decimal> decimals() {
    // The runs of nines make a carry travel through the whole number, and the values ending in 5
    // produce ties for tieAt() to filter out.
    const int64_t mantissas[] = {
        0,       1,       2,        3,        5,         7,         9,        12,
        25,      45,      99,       123,      375,       999,       1001,     4321,
        9999,    12345,   54321,    99999,    123456,    654321,    999999,   1234567,
        7654321, 9999999, 12345678, 98765432, 123456789, 987654321, 999999999};
    // Keeps the values within the normal doubles: the smallest is 1e-305, and the largest stays
    // just under 1e299.
    const int exponents[] = {-305, -200, -100, -50, -20, -15, -12, -10, -9, -7, -6,
                             -5,   -4,   -3,   -2,  -1,  0,   1,   2,   3,  5,  6,
                             7,    9,    12,   15,  20,  50,  100, 200, 290};
    std::vector<Decimal> out;
    for (int64_t mantissa : mantissas) {
        for (int exponent : exponents) {
            // Zero is the same value at every exponent, so it is added once.
            if (mantissa != 0 || exponent == 0) {
                out.push_back({mantissa, exponent});
            }
        }
    }
    return out;
}

// Whether conversion c at precision p (-1 for none) of d should agree.
bool floatAgrees(const Decimal& d, char c, int p) {
    // Translates the precision to what each conversion counts. For f it is decimals. For e it
    // excludes the digit in front of the point, so the default 6 means 7 significant digits. For g
    // it is significant digits, where 0 counts as 1.
    if (c == 'f') {
        return d.fixedAgrees(p < 0 ? 6 : p);
    }
    if (c == 'e' || c == 'E') {
        return d.significantAgrees((p < 0 ? 6 : p) + 1);
    }
    return d.significantAgrees(p < 0 ? 6 : p == 0 ? 1 : p);
}

TEST(PrintfEngine, FloatDigitsAgreeWithCLibrary) {
    Mismatches m;
    int compared = 0;
    for (const Decimal& d : decimals()) {
        // A sign does not change which digits are printed, so one floatAgrees() answer serves
        // both.
        for (double value : {d.value(), -d.value()}) {
            if (value == 0.0 && std::signbit(value)) {
                continue;  // the engine prints no '-' for negative zero
            }
            for (char c : {'f', 'e', 'E', 'g', 'G'}) {
                // From -1, for no precision, to 12. For e and E, 12 would take 13 significant
                // digits, so floatAgrees() rejects it.
                for (int p = -1; p <= 12; ++p) {
                    if (!floatAgrees(d, c, p)) {
                        continue;
                    }
                    std::string format = "%";
                    if (p >= 0) {
                        format += '.';
                        format += std::to_string(p);
                    }
                    format += c;
                    // Names the value by its decimal digits and exponent, which reproduce it
                    // exactly. The sign shows in the two texts.
                    m.check(format + " of " + d.digits() + "e" + std::to_string(d.exponent),
                            ours(format.c_str(), value),
                            widenExponent(theirs(format.c_str(), value)));
                    ++compared;
                }
            }
        }
    }
    EXPECT_NO_MISMATCHES(m);
    // Guards against floatAgrees() turning so strict that the test passes with hardly anything
    // compared.
    EXPECT_GT(compared, 10000);
}

TEST(PrintfEngine, FloatPaddingAgreesWithCLibrary) {
    // Zero, 1.5, 2.25, 123.456, 0.001, 1e10, 6.02e23 and 1.6e-19: a few short values, since this
    // test is about signs, blanks and zeros around the digits.
    const Decimal magnitudes[] = {{0, 0},  {15, -1}, {225, -2}, {123456, -3},
                                  {1, -3}, {1, 10},  {602, 21}, {16, -20}};
    const char* flagSets[] = {"", "+", " ", "-", "0", "+0", "- ", "-0", "#", "#0"};
    const int widths[] = {-1, 1, 12, 30};
    // A lambda because the format is built a second time with a smaller width when the exponent
    // needs its extra digit.
    auto formatOf = [](const char* flags, int width, int p, char c) {
        std::string format = std::string("[%") + flags;
        if (width >= 0) {
            format += std::to_string(width);
        }
        if (p >= 0) {
            format += '.';
            format += std::to_string(p);
        }
        return format + c + "]";
    };
    Mismatches m;
    for (const Decimal& d : magnitudes) {
        for (double value : {d.value(), -d.value()}) {
            if (value == 0.0 && std::signbit(value)) {
                continue;
            }
            for (const char* flags : flagSets) {
                for (int width : widths) {
                    for (char c : {'f', 'e', 'E', 'g', 'G'}) {
                        for (int p : {-1, 0, 3}) {
                            // '#' keeps a g text's zeros but adds a point only at
                            // precision 0.
                            if ((c == 'g' || c == 'G') && std::strchr(flags, '#') != nullptr) {
                                continue;
                            }
                            if (!floatAgrees(d, c, p)) {
                                continue;
                            }
                            std::string format = formatOf(flags, width, p, c);
                            std::string want = theirs(format.c_str(), value);
                            // True when the C library wrote a two-digit exponent. At width 30 its
                            // text is asked for at 29 and the added digit brings it back to 30;
                            // widening the 30-character text would give 31. Width 1 turns into 0,
                            // which pads nothing, just as 1 does for these texts.
                            if (width > 0 && widenExponent(want) != want) {
                                // The third exponent digit takes one place of the width.
                                want = theirs(formatOf(flags, width - 1, p, c).c_str(), value);
                            }
                            m.check(format, ours(format.c_str(), value), widenExponent(want));
                        }
                    }
                }
            }
        }
    }
    EXPECT_NO_MISMATCHES(m);
}

// Where the engine parts from the C library on purpose. `c` is the C library's text
// when it takes the same arguments, so the table shows that the difference is real.
TEST(PrintfEngine, DiffersFromCLibrary) {
    // got must equal want. c, if not empty, must differ from got, so a row fails once the two
    // engines agree on it.
    struct Difference {
        const char* format;
        std::string got;
        const char* want;
        std::string c;
    };
    const char* none = nullptr;
    void* pointer = reinterpret_cast<void*>(0x1234);
// Expands the arguments twice, once for each engine, so they must have no side effects.
#define DIFF(want, format, ...)                                              \
    Difference {                                                             \
        format, ours(format, __VA_ARGS__), want, theirs(format, __VA_ARGS__) \
    }
// For rows whose arguments the C library would read as another type: its %a takes a double, %lu a
// long and %Lg a long double. Only the engine is called, and c stays empty.
#define OWN(want, format, ...)                      \
    Difference {                                    \
        format, ours(format, __VA_ARGS__), want, "" \
    }
    // The ties show the rounding rule: 0.125 at two decimals is "0.13" here and "0.12" in the C
    // library, which rounds an exact half to even.
    const Difference cases[] = {
        DIFF("#INF", "%f", INFINITY),
        DIFF("-#INF", "%e", -INFINITY),
        DIFF("#NaN", "%g", NAN),
        DIFF("000000#INF", "%010f", INFINITY),
        DIFF("1.500000e+000", "%e", 1.5),
        DIFF("1e-005", "%g", 1e-5),
        DIFF("1.500000E-007", "%E", 1.5e-7),
        DIFF("0.30000000000000000", "%.17f", 0.1 + 0.2),
        DIFF("3.33333333333333000000e-001", "%.20e", 1.0 / 3.0),
        DIFF("123456789012345000.000000", "%f", 123456789012345678.0),
        DIFF("0.1", "%.17g", 0.1),
        DIFF("0.13", "%.2f", 0.125),
        DIFF("1", "%.0f", 0.5),
        DIFF("3", "%.0f", 2.5),
        DIFF("0.3", "%.1f", 0.25),
        DIFF("1.3e+000", "%.1e", 1.25),
        DIFF("0.000000", "%f", -0.0),
        DIFF("0.000000e+000", "%e", 1e-320),
        DIFF("123456", "%#g", 123456.0),
        DIFF("3", "%#.0g", 3.0),
        DIFF("<NULL>", "%s", none),
        DIFF("0xFF", "%#X", 255),
        DIFF("0x0", "%#x", 0),
        DIFF("00", "%#o", 0),
        DIFF("0010", "%#.3o", 8),
        DIFF("0", "%.0d", 0),
        DIFF("00000007", "%08.3d", 7),
        DIFF("0000000000001234", "%p", pointer),
        DIFF("0000000000000000", "%p", none),
        DIFF("%F", "%F", 1.5),
        DIFF("%zu", "%zu", size_t(5)),
        DIFF("%hd", "%hhd", 300),
        OWN("192.168.0.1", "%a", IPV4),
        OWN("00:1a:2b:3c:4d:ff", "%la", MAC),
        OWN("4294967295", "%lu", -1),
        OWN("-1", "%ld", -1),
        OWN("18446744073709551615", "%llu", -1LL),
        OWN("2.5", "%Lg", 2.5),
    };
#undef DIFF
#undef OWN
    for (const Difference& d : cases) {
        EXPECT_EQ(d.got, d.want) << "format " << d.format;
        // An empty c means there is no C library text to compare with.
        if (!d.c.empty()) {
            EXPECT_NE(d.got, d.c) << "format " << d.format << " is no difference";
        }
    }
}

// The fixed generator divides by 10 and keeps DBL_MAX's digits 179769313486231; the
// significant generator multiplies by 0.1 308 times and ends with ...235.
TEST(PrintfPrecision, LargestFloatsAtLargestPrecisionStayWhole) {
    // The engine caps a precision at 255, so "%.300f" and a star precision of INT32_MAX also end
    // in these 255 zeros.
    const std::string zeros255(255, '0');
    // format is only a label for the failure message; the format really used stands in the call to
    // ours().
    struct Big {
        const char* format;
        std::string got;
        std::string want;
    } cases[] = {
        {"%.255f of 1e308", ours("%.255f", 1e308), "1" + std::string(308, '0') + "." + zeros255},
        {"%.300f of 1", ours("%.300f", 1.0), "1." + zeros255},
        {"%.*f of 1", ours("%.*f", INT32_MAX, 1.0), "1." + zeros255},
        {"%.255f of -DBL_MAX", ours("%.255f", -DBL_MAX),
         "-179769313486231" + std::string(294, '0') + "." + zeros255},
        {"%#.255f of DBL_MAX", ours("%#.255f", DBL_MAX),
         "179769313486231" + std::string(294, '0') + "." + zeros255},
        {"%#.0f of DBL_MAX", ours("%#.0f", DBL_MAX),
         "179769313486231" + std::string(294, '0') + "."},
        {"%.255e of DBL_MAX", ours("%.255e", DBL_MAX),
         "1.79769313486235" + std::string(241, '0') + "e+308"},
        {"%#.255g of 1e-4", ours("%#.255g", 1e-4), "0.0001" + std::string(254, '0')},
        {"%.255g of 1e-4", ours("%.255g", 1e-4), "0.0001"},
        {"%.255G of DBL_MAX", ours("%.255G", DBL_MAX), "1.79769313486235E+308"},
        {"%+700.255f of DBL_MAX", ours("%+700.255f", DBL_MAX),
         std::string(134, ' ') + "+179769313486231" + std::string(294, '0') + "." + zeros255},
        {"%-700.255f| of 1e308", ours("%-700.255f|", 1e308),
         "1" + std::string(308, '0') + "." + zeros255 + std::string(135, ' ') + "|"},
    };
    // Written out, 1e308 has 309 digits, and the point and 255 decimals make 565 characters. Width
    // 700 therefore leaves 135 blanks, or 134 when a '+' is printed as well.
    for (const Big& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.format;
    }
}

// A caller's buffer of 64 bytes, with guard bytes behind it that must stay untouched.
struct FixedBuffer {
    // The size told to the engine. The array itself is longer, so a write past this size lands in
    // the guard bytes and not in foreign memory.
    static constexpr size_t SIZE = 64;
    char bytes[SIZE + 32];

    // Fills the whole array, not just the guard, so a test that passes a smaller size can also
    // look for untouched bytes inside the first 64.
    FixedBuffer() { std::memset(bytes, 0x5A, sizeof bytes); }
    // Checks only from SIZE on, so it suits calls that were given the full 64 bytes.
    bool guardIntact() const {
        for (size_t i = SIZE; i < sizeof bytes; ++i) {
            if (bytes[i] != 0x5A) {
                return false;
            }
        }
        return true;
    }
};

TEST(PrintfTarget, FixedBufferStopsAtItsEnd) {
    // 63 characters are what a 64-byte buffer can hold beside its NUL.
    const std::string spaces(63, ' ');
    const std::string zeros(63, '0');
    struct Case {
        const char* name;
        // Each row needs its own argument types, so it brings a lambda. None of them captures
        // anything, which lets them convert to a plain function pointer.
        uint64_t (*run)(char*, uint64_t);
        std::string want;
    } cases[] = {
        {"huge width",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%2147483647d", 5); }, spaces},
        {"width past int32",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%99999999999999999999d", 5); },
         spaces},
        {"left, huge width",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%-2147483647d", 5); },
         "5" + std::string(62, ' ')},
        {"huge precision",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%.2147483647d", 5); }, zeros},
        {"zero pad",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%02147483647lld", -5LL); },
         "-" + std::string(62, '0')},
        {"star width",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%*d", INT32_MAX, 5); }, spaces},
        {"most negative star",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%*d", INT32_MIN, 5); },
         "5" + std::string(62, ' ')},
        {"string", [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%2147483647s", "x"); },
         spaces},
        {"character",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%-2147483647c", 'x'); },
         "x" + std::string(62, ' ')},
        {"address",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%2147483647a", IPV4); }, spaces},
        {"pointer",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%.2147483647p", (void*)0); },
         zeros},
        {"float width",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%2147483647.255f", 1e308); },
         spaces},
        {"float zero pad",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%+02147483647f", 1.0); },
         "+" + std::string(62, '0')},
        {"float digits",
         [](char* b, uint64_t n) { return formatIntoBuffer(b, n, "%.255f", 1e308); },
         "1" + std::string(62, '0')},
        {"literal text",
         [](char* b, uint64_t n) {
             // 40 digits leave room for 23 letters, so the text ends at 'w', in the middle of the
             // second argument.
             return formatIntoBuffer(b, n, "%s%s", "0123456789012345678901234567890123456789",
                                     "abcdefghijklmnopqrstuvwxyz");
         },
         "0123456789012345678901234567890123456789abcdefghijklmnopqrstuvw"},
    };
    for (const Case& c : cases) {
        FixedBuffer buffer;
        uint64_t count = c.run(buffer.bytes, FixedBuffer::SIZE);
        // The result is the number of characters stored, unlike snprintf, which returns the
        // untruncated length. ASSERT stops here because the next lines use count as an index into
        // the buffer.
        ASSERT_EQ(count, FixedBuffer::SIZE - 1) << c.name;
        EXPECT_EQ(std::string(buffer.bytes, count), c.want) << c.name;
        EXPECT_EQ(buffer.bytes[count], '\0') << c.name;
        EXPECT_TRUE(buffer.guardIntact()) << c.name;
    }
}

TEST(PrintfTarget, FixedBufferTextIsAPrefixOfTheWholeText) {
    // Every cut of a text leaves its first bytes and a NUL, at any buffer size.
    const std::string whole = ours("%-8d|%+.3e|%s|%#x|%a", -42, 9.996, "text", 255, IPV4);
    // The whole text has 42 characters. Size 43 is the first that holds it with its NUL, and 44
    // leaves one byte over that must not be touched.
    for (uint64_t size = 1; size <= whole.size() + 2; ++size) {
        FixedBuffer buffer;
        uint64_t count = formatIntoBuffer(buffer.bytes, size, "%-8d|%+.3e|%s|%#x|%a", -42, 9.996,
                                          "text", 255, IPV4);
        // One byte goes to the NUL: at size 10 the text is the first nine characters, "-42     |".
        uint64_t expected = std::min<uint64_t>(whole.size(), size - 1);
        ASSERT_EQ(count, expected) << "size " << size;
        EXPECT_EQ(std::string(buffer.bytes, count), whole.substr(0, expected));
        EXPECT_EQ(buffer.bytes[count], '\0');
        // Starts at the size that was passed and not at SIZE, so a write of a single byte too many
        // is seen at each cut.
        for (size_t i = size; i < sizeof buffer.bytes; ++i) {
            ASSERT_EQ(buffer.bytes[i], 0x5A) << "byte " << i << " at size " << size;
        }
    }
    FixedBuffer buffer;
    // With size 0 there is not even room for a NUL, so the result is 0 and the first byte keeps
    // its fill.
    EXPECT_EQ(formatIntoBuffer(buffer.bytes, 0, "abc"), 0u);
    EXPECT_EQ(buffer.bytes[0], 0x5A);
}

TEST(PrintfTarget, BorrowedStringIsNotGrown) {
    // The string is lent only the first eight bytes. The other eight keep their 'x' and show a
    // write past the view.
    char block[16];
    std::memset(block, 'x', sizeof block);
    qoString text;
    text.initBorrowed({block, 8, 0, qoString::BORROWED});
    // "abcdef-123" has ten characters; seven of them and the NUL fill the view.
    EXPECT_EQ(formatInto(text, "%s-%d", "abcdef", 123), 7u);
    EXPECT_EQ(text.length, 7u);
    // Both strings are built with an explicit length so that the closing NUL is compared too.
    EXPECT_EQ(std::string(block, 8), std::string("abcdef-\0", 8));
    EXPECT_EQ(block[8], 'x');
    EXPECT_EQ(text.data, block);
    EXPECT_EQ(text.size, 8u);
    // Appending to a full view keeps the length valid: the NUL stays at data[length].
    EXPECT_EQ(formatAppend(text, "%d", 9), 7u);
    EXPECT_EQ(block[7], '\0');
    // The block is an array on this test's stack, so the string ends with resetFields(), where the
    // tests with strings of their own call destroy().
    text.resetFields();
}

TEST(PrintfTarget, GrowsToTwiceThePreviousSizePlusOne) {
    struct Case {
        const char* text;
        // The block starts at 1 and goes to 3, 7, 15 by doubling and adding one. Room for the NUL
        // counts: "abc" needs four bytes, so 3 is too small and 7 is taken, and "abcdefg" needs
        // eight and takes 15.
        uint64_t size;
    } cases[] = {{"", 1}, {"a", 3}, {"ab", 3}, {"abc", 7}, {"abcdefg", 15}, {"abcdefgh", 15}};
    for (const Case& c : cases) {
        qoString text;
        ASSERT_TRUE(text.initEmpty());
        EXPECT_EQ(formatInto(text, "%s", c.text), std::strlen(c.text));
        EXPECT_EQ(text.size, c.size) << c.text;
        EXPECT_EQ(text.capacity, c.size) << c.text;
        EXPECT_STREQ(text.data, c.text);
        text.destroy();
    }
}

TEST(PrintfTarget, StartBeyondTheSizeKeepsEarlierBytesAndZeroFillsTheGap) {
    qoVector<char> bytes;
    bytes.append("ab", 2);
    // printfInto() takes a va_list, so a variadic lambda is needed to build one from ordinary
    // arguments.
    auto into = [&](uint64_t start, const char* format, ...) {
        va_list args;
        va_start(args, format);
        uint64_t n = printfInto(bytes, start, format, args);
        va_end(args);
        return n;
    };
    // The result counts the characters of this text, "x7", not the offset where it ends.
    EXPECT_EQ(into(5, "x%d", 7), 2u);
    EXPECT_EQ(bytes.size, 11u);  // 2 -> 5 -> 11
    // Bytes 2 to 4 lie between the old content and the start and must be zero, so that no
    // uninitialised memory shows up in the result.
    EXPECT_EQ(std::string(bytes.data, 8), std::string("ab\0\0\0x7\0", 8));
    bytes.destroy();
}

TEST(PrintfTarget, StartPastAnyPossibleBlockWritesNothing) {
    qoVector<char> bytes;
    bytes.append("ab", 2);
    auto into = [&](uint64_t start, const char* format, ...) {
        va_list args;
        va_start(args, format);
        uint64_t n = printfInto(bytes, start, format, args);
        va_end(args);
        return n;
    };
    // 2^50 asks for a block too large to get. For the other two, adding the four characters of
    // "abc5" runs past 64 bits: 2^64 - 2 + 4 wraps to 2, which would look like an offset inside
    // the block.
    for (uint64_t start : {uint64_t{1} << 50, ~uint64_t{0} - 1, ~uint64_t{0}}) {
        EXPECT_EQ(into(start, "abc%d", 5), 0u);
        EXPECT_EQ(bytes.size, 2u);
        EXPECT_EQ(std::string(bytes.data, 2), "ab");
    }
    bytes.destroy();
}

TEST(PrintfTarget, StringFrontEndsSetLengths) {
    qoString text;
    ASSERT_TRUE(text.initFromCString("ab"));
    // formatAppend() returns the new total length, not the number of characters added, so
    // appending an empty text below still gives 3.
    EXPECT_EQ(formatAppend(text, "%d", 7), 3u);
    EXPECT_EQ(text.length, 3u);
    EXPECT_STREQ(text.data, "ab7");
    EXPECT_EQ(formatAppend(text, "%s", ""), 3u);

    ASSERT_TRUE(text.assignCString("hello world"));
    // Remembered to show that formatting a shorter text keeps the block and does not shrink it.
    uint64_t size = text.size;
    EXPECT_EQ(formatInto(text, "%d", 42), 2u);
    EXPECT_STREQ(text.data, "42");
    EXPECT_EQ(text.size, size);
    text.destroy();

    // A destroyed string has no block; formatting gives it one.
    EXPECT_EQ(formatAppend(text, "%x", 255), 2u);
    EXPECT_STREQ(text.data, "ff");
    text.destroy();

    qoString made = formatToString("%d", 12345);
    EXPECT_EQ(made.length, 5u);
    EXPECT_STREQ(made.data, "12345");
    // size counts the NUL as well, so it must be at least one more than length.
    EXPECT_LE(made.length + 1, made.size);
    made.destroy();

    // One request alone forces a result far larger than a small block: 99999 blanks and the digit.
    qoString big = formatToString("%100000d", 1);
    EXPECT_EQ(big.length, 100000u);
    EXPECT_EQ(big.data[99999], '1');
    EXPECT_EQ(big.data[100000], '\0');
    big.destroy();
}

TEST(PrintfEngine, CountConversionStoresBytesWrittenByThisCall) {
    qoString text;
    ASSERT_TRUE(text.initFromCString("abc"));
    // Starting at -1 sets all 64 bits, so a store of only 16 or 32 bits would leave the upper ones
    // set and the values below would not match.
    int64_t plain = -1, shortOne = -1, longOne = -1;
    // The counts begin at this call's first character and leave out the "abc" already there: 2
    // after "xy", then 3 after the 'z'.
    formatAppend(text, "xy%nz%hn%lln", &plain, &shortOne, &longOne);
    EXPECT_STREQ(text.data, "abcxyz");
    EXPECT_EQ(plain, 2);
    EXPECT_EQ(shortOne, 3);  // all 64 bits are stored whatever the length
    EXPECT_EQ(longOne, 3);
    // With a null target the count is dropped and formatting goes on.
    EXPECT_EQ(ours("a%nb", static_cast<int64_t*>(nullptr)), "ab");
    text.destroy();
}

TEST(PrintfWriters, IntegerWritersReturnTheOffsetAfterTheirText) {
    struct Case {
        // Held as 64 bits for both writers and narrowed to int32_t for the 32-bit one. Whether -1
        // prints as "-1" or 4294967295 depends on PRINTF_SIGNED alone.
        int64_t value;
        bool wide;
        // -1 for width or precision means none. Base 36 runs up to 'z' for 35, and the row with
        // base 1 expects plain decimal.
        int32_t base, width, precision;
        uint32_t flags;
        const char* want;
    } cases[] = {
        {5, false, 10, -1, 2, 0, "05"},
        {123, false, 10, -1, 2, 0, "123"},
        {2024, false, 10, -1, 4, 0, "2024"},
        {-1, false, 16, -1, -1, 0, "ffffffff"},
        {-1, false, 10, -1, -1, PRINTF_SIGNED, "-1"},
        {-1, false, 10, -1, -1, 0, "4294967295"},
        {7, false, 10, 4, -1, PRINTF_SIGNED | PRINTF_PLUS_SIGN | PRINTF_ZERO_PAD, "+007"},
        {255, false, 16, -1, -1, PRINTF_UPPER_CASE | PRINTF_ALTERNATE, "0xFF"},
        {INT64_MIN, true, 10, -1, -1, PRINTF_SIGNED, "-9223372036854775808"},
        {-1, true, 8, -1, -1, 0, "1777777777777777777777"},
        {35, true, 36, -1, -1, 0, "z"},
        {10, true, 1, -1, -1, 0, "10"},
    };
    for (const Case& c : cases) {
        qoVector<char> bytes;
        bytes.append("<", 1);
        // The text goes to index 3, which is the start 1 plus the offset 2. The returned offset
        // also counts from the start, so "05" gives 2 + 2 = 4.
        uint64_t end =
            c.wide ? printfWriteInt64(bytes, 1, 2, c.value, c.base, c.width, c.precision, c.flags)
                   : printfWriteInt32(bytes, 1, 2, int32_t(c.value), c.base, c.width, c.precision,
                                      c.flags);
        ASSERT_EQ(end, 2 + std::strlen(c.want)) << c.want;
        EXPECT_EQ(std::string(bytes.data + 3, std::strlen(c.want)), c.want);
        // The byte in front of the start belongs to the caller and must survive the growth of the
        // block.
        EXPECT_EQ(bytes.data[0], '<');
        bytes.destroy();
    }
}

// Formats whose requests end in characters the table does not know consume no
// argument; their text follows from the echo rule alone, and it must come out whole
// and uncut in a growable string, and cut cleanly in every small buffer.
TEST(PrintfEngine, RandomUnknownRequestsFollowTheEchoRule) {
    // The fixed seed makes a failing format come up again on the next run.
    std::mt19937 random(20240611);
    const char* flags = " #+-0";
    const char* lengths[] = {"", "h", "l", "L", "ll", "lL", "Ll", "LL"};
    // None of these is a flag, digit, '.' or length letter, so each of them ends its request at
    // once. '%' is among them and comes out as a single '%'.
    const char enders[] = "%yFSkqzjwbBrRtTvVKmMNIJ!?/~{\t";
    for (int round = 0; round < 4000; ++round) {
        std::string format, want;
        int parts = int(random() % 6) + 1;
        bool ended = false;
        for (int part = 0; part < parts && !ended; ++part) {
            if (random() % 3 == 0) {
                std::string literal(random() % 4 + 1, char('a' + random() % 26));
                format += literal;
                want += literal;
                continue;
            }
            format += '%';
            for (int i = int(random() % 4); i > 0; --i) {
                format += flags[random() % 5];
            }
            if (random() % 2) {
                format += std::to_string(random() % 100000);
            }
            // A '.' may also stand without a number, which must still be read as part of the
            // request.
            if (random() % 2) {
                format += '.';
                if (random() % 2) {
                    format += std::to_string(random() % 1000);
                }
            }
            format += lengths[random() % std::size(lengths)];
            if (random() % 10 == 0) {
                // Nothing may follow an unfinished request, since the next character would become
                // part of it; ended stops the loop for that reason.
                want += '%';  // the format ends inside the request
                ended = true;
                continue;
            }
            // The - 1 leaves out the string's closing NUL, which would end the format early.
            char c = enders[random() % (sizeof enders - 1)];
            format += c;
            // Flags, width, precision and length letters never reach the expected text, however
            // large the numbers were.
            want += c == '%' ? std::string("%") : std::string("%") + c;
        }
        ASSERT_EQ(ours(format.c_str()), want) << "format '" << format << "'";
        // Sizes from 1 to 12, so the cut often falls inside the text, and size 1 leaves only the
        // NUL.
        uint64_t size = random() % 12 + 1;
        FixedBuffer buffer;
        uint64_t count = formatIntoBuffer(buffer.bytes, size, format.c_str());
        ASSERT_EQ(std::string(buffer.bytes, count), want.substr(0, size - 1)) << format;
        ASSERT_EQ(buffer.bytes[count], '\0');
        // The first byte past the size that was passed, which must still hold the fill.
        ASSERT_EQ(buffer.bytes[size], 0x5A);
    }
}

TEST(PrintfEngine, ThreadsFormatIndependently) {
    // Made on the main thread before the others start, so they only read it.
    const std::string want = ours("%d %.3f %g %s %08x", -77, 3.14159, 1e-7, "same", 0xbeef);
    std::vector<std::thread> threads;
    // One counter for each thread, so the threads write to separate elements and need no lock.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (ours("%d %.3f %g %s %08x", -77, 3.14159, 1e-7, "same", 0xbeef) != want) {
                    ++wrong[size_t(t)];
                }
            }
        });
    }
    // The counters may be read only after each thread has been joined.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Checks the reference itself, since the threads could otherwise all agree on the same wrong
    // text.
    EXPECT_EQ(want, "-77 3.142 1e-007 same 0000beef");
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace qostl
