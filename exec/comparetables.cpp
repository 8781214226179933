/*
 * Compares numeric cells in two ways: through a table with one compiled function per pair of
 * TypeCodes and relation, and through NumericOperand values whose kind is looked at on each call.
 * Both read their payloads with readPayload, so they agree on width and signedness. For the table,
 * typedCompareFor turns the two TypeCodes and the relation into an index, and entryAt takes the
 * same index apart at compile time; the two formulas must change together.
 */
#include "exec/comparetables.h"

#include <array>
#include <bit>
#include <utility>

#include "vm/value.h"

namespace exec {

namespace {

// The payload read with the width and signedness of a numeric TypeCode; the
// result is an int64_t for the integer types and a double for TYPE_DOUBLE.
template <uint8_t Type>
constexpr auto readPayload(uint64_t payload) {
    if constexpr (Type == vm::TYPE_BYTE) {
        return static_cast<int64_t>(static_cast<uint8_t>(payload));
    } else if constexpr (Type == vm::TYPE_CHAR) {
        return static_cast<int64_t>(static_cast<uint16_t>(payload));
    } else if constexpr (Type == vm::TYPE_SHORT) {
        // The inner cast drops the bits above the type's width and the signed one extends the
        // sign: low bits 0xFFFF give -1 here but 65535 as a char.
        return static_cast<int64_t>(static_cast<int16_t>(static_cast<uint16_t>(payload)));
    } else if constexpr (Type == vm::TYPE_INT) {
        return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(payload)));
    } else if constexpr (Type == vm::TYPE_LONG) {
        return static_cast<int64_t>(payload);
    } else {
        return std::bit_cast<double>(payload);
    }
}

template <uint32_t Relation, typename T>
constexpr bool applyRelation(T a, T b) {
    if constexpr (Relation == 0) {
        return a == b;
    } else if constexpr (Relation == 1) {
        return a != b;
    } else if constexpr (Relation == 2) {
        return a < b;
    } else if constexpr (Relation == 3) {
        return a > b;
    } else if constexpr (Relation == 4) {
        return a <= b;
    } else {
        return a >= b;
    }
}

template <uint8_t Left, uint8_t Right, uint32_t Relation>
bool typedCompare(const vm::Value& left, const vm::Value& right) {
    auto a = readPayload<Left>(left.payload);
    auto b = readPayload<Right>(right.payload);
    // Two integers compare exactly as int64_t. With a double on one side a long can lose its low
    // bits: 2^53 + 1 becomes 2^53 and so equals the double 2^53.
    if constexpr (Left == vm::TYPE_DOUBLE || Right == vm::TYPE_DOUBLE) {
        return applyRelation<Relation>(static_cast<double>(a), static_cast<double>(b));
    } else {
        return applyRelation<Relation>(a, b);
    }
}

bool neverTrue(const vm::Value&, const vm::Value&) {
    return false;
}

template <uint32_t Index>
constexpr TypedCompare entryAt() {
    // Undoes the index sum of typedCompareFor. Index 97 gives left 97 / 36 + 1 = 3, right 16 % 6 +
    // 1 = 5 and relation 97 % 6 = 1; back again, 2 * 36 + 4 * 6 + 1 = 97.
    constexpr uint8_t left = static_cast<uint8_t>(Index / 36 + 1);
    constexpr uint8_t right = static_cast<uint8_t>(Index / 6 % 6 + 1);
    return &typedCompare<left, right, Index % 6>;
}

template <size_t... I>
constexpr std::array<TypedCompare, TYPED_COMPARE_ENTRIES> buildTable(std::index_sequence<I...>) {
    return {entryAt<static_cast<uint32_t>(I)>()...};
}

}  // namespace

constinit const std::array<TypedCompare, TYPED_COMPARE_ENTRIES> TYPED_COMPARE_TABLE =
    buildTable(std::make_index_sequence<TYPED_COMPARE_ENTRIES>());

TypedCompare typedCompareFor(uint8_t leftType, uint8_t rightType, uint64_t relation) {
    // The relation is tested at its full 64 bits before it is narrowed, so 2^32 is refused instead
    // of passing as relation 0. A refused combination answers false even for relation 1 (!=).
    if (leftType < vm::TYPE_BYTE || leftType > vm::TYPE_DOUBLE || rightType < vm::TYPE_BYTE ||
        rightType > vm::TYPE_DOUBLE || relation >= RELATION_COUNT) {
        return &neverTrue;
    }
    uint32_t index = static_cast<uint32_t>(leftType - 1) * 36 +
                     static_cast<uint32_t>(rightType - 1) * 6 + static_cast<uint32_t>(relation);
    return TYPED_COMPARE_TABLE[index];
}

NumericOperand numberFromPayload(uint8_t typeCode, uint64_t payload) {
    switch (typeCode) {
        case vm::TYPE_BYTE:
            return {false, readPayload<vm::TYPE_BYTE>(payload), 0.0};
        case vm::TYPE_CHAR:
            return {false, readPayload<vm::TYPE_CHAR>(payload), 0.0};
        case vm::TYPE_SHORT:
            return {false, readPayload<vm::TYPE_SHORT>(payload), 0.0};
        case vm::TYPE_INT:
            return {false, readPayload<vm::TYPE_INT>(payload), 0.0};
        case vm::TYPE_LONG:
            return {false, readPayload<vm::TYPE_LONG>(payload), 0.0};
        default:
            // Every TypeCode not listed above lands here and has its bits read as a double, so
            // callers must pass a numeric one.
            return {true, 0, readPayload<vm::TYPE_DOUBLE>(payload)};
    }
}

int32_t compareNumbers(const NumericOperand& left, const NumericOperand& right) {
    if (!left.isDouble && !right.isDouble) {
        return left.integer == right.integer ? 0 : (left.integer > right.integer ? 1 : -1);
    }
    double a = left.isDouble ? left.real : static_cast<double>(left.integer);
    double b = right.isDouble ? right.real : static_cast<double>(right.integer);
    if (a == b) {
        return 0;
    }
    // A NaN fails both the equality test and this one, so it gives -1 whichever side it is on;
    // swapping the operands does not flip that sign.
    return a > b ? 1 : -1;
}

}  // namespace exec
