/*
 * Builds class records in a test image, loads them and checks the resulting class against the
 * bytes it came from. A draft describes the record; load writes and loads it in one go, while the
 * malformed cases write it first, damage one item and then load. A loaded class works on the image
 * itself, so many checks compare addresses inside the record. Loading also enters the path and the
 * member names in the machine, and a refused record must leave both untouched.
 */
#include <cstring>
#include <string>

#include "class_test_support.h"
#include "exec/methodtable.h"
#include "image_builder.h"
#include "vm/membertable.h"

namespace {

using namespace classtest;
using namespace imagetest;

// Only the address of this function matters here: the tests compare it with what the stub was
// bound to.
void nativeGetX(Context*, Value*, Value*, int32_t, Value* result) {
    result->setInt(7);
}

using ClassRecordTest = ImageClassTest;

TEST_F(ClassRecordTest, RecordLinksInPlace) {
    // The first method of table A carries this key, and a function is registered for it before the
    // load, so its stub can be bound. The method in table B uses index 5, for which nothing is
    // registered.
    const uint64_t key = exec::nativeRegistryKey(1, false, 0);
    const exec::NativeEntry natives[] = {{nativeGetX, false, false}};
    exec::registerNatives(1, natives, 1);

    ClassDraft draft;
    draft.cell = image.cell();
    // These are offsets in the image, not addresses. The statics below name them, and the checks
    // at the end convert them with cell().
    uint64_t counter = image.cell();
    uint64_t aliased = image.cell();
    uint64_t limit = image.cell();
    draft.name = "Point";
    draft.path = "/geo/Point";
    draft.constructor = image.reserve(16, 1, 1);
    draft.typeNumber = 0;
    draft.methodsA = {{"getX", "/int@/geo/Point/getX()", exec::OP_nativeStub, key},
                      {"move", "/void@/geo/Point/move(/int)", exec::OP_jump, 0},
                      {"area", "/double@/geo/Point/area()", exec::OP_abstractMethod, 0}};
    draft.methodsB = {{"make", "/geo/Point@/geo/Point/make()", exec::OP_nativeStub,
                       exec::nativeRegistryKey(1, true, 5)}};
    draft.fields = {{18, "x", "/int@/geo/Point/x", -1}, {18, "y", "/int@/geo/Point/y", -1}};
    draft.statics = {{18, "count", "/int@/geo/Point/count", static_cast<int64_t>(counter)},
                     {31, "origin", "/geo/Point@/geo/Point/origin", static_cast<int64_t>(aliased)},
                     {34, "limit", "/int@/geo/Point/limit", static_cast<int64_t>(limit)}};
    Class* cls = load(draft);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(consumed, static_cast<int64_t>(recordLength(draft)));

    // Item 0: the image cell holds the class, with its own direct reference.
    Value* classCell = cell(draft.cell);
    ASSERT_EQ(classCell->typeCode(), TYPE_OBJECT);
    EXPECT_EQ(classCell->objectPayload(), cls);
    // One count in total, although the machine also finds the class by name.
    EXPECT_EQ(cls->refCount(), 1);
    EXPECT_TRUE(cls->isLoadedClass());
    // Items 2, 3, 6 and 8.
    EXPECT_EQ(std::string(cls->name()->data, cls->name()->length), "Point");
    EXPECT_STREQ(cls->nameRecord(), "/geo/Point");
    EXPECT_EQ(machine.findClassByName("/geo/Point", 10), cls);
    EXPECT_EQ(cls->constructorCode(), image.at(draft.constructor));
    EXPECT_EQ(cls->finaliserCode(), nullptr);
    // An item's 8-byte value starts 4 bytes into the item, hence the + 4 here and in the malformed
    // cases.
    EXPECT_EQ(exec::loadU64(image.at(record + exec::CLASS_ITEM_MODULE + 4)), 0u);
    EXPECT_EQ(cls->libraryItem(), nullptr);

    // Method table A in record order; the native stub bound, its signature known.
    exec::MethodTable* a = cls->methodTableA();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        // Skips the 8-byte block head, then i entries of 64 bytes, then 32 bytes to the method's
        // body. For i = 2 that is 8 + 128 + 32 = 168 bytes past the start of the blocks.
        uint8_t* body = image.at(record + exec::CLASS_BLOCKS + 8 + 64 * i + 32);
        EXPECT_EQ(cls->methodCell(0, static_cast<int64_t>(i)), body) << i;
    }
    EXPECT_EQ(a->groupCode, 14u);
    auto* getX = static_cast<uint8_t*>(cls->methodCell(0, 0));
    EXPECT_EQ(exec::boundStubFunction(getX), nativeGetX);
    EXPECT_EQ(machine.methodSlotByName("/double@/geo/Point/area()", 25), 2);
    int64_t getXId = machine.findMethodName("/int@/geo/Point/getX()", 22);
    ASSERT_GE(getXId, 0);
    // For a native method the symbol's body is the bound function, whereas methodCell gives the
    // stub in the image.
    EXPECT_EQ(machine.symbols().record(getXId)->body, reinterpret_cast<const void*>(nativeGetX));
    EXPECT_EQ(cls->methodCell(0, 3), nullptr);
    // Method table B: the unknown key stays, marked unbound.
    auto* make = static_cast<uint8_t*>(cls->groupMethodCell(0, 0));
    ASSERT_NE(make, nullptr);
    EXPECT_TRUE(exec::isUnboundStub(make));
    EXPECT_EQ(exec::loadU64(make + 8), exec::nativeRegistryKey(1, true, 5));

