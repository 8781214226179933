#pragma once
// The quick forms of the busiest instructions, shared by their handlers and by
// the interpreter loop, which runs them in place without a call. Each works on
// the instruction at `at` and either does the whole of the instruction's work
// (answering true) or changes nothing (answering false), so that the general
// handler can then run from the start.

#include <cstdint>

#include "exec/interpreter.h"
#include "exec/operand.h"
#include "exec/operands.h"
#include "vm/context.h"
#include "vm/value.h"

namespace exec {

// An int or long read straight from an unshared cell.
inline bool quickIntegerCell(const vm::Value* cell, int64_t& out) {
    if (cell == nullptr) {
        return false;
    }
    uint8_t t = cell->typeByte();
    if ((t & vm::FLAG_SHARED) != 0) {
        return false;
    }
    switch (t & vm::TYPE_MASK) {
        case vm::TYPE_INT:
            out = static_cast<int32_t>(static_cast<uint32_t>(cell->payload));
            return true;
        case vm::TYPE_LONG:
            out = static_cast<int64_t>(cell->payload);
            return true;
        default:
            return false;
    }
}

// The compare of an int or long local or register with another or with an int
// immediate, without loading either into a Value; false for every other pair.
inline bool quickCompare(vm::Context* ctx, const uint8_t* at, int32_t& result) {
    int64_t a;
    int64_t b;
    if (!quickIntegerCell(localOrRegisterCellAt(ctx, at, 0), a)) {
        return false;
    }
    if (operandKindAt(at, 1) == OPERAND_INT) {
        b = static_cast<int32_t>(static_cast<uint32_t>(operandValueAt(at, 1)));
    } else if (!quickIntegerCell(localOrRegisterCellAt(ctx, at, 1), b)) {
        return false;
    }
    result = a == b ? 0 : (a > b ? 1 : -1);
    return true;
}

enum class QuickOp : uint8_t { ADD, SUB, MUL };

template <QuickOp Q, typename T>
inline T quickApply(T a, T b) {
    if constexpr (Q == QuickOp::ADD) {
        return a + b;
    } else if constexpr (Q == QuickOp::SUB) {
        return a - b;
    } else {
        return a * b;
    }
}

// An int or long in an unshared cell: with the int immediate, the operands the
// quick path of +, - and * computes on without a temporary Value.
inline bool quickArithmeticCell(const vm::Value* cell, uint8_t& code, uint64_t& payload) {
    if (cell == nullptr) {
        return false;
    }
    uint8_t t = cell->typeByte();
    code = t & vm::TYPE_MASK;
    payload = cell->payload;
    return (t & vm::FLAG_SHARED) == 0 && (code == vm::TYPE_INT || code == vm::TYPE_LONG);
}

inline bool quickArithmeticRight(vm::Context* ctx, const uint8_t* at, uint8_t& code,
                                 uint64_t& payload) {
    if (operandKindAt(at, 1) == OPERAND_INT) {
        code = vm::TYPE_INT;
        payload = static_cast<uint32_t>(operandValueAt(at, 1));
        return true;
    }
    return quickArithmeticCell(localOrRegisterCellAt(ctx, at, 1), code, payload);
}

// +, - and * of ints and longs held by locals, registers or an int immediate,
// with an R0 that has nothing to release: the operator's own result computed
// in place (ints wrap in 32 bits, a long operand makes the sum a long; the
// compound form keeps the left's type and overwrites its low bytes). False
// when the operands need the general path.
template <QuickOp Q, bool COMPOUND>
inline bool quickArithmetic(vm::Context* ctx, const uint8_t* at) {
    vm::Value* left = localOrRegisterCellAt(ctx, at, 0);
    uint8_t lc;
    uint64_t lp;
    uint8_t rc;
    uint64_t rp;
    vm::Value& result = ctx->registers[0];
    uint8_t rt = result.typeByte();
    if (!quickArithmeticCell(left, lc, lp) || !quickArithmeticRight(ctx, at, rc, rp) ||
        (rt & vm::FLAG_SHARED) != 0 || (rt & vm::TYPE_MASK) >= vm::TYPE_STRING) {
        return false;
    }
    bool wide = lc == vm::TYPE_LONG || rc == vm::TYPE_LONG;
    uint64_t bits;
    if (wide) {
        uint64_t a = lc == vm::TYPE_LONG
                         ? lp
                         : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(lp)));
        uint64_t b = rc == vm::TYPE_LONG
                         ? rp
                         : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rp)));
        bits = quickApply<Q, uint64_t>(a, b);
    } else {
        bits = quickApply<Q, uint32_t>(static_cast<uint32_t>(lp), static_cast<uint32_t>(rp));
    }
    uint8_t code = wide ? vm::TYPE_LONG : vm::TYPE_INT;
    if constexpr (COMPOUND) {
        code = lc;
        uint64_t mask = vm::payloadWidthMask(lc);
        bits &= mask;
        left->payload = (left->payload & ~mask) | bits;
    }
    result.length = 0;
    result.payload = bits;
    result.storeTypeByte(code);
    return true;
}

// The plain cells a number can be written into without the general store: an
// unshared cell holding nothing to release (null or a number, no flags).
inline bool holdsPlainNumber(const vm::Value& cell) {
    uint8_t t = cell.typeByte();
    return (t & 0xf0) == 0 && (t & vm::TYPE_MASK) < vm::TYPE_STRING;
}

// Writes a number into a cell that holds nothing to release.
inline void storePlainNumber(vm::Value& cell, uint8_t code, uint64_t bits) {
    cell.payload = bits;
    cell.length = 0;
    cell.storeTypeByte(code);
}

// An int or long from an int immediate or an unshared local or register, into a
// local (converted to the local's int or long, or taking the source's type when
// the local is null) or a register (as it is), and into R0, when each written
// cell holds a plain number or nothing: the stores of the general path without
// its temporary. False when the operands need the general path.
inline bool quickAssign(vm::Context* ctx, const uint8_t* at) {
    uint8_t code;
    uint64_t bits;
    if (operandKindAt(at, 1) == OPERAND_INT) {
        code = vm::TYPE_INT;
        bits = static_cast<uint32_t>(operandValueAt(at, 1));
    } else {
        vm::Value* source = localOrRegisterCellAt(ctx, at, 1);
        if (source == nullptr) {
            return false;
        }
        uint8_t t = source->typeByte();
        if (t != vm::TYPE_INT && t != vm::TYPE_LONG) {
            return false;
        }
        code = t;
        bits = source->payload & vm::payloadWidthMask(t);
    }
    vm::Value* target = localOrRegisterCellAt(ctx, at, 0);
    vm::Value& r0 = ctx->registers[0];
    if (target == nullptr || !holdsPlainNumber(r0)) {
        return false;
    }
    if (operandKindAt(at, 0) == OPERAND_LOCAL) {
        if (!storeIntegerIntoLocal(*target, code, bits)) {
            return false;
        }
    } else if (holdsPlainNumber(*target)) {
        storePlainNumber(*target, code, bits);
    } else {
        return false;
    }
    storePlainNumber(r0, code, bits);
    return true;
}

}  // namespace exec
