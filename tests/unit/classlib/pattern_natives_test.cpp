// The natives of /XRegular and /Pattern called directly: byte-pattern matches
// with their sections, letters and range errors; regular-expression searches
// with their records, empty matches, UTF-8 steps, the limits that end a runaway
// search, and a table of patterns against Python's re.

#include <gtest/gtest.h>
#include <pcre.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "classlib/pattern_regex.h"
#include "classlib/pattern_support.h"
#include "unit/classlib/native_test_support.h"
#include "vm/array.h"

namespace classlib {
// Gives the names below the common native signature, so they can be called directly and put in
// Native variables. The declarations must stay in namespace classlib and match the definitions, or
// the test will not link.
#define PATTERN_NATIVE(name) void name(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
PATTERN_NATIVE(xRegularMatch)
PATTERN_NATIVE(xRegularResultConstruct)
PATTERN_NATIVE(xRegularResultIsSucceed)
PATTERN_NATIVE(xRegularResultGetValue)
PATTERN_NATIVE(xRegularResultGetMatchResult)
PATTERN_NATIVE(xRegularResultGetRegularLength)
PATTERN_NATIVE(xRegularResultGetRegularPosition)
PATTERN_NATIVE(xRegularResultGetRegularSectionLength)
PATTERN_NATIVE(xRegularResultGetRegularSectionPosition)
PATTERN_NATIVE(xRegularResultGetExpressionSectionLength)
PATTERN_NATIVE(xRegularResultGetExpressionSectionPosition)
PATTERN_NATIVE(xRegularResultGetSectionCount)
PATTERN_NATIVE(freePeerBlock)
PATTERN_NATIVE(patternConstruct)
PATTERN_NATIVE(patternConstructOptions)
PATTERN_NATIVE(patternMatch)
PATTERN_NATIVE(patternFinalize)
PATTERN_NATIVE(patternCompile)
PATTERN_NATIVE(patternTest)
PATTERN_NATIVE(patternResultGet)
PATTERN_NATIVE(patternResultStart)
PATTERN_NATIVE(patternResultEnd)
PATTERN_NATIVE(patternResultLength)
PATTERN_NATIVE(patternResultErrorCode)
PATTERN_NATIVE(patternResultFinalize)
#undef PATTERN_NATIVE
}  // namespace classlib

namespace classlibtest {
namespace {

using Native = void (*)(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);

// Cells the fixture owns and clears at the end; results are run through their
// finalisers first, as the collector would.
class PatternNatives : public NativeTest {
protected:
    void TearDown() override {
        // Goes from newest to oldest, so a group's record is finalised before its match, its
        // search and the pattern they came from. The finalisers receive ctx, which is why this
        // happens before the base class releases it. They also run on cells that stayed null or
        // were already finalised by a test, and have to accept both.
        for (auto it = cells_.rbegin(); it != cells_.rend(); ++it) {
            if (it->finalizer != nullptr) {
                it->finalizer(ctx, &it->cell, nullptr, 0, nullptr);
            }
            it->cell.clear();
        }
        cells_.clear();
        NativeTest::TearDown();
    }

    vm::Value& cell(Native finalizer = nullptr) {
        // References handed out earlier stay valid because emplace_back on a deque does not move
        // existing elements; with a vector, a later cell() could leave the callers' references
        // dangling.
        Held& held = cells_.emplace_back();
        held.finalizer = finalizer;
        return held.cell;
    }

    vm::Value& text(const std::string& bytes) {
        vm::Value& c = cell();
        // The length is passed explicitly, so NUL bytes and invalid UTF-8 reach the natives
        // unchanged.
        EXPECT_TRUE(c.setString(ctx, bytes.data(), bytes.size()));
        return c;
    }

    vm::Value& bytes(const std::vector<uint8_t>& data) {
        vm::Array* array = machine.newArray();
        EXPECT_NE(array, nullptr);
        EXPECT_TRUE(array->initFromBytes(ctx, vm::TYPE_BYTE, data.data(), data.size()));
        vm::Value& c = cell();
        // The cell takes its own reference before the creating one is released; in the other order
        // the array could be freed before the cell held it.
        c.setObject(array);
        vm::releaseRef(array);
        return c;
    }

