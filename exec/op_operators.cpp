// The operator, compound-assignment, increment and typed-assignment
// instructions: opcodes 60 to 65, 68 to 70, 72, 101 to 104 and 107 to 122.
//
// Each handler finds its left operand, reads the right one and leaves the work
// to the Value operator, which snapshots its operands, stores a compound
// result into the left cell under that cell's write lock, and writes R0 (or
// raises /DivByZeroException) only after every operand lock is released. A
// left operand that is an immediate the operator accepts is loaded into a
// temporary Value, which then stands in for the cell; any other left operand
// makes the instruction do nothing, so R0 keeps its value.

#include "exec/fastpaths.h"
#include "exec/handlers.h"
#include "exec/interpreter.h"
#include "exec/operand.h"
#include "exec/operands.h"
#include "vm/value.h"

namespace exec {

namespace {

// The left operand kinds that name a cell the operators work on in place.
bool isOperatorCell(uint8_t kind) {
    return kind == OPERAND_LOCAL || kind == OPERAND_CAPTURED || kind == OPERAND_MEMBER ||
           kind == OPERAND_DISPLACEMENT || kind == OPERAND_REGISTER;
}

// Immediates an integer operator (shift, remainder, bitwise, increment)
// accepts as its left operand: int, long, byte, char and short.
bool isIntegerImmediate(uint8_t kind) {
    return kind == OPERAND_INT || kind == OPERAND_LONG || kind == OPERAND_BYTE ||
           kind == OPERAND_CHAR || kind == OPERAND_SHORT;
}

// Immediates the arithmetic operators accept: the integers and double.
bool isNumberImmediate(uint8_t kind) {
    return isIntegerImmediate(kind) || kind == OPERAND_DOUBLE;
}

enum class LeftImmediates : uint8_t { NONE, INTEGER, NUMBER };

// The left operand of the current instruction: its cell, or the temporary
// loaded with an accepted immediate; null when the instruction has nothing to
// work on (a kind outside the operator's domain, a missing cell).
vm::Value* leftOperand(vm::Context* ctx, LeftImmediates immediates, vm::Value& temporary) {
    uint8_t kind = operandKind(ctx, 0);
    if (isOperatorCell(kind)) {
        return operandAddress(ctx, 0);
    }
    bool accepted = (immediates == LeftImmediates::INTEGER && isIntegerImmediate(kind)) ||
                    (immediates == LeftImmediates::NUMBER && isNumberImmediate(kind));
    if (!accepted) {
        return nullptr;
    }
    loadOperand(ctx, 0, temporary);
    return &temporary;
}

// The immediates a form accepts: plain forms some, compound forms none.
constexpr LeftImmediates integerForm(bool compound) {
    return compound ? LeftImmediates::NONE : LeftImmediates::INTEGER;
}
constexpr LeftImmediates numberForm(bool compound) {
    return compound ? LeftImmediates::NONE : LeftImmediates::NUMBER;
}

// Every handler here ends the same way: the temporary is cleared and pc moves
// past the instruction (or stays where a catch handler put it).
int32_t finish(vm::Context* ctx, vm::Value& temporary) {
    temporary.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

// Shifts: the right operand is the count as an int.
template <uint32_t OPCODE, bool COMPOUND, void (vm::Value::*OP)(int32_t, vm::Value&)>
int32_t shiftHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value temporary;
    if (vm::Value* left = leftOperand(ctx, integerForm(COMPOUND), temporary)) {
        (left->*OP)(readOperandInt(ctx, 1), ctx->registers[0]);
    }
    return finish(ctx, temporary);
}

// Bitwise operators: the right operand as a long.
template <uint32_t OPCODE, bool COMPOUND, void (vm::Value::*OP)(int64_t, vm::Value&)>
int32_t bitwiseHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value temporary;
    if (vm::Value* left = leftOperand(ctx, integerForm(COMPOUND), temporary)) {
        (left->*OP)(readOperandLong(ctx, 1), ctx->registers[0]);
    }
    return finish(ctx, temporary);
}

// Remainder: the divisor as a long. An immediate left operand is widened to a
// long in the temporary, so a zero divisor and the most negative long % -1
// behave exactly as for a cell.
template <uint32_t OPCODE, bool COMPOUND, void (vm::Value::*OP)(vm::Context*, int64_t, vm::Value&)>
int32_t remainderHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value temporary;
    if (vm::Value* left = leftOperand(ctx, integerForm(COMPOUND), temporary)) {
        (left->*OP)(ctx, readOperandLong(ctx, 1), ctx->registers[0]);
    }
    return finish(ctx, temporary);
}