    // Instance variables: own shared cells, the qualified names known to the machine.
    Value* x = cls->fieldCell(0, 0);
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->isShared());
    const SymbolRecord* y =
        machine.symbols().record(machine.findMethodName("/int@/geo/Point/y", 17));
    ASSERT_NE(y, nullptr);
    // The slot is the field's position in the record, so y, written after x, has 1.
    EXPECT_EQ(y->slot, 1);
    EXPECT_EQ(std::string(cls->fieldTable()->nameAt(1)->text, cls->fieldTable()->nameAt(1)->length),
              "y");
    EXPECT_EQ(cls->fieldTable()->tag, 12);
    // Statics: the kind-18 cell lies elsewhere; the offsets of kinds 31 and 34
    // became their targets' addresses.
    EXPECT_EQ(cls->staticCell(0, 0), cell(counter));
    EXPECT_EQ(cls->staticCell(0, 1), cell(aliased));
    EXPECT_EQ(cls->staticCell(0, 2), cell(limit));
    // Found backwards from the record's end: 3 entries of 64 bytes and two times 8 bytes, one of
    // them this block's own head, make 208.
    uint64_t staticsBlock = record + recordLength(draft) - 8 - 8 - 3 * 64;
    // The second entry starts at 8 + 64 and its value lies 32 bytes in. The load has overwritten
    // the offset there with an absolute address.
    EXPECT_EQ(exec::loadU64(image.at(staticsBlock + 8 + 64 + 32)),
              reinterpret_cast<uintptr_t>(cell(aliased)));
    EXPECT_EQ(exec::loadU64(image.at(staticsBlock + 8 + 128 + 32)),
              reinterpret_cast<uintptr_t>(cell(limit)));
    EXPECT_EQ(cls->innerClassTable()->size(), 0u);
}

TEST_F(ClassRecordTest, SuperclassItemNamesACellOrAClassNumber) {
    // The base is loaded first, so its image cell already holds a class when a derived record
    // names that cell.
    ClassDraft base;
    base.cell = image.cell();
    base.path = "/Base";
    Class* baseClass = load(base);
    ASSERT_NE(baseClass, nullptr);

    // A superclass that cannot be resolved does not fail the load: the class still comes back,
    // only without a superclass. hasSuper tells which outcome a case expects.
    struct Case {
        uint32_t kind;
        int64_t value;
        bool hasSuper;
    } cases[] = {
        {SUPER_CELL, static_cast<int64_t>(base.cell), true},
        {SUPER_CELL, -1, false},
        {SUPER_NUMBER, 10, true},      // /Exception, registered by the fixture
        {SUPER_NUMBER, 90000, false},  // beyond the class table
        {SUPER_NONE, 0, false},
        {5, 12, false},  // a kind the item does not take
    };
    int n = 0;
    for (const Case& c : cases) {
        ClassDraft draft;
        draft.cell = image.cell();
        // A path of its own for each case, from "/Derived0" to "/Derived5", keeps the loaded
        // classes apart in the name lookup.
        draft.path = "/Derived" + std::to_string(n++);
        draft.superKind = c.kind;
        draft.superValue = c.value;
        Class* cls = load(draft);
        ASSERT_NE(cls, nullptr) << draft.path;
        EXPECT_EQ(cls->superclass() != nullptr, c.hasSuper) << draft.path;
        if (c.kind == SUPER_CELL && c.hasSuper) {
            EXPECT_EQ(cls->superclass(), baseClass);
            EXPECT_TRUE(cls->isAssignableTo(baseClass));
        }
        if (c.kind == SUPER_NUMBER && c.hasSuper) {
            // The link leads to entry 10 of the class table, the one the record named by number.
            EXPECT_EQ(cls->superclassCellOf(), runtimeGlobals().classTable.at(10));
            EXPECT_EQ(cls->superclass(), wellKnownClasses().exception);
        }
    }
}