    vm::Value& number(int32_t value) {
        vm::Value& c = cell();
        c.setInt(value);
        return c;
    }

    // Runs the native; its result goes into a fixture cell finalised with
    // resultFinalizer. raised holds what it raised ("" for nothing).
    vm::Value& run(Native native, vm::Value* self, std::vector<vm::Value*> args,
                   Native resultFinalizer = nullptr) {
        // The native works on copies, so it can overwrite its arguments without touching the
        // fixture's cells. The copies are cleared right after the call, so a result that outlives
        // it must hold its own reference to whatever it needs.
        std::vector<vm::Value> copies(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            copies[i].assign(*args[i]);
        }
        // Created after the cells of the arguments, so teardown reaches this result before the
        // objects it was made from.
        vm::Value& result = cell(resultFinalizer);
        native(ctx, self, copies.data(), static_cast<int32_t>(copies.size()), &result);
        for (vm::Value& copy : copies) {
            copy.clear();
        }
        // Takes the exception off the Context so the next run starts with none pending. Each run
        // overwrites raised, also those inside intOf, get and search, so a test has to read it
        // before calling another helper.
        raised = takeRaised();
        return result;
    }

    int32_t intOf(Native native, vm::Value& self, std::vector<vm::Value*> args = {}) {
        vm::Value& result = run(native, &self, std::move(args));
        // INT32_MIN stays in place when getInt stores nothing, so a native that raised or returned
        // no int shows up as a value that no test expects.
        int32_t value = INT32_MIN;
        result.getInt(value);
        return value;
    }

    // XRegular.Match(data, position, length, pattern).
    vm::Value& byteMatch(vm::Value& data, int32_t position, int32_t length, vm::Value& pattern) {
        return run(classlib::xRegularMatch, nullptr,
                   {&data, &number(position), &number(length), &pattern}, classlib::freePeerBlock);
    }

    // A /Pattern compiled from the text with the options.
    vm::Value& compiled(const std::string& pattern, int32_t options = 0) {
        // The finaliser is attached before the pattern is compiled, so the compiled peer is
        // released at teardown even if a later check fails. The constructor native is then run by
        // hand on the new object.
        vm::Value& self = cell(classlib::patternFinalize);
        EXPECT_TRUE(classlib::newInstanceByPath(ctx, "/Pattern", self));
        run(classlib::patternConstructOptions, &self, {&text(pattern), &number(options)});
        EXPECT_EQ(raised, "");
        return self;
    }

    vm::Value& search(vm::Value& pattern, const std::string& subject, int32_t options = 0) {
        return run(classlib::patternMatch, &pattern, {&text(subject), &number(options)},
                   classlib::patternResultFinalize);
    }

    vm::Value& get(vm::Value& result, int32_t i) {
        // A search result gives a match, a match gives a group, and both are records with a
        // finaliser of their own. The answer is null for a group that took no part.
        return run(classlib::patternResultGet, &result, {&number(i)},
                   classlib::patternResultFinalize);
    }

    // Every match of the search as "start:end" pairs, joined as regex_peer.py
    // prints them; groups past the pairs PCRE reported are padded with -1:-1.
    std::string spans(vm::Value& result, int32_t groups) {
        // Works on two levels: the result's length is the number of matches, and a match's length
        // is the number of pairs, the whole match being pair 0. For "(a)|(b)" on "ab" with two
        // groups it gives "0:1,0:1,-1:-1 1:2,-1:-1,1:2".
        std::string out;
        int32_t count = intOf(classlib::patternResultLength, result);
        for (int32_t i = 0; i < count; ++i) {
            vm::Value& match = get(result, i);
            int32_t pairs = intOf(classlib::patternResultLength, match);
            out += i == 0 ? "" : " ";
            for (int32_t g = 0; g <= groups; ++g) {
                out += g == 0 ? "" : ",";
                // Asking for a group at or past pairs would raise "out of bound", so those indices
                // are padded without a call. An unset group below the last pair comes back as a
                // null record and prints the same way.
                vm::Value* group = g < pairs ? &get(match, g) : nullptr;
                if (group == nullptr || group->isNull()) {
                    out += "-1:-1";
                    continue;
                }
                out += std::to_string(intOf(classlib::patternResultStart, *group)) + ":" +
                       std::to_string(intOf(classlib::patternResultEnd, *group));
            }
        }
        // "-" marks a search without matches, which keeps it apart from an empty match at the
        // start, "0:0".
        return count == 0 ? "-" : out;
    }

