/*
 * Checks the path operations of qoString, and the free pointer functions beside them, against
 * tables that pair an input with the exact text expected. A table row puts its input into a Str,
 * which owns the string, calls the operation and compares the outcome through text() or from().
 * expectWellFormed adds a check of the string's bookkeeping. Strings returned by value belong to
 * the test, which destroys them by hand after the checks. The last test has no table: it generates
 * paths and checks that toAbsolutePath undoes toRelativePath.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "foundation/qostring.h"

namespace qostl {
namespace {

// Copies by the length field, not up to the terminator, so a wrong length shows as a text mismatch
// even when the bytes are right.
std::string text(const qoString& s) {
    return std::string(s.data, s.length);
}

// The rule is length + 1 <= size <= capacity with a zero byte at data[length]; a text of 3 bytes
// needs a size of at least 4. The order matters: a null data pointer or a length beyond the block
// ends the helper before data[length] is read. A failed ASSERT leaves this helper, not the calling
// test, so the caller still reaches its destroy() calls.
void expectWellFormed(const qoString& s, const std::string& where) {
    ASSERT_NE(s.data, nullptr) << where;
    ASSERT_LE(s.length + 1, s.size) << where;
    ASSERT_LE(s.size, s.capacity) << where;
    ASSERT_EQ(s.data[s.length], 0) << where;
}

// Ties a qoString to a scope, so it is destroyed at the end of each table row and also when an
// ASSERT leaves the test early.
struct Str {
    qoString s;
    explicit Str(const char* t) { s.initFromCString(t); }
    ~Str() { s.destroy(); }
};

// The text a pointer into s stands for: from it to the end, or "(null)".
std::string from(const qoString& s, const char* p) {
    // p must lie inside the text or at its end. At the end it gives an empty string, which stays
    // distinct from "(null)": the file name of "dir/" is empty, that of "" is absent.
    return p == nullptr ? "(null)" : std::string(p, s.data + s.length - p);
}

TEST(Path, AppendPathJoinsWithOneSeparator) {
    // Separators at the join collapse to one, and one already on the path is the one kept: "a/"
    // and "//b" give "a/b". An empty path gets no separator added, so "b" stays "b", while a
    // segment that brings its own keeps it. An empty segment still leaves "a" with a separator at
    // its end.
    struct Case {
        const char* path;
        const char* segment;
        const char* expected;
    } cases[] = {
        {"a", "b", R"(a\b)"},
        {"a", R"(\b)", R"(a\b)"},
        {"a/", "//b", "a/b"},
        {"", "b", "b"},
        {"", R"(\b)", R"(\b)"},
        {R"(C:\dir)", "x", R"(C:\dir\x)"},
        {R"(C:\dir\)", R"(\x)", R"(C:\dir\x)"},
        {"a", "", R"(a\)"},
        {R"(a\)", R"(\\)", R"(a\)"},
    };
    for (const Case& c : cases) {
        Str s(c.path);
        EXPECT_TRUE(s.s.appendPath(c.segment));
        EXPECT_EQ(text(s.s), c.expected) << c.path << " + " << c.segment;
        expectWellFormed(s.s, c.path);
    }
}

TEST(Path, AppendExtensionJoinsWithOneDot) {
    // Dots follow the same scheme as separators in appendPath: "file." and "..txt" share one dot,
    // an empty path gets none added, and ".txt" keeps its own. A dot already inside the name does
    // not matter, so "a.b" and "c" give "a.b.c".
    struct Case {
        const char* path;
        const char* extension;
        const char* expected;
    } cases[] = {
        {"file", "txt", "file.txt"}, {"file.", "..txt", "file.txt"}, {"file", ".txt", "file.txt"},
        {"", "txt", "txt"},          {"", ".txt", ".txt"},           {"a.b", "c", "a.b.c"},
    };
    for (const Case& c : cases) {
        Str s(c.path);
        EXPECT_TRUE(s.s.appendExtension(c.extension));
        EXPECT_EQ(text(s.s), c.expected) << c.path << " + " << c.extension;
    }
}

TEST(Path, JoinsReadArgumentsInsideTheStringItself) {
    // Growing the string moves its block; the segment lay in the old one.
    Str s("abcdefgh");
    // Offset 4 is "efgh". The result has its separator at offset 8, so data + 9 below is "efgh"
    // again, this time in the new block. That offset relies on the first append having worked,
    // hence ASSERT and not EXPECT.
    ASSERT_TRUE(s.s.appendPath(s.s.data + 4));
    EXPECT_EQ(text(s.s), R"(abcdefgh\efgh)");
    ASSERT_TRUE(s.s.appendExtension(s.s.data + 9));
    EXPECT_EQ(text(s.s), R"(abcdefgh\efgh.efgh)");
    expectWellFormed(s.s, "self");
}

TEST(Path, NormalizeCollapsesSeparatorsAndDotSegments) {
    // The flag picks the separator written for the whole path, whichever kind the input used. In
    // "a/b//c/./d/../e" the double separator shrinks to one, "." disappears and ".." takes "d"
    // with it, leaving a, b, c, e. At the end of a path the two differ: "a/b/.." becomes "a", but
    // "a/." keeps its dot. Names that merely begin or end with dots, such as ".b" or "a.", are
    // ordinary segments.
    struct Case {
        const char* path;
        bool forward;
        const char* expected;
    } cases[] = {
        {"a/b//c/./d/../e", false, R"(a\b\c\e)"},
        {R"(C:\x\..\y)", true, "C:/y"},
        {"a/../c", false, R"(\c)"},  // the first segment drops to the first byte
        {"a/b/..", false, "a"},
        {R"(a\\b/./c/../d)", true, "a/b/d"},
        {"../x", false, R"(..\x)"},  // a leading '..' stays
        {"./x", true, "./x"},
        {"a/.", false, R"(a\.)"},  // a trailing '.' stays
        {"a/.b/c", true, "a/.b/c"},
        {"a./b", true, "a./b"},
        {"a/..b", true, "a/..b"},
        {R"(\\srv\\share)", false, R"(\srv\share)"},
        {"a/b/c/../../d", true, "a/d"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        Str s(c.path);
        // Taken before the call because normalizing shortens the text but must leave the size
        // field as it was. The return value checked next is the new length.
        uint64_t size = s.s.size;
        EXPECT_EQ(s.s.normalizePath(c.forward), std::strlen(c.expected)) << c.path;
        EXPECT_EQ(text(s.s), c.expected) << c.path << (c.forward ? " forward" : "");
        EXPECT_EQ(s.s.size, size) << c.path;
        expectWellFormed(s.s, c.path);
    }
}

TEST(Path, PartsOfAPath) {
    // The volume ends at the first ':' or double backslash, whichever comes first: in the row with
    // "y:z" the double backslash at offset 1 wins, so the volume is "x". Without either there is
    // no volume and volumeEnd is null. The directory ends before the last separator, and with no
    // separator it is the whole text, as for "file.txt". lastDot looks through the whole text, so
    // a dot in a directory name counts.
    struct Case {
        const char* path;
        const char* volume;
        const char* afterVolume;  // what volumeEnd points at, or "(null)"
        const char* directory;
        const char* fileName;
        const char* lastDot;
    } cases[] = {
        {R"(C:\dir)", "C", R"(\dir)", "C:", "dir", "(null)"},
        {R"(\\srv\share)", "", R"(srv\share)", R"(\\srv)", "share", "(null)"},
        {R"(C:\dir\file.txt)", "C", R"(\dir\file.txt)", R"(C:\dir)", "file.txt", ".txt"},
        {"file.txt", "", "(null)", "file.txt", "file.txt", ".txt"},
        {R"(C:\d.x\name)", "C", R"(\d.x\name)", R"(C:\d.x)", "name", R"(.x\name)"},
        {R"(a/b\c)", "", "(null)", "a/b", "c", "(null)"},
        {"dir/", "", "(null)", "dir", "", "(null)"},
        {R"(\file)", "", "(null)", "", "file", "(null)"},
        {R"(x\\y:z)", "x", R"(y:z)", R"(x\)", "y:z", "(null)"},
        {"", "", "(null)", "", "(null)", "(null)"},
    };
    for (const Case& c : cases) {
        Str s(c.path);
        // Both parts are strings of their own, destroyed at the end of the loop body. The checks
        // between do not leave the test, so a failing row still frees them.
        qoString volume = s.s.volumePart();
        qoString directory = s.s.directoryPart();
        EXPECT_EQ(text(volume), c.volume) << c.path;
        EXPECT_EQ(from(s.s, volumeEnd(s.s.data, s.s.length)), c.afterVolume) << c.path;
        EXPECT_EQ(text(directory), c.directory) << c.path;
        EXPECT_EQ(from(s.s, s.s.fileName()), c.fileName) << c.path;
        EXPECT_EQ(from(s.s, s.s.lastDot()), c.lastDot) << c.path;
        expectWellFormed(volume, c.path);
        expectWellFormed(directory, c.path);
        volume.destroy();
        directory.destroy();
    }
}

TEST(Path, PointerFunctionsOnPartialLengths) {
    // Offsets: a 0, separator 1, b 2, dot 3, c 4, separator 5, d 6.
    const char* path = R"(a\b.c\d)";
    // The byte at text + n counts: a separator there starts an empty name.
    EXPECT_EQ(fileNamePart(path, 1), path + 2);
    EXPECT_EQ(fileNamePart(path, 4), path + 2);
    EXPECT_EQ(fileNamePart(path, 0), nullptr);
    EXPECT_EQ(lastDotIn(path, 3), path + 3);
    EXPECT_EQ(lastDotIn(path, 2), nullptr);
    // Starts at 99 so that the 0 expected after a failed lookup proves the function wrote it.
    uint64_t baseLength = 99;
    // Over all 7 bytes the name is "d" at offset 6. The dot at 3 lies before it, so there is no
    // base name. With length 4 the name starts at 2 and the dot at 3 leaves the base "b", of
    // length 1.
    EXPECT_EQ(baseNamePart(path, 7, &baseLength), nullptr);
    EXPECT_EQ(baseLength, 0u);
    EXPECT_EQ(baseNamePart(path, 4, &baseLength), path + 2);
    EXPECT_EQ(baseLength, 1u);
    const char* hidden = ".cfg";  // a name that is all extension has an empty base
    EXPECT_EQ(baseNamePart(hidden, 4, &baseLength), hidden);
    EXPECT_EQ(baseLength, 0u);
}

TEST(Path, ReplacingPartsOrReportingTheirAbsence) {
    enum Op { CUT, EXTENSION, BASE_NAME, NAME };
    // The base name ends at the first dot of the file name and the extension starts at the last:
    // for "name.tar.gz", BASE_NAME replaces "name" and EXTENSION replaces ".gz". The dot goes with
    // the extension, so the argument brings its own, and an empty one turns "a.b" into "a". An
    // empty part still counts as present, as the base of ".cfg" and the name after a trailing
    // separator show. CUT ignores the argument.
    struct Case {
        const char* path;
        Op op;
        const char* argument;
        const char* expected;  // null: the operation reports no such part
    } cases[] = {
        {R"(C:\d.x\name.tar.gz)", EXTENSION, ".zip", R"(C:\d.x\name.tar.zip)"},
        {R"(C:\d.x\name.tar.gz)", BASE_NAME, "other", R"(C:\d.x\other.tar.gz)"},
        {R"(C:\d.x\name.tar.gz)", NAME, "n.txt", R"(C:\d.x\n.txt)"},
        {R"(C:\d.x\name.tar.gz)", CUT, "", R"(C:\d.x\name.tar)"},
        {R"(C:\d.x\name)", BASE_NAME, "other", nullptr},
        {R"(C:\d.x\name)", CUT, "", R"(C:\d)"},  // the last dot of the whole text
        {R"(C:\dir\name)", EXTENSION, ".zip", nullptr},
        {R"(C:\dir\name)", CUT, "", nullptr},
        {".cfg", BASE_NAME, "x", "x.cfg"},
        {"a.b", EXTENSION, "", "a"},
        {R"(dir\)", NAME, "f", R"(dir\f)"},
        {"", NAME, "f", nullptr},
        {"file", NAME, "other.txt", "other.txt"},
    };
    for (const Case& c : cases) {
        Str s(c.path);
        qoString* result = nullptr;
        switch (c.op) {
            case CUT:
                result = s.s.cutExtension();
                break;
            case EXTENSION:
                result = s.s.replaceExtension(c.argument);
                break;
            case BASE_NAME:
                result = s.s.replaceBaseName(c.argument);
                break;
            case NAME:
                result = s.s.replaceNameAndExtension(c.argument);
                break;
        }
        // A refused operation returns null and must leave the text untouched; a successful one
        // returns the string it was called on.
        if (c.expected == nullptr) {
            EXPECT_EQ(result, nullptr) << c.path << " op " << c.op;
            EXPECT_EQ(text(s.s), c.path) << c.path;
        } else {
            EXPECT_EQ(result, &s.s) << c.path << " op " << c.op;
            EXPECT_EQ(text(s.s), c.expected) << c.path << " op " << c.op;
        }
        expectWellFormed(s.s, c.path);
    }
}

TEST(Path, DotNames) {
    // Exactly one or two dots, as the whole text, make a dot name; three dots or an empty text do
    // not.
    struct Case {
        const char* text;
        bool dot;
    } cases[] = {{".", true},   {"..", true}, {"...", false},
                 {".a", false}, {"", false},  {"a", false}};
    for (const Case& c : cases) {
        Str s(c.text);
        EXPECT_EQ(s.s.isDotName(), c.dot) << c.text;
    }
}

TEST(Path, ToAbsolutePathResolvesLeadingDotSegments) {
    // Each leading ".." drops one segment of the reference: two of them against C:, a, b leave C:,
    // and then x is appended. A separator at the end of the reference adds no segment, and one at
    // the start of the relative path does not make it absolute. An empty reference gives an empty
    // result.
    struct Case {
        const char* relative;
        const char* reference;
        const char* expected;
    } cases[] = {
        {R"(..\x)", R"(C:\a\b)", R"(C:\a\x)"},
        {"x", R"(C:\a\b)", R"(C:\a\b\x)"},
        {R"(.\x)", R"(C:\a\b\)", R"(C:\a\b\x)"},
        {R"(..\..\x)", R"(C:\a\b)", R"(C:\x)"},
        {R"(..\x)", R"(C:\a\b\)", R"(C:\a\x)"},
        {"../x", "C:/a/b", "C:/a/x"},
        {R"(\x)", R"(C:\a)", R"(C:\a\x)"},
        {R"(.\.\x\..\y)", R"(C:\a)", R"(C:\a\x\..\y)"},  // only leading segments
        {"x", "", ""},
    };
    for (const Case& c : cases) {
        Str relative(c.relative);
        Str reference(c.reference);
        qoString result = relative.s.toAbsolutePath(reference.s);
        EXPECT_EQ(text(result), c.expected) << c.relative << " against " << c.reference;
        expectWellFormed(result, c.relative);
        result.destroy();
    }
}

TEST(Path, ToRelativePathClimbsOutOfTheReference) {
    // Shared leading segments drop out, each remaining reference segment becomes "..", and the
    // rest of the target follows. From C:, a, b to C:, a, c, d only b remains, so there is one
    // ".." before c and d. A reference without a trailing separator yields ".\c" for a direct
    // child, one with it just "c". The drive counts as a segment too, so going from C: to D:
    // climbs twice.
    struct Case {
        const char* target;
        const char* reference;
        // Converts the separators copied from the target; the climbing part uses backslashes
        // either way.
        bool backslash;
        const char* expected;
    } cases[] = {
        {R"(C:\a\c\d)", R"(C:\a\b)", false, R"(..\c\d)"},
        {R"(C:\a\b\c)", R"(C:\a\b)", false, R"(.\c)"},
        {R"(C:\a\b\c)", R"(C:\a\b\)", false, "c"},
        {R"(C:\ab)", R"(C:\a\b)", false, R"(..\..\ab)"},
        {R"(C:\a)", R"(C:\a\b)", false, R"(..\..\a)"},
        {R"(C:\a\b\f.txt)", R"(C:\a\c)", false, R"(..\b\f.txt)"},
        {R"(C:\a\bc)", R"(C:\a\b)", false, R"(..\bc)"},  // 'b' is not the directory 'bc'
        {R"(C:\a\b)", R"(C:\a\bc)", false, R"(..\b)"},
        {"C:/a/x/y", R"(C:\a\b)", false, R"(..\x/y)"},  // separators of either kind match
        {"C:/a/x/y", R"(C:\a\b)", true, R"(..\x\y)"},
        {R"(C:\a)", R"(C:\a)", false, ""},
        {R"(D:\a)", R"(C:\a)", false, R"(..\..\D:\a)"},
    };
    for (const Case& c : cases) {
        Str target(c.target);
        Str reference(c.reference);
        qoString result = target.s.toRelativePath(reference.s, c.backslash);
        EXPECT_EQ(text(result), c.expected) << c.target << " against " << c.reference;
        expectWellFormed(result, c.target);
        result.destroy();
    }
}

// A path made relative to a directory and resolved against it again is the
// path itself, for absolute paths of generated segments.
TEST(Path, RelativeThenAbsoluteGivesThePathBack) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> depth(0, 4);
    std::uniform_int_distribution<int> segmentLength(1, 2);
    // Two letters and segments of one or two characters make shared prefixes frequent, including
    // near misses such as "a" against "ab".
    std::uniform_int_distribution<int> letter(0, 1);
    auto makePath = [&](bool trailing) {
        std::string p = R"(C:)";
        for (int d = depth(rng); d > 0; --d) {
            p += '\\';
            for (int n = segmentLength(rng); n > 0; --n) {
                p += static_cast<char>('a' + letter(rng));
            }
        }
        // At depth 0 only "C:" has been built, and it gets its separator regardless of trailing.
        // Any segment adds at least two characters, so size 2 means depth 0.
        if (trailing || p.size() == 2) {
            p += '\\';
        }
        return p;
    };
    for (int iteration = 0; iteration < 4000; ++iteration) {
        std::string target = makePath(false);
        std::string reference = makePath(letter(rng) == 1);
        // The second test covers a reference that is the target plus a separator. The reverse
        // cannot arise: a target ends in a separator only as the bare root, and a reference is
        // never just "C:".
        if (target == reference || target + '\\' == reference) {
            continue;  // the same directory has no relative form to resolve
        }
        Str t(target.c_str());
        Str r(reference.c_str());
        qoString relative = t.s.toRelativePath(r.s, true);
        qoString back = relative.toAbsolutePath(r.s);
        EXPECT_EQ(text(back), target)
            << target << " against " << reference << " via " << text(relative);
        relative.destroy();
        back.destroy();
    }
}

}  // namespace
}  // namespace qostl
