/*
 * Checks how qoString searches, replaces, splits, trims, folds case, unescapes and recognises
 * number literals. Most tests walk a table of cases: each row builds a fresh string, runs one
 * operation on it, then compares the result and often the remaining text. One randomized test
 * instead compares the string with small std::string models, which are written first and share a
 * signed -1 for "not found". Editing tests on owned strings also check the length, size, capacity
 * and closing NUL afterwards, since a correct text alone would not show a damaged block.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/qostring.h"

namespace qostl {
namespace {

// The same value plays two parts here: as a result it means not found, and as an argument it
// stands for a position or count that reaches the end of the text.
constexpr uint64_t NPOS = qoString::NOT_FOUND;

// Copies by length instead of stopping at a NUL, so a zero byte inside the text takes part in the
// comparison.
std::string text(const qoString& s) {
    return std::string(s.data, s.length);
}

// The invariants every editing operation keeps.
void expectWellFormed(const qoString& s, const std::string& where) {
    // A failed ASSERT leaves just this helper, and the calling test goes on. The null check comes
    // first because the last check reads through data.
    ASSERT_NE(s.data, nullptr) << where;
    // size counts the closing NUL as well as the text, so an empty string needs a size of at least
    // 1.
    ASSERT_LE(s.length + 1, s.size) << where;
    ASSERT_LE(s.size, s.capacity) << where;
    ASSERT_EQ(s.data[s.length], 0) << where;
}

// A string built from bytes that may hold NULs, destroyed at scope end.
struct Str {
    qoString s;
    // The length is passed explicitly, which lets NULs through. A const char* argument is first
    // turned into a std::string and so ends at its first NUL.
    explicit Str(const std::string& t) { s.initFromBytes(t.data(), t.size()); }
    ~Str() { s.destroy(); }
};

// The pieces are copied out, so the result stays usable after the caller destroys the vector.
std::vector<std::string> texts(qoVector<qoString>& pieces) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < pieces.size; ++i) {
        out.push_back(text(*pieces.at(i)));
    }
    return out;
}

// ---- Reference implementations with the semantics of Python's str methods,
// built from std::string operations that match them. ----

int64_t pyFind(const std::string& s, const std::string& sub, uint64_t start) {
    // A start equal to the size is let through because an empty sub is found there: in "ab" a
    // start of 2 gives 2, while 3 gives -1.
    if (start > s.size()) {
        return -1;
    }
    size_t p = s.find(sub, start);
    return p == std::string::npos ? -1 : static_cast<int64_t>(p);
}

// s.rfind(sub, 0, end)
int64_t pyRfind(const std::string& s, const std::string& sub, uint64_t end) {
    // Cutting the text first means a match must end by end, not merely begin before it: "bc" in
    // "abcbc" with end 4 searches "abcb" and gives 1. substr clamps an end beyond the text.
    size_t p = s.substr(0, end).rfind(sub);
    return p == std::string::npos ? -1 : static_cast<int64_t>(p);
}

// Stepping over the whole match keeps matches from overlapping: "aa" in "aaaa" is found at 0 and
// 2, so the count is 2. sub must not be empty, or p would stay in place and the loop would not
// end.
uint64_t pyCount(const std::string& s, const std::string& sub) {
    uint64_t n = 0;
    for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) {
        ++n;
    }
    return n;
}

// from marks the end of the last match in the untouched source, and the result grows separately,
// so inserted text is not searched again. An empty old would loop without end.
std::string pyReplace(const std::string& s, const std::string& old, const std::string& with) {
    std::string out;
    size_t from = 0;
    for (size_t p = s.find(old); p != std::string::npos; p = s.find(old, from)) {
        out += s.substr(from, p - from) + with;
        from = p + old.size();
    }
    return out + s.substr(from);
}

// Returns at least one piece and keeps empty ones: "a," by "," gives "a" and "", and an empty text
// gives one empty piece. sep must not be empty.
std::vector<std::string> pySplit(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t p = s.find(sep); p != std::string::npos; p = s.find(sep, from)) {
        out.push_back(s.substr(from, p - from));
        from = p + sep.size();
    }
    out.push_back(s.substr(from));
    return out;
}

// Brings qoString positions to the -1 convention of the models, so both sides compare as int64_t.
int64_t asSigned(uint64_t position) {
    return position == NPOS ? -1 : static_cast<int64_t>(position);
}

// The length is drawn from 0 to maxLength inclusive, so empty texts occur. The alphabet must hold
// at least one character, or the upper bound of pick would be -1.
std::string randomText(std::mt19937& rng, const char* alphabet, int maxLength) {
    std::uniform_int_distribution<int> len(0, maxLength);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::strlen(alphabet)) - 1);
    std::string t;
    for (int n = len(rng); n > 0; --n) {
        t += alphabet[pick(rng)];
    }
    return t;
}

// ---- Search ----

TEST(StringSearch, FindIsRelativeToItsStartAndRfindAbsolute) {
    enum Op { FIND, FIND_FROM, RFIND, RFIND_FROM };
    struct Case {
        const char* text;
        Op op;
        // Read by the two FROM operations alone; the FIND and RFIND rows carry a 0 that is not
        // used.
        uint64_t position;
        const char* needle;
        uint64_t expected;
    } cases[] = {
        {"abcbc", FIND, 0, "bc", 1},
        {"abcbc", FIND_FROM, 2, "bc", 1},  // the occurrence at 3
        {"abcbc", FIND_FROM, 4, "bc", NPOS},
        {"abcbc", FIND_FROM, 5, "", 0},
        {"abcbc", FIND_FROM, 6, "", NPOS},
        {"abcbc", FIND_FROM, NPOS, "b", NPOS},
        {"abcbc", FIND, 0, "abcbcx", NPOS},
        {"abcbc", RFIND, 0, "bc", 3},
        {"abcbc", RFIND_FROM, 3, "bc", 1},  // the later one ends at 4
        {"abcbc", RFIND_FROM, 4, "bc", 3},
        {"abcbc", RFIND_FROM, NPOS, "bc", 3},
        {"abcbc", RFIND_FROM, 0, "bc", NPOS},
        {"abcbc", RFIND_FROM, 0, "a", 0},
        {"abcbc", RFIND_FROM, 99, "a", 0},
        {"abc", RFIND, 0, "", 3},
        {"abc", RFIND_FROM, 0, "", 1},
        {"", RFIND, 0, "", 0},
        {"", RFIND, 0, "a", NPOS},
        {"", FIND, 0, "", 0},
        {"aaa", RFIND, 0, "aa", 1},
    };
    // For rfindFrom the position names the last byte a match may cover: from 3, "abcbc" offers
    // "abcb", so "bc" is found at 1. An empty needle then matches just after that byte, which is
    // why position 0 in "abc" gives 1.
    for (const Case& c : cases) {
        Str s(c.text);
        uint64_t got = 0;
        switch (c.op) {
            case FIND:
                got = s.s.find(c.needle);
                break;
            case FIND_FROM:
                got = s.s.findFrom(c.position, c.needle);
                break;
            case RFIND:
                got = s.s.rfind(c.needle);
                break;
            case RFIND_FROM:
                got = s.s.rfindFrom(c.position, c.needle);
                break;
        }
        EXPECT_EQ(got, c.expected)
            << c.text << " op " << c.op << " at " << c.position << " for '" << c.needle << "'";
    }
}

// The window is count bytes from start, clamped to the text, and the result counts from start:
// with start 2 the match at 5 gives 3. A match must lie wholly inside, and a start beyond the end
// finds nothing.
TEST(StringSearch, FindBytesInStaysInsideItsWindow) {
    Str s("xabxxab");
    struct Case {
        uint64_t start, count;
        const char* bytes;
        // Given separately from bytes because a pattern may contain a NUL, where strlen would
        // stop.
        uint64_t n;
        uint64_t expected;
    } cases[] = {
        {0, 7, "ab", 2, 1},     {2, 5, "ab", 2, 3},     // relative to the start
        {0, 2, "ab", 2, NPOS},                          // the occurrence at 1 is cut by the window
        {0, 3, "ab", 2, 1},     {0, 1, "ab", 2, NPOS},  // window shorter than the pattern
        {3, 99, "ab", 2, 2},                            // the window ends with the text
        {8, 1, "a", 1, NPOS},   {7, 0, "", 0, 0},
        {1, 6, "a\0", 2, NPOS},  // the NUL after the text is not searched
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.s.findBytesIn(c.start, c.count, c.bytes, c.n), c.expected)
            << c.start << "+" << c.count << " '" << c.bytes << "'";
    }
}

// Unlike findFrom, findCharFrom returns an absolute position: from 2 the slash at 3 gives 3, not
// 1. A reverse start beyond the text, such as 99, begins at the last byte just as all ones does.
TEST(StringSearch, ByteSearchesTreatAllOnesAsTheLastByte) {
    Str s("a/b//c");
    struct Case {
        bool reverse;
        uint64_t position;
        char byte;
        uint64_t expected;
    } cases[] = {
        {false, 0, '/', 1},      {false, 2, '/', 3},   {false, 5, '/', NPOS}, {false, 6, 'c', NPOS},
        {false, 0, 'c', 5},      {false, 0, 0, NPOS},  {true, NPOS, '/', 4},  {true, 3, '/', 3},
        {true, 2, '/', 1},       {true, 0, '/', NPOS}, {true, 0, 'a', 0},     {true, 99, 'c', 5},
        {true, NPOS, 'z', NPOS},
    };
    for (const Case& c : cases) {
        uint64_t got = c.reverse ? s.s.rfindCharFrom(c.position, c.byte)
                                 : s.s.findCharFrom(c.position, c.byte);
        EXPECT_EQ(got, c.expected) << c.reverse << " " << c.position << " '" << c.byte << "'";
    }
    EXPECT_EQ(s.s.findChar('b'), 2u);
    EXPECT_EQ(s.s.rfindChar('/'), 4u);
    // An empty text has no last byte to start from, so even a search for byte 0 must fail although
    // the closing NUL lies at data[0].
    Str empty("");
    EXPECT_EQ(empty.s.rfindChar('a'), NPOS);
    EXPECT_EQ(empty.s.rfindCharFrom(NPOS, 0), NPOS);
    qoString none;  // no block at all
    EXPECT_EQ(none.find("a"), NPOS);
    EXPECT_EQ(none.rfindChar('a'), NPOS);
    // An empty needle is found at 0 even without a block, the same answer an empty text gives.
    EXPECT_EQ(none.find(""), 0u);
}

// An affix longer than the text must be refused before any offset is formed: for "ab" and "abc"
// the unsigned difference 2 - 3 would wrap. An empty affix matches both ends of every text in the
// table, the empty one included.
TEST(StringSearch, PrefixAndSuffixTests) {
    struct Case {
        const char* text;
        const char* affix;
        bool starts, ends;
    } cases[] = {
        {"abcbc", "bc", false, true}, {"abcbc", "b", false, false}, {"ab", "abc", false, false},
        {"abcbc", "ab", true, false}, {"abc", "abc", true, true},   {"abc", "", true, true},
        {"", "", true, true},         {"", "a", false, false},
    };
    for (const Case& c : cases) {
        Str s(c.text);
        EXPECT_EQ(s.s.startsWithCString(c.affix), c.starts) << c.text << " / " << c.affix;
        EXPECT_EQ(s.s.startsWith(c.affix, std::strlen(c.affix)), c.starts) << c.text;
        EXPECT_EQ(s.s.endsWith(c.affix), c.ends) << c.text << " / " << c.affix;
    }
}

// Thousands of short texts over a small alphabet, where repeated and
// overlapping matches are common, against the reference semantics.
TEST(StringSearch, SearchesMatchPythonSemanticsOnRandomTexts) {
    // The fixed seed makes a failing iteration repeatable with the same standard library; the
    // distributions in randomText may map the engine's numbers differently in another one.
    std::mt19937 rng(20240611);
    for (int iteration = 0; iteration < 6000; ++iteration) {
        std::string t = randomText(rng, "ab,", 12);
        std::string needle = randomText(rng, "ab,", 3);
        Str s(t);
        std::string where = "'" + t + "' / '" + needle + "'";
        EXPECT_EQ(asSigned(s.s.find(needle.c_str())), pyFind(t, needle, 0)) << where;
        EXPECT_EQ(asSigned(s.s.rfind(needle.c_str())), pyRfind(t, needle, t.size())) << where;
        // Running to one past the length covers both edges: at the length an empty needle is still
        // found, one further on it is not.
        for (uint64_t p = 0; p <= t.size() + 1; ++p) {
            int64_t expected = pyFind(t, needle, p);
            int64_t got = asSigned(s.s.findFrom(p, needle.c_str()));
            // findFrom counts from p while the model is absolute, so p is added back. The -1 must
            // be left alone, or a miss would turn into a position.
            EXPECT_EQ(got == -1 ? -1 : got + static_cast<int64_t>(p), expected) << where << p;
            // Reverse positions name a byte, so p has to lie inside the text. The model takes an
            // exclusive end instead, hence p + 1.
            if (p < t.size()) {
                EXPECT_EQ(asSigned(s.s.rfindFrom(p, needle.c_str())), pyRfind(t, needle, p + 1))
                    << where << " rfind at " << p;
                EXPECT_EQ(asSigned(s.s.findCharFrom(p, ',')), pyFind(t, ",", p)) << where;
                EXPECT_EQ(asSigned(s.s.rfindCharFrom(p, ',')), pyRfind(t, ",", p + 1)) << where;
            }
        }
        // The count, split and replace models do not terminate on an empty needle; the fixed
        // tables further down cover that input.
        if (needle.empty()) {
            continue;
        }
        EXPECT_EQ(s.s.countOccurrences(needle.data(), needle.size()), pyCount(t, needle)) << where;

        std::vector<std::string> pieces = pySplit(t, needle);
        // One empty piece goes, not a run of them: "a,," by "," becomes "a" and "". back() is
        // valid because pySplit returns at least one piece.
        if (pieces.back().empty()) {
            pieces.pop_back();  // a trailing empty piece is not kept
        }
        qoVector<qoString> got;
        ASSERT_TRUE(s.s.split(got, needle.c_str()));
        EXPECT_EQ(texts(got), pieces) << where;
        got.destroy();

        // With up to 4 characters against a needle of 1 to 3, the replacement may be shorter,
        // equal or longer, so the text shrinks, keeps its length or grows.
        std::string with = randomText(rng, "ab,", 4);
        // This has to follow the searches because it edits s in place; t still holds the original
        // text for the models.
        uint64_t replacements = s.s.replaceAll(needle.c_str(), with.c_str());
        EXPECT_EQ(replacements, pyCount(t, needle)) << where;
        EXPECT_EQ(text(s.s), pyReplace(t, needle, with)) << where << " -> '" << with << "'";
        expectWellFormed(s.s, where);
    }
}

// ---- Editing ----

TEST(StringSearch, ReplaceAllDoesNotRescanInsertedText) {
    struct Case {
        const char* text;
        const char* search;
        const char* replacement;
        const char* expected;
        uint64_t count;
    } cases[] = {
        {"aaaa", "aa", "a", "aa", 2},
        {"aaa", "a", "aa", "aaaaaa", 3},
        {"abab", "ab", "ba", "baba", 2},
        {"xabx", "ab", "", "xx", 1},
        {"abc", "", "z", "abc", 0},  // an empty search text replaces nothing
        {"abc", "abcd", "z", "abc", 0},
        {"", "a", "b", "", 0},
        {"a b c", " ", "%20", "a%20b%20c", 2},
    };
    // In the first row "aa" is replaced at 0 and 2, giving "aa" and a count of 2; searching the
    // result again would shrink it to "a". In the second row each "a" becomes "aa", and a rescan
    // would never finish.
    for (const Case& c : cases) {
        Str s(c.text);
        EXPECT_EQ(s.s.replaceAll(c.search, c.replacement), c.count) << c.text;
        EXPECT_EQ(text(s.s), c.expected) << c.text;
        expectWellFormed(s.s, c.text);
    }
}

TEST(StringSearch, ReplaceAllWithArgumentsInsideTheString) {
    // The texts point into the string's own block, which growing replaces.
    Str grow("ab");
    // The search text is "b" and the replacement "ab", both read from the block being edited. The
    // result is "a" followed by "ab", so both arguments must stay readable until the new text is
    // complete.
    EXPECT_EQ(grow.s.replaceAll(grow.s.data + 1, grow.s.data), 1u);
    EXPECT_EQ(text(grow.s), "aab");
    expectWellFormed(grow.s, "grow");

    Str shrink("abcabc");
    // Here the search text is "abc" and the replacement "c". The result is shorter, and writing it
    // in place could overwrite the very bytes the arguments point at before the second match is
    // handled.
    EXPECT_EQ(shrink.s.replaceAll(shrink.s.data + 3, shrink.s.data + 5), 2u);
    EXPECT_EQ(text(shrink.s), "cc");
    expectWellFormed(shrink.s, "shrink");
}

TEST(StringSearch, ReplaceAllOnBorrowedViewNeverGrows) {
    char buffer[] = "a-b-c";
    qoString view;
    // Length and size are both 5 and leave the NUL outside the view, so expectWellFormed, which
    // wants size above length, does not apply here.
    view.initBorrowed({buffer, 5, 5, qoString::BORROWED});
    // Two replacements would need 5 + 2 * 2 = 9 bytes. The call has to give up before writing
    // anything, as the next check on the buffer shows.
    EXPECT_EQ(view.replaceAll("-", "+++"), 0u);  // cannot grow a caller's buffer
    EXPECT_STREQ(buffer, "a-b-c");
    // Removing text needs no room, so it is allowed on a view. Length and size both drop by 2 to
    // 3, and a NUL must land at buffer[3], where a dash stood, for the later string comparison to
    // hold.
    EXPECT_EQ(view.replaceAll("-", ""), 2u);
    EXPECT_EQ(view.length, 3u);
    EXPECT_EQ(view.size, 3u);
    EXPECT_STREQ(buffer, "abc");
    // Lets go of the stack buffer without freeing it.
    view.resetFields();
}

// A leading empty piece is kept as well; what gets dropped is the empty piece after a final
// separator. So "," gives one empty piece, the one before the comma, and an empty text gives none.
TEST(StringSearch, SplitKeepsInnerEmptyPiecesOnly) {
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    } cases[] = {
        {",a,,b,", ",", {"", "a", "", "b"}},
        {"", ",", {}},
        {",", ",", {""}},
        {"abc", ",", {"abc"}},
        {"a--b----c--", "--", {"a", "b", "", "c"}},
        {"a,b", "", {"a,b"}},  // an empty separator leaves the text whole
        {"", "", {}},
    };
    for (const Case& c : cases) {
        Str s(c.text);
        qoVector<qoString> pieces;
        ASSERT_TRUE(s.s.split(pieces, c.separator));
        EXPECT_EQ(texts(pieces), c.pieces) << c.text << " by '" << c.separator << "'";
        // Each piece must be a complete string with its own closing NUL, not merely a range of the
        // source.
        for (uint64_t i = 0; i < pieces.size; ++i) {
            expectWellFormed(*pieces.at(i), c.text);
        }
        pieces.destroy();
    }
    // Pieces are appended after those the vector already holds.
    Str s("x;y;");
    qoVector<qoString> pieces;
    ASSERT_TRUE(s.s.splitByChar(pieces, ';'));
    // The second split works on the whole "x;y;" again and yields "x;" and ";", which land behind
    // "x" and "y".
    ASSERT_TRUE(s.s.splitByChar(pieces, 'y'));
    EXPECT_EQ(texts(pieces), (std::vector<std::string>{"x", "y", "x;", ";"}));
    pieces.destroy();
}

// An empty pattern counts as 0, unlike in Python. '[' and '{' differ by 0x20 just as upper and
// lower case letters do, so folding without a letter check would count "[" twice in "x[X{".
TEST(StringSearch, CountsNonOverlappingOccurrences) {
    struct Case {
        const char* text;
        const char* pattern;
        uint64_t exact, noCase;
    } cases[] = {
        {"aaaa", "aa", 2, 2}, {"ab", "abc", 0, 0}, {"abc", "", 0, 0}, {"AbaB", "ab", 0, 2},
        {"aAa", "AA", 0, 1},  {"x[X{", "[", 1, 1}, {"", "a", 0, 0},   {"a1A1", "a1", 1, 2},
    };
    for (const Case& c : cases) {
        Str s(c.text);
        uint64_t n = std::strlen(c.pattern);
        EXPECT_EQ(s.s.countOccurrences(c.pattern, n), c.exact) << c.text << " / " << c.pattern;
        EXPECT_EQ(s.s.countOccurrencesNoCase(c.pattern, n), c.noCase)
            << c.text << " / " << c.pattern;
    }
}

// Case is ignored when looking for the first difference, but the value returned is the difference
// of the bytes as stored: 'C' - 'd' is 67 - 100 = -33, where folded letters would give -1. Unequal
// lengths decide first, so "abc" against "a" gives 3 - 1 = 2.
TEST(StringSearch, CompareNoCaseOrdersByLengthThenFoldedBytes) {
    struct Case {
        std::string a, b;
        int32_t expected;
    } cases[] = {
        {"ABC", "abd", 'C' - 'd'},
        {"ABC", "abc", 0},
        {"abc", "ABC", 0},
        {"A", "ab", -1},
        {"abc", "a", 2},
        {"", "", 0},
        {"a[", "A{", '[' - '{'},    // '[' and '{' are not letters
        {"\x80", "a", -128 - 'a'},  // bytes compare as signed
        {"1", "2", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareNoCase(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.expected)
            << c.a << " / " << c.b;
    }
    const char* same = "Same";
    EXPECT_EQ(compareNoCase(same, 4, same, 4), 0);
    // Lengths are compared before any byte is read, and a difference of a
    // multiple of 2^32 must not come out as equal.
    EXPECT_GT(compareNoCase("a", (uint64_t{1} << 32) + 1, "a", 1), 0);
    // The true difference is -2^33, whose low 32 bits are zero. The sign alone is checked, so the
    // exact value for such lengths is left open.
    EXPECT_LT(compareNoCase("a", 1, "a", (uint64_t{1} << 33) + 1), 0);
}

// The plain set is the space; the value 1 adds tab, carriage return and line feed. Trimming stops
// at the first byte outside the set, so with the plain set a final tab also protects the space
// before it. A text of nothing but blanks ends up empty, without the two ends crossing.
TEST(StringSearch, TrimRemovesBlanksOfTheChosenSet) {
    enum Side { LEFT, RIGHT, BOTH };
    struct Case {
        std::string text;
        Side side;
        int32_t extended;
        std::string expected;
    } cases[] = {
        {"\t x\r\n", BOTH, 1, "x"},
        {"\t x\r\n", BOTH, 0, "\t x\r\n"},
        {"  x \t", BOTH, 0, "x \t"},
        {"  x \t", BOTH, 2, "x \t"},  // only the value 1 extends the set
        {" \t\r\n ", BOTH, 1, ""},
        {"    ", BOTH, 0, ""},
        {"  a b  ", LEFT, 0, "a b  "},
        {"  a b  ", RIGHT, 0, "  a b"},
        {"", BOTH, 1, ""},
        {"x", BOTH, 1, "x"},
    };
    for (const Case& c : cases) {
        Str s(c.text);
        if (c.side == LEFT) {
            s.s.trimLeft(c.extended);
        } else if (c.side == RIGHT) {
            s.s.trimRight(c.extended);
        } else {
            s.s.trim(c.extended);
        }
        EXPECT_EQ(text(s.s), c.expected) << "'" << c.text << "'";
        expectWellFormed(s.s, c.text);
    }
}

TEST(StringSearch, CaseConversionCoversAsciiLettersOnly) {
    // '@', '[', '`' and '{' are the direct neighbours of the two letter ranges and catch a bound
    // that is off by one. The bytes 0xE9 and 0xC9 are 0x20 apart like a letter pair, yet must stay
    // as they are.
    Str s("aZ09@[`{\xe9\xc9");
    s.s.toUpperCase();
    EXPECT_EQ(text(s.s), "AZ09@[`{\xe9\xc9");
    s.s.toLowerCase();
    EXPECT_EQ(text(s.s), "az09@[`{\xe9\xc9");

    struct Case {
        uint64_t start, count;
        const char* upper;
    } cases[] = {
        {1, 2, "aBCd"}, {2, 100, "abCD"},  // the count is clamped to the text
        {4, 1, "abcd"}, {99, 1, "abcd"},  {0, 0, "abcd"},
    };
    for (const Case& c : cases) {
        Str r("abcd");
        // Start 1 and count 2 change bytes 1 and 2, giving "aBCd". A start at or beyond the length
        // changes nothing.
        r.s.toUpperCase(c.start, c.count);
        EXPECT_EQ(text(r.s), c.upper) << c.start << "+" << c.count;
        r.s.toLowerCase(0, NPOS);
        EXPECT_EQ(text(r.s), "abcd");
    }
}

// Strict mode refuses unknown or incomplete escapes; otherwise the backslash is dropped, the rest
// stays as text, and the escape still counts. A failure leaves the whole text as it was, even
// where valid escapes came first: in the "ok" row the first newline escape remains undecoded.
TEST(StringSearch, UnescapeDecodesAndReportsStrictFailures) {
    struct Case {
        std::string text;
        bool strict;
        std::string expected;
        // The number of escapes handled when ok is true, otherwise an offset into the text: in the
        // strict "ab" row the backslash is at 2, so the result is 3.
        uint64_t result;
        bool ok;
    } cases[] = {
        {"\\nA\\x41", false, "\nAA", 2, true},
        {"\\q", true, "\\q", 1, false},  // offset of the byte after the backslash
        {"\\q", false, "q", 1, true},
        {"ab\\x4g", true, "ab\\x4g", 3, false},
        {"ab\\x4g", false, "abx4g", 1, true},
        {"\\x414", false, "A4", 1, true},  // further digits stay text
        {"\\x4", false, "x4", 1, true},
        {"\\X41", false, "X41", 1, true},
        {"a\\", false, "a", 0, true},  // a final backslash is dropped
        {"a\\", true, "a", 0, true},
        {"\\0z", false, std::string("\0z", 2), 1, true},
        {"\\\"\\'\\?\\\\", true, "\"'?\\", 4, true},
        {"\\a\\b\\f\\n\\r\\t\\v", true, "\a\b\f\n\r\t\v", 7, true},
        {"\\xfF\\x00", true, std::string("\xff\0", 2), 2, true},
        {"\\\\q", true, "\\q", 1, true},  // an escaped backslash does not start another
        {"ok\\n\\z\\n", true, "ok\\n\\z\\n", 5, false},
        {"", true, "", 0, true},
    };
    for (const Case& c : cases) {
        Str s(c.text);
        uint64_t length = s.s.length;
        // Starts as the opposite of the expected value, so a call that forgets to set it fails the
        // test.
        bool ok = !c.ok;
        EXPECT_EQ(s.s.unescape(c.strict, &ok), c.result) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(text(s.s), c.expected) << c.text;
        if (!c.ok) {
            EXPECT_EQ(s.s.length, length) << c.text;
        }
        expectWellFormed(s.s, c.text);
    }
}

// ---- Number literal ----

TEST(StringSearch, NumberLiteralForms) {
    // This is a test of form, not of value: an empty text, a lone sign or a lone dot passes. In
    // decimal mode a leading 0x or a final h is accepted, but hex letters are not, so "0x12"
    // passes and "0x1F" does not. Hex mode takes a lowercase x prefix, with or without the 0, and
    // no sign.
    struct Case {
        const char* text;
        bool hexadecimal;
        bool expected;
    } cases[] = {
        {"12", false, true},    {"-1.5", false, true},  {"1.2.3", false, true},
        {"0x12", false, true},  {"12h", false, true},   {"12H", false, true},
        {"", false, true},      {"-", false, true},     {".", false, true},
        {"0x", false, true},    {"0x1F", false, false}, {"12L", false, false},
        {" 1", false, false},   {"1h2", false, false},  {"+-1", false, false},
        {"-0x1", false, false}, {"12a", false, false},  {"0x1F", true, true},
        {"ff", true, true},     {"fg", true, false},    {"x1f", true, true},
        {"0X1F", true, false},  {"", true, true},       {"0x", true, true},
        {"-1", true, false},    {"xx1", true, false},
    };
    for (const Case& c : cases) {
        Str s(c.text);
        EXPECT_EQ(s.s.isNumberLiteral(c.hexadecimal), c.expected)
            << "'" << c.text << "' hex " << c.hexadecimal;
    }
    // The literal is split so that the 2 is not read as part of the octal escape. All three bytes
    // must be examined; stopping at the NUL would leave "1", which passes.
    Str embedded(
        std::string("1\0"
                    "2",
                    3));
    EXPECT_FALSE(embedded.s.isNumberLiteral(false));
}

}  // namespace
}  // namespace qostl
