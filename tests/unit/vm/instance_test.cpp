/*
 * Writes class records into an image buffer, loads them and checks the instances made from them:
 * which cells they own or share, their names, their finaliser state, type tests and what is left
 * after they are released. A test reserves the class cells first, loads the drafted classes, then
 * makes instances into Values that it clears when done. Nested classes are reached through link
 * objects in an instance's second field cells, and an instance made through a link uses it to find
 * the members of its enclosing instances, counted outward by level.
 */
#include "vm/instance.h"

#include <regex>
#include <string>

#include "class_test_support.h"
#include "vm/membertable.h"

namespace {

using namespace classtest;
using namespace imagetest;

class InstanceTest : public ImageClassTest {
protected:
    // A loaded class with the given fields and inner-class cells.
    Class* loadClass(const std::string& path, std::vector<std::string> fields,
                     std::vector<uint64_t> innerCells, uint64_t classCell,
                     uint32_t superKind = SUPER_NONE, int64_t superValue = 0,
                     uint64_t finaliser = 0) {
        ClassDraft draft;
        draft.cell = classCell;
        draft.path = path;
        // The short name is what follows the last slash, "Inner" for "/Outer/Inner". A path
        // without a slash is taken whole, since npos + 1 wraps to 0.
        draft.name = path.substr(path.rfind('/') + 1);
        draft.superKind = superKind;
        draft.superValue = superValue;
        draft.finaliser = finaliser;
        for (const std::string& f : fields) {
            // Target -1 makes the record item itself the field's Value, written as a zero
            // displacement. The inner-class items below name a cell elsewhere in the image
            // instead.
            draft.fields.push_back({18, f, "/int@" + path + "/" + f, -1});
        }
        for (uint64_t c : innerCells) {
            draft.inner.push_back(
                {18, "inner", "/Class@" + path + "/inner", static_cast<int64_t>(c)});
        }
        return load(draft);
    }

    // A new instance in a Value of the test, which clears it.
    Class* instanceOf(Object* cls, Value& into) {
        // The pointer returned adds no reference; it is good only while the Value, or something
        // else, holds the instance.
        EXPECT_TRUE(cls->newInstance(ctx, &into));
        EXPECT_EQ(into.typeCode(), TYPE_OBJECT);
        return static_cast<Class*>(into.objectPayload());
    }
};

// String is the exception among classes: newInstance gives a string Value and no object, so
// instanceOf, which expects TYPE_OBJECT, does not fit here.
TEST_F(InstanceTest, NewInstanceOfStringIsTheEmptyString) {
    Value v;
    ASSERT_TRUE(wellKnownClasses().string->newInstance(ctx, &v));
    EXPECT_EQ(v.typeCode(), TYPE_STRING);
    EXPECT_EQ(v.length, 0u);
    v.clear();
}

// The name record is the creation address and the class name whatever the
// name's length, short ones and ones past any fixed buffer alike.
TEST_F(InstanceTest, NameRecordHoldsTheWholeClassNameAtEveryLength) {
    // The creation address is the code base plus pc, so both are set before any instance is made.
    // The expected text keeps the low 32 bits of that sum.
    ctx->setCode(image.at(0), 4096);
    ctx->pc = 0xA0;
    char address[16];
    std::snprintf(address, sizeof address, "0x%08X@",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.at(0)) + 0xA0));
    // The address part is 11 characters ("0x", eight digits, "@"), so names of 116, 117 and 118
    // give whole texts of 127, 128 and 129.
    for (size_t length : {1, 116, 117, 118, 300}) {
        std::string name(length, 'N');
        Class* cls = loadClass("/p/" + name, {}, {}, image.cell());
        ASSERT_NE(cls, nullptr) << length;
        Value held;
        Class* a = instanceOf(cls, held);
        EXPECT_EQ(std::string(a->name()->data, a->name()->length), address + name) << length;
        held.clear();
    }
}

