// The operator, compound-assignment, increment and typed-assignment
// instructions, run through the interpreter on assembled code.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "assembled_code.h"
#include "exec/interpreter.h"
#include "tools/asm/assembler.h"
#include "vm/context.h"
#include "vm/tryframe.h"
#include "vm/virtualmachine.h"

namespace {

// Runs short assembled instruction sequences in one Context and compares R0, and where a case asks
// for it one further cell, with expected type codes and bits. The run method wraps a body in a
// fixed prologue, executes it and records whether it raised. The table tests go through check,
// which calls run for each row, inspects the results and then resets the registers. The call frame
// that run pushes is still there when it returns, so local slots can be read; whoever called run
// has to pop it before the next program.
constexpr uint64_t INT_MIN_BITS = 0x80000000u;
constexpr uint64_t LONG_MIN_BITS = 0x8000000000000000ull;
// As a long these are the bits of -1, so ALL_ONES - 1 stands for -2 in the tables.
constexpr uint64_t ALL_ONES = ~uint64_t{0};

// Where a case looks besides R0: nowhere, register R1, or local slot 0.
enum Cell : uint8_t { NONE, R1, LOCAL0 };

// A machine with one Context that runs a program of a few instructions. Every
// program first leaves the int 99 in R0, so a case can tell an instruction that
// did nothing from one that wrote R0. The code runs one nesting depth inside a
// try block, as a callback of a native would, so a raise leaves the run with 161
// instead of ending the process as an unhandled exception.
class OpOperatorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        vm::TryFrame* outer = vm::TryFrame::create();
        ASSERT_NE(outer, nullptr);
        // With a try frame in place and depth 1, a raise has somewhere to go and comes back from
        // interpret as 161, which the zero-divisor cases rely on.
        ctx->currentTryFrame = outer;
        ctx->nestingDepth = 1;
    }
    void TearDown() override {
        // The Context came from the machine, so its reference is given up while the machine still
        // stands; the roots and the machine itself follow.
        vm::releaseRef(ctx);
        machine.releaseRoots();
        machine.teardown();
    }

    // Assembles "growFrame 2; assign r0, 99; BODY; endOfCode" and runs it;
    // raised tells whether the run ended with an exception on its way out, which
    // is then dropped.
    void run(const std::string& body) {
        // The two slots of growFrame make local[0] a real cell, while local[5] lies past the
        // frame. A body may hold several instructions parted by newlines; setup lines in it can
        // replace the 99 in R0.
        std::string text =
            "        growFrame 2\n        assign r0, 99\n" + body + "\n        endOfCode\n";
        ASSERT_NE(codetest::assembleInto(ctx, text, storage), nullptr);
        // This frame is not popped here, because LOCAL0 is read from it after the run.
        ctx->pushCallFrame(0);
        int32_t result = exec::interpret(ctx);
        ASSERT_TRUE(result == 0 || result == 161) << result;
        raised = result == 161;
        // The return code and the pending flag have to agree: 161 with the flag set, or 0 with it
        // clear.
        ASSERT_EQ(raised, ctx->exceptionPending != 0);
        // Flag and exception value are both dropped, since the same Context runs the next body and
        // would otherwise start it with an old exception.
        ctx->exceptionPending = 0;
        ctx->pendingException.clear();
    }
    // Anything but R1 selects local slot 0, so callers rule out NONE first. The local is looked up
    // in the current frame, so the call has to come before popFrame.
    vm::Value* cell(Cell which) {
        return which == R1 ? &ctx->registers[1] : ctx->localsStack->localAt(0);
    }
    // The payload bits that carry a value of the cell's type.
    static uint64_t valueBits(const vm::Value& v) {
        // Writes to a narrow type may leave older bits above its width, so only the low bits
        // count: a byte payload of 0xCAFE00FF yields 0xFF. Types not listed, such as long and
        // double, are compared over all 64 bits.
        switch (v.typeCode()) {
            case vm::TYPE_BYTE:
                return v.payload & 0xFF;
            case vm::TYPE_CHAR:
            case vm::TYPE_SHORT:
                return v.payload & 0xFFFF;
            case vm::TYPE_INT:
                return v.payload & 0xFFFFFFFFu;
            default:
                return v.payload;
        }
    }

    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
    std::vector<uint8_t> storage;
    bool raised = false;
};

