// Linking an image: the header read back, statics and globals, alias cells,
// class records and native stubs.

#include <gtest/gtest.h>

#include <string>

#include "exec/methodtable.h"
#include "exec/nativeregistry.h"
#include "tests/unit/exec/loader_test_support.h"
#include "vm/class.h"

namespace loadertest {
namespace {

// The bodies stay empty because no test runs them. The loader only has to put their addresses into
// stubs, and two separate functions let a test tell which entry a stub was bound to.
void nativeOne(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}
void nativeTwo(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}

TEST_F(LoaderTest, HeaderFieldsAndCodeBaseComeBack) {
    auto bytes = assemble(R"tasm(
.header version=0x0102030405060708 timestamp=1700000000123 word20=5
        endOfCode
.code
main:   returnFromMethod
)tasm");
    ASSERT_TRUE(load(bytes)) << errorText();
    EXPECT_EQ(module.base, image);
    EXPECT_EQ(module.size, bytes.size());
    EXPECT_EQ(module.formatVersion, 1009u);
    const vm::ApplicationRecord& application = machine.applicationRecord();
    EXPECT_EQ(application.version, 0x0102030405060708u);
    EXPECT_EQ(application.timestamp, 1700000000123u);
    EXPECT_EQ(application.word16, 4096u);
    EXPECT_EQ(application.word20, 5u);
    // The header takes 176 bytes, so code offsets count from there. The endOfCode ahead of .code
    // fills the first 4 bytes, which puts codeStart at 176 + 4 = 180, while codeLength runs on to
    // the image's end and so takes in the link area and the debug section.
    EXPECT_EQ(module.codeBase(), image + 176);
    EXPECT_EQ(module.codeLength(), bytes.size() - 176);
    EXPECT_EQ(module.codeStart, 180u);
    // Offset 144 of the header holds the link area's offset; firstEntry and the stub test start
    // from the same word.
    EXPECT_EQ(module.linkArea, readU64(bytes.data() + 144));
    // The assembler always writes a debug section; the loader finds its end.
    ASSERT_NE(module.debugSection, nullptr);
    EXPECT_EQ(readU32(module.debugSection), 162u);
    // Nothing follows the debug section in this program, so its end must be the last byte of the
    // image.
    EXPECT_EQ(module.debugSection + module.debugSectionBytes, image + bytes.size());
    EXPECT_TRUE(caughtOutput().empty());
}

// The source mixes file, line, method and local directives so that the walk meets several kinds of
// record; one length taken wrongly would move the end it finds.
TEST_F(LoaderTest, DebugSectionEndIsFoundByWalkingItsRecords) {
    // A symbol-name section after the debug section is found only when the walk
    // over the debug records ends exactly where they do.
    auto bytes = assemble(R"tasm(
.file "src/main.x"
.line 3 1
        endOfCode
.code
.method main
.local args, count
.line 7
main:   returnFromMethod
.endmethod
.constants
        static answer int[42]
.end
.sections
        .u32 163
        .u64 12
)tasm");
    ASSERT_TRUE(load(bytes)) << errorText();
    ASSERT_NE(module.debugSection, nullptr);
    // The two trailing values take 4 + 8 = 12 bytes, so the debug section has to stop 12 bytes
    // before the image does.
    EXPECT_EQ(module.debugSection + module.debugSectionBytes, image + bytes.size() - 12);
}

TEST_F(LoaderTest, StaticWithKeyTakesTheMemberValueAndBecomesItsStorage) {
    vm::Class* nine = addBuiltinClass(9, 2, "/Nine");
    // The pointer is taken before loading because binding replaces pointers in the static table;
    // afterwards the old one shows whether slot 0 was left alone.
    vm::Value* own0 = nine->staticTable()->cell(0);
    auto bytes = assemble(R"tasm(
        endOfCode
.constants
        static level key=9:1
        static other
.end
)tasm");
    // A cell lies 32 bytes into its table entry, and entries are 64 bytes apart, so the first cell
    // is at firstEntry + 32 and the next at firstEntry + 96.
    uint64_t level = firstEntry(bytes) + 32;
    ASSERT_TRUE(load(bytes)) << errorText();
    // Key 9:1 names member 1 of class 9. Its value, 100 * 9 + 1 = 901, moves into the image cell,
    // and the class's slot 1 then points at that cell, so both sides share one storage.
    vm::Value* cell = cellAt(level);
    EXPECT_EQ(nine->staticTable()->cell(1), cell);
    EXPECT_EQ(nine->staticTable()->cell(0), own0);
    EXPECT_EQ(own0->payload, 900u) << "a member no cell took keeps its own storage";
    EXPECT_EQ(cell->typeCode(), vm::TYPE_INT);
    EXPECT_EQ(cell->payload, 901u);
    EXPECT_TRUE(cell->isShared());
    EXPECT_EQ(readU64(image + level), 0u) << "the key is cleared from the lock words";
}

// A static written without a key carries key zero. Class 9 is registered only so that a binding
// made by mistake would show as a changed slot 0 or a freed value array.
TEST_F(LoaderTest, KeyZeroStaticBecomesAGlobalCellWithoutAClass) {
    vm::Class* nine = addBuiltinClass(9, 1, "/Nine");
    vm::Value* own0 = nine->staticTable()->cell(0);
    auto bytes = assemble(R"tasm(
        endOfCode
.constants
        static answer int[42]
.end
)tasm");
    uint64_t answer = firstEntry(bytes) + 32;
    ASSERT_TRUE(load(bytes)) << errorText();
    vm::Value* cell = cellAt(answer);
    EXPECT_TRUE(cell->isShared());
    EXPECT_EQ(cell->typeCode(), vm::TYPE_INT);
    EXPECT_EQ(cell->payload, 42u);
    EXPECT_EQ(nine->staticTable()->cell(0), own0);
    EXPECT_NE(nine->staticTable()->values, nullptr);
}

// The three keys miss in different ways: class 9 has member 0 but no member 1, no class is
// registered as 12, and 70000 is a number above the 16-bit range that has no class either.
TEST_F(LoaderTest, KeyNamingNoStaticMemberRefusesTheImage) {
    addBuiltinClass(9, 1, "/Nine");
    struct Case {
        const char* key;
    } cases[] = {{"9:1"}, {"12:0"}, {"70000:0"}};
    for (const Case& c : cases) {
        auto bytes =
            assemble(std::string("endOfCode\n.constants\nstatic a key=") + c.key + "\n.end\n");
        EXPECT_FALSE(load(bytes)) << c.key;
        EXPECT_NE(errorText().find("which has none"), std::string::npos) << errorText();
    }
}

// A class's own value array may go only when no slot points into it any more. In the first case
// both members of 9 move to image cells but 11:1 stays behind, so just the array of 9 is freed;
// the second case does the same for 11 with its keys in reverse order. In the third, two cells
// match the member count of 9, yet member 0 is still unbound, so counting cells instead of members
// would free storage in use.
TEST_F(LoaderTest, StaticArraysAreFreedOnlyWhereEveryMemberWasRebound) {
    struct Case {
        const char* statics;
        bool freed9;
        bool freed11;
    } cases[] = {
        {"static a key=9:0\n static b key=9:1\n static c key=11:0\n", true, false},
        {"static a key=9:1\n static c key=11:1\n static d key=11:0\n", false, true},
        // Two cells naming the same member leave the other one unbound.
        {"static a key=9:1\n static b key=9:1\n", false, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        // Fresh classes for each image, under paths of their own.
        std::string nine = "/Nine" + std::to_string(round);
        std::string eleven = "/Eleven" + std::to_string(round++);
        // The numbers 9 and 11 are registered again in each round, and the keys must reach the
        // newest classes, whose members still have their own storage.
        vm::Class* classes[2] = {addBuiltinClass(9, 2, nine.c_str()),
                                 addBuiltinClass(11, 2, eleven.c_str())};
        auto bytes = assemble(std::string("endOfCode\n.constants\n") + c.statics + ".end\n");
        ASSERT_TRUE(load(bytes)) << errorText();
        EXPECT_EQ(classes[0]->staticTable()->values == nullptr, c.freed9) << c.statics;
        EXPECT_EQ(classes[1]->staticTable()->values == nullptr, c.freed11) << c.statics;
        // Every member still reads its value, from its own storage or its image cell.
        for (int k = 0; k < 2; ++k) {
            uint64_t number = k == 0 ? 9 : 11;
            for (uint32_t i = 0; i < 2; ++i) {
                // Reading through the static table works for both outcomes: a rebound slot leads
                // to the image cell, an unbound one to the array that was kept.
                vm::Value* member = classes[k]->staticTable()->cell(i);
                ASSERT_NE(member, nullptr) << c.statics;
                EXPECT_EQ(member->payload, 100u * number + i) << c.statics;
            }
        }
    }
}

TEST_F(LoaderTest, ClassRecordGivesTheClassItsMethodAndMemberTables) {
    vm::Class* nine = addBuiltinClass(9, 1, "/Nine");
    // The entry's first flag is true, which puts it in the group that native[40, 23, 0] reaches:
    // registry number 40, ordinal 0 of that group.
    const exec::NativeEntry entries[] = {{nativeTwo, true, false}};
    ASSERT_EQ(exec::registerNatives(40, entries, 1), 1);
    auto bytes = assemble(R"tasm(
        endOfCode
.code
greet:  returnFromMethod
.constants
        classcell pointCell
        static count key=9:0
        static origin int[7]
.end
.class Point cell=@pointCell path="/demo/Point" super=class[9]
        method greet "/void@/demo/Point/greet()" @greet
        method twice "/int@/demo/Point/twice()" native[40, 23, 0]
        field x "/int@/demo/Point/x"
        field y "/int@/demo/Point/y"
        static count "/int@/demo/Point/count" @count
        static origin "/int@/demo/Point/origin" @origin
.end
)tasm");
    // Cells follow the order of the .constants lines, so each address is the one before it plus
    // 64.
    uint64_t classCell = firstEntry(bytes) + 32;
    uint64_t count = classCell + 64;
    uint64_t origin = count + 64;
    ASSERT_TRUE(load(bytes)) << errorText();

    vm::Value* holder = cellAt(classCell);
    // The type has to be checked before the cast below, which would otherwise treat some other
    // payload as an object pointer.
    ASSERT_EQ(holder->typeCode(), vm::TYPE_OBJECT);
    auto* cls = static_cast<vm::Class*>(holder->objectPayload());
    EXPECT_EQ(machine.findClassByName("/demo/Point", 11), cls);
    EXPECT_STREQ(cls->nameRecord(), "/demo/Point");
    EXPECT_EQ(cls->superclass(), nine);

    ASSERT_NE(cls->methodTableA(), nullptr);
    // Both methods of the record go into table A in record order, the script method greet at 0 and
    // the native twice at 1. Table B is still created, with size 0.
    EXPECT_EQ(cls->methodTableA()->size(), 2u);
    ASSERT_NE(cls->methodTableB(), nullptr);
    EXPECT_EQ(cls->methodTableB()->size(), 0u);
    // The native method's body was bound through the machine's resolver.
    auto* body = static_cast<uint8_t*>(cls->methodTableA()->entry(1));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(exec::boundStubFunction(body), &nativeTwo);

    ASSERT_NE(cls->fieldTable(), nullptr);
    EXPECT_EQ(cls->fieldTable()->size(), 2u);
    ASSERT_NE(cls->fieldTable()->nameAt(1), nullptr);
    // The name is built from its stored length, so the check does not depend on a terminating
    // zero.
    EXPECT_EQ(std::string(cls->fieldTable()->nameAt(1)->text, cls->fieldTable()->nameAt(1)->length),
              "y");
    // The statics are the image cells, shared with the built-in member they took.
    ASSERT_NE(cls->staticTable(), nullptr);
    ASSERT_EQ(cls->staticTable()->size(), 2u);
    // The cell of count has two owners' tables pointing at it: slot 0 of Point through the class
    // record and slot 0 of class 9 through the key. That is why it reads 900, while origin, with
    // no key, keeps the 7 from the image.
    EXPECT_EQ(cls->staticTable()->cell(0), cellAt(count));
    EXPECT_EQ(cls->staticTable()->cell(1), cellAt(origin));
    EXPECT_EQ(nine->staticTable()->cell(0), cellAt(count));
    EXPECT_EQ(cellAt(count)->payload, 900u);
    EXPECT_EQ(cellAt(origin)->payload, 7u);
    EXPECT_EQ(nine->staticTable()->values, nullptr) << "its only member moved into the image";
    // The record names no inner classes, yet the table exists and is empty, so a caller need not
    // test for null here.
    ASSERT_NE(cls->innerClassTable(), nullptr);
    EXPECT_EQ(cls->innerClassTable()->size(), 0u);
}

// A class cell receives the class object, so it cannot also be a variable's storage. The refusal
// comes with no class left registered under the path.
TEST_F(LoaderTest, ClassCellThatIsAlsoAStaticIsRefused) {
    auto bytes = assemble(R"tasm(
        endOfCode
.constants
        static thingCell
.end
.class Thing cell=@thingCell path="/demo/Thing"
.end
)tasm");
    EXPECT_FALSE(load(bytes));
    EXPECT_NE(errorText().find("also a static variable"), std::string::npos) << errorText();
    EXPECT_EQ(machine.findClassByName("/demo/Thing", 11), nullptr);
}

// The alias comes first in the table, ahead of its target, and the class record comes later still.
// It can therefore take its value only once the class object is in the target cell; copying in
// table order would pick up a cell not yet filled.
TEST_F(LoaderTest, AliasOfAClassCellBeforeItsClassRecordHoldsTheClassObject) {
    auto bytes = assemble(R"tasm(
        endOfCode
.constants
        alias thingAlias @thingCell
        classcell thingCell
.end
.class Thing cell=@thingCell path="/demo/Thing"
.end
)tasm");
    uint64_t alias = firstEntry(bytes) + 32;
    uint64_t classCell = alias + 64;
    ASSERT_TRUE(load(bytes)) << errorText();
    vm::Value* holder = cellAt(classCell);
    ASSERT_EQ(holder->typeCode(), vm::TYPE_OBJECT);
    EXPECT_EQ(cellAt(alias)->typeCode(), vm::TYPE_OBJECT);
    EXPECT_EQ(cellAt(alias)->payload, holder->payload);
    auto* cls = reinterpret_cast<vm::Class*>(holder->payload);
    EXPECT_STREQ(cls->nameRecord(), "/demo/Thing");
    EXPECT_EQ(machine.findClassByName("/demo/Thing", 11), cls);
    // The class declares no methods, but its table A is made all the same.
    EXPECT_NE(cls->methodTableA(), nullptr);
}

TEST_F(LoaderTest, MisalignedConstantTableWarnsOnceAndStillLinks) {
    const char* text = R"tasm(
        endOfCode
.constants pad=%u
        static answer int[42]
.end
)tasm";
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, text, 0u);
    // The table's offset is known only after assembling, so a first image with pad 0 supplies it
    // and the real pad is worked out from that.
    auto probe = assemble(buffer);
    // The pad that aligns the table, then one that moves it by 8 bytes.
    uint64_t table = readU64(probe.data() + 144);
    uint32_t aligned = exec::tablePadFor(table);
    // The remainder keeps the pad below 32 while staying 8 bytes off. With an aligned pad of 28,
    // for example, (28 + 8) % 32 = 4, which is as misaligned as 36 would be.
    std::snprintf(buffer, sizeof buffer, text, (aligned + 8) % 32);
    auto bytes = assemble(buffer);
    ASSERT_TRUE(load(bytes)) << errorText();
    EXPECT_EQ(caughtOutput(), "warning:not align to 32 bytes\n");
    // firstEntry adds the pad byte stored in the table, so the cell is found wherever the padding
    // moved it.
    EXPECT_EQ(cellAt(firstEntry(bytes) + 32)->payload, 42u);