TEST_F(InstanceTest, InstanceOwnsItsFieldsAndSharesTheClassTables) {
    uint64_t classCell = image.cell();
    ClassDraft draft;
    draft.cell = classCell;
    draft.path = "/geo/Point";
    draft.name = "Point";
    draft.methodsA = {{"move", "/void@/geo/Point/move()", exec::OP_jump, 0}};
    draft.fields = {{18, "x", "/int@/geo/Point/x", -1}, {18, "y", "/int@/geo/Point/y", -1}};
    // The static's cell lies outside the class record and the item names it by offset, so the
    // class and its instances can all resolve to this one cell.
    uint64_t staticCell = image.cell();
    draft.statics = {{18, "n", "/int@/geo/Point/n", static_cast<int64_t>(staticCell)}};
    Class* cls = load(draft);
    ASSERT_NE(cls, nullptr);
    ctx->setCode(image.at(0), 4096);
    ctx->pc = 0x1234;

    Value held;
    Class* a = instanceOf(cls, held);
    EXPECT_TRUE(a->isInstanceObject());
    EXPECT_FALSE(a->isLoadedClass());
    EXPECT_EQ(a->parentLink(), cls);
    EXPECT_EQ(a->loadState(), STATE_LIVE);
    EXPECT_EQ(a->methodCell(0, 0), cls->methodCell(0, 0));
    EXPECT_EQ(a->staticCell(0, 0), cell(staticCell));
    // The name record stays the class path; name() below is the text with the creation address and
    // the short name.
    EXPECT_STREQ(a->nameRecord(), "/geo/Point");
    for (int64_t i = 0; i < 2; ++i) {
        Value* own = a->fieldCell(0, i);
        ASSERT_NE(own, nullptr);
        // Each instance has field storage of its own, with itself as the owner of the cells, so
        // writing a field does not touch the class's cell.
        EXPECT_NE(own, cls->fieldCell(0, i));
        EXPECT_TRUE(own->isShared());
        EXPECT_EQ(own->owner, a);
    }
    // Only the cells are per instance. The names array is the class's own, and namesBorrowed
    // records that the instance does not own it.
    EXPECT_EQ(a->fieldTable()->names, cls->fieldTable()->names);
    EXPECT_TRUE(a->fieldTable()->namesBorrowed);
    // "0x", eight upper-case hexadecimal digits of the current instruction's address.
    char expected[32];
    std::snprintf(expected, sizeof expected, "0x%08X@Point",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.at(0)) + 0x1234));
    EXPECT_EQ(std::string(a->name()->data, a->name()->length), expected);
    EXPECT_TRUE(std::regex_match(std::string(a->name()->data), std::regex("0x[0-9A-F]{8}@Point")));

    // A field write converts into the cell's type; fieldAssign hands the value on.
    Value seven;
    seven.setInt(7);
    a->setField(0, 1, &seven);
    Value r;
    a->fieldAssign(0, 0, &seven, &r);
    int32_t got = 0;
    EXPECT_TRUE(a->fieldCell(0, 1)->getInt(got));
    EXPECT_EQ(got, 7);
    EXPECT_TRUE(r.getInt(got));
    EXPECT_EQ(got, 7);
    Value three;
    three.setInt(3);
    // Field 0 holds 7 from the fieldAssign, so adding 3 leaves 10 there. The post-increment then
    // hands back the old 10 and leaves 11.
    a->fieldAddAssign(0, 0, &three, &r);
    EXPECT_TRUE(a->fieldCell(0, 0)->getInt(got));
    EXPECT_EQ(got, 10);
    a->fieldPostIncrement(0, 0, &r);
    EXPECT_TRUE(r.getInt(got));
    EXPECT_EQ(got, 10);
    EXPECT_TRUE(a->fieldCell(0, 0)->getInt(got));
    EXPECT_EQ(got, 11);
    held.clear();
}