// One table row. A row that expects TYPE_INT and 99 in R0 says that the instruction left R0 alone,
// unless its body sets R0 first.
struct Case {
    const char* body;
    uint8_t r0Type;
    uint64_t r0Bits;
    // With NONE the two fields below are not looked at, and a row that stops after r0Bits also
    // expects that nothing was raised.
    Cell cell = NONE;
    uint8_t cellType = 0;
    uint64_t cellBits = 0;
    bool raises = false;
};

class OperatorCases : public OpOperatorsTest {
protected:
    void check(const Case* cases, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.body);
            run(c.body);
            EXPECT_EQ(raised, c.raises);
            vm::Value& r0 = ctx->registers[0];
            EXPECT_EQ(r0.typeCode(), c.r0Type);
            EXPECT_EQ(valueBits(r0), c.r0Bits);
            if (c.cell != NONE) {
                vm::Value* v = cell(c.cell);
                EXPECT_EQ(v->typeCode(), c.cellType);
                EXPECT_EQ(valueBits(*v), c.cellBits);
            }
            // The pop waits until the cell has been compared, because a LOCAL0 cell lives in this
            // frame.
            ctx->localsStack->popFrame();
            // The prologue rewrites only R0, so without this loop a value left in R1 would reach
            // the next row.
            for (vm::Value& r : ctx->registers) {
                r.clear();
            }
        }
    }
};

// Arithmetic on small types gives an int, so byte 200 + 100 is 300 and not 44, while rem and the
// bitwise operators give a long even for two ints. Overflow wraps: the smallest int divided by -1
// is itself, with remainder 0. Bytes and chars widen without sign and shorts with it, so short -1
// minus char 0xFFFF is -1 - 65535 = -65536.
TEST_F(OperatorCases, PlainOperatorsPromoteWrapAndTakeImmediateLeftOperands) {
    // Shift counts are reduced to the width of the promoted left operand: 33 acts as 1 on an int,
    // so 7 becomes 14, and on a long 65 acts as 1 and 64 as 0. A byte 0xFF shifted right by 1 is
    // 127, but a short -2 gives -1.
    const Case cases[] = {
        {"add byte[200], byte[100]", vm::TYPE_INT, 300},
        {"assign r1, byte[200]\n add r1, byte[100]", vm::TYPE_INT, 300, R1, vm::TYPE_BYTE, 200},
        {"add 1, long[2]", vm::TYPE_LONG, 3},
        {"add 1, 2.5", vm::TYPE_DOUBLE, std::bit_cast<uint64_t>(3.5)},
        {"add 1.5, 1", vm::TYPE_DOUBLE, std::bit_cast<uint64_t>(2.5)},
        {"sub short[-1], char[0xFFFF]", vm::TYPE_INT, static_cast<uint32_t>(-65536)},
        {"mul int[0x7FFFFFFF], 2", vm::TYPE_INT, 0xFFFFFFFEu},
        {"mul long[0x7FFFFFFFFFFFFFFF], 2", vm::TYPE_LONG, ALL_ONES - 1},
        {"div 7, 2", vm::TYPE_INT, 3},
        {"div int[-2147483648], -1", vm::TYPE_INT, INT_MIN_BITS},
        {"div long[0x8000000000000000], long[-1]", vm::TYPE_LONG, LONG_MIN_BITS},
        {"div 7, 0.0", vm::TYPE_DOUBLE, 0x7FF0000000000000ull},
        {"rem 7, 2", vm::TYPE_LONG, 1},
        {"rem int[-7], 2", vm::TYPE_LONG, ALL_ONES},
        {"rem int[-2147483648], -1", vm::TYPE_LONG, 0},
        {"rem long[0x8000000000000000], -1", vm::TYPE_LONG, 0},
        {"rem byte[0xFF], 0x100", vm::TYPE_LONG, 0xFF},
        {"assign r1, long[0x8000000000000000]\n rem r1, -1", vm::TYPE_LONG, 0},
        {"bitAnd short[-1], long[-1]", vm::TYPE_LONG, ALL_ONES},
        {"bitOr char[0xFFFF], 0", vm::TYPE_LONG, 0xFFFF},
        {"bitXor 5, 3", vm::TYPE_LONG, 6},
        {"assign r1, byte[0xF0]\n bitAnd r1, 0x3C", vm::TYPE_LONG, 0x30},
        {"shl 7, 33", vm::TYPE_INT, 14},
        {"shl long[1], 33", vm::TYPE_LONG, 1ull << 33},
        {"shl long[1], 65", vm::TYPE_LONG, 2},
        {"shr byte[0xFF], 1", vm::TYPE_INT, 127},
        {"shr short[-2], 1", vm::TYPE_INT, 0xFFFFFFFFu},
        {"shr int[-8], 33", vm::TYPE_INT, static_cast<uint32_t>(-4)},
        {"assign r1, long[-8]\n shr r1, 64", vm::TYPE_LONG, static_cast<uint64_t>(-8)},
    };
    check(cases, std::size(cases));
}