TEST_F(ClassRecordTest, MalformedRecordIsRefusedAndChangesNothing) {
    // Each case damages one item of an otherwise valid record. wide selects an 8-byte write
    // instead of a 4-byte one; the unaligned cell and the path case compute their own value and
    // ignore the one listed.
    struct Case {
        const char* what;
        uint64_t field;  // offset in the record
        uint64_t value;
        bool wide;
    } cases[] = {
        {"tag", 0, 153, false},
        {"length past the area", exec::CLASS_ITEM_LENGTH + 4, 1 << 20, true},
        {"length below the fixed part", exec::CLASS_ITEM_LENGTH + 4, 40, true},
        {"class cell outside the image", exec::CLASS_ITEM_CELL + 4, 1 << 24, true},
        {"class cell not aligned", exec::CLASS_ITEM_CELL + 4, 0, true},
        {"name outside the image", exec::CLASS_ITEM_NAME + 4, 1 << 24, true},
        {"path not a string record", exec::CLASS_ITEM_PATH + 4, 0, true},  // at the record
        {"constructor outside the image", exec::CLASS_ITEM_INITIALISER + 4, 1ull << 40, true},
        {"too many methods", exec::CLASS_BLOCKS + 4, 100000, false},
    };
    for (const Case& c : cases) {
        ClassDraft draft;
        draft.cell = image.cell();
        draft.name = "Bad";
        draft.path = std::string("/bad/") + c.what;
        // With a field in the draft, a load that stopped halfway could leave a symbol behind,
        // which the symbol count below would show.
        draft.fields = {{18, "a", "/int@/Bad/a", -1}};
        // Written by hand instead of through load(), so that the bytes can be changed before
        // loadWritten() reads them.
        record = image.reserve(recordLength(draft), 8, 5);
        writeClassRecord(image, record, draft);
        if (std::strcmp(c.what, "class cell not aligned") == 0) {
            // One byte past the cell.
            int64_t d = exec::loadI64(image.at(record + exec::CLASS_ITEM_CELL + 4));
            exec::storeI64(image.at(record + exec::CLASS_ITEM_CELL + 4), d + 1);
        } else if (std::strcmp(c.what, "path not a string record") == 0) {
            // Minus the record's length leads back to its first byte, as the offset counts from
            // the record's end.
            exec::storeI64(image.at(record + c.field), -static_cast<int64_t>(recordLength(draft)));
        } else if (c.wide) {
            exec::storeU64(image.at(record + c.field), c.value);
        } else {
            exec::storeU32(image.at(record + c.field), static_cast<uint32_t>(c.value));
        }
        // Both sizes are taken anew for each case, just before the load, so a leftover is reported
        // under the case that caused it.
        uint64_t classes = machine.classList().size();
        uint64_t symbols = machine.symbols().size();
        EXPECT_EQ(loadWritten(), nullptr) << c.what;
        EXPECT_EQ(consumed, 0) << c.what;
        EXPECT_EQ(machine.classList().size(), classes) << c.what;
        EXPECT_EQ(machine.symbols().size(), symbols) << c.what;
        EXPECT_TRUE(cell(draft.cell)->isNull()) << c.what;
    }
}

TEST_F(ClassRecordTest, MemberItemPointingOutsideTheImageIsRefused) {
    ClassDraft draft;
    draft.cell = image.cell();
    draft.path = "/bad/member";
    draft.statics = {{18, "s", "/int@/bad/member/s", static_cast<int64_t>(TestImage::SIZE) * 4}};
    EXPECT_EQ(load(draft), nullptr);
    // The same cell and path serve again, since the refused load above left neither in use. This
    // offset lies inside the image, so alignment alone decides.
    draft.statics = {{34, "s", "/int@/bad/member/s", 1}};  // not a cell boundary
    EXPECT_EQ(load(draft), nullptr);
    // Neither attempt may leave the path registered, even though only a member was wrong and the
    // class items were valid.
    EXPECT_EQ(machine.findClassByName("/bad/member", 11), nullptr);
}

}  // namespace
