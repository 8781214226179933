/*
 * Checks how qoString, and its 16-bit relative qoWString, own and edit their text: building,
 * copying, assigning, appending, inserting, erasing, cutting and clearing. Besides the text, the
 * tests pin down the exact size, capacity, return values and reuse of blocks. Strings made from C
 * strings are freed by a small wrapper, while those set up by hand must be destroyed by the test
 * itself. A long run of random edits then drives one qoString and one std::string side by side and
 * compares them after every step.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>

#include "foundation/qostring.h"

namespace qostl {
namespace {

// Uses the stored length, so a wrong length shows up as a wrong text even when the bytes are
// right.
std::string text(const qoString& s) {
    return std::string(s.data, s.length);
}

// The invariants every operation but insertChar of the byte 0 keeps.
void expectWellFormed(const qoString& s, const char* where) {
    // Checked first because the last line reads through data. A failure leaves this helper but not
    // the test that called it.
    ASSERT_NE(s.data, nullptr) << where;
    ASSERT_LE(s.length + 1, s.size) << where;
    ASSERT_LE(s.size, s.capacity) << where;
    ASSERT_EQ(s.data[s.length], 0) << where;
}

struct Str {
    qoString s;
    // The block gets the text and two NULs, so "ab" starts with size and capacity 4 and "a/b//c"
    // with size 8. Several expected numbers below build on this.
    explicit Str(const char* t) { s.initFromCString(t); }
    ~Str() { s.destroy(); }
};

// Subtracting char pointers gives offsets in bytes. The expected steps of 8 assume 64-bit pointers
// and fields, and a reordered or added field would break them.
TEST(String, FieldsLieInTheirFixedOrder) {
    qoString s;
    auto base = reinterpret_cast<const char*>(&s);
    EXPECT_EQ(reinterpret_cast<const char*>(&s.data) - base, 0);
    EXPECT_EQ(reinterpret_cast<const char*>(&s.size) - base, 8);
    EXPECT_EQ(reinterpret_cast<const char*>(&s.capacity) - base, 16);
    EXPECT_EQ(reinterpret_cast<const char*>(&s.length) - base, 24);
}

// Follows one object through its states: an empty string owns a one-byte block holding a NUL, a
// destroyed one has null data and zero fields, and a borrowed one points at memory it must not
// free.
TEST(String, ShapesEmptyDestroyedAndBorrowed) {
    qoString s;
    ASSERT_TRUE(s.initEmpty());
    EXPECT_EQ(s.size, 1u);
    EXPECT_EQ(s.capacity, 1u);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.data[0], 0);
    // Null stands for "no block", which differs from an empty text: it equals the destroyed string
    // below but not this one.
    EXPECT_FALSE(s.equalsCString(nullptr));
    EXPECT_TRUE(s.equalsCString(""));

    s.destroy();
    EXPECT_EQ(s.data, nullptr);
    // The combined value is zero only if all three fields are.
    EXPECT_EQ(s.size | s.capacity | s.length, 0u);
    EXPECT_TRUE(s.equalsCString(nullptr));
    qoString copy;
    ASSERT_TRUE(copy.initCopy(s));  // a copy of a destroyed string is the same
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_TRUE(copy.equals(s));
    s.destroy();  // destroying again is harmless

    // A borrowed view as the String natives make it: size, length and
    // capacity all equal the text length; the NUL lies just past the view.
    char payload[] = "hello";
    // s was destroyed just before, so it holds no block of its own when it takes the view.
    s.initBorrowed(qoStringView{payload, 5, 5, 5});
    EXPECT_TRUE(s.equalsCString("hello"));
    ASSERT_TRUE(copy.initCopy(s));  // the copy gets its own block and its NUL
    EXPECT_NE(copy.data, payload);
    expectWellFormed(copy, "copy of view");
    EXPECT_EQ(text(copy), "hello");
    // Clearing the fields must come before destroy, which then finds nothing to free; payload is a
    // local array.
    s.resetFields();
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.length, 0u);
    s.destroy();  // frees nothing: the payload is the caller's
    copy.destroy();
}

TEST(String, AssignmentKeepsTwoNulsAndCopiesExactSize) {
    qoString s;
    s.initEmpty();
    ASSERT_TRUE(s.assignCString("abc"));
    EXPECT_EQ(s.length, 3u);
    // Three letters and two NULs make 5, and the block is allocated at exactly that size.
    EXPECT_EQ(s.size, 5u);
    EXPECT_EQ(s.capacity, 5u);
    EXPECT_EQ(std::memcmp(s.data, "abc\0\0", 5), 0);

    qoString copy;
    ASSERT_TRUE(copy.initCopy(s));
    EXPECT_EQ(copy.capacity, 5u);
    EXPECT_EQ(copy.size, 5u);
    EXPECT_EQ(copy.length, 3u);

    // A shorter text reuses the block.
    char* block = s.data;
    ASSERT_TRUE(s.assignBytes("xy", 2));
    EXPECT_EQ(s.data, block);
    // Size follows the new text, 2 + 2 = 4, while the unchanged pointer shows that the larger
    // block stayed in use.
    EXPECT_EQ(s.size, 4u);
    EXPECT_EQ(text(s), "xy");
    ASSERT_TRUE(s.assignBytes("pq\0rs", ~uint64_t{0}));  // all ones: up to the NUL
    EXPECT_EQ(text(s), "pq");

    ASSERT_TRUE(copy.assign(s));
    // copy had room for 5 bytes, but assign fits the capacity to the source's size, where
    // assignBytes above kept the larger block.
    EXPECT_EQ(copy.capacity, s.size);
    EXPECT_TRUE(copy.equals(s));
    // Assigning a string to itself must not free or overwrite the text before it has been read.
    ASSERT_TRUE(copy.assign(copy));
    EXPECT_EQ(text(copy), "pq");
    s.destroy();
    copy.destroy();
}

// Source and target share one block. In the last row "cde" moves from bytes 2 to 4 down to bytes 0
// to 2, so the ranges overlap at byte 2 and the copy must allow for that. When the block is
// replaced, the old one has to live until its bytes are copied.
TEST(String, AssignFromItsOwnBytes) {
    struct Case {
        const char* start;
        uint64_t offset;
        uint64_t count;
        const char* result;
    } cases[] = {
        {"hello world", 6, 5, "world"},
        {"hello world", 0, 5, "hello"},
        {"hello world", 0, ~uint64_t{0}, "hello world"},  // needs more room: grows
        {"abcdef", 2, 3, "cde"},
    };
    for (const Case& c : cases) {
        Str s(c.start);
        ASSERT_TRUE(s.s.assignBytes(s.s.data + c.offset, c.count));
        EXPECT_EQ(text(s.s), c.result) << c.start;
        expectWellFormed(s.s, c.start);
    }
}

TEST(String, AppendCharZeroCountsIt) {
    Str s("ab");
    // The zero becomes part of the text, so the new length 3 is returned and a separate closing
    // NUL follows at data[3].
    EXPECT_EQ(s.s.appendChar(0), 3u);
    EXPECT_EQ(s.s.length, 3u);
    EXPECT_EQ(s.s.data[2], 0);
    EXPECT_EQ(s.s.data[3], 0);
    EXPECT_EQ(s.s.capacity, 9u);  // one byte into a full block of 4: 1 + 2 * 4
    // Counting again stops at the first NUL, which is now the appended byte, so the result falls
    // back to 2.
    EXPECT_EQ(s.s.recount(), 2u);
}

// Inserting a zero shifts the later bytes but returns 0 and leaves length at 3, so data[3] is then
// 'c' and not a NUL. That is the exception named above expectWellFormed, which is therefore not
// called here.
TEST(String, InsertCharZeroLeavesLength) {
    Str s("abc");
    EXPECT_EQ(s.s.insertChar(1, 0), 0u);
    EXPECT_EQ(s.s.length, 3u);
    EXPECT_EQ(std::memcmp(s.s.data, "a\0bc", 4), 0);
    EXPECT_EQ(s.s.insertChar(0, 'x'), 4u);
    EXPECT_EQ(std::memcmp(s.s.data, "xa\0bc", 5), 0);
}

TEST(String, AppendsAndInsertsWorkAtLength) {
    struct Case {
        const char* name;
        uint64_t (*apply)(qoString&);
        // The new length on success, but 0 when there was nothing to append. For "d\0e" the result
        // is 4 because the text ends at the NUL even though three bytes were passed.
        uint64_t result;
        const char* text;
    } cases[] = {
        {"appendCString", [](qoString& s) { return s.appendCString("def"); }, 6, "abcdef"},
        {"appendCString empty", [](qoString& s) { return s.appendCString(""); }, 0, "abc"},
        {"appendBytes with NUL", [](qoString& s) { return s.appendBytes("d\0e", 3); }, 4, "abcd"},
        {"insertBytes", [](qoString& s) { return s.insertBytes(1, "XY", 2); }, 5, "aXYbc"},
        {"appendCStringRecount", [](qoString& s) { return s.appendCStringRecount("de"); }, 5,
         "abcde"},
        {"insertCStringRecount", [](qoString& s) { return s.insertCStringRecount(0, ">"); }, 4,
         ">abc"},
        {"appendString of itself", [](qoString& s) { return s.appendString(s); }, 6, "abcabc"},
        {"appendStringRecount of itself", [](qoString& s) { return s.appendStringRecount(s); }, 6,
         "abcabc"},
        {"insertBytes of its own text", [](qoString& s) { return s.insertBytes(1, s.data, 3); }, 6,
         "aabcbc"},
    };
    for (const Case& c : cases) {
        Str s("abc");
        // Text after the NUL must not be taken for text: appends go at length.
        s.s.bytes().resize(s.s.size + 4);
        // "abc" has size 5, so these bytes fill positions 5 to 8, behind both NULs. An append that
        // went by size instead of length would put its text after them.
        std::memcpy(s.s.data + 5, "ZZZZ", 4);
        // The rows that pass the string to itself read from the block being changed. Inserting
        // "abc" at 1 must give "aabcbc", although opening the gap moves part of the source.
        EXPECT_EQ(c.apply(s.s), c.result) << c.name;
        EXPECT_EQ(text(s.s), c.text) << c.name;
        expectWellFormed(s.s, c.name);
    }
}

// Neither a new string nor a destroyed one needs an init call before appending; the append creates
// the block.
TEST(String, AppendToStringWithoutBlockStartsFromEmpty) {
    qoString s;
    EXPECT_EQ(s.appendCString("xyz"), 3u);
    expectWellFormed(s, "append");
    s.destroy();
    EXPECT_EQ(s.appendChar('q'), 1u);
    expectWellFormed(s, "appendChar");
    EXPECT_EQ(text(s), "q");
    s.destroy();
}

// With false the block stays and size drops to 1 for the NUL; with true the string returns to the
// one-byte block of a fresh empty string.
TEST(String, ClearFreesOrKeepsTheBlock) {
    Str s("some text");
    uint64_t capacity = s.s.capacity;
    s.s.clear(false);
    EXPECT_EQ(s.s.length, 0u);
    EXPECT_EQ(s.s.size, 1u);
    EXPECT_EQ(s.s.capacity, capacity);
    s.s.clear(true);
    EXPECT_EQ(s.s.size, 1u);
    EXPECT_EQ(s.s.capacity, 1u);
    expectWellFormed(s.s, "cleared");
}

TEST(String, RemoveCharsCompactsInPlace) {
    Str s("a/b//c");
    ASSERT_EQ(s.s.size, 8u);
    EXPECT_EQ(s.s.removeChar('/'), 3u);
    EXPECT_EQ(text(s.s), "abc");
    EXPECT_EQ(s.s.length, 3u);
    // Size stays at 6 + 2 = 8 although three characters went; eraseRange, tested further down,
    // does lower it.
    EXPECT_EQ(s.s.size, 8u);
    expectWellFormed(s.s, "removeChar");

    Str t("-a-b+c+");
    // The argument is a set of single characters, not a sequence: two dashes and two pluses go,
    // which makes 4.
    EXPECT_EQ(t.s.removeChars("+-"), 4u);
    EXPECT_EQ(text(t.s), "abc");
    EXPECT_EQ(t.s.removeChars(""), 0u);
    Str u("xx");
    EXPECT_EQ(u.s.removeChar('x'), 2u);
    EXPECT_EQ(u.s.length, 0u);
    // With every character removed, the closing NUL must move to the very start.
    EXPECT_EQ(u.s.data[0], 0);
}

// The shorter text comes first whatever its letters, so "zz" is below "aaa". Bytes compare as
// unsigned: 0x80 is 128 and lies above 'a' at 97, whereas a signed char would put it below.
TEST(String, MapKeyOrderIsLengthThenUnsignedBytes) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // -1 a < b, 0 neither, 1 a > b
    } cases[] = {
        {"zz", "aaa", -1}, {"abc", "abd", -1}, {"abc", "abc", 0},
        {"", "a", -1},     {"\x80", "a", 1},   {"b", "a", 1},
    };
    for (const Case& c : cases) {
        Str a(c.a), b(c.b);
        // For each pair exactly one of the three relations may hold, as an ordered map needs from
        // its keys.
        EXPECT_EQ(a.s.lessThan(b.s), c.order < 0) << c.a << " < " << c.b;
        EXPECT_EQ(a.s.greaterThan(b.s), c.order > 0) << c.a << " > " << c.b;
        EXPECT_EQ(a.s.equals(b.s), c.order == 0) << c.a << " == " << c.b;
    }
}

TEST(String, EqualityComparesTheTextOnly) {
    Str a("abc"), b("abc");
    // Just one of the two strings is enlarged, so a comparison that looked at size or capacity
    // would call them different.
    b.s.bytes().resize(b.s.size + 8);  // different size and capacity
    EXPECT_TRUE(a.s.equals(b.s));
    EXPECT_TRUE(a.s.equalsCString("abc"));
    EXPECT_FALSE(a.s.equalsCString("abcd"));
    EXPECT_FALSE(a.s.equalsCString("abd"));
}

TEST(String, ReplaceRange) {
    Str same("abcd");
    char* block = same.s.data;
    uint64_t size = same.s.size;
    // A replacement as long as the range is written in place, so neither the block nor size may
    // change. The return value is the new length.
    EXPECT_EQ(same.s.replaceRange(1, 2, "XY", 2), 4u);
    EXPECT_EQ(text(same.s), "aXYd");
    EXPECT_EQ(same.s.data, block);
    EXPECT_EQ(same.s.size, size);

    struct Case {
        const char* start;
        uint64_t position, count;
        const char* with;
        const char* result;
    } cases[] = {
        {"abcd", 1, 2, "X", "aXd"},          {"abcd", 1, 2, "", "ad"},
        {"abcd", 0, 0, "<<", "<<abcd"},      {"abcd", 4, 0, "efghijklmnop", "abcdefghijklmnop"},
        {"abcd", 1, 3, "BCDEFG", "aBCDEFG"},
    };
    // The rows cover a shorter, an empty and a longer replacement, an insertion at 0 with count 0,
    // and one at the length, which is the last valid position.
    for (const Case& c : cases) {
        Str s(c.start);
        EXPECT_EQ(s.s.replaceRangeWithCString(c.position, c.count, c.with), strlen(c.result));
        EXPECT_EQ(text(s.s), c.result) << c.start << " with " << c.with;
        expectWellFormed(s.s, c.with);
    }

    // The replacement may be a piece of the string itself.
    Str self("abcdef");
    // "def" replaces "a", which pushes the source itself two places to the right; the bytes must
    // be taken as they were before the move.
    EXPECT_EQ(self.s.replaceRange(0, 1, self.s.data + 3, 3), 8u);
    EXPECT_EQ(text(self.s), "defbcdef");
    // Bytes 2 to 6 of "defbcdef" give way to its first two, so "de", "de" and the remaining "f"
    // make "dedef".
    EXPECT_EQ(self.s.replaceRange(2, 5, self.s.data, 2), 5u);
    EXPECT_EQ(text(self.s), "dedef");
}

TEST(String, SubstringCutsWhenAsked) {
    Str s("abcdefg");
    // With true the piece is also removed from the source: "cde" leaves "abcdefg" and "abfg"
    // remains.
    qoString part = s.s.substring(2, 3, true);
    EXPECT_EQ(text(part), "cde");
    expectWellFormed(part, "part");
    EXPECT_EQ(text(s.s), "abfg");
    expectWellFormed(s.s, "cut");
    part.destroy();

    part = s.s.substringFrom(1, false);
    EXPECT_EQ(text(part), "bfg");
    EXPECT_EQ(text(s.s), "abfg");
    // The argument is a start position, not a count: from 3 in "abfg" there is just "g".
    qoString rest = s.s.tail(3);
    EXPECT_EQ(text(rest), "g");
    part = s.s.substringFrom(2, true);  // the moved-into string frees its old block
    EXPECT_EQ(text(part), "fg");
    EXPECT_EQ(text(s.s), "ab");
    part.destroy();
    rest.destroy();
}

TEST(String, EraseRangeMovesTheNulAndShrinksSize) {
    Str s("abcdef");
    uint64_t size = s.s.size;
    s.s.eraseRange(1, 3);
    EXPECT_EQ(text(s.s), "aef");
    // Size drops by the three erased bytes, so the spare room behind the text stays as large as
    // before.
    EXPECT_EQ(s.s.size, size - 3);
    expectWellFormed(s.s, "erase");
}

// Random edits against std::string; the invariants are checked after each.
TEST(String, RandomEditsMatchStdString) {
    // The seed is fixed and the raw engine output is used, so every run makes the same edits.
    std::mt19937 rng(777);
    std::string model;
    qoString s;
    s.initEmpty();
    const char alphabet[] = "abcdefghij/\\";
    for (int step = 0; step < 20000; ++step) {
        char piece[8];
        // At most 7 characters, which leaves room for the NUL in the 8-byte array.
        uint64_t pieceLength = rng() % 8;
        for (uint64_t i = 0; i < pieceLength; ++i) {
            piece[i] = alphabet[rng() % 12];
        }
        piece[pieceLength] = 0;
        uint64_t n = model.size();
        // The position may equal the length, and the count is limited to what follows it, so every
        // range handed to the edits lies inside the text.
        uint64_t pos = rng() % (n + 1);
        uint64_t count = rng() % (n - pos + 1);
        switch (rng() % 10) {
            case 0:
                // An empty piece starts with its NUL, and appending that would put a zero byte
                // into the text; 'z' takes its place.
                s.appendChar(piece[0] == 0 ? 'z' : piece[0]);
                model.push_back(piece[0] == 0 ? 'z' : piece[0]);
                break;
            case 1:
                s.appendCString(piece);
                model += piece;
                break;
            case 2:
                s.insertBytes(pos, piece, pieceLength);
                model.insert(pos, piece);
                break;
            case 3:
                s.eraseRange(pos, count);
                model.erase(pos, count);
                break;
            case 4:
                s.replaceRange(pos, count, piece, pieceLength);
                model.replace(pos, count, piece);
                break;
            case 5: {
                bool cut = rng() % 2 == 0;
                qoString part = s.substring(pos, count, cut);
                ASSERT_EQ(text(part), model.substr(pos, count));
                if (cut) {
                    model.erase(pos, count);
                }
                part.destroy();
                break;
            }
            case 6:
                s.removeChar('/');
                std::erase(model, '/');
                break;
            case 7:
                // Full assignments happen in one of 16 such draws, and clears below in one of 32,
                // so the text can grow long between resets.
                if (rng() % 16 == 0) {
                    s.assignCString(piece);
                    model = piece;
                }
                break;
            case 8:
                // Recounting gives the true length here because no edit in this loop puts a NUL
                // into the text.
                s.insertCStringRecount(pos, piece);
                model.insert(pos, piece);
                break;
            case 9:
                if (rng() % 32 == 0) {
                    s.clear(rng() % 2 == 0);
                    model.clear();
                }
                break;
        }
        // Stops at the first difference, since every later step would start from two different
        // texts.
        ASSERT_EQ(text(s), model) << "step " << step;
        expectWellFormed(s, "random step");
    }
    s.destroy();
}

std::u16string wtext(const qoWString& w) {
    return std::u16string(w.data, w.length);
}

// Length, size and capacity count 16-bit units, not bytes, and follow the narrow string's pattern:
// three units and two NULs make 5. A count of all ones again means up to the NUL.
TEST(WString, EmptyAssignAndClear) {
    qoWString w;
    ASSERT_TRUE(w.initEmpty());
    EXPECT_EQ(w.size, 1u);
    EXPECT_EQ(w.capacity, 1u);
    EXPECT_EQ(w.data[0], 0);
    ASSERT_TRUE(w.assignUnits(u"abc", ~uint64_t{0}));
    EXPECT_EQ(w.length, 3u);
    EXPECT_EQ(w.size, 5u);
    EXPECT_EQ(w.capacity, 5u);
    char16_t* block = w.data;
    // The count cuts the source after "xy", and the closing zero must be written over the old
    // third unit.
    ASSERT_TRUE(w.assignUnits(u"xyz!", 2));
    EXPECT_EQ(w.data, block);
    EXPECT_EQ(wtext(w), u"xy");
    EXPECT_EQ(w.data[2], 0);
    w.clear(false);
    EXPECT_EQ(w.length, 0u);
    EXPECT_EQ(w.capacity, 5u);
    w.destroy();
    EXPECT_EQ(w.data, nullptr);

    ASSERT_TRUE(w.initFromWideCString(u"C:\\tmp"));
    EXPECT_EQ(wtext(w), u"C:\\tmp");
    w.destroy();
}

// Both kinds of slash separate, and the last one decides. Without any, the whole text serves as
// directory and as file name. A final slash gives an empty file name, while an empty path gives
// null, so callers must tell the two apart.
TEST(WString, DirectoryAndFileName) {
    struct Case {
        const char16_t* path;
        const char16_t* directory;
        const char16_t* file;  // null: no file name
    } cases[] = {
        {u"C:\\dir\\file", u"C:\\dir", u"file"},
        {u"\\file", u"", u"file"},
        {u"file", u"file", u"file"},
        {u"a/b\\c", u"a/b", u"c"},
        {u"dir/", u"dir", u""},
        {u"", u"", nullptr},
    };
    for (const Case& c : cases) {
        qoWString w;
        w.initFromWideCString(c.path);
        qoWString dir = w.directoryPart();
        EXPECT_EQ(wtext(dir), c.directory);
        EXPECT_EQ(dir.data[dir.length], 0);
        // The returned pointer is not freed here and is read before w is destroyed, whereas dir is
        // a string of its own and needs its own destroy.
        const char16_t* file = w.fileName();
        if (c.file == nullptr) {
            EXPECT_EQ(file, nullptr);
        } else {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(std::u16string(file), c.file);
        }
        dir.destroy();
        w.destroy();
    }
}

}  // namespace
}  // namespace qostl
