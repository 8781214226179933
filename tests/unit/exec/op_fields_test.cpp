// The instance-variable instructions 138 to 152, run on a linked image whose
// class Box has the instance variables a and b.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "data_test_support.h"
#include "vm/class.h"
#include "vm/convert.h"
#include "vm/globals.h"

namespace {

using datatest::BOX_CLASS;

constexpr uint64_t LONG_MIN_BITS = uint64_t{1} << 63;

class FieldOpsTest : public datatest::DataTest {
protected:
    // Links the instruction (operand 0 the loaded class @boxCell) followed by
    // endOfCode, and gives variable a the value put by set.
    template <typename Set>
    vm::Value* prepare(const std::string& instruction, Set set) {
        link("        " + instruction + "\n        endOfCode\n" + BOX_CLASS);
        box = classAt("/t/Box");
        EXPECT_NE(box, nullptr);
        if (box == nullptr) {
            return nullptr;
        }
        vm::Value* a = box->fieldCell(0, 0);
        set(*a);
        return a;
    }

    vm::Class* box = nullptr;
};

// The variable's type is kept and R0 receives the new (prefix) or old (postfix)
// value, or the stored value, in that type.
TEST_F(FieldOpsTest, StepsAndCompoundsKeepTheVariableTypeInR0) {
    struct Case {
        const char* instruction;
        uint8_t type;
        uint64_t before;
        uint64_t after;
        uint64_t r0;
    } cases[] = {
        {"fieldPostIncrement @boxCell, 0, 0", vm::TYPE_BYTE, 255, 0, 255},
        {"fieldPreIncrement @boxCell, 0, 0", vm::TYPE_BYTE, 255, 0, 0},
        {"fieldPreDecrement @boxCell, 0, 0", vm::TYPE_CHAR, 0, 0xFFFF, 0xFFFF},
        {"fieldPostDecrement @boxCell, 0, 0", vm::TYPE_LONG, 0, ~uint64_t{0}, 0},
        {"fieldAssign @boxCell, 0, 0, 3.9", vm::TYPE_SHORT, 1, 3, 3},
        {"fieldAssign @boxCell, 0, 0, \"x\"", vm::TYPE_INT, 8, 0, 0},
        {"fieldShlAssign @boxCell, 0, 0, 9", vm::TYPE_BYTE, 1, 0, 0},
        {"fieldShrAssign @boxCell, 0, 0, 2", vm::TYPE_SHORT, 0xFFF0, 0xFFFC, 0xFFFC},
        {"fieldAddAssign @boxCell, 0, 0, byte[100]", vm::TYPE_BYTE, 200, 44, 44},
        {"fieldSubAssign @boxCell, 0, 0, 1", vm::TYPE_CHAR, 0, 0xFFFF, 0xFFFF},
        {"fieldMulAssign @boxCell, 0, 0, 1e10", vm::TYPE_SHORT, 1000, 0, 0},
        {"fieldDivAssign @boxCell, 0, 0, 2.0", vm::TYPE_INT, 5, 2, 2},
        {"fieldDivAssign @boxCell, 0, 0, long[-1]", vm::TYPE_LONG, LONG_MIN_BITS, LONG_MIN_BITS,
         LONG_MIN_BITS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        vm::Value* a =
            prepare(c.instruction, [&](vm::Value& v) { vm::setNumeric(v, c.type, c.before); });
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(exec::interpret(ctx), 0);
        EXPECT_EQ(a->typeCode(), c.type);
        EXPECT_EQ(a->payload & vm::payloadWidthMask(c.type), c.after);
        EXPECT_EQ(r(0).typeCode(), c.type);
        EXPECT_EQ(r(0).payload, c.r0);
        EXPECT_EQ(box->fieldCell(0, 1)->typeCode(), vm::TYPE_NULL) << "b is not touched";
        r(0).clear();
    }
}

// %=, &=, |= and ^= work on the variable's number as a signed 64-bit value and
// keep its type byte; the variable keeps the low bits of its width and R0 gets
// the whole outcome as a long.
TEST_F(FieldOpsTest, PayloadOperationsKeepTheTypeAndGiveALong) {
    struct Case {
        const char* instruction;
        uint8_t type;
        uint64_t before;
        uint64_t after;
        int64_t r0;
    } cases[] = {
        {"fieldRemAssign @boxCell, 0, 0, long[-1]", vm::TYPE_LONG, LONG_MIN_BITS, 0, 0},
        {"fieldRemAssign @boxCell, 0, 0, -1", vm::TYPE_LONG, LONG_MIN_BITS, 0, 0},
        {"fieldRemAssign @boxCell, 0, 0, 3", vm::TYPE_LONG, LONG_MIN_BITS,
         static_cast<uint64_t>(int64_t{-2}), -2},
        {"fieldRemAssign @boxCell, 0, 0, 3", vm::TYPE_INT, static_cast<uint32_t>(-7), 0xFFFFFFFF,
         -1},
        {"fieldRemAssign @boxCell, 0, 0, -2", vm::TYPE_INT, 7, 1, 1},
        {"fieldRemAssign @boxCell, 0, 0, 4", vm::TYPE_CHAR, 0xFFFF, 3, 3},
        {"fieldAndAssign @boxCell, 0, 0, 0xFF", vm::TYPE_SHORT, 0xFFFE, 0xFE, 0xFE},
        {"fieldAndAssign @boxCell, 0, 0, false", vm::TYPE_BOOL, 1, 0, 0},
        {"fieldXorAssign @boxCell, 0, 0, 2", vm::TYPE_BOOL, 1, 1, 3},
        {"fieldOrAssign @boxCell, 0, 0, 0x10F", vm::TYPE_BYTE, 0xF0, 0xFF, 0x1FF},
        {"fieldOrAssign @boxCell, 0, 0, short[-256]", vm::TYPE_INT, 0x7F, 0xFFFFFF7F, -129},
        {"fieldXorAssign @boxCell, 0, 0, long[0x100000000]", vm::TYPE_INT, 5, 5, 0x100000005},
        {"fieldXorAssign @boxCell, 0, 0, long[-1]", vm::TYPE_LONG, 0, ~uint64_t{0}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        vm::Value* a =
            prepare(c.instruction, [&](vm::Value& v) { vm::setNumeric(v, c.type, c.before); });
        ASSERT_NE(a, nullptr);
        if (c.type == vm::TYPE_BOOL) {
            a->setBool(c.before != 0);
        }
        EXPECT_EQ(exec::interpret(ctx), 0);
        EXPECT_EQ(a->typeCode(), c.type);
        EXPECT_EQ(a->payload, c.after) << "nothing above the variable's width";
        EXPECT_EQ(r(0).typeCode(), vm::TYPE_LONG);
        EXPECT_EQ(static_cast<int64_t>(r(0).payload), c.r0);
        r(0).clear();
    }
}

TEST_F(FieldOpsTest, RemainderByZeroRaisesThePreallocatedExceptionAndChangesNothing) {
    for (const char* instruction :
         {"fieldRemAssign @boxCell, 0, 0, 0", "fieldRemAssign @boxCell, 0, 0, long[0]"}) {
        SCOPED_TRACE(instruction);
        vm::Value* a = prepare(instruction, [](vm::Value& v) { v.setInt(9); });
        ASSERT_NE(a, nullptr);
        r(0).setInt(-3);
        EXPECT_EQ(exec::interpret(ctx), 161);
        EXPECT_TRUE(divByZeroPending()) << "the same object every time";
        EXPECT_EQ(a->typeCode(), vm::TYPE_INT);
        EXPECT_EQ(a->payload, 9u);
        EXPECT_EQ(r(0).typeCode(), vm::TYPE_INT);
        EXPECT_EQ(r(0).payload, static_cast<uint32_t>(-3));
        clearPending();
    }
}

// A variable that holds a String or an object has an address for its payload,
// which the payload operations must not rewrite; they leave it and R0 alone.
TEST_F(FieldOpsTest, PayloadOperationsLeaveStringAndObjectVariables) {
    for (const char* instruction :
         {"fieldOrAssign @boxCell, 0, 0, 1", "fieldRemAssign @boxCell, 0, 0, 7",
          "fieldXorAssign @boxCell, 0, 0, long[-1]"}) {
        SCOPED_TRACE(instruction);
        vm::Value* a =
            prepare(instruction, [&](vm::Value& v) { EXPECT_TRUE(v.setString(ctx, "text", 4)); });
        ASSERT_NE(a, nullptr);
        uint64_t text = a->payload;
        r(0).setInt(4);
        EXPECT_EQ(exec::interpret(ctx), 0);
        EXPECT_EQ(a->typeCode(), vm::TYPE_STRING);
        EXPECT_EQ(a->payload, text);
        EXPECT_EQ(std::string(a->textPayload(), a->length), "text");
        EXPECT_EQ(r(0).typeCode(), vm::TYPE_INT);
        a->clear();

        a->setObject(box);
        ctx->pc = 0;
        EXPECT_EQ(exec::interpret(ctx), 0);
        EXPECT_EQ(a->typeCode(), vm::TYPE_OBJECT);
        EXPECT_EQ(a->objectPayload(), box);
        a->clear();
    }
}

// An index the class has no variable for is no cell: nothing is read or written.
TEST_F(FieldOpsTest, MissingVariableChangesNothing) {
    for (const char* instruction :
         {"fieldPreIncrement @boxCell, 0, 7", "fieldAssign @boxCell, 0, 9, 1",
          "fieldRemAssign @boxCell, 0, 2, 0", "fieldAddAssign @boxCell, 1, 0, 1"}) {
        SCOPED_TRACE(instruction);
        vm::Value* a = prepare(instruction, [](vm::Value& v) { v.setInt(6); });
        ASSERT_NE(a, nullptr);
        r(0).setInt(-8);
        EXPECT_EQ(exec::interpret(ctx), 0);
        EXPECT_EQ(a->payload, 6u);
        EXPECT_EQ(r(0).payload, static_cast<uint32_t>(-8));
    }
}

}  // namespace