// The 99 must survive and no exception may appear. Compound forms on an immediate such as 5 belong
// here because there is no cell to write back to, whereas an increment of an integer immediate
// does give a result in R0.
TEST_F(OperatorCases, LeftOperandOutsideTheDomainDoesNothing) {
    const Case cases[] = {
        {"add true, 1", vm::TYPE_INT, 99},
        {"add null, 1", vm::TYPE_INT, 99},
        {"add type[4], 1", vm::TYPE_INT, 99},
        {"add \"ab\", 1", vm::TYPE_INT, 99},
        {"shl 2.0, 1", vm::TYPE_INT, 99},
        {"rem 2.5, 2", vm::TYPE_INT, 99},
        {"bitOr true, 1", vm::TYPE_INT, 99},
        {"addAssign 5, 1", vm::TYPE_INT, 99},
        {"shlAssign 5, 1", vm::TYPE_INT, 99},
        {"remAssign 5, 2", vm::TYPE_INT, 99},
        {"preIncrement 2.5", vm::TYPE_INT, 99},
        {"postDecrement true", vm::TYPE_INT, 99},
        // No cell: a slot past the frame, or a member without an object in this.
        {"add local[5], 1", vm::TYPE_INT, 99},
        {"addAssign member[0, 0], 1", vm::TYPE_INT, 99},
        {"preIncrement captured[0, 1]", vm::TYPE_INT, 99},
    };
    check(cases, std::size(cases));
}

// The type of the divisor decides as well: the double 7.0 raises when divided by the int 0, but
// gives infinity when divided by 0.0. The element form elementDivAssign differs, as it raises for
// 0.0 too.
TEST_F(OperatorCases, IntegerZeroDivisorWritesNothing) {
    const Case cases[] = {
        {"div 7, 0", vm::TYPE_INT, 99, NONE, 0, 0, true},
        {"div long[7], long[0]", vm::TYPE_INT, 99, NONE, 0, 0, true},
        {"rem 7, 0", vm::TYPE_INT, 99, NONE, 0, 0, true},
        {"rem long[7], long[0]", vm::TYPE_INT, 99, NONE, 0, 0, true},
        // The plain assignment that sets up R1 leaves its value in R0 too.
        {"assign r1, 7\n divAssign r1, 0", vm::TYPE_INT, 7, R1, vm::TYPE_INT, 7, true},
        {"assign r1, 7\n remAssign r1, 0", vm::TYPE_INT, 7, R1, vm::TYPE_INT, 7, true},
        {"assign r1, 7.0\n divAssign r1, 0", vm::TYPE_DOUBLE, std::bit_cast<uint64_t>(7.0), R1,
         vm::TYPE_DOUBLE, std::bit_cast<uint64_t>(7.0), true},
        {"assign r1, 7.0\n divAssign r1, 0.0", vm::TYPE_DOUBLE, 0x7FF0000000000000ull, R1,
         vm::TYPE_DOUBLE, 0x7FF0000000000000ull},
    };
    check(cases, std::size(cases));
}

