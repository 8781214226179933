/*
 * Checks the conversions between multibyte text and UTF-16 in both directions against fixed
 * tables, then their length, capacity and argument rules. The table tests call each conversion
 * twice: first with no output to learn the count, then with exactly that capacity. Buffers are
 * filled with a marker value beforehand, so a write past the allowed end is noticed.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

// Expected results were produced with Python's codecs ("replace" error handling,
// which follows the same maximal-subpart rule).
struct DecodeCase {
    // Measured with strlen, so a case here cannot contain a nul byte.
    const char* bytes;
    std::vector<char16_t> units;
};

// A cut-off but valid start is replaced as one: F0 9F 98 gives a single FFFD. A byte that cannot
// continue its lead ends the sequence, so ED A0 80, an encoded surrogate, gives three, and F4 90
// 80 80, beyond U+10FFFF, gives four. Literals such as "a\xff" "b" are split because the hex
// escape would otherwise take in the b.
const DecodeCase DECODE_CASES[] = {
    {"abc", {0x61, 0x62, 0x63}},
    {"\xe4\xb8\xad\xe6\x96\x87", {0x4E2D, 0x6587}},
    {"\xf0\x9f\x98\x80", {0xD83D, 0xDE00}},
    {"\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},
    {"\xef\xbf\xbf", {0xFFFF}},
    {"a\xff"
     "b",
     {0x61, 0xFFFD, 0x62}},
    {"\xc3", {0xFFFD}},
    {"\xe4\xb8", {0xFFFD}},
    {"\xe4\xb8"
     "A",
     {0xFFFD, 0x41}},
    {"\xf0\x9f\x98", {0xFFFD}},
    {"\x80", {0xFFFD}},
    {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
    {"\xc0\x80", {0xFFFD, 0xFFFD}},
    {"\xe0\x9f\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
    {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
};

TEST(CodePage, Utf8DecodesLikePythonWithReplacement) {
    for (uint32_t codePage : {CODE_PAGE_ANSI, CODE_PAGE_UTF8}) {
        for (const DecodeCase& c : DECODE_CASES) {
            SCOPED_TRACE(c.bytes);
            int32_t n = static_cast<int32_t>(std::strlen(c.bytes));
            int32_t needed = multiByteToWide(codePage, c.bytes, n, nullptr, 0);
            ASSERT_EQ(needed, static_cast<int32_t>(c.units.size()));
            // One unit more than needed, to hold the marker checked below.
            std::vector<char16_t> out(needed + 1, 0x7777);
            ASSERT_EQ(multiByteToWide(codePage, c.bytes, n, out.data(), needed), needed);
            EXPECT_EQ(std::vector<char16_t>(out.begin(), out.begin() + needed), c.units);
            EXPECT_EQ(out[needed], 0x7777);  // nothing written past the count
        }
    }
}

struct EncodeCase {
    std::vector<char16_t> units;
    std::string bytes;
};

// The table covers the step from two to three bytes, 7FF to 800, and surrogates. A high surrogate
// must not swallow the unit after it: in D800 D800 DC00 the first is replaced by EF BF BD and the
// other two still join as U+10000, F0 90 80 80.
const EncodeCase ENCODE_CASES[] = {
    {{0x61}, "a"},
    {{0x7FF, 0x800}, "\xdf\xbf\xe0\xa0\x80"},
    {{0x4E2D, 0x6587}, "\xe4\xb8\xad\xe6\x96\x87"},
    {{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},
    {{0xD800}, "\xef\xbf\xbd"},
    {{0xDC00, 0x41}, "\xef\xbf\xbd\x41"},
    {{0xD800, 0xD800, 0xDC00}, "\xef\xbf\xbd\xf0\x90\x80\x80"},
    {{0x41, 0xD83D}, "\x41\xef\xbf\xbd"},
};

TEST(CodePage, Utf16EncodesLikePythonWithLoneSurrogatesReplaced) {
    for (uint32_t codePage : {CODE_PAGE_ANSI, CODE_PAGE_UTF8}) {
        for (const EncodeCase& c : ENCODE_CASES) {
            SCOPED_TRACE(c.bytes);
            int32_t n = static_cast<int32_t>(c.units.size());
            int32_t needed = wideToMultiByte(codePage, c.units.data(), n, nullptr, 0);
            ASSERT_EQ(needed, static_cast<int32_t>(c.bytes.size()));
            std::string out(needed + 1, '#');
            ASSERT_EQ(wideToMultiByte(codePage, c.units.data(), n, out.data(), needed), needed);
            EXPECT_EQ(out.substr(0, needed), c.bytes);
            EXPECT_EQ(out[needed], '#');
        }
    }
}

TEST(CodePage, LengthMinusOneConvertsAndCountsTheNul) {
    const char text[] = "a\xe4\xb8\xad";
    // Length -1 means nul-terminated, and the nul is counted: two characters and the nul make 3
    // units, and 1 + 3 + 1 = 5 bytes in the other direction.
    ASSERT_EQ(multiByteToWide(CODE_PAGE_UTF8, text, -1, nullptr, 0), 3);
    char16_t units[3] = {1, 1, 1};
    ASSERT_EQ(multiByteToWide(CODE_PAGE_UTF8, text, -1, units, 3), 3);
    EXPECT_EQ(units[0], u'a');
    EXPECT_EQ(units[1], 0x4E2D);
    EXPECT_EQ(units[2], 0);

    const char16_t wide[] = u"a\u4e2d";
    ASSERT_EQ(wideToMultiByte(CODE_PAGE_UTF8, wide, -1, nullptr, 0), 5);
    char bytes[5] = {1, 1, 1, 1, 1};
    ASSERT_EQ(wideToMultiByte(CODE_PAGE_UTF8, wide, -1, bytes, 5), 5);
    // Comparing 5 bytes takes in the literal's own nul, so the terminator is checked too.
    EXPECT_EQ(std::memcmp(bytes, "a\xe4\xb8\xad", 5), 0);
}

TEST(CodePage, BadArgumentsFailWithZeroAndWriteNothing) {
    char16_t units[4] = {7, 7, 7, 7};
    char bytes[4] = {7, 7, 7, 7};
    const char16_t wide[] = u"abc";
    struct Case {
        const char* name;
        uint32_t codePage;
        const char* input;
        int32_t length;
        bool giveOutput;
        int32_t capacity;
    } cases[] = {
        {"length 0", CODE_PAGE_UTF8, "abc", 0, true, 4},
        {"length below -1", CODE_PAGE_UTF8, "abc", -2, true, 4},
        {"null input", CODE_PAGE_UTF8, nullptr, 3, true, 4},
        {"unknown code page", 936, "abc", 3, true, 4},
        {"null output with capacity", CODE_PAGE_UTF8, "abc", 3, false, 4},
        {"negative capacity", CODE_PAGE_UTF8, "abc", 3, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table holds only narrow input, so its null is carried over to the wide call.
        const char16_t* wideInput = c.input != nullptr ? wide : nullptr;
        EXPECT_EQ(multiByteToWide(c.codePage, c.input, c.length, c.giveOutput ? units : nullptr,
                                  c.capacity),
                  0);
        EXPECT_EQ(wideToMultiByte(c.codePage, wideInput, c.length, c.giveOutput ? bytes : nullptr,
                                  c.capacity),
                  0);
    }
    // Checked once after all cases, since the buffers are shared and none of the calls may touch
    // them.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(units[i], 7);
        EXPECT_EQ(bytes[i], 7);
    }
}

TEST(CodePage, TooSmallCapacityFailsWithoutWritingPastIt) {
    // The conversion stops before the first character that does not fit whole.
    char16_t units[3] = {7, 7, 7};
    // The text needs 3 units. With room for 2, the a is written but the surrogate pair is not
    // split, so the second unit keeps its marker although there was room for half.
    EXPECT_EQ(multiByteToWide(CODE_PAGE_UTF8, "a\xf0\x9f\x98\x80", 5, units, 2), 0);
    EXPECT_EQ(units[0], u'a');
    EXPECT_EQ(units[1], 7);
    EXPECT_EQ(units[2], 7);

    char bytes[4] = {7, 7, 7, 7};
    const char16_t wide[] = {u'a', 0x4E2D};
    // The second character takes 3 bytes and only 2 are left after the a, so none of them is
    // written.
    EXPECT_EQ(wideToMultiByte(CODE_PAGE_UTF8, wide, 2, bytes, 3), 0);
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(bytes[1], 7);
    EXPECT_EQ(bytes[3], 7);
}

TEST(CodePage, EmbeddedNulIsTextWithAnExplicitLength) {
    const char text[] = {'a', 0, 'b'};
    char16_t units[3] = {};
    // With an explicit length the nul does not end the text; the b behind it must arrive as well.
    ASSERT_EQ(multiByteToWide(CODE_PAGE_ANSI, text, 3, units, 3), 3);
    EXPECT_EQ(units[1], 0);
    EXPECT_EQ(units[2], u'b');
}

TEST(CodePage, AnsiCodePageIsUtf8) {
    EXPECT_EQ(ansiCodePage(), CODE_PAGE_UTF8);
    // The same name is accepted by CharsetConverter::open as a spelling of UTF-8.
    EXPECT_STREQ(ansiCodePageName(), "CP65001");
}

}  // namespace
}  // namespace platform
