/*
 * Runs textual byte patterns over small buffers and checks the status, the end of the match, the
 * letter values and the recorded sections. Table rows go through run(), which copies pattern and
 * data into heap blocks of their own, and check(), which compares the result with the row. Tests
 * about offsets, stack use and random input call PatternMatcher::match directly. The status is 0
 * for a match, -1 for data that does not fit and -2 for a pattern or run that ends in error, and
 * the bool returned by match must agree with it.
 */
#include "foundation/pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/stackthread.h"

namespace qostl {
namespace {

// Takes ints because a braced list of uint8_t would reject a non-constant int, such as c.data in
// the arithmetic test, as a narrowing conversion. Each value is cut to its low byte.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    return std::vector<uint8_t>(values.begin(), values.end());
}

// Leaves the terminator out, so a digit field that wants more bytes than the text has runs into
// the end of the data.
std::vector<uint8_t> text(const char* s) {
    return std::vector<uint8_t>(s, s + std::strlen(s));
}

// Matches from offset 0 over the whole data, with the pattern and the data in
// blocks of exactly their size, so that the sanitizer sees any read past them.
std::unique_ptr<PatternResult> run(const std::string& pattern, const std::vector<uint8_t>& data) {
    auto result = std::make_unique<PatternResult>();
    std::unique_ptr<char[]> p(new char[pattern.size() + 1]);
    std::memcpy(p.get(), pattern.data(), pattern.size());
    std::unique_ptr<uint8_t[]> d(new uint8_t[data.size() + 1]);
    std::memcpy(d.get(), data.data(), data.size());
    bool ok = PatternMatcher::match(*result, d.get(), 0, data.size(), p.get(), 0, pattern.size());
    // Ties the returned bool to the stored status for each pattern that goes through here, errors
    // included.
    EXPECT_EQ(ok, result->status() == PATTERN_MATCHED);
    return result;
}

// Two fixed bytes, then fields of 2, 4 and 4 bytes, then a skip whose length is the value just
// read into l. With l = 3 the match ends at 2 + 2 + 4 + 4 + 3 = 15, and the same data one byte
// shorter fails. The five elements give five sections, starting at 0, 2, 4, 8 and 12.
const char* const FRAME = "[FFFE]{c:LEBB}<len:2>{t:LEBB}<len:4>{l:LEBB}<len:4>*<len:l>";

// One pattern run from offset 0 over the whole data, with what it should leave in the result.
struct Case {
    const char* pattern;
    std::vector<uint8_t> data;
    int32_t status;
    int64_t end;                   // checked when the match succeeds
    const char* letters;           // "c=5 t=1": letters and their values
    // A section is recorded for each element that took part, also for one that consumed nothing,
    // so two may share a start. A repeated element gets one per round, a group none of its own. A
    // '*' search has a section for the bytes it passed over, while '.' has none: over 00 FF,
    // '.[FF]' lists only start 1. An alternative that failed leaves no section.
    std::vector<uint64_t> starts;  // section starts, checked when not empty
};

// A wrong status leaves this function before values are compared that would mean nothing, and the
// caller goes on with the next row.
void check(const Case& c) {
    auto r = run(c.pattern, c.data);
    ASSERT_EQ(r->status(), c.status) << c.pattern;
    if (c.status == PATTERN_MATCHED) {
        EXPECT_EQ(int64_t(r->matchEnd()), c.end) << c.pattern;
    } else {
        // Without a match the start reads -1, for mismatches and pattern errors alike.
        EXPECT_EQ(r->matchStart(), -1) << c.pattern;
    }
    // Walks entries such as "c=5 t=1": l + 2 steps over the letter and '=', and strtoll leaves
    // after behind the number. Base 0 lets a row write 0x1234 or -1 as well as plain decimals. An
    // empty text ends the loop at once.
    for (const char* l = c.letters; *l != '\0';) {
        char letter = *l;
        char* after = nullptr;
        long long value = std::strtoll(l + 2, &after, 0);
        EXPECT_EQ(r->letterValue(letter), value) << c.pattern << " " << letter;
        l = after;
        while (*l == ' ') {
            ++l;
        }
    }
    // An empty list means the sections are not checked, not that there are none.
    if (!c.starts.empty()) {
        ASSERT_EQ(r->sectionCount(), c.starts.size()) << c.pattern;
        for (size_t i = 0; i < c.starts.size(); ++i) {
            EXPECT_EQ(r->sectionStart(i), c.starts[i]) << c.pattern << " section " << i;
        }
    }
}

// Worked rows: a first byte of 3 read into l makes the skip l*2-1 = 5 bytes long, so the match
// ends at 1 + 5 = 6. Division truncates toward zero: 7/2 skips 3 bytes and -7/2+5 skips 2. In the
// digit fields a leading zero selects octal, so "042" is 34, and twenty digits are too many to
// match. A negative skip is a mismatch, not an error.
TEST(PatternTest, ElementsAndEdges) {
    // '|' binds single elements, not whole sequences: '[00]|[01][05]' over 00 05 takes the first
    // alternative and still needs the 05. '&' matches without consuming, so as second alternative
    // it makes the first optional. A search moves on until everything after it fits: with a field
    // of at least 5 followed by 00, over 7 1 6 0, position 0 fails on the byte after it, position
    // 1 on the bound, and position 2 matches with a = 6.
    const Case cases[] = {
        {FRAME,
         bytes({0xFF, 0xFE, 5, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0x61, 0x62, 0x63}),
         0,
         15,
         "c=5 t=1 l=3",
         {0, 2, 4, 8, 12}},
        {FRAME, bytes({0xFF, 0xFE, 5, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0x61, 0x62}), -1, 0, "", {}},
        {"[FFFE]", bytes({0xFF, 0xFD}), -1, 0, "", {}},
        {"[FFFE]", bytes({0xFE, 0xFF}), -1, 0, "", {}},
        {"[FFFE]", bytes({0xFF, 0xFE, 0x00}), 0, 2, "", {0}},
        // Byte-test operators.
        {"[!00]", bytes({0x01}), 0, 1, "", {}},
        {"[^00]", bytes({0x00}), -1, 0, "", {}},
        {"[&0F]", bytes({0xF0}), -1, 0, "", {}},
        {"[&0F]", bytes({0x01}), 0, 1, "", {}},
        {"[|00]", bytes({0x00}), -1, 0, "", {}},
        {"[<20>7E]", bytes({0x1F, 0x7F}), 0, 2, "", {}},
        {"[<20]", bytes({0x20}), -1, 0, "", {}},
        {"[>7E]", bytes({0x7E}), -1, 0, "", {}},
        {"[~F0]", bytes({0x0F}), 0, 1, "", {}},
        {"[ff]", bytes({0xFF}), 0, 1, "", {}},
        // A list cut off by the data end fails; so does one that starts there.
        {"[0102]", bytes({0x01}), -1, 0, "", {}},
        {"?[]", bytes({0x01}), -1, 0, "", {}},
        {"[]?", bytes({0x01}), 0, 1, "", {0, 0}},
        // Numeric fields.
        {"{a:BE}<len:2>", bytes({0x12, 0x34}), 0, 2, "a=0x1234", {}},
        {"{a:LE}<len:2>", bytes({0x12, 0x34}), 0, 2, "a=0x3412", {}},
        {"{a:LB}<len:1>", bytes({0xAB}), 0, 1, "a=0xBA", {}},
        {"{A:LE}<len:4>", bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0, 4, "a=-1", {}},
        {"{a:BE}", bytes({0x12}), 0, 0, "a=0", {}},
        // Past four bytes the older bytes shift out (big-endian) or are OR-ed in again.
        {"{a:BE}<len:5>", bytes({1, 2, 3, 4, 5}), 0, 5, "a=0x02030405", {}},
        {"{a:LE}<len:5>", bytes({1, 2, 3, 4, 5}), 0, 5, "a=0x04030205", {}},
        {"{n:A}<len:3>", text("142"), 0, 3, "n=142", {}},
        {"{n:A}<len:3>", text("042"), 0, 3, "n=34", {}},
        {"{n:AH}<len:2>", text("1f"), 0, 2, "n=31", {}},
        {"{n:AR}<len:3>", text("123"), 0, 3, "n=321", {}},
        {"{n:A}<len:20>", text("12345678901234567890"), -1, 0, "", {}},
        {"{n:A}<len:4>", text("123"), -1, 0, "", {}},
        {"{a:BE}<len:1,min:5>", bytes({4}), -1, 0, "", {}},
        {"{a:BE}<len:1,min:5>", bytes({5}), 0, 1, "a=5", {}},
        // The value of a field that failed its bound is kept for what follows.
        {"{v:BE}<len:1,max:9>|*<len:v>",
         bytes({0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         0,
         10,
         "v=10",
         {}},
        // Skips and arithmetic.
        {"{l:LE}<len:1>*<len:l*2-1>", bytes({3, 1, 2, 3, 4, 5, 6}), 0, 6, "l=3", {}},
        {"*<len:3>", bytes({1, 2}), -1, 0, "", {}},
        {"*<len:-1>", bytes({1, 2}), -1, 0, "", {}},
        {"*<len:--2>", bytes({1, 2}), 0, 2, "", {}},
        {"*<len:2+3*2-(1+2)*2>", bytes({1, 2, 3}), 0, 2, "", {}},
        {"*<len:7/2>", bytes({1, 2, 3, 4}), 0, 3, "", {}},
        {"*<len:-7/2+5>", bytes({1, 2, 3, 4}), 0, 2, "", {}},
        {"*<len:>", bytes({1}), 0, 0, "", {}},
        {"{n:BE}<len:1>?<rep:n>", bytes({3, 7, 8, 9}), 0, 4, "n=3", {0, 1, 2, 3}},
        // Alternatives.
        {"[00]|[01]", bytes({0x01}), 0, 1, "", {}},
        {"[00]?", bytes({0x01, 0x02}), -1, 0, "", {}},
        {"[00]|[01]|[02]", bytes({0x02}), 0, 1, "", {0}},
        {"[00]|[01]|[02]", bytes({0x03}), -1, 0, "", {}},
        {"[00]|[01][05]", bytes({0x00, 0x05}), 0, 2, "", {0, 1}},
        {"[00]|&[01]", bytes({0x01}), 0, 1, "", {0, 0}},
        {"[00]|&[01]", bytes({0x00, 0x01}), 0, 2, "", {0, 1}},
        // Groups and searches.
        {"(?)<rep:3>", bytes({1, 2, 3, 4}), 0, 3, "", {0, 1, 2}},
        {"([01][02])|[03]", bytes({0x03}), 0, 1, "", {0}},
        {"([01][02])", bytes({0x01, 0x03}), -1, 0, "", {}},
        {"({a:BE}<len:1>)*<len:a>", bytes({2, 9, 9}), 0, 3, "a=2", {0, 1}},
        {"*[FF]", bytes({0x00, 0x00, 0xFF}), 0, 3, "", {0, 2}},
        {"*[FF]", bytes({0x00, 0x00}), -1, 0, "", {}},
        {"*[FF]{a:BE}<len:1>", bytes({0x00, 0xFF, 0x07}), 0, 3, "a=7", {0, 1, 2}},
        {".[FF]", bytes({0x00, 0xFF}), 0, 2, "", {1}},
        {"(*[FF])[01]", bytes({0x00, 0xFF, 0x01}), 0, 3, "", {0, 1, 2}},
        {"*{a:BE}<len:1,min:5>[00]", bytes({7, 1, 6, 0}), 0, 4, "a=6", {0, 2, 3}},
        // The letters of a failed group do not survive it.
        {"({a:BE}<len:1>[00])|{b:BE}<len:1>", bytes({5, 1}), 0, 1, "a=0 b=5", {0}},
        // Pattern errors.
        {"*", bytes({1}), -2, 0, "", {}},
        {"", bytes({1}), -2, 0, "", {}},
        {"{1:BE}", bytes({1}), -2, 0, "", {}},
        {"{ab:BE}", bytes({1}), -2, 0, "", {}},
        {"{a}", bytes({1}), -2, 0, "", {}},
        {"?<foo:1>", bytes({1}), -2, 0, "", {}},
        {"?<le:1>", bytes({1}), -2, 0, "", {}},
        {"?<len1>", bytes({1}), -2, 0, "", {}},
        {"?<len:1", bytes({1}), -2, 0, "", {}},
        {"*<rep:2>?", bytes({1}), -2, 0, "", {}},
        {".<len:1>?", bytes({1}), -2, 0, "", {}},
        {"(?", bytes({1}), -2, 0, "", {}},
        {"[00", bytes({0}), -2, 0, "", {}},
        {"[0]", bytes({0}), -2, 0, "", {}},
        {"[!]", bytes({0}), -2, 0, "", {}},
        {"{a:BE", bytes({1}), -2, 0, "", {}},
        {"()", bytes({1}), -2, 0, "", {}},
        {"(?*)", bytes({1}), -2, 0, "", {}},
        {"x", bytes({1}), -2, 0, "", {}},
        {"??x", bytes({1, 2}), -2, 0, "", {}},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// Division by zero gives 0, INT32_MIN / -1 gives INT32_MIN, and sums and products
// wrap in 32 bits; the bounds show the values.
TEST(PatternTest, ExpressionArithmeticWraps) {
    // The data byte becomes a, and the bound decides the status, so a row reveals what its
    // expression evaluates to. A max of 7/0 lets 0 pass and stops 1, which pins the quotient to 0.
    // INT32_MIN is written as -2147483647-1; as a max it stops even 0, as a min it lets 0 pass.
    // Literals wrap as well: 4294967297 is 2^32 + 1 and acts as 1, so 1 passes and 2 fails. The
    // last row shows that a bound may use the letter it belongs to.
    struct Arith {
        const char* pattern;
        int data;
        int32_t status;
    } cases[] = {
        {"{a:BE}<len:1,max:7/0>", 0, 0},
        {"{a:BE}<len:1,max:7/0>", 1, -1},
        {"{a:BE}<len:1,max:(-2147483647-1)/-1>", 0, -1},
        {"{a:BE}<len:1,min:(-2147483647-1)/-1>", 0, 0},
        {"{a:BE}<len:1,max:2147483647+1>", 0, -1},
        {"{a:BE}<len:1,max:65536*65536>", 0, 0},
        {"{a:BE}<len:1,max:65536*65536>", 1, -1},
        {"{a:BE}<len:1,max:4294967297>", 1, 0},
        {"{a:BE}<len:1,max:4294967297>", 2, -1},
        {"{a:BE}<len:1,max:-(-2147483647-1)>", 0, -1},
        {"{a:BE}<len:1,max:a/(a-a)>", 9, -1},
    };
    for (const Arith& c : cases) {
        EXPECT_EQ(run(c.pattern, bytes({c.data}))->status(), c.status)
            << c.pattern << " " << c.data;
    }
}

// A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// Groups and searches nest together up to PATTERN_MAX_DEPTH levels, and so do
// parentheses in an expression; one more is a pattern error.
std::string nestedGroups(int groups, int searches) {
    // Searches need no parentheses to nest, because each '*' governs everything after it. One
    // group and two searches give '(*[00]*[00])', which is three levels deep.
    return repeat("(", groups) + repeat("*[00]", searches) + repeat(")", groups);
}
// Skips exactly one byte at any depth, so only the parentheses decide the outcome.
std::string nestedExpression(int depth) {
    return "*<len:" + repeat("(", depth) + "1" + repeat(")", depth) + ">";
}

TEST(PatternTest, NestingIsCapped) {
    // Signed, so that the counts below can be subtracted. cap / 2 and cap - cap / 2 add up to cap
    // even when it is odd, which puts the mixed rows exactly on the limit and one past it.
    const int cap = int(PATTERN_MAX_DEPTH);
    // Each nested search needs a 00 byte of its own, so this block must hold at least as many
    // zeros as the cap allows searches.
    std::vector<uint8_t> zeros(64, 0);
    struct Depth {
        std::string pattern;
        int32_t status;
    } cases[] = {
        {nestedGroups(cap - 1, 0) + "", -2},  // the innermost group is empty
        {repeat("(", cap) + "?" + repeat(")", cap), 0},
        {repeat("(", cap + 1) + "?" + repeat(")", cap + 1), -2},
        {nestedGroups(0, cap), 0},
        {nestedGroups(0, cap + 1), -2},
        {nestedGroups(cap / 2, cap - cap / 2), 0},
        {nestedGroups(cap / 2, cap - cap / 2 + 1), -2},
        {nestedExpression(cap), 0},
        {nestedExpression(cap + 1), -2},
    };
    for (const Depth& c : cases) {
        EXPECT_EQ(run(c.pattern, zeros)->status(), c.status) << c.pattern;
    }
}

// The deepest patterns run on a stack far smaller than the 256 KiB that a nested
// run keeps free.
TEST(PatternTest, DeepestPatternsFitASmallStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const uint64_t stackBytes = 256 * 1024;  // the sanitizers enlarge every frame
#else
    const uint64_t stackBytes = 64 * 1024;
#endif
    // Carries the two statuses back, so the lambda only stores results and the checks run on the
    // test's own stack.
    struct Work {
        int32_t statuses[2];
    } work{};
    // Captures nothing, which lets it convert to a plain function pointer; its data comes in
    // through arg.
    auto fn = [](void* arg) {
        Work& w = *static_cast<Work*>(arg);
        const int cap = int(PATTERN_MAX_DEPTH);
        // cap / 2 groups and cap / 2 - 1 searches, then one more search, reach the full nesting
        // for an even cap. At the innermost point stands an expression with cap parentheses, whose
        // depth is counted apart from that of the groups, so both limits are hit at once.
        std::string deep = repeat("(", cap / 2) + repeat("*[00]", cap / 2 - 1) + "*" +
                           nestedExpression(cap) + repeat(")", cap / 2);
        std::vector<uint8_t> zeros(64, 0);
        // Kept on the heap so that the result, with its section table, does not take up the small
        // stack. The same object then serves both calls.
        auto result = std::make_unique<PatternResult>();
        PatternMatcher::match(*result, zeros.data(), 0, zeros.size(), deep.data(), 0, deep.size());
        w.statuses[0] = result->status();
        // The second shape spends the whole nesting on groups and has no search.
        std::string groups = repeat("(", cap) + nestedExpression(cap) + repeat(")", cap);
        PatternMatcher::match(*result, zeros.data(), 0, zeros.size(), groups.data(), 0,
                              groups.size());
        w.statuses[1] = result->status();
    };
    ASSERT_TRUE(platform::runOnStack(stackBytes, fn, &work));
    EXPECT_EQ(work.statuses[0], 0);
    EXPECT_EQ(work.statuses[1], 0);
}

// Work that the data cannot back ends as an error: nested searches that try
// every combination of positions, and repeats of elements that consume nothing.
// Searches through large data, whose work grows with it, still match.
TEST(PatternTest, RunsBeyondWhatTheDataBacksAreErrors) {
    std::vector<uint8_t> zeros(32, 0);
    // Four mebibytes of zeros with 43 as the last byte. '*[00][43]' fits only on the last two
    // bytes, so the search has to cross the whole block and still be accepted.
    std::vector<uint8_t> large(4 << 20, 0);
    large.back() = 0x43;
    // The first row can place 27 searches over 32 zeros in a vast number of ways, and no 43 ever
    // ends them. The two nested repeats come to 100000 * 100000 = 10^10 steps that consume
    // nothing. The last row shows that 500000 such steps are still accepted over the same 32
    // bytes, so a lower limit on work would break it.
    struct Case {
        std::string pattern;
        const std::vector<uint8_t>* data;
        int32_t status;
    } cases[] = {
        {"[41]|" + repeat("*", 27) + "[43]&[43]", &zeros, PATTERN_ERROR},
        {"&<rep:2000000000>", &zeros, PATTERN_ERROR},
        {"(&<rep:100000>)<rep:100000>", &zeros, PATTERN_ERROR},
        {"*[00][43]", &large, PATTERN_MATCHED},
        {"&<rep:500000>[00]", &zeros, PATTERN_MATCHED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.pattern, *c.data)->status(), c.status) << c.pattern;
    }
}

// Past 256 sections the count stays at 256 and the match goes on.
TEST(PatternTest, SectionsPast256AreDropped) {
    // 300 bytes consumed one at a time plus the closing FF give the match end of 301. The three
    // patterns reach 300 rounds by a repeated element, a repeated group and a repeat inside a
    // repeat.
    std::vector<uint8_t> data(301, 0);
    data[300] = 0xFF;
    for (const char* pattern : {"?<rep:300>[FF]", "(?)<rep:300>[FF]", "(?<rep:150>)<rep:2>*[FF]"}) {
        auto r = run(pattern, data);
        ASSERT_EQ(r->status(), 0) << pattern;
        EXPECT_EQ(r->matchEnd(), 301u) << pattern;
        ASSERT_EQ(r->sectionCount(), PATTERN_MAX_SECTIONS) << pattern;
        EXPECT_EQ(r->sectionStart(255), 255u) << pattern;
        // A section runs to the start of the next one. The last one kept has no successor, so it
        // extends to the end of the match and takes in the dropped sections.
        EXPECT_EQ(r->sectionLength(255), 301u - 255u) << pattern;
    }
}

TEST(PatternTest, ResultAccessors) {
    // The pattern text begins at offset 3 of its buffer, the data at offset 2.
    const char buffer[] = "xyz[01]{q:BE}<len:2>*[FF]";
    // The range given is offset 2, length 5: 01, then 00 05 as q = 5, then 00 passed over by the
    // search, then FF. The 9s lie outside. Reported positions count from the start of the buffers,
    // not of the range, so the match runs from 2 to 7.
    const uint8_t data[] = {9, 9, 0x01, 0x00, 0x05, 0x00, 0xFF, 9};
    PatternResult r;
    ASSERT_TRUE(PatternMatcher::match(r, data, 2, 5, buffer, 3, std::strlen(buffer) - 3));
    EXPECT_EQ(r.matchStart(), 2);
    EXPECT_EQ(r.matchEnd(), 7u);
    EXPECT_EQ(r.patternEnd, std::strlen(buffer));
    ASSERT_EQ(r.sectionCount(), 4u);
    // The expression offsets count from the start of buffer, where 'xyz' takes 0 to 2. The field
    // with its options starts at 7 and is 6 + 7 = 13 characters long, which puts '*' at 20 and
    // '[FF]' at 21.
    struct Section {
        uint64_t start, length, expressionStart, expressionLength;
    } sections[] = {{2, 1, 3, 4}, {3, 2, 7, 13}, {5, 1, 20, 1}, {6, 1, 21, 4}};
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.sectionStart(i), sections[i].start) << i;
        EXPECT_EQ(r.sectionLength(i), sections[i].length) << i;
        EXPECT_EQ(r.expressionStart(i), sections[i].expressionStart) << i;
        EXPECT_EQ(r.expressionLength(i), sections[i].expressionLength) << i;
    }
    // Lookup ignores case, and a character that is not a letter gives 0.
    EXPECT_EQ(r.letterValue('q'), 5);
    EXPECT_EQ(r.letterValue('Q'), 5);
    EXPECT_EQ(r.letterValue('1'), 0);
    // A letter without a value of its own is looked up in the parent table.
    PatternLetters outer{};
    outer.values[1] = 42;
    outer.mask = 1u << 1 | 1u << 16;
    outer.values[16] = 7;
    r.letters.parent = &outer;
    EXPECT_EQ(r.letterValue('b'), 42);
    EXPECT_EQ(r.letterValue('q'), 5);
    EXPECT_EQ(r.letterValue('c'), 0);

    // A trailing '*' is judged on the given range, not on the buffer.
    EXPECT_FALSE(PatternMatcher::match(r, data, 0, 8, "?*?", 0, 2));
    EXPECT_EQ(r.status(), PATTERN_ERROR);
    // Offset 1 with length 2 selects '*?', where the star has something to search for; offset 0
    // above selected '?*'.
    EXPECT_TRUE(PatternMatcher::match(r, data, 0, 8, "?*?", 1, 2));
    EXPECT_FALSE(PatternMatcher::match(r, data, 0, 8, nullptr, 0, 3));
    EXPECT_EQ(r.status(), PATTERN_ERROR);
    // No data at all: nothing is read.
    EXPECT_TRUE(PatternMatcher::match(r, nullptr, 0, 0, "*<len:0>", 0, 8));
    EXPECT_FALSE(PatternMatcher::match(r, nullptr, 0, 0, "?", 0, 1));
    EXPECT_EQ(r.status(), PATTERN_NO_MATCH);
    // 5 + (2^64 - 1) wraps around to 4, which is below the start, so an end computed by plain
    // addition would be wrong. The call has to return false.
    EXPECT_FALSE(PatternMatcher::match(r, data, 5, ~uint64_t{0}, "?", 0, 1));
}

// Random patterns over random data: every result is well formed, and the
// sanitizer build sees any read outside the pattern or the data.
TEST(PatternTest, RandomPatternsStayInBounds) {
    // Whole elements are mixed with fragments such as an opening '<len:' or a lone ']', so that
    // patterns break off or join up in odd places and reach the error paths as well as the
    // matching ones.
    const char* const pieces[] = {
        "?",
        "[00]",
        "[!00FF]",
        "[<80",
        "[>10&0F]",
        "{a:BE}<len:2>",
        "{b:LE}<len:1>",
        "{c:A}<len:3>",
        "{d:AH}<len:2,max:50>",
        "{e:AR}<len:2>",
        "*<len:a/3>",
        "*<len:b-c>",
        "*",
        ".",
        "|",
        "&",
        "(",
        ")",
        "<rep:2>",
        "<len:",
        ">",
        ",min:-3",
        "{z:",
        "}",
        "]",
        "[",
        "(?)",
        "<rep:b/(a-a)>",
        "x",
        "*<len:(((1)))>",
        "{A:LB}<len:4>",
    };
    // The fixed seed produces the same sequence again, so a failing pattern can be reproduced.
    std::mt19937 rng(1142);
    auto begin = std::chrono::steady_clock::now();
    int runs = 0;
    int outcomes[3] = {};
    for (; runs < 30000; ++runs) {
        // Reads the clock once in 256 rounds and stops after about 20 seconds, so a slow build
        // does fewer rounds instead of hanging. The check for more than 1000 runs at the end keeps
        // that from hollowing out the test.
        if (runs % 256 == 0 &&
            std::chrono::steady_clock::now() - begin > std::chrono::seconds(20)) {
            break;
        }
        std::string pattern;
        int searches = 0;
        // Counts down to 0 inclusive, which gives one to eight pieces. About one in eight is a
        // random byte, possibly zero, so the pattern is handled by its size and not as a C string.
        for (int n = int(rng() % 8); n >= 0; --n) {
            if (rng() % 8 == 0) {
                pattern += char(rng());
                continue;
            }
            const char* piece = pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
            // Searches inside searches multiply the work; two are enough here.
            if ((piece[0] == '*' && piece[1] == '\0') || piece[0] == '.') {
                // From the third bare search on, the piece is left out, so a pattern can come out
                // shorter or even empty.
                if (++searches > 2) {
                    continue;
                }
            }
            pattern += piece;
        }
        size_t start = rng() % 4;
        size_t length = rng() % 40;
        // The block ends exactly where the range does, and the bytes before start are filled as
        // well, so a read there would see real values.
        std::unique_ptr<uint8_t[]> data(new uint8_t[start + length]);
        for (size_t i = 0; i < start + length; ++i) {
            // A third of the bytes are ASCII digits; with purely random bytes the digit fields
            // would seldom match.
            data[i] = uint8_t(rng() % 3 == 0 ? '0' + rng() % 10 : rng());
        }
        // Allocated without room for a terminator, so the matcher has to stop at the length it is
        // given.
        std::unique_ptr<char[]> text(new char[pattern.size()]);
        std::memcpy(text.get(), pattern.data(), pattern.size());
        auto r = std::make_unique<PatternResult>();
        bool ok =
            PatternMatcher::match(*r, data.get(), start, length, text.get(), 0, pattern.size());
        ASSERT_TRUE(r->status() >= PATTERN_ERROR && r->status() <= PATTERN_MATCHED) << pattern;
        ASSERT_EQ(ok, r->matched()) << pattern;
        // The range check on the status above keeps this index within 0 to 2: matches, mismatches,
        // errors.
        ++outcomes[-r->status()];
        ASSERT_LE(r->sectionCount(), PATTERN_MAX_SECTIONS);
        ASSERT_LE(r->patternEnd, pattern.size()) << pattern;
        if (ok) {
            ASSERT_GE(r->matchEnd(), start) << pattern;
            ASSERT_LE(r->matchEnd(), start + length) << pattern;
            // Starts may repeat, since an element can consume nothing, but they must not go
            // backwards or pass the end of the match.
            uint64_t previous = start;
            for (uint64_t i = 0; i < r->sectionCount(); ++i) {
                ASSERT_GE(r->sectionStart(i), previous) << pattern;
                ASSERT_LE(r->sectionStart(i), r->matchEnd()) << pattern;
                ASSERT_LT(r->expressionStart(i), pattern.size()) << pattern;
                previous = r->sectionStart(i);
            }
        }
    }
    EXPECT_GT(runs, 1000);
    // Guards the generator: if changed pieces made nearly all patterns errors, the bounds checks
    // above would prove little. After the full 30000 runs, more than 1500 must match and more than
    // 1500 must miss.
    EXPECT_GT(outcomes[0], runs / 20) << "matches";
    EXPECT_GT(outcomes[1], runs / 20) << "mismatches";
}

}  // namespace
}  // namespace qostl
