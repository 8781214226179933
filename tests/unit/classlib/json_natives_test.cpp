// The /JsonObject and /JsonArray natives called directly on instances of the
// registered classes: lookups, rendering, puts and removals, the index bounds,
// the error texts, members that move or outlive their container, and the
// nesting bound. Every test finalises its instances and ends with the JSON byte
// figure where it began.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <thread>

#include "classlib/json.h"
#include "unit/classlib/native_test_support.h"
#include "vm/tryframe.h"

#include "bound_natives.h"

namespace classlibtest {
namespace {

using namespace classlib;
using Native = void (*)(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);

// One call argument: kind tells call() which of the other fields to read. NONE leaves the input
// cell as constructed, so the native sees null. CELL points at a cell the test still holds, and
// call() assigns it to the input without changing the original.
struct Arg {
    enum Kind { INT, DOUBLE, BOOL, TEXT, NONE, CELL } kind;
    int32_t i = 0;
    double d = 0;
    bool b = false;
    const char* s = nullptr;
    vm::Value* cell = nullptr;
};
Arg I(int32_t v) {
    Arg a{Arg::INT};
    a.i = v;
    return a;
}
Arg D(double v) {
    Arg a{Arg::DOUBLE};
    a.d = v;
    return a;
}
Arg B(bool v) {
    Arg a{Arg::BOOL};
    a.b = v;
    return a;
}
Arg S(const char* v) {
    Arg a{Arg::TEXT};
    a.s = v;
    return a;
}
Arg N() {
    return Arg{Arg::NONE};
}
Arg C(vm::Value& v) {
    Arg a{Arg::CELL};
    a.cell = &v;
    return a;
}

// Fixture that drives the natives directly: instance() makes an object, a construct native fills
// it, and call() runs further natives on it. Results and instances alike live in cells_, so
// TearDown can finalise what a test leaves behind and then compare the JSON byte figure with the
// one taken in SetUp.
class JsonNatives : public NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        start_ = jsonBytesInUse();
    }
    void TearDown() override {
        // Clearing a cell alone is not the whole release here: the instance's JSON reference is
        // given up through jsonFinalize, which has to run while the cell still holds the object.
        for (vm::Value& cell : cells_) {
            finalizeCell(cell);
        }
        cells_.clear();
        // The figure is compared after the last cell has gone and before the base class tears
        // down. A native that keeps one node reference too many shows up here, even if the test's
        // own checks passed.
        EXPECT_EQ(jsonBytesInUse(), start_);
        NativeTest::TearDown();
    }

    void finalizeCell(vm::Value& cell) {
        // Texts, numbers and nulls also sit in cells_, and those are just cleared. A test may
        // finalise a cell early; it is then cleared, and TearDown passes over it instead of
        // finalising it a second time.
        if (cell.typeCode() == vm::TYPE_OBJECT && cell.fieldCell(0, 0) != nullptr) {
            vm::Value none;
            jsonFinalize(ctx, &cell, nullptr, 0, &none);
        }
        cell.clear();
    }

    // A deque's emplace_back does not move existing elements, so the references handed out stay
    // valid while further calls add cells. A vector would break the tests that hold several
    // instances at once.
    vm::Value& newCell() { return cells_.emplace_back(); }

    // The construct native is not called here. Tests call it themselves, or leave it out to get an
    // instance without a node.
    vm::Value& instance(const char* path) {
        vm::Value& cell = newCell();
        vm::Class* cls = machine.findClassByName(path, std::strlen(path));
        EXPECT_NE(cls, nullptr);
        EXPECT_TRUE(cls->newInstance(ctx, &cell));
        return cell;
    }

    // Calls the native with the arguments; R0 starts as the text "keep".
    vm::Value& call(Native native, vm::Value& self, std::initializer_list<Arg> args) {
        // Room for three arguments; a longer list would write past the array.
        vm::Value in[3];
        int32_t n = 0;
        for (const Arg& a : args) {
            vm::Value& v = in[n++];
            switch (a.kind) {
                case Arg::INT:
                    v.setInt(a.i);
                    break;
                case Arg::DOUBLE:
                    v.setDouble(a.d);
                    break;
                case Arg::BOOL:
                    v.setBool(a.b);
                    break;
                case Arg::TEXT:
                    v.setString(ctx, a.s, std::strlen(a.s));
                    break;
                case Arg::NONE:
                    break;
                case Arg::CELL:
                    v.assign(*a.cell);
                    break;
            }
        }
        vm::Value& out = newCell();
        // A native that leaves its result untouched returns "keep", so an isNull() check passes
        // only when the native really wrote a null.
        out.setStringLiteral("keep", 4);
        native(ctx, &self, in, n, &out);
        for (int32_t i = 0; i < n; ++i) {
            in[i].clear();
        }
        return out;
    }

