// Instance-variable increments, assignments and compound assignments: opcodes
// 138 to 152.
//
// Operand 0 is the object (none raises /NullPointerException and nothing else
// happens), the low 32 bits of operands 1 and 2 the level and index of the
// instance variable, and operand 3 the right-hand side. Opcodes 138 to 148 leave
// the work to the object's member operations, which change the cell in its own
// type and write R0. Opcodes 149 to 152 work on the cell's payload directly.

#include <cstdint>

#include "exec/exceptions.h"
#include "exec/handlers.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"
#include "exec/objectoperand.h"
#include "exec/operands.h"
#include "vm/cellaccess.h"
#include "vm/convert.h"
#include "vm/object.h"

namespace exec {

namespace {

int32_t level(vm::Context* ctx) {
    return operandInt(ctx, 1);
}
int64_t index(vm::Context* ctx) {
    return operandInt(ctx, 2);
}

int32_t finish(vm::Context* ctx, vm::Value& holder) {
    holder.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

// ++x, --x, x++, x--.
template <uint32_t OPCODE, void (vm::Object::*OP)(int32_t, int64_t, vm::Value*)>
int32_t stepHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value holder;
    if (vm::Object* object = objectOperand(ctx, 0, holder)) {
        (object->*OP)(level(ctx), index(ctx), &ctx->registers[0]);
    }
    return finish(ctx, holder);
}

// Assignment and +=, -=, *=: operand 3 loaded as a Value.
template <uint32_t OPCODE, void (vm::Object::*OP)(int32_t, int64_t, vm::Value*, vm::Value*)>
int32_t valueHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value holder;
    if (vm::Object* object = objectOperand(ctx, 0, holder)) {
        vm::Value operand;
        loadOperand(ctx, 3, operand);
        (object->*OP)(level(ctx), index(ctx), &operand, &ctx->registers[0]);
        operand.clear();
    }
    return finish(ctx, holder);
}

// <<= and >>=: the count is operand 3 as an int.
template <uint32_t OPCODE, void (vm::Object::*OP)(int32_t, int64_t, int32_t, vm::Value*)>
int32_t shiftHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value holder;
    if (vm::Object* object = objectOperand(ctx, 0, holder)) {
        (object->*OP)(level(ctx), index(ctx), readOperandInt(ctx, 3), &ctx->registers[0]);
    }
    return finish(ctx, holder);
}

enum class PayloadOp : uint8_t { REM, AND, OR, XOR };

// The 64-bit number a loaded operand stands for: an integer widened by its own
// signedness (so an int immediate -1 is -1), any other type its raw payload.
int64_t signedPayload(const vm::Value& value) {
    uint8_t code = value.typeCode();
    if ((code >= vm::TYPE_BYTE && code <= vm::TYPE_LONG) || code == vm::TYPE_BOOL) {
        return vm::widenInteger(code, value.payload);
    }
    return static_cast<int64_t>(value.payload);
}

