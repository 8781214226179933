/*
 * Checks the conversions between UTF-8, the ANSI code page, UTF-16 and named charsets by comparing
 * their output with fixed byte strings. It moves from the primitives, which write into a caller's
 * buffer, to converters that return an allocated block, then to strings that take or append
 * converted text, and last to charset conversions that work in chunks. The shared constants spell
 * one text in several encodings, so the output expected from one test serves as the input of
 * another. The expectations treat the ANSI code page as UTF-8 and UTF-16 units as little-endian in
 * memory. TestString and TestBytes free their contents even when an ASSERT leaves a test early.
 */
#include "foundation/textconv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/memory.h"

namespace qostl {
namespace {

// Expected bytes below were produced once with Python's codecs and agree with the
// iconv command: "A", e-acute, two CJK ideographs, U+1F600 (a surrogate pair in
// UTF-16) and "z".
const std::string TEXT_UTF8 = "\x41\xc3\xa9\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x98\x80\x7a";
// The length is passed because ASCII characters carry a zero byte here: a plain literal would end
// after 0x41. The emoji takes two units, so 7 units of 2 bytes make 14.
const std::string TEXT_UTF16LE("\x41\x00\xe9\x00\x2d\x4e\x87\x65\x3d\xd8\x00\xde\x7a\x00", 14);
// In this byte order the very first byte is zero, so without the length the string would be empty.
const std::string TEXT_UTF16BE("\x00\x41\x00\xe9\x4e\x2d\x65\x87\xd8\x3d\xde\x00\x00\x7a", 14);
// The bytes add up as 1 + 2 + 2 + 2 + 4 + 1 = 12; the emoji is the one character that needs the
// four-byte form.
const std::string TEXT_GB18030 = "\x41\xa8\xa6\xd6\xd0\xce\xc4\x94\x39\xfc\x36\x7a";
const std::vector<char16_t> TEXT_UNITS = {0x41, 0xE9, 0x4E2D, 0x6587, 0xD83D, 0xDE00, 0x7A};
// Two ideographs, "abc" and the middle dot, which GBK holds.
const std::string GBK_UTF8 = "\xe4\xb8\xad\xe6\x96\x87\x61\x62\x63\xc2\xb7";
const std::string GBK_BYTES = "\xd6\xd0\xce\xc4\x61\x62\x63\xa1\xa4";

// A qoString that is destroyed with the test.
struct TestString {
    // Both constructors initialise the string, because the destructor destroys it unconditionally.
    qoString s;
    TestString() { s.initEmpty(); }
    explicit TestString(const std::string& text) { s.initFromBytes(text.data(), text.size()); }
    ~TestString() { s.destroy(); }
    // Built from the stored length rather than up to a NUL, so a wrong length shows in the
    // comparison.
    std::string text() const { return std::string(s.data, s.length); }
};

// The vector starts with a null data pointer, which lets a test see whether a call allocated
// anything.
struct TestBytes {
    qoVector<char> v;
    ~TestBytes() { v.destroy(); }
    std::string bytes() const { return std::string(v.data, v.size); }
};

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// ---- code-page primitives ----

TEST(TextConv, PrimitivesMeasureThenConvertOnlyWithRoom) {
    const int32_t n = static_cast<int32_t>(TEXT_UTF8.size());
    // A null output with no room only measures. The 14 input bytes need 7 units, since the
    // four-byte emoji becomes two.
    EXPECT_EQ(utf8ToWide(TEXT_UTF8.data(), n, nullptr, 0), 7);
    EXPECT_EQ(ansiToWide(TEXT_UTF8.data(), n, nullptr, 0), 7);

    // The zero fill is what lets the check of units[0] show that a refused call wrote nothing.
    char16_t units[8] = {};
    // Too small: the needed count comes back and nothing is written.
    EXPECT_EQ(utf8ToWide(TEXT_UTF8.data(), n, units, 6), 7);
    EXPECT_EQ(units[0], 0);
    // With more room than needed the result is still the count used, 7, and not the room, 8.
    EXPECT_EQ(utf8ToWide(TEXT_UTF8.data(), n, units, 8), 7);
    EXPECT_EQ(std::vector<char16_t>(units, units + 7), TEXT_UNITS);

    char bytes[16] = {};
    // Room for 13 is one byte short of the 14 needed, so the count comes back and the buffer keeps
    // its zeros.
    EXPECT_EQ(wideToUtf8(units, 7, bytes, 13), 14);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(wideToAnsi(units, 7, bytes, 16), 14);
    EXPECT_EQ(std::string(bytes, 14), TEXT_UTF8);

    // Length -1 converts and counts the NUL; length 0 gives nothing.
    EXPECT_EQ(ansiToUtf8("ab", -1, nullptr, 0), 3);
    EXPECT_EQ(utf8ToAnsi("ab", 0, nullptr, 0), 0);
    EXPECT_EQ(wideToUtf8(u"ab", 0, bytes, 16), 0);
}

// Invalid input is replaced by U+FFFD, the bytes EF BF BD, instead of failing the call. A cut-off
// sequence such as E4 B8 gives one replacement for both bytes, while the encoded surrogate ED A0
// 80 gives one for each of its three bytes.
TEST(TextConv, AnsiAndUtf8ConversionsRepairInvalidBytes) {
    // Literals are split before the letter b because a hex escape swallows every hex digit that
    // follows it, and b is one.
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {TEXT_UTF8, TEXT_UTF8},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xe4\xb8", "\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto n = static_cast<int32_t>(c.input.size());
        // One set of expectations serves both directions because both sides are UTF-8 here; what
        // remains is the repair of bad bytes.
        for (auto convert : {ansiToUtf8, utf8ToAnsi}) {
            int32_t needed = convert(c.input.data(), n, nullptr, 0);
            ASSERT_EQ(needed, static_cast<int32_t>(c.expected.size()));
            // The filler makes any byte the second call leaves unwritten visible in the
            // comparison, and the room given is exactly what was measured.
            std::string out(needed, '#');
            EXPECT_EQ(convert(c.input.data(), n, out.data(), needed), needed);
            EXPECT_EQ(out, c.expected);
        }
    }
}

// ---- allocating converters ----

TEST(TextConv, ConvertEncodingHandlesEveryPair) {
    // The length counts input units: bytes for ANSI and UTF-8, 16-bit units for UTF-16, hence 14
    // and 7 for the same text. In the last case -1 includes the terminating NUL, so "ab" gives 3
    // units, or 6 bytes.
    struct Case {
        int32_t from;
        const void* input;
        int32_t length;
        int32_t to;
        std::string expected;  // bytes of the block
        int32_t count;         // in output units
    } cases[] = {
        {ENCODING_ANSI, TEXT_UTF8.data(), 14, ENCODING_UTF8, TEXT_UTF8, 14},
        {ENCODING_UTF8, TEXT_UTF8.data(), 14, ENCODING_ANSI, TEXT_UTF8, 14},
        {ENCODING_ANSI, "abc", 3, ENCODING_UTF16, std::string("a\0b\0c\0", 6), 3},
        {ENCODING_UTF8, TEXT_UTF8.data(), 14, ENCODING_UTF16, TEXT_UTF16LE, 7},
        {ENCODING_UTF16, TEXT_UNITS.data(), 7, ENCODING_UTF8, TEXT_UTF8, 14},
        {ENCODING_UTF16, TEXT_UNITS.data(), 7, ENCODING_ANSI, TEXT_UTF8, 14},
        {ENCODING_UTF8, "ab", -1, ENCODING_UTF16, std::string("a\0b\0\0\0", 6), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // No conversion yields -7, so a call that forgot to store the count would be noticed.
        int32_t count = -7;
        char* block = convertEncoding(c.from, c.input, c.length, c.to, 0, &count);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(std::string(block, c.expected.size()), c.expected);
        qoFree(block);

        count = -7;
        // The wide variant returns the same bytes under another pointer type, even when the target
        // is UTF-8. That is why the check below reads the block back as char.
        char16_t* wide = convertEncodingWide(c.from, c.input, c.length, c.to, 0, &count);
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(wide), c.expected.size()), c.expected);
        qoFree(wide);
    }
}

