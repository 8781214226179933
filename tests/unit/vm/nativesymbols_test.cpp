/*
 * Binds fake symbols from two modules and checks that removing a module drops its records and
 * zeroes their displacement fields, while the other module's records stay.
 */
#include "vm/nativesymbols.h"

#include <gtest/gtest.h>

#include "exec/image_format.h"

namespace {

using vm::NativeSymbol;

// These variables only lend distinct addresses; nothing is called or read through them.
int moduleA;
int moduleB;
int functionOne;
int functionTwo;

// The nonzero 1234 makes the zero written by an unbinding visible.
NativeSymbol symbolFor(void* module, void* function, uint8_t* field) {
    exec::storeI64(field, 1234);
    return NativeSymbol{module, "one", 3, "liba", 4, field, function};
}

TEST(NativeSymbolTable, RemovingAModuleUnbindsEveryRecordBoundFromIt) {
    vm::NativeSymbolTable table;
    uint8_t fields[3][8];
    ASSERT_TRUE(table.add(symbolFor(&moduleA, &functionOne, fields[0])));
    ASSERT_TRUE(table.add(symbolFor(&moduleA, &functionTwo, fields[1])));
    ASSERT_TRUE(table.add(symbolFor(&moduleB, &functionTwo, fields[2])));
    EXPECT_EQ(table.moduleCount(), 2u);
    NativeSymbol found;
    ASSERT_TRUE(table.find(&functionOne, &found));
    EXPECT_EQ(found.module, &moduleA);
    EXPECT_EQ(found.displacementField, fields[0]);

    table.removeModule(&moduleA);
    EXPECT_EQ(exec::loadI64(fields[0]), 0);
    EXPECT_EQ(exec::loadI64(fields[1]), 0);
    EXPECT_EQ(exec::loadI64(fields[2]), 1234);
    EXPECT_FALSE(table.find(&functionOne, &found));
    // The later binding of the same address, from the other module, stays.
    ASSERT_TRUE(table.find(&functionTwo, &found));
    EXPECT_EQ(found.module, &moduleB);
    EXPECT_EQ(table.moduleCount(), 1u);
    // A module without records can be removed again: the record of moduleB still counts.
    table.removeModule(&moduleA);
    EXPECT_EQ(table.functionCount(), 1u);
}

}  // namespace