TEST_F(InstanceTest, InstanceOfAClassWithAFinaliserStartsWithItsFinaliserDue) {
    // The offset must not be 0, which writeClassRecord writes as "no finaliser"; that is how
    // /Plain and /Final differ.
    uint64_t code = image.reserve(16, 1, 1);
    Class* plain = loadClass("/Plain", {}, {}, image.cell());
    Class* final = loadClass("/Final", {}, {}, image.cell(), SUPER_NONE, 0, code);
    ASSERT_NE(final, nullptr);
    Value a, b;
    EXPECT_EQ(instanceOf(plain, a)->loadState(), STATE_LIVE);
    Class* f = instanceOf(final, b);
    EXPECT_EQ(f->loadState(), STATE_FINALIZER_DUE);
    EXPECT_EQ(f->finaliserCode(), image.at(code));
    a.clear();
    b.clear();
}

TEST_F(InstanceTest, InnerInstancesReachTheEnclosingMembersByLevel) {
    // All three cells are reserved before any class is loaded, because an outer class's record
    // names its inner class by the offset of that class's cell.
    uint64_t outerCell = image.cell();
    uint64_t innerCell = image.cell();
    uint64_t innermostCell = image.cell();
    Class* innermost = loadClass("/Outer/Inner/Deep", {"c"}, {}, innermostCell);
    Class* inner = loadClass("/Outer/Inner", {"b"}, {innermostCell}, innerCell);
    Class* outer = loadClass("/Outer", {"a"}, {innerCell}, outerCell);
    ASSERT_NE(outer, nullptr);

    Value o, i, d;
    Class* out = instanceOf(outer, o);
    Value* linkCell = out->secondFieldCell(0, 0);
    ASSERT_NE(linkCell, nullptr);
    ASSERT_EQ(linkCell->typeCode(), TYPE_OBJECT);
    // The link pairs this particular outer instance with the nested class. Making an instance
    // through it, and not through the class, is what ties the new instance to its enclosing one.
    Object* link1 = linkCell->objectPayload();
    EXPECT_TRUE(link1->isInstanceLink());
    EXPECT_EQ(static_cast<Instance*>(link1)->enclosing(), out);
    EXPECT_EQ(static_cast<Instance*>(link1)->nested(), inner);

    Class* mid = static_cast<Class*>(nullptr);
    ASSERT_TRUE(link1->newInstance(ctx, &i));
    mid = static_cast<Class*>(i.objectPayload());
    // The parent is the link here, where a top-level instance has its class as parent. Going
    // outward from mid passes through link1 to out.
    EXPECT_EQ(mid->parentLink(), link1);
    Object* link2 = mid->secondFieldCell(0, 0)->objectPayload();
    ASSERT_TRUE(link2->newInstance(ctx, &d));
    auto* deep = static_cast<Class*>(d.objectPayload());

    struct Case {
        Class* from;
        int32_t level;
        Value* expected;
    } cases[] = {
        {mid, 0, mid->fieldTable()->cell(0)},   {mid, 1, out->fieldTable()->cell(0)},
        {deep, 0, deep->fieldTable()->cell(0)}, {deep, 1, mid->fieldTable()->cell(0)},
        {deep, 2, out->fieldTable()->cell(0)},  {deep, 3, nullptr},
    };
    // The cells are compared by address, so an equal value in the wrong instance would not pass.
    // From deep, level 1 is mid, level 2 is out, and level 3 runs past the outermost instance and
    // gives null.
    for (const Case& c : cases) {
        EXPECT_EQ(c.from->fieldCell(c.level, 0), c.expected) << "level " << c.level;
    }
    // Slot 17 through its outer twin: the enclosing instance's inner-class cell.
    EXPECT_EQ(deep->secondFieldCell(1, 0), mid->secondFieldCell(0, 0));
    Value r;
    deep->thisAtLevel(ctx, 2, &r);
    EXPECT_EQ(r.objectPayload(), out);
    deep->thisAtLevel(ctx, 1, &r);
    EXPECT_EQ(r.objectPayload(), mid);
    r.clear();
    Value five;
    five.setInt(5);
    // Level 2 from deep is out, so 5 lands in the outermost instance's field and the pre-increment
    // below turns it into 6.
    deep->setField(2, 0, &five);
    int32_t got = 0;
    EXPECT_TRUE(out->fieldCell(0, 0)->getInt(got));
    EXPECT_EQ(got, 5);
    deep->fieldPreIncrement(2, 0, &r);
    EXPECT_TRUE(out->fieldCell(0, 0)->getInt(got));
    EXPECT_EQ(got, 6);

    // Made through a link: an instance of its nested class.
    EXPECT_TRUE(deep->isInstanceTest(innermost));
    EXPECT_FALSE(deep->isInstanceTest(inner));
    d.clear();
    i.clear();
    o.clear();
    // An instance and its link refer to each other, so the pool is checked only after a collection
    // has run.
    machine.collectGarbage();
    EXPECT_EQ(machine.poolSlot(POOL_INSTANCE).blockCount(), 0u);
}