// +, -, *: the right operand is loaded as a Value.
template <uint32_t OPCODE, bool COMPOUND, void (vm::Value::*OP)(vm::Value&, vm::Value&), QuickOp Q>
int32_t arithmeticHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    if (quickArithmetic<Q, COMPOUND>(ctx, currentInstructionAddress(ctx))) {
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    vm::Value temporary;
    if (vm::Value* left = leftOperand(ctx, numberForm(COMPOUND), temporary)) {
        vm::Value right;
        loadOperand(ctx, 1, right);
        (left->*OP)(right, ctx->registers[0]);
        right.clear();
    }
    return finish(ctx, temporary);
}

// /: as the other arithmetic operators, with the Context for the raise.
template <uint32_t OPCODE, bool COMPOUND,
          void (vm::Value::*OP)(vm::Context*, vm::Value&, vm::Value&)>
int32_t divisionHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value temporary;
    if (vm::Value* left = leftOperand(ctx, numberForm(COMPOUND), temporary)) {
        vm::Value right;
        loadOperand(ctx, 1, right);
        (left->*OP)(ctx, right, ctx->registers[0]);
        right.clear();
    }
    return finish(ctx, temporary);
}

// ++ and --: a cell changes in place; an integer immediate changes only its
// temporary, so R0 receives the immediate's value or the value one step on,
// in the immediate's own type.
template <uint32_t OPCODE, void (vm::Value::*OP)(vm::Value&)>
int32_t incrementHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value temporary;
    if (vm::Value* operand = leftOperand(ctx, LeftImmediates::INTEGER, temporary)) {
        (operand->*OP)(ctx->registers[0]);
    }
    return finish(ctx, temporary);
}

// Converts the Value in place to one numeric type; a Value that holds no
// number or bool becomes 0 of that type.
template <typename T, bool (vm::Value::*GET)(T&), void (vm::Value::*SET)(T)>
void convertTo(vm::Value& value) {
    T number{};
    (value.*GET)(number);
    (value.*SET)(number);
}

// Typed assignment: the source converted to the opcode's type, then stored as
// the plain assignment stores; R0 is left alone.
template <uint32_t OPCODE, void (*CONVERT)(vm::Value&)>
int32_t typedAssignHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value value;
    loadOperand(ctx, 1, value);
    CONVERT(value);
    assignToOperand(ctx, value);
    return finish(ctx, value);
}

}  // namespace

using vm::Value;

int32_t op_shl(vm::Context* ctx) {
    return shiftHandler<OP_shl, false, &Value::shl>(ctx);
}
int32_t op_shr(vm::Context* ctx) {
    return shiftHandler<OP_shr, false, &Value::shr>(ctx);
}
int32_t op_shlAssign(vm::Context* ctx) {
    return shiftHandler<OP_shlAssign, true, &Value::shlAssign>(ctx);
}
int32_t op_shrAssign(vm::Context* ctx) {
    return shiftHandler<OP_shrAssign, true, &Value::shrAssign>(ctx);
}

int32_t op_rem(vm::Context* ctx) {
    return remainderHandler<OP_rem, false, &Value::rem>(ctx);
}
int32_t op_remAssign(vm::Context* ctx) {
    return remainderHandler<OP_remAssign, true, &Value::remAssign>(ctx);
}