// The result is cut to the destination's type before it reaches R0: 5 + 2.9 = 7.9 is stored as 7,
// and byte 0x0F | 0x1F0 = 0x1FF as 0xFF. The field forms of the bitwise operations differ, giving
// R0 the whole outcome as a long. In the last row R0 is destination and operand at once, so 5
// becomes 10.
TEST_F(OperatorCases, CompoundFormsKeepTheDestinationsTypeAndCopyIntoR0) {
    const Case cases[] = {
        {"assign r1, byte[255]\n addAssign r1, 1", vm::TYPE_BYTE, 0, R1, vm::TYPE_BYTE, 0},
        {"assign r1, 7\n bitAndAssign r1, 6", vm::TYPE_INT, 6, R1, vm::TYPE_INT, 6},
        {"assign r1, short[1]\n shlAssign r1, 15", vm::TYPE_SHORT, 0x8000, R1, vm::TYPE_SHORT,
         0x8000},
        {"assign r1, 1\n shlAssign r1, 33", vm::TYPE_INT, 2, R1, vm::TYPE_INT, 2},
        {"assign r1, long[1]\n shlAssign r1, 65", vm::TYPE_LONG, 2, R1, vm::TYPE_LONG, 2},
        {"assign r1, short[-4]\n shrAssign r1, 1", vm::TYPE_SHORT, 0xFFFE, R1, vm::TYPE_SHORT,
         0xFFFE},
        {"assign r1, char[0]\n subAssign r1, 1", vm::TYPE_CHAR, 0xFFFF, R1, vm::TYPE_CHAR, 0xFFFF},
        {"assign r1, 5\n addAssign r1, 2.9", vm::TYPE_INT, 7, R1, vm::TYPE_INT, 7},
        {"assign r1, 2.5\n mulAssign r1, 2", vm::TYPE_DOUBLE, std::bit_cast<uint64_t>(5.0), R1,
         vm::TYPE_DOUBLE, std::bit_cast<uint64_t>(5.0)},
        {"assign r1, int[-2147483648]\n divAssign r1, -1", vm::TYPE_INT, INT_MIN_BITS, R1,
         vm::TYPE_INT, INT_MIN_BITS},
        {"assign r1, long[0x8000000000000000]\n remAssign r1, -1", vm::TYPE_LONG, 0, R1,
         vm::TYPE_LONG, 0},
        {"assign r1, byte[0x0F]\n bitOrAssign r1, 0x1F0", vm::TYPE_BYTE, 0xFF, R1, vm::TYPE_BYTE,
         0xFF},
        {"assign r1, long[5]\n bitXorAssign r1, long[-1]", vm::TYPE_LONG, ~uint64_t{5}, R1,
         vm::TYPE_LONG, ~uint64_t{5}},
        {"assign local[0], 9\n subAssign local[0], long[10]", vm::TYPE_INT, 0xFFFFFFFFu, LOCAL0,
         vm::TYPE_INT, 0xFFFFFFFFu},
        {"assign r0, 5\n addAssign r0, r0", vm::TYPE_INT, 10},
    };
    check(cases, std::size(cases));
}

