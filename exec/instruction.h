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
#include <iterator>

#include "exec/operand.h"

namespace exec {

enum Opcode : uint32_t {
#define OPCODE(number, length, name, operands) OP_##name = number,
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
#define OPCODE(number, length, name, operands) length,
#define UNASSIGNED(number) 0,
#include "exec/opcodes.def"
};

// Mnemonic of each code; null for an unassigned code.
inline constexpr const char* OPCODE_NAMES[OPCODE_LIMIT] = {
#define OPCODE(number, length, name, operands) #name,
#define UNASSIGNED(number) nullptr,
#include "exec/opcodes.def"
};

// What each operand of each code is to its handler, one letter per operand (see
// exec/opcodes.def); empty for an unassigned code.
inline constexpr const char* OPERAND_CLASSES[OPCODE_LIMIT] = {
#define OPCODE(number, length, name, operands) operands,
#define UNASSIGNED(number) "",
#include "exec/opcodes.def"
};

// The operand kinds an operand class takes, one bit per kind below 64; kind 255
// (null) is OPERAND_CLASS_TAKES_NULL. tmv-asm refuses any other kind (raw[] aside).
constexpr uint64_t kindBit(uint32_t kind) {
    return kind < 64 ? uint64_t{1} << kind : 0;
}
constexpr uint64_t IMMEDIATE_KINDS = kindBit(OPERAND_INT) | kindBit(OPERAND_LONG) |
                                     kindBit(OPERAND_DOUBLE) | kindBit(OPERAND_BOOL) |
                                     kindBit(OPERAND_BYTE) | kindBit(OPERAND_CHAR) |
                                     kindBit(OPERAND_SHORT) | kindBit(OPERAND_TYPE_MARKER);
constexpr uint64_t WRITABLE_KINDS = kindBit(OPERAND_LOCAL) | kindBit(OPERAND_CAPTURED) |
                                    kindBit(OPERAND_MEMBER) | kindBit(OPERAND_DISPLACEMENT) |
                                    kindBit(OPERAND_EXCEPTION) | kindBit(OPERAND_REGISTER);
constexpr uint64_t ADDRESSABLE_KINDS = kindBit(OPERAND_LOCAL) | kindBit(OPERAND_CAPTURED) |
                                       kindBit(OPERAND_MEMBER) | kindBit(OPERAND_DISPLACEMENT) |
                                       kindBit(OPERAND_REGISTER) | kindBit(OPERAND_CLASS);
constexpr uint64_t VALUE_KINDS = IMMEDIATE_KINDS | WRITABLE_KINDS | ADDRESSABLE_KINDS |
                                 kindBit(OPERAND_THIS_AT_LEVEL) | kindBit(OPERAND_STRING);
constexpr uint64_t INTEGER_KINDS = kindBit(OPERAND_INT) | kindBit(OPERAND_LONG) |
                                   kindBit(OPERAND_BYTE) | kindBit(OPERAND_CHAR) |
                                   kindBit(OPERAND_SHORT);
constexpr uint64_t ANY_KIND = ~uint64_t{0};

struct OperandClass {
    char letter;
    uint64_t kinds;
    bool takesNull;
    // Whether a kind-17 operand of this class names a cell (rather than code or
    // nothing the handler reads through).
    bool namesCell;
    // Whether the handler takes the operand's value as a branch distance whatever
    // its kind.
    bool isTarget;
    // What the class takes, for messages.
    const char* takes;
};

inline constexpr OperandClass OPERAND_CLASS_TABLE[] = {
    {'v', VALUE_KINDS, true, true, false,
     "an immediate, local, register, member, captured variable, this, image cell, exception, "
     "string, class or null"},
    {'d', WRITABLE_KINDS, false, true, false,
     "a local, register, member, captured variable, image cell or exception"},
    // A cell the handler finds through operandAddress; any other kind names none,
    // which the handler answers as for a null cell.
    {'a', VALUE_KINDS, true, true, false,
     "an immediate, local, register, member, captured variable, this, image cell, exception, "
     "string, class or null"},
    {'n', VALUE_KINDS | kindBit(OPERAND_INNER_CLASS), true, true, false,
     "an immediate, local, register, member, captured variable, inner class, this, image "
     "cell, exception, string, class or null"},
    {'c', kindBit(OPERAND_METHOD) | kindBit(OPERAND_DISPLACEMENT) | kindBit(OPERAND_REGISTER),
     false, false, false, "a code label (@label), a method or a register"},
    {'t', kindBit(OPERAND_DISPLACEMENT), false, false, true, "a code label (@label)"},
    {'h', kindBit(OPERAND_DISPLACEMENT), false, false, true, "a code label (@label)"},
    {'i', INTEGER_KINDS, false, false, false, "an integer"},
    {'l', kindBit(OPERAND_LOOP), false, false, false, "a loop code (loop[n])"},
    {'s', kindBit(OPERAND_STRING), false, false, false, "a string"},
    {'b', kindBit(OPERAND_STRING), false, false, false, "a string"},
    {'k', kindBit(OPERAND_DISPLACEMENT), false, false, false,
     "a native key (native[class, group, ordinal])"},
    {'f', ANY_KIND, true, false, false, "anything"},
    {'x', ANY_KIND, true, false, false, "anything"},
};

// The entry of OPERAND_CLASS_TABLE for the letter; -1 for none.
constexpr int operandClassIndex(char letter) {
    for (int i = 0; i < static_cast<int>(std::size(OPERAND_CLASS_TABLE)); ++i) {
        if (OPERAND_CLASS_TABLE[i].letter == letter) {
            return i;
        }
    }
    return -1;
}

// The class of operand i of the code; null past its operands.
constexpr const OperandClass* operandClass(uint32_t opcode, uint32_t i) {
    if (opcode >= OPCODE_LIMIT) {
        return nullptr;
    }
    const char* letters = OPERAND_CLASSES[opcode];
    for (uint32_t at = 0; at < i; ++at) {
        if (letters[at] == 0) {
            return nullptr;
        }
    }
    int index = letters[i] == 0 ? -1 : operandClassIndex(letters[i]);
    return index < 0 ? nullptr : &OPERAND_CLASS_TABLE[index];
}

constexpr bool operandClassTakes(const OperandClass& c, uint32_t kind) {
    return kind == OPERAND_NULL ? c.takesNull : (c.kinds & kindBit(kind)) != 0;
}

// Whether the list is complete and in order: entry i describes code i.
inline constexpr uint32_t OPCODE_NUMBERS[OPCODE_LIMIT] = {
#define OPCODE(number, length, name, operands) number,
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

constexpr bool operandClassesMatchLengths() {
    for (uint32_t op = 0; op < OPCODE_LIMIT; ++op) {
        uint32_t count = 0;
        while (OPERAND_CLASSES[op][count] != 0) {
            if (operandClassIndex(OPERAND_CLASSES[op][count]) < 0) {
                return false;
            }
            ++count;
        }
        if (count != operandCount(op)) {
            return false;
        }
    }
    return true;
}

static_assert(opcodeListInOrder(), "exec/opcodes.def must list codes 0 to 161 in order");
static_assert(opcodeLengthsWellFormed(), "an instruction is an opcode word and 0 to 7 operands");
static_assert(sizeof(INSTRUCTION_LENGTHS) == OPCODE_LIMIT);
static_assert(operandClassesMatchLengths(), "one known operand letter per operand");
static_assert(operandKindOffset(0) == 4 && operandValueOffset(0) == 8);
static_assert(operandValueOffset(6) == 80 && instructionLength(OP_countedLoop) == 88);
static_assert(instructionLength(OP_switchTable) == 40);
static_assert(!isAssignedOpcode(77) && !isAssignedOpcode(94) && !isAssignedOpcode(0));
static_assert(instructionLength(OP_nativeStub) == 28 && instructionLength(OP_blockRethrow) == 4);
static_assert(uint32_t{OP_blockContinue} == uint32_t{BLOCK_CONTINUE} &&
              uint32_t{OP_blockRethrow} == uint32_t{BLOCK_RETHROW});

}  // namespace exec