    vm::Value& parsed(const char* text) {
        vm::Value& object = instance("/JsonObject");
        call(jsonObjectConstructText, object, {S(text)});
        EXPECT_EQ(takeRaised(), "");
        return object;
    }
    // A /JsonArray over the array parsed from the text.
    vm::Value& parsedArray(const std::string& text) {
        // The text constructor belongs to /JsonObject, so the array is parsed as member "a" of a
        // holder and fetched from there. The holder stays in cells_ and keeps the array linked to
        // its parent for the rest of the test.
        vm::Value& holder = parsed(("{\"a\":" + text + "}").c_str());
        return call(jsonObjectGetArray, holder, {S("a")});
    }
    vm::Value& newArray() {
        vm::Value& array = instance("/JsonArray");
        call(jsonArrayConstruct, array, {});
        return array;
    }
    std::string compact(vm::Value& self) { return textOf(call(jsonToString, self, {B(false)})); }
    static int32_t intOf(vm::Value& cell) {
        // A cell of another type leaves this value in place, so the caller's comparison fails
        // along with the type check.
        int32_t v = -99;
        EXPECT_EQ(cell.typeCode(), vm::TYPE_INT);
        cell.getInt(v);
        return v;
    }
    static bool boolOf(vm::Value& cell) {
        bool v = false;
        EXPECT_EQ(cell.typeCode(), vm::TYPE_BOOL);
        cell.getBool(v);
        return v;
    }

    std::deque<vm::Value> cells_;
    int64_t start_ = 0;
};

TEST_F(JsonNatives, LookupsByKeyFoldCaseAndWrapByKind) {
    vm::Value& root = parsed("{\"a\":[1,2],\"A\":3}");
    // The key "A" matches "a" first, because the lookup ignores case and takes the earliest
    // member. That member is an array, whose integer value is 0; the 3 stored under "A" is not
    // reached.
    EXPECT_EQ(intOf(call(jsonObjectGetIntKey, root, {S("A")})), 0);
    EXPECT_TRUE(boolOf(call(jsonObjectHas, root, {S("A")})));
    EXPECT_FALSE(boolOf(call(jsonObjectHas, root, {S("b")})));
    vm::Value& array = call(jsonObjectGetArray, root, {S("a")});
    EXPECT_EQ(intOf(call(jsonArrayLength, array, {})), 2);
    EXPECT_TRUE(call(jsonObjectGetArray, root, {S("absent")}).isNull());
    // jsonObjectGet wraps the member by its kind: "a" comes back as an array instance, while the
    // number 1 inside it comes back as a plain object instance.
    vm::Value& member = call(jsonObjectGet, root, {S("a")});
    EXPECT_TRUE(boolOf(call(jsonIsArray, member, {})));
    vm::Value& first = call(jsonArrayGet, member, {I(0)});
    EXPECT_FALSE(boolOf(call(jsonIsArray, first, {})));
    EXPECT_EQ(intOf(call(jsonObjectGetInt, first, {})), 1);
    EXPECT_EQ(textOf(call(jsonGetName, member, {})), "a");
    vm::Value& second = call(jsonNext, first, {});
    EXPECT_EQ(intOf(call(jsonObjectGetInt, second, {})), 2);
    EXPECT_TRUE(call(jsonNext, second, {}).isNull());
    EXPECT_TRUE(call(jsonPrev, first, {}).isNull());
    EXPECT_EQ(compact(call(jsonChild, root, {})), "[1,2]");
    // member and array are two instances made by separate calls over the same node, and they
    // compare equal.
    EXPECT_TRUE(boolOf(call(jsonObjectEquals, member, {C(array)})));
    EXPECT_FALSE(boolOf(call(jsonObjectEquals, member, {C(root)})));
    // The two equality natives differ on a null argument: the object form raises an illegal
    // argument with a text, the array form a null pointer exception without one.
    call(jsonObjectEquals, member, {N()});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|key is nilptr");
    call(jsonArrayEquals, array, {N()});
    EXPECT_EQ(takeRaised(), "/NullPointerException");
    call(jsonObjectGetIntKey, root, {N()});
    EXPECT_EQ(takeRaised(), "/NullPointerException");
    // The memory statistics read the library's byte figure.
    classlib::installClassLibrary(machine);
    vm::MemoryStats stats{};
    machine.getMemoryStats(stats);
    // The tree parsed above is still alive, so the figure compared next includes its nodes and is
    // not merely the starting value.
    EXPECT_GT(jsonBytesInUse(), start_);
    EXPECT_EQ(stats.jsonNodeBytes, static_cast<uint64_t>(jsonBytesInUse()));
}