// A postfix step puts the old value in R0 after the cell has been stepped: short 32767 leaves
// 0x7FFF in R0 and 0x8000 in R1. When R0 is itself the operand, that old value is what remains, so
// postIncrement on 5 ends with 5. An immediate has no cell to change, and only R0 shows the
// result.
TEST_F(OperatorCases, IncrementsWorkInTheOperandsOwnType) {
    const Case cases[] = {
        {"assign r1, byte[255]\n preIncrement r1", vm::TYPE_BYTE, 0, R1, vm::TYPE_BYTE, 0},
        {"assign r1, char[0]\n preDecrement r1", vm::TYPE_CHAR, 0xFFFF, R1, vm::TYPE_CHAR, 0xFFFF},
        {"assign r1, short[32767]\n postIncrement r1", vm::TYPE_SHORT, 0x7FFF, R1, vm::TYPE_SHORT,
         0x8000},
        {"assign r1, int[0x7FFFFFFF]\n preIncrement r1", vm::TYPE_INT, INT_MIN_BITS, R1,
         vm::TYPE_INT, INT_MIN_BITS},
        {"assign r1, long[-1]\n postDecrement r1", vm::TYPE_LONG, ALL_ONES, R1, vm::TYPE_LONG,
         ALL_ONES - 1},
        {"assign local[0], 3\n postIncrement local[0]", vm::TYPE_INT, 3, LOCAL0, vm::TYPE_INT, 4},
        {"preIncrement 5", vm::TYPE_INT, 6},
        {"postIncrement 5", vm::TYPE_INT, 5},
        {"preIncrement byte[255]", vm::TYPE_BYTE, 0},
        {"preDecrement char[0]", vm::TYPE_CHAR, 0xFFFF},
        {"preIncrement short[-1]", vm::TYPE_SHORT, 0},
        {"postDecrement long[7]", vm::TYPE_LONG, 7},
        {"preDecrement long[0x8000000000000000]", vm::TYPE_LONG, LONG_MIN_BITS - 1},
        {"assign r0, 5\n postIncrement r0", vm::TYPE_INT, 5},
        {"assign r0, 5\n postDecrement r0", vm::TYPE_INT, 5},
        {"assign r0, 5\n preIncrement r0", vm::TYPE_INT, 6},
    };
    check(cases, std::size(cases));
}

// The empty R1 takes the type of the instruction, but a local that already holds an int stays an
// int, so assignDouble of 2.9 leaves 2 there. Narrowing keeps the low bits: 300 becomes byte 44,
// and 98304, which is 0x18000, becomes short 0x8000. Text and null convert to 0. R0 shows 99, or
// the 7 put there by the plain assign of the setup.
TEST_F(OperatorCases, TypedAssignmentsConvertAndLeaveR0Alone) {
    const Case cases[] = {
        {"assignInt r1, 2.9", vm::TYPE_INT, 99, R1, vm::TYPE_INT, 2},
        {"assignByte r1, 300", vm::TYPE_INT, 99, R1, vm::TYPE_BYTE, 44},
        {"assignShort r1, 98304", vm::TYPE_INT, 99, R1, vm::TYPE_SHORT, 0x8000},
        {"assignChar r1, -1", vm::TYPE_INT, 99, R1, vm::TYPE_CHAR, 0xFFFF},
        {"assignLong r1, -2.9", vm::TYPE_INT, 99, R1, vm::TYPE_LONG, static_cast<uint64_t>(-2)},
        {"assignDouble r1, 3", vm::TYPE_INT, 99, R1, vm::TYPE_DOUBLE, std::bit_cast<uint64_t>(3.0)},
        {"assignInt r1, true", vm::TYPE_INT, 99, R1, vm::TYPE_INT, 1},
        {"assignInt r1, null", vm::TYPE_INT, 99, R1, vm::TYPE_INT, 0},
        {"assign local[0], 7\n assignInt local[0], \"5\"", vm::TYPE_INT, 7, LOCAL0, vm::TYPE_INT,
         0},
        {"assign local[0], 7\n assignDouble local[0], 2.9", vm::TYPE_INT, 7, LOCAL0, vm::TYPE_INT,
         2},
        {"assign local[0], 7\n assignLong local[0], long[0x100000005]", vm::TYPE_INT, 7, LOCAL0,
         vm::TYPE_INT, 5},
        {"assignInt raw[0, 5], 6", vm::TYPE_INT, 99},
    };
    check(cases, std::size(cases));
}

