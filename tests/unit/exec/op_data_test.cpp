// The typed pushes, the member reads and the casts, run on a linked image.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "data_test_support.h"
#include "vm/globals.h"

namespace {

using datatest::BOX_CLASS;

// Adds nothing to DataTest; it only gives these tests a suite name of their own.
class DataOpsTest : public datatest::DataTest {};

// Each row runs a short program: two locals, an optional setup line, one push. Narrowing keeps the
// low bits, so 300 as a byte is 300 - 256 = 44, and narrow results are not sign-extended in the
// payload: -1.0 as a byte is 0xFF. Widening follows the source type, so char 0xFFFF stays 65535
// while int -1 fills all 64 bits. A string is not parsed: "123" pushes 0.
TEST_F(DataOpsTest, TypedPushesConvertOrKeepBoolAndMarker) {
    struct Case {
        const char* setup;
        const char* push;
        uint8_t type;
        uint64_t payload;
    } cases[] = {
        {"", "pushInt true", vm::TYPE_BOOL, 1},
        {"", "pushInt type[8]", vm::TYPE_MARKER, 8},
        {"", "pushShort char[0xFFFF]", vm::TYPE_SHORT, 0xFFFF},
        {"", "pushChar short[-1]", vm::TYPE_CHAR, 0xFFFF},
        {"", "pushByte 300", vm::TYPE_BYTE, 44},
        {"", "pushByte -1.0", vm::TYPE_BYTE, 0xFF},
        {"", "pushLong 2.9", vm::TYPE_LONG, 2},
        {"", "pushLong -1", vm::TYPE_LONG, ~uint64_t{0}},
        {"", "pushLong char[0xFFFF]", vm::TYPE_LONG, 0xFFFF},
        {"", "pushDouble 7", vm::TYPE_DOUBLE, std::bit_cast<uint64_t>(7.0)},
        {"", "pushDouble short[-2]", vm::TYPE_DOUBLE, std::bit_cast<uint64_t>(-2.0)},
        {"assign local[1], long[3]", "pushDouble local[1]", vm::TYPE_DOUBLE,
         std::bit_cast<uint64_t>(3.0)},
        {"assign local[1], 2.75", "pushInt local[1]", vm::TYPE_INT, 2},
        {"assign local[1], \"123\"", "pushInt local[1]", vm::TYPE_INT, 0},
        {"", "pushInt null", vm::TYPE_INT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        ASSERT_EQ(run(std::string("        growFrame 2\n        ") + c.setup + "\n        " +
                      c.push + "\n        endOfCode\n"),
                  0);
        // Two locals from growFrame plus the one pushed value.
        ASSERT_EQ(ctx->localsStack->frameSize(), 3u);
        vm::Value* top = ctx->stackValue(0);
        EXPECT_EQ(top->typeCode(), c.type);
        EXPECT_EQ(top->payload, c.payload);
        // Drops the locals and the pushed value together, so the next row's frame size is again
        // counted from nothing.
        ctx->localsStack->popFrame();
    }
}

TEST_F(DataOpsTest, PushAddressGivesTheDataOfTheCellOrRaisesOnNull) {
    vm::Array* array = arrayInRegister(1, vm::TYPE_INT, 4);
    ASSERT_EQ(run(R"tasm(
        pushAddress r1
        endOfCode
    )tasm"),
              0);
    vm::Value* top = ctx->stackValue(0);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->typeCode(), vm::TYPE_LONG);
    EXPECT_NE(top->flags() & vm::FLAG_ADDRESS, 0);
    EXPECT_EQ(top->payload, reinterpret_cast<uintptr_t>(array->dataPointer()));
    // The address goes with its frame, so the stack check after the second run sees only what that
    // run left.
    ctx->localsStack->popFrame();

    // r2 was never set and is null. In these tests 161 is what a run returns when it ends with an
    // exception pending.
    EXPECT_EQ(run(R"tasm(
        pushAddress r2
        endOfCode
    )tasm"),
              161);
    EXPECT_EQ(pendingClass(), vm::wellKnownClasses().nullPointerException);
    EXPECT_EQ(ctx->stackSize(), 0u) << "nothing is pushed";
}

// Every instruction that works on an object or an array raises
// /NullPointerException for a null operand 0 and does nothing else: R0 and the
// locals stack keep what they held.
TEST_F(DataOpsTest, NullObjectOperandRaisesNullPointerAndNothingElse) {
    // Operand 0 is not always a literal null: r2 holds null, while 5 and "text" are values that
    // are no object and must raise the same exception. The rows with a zero divisor, such as
    // fieldDivAssign r2, 0, 0, 0, show that the object is tested before the division.
    const char* instructions[] = {
        "loadField null, 0, 0",        "loadStatic r2, 0, 0",
        "loadMethodEntry r2, 0, 0",    "loadGroupMethodEntry 5, 0, 0",
        "loadElement r2, 0",           "storeElement r2, 0, 1",
        "elementPreIncrement r2, 0",   "elementPostDecrement r2, 0",
        "elementAddAssign r2, 0, 1",   "elementShlAssign r2, 0, 1",
        "elementRemAssign r2, 0, 0",   "fieldPreIncrement r2, 0, 0",
        "fieldPostDecrement r2, 0, 0", "fieldAssign r2, 0, 0, 1",
        "fieldShrAssign r2, 0, 0, 1",  "fieldDivAssign r2, 0, 0, 0",
        "fieldRemAssign r2, 0, 0, 0",  "fieldXorAssign \"text\", 0, 0, 1",
    };
    for (const char* instruction : instructions) {
        SCOPED_TRACE(instruction);
        // A marker value no instruction here would produce, set again for each row, so that a
        // write to R0 shows.
        r(0).setLong(-77);
        // The trailing assign would set r1 if execution went on past the raise; r1 staying null
        // proves that it did not.
        EXPECT_EQ(run(std::string("        ") + instruction + "\n        assign r1, 1\n"), 161);
        EXPECT_EQ(pendingClass(), vm::wellKnownClasses().nullPointerException);
        EXPECT_EQ(r(0).typeCode(), vm::TYPE_LONG);
        EXPECT_EQ(static_cast<int64_t>(r(0).payload), -77);
        EXPECT_TRUE(r(1).isNull()) << "the run left at the raise";
        EXPECT_EQ(ctx->stackSize(), 0u);
        // The exception would otherwise still be pending when the next instruction runs.
        clearPending();
    }
}

TEST_F(DataOpsTest, MemberReadsOfAnInstanceTakeItsCellsAndItsClassStatics) {
    // Linking and running are separate steps here because the instance must be made from the
    // linked class before the code reads it. Each read leaves its result in R0, and the assigns
    // save it before the next read replaces it.
    link(std::string(R"tasm(
        loadField r1, 0, 1
        assign r2, r0
        loadStatic r1, 0, 0
        assign r3, r0
        loadField r1, 0, 5
        endOfCode
    )tasm") +
         BOX_CLASS);
    vm::Class* box = classAt("/t/Box");
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->newInstance(ctx, &r(1)));
    // The code reads this same cell by the indexes 0, 1. As a short, -3 is kept as 0xFFFD, which
    // the check on r2 expects.
    static_cast<vm::Class*>(r(1).objectPayload())->fieldCell(0, 1)->setShort(-3);
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r(2).typeCode(), vm::TYPE_SHORT) << "the read copies the cell with its type";
    EXPECT_EQ(r(2).payload, 0xFFFDu);
    EXPECT_EQ(r(3).typeCode(), vm::TYPE_INT);
    EXPECT_EQ(r(3).payload, 23u);
    // The 23 is still the static read before; the read at index 5 changed nothing.
    EXPECT_EQ(r(0).payload, 23u) << "an index with no cell leaves R0";
}