TEST_F(JsonNatives, GetStringRendersEachKind) {
    vm::Value& root = parsed(
        "{\"n\":null,\"i\":2,\"f\":2.5,\"big\":1e10,\"t\":true,\"s\":\"x\",\"o\":{\"k\":[1]}}");
    // The keyed form turns any kind into text. Whole numbers within the int range print plainly;
    // other numbers get fifteen decimals, so 1e10 differs from its compact JSON form 10000000000.
    // A JSON null gives "<NULL>", which keeps it apart from an absent key, where the result is
    // null.
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {"n", "<NULL>"},
        {"i", "2"},
        {"f", "2.500000000000000"},
        {"big", "10000000000.000000000000000"},
        {"t", "true"},
        {"s", "x"},
        {"o", "{\"k\":[1]}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textOf(call(jsonObjectGetStringKey, root, {S(c.key)})), c.text) << c.key;
    }
    EXPECT_TRUE(call(jsonObjectGetStringKey, root, {S("absent")}).isNull());
    vm::Value& number = call(jsonObjectGet, root, {S("i")});
    // Without a key the native returns the text of a string node and does not render: the number 2
    // gives null here, although the keyed form above gave "2".
    EXPECT_TRUE(call(jsonObjectGetString, number, {}).isNull());
    EXPECT_EQ(textOf(call(jsonObjectGetString, call(jsonObjectGet, root, {S("s")}), {})), "x");
    EXPECT_TRUE(boolOf(call(jsonObjectIsNull, root, {S("n")})));
    EXPECT_TRUE(boolOf(call(jsonObjectIsNull, root, {S("absent")})));
    EXPECT_FALSE(boolOf(call(jsonObjectIsNull, root, {S("i")})));
}

TEST_F(JsonNatives, PutsReturnTheNewMemberAndRemoveTakesTheFirst) {
    vm::Value& object = instance("/JsonObject");
    call(jsonObjectConstruct, object, {});
    vm::Value& member = call(jsonObjectPutInt, object, {S("k"), I(1)});
    EXPECT_EQ(intOf(call(jsonObjectGetInt, member, {})), 1);
    // A put appends and does not replace, so "k" now exists twice. Lookups and removals take the
    // earlier one, which is why the value read after the removal is 2.
    call(jsonObjectPutInt, object, {S("k"), I(2)});
    call(jsonObjectPutDouble, object, {S("nan"), D(std::nan(""))});
    call(jsonObjectPutBool, object, {S("b"), B(true)});
    call(jsonObjectPutString, object, {S("s"), S("t\"")});
    // A null text is stored as a JSON null member, just as NaN is printed as null.
    call(jsonObjectPutString, object, {S("z"), N()});
    EXPECT_EQ(compact(object),
              "{\"k\":1,\"k\":2,\"nan\":null,\"b\":true,\"s\":\"t\\\"\",\"z\":null}");
    EXPECT_TRUE(boolOf(call(jsonObjectRemove, object, {S("K")})));
    EXPECT_EQ(intOf(call(jsonObjectGetIntKey, object, {S("k")})), 2);
    EXPECT_FALSE(boolOf(call(jsonObjectRemove, object, {S("absent")})));
    // The removed member stays usable through its instance.
    EXPECT_EQ(intOf(call(jsonObjectGetInt, member, {})), 1);
    EXPECT_EQ(textOf(call(jsonToString, object, {B(true)})),
              "{\n\t\"k\":\t2,\n\t\"nan\":\tnull,\n\t\"b\":\ttrue,\n\t\"s\":\t\"t\\\"\",\n"
              "\t\"z\":\tnull\n}");
}