// %=, &=, |=, ^= on the instance variable's payload as a signed 64-bit number,
// its type byte unchanged. The cell keeps the low bits of its own width, so a
// narrow cell's payload stays clear above them; R0 gets the whole outcome as a
// long; a bool cell keeps holding 0 or 1. Only number and bool cells are
// changed: a String or object payload is an address that must not be rewritten.
template <uint32_t OPCODE, PayloadOp OP>
int32_t payloadHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value holder;
    vm::Object* object = objectOperand(ctx, 0, holder);
    vm::Value* cell = object != nullptr ? object->fieldCell(level(ctx), index(ctx)) : nullptr;
    if (cell == nullptr) {
        return finish(ctx, holder);
    }
    vm::Value operand;
    loadOperand(ctx, 3, operand);
    int64_t right = signedPayload(operand);
    operand.clear();
    if (OP == PayloadOp::REM && right == 0) {
        throwDivByZero(ctx);
        return finish(ctx, holder);
    }
    bool changed = false;
    int64_t outcome = 0;
    {
        vm::CellWrite write(*cell);
        uint8_t code = cell->typeCode();
        if (code >= vm::TYPE_BYTE && code <= vm::TYPE_BOOL) {
            int64_t left = code == vm::TYPE_DOUBLE ? static_cast<int64_t>(cell->payload)
                                                   : vm::widenInteger(code, cell->payload);
            switch (OP) {
                case PayloadOp::REM:
                    // The most negative number % -1 is 0; the processor would trap.
                    outcome = right == -1 ? 0 : left % right;
                    break;
                case PayloadOp::AND:
                    outcome = left & right;
                    break;
                case PayloadOp::OR:
                    outcome = left | right;
                    break;
                case PayloadOp::XOR:
                    outcome = left ^ right;
                    break;
            }
            cell->payload = code == vm::TYPE_BOOL
                                ? uint64_t{outcome != 0}
                                : static_cast<uint64_t>(outcome) & vm::payloadWidthMask(code);
            changed = true;
        }
    }
    if (changed) {
        ctx->registers[0].setLong(outcome);
    }
    return finish(ctx, holder);
}

}  // namespace

using vm::Object;

int32_t op_fieldPreIncrement(vm::Context* ctx) {
    return stepHandler<OP_fieldPreIncrement, &Object::fieldPreIncrement>(ctx);
}

int32_t op_fieldPreDecrement(vm::Context* ctx) {
    return stepHandler<OP_fieldPreDecrement, &Object::fieldPreDecrement>(ctx);
}

int32_t op_fieldPostIncrement(vm::Context* ctx) {
    return stepHandler<OP_fieldPostIncrement, &Object::fieldPostIncrement>(ctx);
}

int32_t op_fieldPostDecrement(vm::Context* ctx) {
    return stepHandler<OP_fieldPostDecrement, &Object::fieldPostDecrement>(ctx);
}

int32_t op_fieldAssign(vm::Context* ctx) {
    return valueHandler<OP_fieldAssign, &Object::fieldAssign>(ctx);
}

int32_t op_fieldShlAssign(vm::Context* ctx) {
    return shiftHandler<OP_fieldShlAssign, &Object::fieldShlAssign>(ctx);
}

int32_t op_fieldShrAssign(vm::Context* ctx) {
    return shiftHandler<OP_fieldShrAssign, &Object::fieldShrAssign>(ctx);
}

int32_t op_fieldAddAssign(vm::Context* ctx) {
    return valueHandler<OP_fieldAddAssign, &Object::fieldAddAssign>(ctx);
}

int32_t op_fieldSubAssign(vm::Context* ctx) {
    return valueHandler<OP_fieldSubAssign, &Object::fieldSubAssign>(ctx);
}

int32_t op_fieldMulAssign(vm::Context* ctx) {
    return valueHandler<OP_fieldMulAssign, &Object::fieldMulAssign>(ctx);
}

// /= also receives the Context, which a zero divisor raises on.
int32_t op_fieldDivAssign(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_fieldDivAssign));
    vm::Value holder;
    if (Object* object = objectOperand(ctx, 0, holder)) {
        vm::Value operand;
        loadOperand(ctx, 3, operand);
        object->fieldDivAssign(ctx, level(ctx), index(ctx), &operand, &ctx->registers[0]);
        operand.clear();
    }
    return finish(ctx, holder);
}

int32_t op_fieldRemAssign(vm::Context* ctx) {
    return payloadHandler<OP_fieldRemAssign, PayloadOp::REM>(ctx);
}

int32_t op_fieldAndAssign(vm::Context* ctx) {
    return payloadHandler<OP_fieldAndAssign, PayloadOp::AND>(ctx);
}

int32_t op_fieldOrAssign(vm::Context* ctx) {
    return payloadHandler<OP_fieldOrAssign, PayloadOp::OR>(ctx);
}

int32_t op_fieldXorAssign(vm::Context* ctx) {
    return payloadHandler<OP_fieldXorAssign, PayloadOp::XOR>(ctx);
}

}  // namespace exec
