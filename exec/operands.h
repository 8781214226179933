#pragma once
// Operand access: the accessors through which handlers read and write the
// operands of the current instruction (kinds in exec/operand.h). They work in
// place on the image and allocate nothing except the byte array of a non-text
// string constant on first use.
//
// The image's operands are the program's own, but a slot index past the current
// frame, a register number above 4 or a class number past the class table would
// reach memory that is no cell; such an operand names no cell here, so it loads
// nothing and stores nothing. Member-like kinds (9, 12) need an object in `this`;
// without one they raise /NullPointerException, as kind 10 does.

#include <cstdint>

#include "exec/interpreter.h"
#include "exec/operand.h"
#include "vm/context.h"
#include "vm/convert.h"
#include "vm/value.h"

namespace exec {

// The cell of a local or register operand i of the instruction at `at` (or of
// the current instruction), found without a call: the two kinds the busiest
// instructions name. Null for every other kind, for a slot past the current
// frame and for a register number above 4.
inline vm::Value* localOrRegisterCellAt(vm::Context* ctx, const uint8_t* at, uint32_t i) {
    uint8_t kind = operandKindAt(at, i);
    uint32_t number = static_cast<uint32_t>(operandValueAt(at, i));
    if (kind == OPERAND_LOCAL) {
        vm::Closesure* stack = ctx->localsStack;
        if (stack == nullptr || static_cast<int32_t>(number) < 0 || number >= stack->frameSize()) {
            return nullptr;
        }
        return stack->localAt(number);
    }
    if (kind == OPERAND_REGISTER) {
        return number < vm::Context::REGISTERS ? &ctx->registers[number] : nullptr;
    }
    return nullptr;
}
inline vm::Value* localOrRegisterCell(vm::Context* ctx, uint32_t i) {
    return localOrRegisterCellAt(ctx, currentInstructionAddress(ctx), i);
}

// loadOperand for every kind.
void loadAnyOperand(vm::Context* ctx, uint32_t i, vm::Value& out);

// Copies the operand's value into out: immediates by their typed setter, cells by
// plain assignment, string constants as loadStringConstant. Kinds 11, 14, 29, 255
// and unknown kinds leave out unchanged. Int immediates, locals and registers
// are read inline.
inline void loadOperand(vm::Context* ctx, uint32_t i, vm::Value& out) {
    uint8_t kind = operandKind(ctx, i);
    if (kind == OPERAND_INT) {
        out.setInt(static_cast<int32_t>(static_cast<uint32_t>(operandValueRaw(ctx, i))));
        return;
    }
    if (kind == OPERAND_LOCAL || kind == OPERAND_REGISTER) {
        if (vm::Value* cell = localOrRegisterCell(ctx, i)) {
            out.assign(*cell);
        }
        return;
    }
    loadAnyOperand(ctx, i, out);
}
// Writes value into the cell the operand names: kinds 7, 17, 18, 19 by plain
// assignment, 9 and 12 through `this` converting to the cell's type; other kinds
// write nothing.
void storeOperand(vm::Context* ctx, uint32_t i, vm::Value& value);
// Stores value into operand 0 as the assignment instructions do: a local or
// displacement cell converts it to the cell's type (assignConverted); captured,
// member, exception and register operands take it as storeOperand writes; other
// kinds write nothing.
void assignToOperand(vm::Context* ctx, vm::Value& value);
// operandAddress for every kind.
vm::Value* anyOperandAddress(vm::Context* ctx, uint32_t i);
// The converting store of an unshared int or long (its type byte and payload)
// into an unshared local that is null or holds an int or long: what
// assignConverted does for these types, without its lock and release steps.
// False, with nothing written, for every other pair.
inline bool storeIntegerIntoLocal(vm::Value& cell, uint8_t sourceType, uint64_t bits) {
    uint8_t dt = cell.typeByte();
    uint8_t dc = dt & vm::TYPE_MASK;
    uint8_t sc = sourceType & vm::TYPE_MASK;
    if (((dt | sourceType) & vm::FLAG_SHARED) != 0 || (sc != vm::TYPE_INT && sc != vm::TYPE_LONG)) {
        return false;
    }
    if (dc == vm::TYPE_NULL) {
        cell.payload = bits & vm::payloadWidthMask(sc);
        cell.length = 0;
        cell.storeTypeByte(
            static_cast<uint8_t>(sc | (sc == vm::TYPE_LONG ? (sourceType & vm::FLAG_ADDRESS) : 0)));
        return true;
    }
    if (dc == vm::TYPE_INT || dc == vm::TYPE_LONG) {
        cell.payload = vm::convertNumeric(dc, sc, bits);
        cell.storeTypeByte(dc);
        return true;
    }
    return false;
}

// The cell the operand names (kinds 7, 9, 12, 17, 19, 28), or null.
inline vm::Value* operandAddress(vm::Context* ctx, uint32_t i) {
    uint8_t kind = operandKind(ctx, i);
    if (kind == OPERAND_LOCAL || kind == OPERAND_REGISTER) {
        return localOrRegisterCell(ctx, i);
    }
    return anyOperandAddress(ctx, i);
}

// The operand as a plain integer without making a Value; cells are read raw.
int32_t readOperandInt(vm::Context* ctx, uint32_t i);
int64_t readOperandLong(vm::Context* ctx, uint32_t i);

// The distance from the end of the current instruction to the call target:
// kind 17 its value, kind 14 the method entry of `this` at (level, index); 0 for
// anything else.
int64_t callTargetDisplacement(vm::Context* ctx, uint32_t i);

// Loads the StringPoolRecord at the displacement from the end of the current
// instruction. Mode 0 gives a String over the record's bytes (not copied, not
// owned); other modes give one byte array over them, made on first use, kept as
// a root and cached in the record. Returns true; false only when the array could
// not be made.
bool loadStringConstant(vm::Context* ctx, int64_t displacement, vm::Value& out);

// The typed loads of the push instructions 34 to 40; out is a fresh Value. A bool
// or type-marker immediate keeps its own TypeCode.
void loadOperandAsDouble(vm::Context* ctx, uint32_t i, vm::Value& out);
void loadOperandAsInt(vm::Context* ctx, uint32_t i, vm::Value& out);
void loadOperandAsLong(vm::Context* ctx, uint32_t i, vm::Value& out);
void loadOperandAsChar(vm::Context* ctx, uint32_t i, vm::Value& out);
void loadOperandAsShort(vm::Context* ctx, uint32_t i, vm::Value& out);
void loadOperandAsByte(vm::Context* ctx, uint32_t i, vm::Value& out);
// The address of the data of the cell the operand names, as an address long;
// /NullPointerException when there is no cell or it is null.
void loadOperandAddress(vm::Context* ctx, uint32_t i, vm::Value& out);

}  // namespace exec
