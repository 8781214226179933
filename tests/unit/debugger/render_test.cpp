// Value rendering for the debugger: the scalar formats, Strings inline and by
// id, array slices, instances with members and statics, the id table and a cell
// that another thread is writing.

#include "debugger/render.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "classlib/json_document.h"
#include "unit/vm/machine_test_support.h"
#include "vm/membertable.h"

namespace machinetest {
namespace {

// The rendering of one cell as (type text, compact JSON text).
struct Rendered {
    std::string type;
    std::string json;
    // Carries what renderValueRef returned: true for a finished rendering, false when the cell
    // itself was locked and came out as "*** Access Denied ***".
    bool result = false;
};

// Returns an empty string when the conversion fails or yields no data, so a failed conversion
// shows up as a text mismatch in the caller. The characters are copied out before destroy()
// releases the buffer, and destroy() runs on both paths.
std::string textOf(const classlib::pujson& object) {
    qostl::qoString text;
    std::string out;
    if (object.toText(text, false) == classlib::JsonStatus::OK && text.data != nullptr) {
        out.assign(text.data, text.length);
    }
    text.destroy();
    return out;
}

// The object is reset to an empty JSON object first because renderValueRef adds its members to it.
// A start and end of -1 mean that no slice is asked for. Ids given out during one call stay in the
// caller's table, so a later call with the same table sees them.
Rendered renderRef(Value& cell, debugger::ObjectIdTable& ids, bool expand = false,
                   int64_t start = -1, int64_t end = -1) {
    classlib::pujson object;
    EXPECT_TRUE(object.resetToObject());
    qostl::qoString type;
    Rendered r;
    r.result = debugger::renderValueRef(cell, type, object, false, expand, start, end, &ids);
    // Assigning a null pointer to std::string is undefined, so a type that was never written
    // becomes an empty text.
    r.type.assign(type.data != nullptr ? type.data : "");
    r.json = textOf(object);
    type.destroy();
    return r;
}

class RenderTest : public MachineTest {
protected:
    // The id table keeps hold of the values it has numbered, so it must let them go while the
    // machine they belong to still exists.
    void TearDown() override {
        ids.clear();
        MachineTest::TearDown();
    }
    // gtest builds a new fixture for each test, so numbering starts again and the first value
    // given an id in a test gets "1".
    debugger::ObjectIdTable ids;
};

TEST_F(RenderTest, ScalarsRenderInTheirFormats) {
    // The texts are compared whole, so small differences between the formats count: a byte puts
    // hex before decimal, a short has no 0x, a double ends in a space, and null has the type "/".
    // A type marker renders like the int of its number: 16 gives "16 [0x10]".
    struct Case {
        const char* name;
        void (*set)(Value&);
        const char* type;
        const char* json;
    } cases[] = {
        {"int 255", [](Value& v) { v.setInt(255); }, "int",
         R"({"value":"255 [0xFF]","valuetype":0})"},
        {"int -1", [](Value& v) { v.setInt(-1); }, "int",
         R"({"value":"-1 [0xFFFFFFFF]","valuetype":0})"},
        {"byte 255", [](Value& v) { v.setByte(255); }, "byte",
         R"({"value":"0xFF [255]","valuetype":0})"},
        {"short -1", [](Value& v) { v.setShort(-1); }, "short",
         R"({"value":"-1 [FFFF]","valuetype":0})"},
        {"long 2^32", [](Value& v) { v.setLong(4294967296LL); }, "long",
         R"({"value":"4294967296 [0x100000000]","valuetype":0})"},
        {"long -1", [](Value& v) { v.setLong(-1); }, "long",
         R"({"value":"-1 [0xFFFFFFFFFFFFFFFF]","valuetype":0})"},
        {"double 0.5", [](Value& v) { v.setDouble(0.5); }, "double",
         R"({"value":"0.500000000000000 ","valuetype":0})"},
        {"char A", [](Value& v) { v.setChar('A'); }, "char",
         R"({"value":"A [0041] [65]","valuetype":0})"},
        {"bool", [](Value& v) { v.setBool(true); }, "bool", R"({"value":"true","valuetype":0})"},
        {"null", [](Value& v) { v.reset(); }, "/", R"({"value":"nilptr","valuetype":0})"},
        {"type marker", [](Value& v) { v.setTypeMarker(16); }, "int",
         R"({"value":"16 [0x10]","valuetype":0})"},
    };
    for (const Case& c : cases) {
        Value cell;
        c.set(cell);
        Rendered r = renderRef(cell, ids);
        EXPECT_TRUE(r.result) << c.name;
        EXPECT_EQ(r.type, c.type) << c.name;
        EXPECT_EQ(r.json, c.json) << c.name;
    }
    // Scalars are rendered in full, so none of them may use up an id.
    EXPECT_EQ(ids.size(), 0u);
}

TEST_F(RenderTest, LongStringsGoByIdWithAThumbAndTheIdRendersThemWhole) {
    std::string shortText(255, 's');
    // 64 + 192 = 256 characters, one more than shortText, which puts the two strings on either
    // side of the inline limit. The change of letter after 64 makes a thumb of the wrong length
    // visible.
    std::string longText = std::string(64, 'a') + std::string(192, 'b');
    Value shortCell;
    Value longCell;
    ASSERT_TRUE(shortCell.setString(ctx, shortText.data(), shortText.size()));
    ASSERT_TRUE(longCell.setString(ctx, longText.data(), longText.size()));

    Rendered inlined = renderRef(shortCell, ids);
    EXPECT_EQ(inlined.type, "String");
    EXPECT_EQ(inlined.json, "{\"value\":\"" + shortText + "\",\"valuetype\":0}");
    EXPECT_EQ(ids.size(), 0u);

    Rendered byId = renderRef(longCell, ids);
    EXPECT_EQ(byId.type, "String");
    EXPECT_EQ(byId.json,
              "{\"thumb\":\"" + std::string(64, 'a') + R"(","type":"String","object_id":"1"})");
    // The same value keeps its id.
    EXPECT_EQ(renderRef(longCell, ids).json, byId.json);
    // Rendering the long string twice must not add a second entry.
    EXPECT_EQ(ids.size(), 1u);

