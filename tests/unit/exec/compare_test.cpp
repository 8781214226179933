/*
 * Checks how values compare and how the not instructions answer. The instruction tests put
 * operands into the locals of one frame, assemble a snippet, interpret it and read the answer from
 * compareResult, R0 or a local. The table tests call the typed compare functions directly on two
 * Values. The two ways differ on NaN: the compare instruction gives -1, while the table entries
 * and counted loops follow the IEEE rules, under which an ordered comparison with NaN is false.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "assembled_code.h"
#include "exec/comparetables.h"
#include "exec/interpreter.h"
#include "tools/asm/assembler.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/virtualmachine.h"

namespace {

// Lies outside -1, 0 and 1, so finding it in compareResult after a run shows that compare wrote
// nothing.
constexpr int32_t UNWRITTEN = 7;

// A type code with raw bits, so that one table can hold operands of mixed types; setCell turns it
// into a Value.
struct Cell {
    uint8_t type;
    uint64_t bits;
};

uint64_t bitsOf(double d) {
    return std::bit_cast<uint64_t>(d);
}

// The casts pick width and sign: 0xffff becomes 65535 as a char and -1 as a short. A double takes
// the bits as its pattern, which keeps -0.0 and NaN intact. A type without a case of its own,
// TYPE_NULL among them, gives null.
void setCell(vm::Value& v, Cell c) {
    switch (c.type) {
        case vm::TYPE_BYTE:
            v.setByte(static_cast<uint8_t>(c.bits));
            break;
        case vm::TYPE_CHAR:
            v.setChar(static_cast<uint16_t>(c.bits));
            break;
        case vm::TYPE_SHORT:
            v.setShort(static_cast<int16_t>(c.bits));
            break;
        case vm::TYPE_INT:
            v.setInt(static_cast<int32_t>(c.bits));
            break;
        case vm::TYPE_LONG:
            v.setLong(static_cast<int64_t>(c.bits));
            break;
        case vm::TYPE_DOUBLE:
            v.setDouble(std::bit_cast<double>(c.bits));
            break;
        case vm::TYPE_BOOL:
            v.setBool(c.bits != 0);
            break;
        default:
            v.clear();
            break;
    }
}

// A machine with one Context in a frame of four locals, running assembled
// snippets that end with endOfCode.
class CompareTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(ctx->pushCallFrame(0));
        ASSERT_TRUE(ctx->localsStack->growFrame(4));
    }
    void TearDown() override {
        // The order matters: the locals are reached through the Context, so they are cleared
        // before it is released, and the machine goes last.
        for (uint64_t i = 0; i < 4; ++i) {
            local(i).clear();
        }
        vm::releaseRef(ctx);
        machine.releaseRoots();
        machine.teardown();
    }

    void run(const std::string& text) {
        load(text + "\n        endOfCode\n");
        EXPECT_EQ(exec::interpret(ctx), 0);
    }
    void load(const std::string& text) {
        ASSERT_NE(codetest::assembleInto(ctx, text, storage), nullptr);
    }
    vm::Value& local(uint64_t i) { return *ctx->localsStack->localAt(i); }
    int32_t compareWith(const std::string& right) {
        // Reset before the run, so an answer left by an earlier compare cannot pass for this one.
        ctx->compareResult = UNWRITTEN;
        run("        compare local[0], " + right);
        return ctx->compareResult;
    }

    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
    // Receives the assembled snippet. As a member it outlives load(), so it is still there when
    // interpret runs.
    std::vector<uint8_t> storage;
};

TEST_F(CompareTest, NumbersCompareThreeWayAcrossWidthsAndKinds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 2^53 + 1 has no exact double. Against a double the long is rounded to 2^53 and compares
    // equal, giving 0; against a long it is compared exactly, giving 1.
    const uint64_t two53 = uint64_t{1} << 53;
    // Null ranks below numbers and bools. A number against a bool writes nothing, yet a bool
    // against the number 1 gives 1, so the order of the operands matters. Signs are kept when
    // widths differ: the char 65535 is above the short 0xffff, which reads as -1.
    struct Case {
        Cell left;
        Cell right;       // local[1] when the operand text is empty
        const char* imm;  // right operand as an immediate
        int32_t expected;
    } cases[] = {
        {{vm::TYPE_INT, 5}, {}, "3", 1},
        {{vm::TYPE_INT, 5}, {}, "7", -1},
        {{vm::TYPE_INT, 5}, {}, "long[5]", 0},
        {{vm::TYPE_LONG, two53 + 1}, {vm::TYPE_DOUBLE, bitsOf(9007199254740992.0)}, "", 0},
        {{vm::TYPE_LONG, two53 + 1}, {}, "long[9007199254740992]", 1},
        {{vm::TYPE_DOUBLE, bitsOf(nan)}, {vm::TYPE_DOUBLE, bitsOf(nan)}, "", -1},
        {{vm::TYPE_DOUBLE, bitsOf(nan)}, {}, "1", -1},
        {{vm::TYPE_INT, 1}, {vm::TYPE_DOUBLE, bitsOf(nan)}, "", -1},
        {{vm::TYPE_DOUBLE, bitsOf(-0.0)}, {}, "0.0", 0},
        {{vm::TYPE_DOUBLE, bitsOf(-0.0)}, {vm::TYPE_INT, 0}, "", 0},
        {{vm::TYPE_LONG, 3}, {}, "2.5", 1},
        {{vm::TYPE_CHAR, 65535}, {vm::TYPE_SHORT, 0xffff}, "", 1},
        {{vm::TYPE_INT, static_cast<uint64_t>(-1)}, {vm::TYPE_SHORT, 0xffff}, "", 0},
        {{vm::TYPE_BYTE, 200}, {vm::TYPE_INT, static_cast<uint64_t>(-1)}, "", 1},
        {{vm::TYPE_INT, static_cast<uint64_t>(-1)}, {}, "char[65535]", -1},
        {{vm::TYPE_INT, static_cast<uint64_t>(-1)}, {}, "short[-1]", 0},
        {{vm::TYPE_SHORT, 0xffff}, {}, "byte[255]", -1},
        {{vm::TYPE_LONG, static_cast<uint64_t>(INT64_MIN)}, {}, "-1", -1},
        {{vm::TYPE_INT, 5}, {vm::TYPE_NULL, 0}, "", 1},
        {{vm::TYPE_INT, 5}, {vm::TYPE_BOOL, 1}, "", UNWRITTEN},
        {{vm::TYPE_INT, 1}, {}, "true", UNWRITTEN},
        {{vm::TYPE_NULL, 0}, {vm::TYPE_NULL, 0}, "", 0},
        {{vm::TYPE_NULL, 0}, {}, "null", 0},
        {{vm::TYPE_NULL, 0}, {}, "5", -1},
        {{vm::TYPE_BOOL, 1}, {vm::TYPE_BOOL, 0}, "", 1},
        {{vm::TYPE_BOOL, 1}, {}, "true", 0},
        {{vm::TYPE_BOOL, 1}, {}, "1", 1},
        {{vm::TYPE_BOOL, 0}, {vm::TYPE_NULL, 0}, "", 1},
    };
    for (const Case& c : cases) {
        setCell(local(0), c.left);
        setCell(local(1), c.right);
        std::string right = c.imm[0] != '\0' ? c.imm : "local[1]";
        EXPECT_EQ(compareWith(right), c.expected)
            << "left type " << int{c.left.type} << " bits " << c.left.bits << " against " << right
            << " (type " << int{c.right.type} << ")";
    }
}

// Two strings or two objects have no order: 0 means the same buffer or object and 1 means
// different ones, so equal text can still give 1. Empty strings compare equal even when set
// separately.
TEST_F(CompareTest, StringsAndObjectsCompareByIdentity) {
    ASSERT_TRUE(local(0).setString(ctx, "a", 1));
    local(1).assign(local(0));
    EXPECT_EQ(compareWith("local[1]"), 0) << "copies share one buffer";
    ASSERT_TRUE(local(1).setString(ctx, "a", 1));
    EXPECT_EQ(compareWith("local[1]"), 1) << "equal text in another buffer";
    ASSERT_TRUE(local(0).setString(ctx, "", 0));
    ASSERT_TRUE(local(1).setString(ctx, "", 0));
    EXPECT_EQ(compareWith("local[1]"), 0) << "the one empty text";
    EXPECT_EQ(compareWith("null"), 1);
    EXPECT_EQ(compareWith("5"), UNWRITTEN);
    local(1).clear();
    EXPECT_EQ(compareWith("local[1]"), 1);

    vm::Array* array = machine.newArray();
    vm::Array* other = machine.newArray();
    ASSERT_NE(array, nullptr);
    ASSERT_NE(other, nullptr);
    local(0).setObject(array);
    local(1).setObject(array);
    EXPECT_EQ(compareWith("local[1]"), 0);
    local(1).setObject(other);
    EXPECT_EQ(compareWith("local[1]"), 1);
    local(1).clear();
    EXPECT_EQ(compareWith("local[1]"), 1);
    ASSERT_TRUE(local(1).setString(ctx, "a", 1));
    EXPECT_EQ(compareWith("local[1]"), UNWRITTEN);
    local(1).setObject(array);
    local(0).clear();
    EXPECT_EQ(compareWith("local[1]"), -1) << "null against an object";
    local(1).clear();
    // The test has held its own reference to both arrays since newArray(); it gives them back
    // after the locals have let go.
    vm::releaseRef(array);
    vm::releaseRef(other);
}

TEST_F(CompareTest, TableEntriesReadEachTypeWithItsOwnWidth) {
    // All-ones left bits read as 255, 65535, -1, -1, -1 and NaN; the right bits 1
    // as 1 for the integers and the smallest denormal for the double.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Indexed by type code minus 1: byte, char, short, int, long, double.
    const double leftValues[6] = {255, 65535, -1, -1, -1, nan};
    const double rightValues[6] = {1, 1, 1, 1, 1, std::bit_cast<double>(uint64_t{1})};
    vm::Value left;
    vm::Value right;
    for (uint8_t l = 1; l <= 6; ++l) {
        for (uint8_t r = 1; r <= 6; ++r) {
            left.payload = ~uint64_t{0};
            left.type = l;
            right.payload = 1;
            right.type = r;
            double a = leftValues[l - 1];
            double b = rightValues[r - 1];
            // The order is that of the relation numbers 0 to 5. Working in double is exact here,
            // as the integers chosen are all small.
            bool expected[6] = {a == b, a != b, a<b, a> b, a <= b, a >= b};
            for (uint32_t rel = 0; rel < 6; ++rel) {
                // A left type takes 36 entries, 6 right types times 6 relations. For left 4, right
                // 6 and relation 2 the index is 108 + 30 + 2 = 140.
                exec::TypedCompare entry =
                    exec::TYPED_COMPARE_TABLE[(l - 1) * 36 + (r - 1) * 6 + rel];
                EXPECT_EQ(entry(left, right), expected[rel])
                    << "types " << int{l} << "," << int{r} << " relation " << rel;
                EXPECT_EQ(exec::typedCompareFor(l, r, rel), entry);
            }
        }
    }
}

TEST_F(CompareTest, TableEntriesFollowIeeeAndExactIntegerRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 1 <= NaN is false here although the compare instruction answers -1 for the same operands.
    // INT64_MIN against INT64_MAX would go wrong in an entry that subtracted, as the difference
    // overflows.
    struct Case {
        Cell left;
        Cell right;
        uint32_t relation;
        bool expected;
    } cases[] = {
        {{vm::TYPE_INT, 1}, {vm::TYPE_DOUBLE, bitsOf(nan)}, exec::LOOP_LESS_EQUAL, false},
        {{vm::TYPE_INT, 1}, {vm::TYPE_DOUBLE, bitsOf(nan)}, exec::LOOP_NOT_EQUAL, true},
        {{vm::TYPE_DOUBLE, bitsOf(-0.0)}, {vm::TYPE_DOUBLE, bitsOf(0.0)}, exec::LOOP_EQUAL, true},
        {{vm::TYPE_LONG, (uint64_t{1} << 53) + 1},
         {vm::TYPE_DOUBLE, bitsOf(9007199254740992.0)},
         exec::LOOP_EQUAL,
         true},
        {{vm::TYPE_LONG, (uint64_t{1} << 53) + 1},
         {vm::TYPE_LONG, uint64_t{1} << 53},
         exec::LOOP_GREATER,
         true},
        {{vm::TYPE_LONG, static_cast<uint64_t>(INT64_MIN)},
         {vm::TYPE_LONG, static_cast<uint64_t>(INT64_MAX)},
         exec::LOOP_LESS,
         true},
        {{vm::TYPE_CHAR, 65535}, {vm::TYPE_SHORT, 0xffff}, exec::LOOP_GREATER, true},
        {{vm::TYPE_BYTE, 200},
         {vm::TYPE_INT, static_cast<uint64_t>(-1)},
         exec::LOOP_GREATER_EQUAL,
         true},
    };
    vm::Value left;
    vm::Value right;
    for (const Case& c : cases) {
        setCell(left, c.left);
        setCell(right, c.right);
        EXPECT_EQ(exec::typedCompareFor(c.left.type, c.right.type, c.relation)(left, right),
                  c.expected)
            << "types " << int{c.left.type} << "," << int{c.right.type} << " relation "
            << c.relation;
    }
}

TEST_F(CompareTest, OutOfRangeTypesOrRelationNeverHold) {
    vm::Value a;
    vm::Value b;
    a.setInt(3);
    b.setInt(3);
    // The values do compare equal under their true types, so a false answer below comes from the
    // type codes or the relation passed in.
    ASSERT_TRUE(exec::typedCompareFor(vm::TYPE_INT, vm::TYPE_INT, exec::LOOP_EQUAL)(a, b));
    struct Case {
        uint8_t left;
        uint8_t right;
        uint64_t relation;
    } cases[] = {
        {vm::TYPE_NULL, vm::TYPE_INT, 0},   {vm::TYPE_INT, vm::TYPE_BOOL, 0},
        {vm::TYPE_OBJECT, vm::TYPE_INT, 1}, {15, vm::TYPE_INT, 1},
        {vm::TYPE_INT, vm::TYPE_INT, 6},    {vm::TYPE_INT, vm::TYPE_INT, ~uint64_t{0}},
    };
    for (const Case& c : cases) {
        // Both "equal" and "not equal" fail, so no real entry answered.
        EXPECT_FALSE(exec::typedCompareFor(c.left, c.right, c.relation)(a, b));
        // Flipping the low bit turns equal (0) into not equal (1) and back. Relation 6 becomes 7,
        // which is still past the last one, 5.
        EXPECT_FALSE(exec::typedCompareFor(c.left, c.right, c.relation ^ 1)(a, b));
    }
}

TEST_F(CompareTest, NotInstructionsWidenAndNegate) {
    // Byte, char and short widen to int before the bits are inverted: 200 becomes -201, and the
    // short 0xffff, being -1, becomes 0. logicalNot gives false for the bool true, while the int 5
    // and null both give true.
    struct Case {
        const char* op;
        Cell operand;
        uint8_t resultType;  // TYPE_NULL: R0 keeps its earlier content
        int64_t result;
    } cases[] = {
        {"bitNot", {vm::TYPE_BYTE, 200}, vm::TYPE_INT, -201},
        {"bitNot", {vm::TYPE_CHAR, 0}, vm::TYPE_INT, -1},
        {"bitNot", {vm::TYPE_SHORT, 0xffff}, vm::TYPE_INT, 0},
        {"bitNot", {vm::TYPE_INT, 5}, vm::TYPE_INT, -6},
        {"bitNot", {vm::TYPE_LONG, 0}, vm::TYPE_LONG, -1},
        {"bitNot", {vm::TYPE_DOUBLE, bitsOf(1.0)}, vm::TYPE_NULL, 0},
        {"bitNot", {vm::TYPE_BOOL, 1}, vm::TYPE_NULL, 0},
        {"logicalNot", {vm::TYPE_INT, 5}, vm::TYPE_BOOL, 1},
        {"logicalNot", {vm::TYPE_BOOL, 1}, vm::TYPE_BOOL, 0},
        {"logicalNot", {vm::TYPE_BOOL, 0}, vm::TYPE_BOOL, 1},
        {"logicalNot", {vm::TYPE_NULL, 0}, vm::TYPE_BOOL, 1},
    };
    for (const Case& c : cases) {
        setCell(local(0), c.operand);
        // The marker stands for R0's earlier content. When bitNot is given a double or a bool, it
        // must still be there afterwards.
        ctx->registers[0].setTypeMarker(42);
        run(std::string("        ") + c.op + " local[0]");
        vm::Value& r0 = ctx->registers[0];
        if (c.resultType == vm::TYPE_NULL) {
            EXPECT_EQ(r0.typeCode(), vm::TYPE_MARKER) << c.op << " type " << int{c.operand.type};
            continue;
        }
        ASSERT_EQ(r0.typeCode(), c.resultType) << c.op << " type " << int{c.operand.type};
        int64_t value = 0;
        ASSERT_TRUE(r0.getLong(value));
        EXPECT_EQ(value, c.result) << c.op << " type " << int{c.operand.type};
    }
}

TEST_F(CompareTest, LoopOverDoubleLimitStopsAtNaN) {
    // An int loop variable against a NaN limit: < is false at once.
    local(1).setDouble(std::numeric_limits<double>::quiet_NaN());
    local(0).setInt(0);
    // The body sets this to 1, so the 0 read back at the end shows that it was not entered.
    local(2).setInt(0);
    run(R"(
        countedLoop local[0], local[1], loop[2], local[0], loop[1], @done, @done
        assign local[2], 1
        blockContinue
        blockBreak
        blockLoopEnd
        blockReturn
done:   nop 0, 0)");
    int64_t ran = -1;
    ASSERT_TRUE(local(2).getLong(ran));
    EXPECT_EQ(ran, 0);
}

TEST_F(CompareTest, LoopCountsDownToDoubleLimitAndStepsWithinWidth) {
    // A byte variable counting down from 3 while >= the double 0.5 runs three
    // rounds and ends at 0; a further step down would wrap within the byte.
    local(0).setByte(3);
    local(1).setDouble(0.5);
    local(2).setInt(0);
    // The body runs for 3, 2 and 1; the step to 0 makes 0 >= 0.5 false. If the limit were cut to
    // the integer 0, the round for 0 would run too and the next step would wrap.
    run(R"(
        countedLoop local[0], local[1], loop[5], local[0], loop[0], @done, @done
        addAssign local[2], 1
        blockContinue
        blockBreak
        blockLoopEnd
        blockReturn
done:   nop 0, 0)");
    int64_t rounds = 0;
    ASSERT_TRUE(local(2).getLong(rounds));
    EXPECT_EQ(rounds, 3);
    EXPECT_EQ(local(0).typeCode(), vm::TYPE_BYTE);
    EXPECT_EQ(local(0).payload, 0u);
}

TEST_F(CompareTest, LoopEndsAtOnceWhenBodyLeavesForAnOuterDepth) {
    // 161 from the body ends the loop without a step; the outer run then meets
    // the same code and leaves with it too, at the outer nesting depth.
    local(0).setInt(0);
    // run() would not do here, as it expects the result 0, while this program has to end with 161.
    load(R"(
        countedLoop local[0], 10, loop[2], local[0], loop[1], @done, @done
        blockRethrow
        blockContinue
        blockBreak
        blockLoopEnd
        blockReturn
done:   endOfCode
)");
    int32_t depth = ctx->nestingDepth;
    EXPECT_EQ(exec::interpret(ctx), 161);
    EXPECT_EQ(ctx->pc, 88u);
    EXPECT_EQ(ctx->nestingDepth, depth);
    EXPECT_EQ(local(0).payload, 0u);
}

}  // namespace