    struct Held {
        vm::Value cell;
        Native finalizer = nullptr;
    };
    // A deque because callers keep references to the cells while more are added.
    std::deque<Held> cells_;
    std::string raised;
};

// The class path and separator exactly as takeRaisedFrom joins them; tests append the message.
const char ILLEGAL[] = "/IllegalArgumentException|";

// FF FE, a 2-byte, a 4-byte and a 4-byte little-endian field, then l bytes.
const char FRAME[] = "[FFFE]{c:LEBB}<len:2>{t:LEBB}<len:4>{l:LEBB}<len:4>*<len:l>";

std::vector<uint8_t> frameBytes(uint32_t payload) {
    // The leading 00 puts the frame at offset 1, so a mix-up of absolute and relative offsets
    // shows. 34 12 is 0x1234 and 78 56 34 12 is 0x12345678, low byte first.
    std::vector<uint8_t> data = {0x00, 0xFF, 0xFE, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
    for (int k = 0; k < 4; ++k) {
        // The length field is written low byte first, so a payload of 5 becomes 05 00 00 00.
        data.push_back(static_cast<uint8_t>(payload >> (8 * k)));
    }
    for (uint32_t k = 0; k < payload; ++k) {
        data.push_back(static_cast<uint8_t>(k));
    }
    // One byte beyond the frame that the match must leave out.
    data.push_back(0xAA);
    return data;
}

TEST_F(PatternNatives, FramePatternGivesSectionsThatTileTheMatch) {
    vm::Value& data = bytes(frameBytes(5));
    // The data is 19 bytes long, and 18 from position 1 takes in the trailing AA. The match must
    // stop after 17, which shows that its end comes from the length field and not from the window.
    vm::Value& result = byteMatch(data, 1, 18, text(FRAME));
    ASSERT_EQ(raised, "");
    ASSERT_EQ(result.typeCode(), vm::TYPE_OBJECT);
    EXPECT_EQ(intOf(classlib::xRegularResultGetMatchResult, result), 0);
    vm::Value& succeed = run(classlib::xRegularResultIsSucceed, &result, {});
    EXPECT_EQ(succeed.typeCode(), vm::TYPE_BOOL);
    EXPECT_EQ(succeed.payload, 1u);
    // 2 + 2 + 4 + 4 + 5 bytes from position 1.
    int32_t end = intOf(classlib::xRegularResultGetRegularLength, result);
    // GetRegularLength returns the offset just past the match, here 18, so the start is taken off
    // to get the byte count.
    EXPECT_EQ(end - 1, 17);
    EXPECT_EQ(intOf(classlib::xRegularResultGetRegularPosition, result), 1);

    vm::Value upper;
    upper.setChar('C');
    // Letters are looked up without regard to case, so C and c read the same field. A character
    // that names no field, such as 7 below, gives 0 and does not raise.
    EXPECT_EQ(intOf(classlib::xRegularResultGetValue, result, {&upper}), 0x1234);
    vm::Value lower;
    lower.setChar('c');
    EXPECT_EQ(intOf(classlib::xRegularResultGetValue, result, {&lower}), 0x1234);
    vm::Value letterT;
    letterT.setChar('t');
    EXPECT_EQ(intOf(classlib::xRegularResultGetValue, result, {&letterT}), 0x12345678);
    vm::Value digit;
    digit.setChar('7');
    EXPECT_EQ(intOf(classlib::xRegularResultGetValue, result, {&digit}), 0);

    int32_t count = intOf(classlib::xRegularResultGetSectionCount, result);
    ASSERT_GT(count, 1);
    std::string pattern = FRAME;
    int32_t expressionEnd = 0;
    for (int32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // For sections of the data, the SectionLength native gives the start and the
        // SectionPosition native gives the length. The expression sections further down use the
        // two names the other way round.
        int32_t start =
            intOf(classlib::xRegularResultGetRegularSectionLength, result, {&number(i)});
        int32_t length =
            intOf(classlib::xRegularResultGetRegularSectionPosition, result, {&number(i)});
        int32_t next = i + 1 < count ? intOf(classlib::xRegularResultGetRegularSectionLength,
                                             result, {&number(i + 1)})
                                     : end;
        // Each section must end where the next begins, and the last must end with the match, so no
        // matched byte is skipped or counted twice.
        EXPECT_EQ(start + length, next);
        int32_t at =
            intOf(classlib::xRegularResultGetExpressionSectionPosition, result, {&number(i)});
        int32_t span =
            intOf(classlib::xRegularResultGetExpressionSectionLength, result, {&number(i)});
        // The pattern text is tiled in the same way from offset 0, without gaps between the parts
        // that the sections came from.
        EXPECT_EQ(at, i == 0 ? 0 : expressionEnd);
        EXPECT_LE(at + span, static_cast<int32_t>(pattern.size()));
        expressionEnd = at + span;
    }
    // The first index past the end and a negative one; both must raise instead of reading outside
    // the section table.
    for (int32_t bad : {count, -1}) {
        run(classlib::xRegularResultGetRegularSectionLength, &result, {&number(bad)});
        EXPECT_EQ(raised, std::string(ILLEGAL) + "section out of range");
    }
}

TEST_F(PatternNatives, ByteMatchRefusesBadArgumentsAndGivesNullWithoutAMatch) {
    vm::Value& data = bytes({1, 2, 3, 4});
    vm::Value& empty = bytes({});
    vm::Value none;
    // Position 4 is refused even with length 0, because a position must lie inside the four bytes;
    // 2 + 3 runs past them, and an empty array has no valid position at all. "[02]" gives null
    // although the byte 2 is at index 1, so a match has to begin at the given position.
    struct Case {
        vm::Value* data;
        int32_t position;
        int32_t length;
        const char* pattern;  // null: a null pattern
        const char* raises;   // null: returns null
    } const cases[] = {
        {&data, 4, 0, "?", "pos / length invalid"},
        {&data, 2, 3, "?", "pos / length invalid"},
        {&data, -1, 1, "?", "pos / length invalid"},
        {&data, 0, -1, "?", "pos / length invalid"},
        {&empty, 0, 0, "?", "pos / length invalid"},
        {&none, 0, 1, "?", "data is null"},
        {&data, 0, 1, nullptr, "Regular is null"},
        {&data, 0, 4, "", nullptr},
        {&data, 0, 4, "??*", nullptr},
        {&data, 0, 4, "[02]", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern == nullptr ? "(null)" : c.pattern);
        // A null cell and an empty String are different inputs: the first raises, the second is a
        // pattern that gives no match.
        vm::Value& pattern = c.pattern == nullptr ? cell() : text(c.pattern);
        vm::Value& result = byteMatch(*c.data, c.position, c.length, pattern);
        if (c.raises != nullptr) {
            EXPECT_EQ(raised, std::string(ILLEGAL) + c.raises);
        } else {
            EXPECT_EQ(raised, "");
            EXPECT_TRUE(result.isNull());
        }
    }
}

TEST_F(PatternNatives, ByteResultCannotBeMadeByScriptsAndLosesItsPeerOnFinalize) {
    vm::Value& data = bytes({1, 2, 3});
    // Any object does as self here, since the constructor is expected to refuse whatever it is
    // given.
    run(classlib::xRegularResultConstruct, &data, {});
    EXPECT_EQ(raised, std::string(ILLEGAL) + "class can not be instance");

    vm::Value& result = byteMatch(data, 0, 3, text("??"));
    ASSERT_EQ(result.typeCode(), vm::TYPE_OBJECT);
    EXPECT_EQ(intOf(classlib::xRegularResultGetRegularLength, result), 2);
    // Finalised twice on purpose, and teardown does it a third time; after the first call the peer
    // is gone and the others must find nothing to free.
    classlib::freePeerBlock(ctx, &result, nullptr, 0, nullptr);
    classlib::freePeerBlock(ctx, &result, nullptr, 0, nullptr);
    run(classlib::xRegularResultGetSectionCount, &result, {});
    // Without a peer the accessor raises, and no "|" follows the class path, so the exception
    // carries no message.
    EXPECT_EQ(raised, "/NullPointerException");
}

TEST_F(PatternNatives, SearchRecordsNarrowToMatchesAndGroups) {
    vm::Value& pattern = compiled("(a)(b)?");
    // "xa ab" matches "a" at 1:2 and "ab" at 3:5. Start and end of the search result itself are
    // those of the first match, and the error code is what PCRE returned last: 3 pairs for the
    // second match.
    vm::Value& result = search(pattern, "xa ab");
    EXPECT_EQ(intOf(classlib::patternResultLength, result), 2);
    EXPECT_EQ(intOf(classlib::patternResultStart, result), 1);
    EXPECT_EQ(intOf(classlib::patternResultEnd, result), 2);
    EXPECT_EQ(intOf(classlib::patternResultErrorCode, result), 3);
    vm::Value& first = get(result, 0);
    // PCRE reports pairs up to the highest group that took part. The first match has no b, so it
    // has 2 pairs and the second has 3.
    EXPECT_EQ(intOf(classlib::patternResultLength, first), 2);
    vm::Value& second = get(result, 1);
    EXPECT_EQ(intOf(classlib::patternResultLength, second), 3);
    EXPECT_EQ(intOf(classlib::patternResultErrorCode, second), 3);
    vm::Value& b = get(second, 2);
    EXPECT_EQ(intOf(classlib::patternResultStart, b), 4);
    EXPECT_EQ(intOf(classlib::patternResultEnd, b), 5);
    EXPECT_EQ(intOf(classlib::patternResultLength, b), 1);
    // A group is the innermost record: its length is 1 and there is nothing further to narrow to,
    // so the answer is null.
    EXPECT_TRUE(get(b, 0).isNull());
    for (int32_t bad : {-1, 2}) {
        get(result, bad);
        EXPECT_EQ(raised, std::string(ILLEGAL) + "out of bound");
    }
    get(first, 2);
    // Group 2 exists in the pattern but lies past the two pairs of this match, so asking for it
    // raises. In the case below the unset group 1 lies under a set group 2, and the answer is null
    // instead.
    EXPECT_EQ(raised, std::string(ILLEGAL) + "out of bound");

    // A group below the highest one that took part, itself without a part.
    vm::Value& middle = search(compiled("(a)?(b)"), "b");
    EXPECT_TRUE(get(get(middle, 0), 1).isNull());
    EXPECT_EQ(raised, "");

    // The search's own result may go first: its matches live on in the others.
    classlib::patternResultFinalize(ctx, &result, nullptr, 0, nullptr);
    // A repeated finalise must do nothing, as teardown will call it once more on this cell.
    classlib::patternResultFinalize(ctx, &result, nullptr, 0, nullptr);
    run(classlib::patternResultLength, &result, {});
    EXPECT_EQ(raised, std::string(ILLEGAL) + "result is nilptr");
    // second was taken from the result finalised above, and it must still reach the match data to
    // give group 1 of "ab", which starts at 3.
    EXPECT_EQ(intOf(classlib::patternResultStart, get(second, 1)), 3);
}

TEST_F(PatternNatives, SearchWithoutMatchAndSearchEndingAtTheEnd) {
    vm::Value& none = search(compiled("z"), "abc");
    EXPECT_EQ(intOf(classlib::patternResultLength, none), 0);
    EXPECT_EQ(intOf(classlib::patternResultErrorCode, none), PCRE_ERROR_NOMATCH);
    // With no match there is no first span to report, so both accessors raise instead of returning
    // a number.
    for (Native accessor : {classlib::patternResultStart, classlib::patternResultEnd}) {
        run(accessor, &none, {});
        EXPECT_EQ(raised, std::string(ILLEGAL) + "out of bound");
    }
    vm::Value& tail = search(compiled("(c)"), "abc");
    EXPECT_EQ(intOf(classlib::patternResultLength, tail), 1);
    // The match ends at the subject's end, so no further attempt is made and the code remains 2,
    // the whole match plus one group. One more attempt would have turned it into the no-match
    // code.
    EXPECT_EQ(intOf(classlib::patternResultErrorCode, tail), 2);

    // A null subject is never read: PCRE's null-argument code.
    vm::Value nullSubject;
    vm::Value& result = run(classlib::patternMatch, &compiled("a"), {&nullSubject, &number(0)},
                            classlib::patternResultFinalize);
    EXPECT_EQ(intOf(classlib::patternResultErrorCode, result), PCRE_ERROR_NULL);
    EXPECT_EQ(intOf(classlib::patternResultLength, result), 0);
}

TEST_F(PatternNatives, CompileErrorsAndNullOrNulPatterns) {
    // The length is kept beside the text because the second pattern contains a NUL, where a C
    // string would end after "ab".
    struct Case {
        const char* pattern;
        size_t length;
        const char* raises;
    } const cases[] = {
        {"a(", 2, "compile error: missing ), on offset:2"},
        {"ab\0c", 4, "compile error: NUL byte in pattern, on offset:2"},
        {nullptr, 0, "pattern is null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raises);
        vm::Value& self = cell(classlib::patternFinalize);
        ASSERT_TRUE(classlib::newInstanceByPath(ctx, "/Pattern", self));
        vm::Value& patternText =
            c.pattern == nullptr ? cell() : text(std::string(c.pattern, c.length));
        run(classlib::patternConstruct, &self, {&patternText});
        EXPECT_EQ(raised, std::string(ILLEGAL) + c.raises);
        // A failed constructor must leave no peer behind; the finaliser attached above then has
        // nothing to release.
        EXPECT_EQ(classlib::peerOf(&self), nullptr);
        // A pattern that did not compile searches as PCRE answers a null one.
        EXPECT_EQ(intOf(classlib::patternResultErrorCode, search(self, "abc")), PCRE_ERROR_NULL);

        // The same pattern through the other two entries: patternCompile raises the same message
        // and returns null, while patternTest raises nothing and answers false.
        vm::Value& made = run(classlib::patternCompile, &self, {&patternText});
        EXPECT_EQ(raised, std::string(ILLEGAL) + c.raises);
        EXPECT_TRUE(made.isNull());
        vm::Value& tested = run(classlib::patternTest, nullptr,
                                {&text("abc"), &patternText, &number(0), &number(0)});
        EXPECT_EQ(raised, "");
        EXPECT_EQ(tested.payload, 0u);
    }
}

TEST_F(PatternNatives, TestMatchesOnceAndWholeMeansTheFirstMatchSpansTheSubject) {
    // Alternatives are tried from left to right, so "a|abc" on "abc" first matches one byte of
    // three and whole is false, although its other branch would fit. With "abc|a" the first match
    // spans all three bytes.
    struct Case {
        const char* subject;
        const char* pattern;
        bool whole;
        bool expected;
    } const cases[] = {
        {"abc", "b", false, true},    {"abc", "b", true, false},  {"abc", "a|abc", true, false},
        {"abc", "abc|a", true, true}, {"abc", "z", false, false}, {"abc", "(", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        vm::Value whole;
        whole.setBool(c.whole);
        vm::Value& tested = run(classlib::patternTest, nullptr,
                                {&text(c.subject), &text(c.pattern), &number(0), &whole});
        EXPECT_EQ(raised, "");
        EXPECT_EQ(tested.typeCode(), vm::TYPE_BOOL);
        EXPECT_EQ(tested.payload != 0, c.expected);
    }
}

TEST_F(PatternNatives, EmptyMatchesMoveOnByAByteOrACharacter) {
    const std::string utf8Text = "\xc3\xa9\xe2\x82\xac";  // two characters, five bytes
    // The search goes on while its next start is below the subject's length, so "a*" on "baaa"
    // gives 0:0 and 1:4 but no 4:4. An empty match at the end is still found from an earlier
    // start: after 3:3 "\b" starts at 4 and finds 5:5. An empty subject gets one attempt. With
    // UTF-8 on, the step after 0:0 covers the two bytes of the first character.
    struct Case {
        const char* pattern;
        int32_t options;
        std::string subject;
        const char* expected;
    } const cases[] = {
        {"a*", 0, "baaa", "0:0 1:4"},
        {"", 0, "abc", "0:0 1:1 2:2"},
        {"\\b", 0, "ab cd", "0:0 2:2 3:3 5:5"},
        {"", 0, "", "0:0"},
        {"", PCRE_UTF8, utf8Text, "0:0 2:2"},
        {"", 0, utf8Text, "0:0 1:1 2:2 3:3 4:4"},
        {"x*", PCRE_UTF8, utf8Text + "x", "0:0 2:2 5:6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(spans(search(compiled(c.pattern, c.options), c.subject), 0), c.expected);
    }
}

TEST_F(PatternNatives, UnsafeUtf8FlagIsDroppedAndLimitsEndRunawaySearches) {
    vm::Value& utf8 = compiled("a", PCRE_UTF8 | PCRE_NO_UTF8_CHECK);
    // The literal is split because "\xffa" would be read as one longer hex escape. The subject is
    // refused as a whole, so even the valid "a" before the bad byte is not reported.
    vm::Value& invalid = search(utf8,
                                "a\xff"
                                "a",
                                PCRE_NO_UTF8_CHECK);
    EXPECT_EQ(intOf(classlib::patternResultErrorCode, invalid), PCRE_ERROR_BADUTF8);
    EXPECT_EQ(intOf(classlib::patternResultLength, invalid), 0);

    // Exponential backtracking stops at the match limit; earlier matches stay.
    std::string subject = "c" + std::string(40, 'a') + "b";
    // "c" matches first. Then the 40 letters can be divided among the repeats in 2^39 ways, and
    // the final "b" makes each of them fail at $. Without a limit this search would in practice
    // not finish.
    vm::Value& nested = search(compiled("c|(a+)+$"), subject);
    EXPECT_EQ(intOf(classlib::patternResultErrorCode, nested), PCRE_ERROR_MATCHLIMIT);
    EXPECT_EQ(intOf(classlib::patternResultLength, nested), 1);
    vm::Value& tested = run(classlib::patternTest, nullptr,
                            {&text(subject.substr(1)), &text("(a+)+$"), &number(0), &number(0)});
    // For the yes-or-no call, running into the limit counts as no match.
    EXPECT_EQ(tested.payload, 0u);

    // Deep recursion stops at the limit sized from the stack, before the stack
    // runs out.
    std::string deep(100 * 1024, 'a');
    // Each pass of the repeated group takes another level of PCRE's recursion, and with 102400
    // letters and no "c" to end on, it keeps going deeper until the limit stops it.
    vm::Value& recursive = search(compiled("(?:a|b)*c"), deep);
    EXPECT_EQ(intOf(classlib::patternResultErrorCode, recursive), PCRE_ERROR_RECURSIONLIMIT);
    // A lower bound, so that the limit is not made so small that ordinary patterns run into it.
    EXPECT_GT(classlib::patternRecursionLimit(), 100u);
}

TEST_F(PatternNatives, OnePatternSearchedByEightThreads) {
    vm::Value& pattern = compiled("(\\w+)@(\\w+)");
    std::string subject;
    for (int k = 0; k < 200; ++k) {
        subject += "user" + std::to_string(k) + "@host ";
    }
    constexpr int THREADS = 8;
    std::vector<vm::Context*> contexts;
    for (int t = 0; t < THREADS; ++t) {
        // The contexts are made before any thread starts: a failed ASSERT returns from the test,
        // and leaving with threads still joinable would end the process.
        contexts.push_back(machine.newContext());
        ASSERT_NE(contexts.back(), nullptr);
    }
    int32_t counts[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the threads run. The pattern
        // and subject are shared and only read here, and each thread writes its own slot of
        // counts.
        threads.emplace_back([&, t] {
            vm::Context* own = contexts[t];
            for (int round = 0; round < 20; ++round) {
                // Uses local cells instead of the fixture's helpers, which append to cells_ and
                // overwrite raised without a lock.
                vm::Value args[2];
                args[0].setString(own, subject.data(), subject.size());
                args[1].setInt(0);
                vm::Value result;
                classlib::patternMatch(own, &pattern, args, 2, &result);
                vm::Value length;
                classlib::patternResultLength(own, &result, nullptr, 0, &length);
                counts[t] = static_cast<int32_t>(length.payload);
                // Finalised by hand before the cell is cleared, since this result is not in the
                // list that teardown walks.
                classlib::patternResultFinalize(own, &result, nullptr, 0, nullptr);
                result.clear();
                args[0].clear();
            }
        });
    }
    for (std::thread& thread : threads) {
        // The joins come before the counts are read and the contexts released, as a running thread
        // still uses both.
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(counts[t], 200);
        vm::releaseRef(contexts[t]);
    }
}

// Each pattern of the common subset against Python's re.finditer on the same
// bytes: every match and every group span.
TEST_F(PatternNatives, SearchesAgreeWithPythonRe) {
    struct Case {
        const char* pattern;
        const char* subject;
    } const cases[] = {
        {"abc", "xabcabcx"},
        {"[a-c]+", "aabbxcc"},
        {"[^0-9]", "a1b2"},
        {"\\d+", "12 345 6"},
        {"a.c", "abc a-c ac"},
        {"a+?", "aaa"},
        {"a{2,3}", "aaaaaaa"},
        {"a{2,3}?", "aaaaa"},
        {"(ab|cd)+", "abcdab cd"},
        {"(a)|(b)", "ab"},
        {"(a(b)?)+", "aab"},
        {"(x)?y", "y xy"},
        {"((a)|(b))*c", "abac"},
        {"(a)\\1", "aa a aaa"},
        {"(\\w)(\\w)\\2\\1", "abba xyyx"},
        {"^a", "aa"},
        {"a$", "aa"},
        {"^$", ""},
        {"\\bfoo\\b", "foo food foo"},
        {"\\s+", "a  b\t\nc"},
        {"(?:ab)*", "ababx"},
        {"colou?r", "color colour"},
        {"x*", "axxb"},
        {"[.]", "a.b"},
        {"(a|ab)(c|bcd)(d*)", "abcd"},
    };
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/tmv_pattern_peer_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/cases.txt";
    // Hex keeps spaces, newlines and backslashes out of the line format. The bytes are taken as
    // unsigned char because a negative char would print as ffffffxx and be cut to the buffer's two
    // digits.
    auto hex = [](const std::string& bytes) {
        std::string out;
        char digits[3];
        for (unsigned char b : bytes) {
            std::snprintf(digits, sizeof digits, "%02x", b);
            out += digits;
        }
        return out;
    };
    {
        // The inner scope closes the stream, which flushes the file before the script opens it.
        std::ofstream out(file);
        for (const Case& c : cases) {
            out << hex(c.pattern) << " " << hex(c.subject) << "\n";
        }
    }
    std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "../../support/regex_peer.py").string();
    FILE* pipe = popen(("timeout 120 python3 '" + script + "' '" + file + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    // An EXPECT, so that the temporary directory is removed even when the script fails.
    EXPECT_EQ(pclose(pipe), 0);
    std::filesystem::remove_all(dir);
    // Line i of the output is paired with case i below, so the counts have to agree before any
    // indexing.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.pattern);
        vm::Value& pattern = compiled(c.pattern);
        vm::Value groups;
        int32_t captures = 0;
        // The group count comes from the compiled pattern, not from a match. Python lists all
        // groups for each match, and spans needs the count to pad those that PCRE left out.
        pcre_fullinfo(static_cast<const pcre*>(classlib::peerOf(&pattern)), nullptr,
                      PCRE_INFO_CAPTURECOUNT, &captures);
        std::string ours = spans(search(pattern, c.subject), captures);
        std::string theirs = lines[i];
        // Python reports a last empty match at the subject's end, where this
        // search stopped because its next start reached the length.
        std::string length = std::to_string(std::string(c.subject).size());
        std::string emptyAtEnd = length + ":" + length;
        // For "x*" on "axxb" this search gives "0:0 1:3 3:3" and Python adds " 4:4". The texts
        // count as equal when Python's begins with ours and, after the joining space, goes on with
        // an empty match at the length. Other differences reach the comparison unchanged.
        if (theirs != ours && theirs.size() > ours.size() &&
            theirs.compare(0, ours.size(), ours) == 0 &&
            theirs.compare(ours.size() + 1, emptyAtEnd.size(), emptyAtEnd) == 0) {
            theirs = ours;
        }
        EXPECT_EQ(ours, theirs);
    }
}

}  // namespace
}  // namespace classlibtest