int32_t op_bitAnd(vm::Context* ctx) {
    return bitwiseHandler<OP_bitAnd, false, &Value::bitAnd>(ctx);
}
int32_t op_bitOr(vm::Context* ctx) {
    return bitwiseHandler<OP_bitOr, false, &Value::bitOr>(ctx);
}
int32_t op_bitXor(vm::Context* ctx) {
    return bitwiseHandler<OP_bitXor, false, &Value::bitXor>(ctx);
}
int32_t op_bitAndAssign(vm::Context* ctx) {
    return bitwiseHandler<OP_bitAndAssign, true, &Value::bitAndAssign>(ctx);
}
int32_t op_bitOrAssign(vm::Context* ctx) {
    return bitwiseHandler<OP_bitOrAssign, true, &Value::bitOrAssign>(ctx);
}
int32_t op_bitXorAssign(vm::Context* ctx) {
    return bitwiseHandler<OP_bitXorAssign, true, &Value::bitXorAssign>(ctx);
}

int32_t op_add(vm::Context* ctx) {
    return arithmeticHandler<OP_add, false, &Value::add, QuickOp::ADD>(ctx);
}
int32_t op_sub(vm::Context* ctx) {
    return arithmeticHandler<OP_sub, false, &Value::sub, QuickOp::SUB>(ctx);
}
int32_t op_mul(vm::Context* ctx) {
    return arithmeticHandler<OP_mul, false, &Value::mul, QuickOp::MUL>(ctx);
}
int32_t op_div(vm::Context* ctx) {
    return divisionHandler<OP_div, false, &Value::div>(ctx);
}
int32_t op_addAssign(vm::Context* ctx) {
    return arithmeticHandler<OP_addAssign, true, &Value::addAssign, QuickOp::ADD>(ctx);
}
int32_t op_subAssign(vm::Context* ctx) {
    return arithmeticHandler<OP_subAssign, true, &Value::subAssign, QuickOp::SUB>(ctx);
}
int32_t op_mulAssign(vm::Context* ctx) {
    return arithmeticHandler<OP_mulAssign, true, &Value::mulAssign, QuickOp::MUL>(ctx);
}
int32_t op_divAssign(vm::Context* ctx) {
    return divisionHandler<OP_divAssign, true, &Value::divAssign>(ctx);
}

int32_t op_preIncrement(vm::Context* ctx) {
    return incrementHandler<OP_preIncrement, &Value::preIncrement>(ctx);
}
int32_t op_preDecrement(vm::Context* ctx) {
    return incrementHandler<OP_preDecrement, &Value::preDecrement>(ctx);
}
int32_t op_postIncrement(vm::Context* ctx) {
    return incrementHandler<OP_postIncrement, &Value::postIncrement>(ctx);
}
int32_t op_postDecrement(vm::Context* ctx) {
    return incrementHandler<OP_postDecrement, &Value::postDecrement>(ctx);
}

int32_t op_assignDouble(vm::Context* ctx) {
    return typedAssignHandler<OP_assignDouble,
                              convertTo<double, &Value::getDouble, &Value::setDouble>>(ctx);
}
int32_t op_assignInt(vm::Context* ctx) {
    return typedAssignHandler<OP_assignInt, convertTo<int32_t, &Value::getInt, &Value::setInt>>(
        ctx);
}
int32_t op_assignLong(vm::Context* ctx) {
    return typedAssignHandler<OP_assignLong, convertTo<int64_t, &Value::getLong, &Value::setLong>>(
        ctx);
}
int32_t op_assignChar(vm::Context* ctx) {
    return typedAssignHandler<OP_assignChar, convertTo<uint16_t, &Value::getChar, &Value::setChar>>(
        ctx);
}
int32_t op_assignByte(vm::Context* ctx) {
    return typedAssignHandler<OP_assignByte, convertTo<uint8_t, &Value::getByte, &Value::setByte>>(
        ctx);
}
int32_t op_assignShort(vm::Context* ctx) {
    return typedAssignHandler<OP_assignShort,
                              convertTo<int16_t, &Value::getShort, &Value::setShort>>(ctx);
}

}  // namespace exec