    // The table holds the text even after the cell lets it go.
    longCell.clear();
    Value found;
    ASSERT_TRUE(ids.find(1, found));
    // With expand set, the whole 256 characters come back in place of the thumb.
    EXPECT_EQ(renderRef(found, ids, true).json, "{\"value\":\"" + longText + "\",\"valuetype\":0}");
    EXPECT_FALSE(ids.find(2, found));
    // Ids start at 1, so 0 finds nothing even while the table has an entry.
    EXPECT_FALSE(ids.find(0, found));
    ids.clear();
    EXPECT_FALSE(ids.find(1, found));
    shortCell.clear();
}

TEST_F(RenderTest, ArraysAreBriefByIdAndSlicedWhenExpanded) {
    Array* array = machine.newArray();
    ASSERT_TRUE(array->initWithCount(ctx, TYPE_INT, 10));
    for (int32_t i = 0; i < 10; ++i) {
        Value element;
        // Element i holds i * 10, so an index and its value can't be confused: index 2 holds 20,
        // which is 0x14.
        element.setInt(i * 10);
        ASSERT_TRUE(array->setElement(ctx, i, element));
    }
    Value cell;
    cell.setObject(array);
    // The cell holds its own reference by now, so giving up the creator's leaves the cell as the
    // one that keeps the array alive until cell.clear().
    releaseRef(array);

    Rendered brief = renderRef(cell, ids);
    EXPECT_NE(brief.json.find(R"("valuetype":2,"value":[],"length":"10")"), std::string::npos)
        << brief.json;
    EXPECT_NE(brief.json.find(R"("object_id":"1")"), std::string::npos) << brief.json;
    EXPECT_EQ(brief.type.substr(brief.type.size() - 2), "[]");

    // Collects the element indexes in the order they appear, each followed by a comma, so a slice
    // of elements 2 to 4 gives "2,3,4,". The search text is nine characters long, hence the + 9 to
    // reach the first digit.
    auto indexes = [](const std::string& json) {
        std::string out;
        for (size_t at = json.find("\"index\":\""); at != std::string::npos;
             at = json.find("\"index\":\"", at + 1)) {
            size_t from = at + 9;
            out += json.substr(from, json.find('"', from) - from) + ",";
        }
        return out;
    };
    // The end is exclusive and is cut to the length of 10, so 2..50 stops at 9. A leading zero
    // means octal: "010" is 8, and 8..9 holds just element 8. An offset at or past the length
    // gives no elements, while a negative offset gives the whole array, even with an end of 2.
    struct Case {
        const char* offset;
        const char* end;
        const char* indexes;
    } cases[] = {
        {"2", "5", "2,3,4,"}, {"2", "50", "2,3,4,5,6,7,8,9,"},
        {"010", "9", "8,"},   {"12", "20", ""},
        {"10", "11", ""},     {"-3", "2", "0,1,2,3,4,5,6,7,8,9,"},
    };
    for (const Case& c : cases) {
        int64_t offset = -1;
        int64_t end = -1;
        ASSERT_TRUE(debugger::parseInteger64(c.offset, offset)) << c.offset;
        ASSERT_TRUE(debugger::parseInteger64(c.end, end)) << c.end;
        Rendered r = renderRef(cell, ids, true, offset, end);
        EXPECT_EQ(indexes(r.json), c.indexes) << c.offset << ".." << c.end << " " << r.json;
        // The length is that of the whole array, whatever the slice, even an empty one.
        EXPECT_NE(r.json.find(R"("length":"10")"), std::string::npos) << r.json;
    }
    Rendered two = renderRef(cell, ids, true, 2, 3);
    EXPECT_NE(two.json.find(R"({"index":"2","value":"20 [0x14]","valuetype":0,"type":"int"})"),
              std::string::npos)
        << two.json;
    cell.clear();
}

TEST_F(RenderTest, ObjectElementsAndStringElementsAreReadUnderTheirLocks) {
    Array* strings = machine.newArray();
    ASSERT_TRUE(strings->initWithCount(ctx, TYPE_STRING, 2));
    Value text;
    ASSERT_TRUE(text.setString(ctx, "hi", 2));
    ASSERT_TRUE(strings->setElement(ctx, 0, text));
    text.clear();
    Value cell;
    cell.setObject(strings);
    releaseRef(strings);

    Rendered r = renderRef(cell, ids, true);
    EXPECT_NE(r.json.find(R"({"index":"0","value":"hi","valuetype":0,"type":"String"})"),
              std::string::npos)
        << r.json;
    EXPECT_NE(r.json.find(R"({"index":"1","value":"nilptr","valuetype":0,"type":"/"})"),
              std::string::npos)
        << r.json;

    // Element 0 is being written by another thread: only it is refused.
    auto* elements = static_cast<Value*>(strings->dataPointer());
    // The lock is taken on the thread that then renders, so a renderer that waited for it would
    // hang here. It has to refuse at once.
    elements[0].lock.lockExclusive();
    Rendered denied = renderRef(cell, ids, true);
    elements[0].lock.unlockExclusive();
    EXPECT_NE(
        denied.json.find(
            R"({"index":"0","value":"*** Access Denied ***","valuetype":0,"type":"*** Access Denied ***"})"),
        std::string::npos)
        << denied.json;
    // A refused element does not end the walk; the one after it is still listed.
    EXPECT_NE(denied.json.find(R"("index":"1")"), std::string::npos) << denied.json;
    cell.clear();
}

TEST_F(RenderTest, ACellBeingWrittenIsDeniedAndTheLockIsLeftAsItWas) {
    Value cell;
    cell.setShared(true);
    cell.setInt(7);
    cell.lock.lockExclusive();
    Rendered denied = renderRef(cell, ids);
    EXPECT_FALSE(denied.result);
    EXPECT_EQ(denied.type, "*** Access Denied ***");
    EXPECT_EQ(denied.json, R"({"value":"*** Access Denied ***","valuetype":0})");
    cell.lock.unlockExclusive();
    // A refused rendering must not leave itself counted as a holder, or later writers would find
    // the cell taken.
    EXPECT_EQ(cell.lock.holders(), 0);

    // A reader that holds the guard at that instant refuses as well.
    cell.lock.guard = 1;
    // The guard is set by hand and nobody else will free it, so this call returns only because the
    // renderer gives up instead of spinning.
    EXPECT_FALSE(renderRef(cell, ids).result);
    cell.lock.guard = 0;
    Rendered fine = renderRef(cell, ids);
    EXPECT_TRUE(fine.result);
    EXPECT_EQ(fine.json, R"({"value":"7 [0x7]","valuetype":0})");
    EXPECT_EQ(cell.lock.holders(), 0);
}

TEST_F(RenderTest, ClassesShowTheirStaticsAndInstancesTheirMembers) {
    Class* cls = machine.newClassObject();
    const char* fields[] = {"x"};
    const char* statics[] = {"count"};
    ASSERT_TRUE(cls->setFieldNames(fields, 1));
    ASSERT_TRUE(cls->setStaticNames(statics, 1));
    cls->setPath("/Holder");
    cls->staticCell(0, 0)->setInt(3);

    Value classCell;
    classCell.setObject(cls);
    // Expanding a class lists its statics; the field x is absent because only an instance has a
    // cell for it.
    Rendered shown = renderRef(classCell, ids, true);
    EXPECT_EQ(shown.type, "/Holder");
    EXPECT_EQ(
        shown.json,
        R"({"value":[{"name":"count","value":"3 [0x3]","valuetype":0,"type":"int"}],"valuetype":1})");

    Value instance;
    ASSERT_TRUE(cls->newInstance(ctx, &instance));
    // A long is padded to at least nine hex digits, so 5 is expected as 0x000000005, while an int
    // 3 is plain 0x3.
    static_cast<Class*>(instance.objectPayload())->fieldCell(0, 0)->setLong(5);
    Rendered members = renderRef(instance, ids, true);
    EXPECT_EQ(members.type, "/Holder");
    EXPECT_EQ(
        members.json,
        R"({"valuetype":1,"value":[{"name":"x","value":"5 [0x000000005]","valuetype":0,"type":"long"},)"
        R"({"name":"count","value":"3 [0x3]","valuetype":0,"type":"int"}]})");
    // The id is 1 although the class and the instance were both rendered before: expanded
    // renderings take no id.
    Rendered byId = renderRef(instance, ids);
    EXPECT_EQ(byId.json, R"({"valuetype":1,"value":[],"type":"/Holder","object_id":"1"})");

    // A watch entry carries the rendering as JSON text.
    classlib::pujson entry;
    ASSERT_TRUE(entry.resetToObject());
    // The value is a string that contains JSON, not a nested object, so its quotes arrive escaped.
    // The instance keeps id 1 from the brief rendering above.
    debugger::renderField(entry, instance, &ids);
    EXPECT_EQ(
        textOf(entry),
        R"({"type":"/Holder","value":"{\"valuetype\":1,\"value\":[],\"type\":\"/Holder\",\"object_id\":\"1\"}"})");
    ids.clear();
    instance.clear();
    classCell.clear();
    cls->staticCell(0, 0)->clear();
    // The creator's reference goes last because the test still reaches the static cell through
    // cls.
    releaseRef(cls);
}

// Renders two arrays while four threads overwrite their elements. What an element shows depends on
// timing, so the checks cover only what stays fixed, the length of 8, and that rendering neither
// crashes nor hangs.
TEST_F(RenderTest, ArraysThatFourThreadsChangeRenderAgainAndAgain) {
    Array* texts = machine.newArray();
    ASSERT_TRUE(texts->initWithCount(ctx, TYPE_STRING, 8));
    Array* objects = machine.newArray();
    ASSERT_TRUE(objects->initWithCount(ctx, TYPE_OBJECT, 8));
    Value textsCell;
    textsCell.setObject(texts);
    Value objectsCell;
    objectsCell.setObject(objects);
    releaseRef(texts);
    releaseRef(objects);
    auto* textElements = static_cast<Value*>(texts->dataPointer());
    auto* objectElements = static_cast<Value*>(objects->dataPointer());

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            // Lengths of 10 to 13 are rendered inline, while 300 to 303 exceed the inline limit
            // and go through the id table, so the writers switch elements between both paths.
            std::string shortText(10 + t, 'a' + t);
            std::string longText(300 + t, 'A' + t);
            // The count bounds a writer even if stop is never seen.
            for (uint64_t n = 0; !stop.load() && n < 200000; ++n) {
                Value& text = textElements[(n + t) % 8];
                const std::string& chosen = (n & 1) != 0 ? shortText : longText;
                text.setString(nullptr, chosen.data(), chosen.size());
                Value& object = objectElements[(n + t) % 8];
                // Over four steps an object element is cleared, then set to texts, objects and
                // texts again. At n = 2 the array named objects thus holds a reference to itself.
                if ((n & 3) == 0) {
                    object.clear();
                } else {
                    object.setObject((n & 1) != 0 ? texts : objects);
                }
            }
        });
    }
    uint64_t rendered = 0;
    for (int round = 0; round < 300; ++round) {
        Rendered a = renderRef(textsCell, ids, true);
        Rendered b = renderRef(objectsCell, ids, true);
        rendered += a.json.size() + b.json.size();
        EXPECT_NE(a.json.find(R"("length":"8")"), std::string::npos);
        EXPECT_NE(b.json.find(R"("length":"8")"), std::string::npos);
    }
    stop.store(true);
    // The writers use the raw element pointers, so they must all have ended before the elements
    // are cleared and the arrays released.
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_GT(rendered, 0u);
    ids.clear();
    // Elements may still refer to the arrays, objects even to itself. Such a cycle would keep the
    // reference count above zero, so it is broken here, while the two cells still keep the element
    // storage valid.
    for (int i = 0; i < 8; ++i) {
        textElements[i].clear();
        objectElements[i].clear();
    }
    textsCell.clear();
    objectsCell.clear();
}

// A leading zero selects octal, which makes "010" 8 and "09" an error, as 9 is no octal digit.
// Both ends of the 64-bit range parse, and one past the maximum fails instead of being clamped.
// INT64_MIN needs care: its magnitude is one more than INT64_MAX can hold.
TEST(ParseInteger64, SignsOctalAndOverflow) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"12", true, 12},
        {"-12", true, -12},
        {"+7", true, 7},
        {"010", true, 8},
        {"0", true, 0},
        {"09", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"1x", false, 0},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        int64_t out = 0;
        EXPECT_EQ(debugger::parseInteger64(c.text, out), c.ok) << c.text;
        // The output is compared only on success; what a failed parse leaves in it is not part of
        // the test.
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.text;
        }
    }
    int64_t out = 0;
    EXPECT_FALSE(debugger::parseInteger64(nullptr, out));
}

}  // namespace
}  // namespace machinetest
