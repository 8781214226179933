#pragma once
// The operands of the element read and store instructions (52 and 127) in the
// shape their quick path takes: the array in an unshared local or register cell,
// the position an int or long immediate or an unshared int or long local or
// register, and for the store a number or bool as an immediate or in such a
// cell. Each reader answers false for any other shape, and the instruction then
// takes the general path with its Values, which handles every case the same way
// and raises what must be raised.
//
// The array is used without a hold of its own: the cell that holds it belongs to
// this thread (it is not shared), and nothing the quick path does can change or
// release that cell before the element access is over.

#include <cstdint>

#include "exec/interpreter.h"
#include "exec/operand.h"
#include "exec/operands.h"
#include "vm/array.h"
#include "vm/object.h"
#include "vm/value.h"

namespace exec {

// A number as the instruction reads it: the TypeCode (1 to 7) and the payload
// bits a Value loaded from the operand would hold.
struct QuickNumber {
    uint8_t type;
    uint64_t bits;
};

// The array of primitive elements with storage that operand i holds in an
// unshared local or register cell; null for every other operand.
inline vm::Array* quickPrimitiveArray(vm::Context* ctx, uint32_t i) {
    vm::Value* cell = localOrRegisterCell(ctx, i);
    // The exact type byte: an object cell with no flags, so not shared.
    if (cell == nullptr || cell->typeByte() != vm::TYPE_OBJECT) {
        return nullptr;
    }
    // Only Array objects have the array kind; reading it spares a virtual call.
    vm::Object* object = cell->objectPayload();
    if (object == nullptr || object->kind() != vm::KIND_ARRAY) {
        return nullptr;
    }
    auto* array = static_cast<vm::Array*>(object);
    return array->hasPrimitiveStorage() ? array : nullptr;
}

// The position operand i gives, read as the general path reads an index: the
// raw payload of the loaded Value, so an int is zero-extended (-1 reads as
// 4294967295).
inline bool quickElementPosition(vm::Context* ctx, uint32_t i, int64_t& position) {
    uint8_t kind = operandKind(ctx, i);
    if (kind == OPERAND_INT) {
        position = static_cast<int64_t>(operandValueRaw(ctx, i) & 0xffffffffu);
        return true;
    }
    if (kind == OPERAND_LONG) {
        position = static_cast<int64_t>(operandValueRaw(ctx, i));
        return true;
    }
    vm::Value* cell = localOrRegisterCell(ctx, i);
    if (cell == nullptr) {
        return false;
    }
    uint8_t t = cell->typeByte();
    if (t == vm::TYPE_INT) {
        position = static_cast<int64_t>(cell->payload & 0xffffffffu);
        return true;
    }
    if ((t & ~vm::FLAG_ADDRESS) == vm::TYPE_LONG) {
        position = static_cast<int64_t>(cell->payload);
        return true;
    }
    return false;
}

// The array (operand 0) and the position inside it (operand 1) of an element
// instruction whose operands have the quick shape; null when they have not or
// the position lies outside the array, where the general path reads, stores or
// raises.
inline vm::Array* quickElement(vm::Context* ctx, int64_t& position) {
    vm::Array* array = quickPrimitiveArray(ctx, 0);
    if (array == nullptr || !quickElementPosition(ctx, 1, position) ||
        !array->holdsPosition(position)) {
        return nullptr;
    }
    return array;
}

// The number operand i gives as an immediate of kinds 0 to 6; false for other
// kinds.
inline bool quickImmediateNumber(vm::Context* ctx, uint32_t i, QuickNumber& number) {
    uint64_t raw = operandValueRaw(ctx, i);
    switch (operandKind(ctx, i)) {
        case OPERAND_INT:
            number = {vm::TYPE_INT, raw & 0xffffffffu};
            return true;
        case OPERAND_LONG:
            number = {vm::TYPE_LONG, raw};
            return true;
        case OPERAND_DOUBLE:
            number = {vm::TYPE_DOUBLE, raw};
            return true;
        case OPERAND_BOOL:
            number = {vm::TYPE_BOOL, raw != 0 ? uint64_t{1} : uint64_t{0}};
            return true;
        case OPERAND_BYTE:
            number = {vm::TYPE_BYTE, raw & 0xffu};
            return true;
        case OPERAND_CHAR:
            number = {vm::TYPE_CHAR, raw & 0xffffu};
            return true;
        case OPERAND_SHORT:
            number = {vm::TYPE_SHORT, raw & 0xffffu};
            return true;
        default:
            return false;
    }
}

// The unshared local or register cell operand i names when it holds a number or
// a bool (TypeCodes 1 to 7); null otherwise.
inline vm::Value* quickNumberCell(vm::Context* ctx, uint32_t i) {
    vm::Value* cell = localOrRegisterCell(ctx, i);
    if (cell == nullptr) {
        return nullptr;
    }
    uint8_t t = cell->typeByte();
    uint8_t code = t & vm::TYPE_MASK;
    if ((t & vm::FLAG_SHARED) != 0 || code < vm::TYPE_BYTE || code > vm::TYPE_BOOL) {
        return nullptr;
    }
    return cell;
}

// Writes the number into the cell with the setter of its type, as loading the
// immediate into it would.
inline void setQuickNumber(vm::Value& cell, const QuickNumber& number) {
    if (number.type == vm::TYPE_BOOL) {
        cell.setBool(number.bits != 0);
    } else {
        vm::setNumeric(cell, number.type, number.bits);
    }
}

}  // namespace exec
