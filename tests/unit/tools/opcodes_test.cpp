/*
 * Checks the opcode table from both sides. The first test compares lengths, assignment and
 * mnemonics with ranges written out by hand. The second turns each mnemonic into a one-line
 * program, gives it operands chosen by the table's operand classes, and reads the opcode and the
 * emitted length back from the image, so the table and the assembler cannot drift apart unnoticed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "exec/instruction.h"
#include "tools/asm/assembler.h"

namespace exec {
namespace {

// The instruction lengths of the instruction set, group by group.
TEST(OpcodeTable, LengthsMatchTheInstructionSet) {
    struct Case {
        uint32_t first;
        uint32_t last;
        uint32_t length;
    } cases[] = {
        {4, 6, 4},      {8, 8, 4},    {12, 14, 4},   {16, 16, 4},    {27, 29, 4},    {55, 55, 4},
        {74, 74, 4},    {97, 98, 4},  {157, 161, 4}, {3, 3, 16},     {7, 7, 16},     {9, 9, 16},
        {15, 15, 16},   {17, 17, 16}, {19, 26, 16},  {31, 42, 16},   {53, 54, 16},   {57, 57, 16},
        {71, 71, 16},   {73, 73, 16}, {75, 75, 16},  {78, 78, 16},   {81, 93, 16},   {101, 104, 16},
        {1, 2, 28},     {10, 10, 28}, {30, 30, 28},  {52, 52, 28},   {56, 56, 28},   {60, 66, 28},
        {68, 70, 28},   {72, 72, 28}, {79, 80, 28},  {106, 126, 28}, {11, 11, 40},   {18, 18, 40},
        {43, 43, 40},   {45, 47, 40}, {76, 76, 40},  {100, 100, 40}, {127, 141, 40}, {142, 152, 52},
        {105, 105, 88},
    };
    // Gathers the codes covered by the ranges, which are inclusive at both ends; the second loop
    // takes a code missing here as unassigned.
    std::set<uint32_t> listed;
    for (const Case& c : cases) {
        for (uint32_t op = c.first; op <= c.last; ++op) {
            SCOPED_TRACE(op);
            EXPECT_EQ(instructionLength(op), c.length);
            listed.insert(op);
        }
    }
    // Every other code, 77 and 94 among them, is unassigned and has no mnemonic.
    for (uint32_t op = 0; op < 200; ++op) {
        SCOPED_TRACE(op);
        EXPECT_EQ(isAssignedOpcode(op), listed.count(op) == 1);
        // The loop may run past the end of OPCODE_NAMES, so the name is looked up only below the
        // limit.
        if (op < OPCODE_LIMIT) {
            EXPECT_EQ(OPCODE_NAMES[op] != nullptr, listed.count(op) == 1);
        }
    }
    // The set merges overlapping ranges, so a wrong bound in the list above shows up in this
    // total.
    EXPECT_EQ(listed.size(), 144u);
}

TEST(OpcodeTable, MnemonicsAreUniqueAndAssembleToTheirOpcode) {
    std::set<std::string> names;
    for (uint32_t op = 0; op < OPCODE_LIMIT; ++op) {
        if (OPCODE_NAMES[op] == nullptr) {
            continue;
        }
        SCOPED_TRACE(OPCODE_NAMES[op]);
        EXPECT_TRUE(names.insert(OPCODE_NAMES[op]).second);
        // A native stub stands in the link area, where the loader binds it.
        bool inLink = op == OP_nativeStub;
        // The label gives operands that need a code address something to name: the instruction
        // itself.
        std::string line = std::string(inLink ? ".link" : ".code") + "\nhere: " + OPCODE_NAMES[op];
        // switchTable is written with two operands but encoded with three, as the assembler
        // inserts the case count in the middle. Its second written operand therefore takes the
        // class at index 2.
        uint32_t operands = op == OP_switchTable ? 2 : operandCount(op);
        for (uint32_t i = 0; i < operands; ++i) {
            // An operand of a kind the instruction takes.
            const OperandClass* c = operandClass(op, op == OP_switchTable && i > 0 ? i + 1 : i);
            ASSERT_NE(c, nullptr);
            const char* text = c->letter == 't' || c->letter == 'h' ? "@here"
                               : c->letter == 'd' || c->letter == 'a' || c->letter == 'n'
                                   ? "local[0]"
                               : c->letter == 'c'                     ? "r0"
                               : c->letter == 'l'                     ? "loop[0]"
                               : c->letter == 's' || c->letter == 'b' ? "\"s\""
                               : c->letter == 'k'                     ? "native[1, 14, 0]"
                                                                      : "0";
            // For nativeStub the finished line is: here: nativeStub native[1, 14, 0], "s"
            line += std::string(i == 0 ? " " : ", ") + text;
        }
        tmvasm::Assembly a = tmvasm::assemble(line + "\n");
        if (op == OP_callForeign) {
            // Only a native-function record holds a foreign call.
            EXPECT_FALSE(a.ok());
            continue;
        }
        // The copies below read the image without a bounds check, so a failed assembly must stop
        // here.
        ASSERT_TRUE(a.ok()) << tmvasm::formatErrors(a);
        uint32_t word = 0;
        std::memcpy(&word, a.image.data() + 176, 4);
        EXPECT_EQ(word, op);
        uint64_t linkArea = 0;
        std::memcpy(&linkArea, a.image.data() + 144, 8);
        // The link area starts right after the single instruction, so its offset gives the length
        // really emitted. A stub is itself in the link area, which then starts at 176.
        EXPECT_EQ(linkArea, 176u + (inLink ? 0 : instructionLength(op)));
    }
}

}  // namespace
}  // namespace exec