TEST_F(InstanceTest, LevelAboveZeroWithoutAnEnclosingInstanceGivesNothing) {
    Class* top = loadClass("/Top", {"a"}, {}, image.cell());
    ASSERT_NE(top, nullptr);
    Value held;
    Class* instance = instanceOf(top, held);
    Value five;
    five.setInt(5);
    // A top-level instance asks its class for the outer twin (which has none); a
    // loaded class has nothing outward to ask.
    for (Object* o : {static_cast<Object*>(instance), static_cast<Object*>(top)}) {
        EXPECT_EQ(o->methodCell(1, 0), nullptr);
        EXPECT_EQ(o->groupMethodCell(1, 0), nullptr);
        EXPECT_EQ(o->fieldCell(1, 0), nullptr);
        EXPECT_EQ(o->staticCell(1, 0), nullptr);
        EXPECT_EQ(o->secondFieldCell(1, 0), nullptr);
        EXPECT_EQ(o->capturedCell(1, 0), nullptr);
        Value r;
        // The 1 is a marker: when the level leads nowhere the calls must leave the result as it
        // was, so r still reads 1 afterwards.
        r.setInt(1);
        o->thisAtLevel(ctx, 1, &r);
        o->fieldAssign(1, 0, &five, &r);
        o->fieldPostIncrement(1, 0, &r);
        int32_t got = 0;
        EXPECT_TRUE(r.getInt(got));
        EXPECT_EQ(got, 1);
        o->setField(1, 0, &five);
    }
    // The writes at level 1 were dropped and did not fall back to level 0. The class has one
    // field, so indexes 1 and -1 are both out of range.
    EXPECT_TRUE(instance->fieldCell(0, 0)->isNull());
    EXPECT_TRUE(top->fieldCell(0, 0)->isNull());
    EXPECT_EQ(instance->fieldCell(0, 1), nullptr);
    EXPECT_EQ(instance->fieldCell(0, -1), nullptr);
    held.clear();
}

