// Ints and longs in locals and registers: arithmetic, compound assignment,
// compare and the converting assignment give the same results whichever way
// the handler reaches them, at the edges of the 32-bit range and across the
// two widths.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "assembled_code.h"
#include "exec/interpreter.h"
#include "support/machine_test.h"
#include "tools/asm/assembler.h"
#include "vm/context.h"
#include "vm/virtualmachine.h"

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t{0};

// Expected type and payload of a cell. For an int, bits must have its upper 32 bits zero, because
// expectCell masks the cell but not this value: -1 is written 0xFFFFFFFF, not as 64 one bits.
struct Expect {
    uint8_t type;
    uint64_t bits;
};

// One Context that runs "growFrame 3; BODY; endOfCode" as the first frame.
class IntegerPathsTest : public testsupport::MachineTest {
protected:
    // Assembles and executes one body in a fresh frame whose three cells are local[0] to local[2].
    // The results stay in the registers and the frame for the caller to check, so each run needs a
    // finish() before the next one.
    void run(const std::string& body) {
        std::string text = "        growFrame 3\n" + body + "\n        endOfCode\n";
        ASSERT_NE(codetest::assembleInto(ctx, text, storage), nullptr);
        // The compare cases expect only -1, 0 or 1, so a compare that never writes its result
        // leaves 7 and fails.
        ctx->compareResult = 7;
        // Opens the frame that growFrame enlarges and finish() pops.
        ctx->pushCallFrame(0);
        ASSERT_EQ(exec::interpret(ctx), 0);
    }
    void expectCell(const vm::Value& cell, const Expect& e, const char* what) {
        EXPECT_EQ(cell.typeByte(), e.type) << what;
        // An int counts only by its low 32 bits, so its upper payload half is left unchecked; a
        // long or double is compared in full.
        uint64_t mask = e.type == vm::TYPE_INT ? 0xFFFFFFFFu : ~uint64_t{0};
        EXPECT_EQ(cell.payload & mask, e.bits) << what;
    }
    // Call this only after the checks: it drops the frame holding local[0] and empties the
    // registers. The cases of a test share one Context, so without it a register value would carry
    // over into the next case.
    void finish() {
        ctx->localsStack->popFrame();
        for (vm::Value& r : ctx->registers) {
            r.clear();
        }
    }

    std::vector<uint8_t> storage;
};

