#pragma once
// Typed comparisons of numeric cells. The counted loop tests its condition
// through one function chosen once from the TypeCodes of its two sides and the
// relation, so every combination has its own function with widths and
// signedness fixed at compile time. The table is constant data built by the
// compiler; nothing fills or writes it at run time.
//
// Numbers compare exactly after widening (byte and char with zeros, short, int
// and long with their sign). With a double on either side the other side is
// converted to double (a long to the nearest double) and IEEE rules apply:
// -0.0 equals 0.0 and a NaN makes every relation false except !=.

#include <array>
#include <cstdint>

namespace vm {
struct Value;
}

namespace exec {

// Answers the relation for the payloads of two cells; no lock, no writes.
using TypedCompare = bool (*)(const vm::Value& left, const vm::Value& right);

constexpr uint32_t NUMERIC_TYPE_COUNT = 6;
constexpr uint32_t RELATION_COUNT = 6;
constexpr uint32_t TYPED_COMPARE_ENTRIES = NUMERIC_TYPE_COUNT * NUMERIC_TYPE_COUNT * RELATION_COUNT;

// Entry (left TypeCode - 1) * 36 + (right TypeCode - 1) * 6 + relation.
extern const std::array<TypedCompare, TYPED_COMPARE_ENTRIES> TYPED_COMPARE_TABLE;

// The entry for the two TypeCodes and the relation. A TypeCode outside 1 to 6
// or a relation outside 0 to 5 gives a function that always answers false.
TypedCompare typedCompareFor(uint8_t leftType, uint8_t rightType, uint64_t relation);

// A number read from a cell or an immediate: an exact integer or a double.
struct NumericOperand {
    bool isDouble;
    int64_t integer;
    double real;
};

// 0 equal, 1 left greater, -1 left less or unordered (a NaN on either side).
int32_t compareNumbers(const NumericOperand& left, const NumericOperand& right);

// The number a payload of a numeric TypeCode (1 to 6) holds, read with the
// TypeCode's width and signedness.
NumericOperand numberFromPayload(uint8_t typeCode, uint64_t payload);

}  // namespace exec