// Pairs with equal ids and pairs holding 3 or -1 are refused with null and leave the count alone.
// A supported pair whose conversion fails behaves differently: it returns a block and sets the
// count to 0, so a caller can tell the two apart.
TEST(TextConv, ConvertEncodingRefusesUnsupportedPairsAndFailsEmpty) {
    struct Case {
        int32_t from;
        int32_t to;
    } unsupported[] = {{1, 1}, {0, 0}, {2, 2}, {3, 1}, {1, 3}, {-1, 2}};
    for (const Case& c : unsupported) {
        int32_t count = 99;
        EXPECT_EQ(convertEncoding(c.from, "abc", 3, c.to, 0, &count), nullptr);
        EXPECT_EQ(convertEncodingWide(c.from, "abc", 3, c.to, 0, &count), nullptr);
        EXPECT_EQ(count, 99);
    }
    // A conversion that fails still hands back a block: the zero-size one.
    void* zeroSize = qoAlloc(0);
    int32_t count = 99;
    char* block = convertEncoding(ENCODING_UTF8, "abc", 0, ENCODING_ANSI, 0, &count);
    EXPECT_EQ(block, zeroSize);
    EXPECT_EQ(count, 0);
    qoFree(block);
    count = 99;
    // Null input with a nonzero length is a failed conversion as well, not a refused pair: the
    // count drops from 99 to 0.
    char16_t* wide = convertEncodingWide(ENCODING_ANSI, nullptr, 3, ENCODING_UTF16, 0, &count);
    EXPECT_EQ(static_cast<void*>(wide), zeroSize);
    EXPECT_EQ(count, 0);
}