    // Aligned: no warning.
    caughtOutput().clear();
    std::snprintf(buffer, sizeof buffer, text, aligned);
    ASSERT_TRUE(load(assemble(buffer))) << errorText();
    EXPECT_TRUE(caughtOutput().empty());
}

// Ordinals are counted apart for each flag value: nativeOne is ordinal 0 of the group reached by
// 14, nativeTwo ordinal 0 of the group reached by 23. Ordinal 5 of number 40 and everything under
// 41 have no entry, and the image must load regardless.
TEST_F(LoaderTest, NativeStubsBindToRegisteredNativesAndUnknownKeysStayUnbound) {
    const exec::NativeEntry entries[] = {{nativeOne, false, false}, {nativeTwo, true, false}};
    ASSERT_EQ(exec::registerNatives(40, entries, 2), 2);
    auto bytes = assemble(R"tasm(
        endOfCode
.link
        nativeStub native[40, 14, 0], "/void@/Demo/one()"
        nativeStub native[40, 14, 5], "/void@/Demo/missing()"
        abstractMethod 0, "/void@/Demo/shape()"
.constants
        classcell demoCell
.end
.class Demo cell=@demoCell path="/Demo"
        method two "/void@/Demo/two()" native[40, 23, 0]
        method gone "/void@/Demo/gone()" native[41, 23, 0]
.end
)tasm");
    uint64_t link = readU64(bytes.data() + 144);
    ASSERT_TRUE(load(bytes)) << errorText();
    // The bound link-area stub gives its function its signature.
    int64_t one = machine.findFunctionId(reinterpret_cast<const void*>(&nativeOne));
    ASSERT_GE(one, 0);
    const vm::SymbolRecord* record = machine.symbols().record(one);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name.data, "/void@/Demo/one()");
    EXPECT_EQ(machine.findMethodName("/void@/Demo/one()", 17), one);
    uint8_t* bound = image + link;
    // Stubs in the link area are 28 bytes each: the second starts at 28, the abstract one at 56,
    // and the constant table at 3 * 28 = 84.
    uint8_t* unbound = image + link + 28;
    EXPECT_EQ(exec::boundStubFunction(bound), &nativeOne);
    EXPECT_TRUE(exec::isUnboundStub(unbound));
    EXPECT_EQ(readU64(unbound + 8), exec::nativeKey(40, 14, 5)) << "the key stays in place";
    EXPECT_EQ(readU32(image + link + 56), 79u) << "an abstract stub is left as it is";

    // The class record follows the three stubs and the one-entry table.
    uint8_t* table = image + link + 84;
    // Past the 12-byte table head, the pad and the single 64-byte entry lies the class record.
    uint8_t* at = table + 12 + table[4] + 64;
    ASSERT_EQ(readU32(at), 154u);
    // Method rows are 64 bytes long with the stub 32 bytes in, and a stub keeps its key at byte 8.
    // The second row's stub is thus at 64 + 32 and its key at 64 + 40.
    uint8_t* methods = at + 116 + 8;
    EXPECT_EQ(exec::boundStubFunction(methods + 32), &nativeTwo);
    EXPECT_TRUE(exec::isUnboundStub(methods + 64 + 32));
    EXPECT_EQ(readU64(methods + 64 + 40), exec::nativeKey(41, 23, 0));
}

}  // namespace
}  // namespace loadertest