TEST_F(JsonNatives, NodePutsRefuseCirclesAndMoveMembers) {
    vm::Value& outer = parsed("{\"inner\":{\"x\":1}}");
    vm::Value& inner = call(jsonObjectGet, outer, {S("inner")});
    // outer already contains inner, so linking it below inner would close a loop.
    call(jsonObjectPutObject, inner, {S("loop"), C(outer)});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|Circular Reference");
    call(jsonObjectPutObject, outer, {S("self"), C(outer)});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|Circular Reference");
    call(jsonObjectPutObject, outer, {N(), C(inner)});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|key is nilptr");
    call(jsonObjectPutObject, outer, {S("k"), N()});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|Object is nilptr");
    // The four refused puts must leave the tree as it was, with inner still linked under its old
    // key.
    EXPECT_EQ(compact(outer), "{\"inner\":{\"x\":1}}");

    // A member moved to another object leaves its old one.
    vm::Value& other = instance("/JsonObject");
    call(jsonObjectConstruct, other, {});
    vm::Value& stored = call(jsonObjectPutObject, other, {S("moved"), C(inner)});
    EXPECT_EQ(takeRaised(), "");
    EXPECT_EQ(compact(outer), "{}");
    EXPECT_EQ(compact(other), "{\"moved\":{\"x\":1}}");
    // The move also renames the node: its name is now the key of the put, no longer "inner".
    EXPECT_EQ(textOf(call(jsonGetName, stored, {})), "moved");

    // A sibling after the candidate is no circle.
    vm::Value& pair = parsedArray("[[1],[2]]");
    vm::Value& first = call(jsonArrayGet, pair, {I(0)});
    vm::Value& second = call(jsonArrayGet, pair, {I(1)});
    // first and second are siblings, so neither contains the other. first leaves index 0 of pair
    // and becomes the last element of second, which leaves pair with one element.
    call(jsonArrayAppendArray, second, {C(first)});
    EXPECT_EQ(takeRaised(), "");
    EXPECT_EQ(compact(pair), "[[2,[1]]]");
}

TEST_F(JsonNatives, ArrayIndexBoundsAndReplacingPuts) {
    vm::Value& array = parsedArray("[1,\"two\",null]");
    // Reading accepts indexes 0 to length - 1, so -1 and 3 both raise for three elements.
    call(jsonArrayGet, array, {I(-1)});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|index out of size");
    call(jsonArrayGet, array, {I(3)});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|index out of size");
    EXPECT_EQ(textOf(call(jsonArrayGetString, array, {I(1)})), "two");
    EXPECT_TRUE(call(jsonArrayGetString, array, {I(0)}).isNull());
    // An element that exists and is JSON null answers false here, whereas jsonObjectIsNull answers
    // true for a null member.
    EXPECT_FALSE(boolOf(call(jsonArrayIsNull, array, {I(2)})));
    // Writing at an index equal to the length appends: 3 adds a fourth element. Index 5 is then
    // beyond the new length of 4 and raises.
    call(jsonArraySetInt, array, {I(3), I(4)});
    EXPECT_EQ(takeRaised(), "");
    call(jsonArraySetInt, array, {I(5), I(1)});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|index out of size");
    call(jsonArraySetString, array, {I(1), S("2")});
    call(jsonArraySetBool, array, {I(2), B(false)});
    call(jsonArrayAppendDouble, array, {D(0.5)});
    call(jsonArrayAppendString, array, {N()});
    EXPECT_EQ(compact(array), "[1,\"2\",false,4,0.500000,null]");
    // Replacing an element by itself changes nothing.
    vm::Value& second = call(jsonArrayGet, array, {I(1)});
    call(jsonArraySetNode, array, {I(1), C(second)});
    EXPECT_EQ(takeRaised(), "");
    EXPECT_EQ(compact(array), "[1,\"2\",false,4,0.500000,null]");
    EXPECT_TRUE(boolOf(call(jsonArrayRemove, array, {I(0)})));
    EXPECT_EQ(intOf(call(jsonArrayLength, array, {})), 5);
    call(jsonArraySetNode, array, {I(0), C(array)});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|Circular Reference");
    // Appending a null node raises a null pointer exception, but appending a null text, as above,
    // stores a JSON null.
    call(jsonArrayAppendNode, array, {N()});
    EXPECT_EQ(takeRaised(), "/NullPointerException");
    vm::Value& copy = call(jsonArrayClone, array, {});
    EXPECT_TRUE(boolOf(call(jsonIsArray, copy, {})));
    // Equality goes by node and not by content: the clone holds the same elements and still
    // differs.
    EXPECT_FALSE(boolOf(call(jsonArrayEquals, copy, {C(array)})));
}