// Plain forms put the result in R0 and leave the left operand alone; compound forms write it to
// both. Ints wrap: 0x10000 * 0x10000 is 2^32, whose low 32 bits are 0. With a long on either side
// all 64 bits count: 0x100000000 - 1 gives the long 0xFFFFFFFF, where a subtraction of the low
// halves alone would give an int-sized -1.
TEST_F(IntegerPathsTest, ArithmeticWrapsIntsAndWidensToLong) {
    struct Case {
        const char* body;
        Expect r0;
        // local[0] after the run; for the plain forms this shows that the operand kept its value
        // and type.
        Expect local0;
    } cases[] = {
        {"assign local[0], 0x7fffffff\n add local[0], 1",
         {vm::TYPE_INT, 0x80000000u},
         {vm::TYPE_INT, 0x7fffffff}},
        // An int operand is sign-extended when the other side is a long.
        {"assign local[1], long[1]\n assign local[0], -1\n add local[0], local[1]",
         {vm::TYPE_LONG, 0},
         {vm::TYPE_INT, 0xFFFFFFFFu}},
        {"assign r1, long[1]\n assign r2, -1\n assign local[0], 0\n mul r2, r1",
         {vm::TYPE_LONG, ALL_ONES},
         {vm::TYPE_INT, 0}},
        {"assign local[0], long[0x100000000]\n sub local[0], 1",
         {vm::TYPE_LONG, 0xFFFFFFFFu},
         {vm::TYPE_LONG, 0x100000000ull}},
        {"assign local[0], -2\n mul local[0], local[0]",
         {vm::TYPE_INT, 4},
         {vm::TYPE_INT, 0xFFFFFFFEu}},
        {"assign local[0], 0x10000\n mul local[0], 0x10000",
         {vm::TYPE_INT, 0},
         {vm::TYPE_INT, 0x10000}},
        {"assign r1, -7\n assign local[0], 5\n sub local[0], r1",
         {vm::TYPE_INT, 12},
         {vm::TYPE_INT, 5}},
        // Compound forms keep the left's type: an int takes the low 32 bits.
        {"assign local[0], 0x7fffffff\n addAssign local[0], long[1]",
         {vm::TYPE_INT, 0x80000000u},
         {vm::TYPE_INT, 0x80000000u}},
        {"assign local[0], long[-1]\n addAssign local[0], 1",
         {vm::TYPE_LONG, 0},
         {vm::TYPE_LONG, 0}},
        {"assign local[1], -3\n assign local[0], long[5]\n subAssign local[0], local[1]",
         {vm::TYPE_LONG, 8},
         {vm::TYPE_LONG, 8}},
        {"assign local[0], 3\n mulAssign local[0], -1",
         {vm::TYPE_INT, 0xFFFFFFFDu},
         {vm::TYPE_INT, 0xFFFFFFFDu}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        run(c.body);
        expectCell(ctx->registers[0], c.r0, "R0");
        expectCell(*ctx->localsStack->localAt(0), c.local0, "local[0]");
        finish();
    }
}

// The long 0x100000000 has a zero low half, so comparing 32 bits would call it equal to 0 instead
// of greater. The long 0x80000000 would turn negative if cut to an int, yet must rank above
// 0x7fffffff.
TEST_F(IntegerPathsTest, CompareSeesTheWholeLongAndTheSign) {
    struct Case {
        const char* body;
        int32_t result;
    } cases[] = {
        {"assign local[0], -1\n compare local[0], 0", -1},
        {"assign local[0], long[0x100000000]\n compare local[0], 0", 1},
        {"assign local[0], long[-5]\n compare local[0], -5", 0},
        {"assign local[0], 3\n assign local[1], long[3]\n compare local[0], local[1]", 0},
        {"assign local[0], long[-0x100000000]\n assign local[1], 0\n compare local[0], "
         "local[1]",
         -1},
        {"assign r1, 2\n compare r1, 7", -1},
        {"assign r1, 0x7fffffff\n assign r2, long[0x80000000]\n compare r2, r1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        run(c.body);
        EXPECT_EQ(ctx->compareResult, c.result);
        finish();
    }
}

// A local that has had no value takes the source's type; later assignments convert to the type it
// already has. The int -1 sign-extends into a long, 0x1ffffffff is cut to 0xFFFFFFFF in an int,
// and 4 becomes the bits of 4.0 in a double. R0 gets the source unconverted, so there it is still
// the int 4.
TEST_F(IntegerPathsTest, AssignConvertsIntoTheLocalsTypeAndCopiesTheSourceToR0) {
    struct Case {
        const char* body;
        Expect local0;
        Expect r0;
    } cases[] = {
        {"assign local[0], -1", {vm::TYPE_INT, 0xFFFFFFFFu}, {vm::TYPE_INT, 0xFFFFFFFFu}},
        {"assign local[0], long[0]\n assign local[0], -1",
         {vm::TYPE_LONG, ALL_ONES},
         {vm::TYPE_INT, 0xFFFFFFFFu}},
        {"assign local[0], 0\n assign local[0], long[0x1ffffffff]",
         {vm::TYPE_INT, 0xFFFFFFFFu},
         {vm::TYPE_LONG, 0x1ffffffffull}},
        {"assign local[1], long[7]\n assign local[0], local[1]",
         {vm::TYPE_LONG, 7},
         {vm::TYPE_LONG, 7}},
        {"assign local[0], 2.5\n assign local[0], 4",
         {vm::TYPE_DOUBLE, 0x4010000000000000ull},
         {vm::TYPE_INT, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        run(c.body);
        expectCell(*ctx->localsStack->localAt(0), c.local0, "local[0]");
        expectCell(ctx->registers[0], c.r0, "R0");
        finish();
    }
}

// Unlike a local, a register keeps no type of its own: R1 holding a long or a double becomes an
// int when an int is assigned. R1 and R0 therefore end up alike in each case, including the last,
// where R0 is itself the target.
TEST_F(IntegerPathsTest, AssignIntoARegisterTakesTheSourcesType) {
    struct Case {
        const char* body;
        Expect r1;
        Expect r0;
    } cases[] = {
        {"assign r1, long[0x1ffffffff]\n assign r1, 3", {vm::TYPE_INT, 3}, {vm::TYPE_INT, 3}},
        {"assign r1, 2.5\n assign r1, -1",
         {vm::TYPE_INT, 0xFFFFFFFFu},
         {vm::TYPE_INT, 0xFFFFFFFFu}},
        {"assign local[0], long[-2]\n assign r1, local[0]",
         {vm::TYPE_LONG, ~uint64_t{1}},
         {vm::TYPE_LONG, ~uint64_t{1}}},
        // R0 holding a String goes through the general store, which releases it.
        {"assign r0, \"text\"\n assign r1, 9", {vm::TYPE_INT, 9}, {vm::TYPE_INT, 9}},
        {"assign r1, 6\n assign r0, r1", {vm::TYPE_INT, 6}, {vm::TYPE_INT, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        run(c.body);
        expectCell(ctx->registers[1], c.r1, "R1");
        expectCell(ctx->registers[0], c.r0, "R0");
        finish();
    }
}

}  // namespace