TEST_F(DataOpsTest, MethodEntriesAreAddressesOrZeroWithoutAnEntry) {
    // The method's code is never run; its label only fills the entry at index 0. The class
    // declares no group method, so the group read has no table to look in.
    link(std::string(R"tasm(
        loadMethodEntry @boxCell, 0, 0
        assign r1, r0
        loadGroupMethodEntry @boxCell, 0, 0
        assign r2, r0
        loadMethodEntry @boxCell, 0, 3
        endOfCode
.code
one:    returnFromMethod
.constants
        classcell boxCell
.end
.class Box cell=@boxCell path="/t/Box"
        method one "/void@/t/Box/one()" @one
.end
)tasm"));
    vm::Class* box = classAt("/t/Box");
    ASSERT_NE(box, nullptr);
    r(0).setInt(5);
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r(1).typeCode(), vm::TYPE_LONG);
    // The expected value is the address of the method cell itself, not of the code the cell leads
    // to.
    EXPECT_EQ(r(1).payload, reinterpret_cast<uintptr_t>(box->methodCell(0, 0)));
    EXPECT_NE(r(1).payload, 0u);
    EXPECT_EQ(r(1).flags() & vm::FLAG_ADDRESS, 0) << "a plain long";
    EXPECT_EQ(r(2).typeCode(), vm::TYPE_LONG) << "no group table";
    EXPECT_EQ(r(2).payload, 0u);
    EXPECT_EQ(r(0).typeCode(), vm::TYPE_LONG) << "no entry at index 3";
    EXPECT_EQ(r(0).payload, 0u);
}

