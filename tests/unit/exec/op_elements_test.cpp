// The array element instructions 123 to 137, run on a linked image with the
// array in register 1.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "data_test_support.h"
#include "vm/array.h"
#include "vm/convert.h"
#include "vm/globals.h"

namespace {

constexpr uint64_t LONG_MIN_BITS = uint64_t{1} << 63;
// The bytes around the element under test, which no operation may touch.
constexpr uint8_t NEIGHBOUR = 0xA5;

uint64_t dbl(double d) {
    return std::bit_cast<uint64_t>(d);
}

class ElementOpsTest : public datatest::DataTest {
protected:
    // A three-element array of the type in register 1 whose elements 0 and 2
    // hold the neighbour pattern and element 1 the bits.
    vm::Array* prepare(const std::string& instruction, uint8_t type, uint64_t bits) {
        link("        " + instruction + "\n        endOfCode\n");
        vm::Array* array = arrayInRegister(1, type, 3);
        if (array == nullptr) {
            return nullptr;
        }
        auto* bytes = static_cast<uint8_t*>(array->dataPointer());
        uint32_t size = vm::elementSize(type);
        std::memset(bytes, NEIGHBOUR, 3 * size);
        std::memcpy(bytes + size, &bits, size);
        return array;
    }
    static uint64_t element(vm::Array* array, uint8_t type, int64_t i) {
        uint64_t bits = 0;
        uint32_t size = vm::elementSize(type);
        std::memcpy(&bits, static_cast<uint8_t*>(array->dataPointer()) + i * size, size);
        return bits;
    }
    static bool neighboursIntact(vm::Array* array, uint8_t type) {
        uint32_t size = vm::elementSize(type);
        auto* bytes = static_cast<uint8_t*>(array->dataPointer());
        for (uint32_t k = 0; k < size; ++k) {
            if (bytes[k] != NEIGHBOUR || bytes[2 * size + k] != NEIGHBOUR) {
                return false;
            }
        }
        return true;
    }
};

// Each operation changes element 1 at its own width and puts the new element
// (the old one after a postfix step) in R0 with the element's type.
TEST_F(ElementOpsTest, OperationsWriteOnlyTheirElementAndGiveItsType) {
    struct Case {
        const char* instruction;
        uint8_t type;
        uint64_t before;
        uint64_t after;
        uint64_t r0;
    } cases[] = {
        {"elementPreIncrement r1, 1", vm::TYPE_BYTE, 255, 0, 0},
        {"elementPostIncrement r1, 1", vm::TYPE_BYTE, 255, 0, 255},
        {"elementPreDecrement r1, 1", vm::TYPE_LONG, 0, ~uint64_t{0}, ~uint64_t{0}},
        {"elementPostDecrement r1, 1", vm::TYPE_CHAR, 0, 0xFFFF, 0},
        {"elementShlAssign r1, 1, 33", vm::TYPE_INT, 1, 2, 2},
        {"elementShlAssign r1, 1, 1", vm::TYPE_SHORT, 0x8001, 2, 2},
        {"elementShrAssign r1, 1, 1", vm::TYPE_SHORT, 0xFFFE, 0xFFFF, 0xFFFF},
        {"elementShrAssign r1, 1, 1", vm::TYPE_BYTE, 0x80, 0x40, 0x40},
        {"elementAddAssign r1, 1, 1", vm::TYPE_SHORT, 0xFFFF, 0, 0},
        {"elementAddAssign r1, 1, 0.5", vm::TYPE_DOUBLE, dbl(1.25), dbl(1.75), dbl(1.75)},
        {"elementSubAssign r1, 1, 1", vm::TYPE_BYTE, 0, 0xFF, 0xFF},
        {"elementMulAssign r1, 1, 0x10000", vm::TYPE_INT, 0x10000, 0, 0},
        {"elementMulAssign r1, 1, 2.5", vm::TYPE_INT, 3, 7, 7},
        {"elementDivAssign r1, 1, 2", vm::TYPE_DOUBLE, dbl(7.0), dbl(3.5), dbl(3.5)},
        {"elementDivAssign r1, 1, -1", vm::TYPE_LONG, LONG_MIN_BITS, LONG_MIN_BITS, LONG_MIN_BITS},
        {"elementRemAssign r1, 1, long[-1]", vm::TYPE_LONG, LONG_MIN_BITS, 0, 0},
        {"elementRemAssign r1, 1, 3", vm::TYPE_SHORT, 0xFFF9, 0xFFFF, 0xFFFF},
        {"elementAndAssign r1, 1, 0x0F0", vm::TYPE_CHAR, 0xFFFF, 0xF0, 0xF0},
        {"elementOrAssign r1, 1, 0x100", vm::TYPE_BYTE, 1, 1, 1},
        {"elementXorAssign r1, 1, long[-1]", vm::TYPE_LONG, LONG_MIN_BITS, ~LONG_MIN_BITS,
         ~LONG_MIN_BITS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction + std::string(" on type ") + std::to_string(c.type));
        vm::Array* array = prepare(c.instruction, c.type, c.before);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(exec::interpret(ctx), 0);
        EXPECT_EQ(element(array, c.type, 1), c.after);
        EXPECT_TRUE(neighboursIntact(array, c.type));
        EXPECT_EQ(r(0).typeCode(), c.type);
        EXPECT_EQ(r(0).payload, c.r0);
        r(0).clear();
        r(1).clear();
    }
}

// What an operation does not apply to leaves the element and R0 alone: steps,
// shifts and bitwise operations of a double element, and any operation of a
// bool element.
TEST_F(ElementOpsTest, OperationsOutsideTheElementTypeChangeNothing) {
    struct Case {
        const char* instruction;
        uint8_t type;
        uint64_t bits;
    } cases[] = {
        {"elementPreIncrement r1, 1", vm::TYPE_DOUBLE, dbl(1.5)},
        {"elementShlAssign r1, 1, 1", vm::TYPE_DOUBLE, dbl(1.5)},
        {"elementRemAssign r1, 1, 2", vm::TYPE_DOUBLE, dbl(1.5)},
        {"elementAddAssign r1, 1, 1", vm::TYPE_BOOL, 1},
        {"elementAddAssign r1, 1, true", vm::TYPE_INT, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        vm::Array* array = prepare(c.instruction, c.type, c.bits);
        ASSERT_NE(array, nullptr);
        r(0).setInt(-6);
        EXPECT_EQ(exec::interpret(ctx), 0);
        EXPECT_EQ(element(array, c.type, 1), c.bits);
        EXPECT_EQ(r(0).typeCode(), vm::TYPE_INT);
        EXPECT_EQ(r(0).payload, static_cast<uint32_t>(-6));
        r(1).clear();
    }
}

// The store converts into the element, while R0 receives operand 2 as it is.
TEST_F(ElementOpsTest, StoreGivesR0TheStoredOperand) {
    vm::Array* array = prepare("storeElement r1, 2, 7.75", vm::TYPE_INT, 0);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(element(array, vm::TYPE_INT, 2), 7u);
    EXPECT_EQ(r(0).typeCode(), vm::TYPE_DOUBLE);
    EXPECT_EQ(r(0).payload, dbl(7.75));
    r(1).clear();

    // A String array takes any value with its own type.
    link("        storeElement r1, 0, 12\n        endOfCode\n");
    vm::Array* texts = arrayInRegister(1, vm::TYPE_STRING, 1);
    ASSERT_NE(texts, nullptr);
    EXPECT_EQ(exec::interpret(ctx), 0);
    vm::Value read;
    ASSERT_TRUE(texts->getElement(ctx, 0, read));
    EXPECT_EQ(read.typeCode(), vm::TYPE_INT);
    EXPECT_EQ(read.payload, 12u);
    read.clear();
    r(1).clear();
}

// Positions outside the array raise /IndexOutOfBoundsException and change
// nothing; an int index is read as its raw payload, so -1 is far past the end.
TEST_F(ElementOpsTest, PositionsOutsideRaiseAndChangeNothing) {
    const char* instructions[] = {
        "storeElement r1, 3, 1",      "storeElement r1, -1, 1",
        "elementPreIncrement r1, 3",  "elementPostDecrement r1, long[-1]",
        "elementAddAssign r1, 3, 1",  "elementShrAssign r1, -1, 1",
        "elementXorAssign r1, 99, 1", "elementDivAssign r1, 3, 0",
        "loadElement r1, int[-1]",
    };
    for (const char* instruction : instructions) {
        SCOPED_TRACE(instruction);
        vm::Array* array = prepare(instruction, vm::TYPE_INT, 5);
        ASSERT_NE(array, nullptr);
        r(0).setInt(-6);
        EXPECT_EQ(exec::interpret(ctx), 161);
        EXPECT_EQ(pendingClass(), vm::wellKnownClasses().indexOutOfBoundsException);
        EXPECT_EQ(element(array, vm::TYPE_INT, 1), 5u);
        EXPECT_TRUE(neighboursIntact(array, vm::TYPE_INT));
        EXPECT_EQ(r(0).payload, static_cast<uint32_t>(-6));
        clearPending();
        r(1).clear();
    }
}

TEST_F(ElementOpsTest, ZeroDivisorRaisesThePreallocatedExceptionAndKeepsTheElement) {
    struct Case {
        const char* instruction;
        uint8_t type;
        uint64_t bits;
    } cases[] = {
        {"elementDivAssign r1, 1, 0", vm::TYPE_INT, 9},
        {"elementDivAssign r1, 1, 0.0", vm::TYPE_DOUBLE, dbl(2.0)},
        {"elementRemAssign r1, 1, long[0]", vm::TYPE_LONG, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        vm::Array* array = prepare(c.instruction, c.type, c.bits);
        ASSERT_NE(array, nullptr);
        r(0).setInt(-6);
        EXPECT_EQ(exec::interpret(ctx), 161);
        EXPECT_TRUE(divByZeroPending());
        EXPECT_EQ(element(array, c.type, 1), c.bits);
        EXPECT_EQ(r(0).payload, static_cast<uint32_t>(-6));
        clearPending();
        r(1).clear();
    }
}

// An object that is not an array answers no element: the instruction does
// nothing and raises nothing.
TEST_F(ElementOpsTest, ObjectThatIsNoArrayIsLeftAlone) {
    for (const char* instruction : {"storeElement r1, 0, 1", "elementPreIncrement r1, 0",
                                    "elementAddAssign r1, 0, 1", "loadElement r1, 0"}) {
        SCOPED_TRACE(instruction);
        link(std::string("        ") + instruction + "\n        endOfCode\n" + datatest::BOX_CLASS);
        vm::Class* box = classAt("/t/Box");
        ASSERT_NE(box, nullptr);
        r(1).setObject(box);
        r(0).setInt(-6);
        EXPECT_EQ(exec::interpret(ctx), 0);
        EXPECT_EQ(r(0).payload, static_cast<uint32_t>(-6));
        r(1).clear();
    }
}

}  // namespace
