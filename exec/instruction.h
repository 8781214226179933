#pragma once
// The instruction format. Instructions follow one another without gaps in the
// image; each is a u32 opcode word and 0 to 7 operands of 12 bytes (exec/operand.h):
//
//   +0        u32 opcode word
//   +4 + 12i  u32 kind of operand i    (low byte counts)
//   +8 + 12i  u64 value of operand i   (little-endian, unaligned)
//
// Opcode word: bits 0 to 27 the opcode; bit 28 a breakpoint the debugger sets in
// the live image; bits 30 (starts a source line) and 29 (does not) a cache of the
// debugger's step test. The stored image has bits 28 to 31 clear.
//
// Displacements in operands are signed and measured from the end of the
// instruction: code base + pc + length. Only the switch (opcode 76) is followed by
// extra data, its case entries, each laid out like a 28-byte instruction whose
// displacement is measured from the end of the entry itself:
//
//   +0 u32 not read   +4 u32 kind   +8 i64 key   +16 u32 kind   +20 i64 displacement
//
// Lengths, names and the unassigned codes come from exec/opcodes.def.

#include <cstdint>

#include "exec/operand.h"

namespace exec {

enum Opcode : uint32_t {
#define OPCODE(number, length, name) OP_##name = number,
#include "exec/opcodes.def"
};

// One past the highest opcode; codes from here on are unassigned.
constexpr uint32_t OPCODE_LIMIT = 162;

constexpr uint32_t OPCODE_MASK = 0x0FFFFFFF;
constexpr uint32_t OPCODE_BREAKPOINT = 0x10000000;
constexpr uint32_t OPCODE_NOT_LINE_START = 0x20000000;
constexpr uint32_t OPCODE_LINE_START = 0x40000000;
// Bits the interpreter clears before dispatch.
constexpr uint32_t OPCODE_FLAG_BITS = 0xF0000000;

constexpr uint32_t OPCODE_WORD_SIZE = 4;
constexpr uint32_t operandKindOffset(uint32_t i) {
    return OPCODE_WORD_SIZE + OPERAND_SIZE * i;
}
constexpr uint32_t operandValueOffset(uint32_t i) {
    return OPCODE_WORD_SIZE + OPERAND_SIZE * i + OPERAND_VALUE_OFFSET;
}

// The BlockCodes: a 4-byte instruction that makes the interpreter run return the
// code itself. A counted loop's body ends with 157, 158, 159, 160 in this order;
// 161 is only fetched from the RethrowStub.
enum BlockCode : uint32_t {
    BLOCK_CONTINUE = 157,  // next iteration
    BLOCK_BREAK = 158,     // leave the loop at its exit target
    BLOCK_LOOP_END = 159,  // as 157
    BLOCK_RETURN = 160,    // leave the loop at its return target
    BLOCK_RETHROW = 161,   // an exception travels to an outer nesting depth
};

// Length in bytes of each code; 0 for an unassigned code.
inline constexpr uint8_t INSTRUCTION_LENGTHS[OPCODE_LIMIT] = {
#define OPCODE(number, length, name) length,
#define UNASSIGNED(number) 0,
#include "exec/opcodes.def"
};

// Mnemonic of each code; null for an unassigned code.
inline constexpr const char* OPCODE_NAMES[OPCODE_LIMIT] = {
#define OPCODE(number, length, name) #name,
#define UNASSIGNED(number) nullptr,
#include "exec/opcodes.def"
};

// Whether the list is complete and in order: entry i describes code i.
inline constexpr uint32_t OPCODE_NUMBERS[OPCODE_LIMIT] = {
#define OPCODE(number, length, name) number,
#define UNASSIGNED(number) number,
#include "exec/opcodes.def"
};

constexpr bool opcodeListInOrder() {
    for (uint32_t i = 0; i < OPCODE_LIMIT; ++i) {
        if (OPCODE_NUMBERS[i] != i) {
            return false;
        }
    }
    return true;
}

constexpr bool opcodeLengthsWellFormed() {
    for (uint32_t i = 0; i < OPCODE_LIMIT; ++i) {
        uint32_t length = INSTRUCTION_LENGTHS[i];
        if (length != 0 &&
            (length < OPCODE_WORD_SIZE || (length - OPCODE_WORD_SIZE) % OPERAND_SIZE != 0 ||
             (length - OPCODE_WORD_SIZE) / OPERAND_SIZE > 7)) {
            return false;
        }
    }
    return true;
}

constexpr bool isAssignedOpcode(uint32_t opcode) {
    return opcode < OPCODE_LIMIT && INSTRUCTION_LENGTHS[opcode] != 0;
}
constexpr uint32_t instructionLength(uint32_t opcode) {
    return opcode < OPCODE_LIMIT ? INSTRUCTION_LENGTHS[opcode] : 0;
}
constexpr uint32_t operandCount(uint32_t opcode) {
    return isAssignedOpcode(opcode)
               ? (INSTRUCTION_LENGTHS[opcode] - OPCODE_WORD_SIZE) / OPERAND_SIZE
               : 0;
}

// The switch instruction: operand 0 the value, operand 1 the case count n,
// operand 2 the default displacement; n case entries follow.
constexpr uint32_t SWITCH_CASE_SIZE = 28;
constexpr uint32_t SWITCH_CASE_KEY_KIND = 4;
constexpr uint32_t SWITCH_CASE_KEY = 8;
constexpr uint32_t SWITCH_CASE_TARGET_KIND = 16;
constexpr uint32_t SWITCH_CASE_TARGET = 20;

// The counted loop's seven operands.
enum CountedLoopOperand : uint32_t {
    LOOP_VARIABLE = 0,   // kind 7: the loop variable's cell
    LOOP_LIMIT = 1,      // kind 0 or 7: loaded once before the first iteration
    LOOP_RELATION = 2,   // kind 29: LoopRelation
    LOOP_COUNTER = 3,    // kind 7: stepped after every iteration
    LOOP_DIRECTION = 4,  // kind 29: LOOP_COUNT_UP or down
    LOOP_EXIT = 5,       // kind 17: from the end of the instruction, behind the 160
    LOOP_RETURN_TO = 6,  // kind 17: from the end of the instruction, a return instruction
};

static_assert(opcodeListInOrder(), "exec/opcodes.def must list codes 0 to 161 in order");
static_assert(opcodeLengthsWellFormed(), "an instruction is an opcode word and 0 to 7 operands");
static_assert(sizeof(INSTRUCTION_LENGTHS) == OPCODE_LIMIT);
static_assert(operandKindOffset(0) == 4 && operandValueOffset(0) == 8);
static_assert(operandValueOffset(6) == 80 && instructionLength(OP_countedLoop) == 88);
static_assert(instructionLength(OP_switchTable) == 40);
static_assert(!isAssignedOpcode(77) && !isAssignedOpcode(94) && !isAssignedOpcode(0));
static_assert(instructionLength(OP_nativeStub) == 28 && instructionLength(OP_blockRethrow) == 4);
static_assert(uint32_t{OP_blockContinue} == uint32_t{BLOCK_CONTINUE} &&
              uint32_t{OP_blockRethrow} == uint32_t{BLOCK_RETHROW});

}  // namespace exec