// ---- strings ----

TEST(TextConv, AssignWideAttachesTheConvertedBlock) {
    // With an all-ones count the text stops at the first zero unit, so 'a', 'b', 0, 'c' gives
    // "ab". The lone surrogate 0xD800 becomes U+FFFD, three bytes in UTF-8.
    struct Case {
        std::vector<char16_t> units;
        uint64_t count;  // all ones: up to the NUL unit
        std::string expected;
    } cases[] = {
        {{}, 0, ""},
        {{0}, ~uint64_t{0}, ""},
        {{'a', 'b', 'c'}, 3, "abc"},
        {TEXT_UNITS, 7, TEXT_UTF8},
        {{'a', 'b', 0, 'c', 0}, ~uint64_t{0}, "ab"},
        {{0xD800, 'x'}, 2, "\xef\xbf\xbdx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Starting from other text shows that the assignment replaces the contents and does not
        // append.
        TestString t("previous text");
        ASSERT_TRUE(t.s.assignWide(c.units.data(), c.count));
        uint64_t n = c.expected.size();
        EXPECT_EQ(t.text(), c.expected);
        EXPECT_EQ(t.s.length, n);
        // The size includes the terminating NUL and the length does not. For "abc" the length is 3
        // and the size 4, and the full 3-byte block grows to 2 * 3 + 1 = 7.
        EXPECT_EQ(t.s.size, n + 1);
        EXPECT_EQ(t.s.capacity, 2 * n + 1);  // the NUL grew the exact block
        EXPECT_EQ(t.s.data[n], 0);
    }
}

// Two routes from the same wide text, through a qoWString and directly from the C string, must
// give equal strings of 1 + 3 + 4 = 8 bytes.
TEST(TextConv, StringsInitialiseFromWideText) {
    qoWString wide;
    ASSERT_TRUE(wide.initFromWideCString(u"a\u4e2d\U0001F600"));
    qoString fromWide;
    ASSERT_TRUE(fromWide.initFromWString(wide));
    EXPECT_EQ(std::string(fromWide.data, fromWide.length), "a\xe4\xb8\xad\xf0\x9f\x98\x80");
    qoString fromC;
    ASSERT_TRUE(fromC.initFromWideCString(u"a\u4e2d\U0001F600"));
    EXPECT_TRUE(fromC.equals(fromWide));
    qoString empty;
    ASSERT_TRUE(empty.initFromWideCString(u""));
    EXPECT_EQ(empty.length, 0u);
    // Empty text still owns a one-byte block, so data can be read as a C string.
    EXPECT_EQ(empty.capacity, 1u);
    EXPECT_EQ(empty.data[0], 0);
    empty.destroy();
    fromC.destroy();
    fromWide.destroy();
    wide.destroy();
}

TEST(TextConv, WideStringFromAnsiBytes) {
    // An all-ones count stops at the NUL here too: "ab\0cd" gives two units. The invalid byte 0xFF
    // becomes the single unit 0xFFFD.
    struct Case {
        std::string bytes;
        uint64_t count;
        std::vector<char16_t> expected;
    } cases[] = {
        {TEXT_UTF8, 14, TEXT_UNITS},
        {std::string("ab\0cd", 5), ~uint64_t{0}, {'a', 'b'}},
        {"", 0, {}},
        {"x\xff", 2, {'x', 0xFFFD}},
    };
    for (const Case& c : cases) {
        qoWString w;
        ASSERT_TRUE(w.initFromAnsiBytes(c.bytes.data(), c.count));
        uint64_t n = c.expected.size();
        EXPECT_EQ(std::vector<char16_t>(w.data, w.data + w.length), c.expected);
        EXPECT_EQ(w.size, n + 1);
        // Capacity counts units, not bytes: the 7 units of the sample text give 15.
        EXPECT_EQ(w.capacity, 2 * n + 1);
        EXPECT_EQ(w.data[n], 0);
        w.destroy();
    }
}

TEST(TextConv, AppendConvertedTextInsertsAtTheTextEnd) {
    struct Case {
        int32_t from;
        std::string input;
        int32_t to;
        std::string expected;
    } cases[] = {
        // Equal encodings append the bytes unchanged, invalid ones included.
        {ENCODING_UTF8, "x\xffy", ENCODING_UTF8, "pre:x\xffy"},
        {ENCODING_UTF8, "x\xffy", ENCODING_ANSI, "pre:x\xef\xbf\xbdy"},
        {ENCODING_UTF16, std::string("\x2d\x4e", 2), ENCODING_UTF8, "pre:\xe4\xb8\xad"},
        {ENCODING_ANSI, std::string("ab\0cd", 5), ENCODING_UTF8, "pre:ab"},
        {ENCODING_ANSI, "", ENCODING_UTF8, "pre:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        TestString t("pre:");
        // The count is in source units, so the two bytes 2D 4E are one UTF-16 unit.
        uint64_t count = c.from == ENCODING_UTF16 ? c.input.size() / 2 : c.input.size();
        ASSERT_TRUE(appendConvertedText(t.s, c.from, c.input.data(), count, c.to));
        EXPECT_EQ(t.text(), c.expected);
        // The append must leave a NUL behind the new end. Input with a NUL inside adds just the
        // part before it: "ab\0cd" leaves "pre:ab".
        EXPECT_EQ(t.s.data[t.s.length], 0);
    }
    TestString t("pre:");
    // A byte string cannot take UTF-16 as target. The second call shows that equal ids are not
    // enough: the unknown id 5 is refused even though nothing would need converting. Neither
    // refusal changes the text.
    EXPECT_FALSE(appendConvertedText(t.s, ENCODING_UTF8, "ab", 2, ENCODING_UTF16));
    EXPECT_FALSE(appendConvertedText(t.s, 5, "ab", 2, 5));
    EXPECT_EQ(t.text(), "pre:");
}

// ---- charset conversions ----

struct CharsetCase {
    const char* from;
    const char* to;
    std::string input;
    std::string expected;
};

// Plain "UTF-16" is not the same as the LE and BE names. As a target it writes the mark FE FF and
// big-endian units; as a source it reads unmarked input as big-endian and lets a leading FF FE
// switch it to little-endian.
const CharsetCase CHARSET_CASES[] = {
    {"UTF-8", "UTF-16LE", TEXT_UTF8, TEXT_UTF16LE},
    {"UTF-16LE", "UTF-8", TEXT_UTF16LE, TEXT_UTF8},
    {"UTF-8", "UTF-16BE", TEXT_UTF8, TEXT_UTF16BE},
    {"UTF-8", "UTF-16", TEXT_UTF8, "\xfe\xff" + TEXT_UTF16BE},
    {"UTF-16", "UTF-8", TEXT_UTF16BE, TEXT_UTF8},
    {"UTF-16", "UTF-8", "\xff\xfe" + TEXT_UTF16LE, TEXT_UTF8},
    {"UTF-8", "GBK", GBK_UTF8, GBK_BYTES},
    {"GBK", "UTF-8", GBK_BYTES, GBK_UTF8},
    {"CP936", "UTF-8", GBK_BYTES, GBK_UTF8},
    {"UTF-8", "GB18030", TEXT_UTF8, TEXT_GB18030},
    {"GB18030", "UTF-16LE", TEXT_GB18030, TEXT_UTF16LE},
    {"CP65001", "UTF-8", TEXT_UTF8, TEXT_UTF8},
    // Unrepresentable and invalid input are skipped with IGNORE.
    {"UTF-8", "GBK//IGNORE", "\xe4\xb8\xad\xf0\x9f\x98\x80z", "\xd6\xd0z"},
    {"UTF-8", "UTF-16LE//IGNORE",
     "a\xff"
     "b",
     std::string("a\0b\0", 4)},
};

TEST(TextConv, CharsetConversionsMatchPythonCodecs) {
    for (const CharsetCase& c : CHARSET_CASES) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        TestBytes out;
        ASSERT_TRUE(convertCharsetToBytes(c.input.data(), c.input.size(), out.v, c.from, c.to));
        EXPECT_EQ(out.bytes(), c.expected);
        // String text ends at the first NUL, so outputs holding one, such as ASCII in UTF-16, are
        // checked through the byte vector alone.
        if (c.expected.find('\0') == std::string::npos) {
            TestString text("pre:");
            ASSERT_TRUE(convertCharset(c.input.data(), c.input.size(), text.s, c.from, c.to));
            EXPECT_EQ(text.text(), "pre:" + c.expected);
        }
    }
}

TEST(TextConv, LongTextArrivesInChunksWhole) {
    // 3000 characters, a third of them outside the BMP: 6000 bytes of UTF-16 and
    // 8000 of UTF-8, so many 1024-byte chunks, and chunk ends fall inside sequences.
    const std::string utf8 = repeat("a\xe4\xb8\xad\xf0\x9f\x98\x80", 1000);
    const std::string utf16 = repeat(std::string("a\0\x2d\x4e\x3d\xd8\x00\xde", 8), 1000);
    TestString text;
    ASSERT_TRUE(convertCharset(utf16.data(), utf16.size(), text.s, "UTF-16LE", "UTF-8"));
    EXPECT_EQ(text.s.length, utf8.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of bytes.
    EXPECT_TRUE(text.text() == utf8);

    TestBytes bytes;
    // The mark shifts the output by two bytes. A 1024-byte chunk then has 1022 left, which is 127
    // groups of 8 and 6 over, so its end falls between the halves of a surrogate pair.
    ASSERT_TRUE(convertCharsetToBytes(utf8.data(), utf8.size(), bytes.v, "UTF-8", "UTF-16"));
    EXPECT_EQ(bytes.bytes().substr(0, 2), "\xfe\xff");  // one mark, at the start only
    TestString back;
    ASSERT_TRUE(convertCharset(bytes.v.data, bytes.v.size, back.s, "UTF-16", "UTF-8"));
    // Equal length shows that the mark was consumed on the way back and did not become a
    // character.
    EXPECT_EQ(back.s.length, utf8.size());
    EXPECT_TRUE(back.text() == utf8);
}

TEST(TextConv, BadSequenceKeepsEarlierChunksAndDropsTheFailingOne) {
    // 2500 good characters, then a bad sequence: the calls that filled whole chunks
    // are kept, and the characters the failing call converted before the bad
    // sequence must not arrive.
    struct Case {
        const char* name;
        std::string bad;
    } cases[] = {
        {"invalid byte",
         "\xff"
         "tail"},
        {"incomplete at the end", "\xe4\xb8"},
        {"surrogate encoded in UTF-8", "\xed\xa0\x80"},
    };
    const std::string good(2500, 'g');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = good + c.bad;
        TestString text("pre:");
        EXPECT_FALSE(convertCharset(input.data(), input.size(), text.s, "UTF-8", "UTF-8"));
        // Two full chunks of 1024 bytes survive behind the 4 bytes of "pre:". The third call
        // converted the other 452 characters before it met the bad sequence, and those are
        // dropped.
        EXPECT_EQ(text.s.length, 4u + 2048u);
        EXPECT_TRUE(text.text() == "pre:" + std::string(2048, 'g'));

        TestBytes bytes;
        EXPECT_FALSE(
            convertCharsetToBytes(input.data(), input.size(), bytes.v, "UTF-8", "UTF-16LE"));
        // Two bytes a character: four full chunks of 512 characters each.
        EXPECT_EQ(bytes.v.size, 4096u);
        EXPECT_TRUE(bytes.bytes() == repeat(std::string("g\0", 2), 2048));
    }
    // A character the target cannot hold fails the same way.
    TestBytes bytes;
    // The letter a converts, but it shares the first call with the emoji that GBK lacks, so
    // nothing at all arrives.
    EXPECT_FALSE(convertCharsetToBytes("a\xf0\x9f\x98\x80", 5, bytes.v, "UTF-8", "GBK"));
    EXPECT_EQ(bytes.v.size, 0u);
}

TEST(TextConv, UnknownCharsetLeavesOutputUntouched) {
    struct Case {
        const char* from;
        const char* to;
        uint64_t count;
    } cases[] = {
        {"NO-SUCH-CHARSET", "UTF-8", 3},
        {"UTF-8", "NO-SUCH-CHARSET", 3},
        {"UTF-16", "NO-SUCH-CHARSET", 0},  // checked before any input is looked at
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        TestString text("keep");
        // Comparing the capacity also rules out a reservation made before the charset names were
        // checked.
        uint64_t capacity = text.s.capacity;
        EXPECT_FALSE(convertCharset("abc", c.count, text.s, c.from, c.to));
        EXPECT_EQ(text.text(), "keep");
        EXPECT_EQ(text.s.capacity, capacity);
        TestBytes bytes;
        EXPECT_FALSE(convertCharsetToBytes("abc", c.count, bytes.v, c.from, c.to));
        EXPECT_EQ(bytes.v.data, nullptr);
    }
}

TEST(TextConv, EmptyInputConvertsNothing) {
    TestString text("keep");
    // With known names, empty input counts as success, unlike the zero-length case with an unknown
    // name.
    EXPECT_TRUE(convertCharset("", 0, text.s, "UTF-8", "UTF-16"));
    EXPECT_EQ(text.text(), "keep");  // not even a byte-order mark
    TestBytes bytes;
    EXPECT_TRUE(convertCharsetToBytes("", 0, bytes.v, "UTF-8", "UTF-16"));
    EXPECT_EQ(bytes.v.size, 0u);
}

TEST(TextConv, NulProducedEndsTheStringTextButNotTheBytes) {
    // Three UTF-16LE units: a, NUL and b. They convert to 3 bytes, all of which the vector keeps,
    // while the string reports length 1.
    const std::string input("a\0\0\0b\0", 6);
    TestString text;
    ASSERT_TRUE(convertCharset(input.data(), input.size(), text.s, "UTF-16LE", "UTF-8"));
    EXPECT_EQ(text.s.length, 1u);
    TestBytes bytes;
    ASSERT_TRUE(convertCharsetToBytes(input.data(), input.size(), bytes.v, "UTF-16LE", "UTF-8"));
    EXPECT_EQ(bytes.bytes(), std::string("a\0b", 3));
}

}  // namespace
}  // namespace qostl
