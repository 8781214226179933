// Linking an image: the header read back, statics and globals, alias cells,
// class records and native stubs.

#include <gtest/gtest.h>

#include <string>

#include "exec/nativeregistry.h"
#include "tests/unit/exec/loader_test_support.h"
#include "vm/class.h"

namespace loadertest {
namespace {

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
    EXPECT_EQ(module.application.version, 0x0102030405060708u);
    EXPECT_EQ(module.application.timestamp, 1700000000123u);
    EXPECT_EQ(module.application.word16, 4096u);
    EXPECT_EQ(module.application.word20, 5u);
    EXPECT_EQ(module.codeBase(), image + 176);
    EXPECT_EQ(module.codeLength(), bytes.size() - 176);
    EXPECT_EQ(module.codeStart, 180u);
    EXPECT_EQ(module.linkArea, readU64(bytes.data() + 144));
    // The assembler always writes a debug section; the loader finds its end.
    ASSERT_NE(module.debugSection, nullptr);
    EXPECT_EQ(readU32(module.debugSection), 162u);
    EXPECT_EQ(module.debugSection + module.debugSectionBytes, image + bytes.size());
    EXPECT_TRUE(caughtOutput().empty());
}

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
    EXPECT_EQ(module.debugSection + module.debugSectionBytes, image + bytes.size() - 12);
}

TEST_F(LoaderTest, StaticWithKeyTakesTheMemberValueAndBecomesItsStorage) {
    TestHost host;
    host.addClass(9, 2);
    auto bytes = assemble(R"tasm(
        endOfCode
.constants
        static level key=9:1
        static other
.end
)tasm");
    uint64_t level = firstEntry(bytes) + 32;
    ASSERT_TRUE(load(bytes, &host)) << errorText();
    vm::Value* cell = cellAt(level);
    EXPECT_EQ(host.classes[9].current[1], cell);
    EXPECT_EQ(host.classes[9].current[0], host.classes[9].own[0]);
    EXPECT_EQ(cell->typeCode(), vm::TYPE_INT);
    EXPECT_EQ(cell->payload, 901u);
    EXPECT_TRUE(cell->isShared());
    EXPECT_EQ(readU64(image + level), 0u) << "the key is cleared from the lock words";
}

TEST_F(LoaderTest, KeyZeroStaticBecomesAGlobalCellWithoutAClass) {
    TestHost host;
    host.addClass(9, 1);
    auto bytes = assemble(R"tasm(
        endOfCode
.constants
        static answer int[42]
.end
)tasm");
    uint64_t answer = firstEntry(bytes) + 32;
    ASSERT_TRUE(load(bytes, &host)) << errorText();
    vm::Value* cell = cellAt(answer);
    EXPECT_TRUE(cell->isShared());
    EXPECT_EQ(cell->typeCode(), vm::TYPE_INT);
    EXPECT_EQ(cell->payload, 42u);
    EXPECT_EQ(host.classes[9].current[0], host.classes[9].own[0]);
}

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
    // The machine's class table decides which class numbers are visited.
    qostl::qoVector<vm::Value>& table = vm::runtimeGlobals().classTable;
    uint64_t tableSize = table.size;
    if (tableSize < 12) {
        ASSERT_TRUE(table.resize(12));
    }
    for (const Case& c : cases) {
        TestHost host;
        host.addClass(9, 2);
        host.addClass(11, 2);
        auto bytes = assemble(std::string("endOfCode\n.constants\n") + c.statics + ".end\n");
        ASSERT_TRUE(load(bytes, &host)) << errorText();
        EXPECT_EQ(host.freed(9), c.freed9) << c.statics;
        EXPECT_EQ(host.freed(11), c.freed11) << c.statics;
        // A member that kept its own storage still reads its value.
        for (uint32_t number : {9u, 11u}) {
            for (uint32_t i = 0; i < 2; ++i) {
                vm::Value* member = host.classes[number].current[i];
                if (member == host.classes[number].own[i]) {
                    EXPECT_EQ(member->payload, 100u * number + i);
                }
            }
        }
        machine.releaseRoots();
    }
    if (tableSize < 12) {
        table.resize(tableSize);
    }
}

TEST_F(LoaderTest, AliasOfAClassCellBeforeItsClassRecordHoldsTheClassObject) {
    TestHost host;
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
    ASSERT_TRUE(load(bytes, &host)) << errorText();
    EXPECT_EQ(host.classRecords, 1);
    vm::Value* holder = cellAt(classCell);
    ASSERT_EQ(holder->typeCode(), vm::TYPE_OBJECT);
    EXPECT_EQ(cellAt(alias)->typeCode(), vm::TYPE_OBJECT);
    EXPECT_EQ(cellAt(alias)->payload, holder->payload);
    auto* cls = reinterpret_cast<vm::Class*>(holder->payload);
    EXPECT_STREQ(cls->nameRecord(), "/demo/Thing");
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
    auto probe = assemble(buffer);
    // The pad that aligns the table, then one that moves it by 8 bytes.
    uint64_t table = readU64(probe.data() + 144);
    uint32_t aligned = exec::tablePadFor(table);
    std::snprintf(buffer, sizeof buffer, text, (aligned + 8) % 32);
    auto bytes = assemble(buffer);
    ASSERT_TRUE(load(bytes)) << errorText();
    EXPECT_EQ(caughtOutput(), "warning:not align to 32 bytes\n");
    EXPECT_EQ(cellAt(firstEntry(bytes) + 32)->payload, 42u);

    // Aligned: no warning.
    caughtOutput().clear();
    std::snprintf(buffer, sizeof buffer, text, aligned);
    ASSERT_TRUE(load(assemble(buffer))) << errorText();
    EXPECT_TRUE(caughtOutput().empty());
}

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
    TestHost host;
    ASSERT_TRUE(load(bytes, &host)) << errorText();
    // Only the bound link-area stub gives its function a signature.
    ASSERT_EQ(host.signatures.size(), 1u);
    EXPECT_EQ(host.signatures[&nativeOne], "/void@/Demo/one()");
    uint8_t* bound = image + link;
    uint8_t* unbound = image + link + 28;
    EXPECT_EQ(exec::boundStubFunction(bound), &nativeOne);
    EXPECT_TRUE(exec::isUnboundStub(unbound));
    EXPECT_EQ(readU64(unbound + 8), exec::nativeKey(40, 14, 5)) << "the key stays in place";
    EXPECT_EQ(readU32(image + link + 56), 79u) << "an abstract stub is left as it is";

    // The class record follows the three stubs and the one-entry table.
    uint8_t* table = image + link + 84;
    uint8_t* at = table + 12 + table[4] + 64;
    ASSERT_EQ(readU32(at), 154u);
    uint8_t* methods = at + 116 + 8;
    EXPECT_EQ(exec::boundStubFunction(methods + 32), &nativeTwo);
    EXPECT_TRUE(exec::isUnboundStub(methods + 64 + 32));
    EXPECT_EQ(readU64(methods + 64 + 40), exec::nativeKey(41, 23, 0));
}

}  // namespace
}  // namespace loadertest