TEST_F(InstanceTest, AssignableToWalksSuperclassesAndInstanceOfIncludesTheClass) {
    uint64_t cCell = image.cell();
    uint64_t bCell = image.cell();
    uint64_t aCell = image.cell();
    Class* c = loadClass("/C", {}, {}, cCell);
    Class* b = loadClass("/B", {}, {}, bCell, SUPER_CELL, static_cast<int64_t>(cCell));
    Class* a = loadClass("/A", {}, {}, aCell, SUPER_CELL, static_cast<int64_t>(bCell));
    Class* other = loadClass("/Other", {}, {}, image.cell());
    ASSERT_NE(a, nullptr);
    struct Case {
        Class* cls;
        bool assignable;
        bool instance;
    } cases[] = {{a, false, true}, {b, true, true}, {c, true, true}, {other, false, false}};
    Value held;
    Class* x = instanceOf(a, held);
    for (const Case& k : cases) {
        // The walk begins at the superclass, a to b to c, so a is not assignable to itself. The
        // instance test also counts the class the instance was made from, hence true for a.
        EXPECT_EQ(a->isAssignableTo(k.cls), k.assignable) << k.cls->nameRecord();
        EXPECT_EQ(x->isInstanceTest(k.cls), k.instance) << k.cls->nameRecord();
        EXPECT_FALSE(a->isInstanceTest(k.cls)) << "a loaded class is no instance";
    }
    held.clear();
}

TEST_F(InstanceTest, SuperclassCycleOfAMalformedImageEnds) {
    uint64_t selfCell = image.cell();
    Class* looped =
        loadClass("/Loop", {}, {}, selfCell, SUPER_CELL, static_cast<int64_t>(selfCell));
    ASSERT_NE(looped, nullptr);
    // The class is its own superclass, so the first step up already meets it and gives true. The
    // search for object never finds a match and has to stop by itself.
    EXPECT_TRUE(looped->isAssignableTo(looped));
    EXPECT_FALSE(looped->isAssignableTo(wellKnownClasses().object));
}

TEST_F(InstanceTest, LinkAnswersForItsNestedClassAndIsNoInstanceOfAnything) {
    uint64_t innerCell = image.cell();
    Class* inner = loadClass("/Box/Item", {}, {}, innerCell);
    Class* box = loadClass("/Box", {}, {innerCell}, image.cell());
    Value held;
    Class* instance = instanceOf(box, held);
    Value& linkCell = *instance->secondFieldCell(0, 0);
    Object* link = linkCell.objectPayload();
    // A link answers for its nested class and shares that class's name object, but it is neither a
    // loaded class nor an instance, and it has no name record.
    EXPECT_TRUE(link->isAssignableTo(inner));
    EXPECT_EQ(link->name(), inner->name());
    EXPECT_EQ(link->nameRecord(), nullptr);
    EXPECT_FALSE(link->isLoadedClass());
    EXPECT_FALSE(link->isInstanceObject());
    // The cast asks the link nothing it lacks and refuses it.
    Value classCell;
    classCell.setObject(inner);
    Value result;
    linkCell.castTo(ctx, &classCell, &result);
    EXPECT_EQ(pendingClass(), wellKnownClasses().classCastException);
    classCell.clear();
    result.clear();
    held.clear();
}

TEST_F(InstanceTest, NamesTablesAreClearedAtTeardownLikeInstanceVariables) {
    Class* cls = machine.newClassObject();
    const char* statics[] = {"count", "object"};
    ASSERT_TRUE(cls->setStaticNames(statics, 2));
    // Only the first entry, "count", becomes a field name; the statics take both.
    ASSERT_TRUE(cls->setFieldNames(statics, 1));
    ASSERT_NE(registerClass(&machine, "/Holder", cls, 40), nullptr);
    // The registration keeps the class alive from here on, and the test goes on using cls without
    // a reference of its own.
    releaseRef(cls);
    Value payload;
    Class* item = instanceOf(wellKnownClasses().object, payload);
    cls->staticCell(0, 1)->assign(payload);
    EXPECT_EQ(std::string(cls->staticTable()->nameAt(1)->text), "object");
    EXPECT_EQ(cls->staticCell(0, 1)->owner, cls);
    payload.clear();
    // The static cell belongs to cls, so its hold on item counts as an edge and not as a
    // reference. With payload cleared, that edge alone keeps item alive.
    EXPECT_EQ(item->refCount(), 0);
    EXPECT_EQ(item->edgeCount(), 1);
    // The fixture's teardown then finds every pool empty.
}

}  // namespace