// Classes standing for int, byte and bool in the cells @intCell, @byteCell and
// @boolCell. Every image loaded into the machine gets paths of its own, made
// unique by the suffix.
std::string typeClasses(int suffix) {
    // Only the paths carry the suffix: 3 gives /t/int3, /t/byte3 and /t/bool3. The cell names stay
    // the same, so the cast text need not change from image to image.
    std::string n = std::to_string(suffix);
    return ".constants\n        classcell intCell\n        classcell byteCell\n"
           "        classcell boolCell\n.end\n"
           ".class int cell=@intCell path=\"/t/int" +
           n +
           "\" type=4\n.end\n"
           ".class byte cell=@byteCell path=\"/t/byte" +
           n +
           "\" type=1\n.end\n"
           ".class bool cell=@boolCell path=\"/t/bool" +
           n + "\" type=7\n.end\n";
}

// The cast reads operand 0 as a value of any kind and the class from the cell
// operand 1 names; a class operand that names no cell fits only null.
TEST_F(DataOpsTest, ConvertValueTakesItsOperandsOfAnyKind) {
    // Rows marked RAISES leave type and payload at 0, and these are not compared. Numbers convert,
    // 2.5 to int 2 and 300 to byte 44, but a bool does not become an int, unlike a number, and a
    // string does not either. Null passes for any class tried and stays null.
    enum Outcome { VALUE, RAISES };
    struct Case {
        const char* setup;
        const char* cast;
        Outcome outcome;
        uint8_t type;
        uint64_t payload;
    } cases[] = {
        {"assign r0, 2.5", "convertValue r0, @intCell", VALUE, vm::TYPE_INT, 2},
        {"assign local[0], 300", "convertValue local[0], @byteCell", VALUE, vm::TYPE_BYTE, 44},
        {"", "convertValue true, @boolCell", VALUE, vm::TYPE_BOOL, 1},
        {"", "convertValue null, @intCell", VALUE, vm::TYPE_NULL, 0},
        {"", "convertValue true, @intCell", RAISES, 0, 0},
        {"", "convertValue 1, @byteCell", VALUE, vm::TYPE_BYTE, 1},
        {"", "convertValue 1, null", RAISES, 0, 0},
        {"", "convertValue null, null", VALUE, vm::TYPE_NULL, 0},
        {"", "convertValue \"7\", @intCell", RAISES, 0, 0},
    };
    int suffix = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cast);
        // Shows whether a failed cast wrote R0. The first row's setup replaces it with 2.5, so
        // there R0 is both operand and result.
        r(0).setLong(-5);
        int32_t result = run(std::string("        growFrame 1\n        ") + c.setup + "\n        " +
                             c.cast + "\n        endOfCode\n" + typeClasses(++suffix));
        if (c.outcome == RAISES) {
            EXPECT_EQ(result, 161);
            EXPECT_EQ(pendingClass(), vm::wellKnownClasses().classCastException);
            EXPECT_EQ(r(0).typeCode(), vm::TYPE_LONG) << "a failed cast leaves R0";
            EXPECT_EQ(static_cast<int64_t>(r(0).payload), -5);
            clearPending();
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(pendingClass(), nullptr);
            EXPECT_EQ(r(0).typeCode(), c.type);
            if (c.type != vm::TYPE_NULL) {
                EXPECT_EQ(r(0).payload, c.payload);
            }
        }
        // The frame with local[0] is dropped after a raise as well as after a success, so every
        // row starts alike.
        ctx->localsStack->popFrame();
    }
}

