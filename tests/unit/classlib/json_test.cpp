// The JSON node library: what the parser accepts and refuses (with the error
// position of each parse), the exact printed texts, counts and release, links
// that move nodes, the nesting bound, and exhausted memory. Every test ends
// with the byte figure where it began.

#include "classlib/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classlib/json_document.h"

namespace classlibtest {
namespace {

using namespace classlib;

// Each test starts from the current byte figure and must return to it, so a leaked or doubly
// released node fails the test even when its texts are right.
class JsonTest : public ::testing::Test {
protected:
    void SetUp() override { start_ = jsonBytesInUse(); }
    void TearDown() override {
        // A test may leave the failing allocator installed when it stops early; the counting pair
        // is put back so that the following tests are not affected.
        jsonInitHooks(&jsonCountingAlloc, &jsonCountingFree);
        EXPECT_EQ(jsonBytesInUse(), start_);
    }

    int64_t start_ = 0;
};

// The caller owns the returned tree and gives it back with jsonRelease. The length goes along with
// the bytes, so a text may contain a NUL, and position receives the error offset of this one
// parse.
JsonItem* parse(const std::string& text, size_t* position = nullptr) {
    return jsonParse(text.data(), text.size(), position);
}

// The printed text ("<failed>" when printing failed); the block is freed.
std::string printed(const JsonItem* node, bool formatted = false) {
    char* text = formatted ? jsonPrint(node) : jsonPrintUnformatted(node);
    if (text == nullptr) {
        return "<failed>";
    }
    // The text is copied before the printed block is freed; returning the block itself would leave
    // its release to every caller.
    std::string result(text);
    jsonFree(text);
    return result;
}

std::string repeated(const std::string& piece, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += piece;
    }
    return text;
}

// "<refused>" stands for a parse that gave no tree, "<failed>" from printed() for a tree that
// could not be printed, so a failing row tells which half went wrong.
std::string reprinted(const std::string& text) {
    JsonItem* root = parse(text);
    if (root == nullptr) {
        return "<refused>";
    }
    std::string result = printed(root);
    jsonRelease(root);
    return result;
}

TEST_F(JsonTest, ParsedTextsPrintCompact) {
    // The parser takes one value and ignores what follows, hence "nullx" is null and "007" is 0
    // with the rest unread. Bytes from 0x01 to 0x1F count as blanks between tokens. A string that
    // lacks its closing quote is accepted as far as it goes.
    struct Case {
        std::string text;
        // Whole numbers print without decimals up to a limit that 1e60 exceeds; others print with
        // six decimals, or with an exponent when very small. 1e999 overflows to infinity, which
        // prints as null. Exponents of thirty digits must come out as null or 0 rather than wrap
        // round.
        std::string compact;
    } cases[] = {
        {"[1] x", "[1]"},
        {"nullx", "null"},
        {" true", "true"},
        {"false", "false"},
        {"\"abc", "\"abc\""},
        {"7", "7"},
        {"-0", "0"},
        {"1.5", "1.500000"},
        {"3e2", "300"},
        {"1e-7", "1.000000e-07"},
        {"12345678901", "12345678901"},
        {"1e60", "1.000000e+60"},
        {"0.5", "0.500000"},
        {"1e10", "10000000000"},
        {"007", "0"},
        {"-", "0"},
        {"1.", "1"},
        {"1.0e", "1"},
        {"1e999", "null"},
        {"-1e999", "null"},
        {"1e999999999999999999999999999999", "null"},
        {"1e-999999999999999999999999999999", "0"},
        {"1.000000000000000000000000000001e-999999999999999999999999999999", "0"},
        {"2147483648", "2147483648"},
        {"-2147483648", "-2147483648"},
        {"\"\\u00e9\"", "\"\xC3\xA9\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"a\\u0000b\"", "\"ab\""},
        {"\"\\ud83dx\"", "\"x\""},
        {"\"\\ud83d\\u0041z\"", "\"z\""},
        {"\"\\udc00z\"", "\"z\""},
        {"\"\\u12G4z\"", "\"z\""},
        {"\"\\u12\"", "\"\""},
        {"\"\\q\\/\\\"\\\\\"", "\"q/\\\"\\\\\""},
        {"\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\"\x01\"", 3), "\"\\u0001\""},
        {"\"\x7F\xFF\"", "\"\x7F\xFF\""},
        {"\"\\", "\"\""},
        {"{\"a\":1,\"b\":[1,2]}", "{\"a\":1,\"b\":[1,2]}"},
        {"{ \"a\" : 1 , \"a\" : 2 }", "{\"a\":1,\"a\":2}"},
        {"\x01\x1F[\x02]", "[]"},
        {"{}", "{}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reprinted(c.text), c.compact) << c.text;
    }
}

TEST_F(JsonTest, RefusedTextsGiveTheirPosition) {
    // The position is the byte offset at which the parser gave up, after skipping blanks: in {"a"
    // 1} it is 5, the digit where a colon was due. A text that ends too soon gives its end, such
    // as 6 for {"a":1, and a misspelt word gives its start.
    struct Case {
        std::string text;
        size_t position;
    } cases[] = {
        {"", 0},
        {"   ", 3},
        {"[1,]", 3},
        {"{a:1}", 1},
        {"{\"a\" 1}", 5},
        {"{\"a\":}", 5},
        {"[1 2]", 3},
        {"+1", 0},
        {".5", 0},
        {"{\"a\":1", 6},
        {"[", 1},
        {"tru", 0},
        // The text ends at its first NUL.
        {std::string("[1,\0 2]", 7), 3},
        {std::string("\0[]", 3), 0},
    };
    for (const Case& c : cases) {
        size_t position = 0;
        EXPECT_EQ(parse(c.text, &position), nullptr) << c.text;
        EXPECT_EQ(position, c.position) << c.text;
    }
}

TEST_F(JsonTest, ParserReadsOnlyItsLength) {
    // No NUL follows the bytes: the length alone bounds the parse.
    struct Case {
        const char* bytes;
        size_t length;
        std::string compact;
    } cases[] = {
        {"[1]", 2, "<refused>"},    {"12", 1, "1"},           {"\"ab\"", 3, "\"ab\""},
        {"\"\\u0041\"", 6, "\"\""}, {"true", 3, "<refused>"},
    };
    for (const Case& c : cases) {
        std::vector<char> exact(c.bytes, c.bytes + c.length);
        JsonItem* root = jsonParse(exact.data(), exact.size());
        EXPECT_EQ(root == nullptr ? "<refused>" : printed(root), c.compact) << c.bytes;
        // Refused rows pass a null root here, which jsonRelease has to accept.
        jsonRelease(root);
    }
}

TEST_F(JsonTest, FormattedTextOfTheSevenLineExample) {
    JsonItem* root = parse("{\"a\":{},\"b\":[1,{\"c\":null}]}");
    ASSERT_NE(root, nullptr);
    // Objects put each member on its own line, indented by depth, while arrays stay on one line.
    // The object inside "b" is at the third level, so "c" gets three tabs and its closing brace
    // two. An empty object closes without any indentation, even when nested.
    EXPECT_EQ(printed(root, true),
              "{\n"
              "\t\"a\":\t{\n"
              "},\n"
              "\t\"b\":\t[1, {\n"
              "\t\t\t\"c\":\tnull\n"
              "\t\t}]\n"
              "}");
    EXPECT_EQ(printed(root), "{\"a\":{},\"b\":[1,{\"c\":null}]}");
    jsonRelease(root);
    JsonItem* empty = parse("{}");
    EXPECT_EQ(printed(empty, true), "{\n}");
    jsonRelease(empty);
}

TEST_F(JsonTest, NumbersKeepTheirIntegerView) {
    // valueint drops the fraction towards zero, so -7.9 gives -7 and 1234.5 gives 1234. Numbers
    // outside the int range, NaN and infinity give INT32_MIN, while the printed text still follows
    // the double.
    struct Case {
        double value;
        int32_t valueint;
        std::string text;
    } cases[] = {
        {2147483648.0, INT32_MIN, "2147483648"},
        {-2147483649.0, INT32_MIN, "-2147483649"},
        {-2147483648.5, INT32_MIN, "-2.147484e+09"},
        {1234.5, 1234, "1234.500000"},
        {2147483647.0, INT32_MAX, "2147483647"},
        {-7.9, -7, "-7.900000"},
        {std::nan(""), INT32_MIN, "null"},
        {std::numeric_limits<double>::infinity(), INT32_MIN, "null"},
        {0.0000005, 0, "5.000000e-07"},
        {-1e-78, 0, "0"},
        {-5.5e-7, 0, "-5.500000e-07"},
    };
    for (const Case& c : cases) {
        JsonItem* number = jsonCreateNumber(c.value);
        ASSERT_NE(number, nullptr);
        EXPECT_EQ(number->valueint, c.valueint) << c.text;
        EXPECT_EQ(printed(number), c.text);
        jsonRelease(number);
    }
    JsonItem* parsed = parse("2147483648");
    // A parsed number gets the same integer view as one made by jsonCreateNumber.
    EXPECT_EQ(parsed->valueint, INT32_MIN);
    jsonRelease(parsed);
}

// The printed numbers are the C library's "%d", "%.0f", "%e" and "%f" texts.
TEST_F(JsonTest, NumbersPrintAsTheCLibraryFormatsThem) {
    // A fixed seed, so a failing value turns up again on the next run.
    std::mt19937_64 random(26);
    // Each row pairs a span of values with the format the printer should choose there. The span
    // for "%e" that ends at 4e15 stays below 2^52, from where on a double has no fraction left and
    // would print as a whole number.
    struct Range {
        const char* format;
        double low;
        double high;
        bool integral;
    } ranges[] = {
        {"%f", -1e9, 1e9, false},   {"%f", -1e-3, 1e-3, false}, {"%e", 1e9 + 1, 4e15, false},
        {"%e", -1e-6, 1e-6, false}, {"%e", 1e60, 1e300, true},  {"%.0f", 2147483648.0, 1e59, true},
    };
    char expected[512];
    for (const Range& r : ranges) {
        std::uniform_real_distribution<double> pick(r.low, r.high);
        for (int i = 0; i < 20000; ++i) {
            double v = pick(random);
            if (r.integral) {
                // Whole values are needed to reach "%.0f", and "%e" from 1e60 on.
                v = std::floor(v);
            }
            // Some draws belong to another format than their row's: below 1e-6 a fraction prints
            // with "%e", and a draw that happens to be whole prints without decimals. These are
            // left out.
            if ((std::fabs(v) < 1e-6 && std::string(r.format) == "%f") ||
                (!r.integral && std::floor(v) == v)) {
                continue;
            }
            JsonItem* number = jsonCreateNumber(v);
            std::string text = printed(number);
            jsonRelease(number);
            if (v == 0 || text == std::to_string(static_cast<int32_t>(v))) {
                continue;
            }
            std::snprintf(expected, sizeof expected, r.format, v);
            ASSERT_EQ(text, expected) << r.format << " " << v;
        }
    }
}

TEST_F(JsonTest, KeysFoldOnlyAsciiLetters) {
    JsonItem* root = parse("{\"key\":1,\"\xC3\xA4\":2}");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(jsonObjectItem(root, "KEY")->valueint, 1);
    // The two keys are the UTF-8 forms of the capital and the small a with diaeresis. They differ
    // by 0x20 in their last byte, as ASCII letters do, and still must not match.
    EXPECT_EQ(jsonObjectItem(root, "\xC3\x84"), nullptr);
    EXPECT_EQ(jsonObjectItem(root, "\xC3\xA4")->valueint, 2);
    // A negative index gives the first child, and an index equal to the count gives null. The walk
    // works on an object's members as it does on elements.
    EXPECT_EQ(jsonArrayItem(root, -5)->valueint, 1);
    EXPECT_EQ(jsonArrayItem(root, 2), nullptr);
    jsonRelease(root);
}

TEST_F(JsonTest, ReleaseStopsAtHeldElementAndLeavesItLoose) {
    JsonItem* array = parse("[\"first\",\"second\",\"third\"]");
    ASSERT_NE(array, nullptr);
    JsonItem* second = jsonArrayItem(array, 1);
    // third is a borrowed pointer without a reference of its own. After the array is gone it lives
    // on through second->next.
    JsonItem* third = jsonArrayItem(array, 2);
    jsonRetain(second);
    int64_t withTree = jsonBytesInUse();
    jsonRelease(array);
    // The array and its first element are freed at once; the walk then stops at second because the
    // test holds a reference to it.
    EXPECT_LT(jsonBytesInUse(), withTree);
    // The survivor keeps the third element, but neither its prev nor any parent.
    EXPECT_EQ(second->prev, nullptr);
    EXPECT_EQ(second->parent, nullptr);
    EXPECT_EQ(second->next, third);
    EXPECT_EQ(third->parent, nullptr);
    EXPECT_STREQ(third->valuestring, "third");
    // The last reference to second goes, and third goes with it. The byte figure in TearDown shows
    // whether it did.
    jsonRelease(second);
}

TEST_F(JsonTest, SurvivorPutElsewhereReleasesItsOldSiblings) {
    JsonItem* array = parse("[1,{\"x\":[2]},3,4]");
    // The wrapper takes its own reference, so releasing the array leaves this element alive with 3
    // and 4 still linked behind it.
    pujsonNode survivor(jsonArrayItem(array, 1));
    jsonRelease(array);
    pujsonArray other;
    ASSERT_TRUE(other.resetToArray());
    // Appending cuts the survivor off from those old siblings. They must be released at this
    // point, since nothing else refers to them, and the new array must not inherit them.
    ASSERT_TRUE(other.appendNode(survivor));
    EXPECT_EQ(survivor.node->next, nullptr);
    EXPECT_EQ(survivor.node->parent, other.node);
    EXPECT_EQ(printed(other.node), "[{\"x\":[2]}]");
}

TEST_F(JsonTest, NestingBeyondTheBoundIsRefusedAtItsBracket) {
    // Exactly JSON_MAX_DEPTH open brackets are the deepest text accepted, and the resulting tree
    // can also be printed and copied in full.
    std::string deepest(JSON_MAX_DEPTH, '[');
    deepest += std::string(JSON_MAX_DEPTH, ']');
    JsonItem* root = parse(deepest);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(printed(root), deepest);
    JsonStatus status;
    JsonItem* copy = jsonDuplicate(root, true, &status);
    EXPECT_EQ(status, JsonStatus::OK);
    jsonRelease(copy);
    jsonRelease(root);

    // The position is that of the first bracket too many, counted from 0. In the third row the
    // array takes offset 0 and each {"k": five bytes, so the object numbered JSON_MAX_DEPTH, the
    // first one beyond the bound, starts at 1 + 5 * (JSON_MAX_DEPTH - 1).
    struct Case {
        std::string text;
        size_t position;
    } cases[] = {
        {std::string(JSON_MAX_DEPTH + 1, '['), JSON_MAX_DEPTH},
        {std::string(100000, '['), JSON_MAX_DEPTH},
        {repeated("[", 1) + repeated("{\"k\":", JSON_MAX_DEPTH), 1 + 5 * (JSON_MAX_DEPTH - 1)},
    };
    for (const Case& c : cases) {
        size_t position = 0;
        EXPECT_EQ(parse(c.text, &position), nullptr);
        EXPECT_EQ(position, c.position);
    }
}

TEST_F(JsonTest, DeepChainBuiltByLinksPrintsCopiesAndGoes) {
    constexpr int DEPTH = 100000;
    JsonItem* root = jsonCreateArray();
    JsonItem* inner = root;
    for (int i = 1; i < DEPTH; ++i) {
        JsonItem* next = jsonCreateArray();
        // Linking does not check the depth, which lets a test build a chain the parser would
        // refuse. The parent takes over the new array, so it is not released here.
        ASSERT_TRUE(jsonAppend(inner, next));
        inner = next;
    }
    JsonStatus status = JsonStatus::OK;
    EXPECT_EQ(jsonPrint(root, &status), nullptr);
    EXPECT_EQ(status, JsonStatus::TOO_DEEP);
    EXPECT_EQ(jsonPrintUnformatted(root, &status), nullptr);
    EXPECT_EQ(status, JsonStatus::TOO_DEEP);
    EXPECT_EQ(jsonDuplicate(root, true, &status), nullptr);
    EXPECT_EQ(status, JsonStatus::TOO_DEEP);
    // The circular test walks the whole depth without recursion.
    EXPECT_TRUE(jsonContains(inner, root));
    // root contains inner, so appending it there would close a loop; the link is refused and the
    // chain stays as it was.
    EXPECT_FALSE(jsonAppend(inner, root));
    // One release of the root has to free the whole chain of 100000 arrays.
    jsonRelease(root);
}

TEST_F(JsonTest, MemberMovedBetweenObjectsLeavesItsOldOne) {
    pujson a;
    pujson b;
    ASSERT_TRUE(a.resetToObject());
    ASSERT_TRUE(b.resetToObject());
    pujsonNode member;
    ASSERT_TRUE(a.putInt("n", 5, member));
    ASSERT_TRUE(a.putInt("m", 6));
    // One reference belongs to the tree and one to the wrapper. Moving the node to b hands the
    // tree's reference over, so the count is still 2 afterwards.
    EXPECT_EQ(jsonRefCount(member.node), 2);
    ASSERT_TRUE(b.putNode("moved", member));
    EXPECT_EQ(printed(a.node), "{\"m\":6}");
    EXPECT_EQ(printed(b.node), "{\"moved\":5}");
    EXPECT_EQ(jsonRefCount(member.node), 2);
    EXPECT_EQ(member.node->parent, b.node);
    // Moving within one object puts the member last.
    ASSERT_TRUE(a.putInt("k", 7));
    pujsonNode m;
    a.getNode("m", m);
    // The member is unlinked from its place, renamed and appended, so "k" now comes first.
    ASSERT_TRUE(a.insertNode("m2", m));
    EXPECT_EQ(printed(a.node), "{\"k\":7,\"m2\":6}");
}

TEST_F(JsonTest, ReplaceByItselfChangesNothing) {
    pujsonArray array;
    // hold() takes a reference of its own next to the one parse returned, so the parse's must be
    // given back or the tree would leak.
    array.hold(parse("[1,2,3]"));
    jsonRelease(array.node);  // the parse's reference; the wrapper's stays
    pujsonNode second;
    array.getNode(1, second);
    EXPECT_EQ(jsonRefCount(second.node), 2);
    // Taken as a plain replacement, this would release the element being put in. The order, the
    // count and the links must all come out unchanged.
    ASSERT_TRUE(array.replaceNode(1, second));
    EXPECT_EQ(printed(array.node), "[1,2,3]");
    EXPECT_EQ(jsonRefCount(second.node), 2);
    // Replacing another element by a sibling moves the sibling.
    ASSERT_TRUE(array.replaceNode(2, second));
    EXPECT_EQ(printed(array.node), "[1,2]");
    EXPECT_EQ(jsonRefCount(second.node), 2);
    pujsonNode first;
    array.getNode(0, first);
    // Here the 1 moves over the 2. The 2 leaves the tree, but the wrapper second still holds it
    // and can print it.
    ASSERT_TRUE(array.replaceNode(1, first));
    EXPECT_EQ(printed(array.node), "[1]");
    EXPECT_EQ(printed(second.node), "2");
}

TEST_F(JsonTest, CircularTestSearchesOnlyTheCandidatesSubtree) {
    pujsonArray array;
    array.hold(parse("[[1],[2]]"));
    jsonRelease(array.node);
    pujsonArray first;
    pujsonArray second;
    array.getNode(0, first);
    array.getNode(1, second);
    // The container follows the candidate as a sibling: no circle.
    EXPECT_FALSE(jsonContains(second.node, first.node));
    ASSERT_TRUE(second.addNode(first));
    EXPECT_EQ(printed(array.node), "[[2,[1]]]");
    // Into itself or into its own descendant: refused, nothing changed.
    EXPECT_FALSE(second.addNode(second));
    EXPECT_FALSE(first.addNode(array));
    EXPECT_FALSE(first.replaceNode(0, second));
    EXPECT_EQ(printed(array.node), "[[2,[1]]]");
}

TEST_F(JsonTest, ErrorPositionBelongsToItsParse) {
    std::string texts[2] = {"[1,2,3,]", "{\"k\":x}"};
    // Offset 7 is the bracket after the last comma, and offset 5 is the x. The position is an
    // output of the call, so parses running at the same time must not see each other's.
    size_t expected[2] = {7, 5};
    bool ok[2] = {true, true};
    auto run = [&](int which) {
        for (int i = 0; i < 2000; ++i) {
            size_t position = 0;
            JsonItem* root = parse(texts[which], &position);
            if (root != nullptr || position != expected[which]) {
                ok[which] = false;
            }
        }
    };
    std::thread one(run, 0);
    std::thread two(run, 1);
    one.join();
    two.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
}

// An allocator that fails from the n-th block on.
int64_t allowedBlocks = 0;
// Successful blocks come from the counting allocator, which keeps the byte figure right and lets
// jsonCountingFree take them back.
void* failingAlloc(size_t size) {
    if (allowedBlocks <= 0) {
        return nullptr;
    }
    --allowedBlocks;
    return jsonCountingAlloc(size);
}

TEST_F(JsonTest, ExhaustedMemoryLeavesNothingBehind) {
    const std::string text = "{\"a\":[1,\"two\",{\"b\":null}],\"c\":\"d\"}";
    // n is the number of blocks granted, so the parse fails one allocation later in each round
    // until it has enough. Whatever it had built by then must be freed again.
    for (int64_t n = 0; n < 20; ++n) {
        allowedBlocks = n;
        jsonInitHooks(&failingAlloc, &jsonCountingFree);
        size_t position = 0;
        JsonItem* root = parse(text, &position);
        // The working allocator comes back before the tree is printed for comparison, so that this
        // check does not use up the budget.
        jsonInitHooks(&jsonCountingAlloc, &jsonCountingFree);
        if (root == nullptr) {
            // Running out of memory is reported as JSON_NO_POSITION, which tells it apart from an
            // error at some offset in the text.
            EXPECT_EQ(position, JSON_NO_POSITION) << n;
            continue;
        }
        EXPECT_EQ(printed(root), text);
        allowedBlocks = n;
        jsonInitHooks(&failingAlloc, &jsonCountingFree);
        JsonStatus status;
        JsonItem* copy = jsonDuplicate(root, true, &status);
        // Copying and printing share one budget of n blocks, so either may fail. jsonFree and
        // jsonRelease below therefore have to accept null.
        char* out = jsonPrint(root, &status);
        jsonInitHooks(&jsonCountingAlloc, &jsonCountingFree);
        jsonFree(out);
        jsonRelease(copy);
        jsonRelease(root);
    }
    // A single block of 8 GiB is expected to be refused by the counting allocator.
    EXPECT_EQ(jsonCountingAlloc(size_t{1} << 33), nullptr);
}

// The byte figure counts past 2 GiB: a block of 2.5 GiB (never touched, so the
// heap only reserves it) moves it by exactly its size.
TEST_F(JsonTest, ByteFigureCountsPastTwoGigabytes) {
    // 5 * 2^29 is 2684354560, more than a signed 32-bit counter can hold (2147483647).
    constexpr size_t SIZE = size_t{5} << 29;
    void* block = jsonCountingAlloc(SIZE);
    if (block == nullptr) {
        GTEST_SKIP() << "the heap gives no block of 2.5 GiB here";
    }
    EXPECT_EQ(jsonBytesInUse() - start_, static_cast<int64_t>(SIZE));
    jsonCountingFree(block);
}

TEST_F(JsonTest, WrapperPutsHoldTheirNewMember) {
    pujson object;
    ASSERT_TRUE(object.resetToObject());
    {
        // The wrapper's reference ends with this block, while the member stays in the object, as
        // the lookup after it shows.
        pujsonNode out;
        ASSERT_TRUE(object.putInt("n", 5, out));
        EXPECT_EQ(printed(object.node), "{\"n\":5}");
        EXPECT_EQ(jsonRefCount(out.node), 2);
    }
    EXPECT_EQ(object.getInt("N"), 5);
    // The second "n" is appended behind the first, so lookups still give 5 until the first one is
    // removed.
    ASSERT_TRUE(object.putInt("n", 6));
    EXPECT_EQ(object.getInt("n"), 5);
    EXPECT_TRUE(object.remove("n"));
    EXPECT_EQ(object.getInt("n"), 6);
    EXPECT_FALSE(object.remove("absent"));
    ASSERT_TRUE(object.putString("s", nullptr));
    // The low byte of 0x100 is 0, and the value is stored as false.
    ASSERT_TRUE(object.putBool("b", 0x100));
    ASSERT_TRUE(object.putLong("l", 12345678901));
    EXPECT_EQ(printed(object.node), "{\"n\":6,\"s\":null,\"b\":false,\"l\":12345678901}");

    pujson member;
    object.getNode("l", member);
    pujson copy;
    ASSERT_EQ(member.clone(true, copy), JsonStatus::OK);
    EXPECT_EQ(printed(copy.node), "12345678901");
    // A clone keeps the member's name although it belongs to no object.
    EXPECT_STREQ(copy.getName(), "l");

    pujsonArray array;
    ASSERT_TRUE(array.resetToArray());
    pujsonNode out;
    // An empty array has no element 0 to replace. The number was created all the same, and the
    // wrapper holds its sole reference, which is why the count is 1 and not 2.
    EXPECT_FALSE(array.replaceInt(0, 1, out));
    EXPECT_EQ(printed(array.node), "[]");
    EXPECT_EQ(jsonRefCount(out.node), 1);
    EXPECT_FALSE(array.addNode(array));
}

TEST_F(JsonTest, HandleParsesViewsAndReleases) {
    JsonHandle owner;
    ASSERT_TRUE(owner.parse("[1,2]", 5));
    EXPECT_EQ(owner.size(), 2);
    // item() gives a view into the owner's tree. It is not released here, and must not be used
    // once owner has been released.
    JsonHandle view = owner.item(1);
    EXPECT_EQ(view.intValue(), 2);
    EXPECT_EQ(owner.item(7).node, nullptr);
    JsonHandle none;
    EXPECT_EQ(none.size(), 0);
    EXPECT_EQ(none.getString("k"), nullptr);
    owner.release();

    JsonHandle reply;
    JsonHandle builder;
    // reply gets a new object and builder a handle to the same node, so what is put through
    // builder can be read and printed through reply.
    ASSERT_TRUE(reply.makeObject(builder));
    ASSERT_TRUE(builder.putString("name", "main"));
    ASSERT_TRUE(builder.putInt("id", 7));
    EXPECT_STREQ(reply.getString("NAME"), "main");
    qostl::qoString text{};
    ASSERT_EQ(reply.print(text, false), JsonStatus::OK);
    EXPECT_EQ(std::string(text.data, text.length), "{\"name\":\"main\",\"id\":7}");
    text.destroy();
    size_t position = 0;
    // With a length of 2 the x at offset 1 is the error. reply still held its object before this
    // call, and that object must be gone by TearDown although the test does not release it.
    EXPECT_FALSE(reply.parse("[x", 2, &position));
    EXPECT_EQ(position, 1u);
}

}  // namespace
}  // namespace classlibtest