// A compound form or increment rewrites only the bytes of the destination's
// width: the payload bits above them are left as they were.
TEST_F(OpOperatorsTest, CompoundWritesOnlyTheDestinationsWidth) {
    // Both payloads are full 64-bit patterns with marker bits above the type's width. For the byte
    // row, 0x00 - 1 gives 0xFF in the lowest byte, and everything above it stays.
    struct WidthCase {
        const char* body;
        uint8_t type;
        uint64_t before;
        uint64_t after;
    } cases[] = {
        {"addAssign r1, 1", vm::TYPE_INT, 0xDEADBEEF00000005ull, 0xDEADBEEF00000006ull},
        {"subAssign r1, 1", vm::TYPE_BYTE, 0xDEADBEEFCAFE0000ull, 0xDEADBEEFCAFE00FFull},
        {"shlAssign r1, 4", vm::TYPE_SHORT, 0x1111111111110F0Full, 0x111111111111F0F0ull},
        {"preIncrement r1", vm::TYPE_CHAR, 0x123456789ABCFFFFull, 0x123456789ABC0000ull},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.body);
        vm::Value& r1 = ctx->registers[1];
        // The setter is used for its type code only. It has to run before the payload is planted,
        // since it stores a value of its own.
        switch (c.type) {
            case vm::TYPE_INT:
                r1.setInt(0);
                break;
            case vm::TYPE_BYTE:
                r1.setByte(0);
                break;
            case vm::TYPE_SHORT:
                r1.setShort(0);
                break;
            default:
                r1.setChar(0);
                break;
        }
        r1.payload = c.before;
        // The body holds no assign to R1, which would replace the planted payload before the
        // instruction under test sees it.
        run(c.body);
        EXPECT_EQ(r1.typeCode(), c.type);
        // The raw payload is compared here, because valueBits would mask away the very bits this
        // test is about.
        EXPECT_EQ(r1.payload, c.after);
        EXPECT_EQ(ctx->registers[0].typeCode(), c.type);
        ctx->localsStack->popFrame();
        r1.clear();
    }
}

// A compound form on a shared cell takes and gives back the cell's write lock
// itself; afterwards no lock is left behind, also when the divisor is zero.
TEST_F(OpOperatorsTest, CompoundOnSharedCellLeavesItUnlocked) {
    // In the first and last body the operand is the same cell that the instruction locks for
    // writing, and the second leaves through a raise instead of the normal end.
    const char* bodies[] = {
        "assign r1, 5\n addAssign r1, r1",
        "assign r1, 5\n divAssign r1, 0",
        "assign r1, 5\n postIncrement r1",
        "assign r1, 5\n shlAssign r1, r1",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        // The flag is set before the run, so the setup assign already works on a shared cell, and
        // it must still be set afterwards.
        ctx->registers[1].setShared(true);
        run(body);
        int32_t lockWord;
        // The lock word is the first four bytes of the Value, copied out as raw memory; zero means
        // that nobody holds the lock.
        std::memcpy(&lockWord, &ctx->registers[1], sizeof lockWord);
        EXPECT_EQ(lockWord, 0);
        EXPECT_TRUE(ctx->registers[1].isShared());
        ctx->localsStack->popFrame();
        ctx->registers[1].clear();
        ctx->registers[1].setShared(false);
    }
}

}  // namespace