// The array in r1 is an int[], which fits the int class with a dimensions operand of 0 and no
// longer with 1. A null passes whatever the class and dimensions, here byte and 3, while the plain
// int 4 fails even against the int class.
TEST_F(DataOpsTest, CastArrayTestsTheDimensionsOperand) {
    enum Outcome { SAME, NULLED, RAISES };
    struct Case {
        const char* cast;
        Outcome outcome;
    } cases[] = {
        {"castArray r1, @intCell, 0", SAME},      {"castArray r1, @intCell, 1", RAISES},
        {"castArray r1, @byteCell, 0", RAISES},   {"castArray r1, null, 0", RAISES},
        {"castArray null, @byteCell, 3", NULLED}, {"castArray 4, @intCell, 0", RAISES},
    };
    int suffix = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cast);
        ++suffix;
        // The array needs the int class of this very image as its element class, so it is built
        // between linking and running.
        link(std::string("        ") + c.cast + "\n        endOfCode\n" + typeClasses(suffix));
        vm::Class* intClass = classAt(("/t/int" + std::to_string(suffix)).c_str());
        ASSERT_NE(intClass, nullptr);
        // An int[] whose element class is the int class of this image.
        vm::Array* array = machine.newArray();
        ASSERT_NE(array, nullptr);
        vm::Value classCell;
        classCell.setObject(intClass);
        ASSERT_TRUE(array->initZeroed(ctx, vm::TYPE_INT, 2, &classCell));
        classCell.clear();
        r(1).setObject(array);
        // The register now holds the array, so the reference that came from newArray is given up.
        // The pointer stays usable for the comparison below because r1 is cleared only after it.
        vm::releaseRef(array);
        r(0).setInt(9);
        int32_t result = exec::interpret(ctx);
        switch (c.outcome) {
            case SAME:
                EXPECT_EQ(result, 0);
                EXPECT_EQ(r(0).objectPayload(), array);
                break;
            case NULLED:
                EXPECT_EQ(result, 0);
                // R0 held the int 9 before the run, so a null here was written by the cast.
                EXPECT_TRUE(r(0).isNull());
                break;
            case RAISES:
                EXPECT_EQ(result, 161);
                EXPECT_EQ(pendingClass(), vm::wellKnownClasses().classCastException);
                EXPECT_EQ(r(0).typeCode(), vm::TYPE_INT) << "a failed cast leaves R0";
                EXPECT_EQ(r(0).payload, 9u);
                clearPending();
                break;
        }
        // After a successful cast both registers hold the array, so both must let go of it before
        // the next row.
        r(1).clear();
        r(0).clear();
    }
}

}  // namespace
