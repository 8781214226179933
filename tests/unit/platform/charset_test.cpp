#include "platform/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// Converts the whole input with output pieces of at most `room` bytes, the way a caller
// with a small buffer would; false when the conversion fails or stops making progress.
bool convertInPieces(const char* target, const char* source, const std::string& input, size_t room,
                     std::string* out) {
    CharsetConverter conv;
    if (!conv.open(target, source)) {
        return false;
    }
    const char* in = input.data();
    size_t inLeft = input.size();
    while (inLeft > 0) {
        char buffer[64];
        char* o = buffer;
        size_t oLeft = room;
        CharsetResult r = conv.convert(&in, &inLeft, &o, &oLeft);
        out->append(buffer, o);
        if (r == CharsetResult::done) {
            return true;
        }
        if (r != CharsetResult::partial || o == buffer) {
            return false;
        }
    }
    return true;
}

struct Case {
    const char* name;
    const char* target;
    const char* source;
    std::string input;
    std::string expected;
};

// Expected bytes as the charset library gives them; glibc alone would write
// little-endian with an FF FE mark and read unmarked UTF-16 as little-endian.
const Case CASES[] = {
    {"UTF-16 target marks once, big-endian", "UTF-16", "UTF-8", "ABC",
     std::string("\xfe\xff\0A\0B\0C", 8)},
    {"UTF16 spelling too", "utf16", "UTF-8", "A", std::string("\xfe\xff\0A", 4)},
    {"UTF-32 target", "UTF-32", "UTF-8", "A", std::string("\0\0\xfe\xff\0\0\0A", 8)},
    {"unmarked UTF-16 source is big-endian", "UTF-8", "UTF-16", std::string("\0A\0B", 4), "AB"},
    {"big-endian mark dropped", "UTF-8", "UTF-16", std::string("\xfe\xff\0A", 4), "A"},
    {"little-endian mark chooses order", "UTF-8", "UTF-16",
     std::string("\xff\xfe"
                 "A\0\x3d\xd8\0\xde",
                 8),
     "A\xf0\x9f\x98\x80"},
    {"second mark is a character", "UTF-8", "UTF-16", std::string("\xfe\xff\xfe\xff", 4),
     "\xef\xbb\xbf"},
    {"UTF-32 little-endian mark", "UTF-8", "UTF-32", std::string("\xff\xfe\0\0A\0\0\0", 8), "A"},
    {"unmarked UTF-32 is big-endian", "UTF-8", "UTF-32", std::string("\0\0\0A", 4), "A"},
    {"CP65001 names UTF-8", "CP65001", "UTF-16LE", std::string("\x2d\x4e", 2), "\xe4\xb8\xad"},
    {"suffix kept after rewriting", "UTF-16//TRANSLIT", "CP65001", "A",
     std::string("\xfe\xff\0A", 4)},
    {"IGNORE skips invalid input", "UTF-8//IGNORE", "UTF-8",
     "A\xff"
     "B",
     "AB"},
    {"IGNORE among several suffixes", "ASCII//TRANSLIT//IGNORE", "UTF-8",
     "A\xff"
     "B",
     "AB"},
};

TEST(Charset, ConvertsWithTheCharsetLibrarysByteOrderRules) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        std::string whole;
        ASSERT_TRUE(convertInPieces(c.target, c.source, c.input, 64, &whole));
        EXPECT_EQ(whole, c.expected);
        // A few bytes at a time (room for the mark and one unit): the mark must still
        // come out once, and the source's order must hold across calls.
        size_t room = std::string(c.target).find("32") != std::string::npos ? 8 : 4;
        std::string pieces;
        ASSERT_TRUE(convertInPieces(c.target, c.source, c.input, room, &pieces));
        EXPECT_EQ(pieces, c.expected);
    }
}

TEST(Charset, FailuresAreReported) {
    CharsetConverter conv;
    EXPECT_FALSE(conv.open("NO-SUCH-CHARSET", "UTF-8"));
    EXPECT_FALSE(conv.open("UTF-8", "NO-SUCH-CHARSET"));
    EXPECT_FALSE(conv.open("UTF-16", "NO-SUCH-CHARSET"));
    EXPECT_FALSE(conv.open(nullptr, "UTF-8"));
    EXPECT_FALSE(conv.open(std::string(300, 'A').c_str(), "UTF-8"));
    EXPECT_FALSE(conv.isOpen());

    struct Failure {
        const char* target;
        const char* source;
        std::string input;
        CharsetResult result;
        size_t leftOver;
    } failures[] = {
        {"UTF-16LE", "UTF-8", "A\xff", CharsetResult::invalid, 1},
        {"UTF-16LE", "UTF-8", "A\xe4\xb8", CharsetResult::incomplete, 2},
        {"UTF-8", "UTF-16", std::string("\xfe", 1), CharsetResult::incomplete, 1},
        {"ASCII", "UTF-8", "\xc3\xa9", CharsetResult::invalid, 2},
        {"UTF-8//IGNORE", "UTF-8", "A\xe4\xb8", CharsetResult::incomplete, 2},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.target);
        ASSERT_TRUE(conv.open(f.target, f.source));
        const char* in = f.input.data();
        size_t inLeft = f.input.size();
        char buffer[16];
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        EXPECT_EQ(conv.convert(&in, &inLeft, &out, &outLeft), f.result);
        EXPECT_EQ(inLeft, f.leftOver);
        conv.close();
    }
}

TEST(Charset, FullOutputAsksForMoreRoom) {
    CharsetConverter conv;
    ASSERT_TRUE(conv.open("UTF-16", "UTF-8"));
    const char* in = "AB";
    size_t inLeft = 2;
    char buffer[8];
    char* out = buffer;
    size_t outLeft = 3;  // the mark and a unit do not fit: nothing may be written
    EXPECT_EQ(conv.convert(&in, &inLeft, &out, &outLeft), CharsetResult::partial);
    EXPECT_EQ(out, buffer);
    EXPECT_EQ(inLeft, 2u);
    outLeft = 8;
    EXPECT_EQ(conv.convert(&in, &inLeft, &out, &outLeft), CharsetResult::done);
    EXPECT_EQ(std::string(buffer, out), std::string("\xfe\xff\0A\0B", 6));
}

}  // namespace
}  // namespace platform
