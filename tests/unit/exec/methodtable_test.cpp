/*
 * Checks that natives and script methods take consecutive slots in a method table, and that a
 * class and the native registry number the same array of natives alike. One test fills a table by
 * hand and reads the slots back from the table and from the machine's symbol records; the other
 * gives one array to both a class and the registry and compares the functions they answer. The
 * natives have empty bodies and serve as distinct addresses. The registry outlives a single test,
 * so the fixture clears it before and after each one.
 */
#include "exec/methodtable.h"

#include <gtest/gtest.h>

#include "exec/nativeregistry.h"
#include "vm/class.h"
#include "vm/virtualmachine.h"

namespace {

using exec::NativeEntry;

void first(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}
void second(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}
void third(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}
void fourth(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}
void finish(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}

class MethodTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        exec::clearNativeRegistry();
        ASSERT_TRUE(machine.init());
    }
    void TearDown() override {
        // The roots are released while the machine still works, before teardown takes it apart.
        machine.releaseRoots();
        machine.teardown();
        exec::clearNativeRegistry();
    }
    vm::VirtualMachine machine;
};

TEST_F(MethodTableTest, NativesTakeTheNextSlotAndTheMachineRecordsIt) {
    exec::MethodTable* table = exec::MethodTable::create();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->groupCode, 0u);
    int64_t a = machine.functionId(reinterpret_cast<const void*>(first));
    int64_t b = machine.functionId(reinterpret_cast<const void*>(second));
    // The id has to exist before the native is added, since the slot is written into that id's
    // symbol record.
    exec::NativeStubItem* itemA = table->addNative(&machine, a, first);
    exec::NativeStubItem* itemB = table->addNative(&machine, b, second);
    ASSERT_NE(itemA, nullptr);
    ASSERT_NE(itemB, nullptr);
    EXPECT_EQ(table->entry(0), itemA);
    EXPECT_EQ(table->entry(1), itemB);
    EXPECT_EQ(table->entry(2), nullptr);
    EXPECT_EQ(table->entry(-1), nullptr);
    EXPECT_EQ(table->byId(b), reinterpret_cast<const void*>(second));
    EXPECT_EQ(table->byId(99), nullptr);
    EXPECT_EQ(machine.symbols().record(b)->slot, 1);
    EXPECT_EQ(exec::boundStubFunction(reinterpret_cast<uint8_t*>(itemB)), second);

    static const uint8_t body[32] = {78};
    int64_t c = machine.internMethodName("/void@/A/run()", 14);
    // Script methods and natives share one run of slots: after two natives this one gets slot 2.
    // The table hands back the body pointer it was given, so the bytes must outlive the table.
    ASSERT_TRUE(table->addScriptMethod(&machine, "run", 3, c, body));
    EXPECT_EQ(table->entry(2), body);
    EXPECT_EQ(machine.methodSlotByName("/void@/A/run()", 14), 2);
    // No class owns this table, so the test destroys it itself.
    exec::MethodTable::destroy(table);
}

TEST_F(MethodTableTest, RegistrarsOrderFixesSlotsAndKeysAlike) {
    // One registrar's array: slots of each table and ordinals of each group
    // follow the array order, counted apart.
    const NativeEntry entries[] = {
        {first, false, false}, {second, true, false}, {third, false, false},
        {fourth, true, false}, {finish, false, true},
    };
    vm::Class* cls = machine.newClassObject();
    for (const NativeEntry& e : entries) {
        ASSERT_NE(cls->addNativeMethod(&machine, e), nullptr);
    }
    ASSERT_EQ(exec::registerNatives(33, entries, 5), 5);
    // The entries flagged false (first, third, finish) take slots 0 to 2 of table A, and the two
    // flagged true (second, fourth) take slots 0 and 1 of table B. So fourth, at array index 3, is
    // found under slot 1.
    ASSERT_EQ(cls->methodTableA()->size(), 3u);
    ASSERT_EQ(cls->methodTableB()->size(), 2u);
    for (uint32_t slot = 0; slot < 3; ++slot) {
        auto* stub = static_cast<uint8_t*>(cls->methodCell(0, slot));
        EXPECT_EQ(exec::boundStubFunction(stub),
                  exec::findNative(exec::nativeRegistryKey(33, false, slot)))
            << slot;
    }
    for (uint32_t slot = 0; slot < 2; ++slot) {
        auto* stub = static_cast<uint8_t*>(cls->groupMethodCell(0, slot));
        EXPECT_EQ(exec::boundStubFunction(stub),
                  exec::findNative(exec::nativeRegistryKey(33, true, slot)))
            << slot;
    }
    // The finaliser flag makes the stub of table A the class's finaliser.
    EXPECT_EQ(cls->finaliserCode(), cls->methodCell(0, 2));
    EXPECT_EQ(machine.findFunctionId(reinterpret_cast<const void*>(fourth)) >= 0, true);
    releaseRef(cls);
}

}  // namespace
