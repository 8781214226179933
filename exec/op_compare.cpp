// The compare instruction and the two NOT instructions: opcodes 66, 71 and 75.
//
// The compare instruction leaves a three-way result in the Context for the
// conditional jumps: 0 equal; 1 greater, or simply different for bools,
// Strings and objects; -1 less, unordered, or a null left side against a
// non-null right side. Strings and objects compare by identity. A number
// against a bool, String, type marker or object, a String or object against
// another non-null type, and a type-marker left side leave the previous result.

#include <bit>

#include "exec/comparetables.h"
#include "exec/fastpaths.h"
#include "exec/handlers.h"
#include "exec/interpreter.h"
#include "exec/operands.h"

namespace exec {

namespace {

bool isNumericType(uint8_t code) {
    return code >= vm::TYPE_BYTE && code <= vm::TYPE_DOUBLE;
}

// A numeric immediate read straight from operand i with its kind's width and
// signedness; false when the operand is no numeric immediate.
bool numericImmediate(const vm::Context* ctx, uint32_t i, NumericOperand& out) {
    uint64_t raw = operandValueRaw(ctx, i);
    switch (operandKind(ctx, i)) {
        case OPERAND_INT:
            out = numberFromPayload(vm::TYPE_INT, raw);
            return true;
        case OPERAND_LONG:
            out = numberFromPayload(vm::TYPE_LONG, raw);
            return true;
        case OPERAND_DOUBLE:
            out = numberFromPayload(vm::TYPE_DOUBLE, raw);
            return true;
        case OPERAND_BYTE:
            out = numberFromPayload(vm::TYPE_BYTE, raw);
            return true;
        case OPERAND_CHAR:
            out = numberFromPayload(vm::TYPE_CHAR, raw);
            return true;
        case OPERAND_SHORT:
            out = numberFromPayload(vm::TYPE_SHORT, raw);
            return true;
        default:
            return false;
    }
}

// The compare result for the loaded left side, or false when it stays unwritten.
bool threeWay(vm::Context* ctx, const vm::Value& left, vm::Value& right, int32_t& result) {
    uint8_t leftType = left.typeCode();
    if (isNumericType(leftType)) {
        NumericOperand a = numberFromPayload(leftType, left.payload);
        NumericOperand b;
        if (numericImmediate(ctx, 1, b)) {
            result = compareNumbers(a, b);
            return true;
        }
        loadOperand(ctx, 1, right);
        uint8_t rightType = right.typeCode();
        if (isNumericType(rightType)) {
            result = compareNumbers(a, numberFromPayload(rightType, right.payload));
            return true;
        }
        if (rightType == vm::TYPE_NULL) {
            result = 1;
            return true;
        }
        return false;
    }
    if (leftType == vm::TYPE_BOOL) {
        bool a = (left.payload & 0xff) != 0;
        bool b = false;
        if (operandKind(ctx, 1) == OPERAND_BOOL) {
            b = (operandValueRaw(ctx, 1) & 0xff) != 0;
        } else {
            loadOperand(ctx, 1, right);
            if (!right.getBool(b)) {
                result = 1;
                return true;
            }
        }
        result = a == b ? 0 : 1;
        return true;
    }
    if (leftType == vm::TYPE_MARKER) {
        return false;
    }
    loadOperand(ctx, 1, right);
    uint8_t rightType = right.typeCode();
    if (leftType == vm::TYPE_NULL) {
        result = rightType == vm::TYPE_NULL ? 0 : -1;
        return true;
    }
    // A String or an object: equal only to the same text storage or object.
    if (rightType == vm::TYPE_NULL) {
        result = 1;
        return true;
    }
    if (rightType != leftType) {
        return false;
    }
    result = left.payload == right.payload ? 0 : 1;
    return true;
}

}  // namespace

int32_t op_compare(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_compare));
    int32_t quick;
    if (quickCompare(ctx, currentInstructionAddress(ctx), quick)) {
        ctx->compareResult = quick;
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    vm::Value left;
    vm::Value right;
    loadOperand(ctx, 0, left);
    int32_t result = 0;
    if (threeWay(ctx, left, right, result)) {
        ctx->compareResult = result;
    }
    left.clear();
    right.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_bitNot(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_bitNot));
    vm::Value operand;
    loadOperand(ctx, 0, operand);
    uint8_t type = operand.typeCode();
    switch (type) {
        case vm::TYPE_BYTE:
        case vm::TYPE_CHAR:
        case vm::TYPE_SHORT:
        case vm::TYPE_INT: {
            int64_t widened = numberFromPayload(type, operand.payload).integer;
            ctx->registers[0].setInt(static_cast<int32_t>(~static_cast<uint32_t>(widened)));
            break;
        }
        case vm::TYPE_LONG:
            ctx->registers[0].setLong(static_cast<int64_t>(~operand.payload));
            break;
        case vm::TYPE_OBJECT:
            // An object reads as the long 0; its complement is -1.
            ctx->registers[0].setLong(-1);
            break;
        default:
            break;
    }
    operand.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_logicalNot(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_logicalNot));
    vm::Value operand;
    loadOperand(ctx, 0, operand);
    bool value = false;
    operand.getBool(value);
    ctx->registers[0].setBool(!value);
    operand.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

}  // namespace exec
