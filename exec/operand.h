#pragma once
// The operand kinds of instructions and of the 12-byte items of the program image.
//
// An operand is 12 bytes: a u32 whose low byte is the kind (the three bytes above
// it are not read), then a 64-bit value. Kinds that name a member-like cell pack
// two numbers into the value: the level (how many enclosing instances outward)
// in the high 32 bits and the index in the low 32 bits.
//
//   +0 u32 kind (low byte counts)    +4 u64 value (little-endian, unaligned)

#include <cstdint>

namespace exec {

enum OperandKind : uint8_t {
    OPERAND_INT = 0,             // low 32 bits, signed
    OPERAND_LONG = 1,            // all 64 bits, signed
    OPERAND_DOUBLE = 2,          // the bits of an IEEE double
    OPERAND_BOOL = 3,            // non-zero is true
    OPERAND_BYTE = 4,            // low 8 bits
    OPERAND_CHAR = 5,            // low 16 bits, unsigned
    OPERAND_SHORT = 6,           // low 16 bits, signed
    OPERAND_LOCAL = 7,           // slot index in the current frame of the locals stack
    OPERAND_CAPTURED = 9,        // level and index of a captured variable of this
    OPERAND_THIS_AT_LEVEL = 10,  // 0 the current this, n the enclosing instance n out
    OPERAND_INNER_CLASS = 11,    // level and index of an inner-class cell of this
    OPERAND_MEMBER = 12,         // level and index of a member cell of this
    OPERAND_METHOD = 14,         // level and index of a method entry of this (calls only)
    // A signed displacement from the end of the instruction: an image cell as a
    // value, the branch distance as a branch or call target.
    OPERAND_DISPLACEMENT = 17,
    OPERAND_EXCEPTION = 18,    // the Context's pending exception; value not read
    OPERAND_REGISTER = 19,     // register number 0 to 4
    OPERAND_TYPE_MARKER = 20,  // low 32 bits; loads as a type-marker Value
    OPERAND_STRING = 27,  // signed displacement from the instruction's end to a StringPoolRecord
    OPERAND_CLASS = 28,   // class number, naming its ClassTable cell
    OPERAND_LOOP = 29,    // read only by the counted-loop instruction
    OPERAND_NULL = 255,   // loads nothing
};

constexpr uint32_t OPERAND_SIZE = 12;
constexpr uint32_t OPERAND_KIND_OFFSET = 0;
constexpr uint32_t OPERAND_VALUE_OFFSET = 4;

// Registers R0 to R4 of a Context.
constexpr uint32_t REGISTER_COUNT = 5;

// The value of a level-and-index operand.
constexpr uint64_t packLevelIndex(int32_t level, int32_t index) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(level)) << 32) |
           static_cast<uint32_t>(index);
}
constexpr int32_t operandLevel(uint64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value >> 32));
}
constexpr int32_t operandIndex(uint64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Relations of the counted loop's operand 2, the columns of the TypedCompareTable.
enum LoopRelation : uint8_t {
    LOOP_EQUAL = 0,
    LOOP_NOT_EQUAL = 1,
    LOOP_LESS = 2,
    LOOP_GREATER = 3,
    LOOP_LESS_EQUAL = 4,
    LOOP_GREATER_EQUAL = 5,
};

// The counted loop's operand 4: 1 counts up, any other value counts down.
constexpr uint64_t LOOP_COUNT_UP = 1;

static_assert(packLevelIndex(1, 2) == 0x0000000100000002ull);
static_assert(operandLevel(packLevelIndex(-1, 7)) == -1);
static_assert(operandIndex(packLevelIndex(3, -2)) == -2);

}  // namespace exec
