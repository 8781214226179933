/*
 * Checks how native functions are found by a 64-bit key and tied to the stubs that call them.
 * registerNatives numbers a class's entries in table order, and findNative looks one up by the key
 * that nativeRegistryKey packs. The stub cases write opcode, operand kind and key into a byte
 * buffer; bindNativeStub then puts a displacement in place of the key, or keeps the key when the
 * function is null. The last case checks allocated stubs, which a global list keeps.
 */
#include "exec/nativeregistry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "exec/instruction.h"

namespace {

using exec::NativeEntry;

// The bodies are empty because none of these is called: the tests only compare their addresses.
void nativeA(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}
void nativeB(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}
void nativeC(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}
void nativeD(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}
void nativeE(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}

class NativeRegistryTest : public ::testing::Test {
protected:
    // The registry outlives a test and the first registration of a key wins, so leftovers would
    // hide what the next case registers.
    void SetUp() override { exec::clearNativeRegistry(); }
    void TearDown() override { exec::clearNativeRegistry(); }
};

TEST(NativeRegistryKey, MatchesTheKeysThatImagesCarry) {
    struct Case {
        uint32_t classNumber;
        bool group;
        uint32_t ordinal;
        // The class number fills the top 16 bits, 0x0017 for group or 0x000E for instance the next
        // 16, the ordinal the low 32: 32, group, 28 gives 0x0020, 0x0017, 0x0000001C.
        uint64_t key;
    } cases[] = {
        {32, true, 28, 0x002000170000001Cull},  // /Math/random
        {56, false, 0, 0x0038000E00000000ull},  // the first native of /XDomNode
        {1, false, 7, 0x0001000E00000007ull},
        {64, true, 0, 0x0040001700000000ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exec::nativeRegistryKey(c.classNumber, c.group, c.ordinal), c.key)
            << "class " << c.classNumber << " ordinal " << c.ordinal;
    }
}

TEST_F(NativeRegistryTest, GroupAndInstanceOrdinalsAreCountedApart) {
    // Two group entries before the third instance entry do not move its ordinal.
    const NativeEntry entries[] = {
        {nativeA, false, false}, {nativeB, true, false}, {nativeC, true, false},
        {nativeD, false, false}, {nativeE, false, true},
    };
    ASSERT_EQ(exec::registerNatives(7, entries, 5), 5);
    // nativeD is fourth in the table but instance ordinal 1, since only nativeA precedes it among
    // the instance entries. The third flag of nativeE does not take it out of that count. One past
    // either end, group 2 and instance 3, gives null.
    struct Case {
        bool group;
        uint32_t ordinal;
        vm::NativeFunction expected;
    } cases[] = {
        {false, 0, nativeA}, {true, 0, nativeB}, {true, 1, nativeC},  {false, 1, nativeD},
        {false, 2, nativeE}, {true, 2, nullptr}, {false, 3, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exec::findNative(exec::nativeRegistryKey(7, c.group, c.ordinal)), c.expected)
            << (c.group ? "group " : "instance ") << c.ordinal;
    }
    EXPECT_EQ(exec::findNative(exec::nativeRegistryKey(8, false, 0)), nullptr);
    EXPECT_EQ(exec::nativeRegistrySize(), 5u);
}

TEST_F(NativeRegistryTest, FirstRegistrationOfAKeyWinsWhileTheOrdinalAdvances) {
    const NativeEntry first[] = {{nativeA, false, false}, {nativeB, false, false}};
    const NativeEntry second[] = {
        {nativeC, false, false}, {nativeD, false, false}, {nativeE, false, false}};
    ASSERT_EQ(exec::registerNatives(9, first, 2), 2);
    // The second call counts from 0 again: nativeC and nativeD meet taken keys, nativeE gets the
    // free ordinal 2. The result is the 3 entries passed in, not the one added.
    ASSERT_EQ(exec::registerNatives(9, second, 3), 3);
    EXPECT_EQ(exec::findNative(exec::nativeRegistryKey(9, false, 0)), nativeA);
    EXPECT_EQ(exec::findNative(exec::nativeRegistryKey(9, false, 1)), nativeB);
    EXPECT_EQ(exec::findNative(exec::nativeRegistryKey(9, false, 2)), nativeE);
    exec::clearNativeRegistry();
    EXPECT_EQ(exec::nativeRegistrySize(), 0u);
    EXPECT_EQ(exec::findNative(exec::nativeRegistryKey(9, false, 0)), nullptr);
}

TEST(NativeStub, BoundStubCallsTheFunctionFromItsEnd) {
    // An odd offset: the stub's fields are read and written unaligned.
    alignas(8) uint8_t buffer[64] = {};
    uint8_t* stub = buffer + 3;
    exec::storeU32(stub, exec::OP_nativeStub);
    exec::storeU32(stub + 4, exec::OPERAND_DISPLACEMENT);
    exec::storeU64(stub + 8, exec::nativeRegistryKey(3, false, 1));
    exec::bindNativeStub(stub, nativeC);
    EXPECT_EQ(exec::loadU32(stub + 4), uint32_t{exec::OPERAND_DISPLACEMENT});
    // The displacement counts from 28 bytes past the stub's start. The unsigned difference is read
    // as signed, so a function below the stub gives a negative value.
    auto expected = static_cast<int64_t>(reinterpret_cast<uintptr_t>(nativeC) -
                                         (reinterpret_cast<uintptr_t>(stub) + 28));
    EXPECT_EQ(exec::loadI64(stub + 8), expected);
    EXPECT_EQ(exec::boundStubFunction(stub), nativeC);
    EXPECT_FALSE(exec::isUnboundStub(stub));
}

TEST(NativeStub, UnboundStubKeepsItsKeyAndIsMarked) {
    alignas(8) uint8_t buffer[64] = {};
    uint8_t* stub = buffer + 5;
    const uint64_t key = exec::nativeRegistryKey(40, true, 6);
    exec::storeU32(stub, exec::OP_nativeStub);
    exec::storeU32(stub + 4, exec::OPERAND_DISPLACEMENT);
    exec::storeU64(stub + 8, key);
    // No test here registers class 40, so the lookup passes a null function on.
    exec::bindNativeStub(stub, exec::findNative(key));
    EXPECT_EQ(exec::loadU64(stub + 8), key);
    EXPECT_TRUE(exec::isUnboundStub(stub));
    EXPECT_EQ(exec::boundStubFunction(stub), nullptr);
    EXPECT_EQ(exec::loadU32(stub), uint32_t{exec::OP_nativeStub});
}

TEST(NativeStubItem, ItemIsABoundStubKeptInTheGlobalList) {
    auto& items = vm::runtimeGlobals().nativeStubItems;
    uint64_t before = items.size;
    exec::NativeStubItem* a = exec::newNativeStubItem(nativeA);
    exec::NativeStubItem* b = exec::newNativeStubItem(nativeB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->opcode, uint32_t{exec::OP_nativeStub});
    EXPECT_EQ(a->operandKind, uint32_t{exec::OPERAND_DISPLACEMENT});
    EXPECT_EQ(a->displacement, static_cast<int64_t>(reinterpret_cast<uintptr_t>(nativeA) -
                                                    (reinterpret_cast<uintptr_t>(a) + 28)));
    EXPECT_EQ(exec::boundStubFunction(reinterpret_cast<uint8_t*>(b)), nativeB);
    ASSERT_EQ(items.size, before + 2);
    EXPECT_EQ(*items.at(before), a);
    EXPECT_EQ(*items.at(before + 1), b);
    // This empties the whole list, items from before the test included, hence 0 and not the
    // earlier size.
    exec::freeNativeStubItems();
    EXPECT_EQ(items.size, 0u);
}

}  // namespace