TEST_F(JsonNatives, ParseErrorsQuoteTheRestOfTheirText) {
    // The message is "Parse Error", a line break and a colon, followed by the text from the error
    // position on. For {"a" 1} the blank is skipped first, so the quote starts at 1}. Text after a
    // complete value is no error.
    struct Case {
        const char* text;
        const char* raised;
    } cases[] = {
        {"{\"a\":1} word", ""},
        {"{\"a\":}", "/IllegalArgumentException|Parse Error\n:}"},
        {"{\"a\" 1}", "/IllegalArgumentException|Parse Error\n:1}"},
        {"", "/IllegalArgumentException|Parse Error\n:"},
    };
    for (const Case& c : cases) {
        vm::Value& object = instance("/JsonObject");
        call(jsonObjectConstructText, object, {S(c.text)});
        EXPECT_EQ(takeRaised(), c.raised) << c.text;
    }
    vm::Value& object = instance("/JsonObject");
    call(jsonObjectConstructText, object, {N()});
    EXPECT_EQ(takeRaised(), "/NullPointerException");
}

TEST_F(JsonNatives, ParseErrorOnEachThreadQuotesItsOwnText) {
    // Both threads share the machine, but each works in its own context, so the pending exception
    // and its message belong to one thread. A position or text shared between parses would sooner
    // or later quote the other thread's input.
    auto run = [this](const char* text, const std::string& expected, bool& ok) {
        vm::Context* own = machine.newContext();
        // The context gets its try frame and nesting depth by hand, since no script call has set
        // them up before the native raises.
        vm::TryFrame* frame = vm::TryFrame::create();
        frame->depth = 0;
        own->currentTryFrame = frame;
        own->nestingDepth = 1;
        vm::Class* cls = machine.findClassByName("/JsonObject", 11);
        for (int i = 0; i < 300; ++i) {
            vm::Value object;
            vm::Value arg;
            vm::Value out;
            cls->newInstance(own, &object);
            arg.setString(own, text, std::strlen(text));
            jsonObjectConstructText(own, &object, &arg, 1, &out);
            // The first field of the exception object is its message.
            vm::Value* message = own->pendingException.fieldCell(0, 0);
            if (message == nullptr || textOf(*message) != expected) {
                ok = false;
            }
            // Both the exception and its flag are reset, so that the next round cannot pass on the
            // message left by this one.
            own->pendingException.clear();
            own->exceptionPending = 0;
            arg.clear();
            out.clear();
            object.clear();
        }
        vm::releaseRef(own);
    };
    bool ok[2] = {true, true};
    // std::thread copies its arguments, so std::ref is needed for the result to reach ok. The
    // threads write different elements, which are read after both joins.
    std::thread one(run, "[1,2,3,]tail-one", "Parse Error\n:]tail-one", std::ref(ok[0]));
    std::thread two(run, "{\"key\":x}", "Parse Error\n:x}", std::ref(ok[1]));
    one.join();
    two.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
}

TEST_F(JsonNatives, NestingBeyondTheBoundRaisesFromPrintAndCopy) {
    vm::Value& root = instance("/JsonObject");
    call(jsonObjectConstruct, root, {});
    vm::Value* inner = &root;
    // The loop adds JSON_MAX_DEPTH objects below root, which makes JSON_MAX_DEPTH + 1 levels. The
    // puts themselves accept this depth; printing and copying refuse it.
    for (int level = 1; level <= JSON_MAX_DEPTH; ++level) {
        vm::Value& next = instance("/JsonObject");
        call(jsonObjectConstruct, next, {});
        call(jsonObjectPutObject, *inner, {S("k"), C(next)});
        inner = &next;
    }
    EXPECT_EQ(takeRaised(), "");
    call(jsonToString, root, {B(false)});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|JSON nesting too deep");
    // Rendering member "k" starts one level lower, at exactly JSON_MAX_DEPTH levels, and so
    // succeeds.
    call(jsonObjectGetStringKey, root, {S("k")});
    EXPECT_EQ(takeRaised(), "");
    call(jsonObjectClone, root, {});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|JSON nesting too deep");
    // One level less prints.
    vm::Value& below = call(jsonObjectGet, root, {S("k")});
    // Each level but the innermost adds the six characters {"k":} and the innermost is {}. Three
    // levels give {"k":{"k":{}}}, which is 6 * 2 + 2 = 14.
    EXPECT_EQ(compact(below).size(), 6u * (JSON_MAX_DEPTH - 1) + 2);
    vm::Value& top = instance("/JsonObject");
    call(jsonObjectConstruct, top, {});
    call(jsonObjectPutObject, top, {S("k"), C(root)});
    // One more object on top makes root itself the rendered member. With its JSON_MAX_DEPTH + 1
    // levels the keyed rendering now raises too.
    call(jsonObjectGetStringKey, top, {S("k")});
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|JSON nesting too deep");
}

TEST_F(JsonNatives, SurvivorOfItsParentsReleaseGoesElsewhere) {
    vm::Value& holder = parsed("{\"a\":[1,{\"x\":[2]},3]}");
    vm::Value& root = call(jsonObjectGetArray, holder, {S("a")});
    vm::Value& survivor = call(jsonArrayGet, root, {I(1)});
    vm::Value& last = call(jsonArrayGet, root, {I(2)});
    // Both instances hold on to the array, root directly and holder through its member, so it goes
    // once both are finalised. survivor and last keep their own elements alive.
    finalizeCell(root);
    finalizeCell(holder);
    EXPECT_TRUE(call(jsonPrev, survivor, {}).isNull());
    vm::Value& other = newArray();
    call(jsonArrayAppendNode, other, {C(survivor)});
    EXPECT_EQ(takeRaised(), "");
    // The survivor moves alone: the element 3 that followed it in the old array does not come
    // along, yet stays readable through its own instance.
    EXPECT_EQ(compact(other), "[{\"x\":[2]}]");
    EXPECT_TRUE(call(jsonNext, survivor, {}).isNull());
    EXPECT_EQ(intOf(call(jsonObjectGetInt, last, {})), 3);
}

TEST_F(JsonNatives, FinalizedInstancesAnswerAsEmpty) {
    vm::Value& object = parsed("{\"a\":1}");
    finalizeCell(object);
    // This instance was never constructed and has no node. The natives differ on that: reading an
    // int gives 0 and the null test true, printing gives null, while getting a string by key or
    // putting a member raises.
    vm::Value& again = instance("/JsonObject");
    vm::Value none;
    jsonFinalize(ctx, &again, nullptr, 0, &none);
    EXPECT_EQ(intOf(call(jsonObjectGetIntKey, again, {S("a")})), 0);
    EXPECT_TRUE(boolOf(call(jsonObjectIsNull, again, {S("a")})));
    EXPECT_TRUE(call(jsonToString, again, {B(false)}).isNull());
    call(jsonObjectGetStringKey, again, {S("a")});
    EXPECT_EQ(takeRaised(), "/NullPointerException");
    call(jsonObjectPutInt, again, {S("a"), I(1)});
    EXPECT_EQ(takeRaised(), "/NullPointerException");
    vm::Value& array = instance("/JsonArray");
    // The length of an array without a node is null and not 0.
    EXPECT_TRUE(call(jsonArrayLength, array, {}).isNull());
    EXPECT_TRUE(boolOf(call(jsonArrayIsNull, array, {I(0)})));
    call(jsonArrayGetInt, array, {I(0)});
    EXPECT_EQ(takeRaised(), "/NullPointerException");
}

}  // namespace
}  // namespace classlibtest
