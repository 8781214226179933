#pragma once
// The rounds of a counted loop (opcode 105). The loop runs with the nesting
// depth raised; each round of its body is a run that ends with the BlockCode
// the body reaches (or 161 when an exception travels outward). CountedLoop
// holds what the rounds share, so that the interpreter can run the rounds in
// one loop of its own as well as through nested runs.

#include <cstdint>

#include "exec/comparetables.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"
#include "exec/operand.h"
#include "exec/operands.h"
#include "vm/context.h"
#include "vm/value.h"

namespace exec {

class CountedLoop {
public:
    // Reads the loop instruction at pc and moves pc past it.
    void begin(vm::Context* ctx) {
        setPendingLength(ctx, instructionLength(OP_countedLoop));
        variable_ = operandAddress(ctx, LOOP_VARIABLE);
        loadOperand(ctx, LOOP_LIMIT, limit_);
        uint64_t relation = operandValueRaw(ctx, LOOP_RELATION);
        counter_ = operandAddress(ctx, LOOP_COUNTER);
        up_ = operandValueRaw(ctx, LOOP_DIRECTION) == LOOP_COUNT_UP;
        auto exitDisplacement = static_cast<int64_t>(operandValueRaw(ctx, LOOP_EXIT));
        auto returnDisplacement = static_cast<int64_t>(operandValueRaw(ctx, LOOP_RETURN_TO));
        variableIsLocal_ = operandKind(ctx, LOOP_VARIABLE) == OPERAND_LOCAL;
        counterIsLocal_ = operandKind(ctx, LOOP_COUNTER) == OPERAND_LOCAL;
        variableSlot_ = operandValueRaw(ctx, LOOP_VARIABLE);
        counterSlot_ = operandValueRaw(ctx, LOOP_COUNTER);
        advancePc(ctx);
        // Without a loop variable no table entry applies and the condition is false.
        if (variable_ == nullptr) {
            variable_ = &missing_;
        }
        body_ = ctx->pc;
        exitTarget_ = body_ + static_cast<uint64_t>(exitDisplacement);
        returnTarget_ = body_ + static_cast<uint64_t>(returnDisplacement);
        compare_ = typedCompareFor(variable_->typeCode(), limit_.typeCode(), relation);
        // The common loop, an int counted up to an int limit, compares without a
        // call; the table's entry reads both payloads as ints too.
        intBelow_ = variable_->typeCode() == vm::TYPE_INT && limit_.typeCode() == vm::TYPE_INT &&
                    relation == 2;
        limitInt_ = static_cast<int32_t>(static_cast<uint32_t>(limit_.payload));
    }

    // True with pc at the body when the condition holds; otherwise pc goes to
    // the exit target.
    bool startRound(vm::Context* ctx) {
        bool more =
            intBelow_ ? static_cast<int32_t>(static_cast<uint32_t>(variable_->payload)) < limitInt_
                      : compare_(*variable_, limit_);
        if (!more) {
            ctx->pc = exitTarget_;
            return false;
        }
        ctx->pc = body_;
        ctx->pendingLength = 0;
        return true;
    }

    enum class After : uint8_t { NEXT_ROUND, DONE, RETHROWN };

    // What follows the round that ended with the result.
    After endRound(vm::Context* ctx, int32_t result) {
        if (result == BLOCK_BREAK) {
            ctx->pc = exitTarget_;
            return After::DONE;
        }
        if (result == BLOCK_RETURN) {
            ctx->pc = returnTarget_;
            return After::DONE;
        }
        if (result == BLOCK_RETHROW) {
            return After::RETHROWN;
        }
        // The body may have grown the locals stack and moved the frame's cells,
        // so local operands are fetched again after every round.
        if (counterIsLocal_) {
            counter_ = localCell(ctx, counterSlot_);
        }
        if (variableIsLocal_) {
            variable_ = counterIsLocal_ && static_cast<uint32_t>(variableSlot_) ==
                                               static_cast<uint32_t>(counterSlot_)
                            ? counter_
                            : localCell(ctx, variableSlot_);
            if (variable_ == nullptr) {
                ctx->pc = exitTarget_;
                return After::DONE;
            }
        }
        if (counter_ != nullptr) {
            stepCounter(counter_, up_);
        }
        return After::NEXT_ROUND;
    }

    // The end of the loop; after a rethrow pc and the pending length stay as the
    // exception left them.
    void finish(vm::Context* ctx, After how) {
        if (how != After::RETHROWN) {
            ctx->pendingLength = 0;
        }
        limit_.clear();
    }

private:
    // Steps an integer counter within its own width so that the payload keeps
    // its unused high bytes clear; other types step the whole payload.
    static void stepCounter(vm::Value* counter, bool up) {
        uint64_t next = up ? counter->payload + 1 : counter->payload - 1;
        switch (counter->typeCode()) {
            case vm::TYPE_BYTE:
                next &= 0xff;
                break;
            case vm::TYPE_CHAR:
            case vm::TYPE_SHORT:
                next &= 0xffff;
                break;
            case vm::TYPE_INT:
                next &= 0xffffffff;
                break;
            default:
                break;
        }
        counter->payload = next;
    }

    // The local slot a kind-7 operand value names in the current frame (its low
    // 32 bits, as operand access reads it), or null past the frame's end.
    static vm::Value* localCell(vm::Context* ctx, uint64_t value) {
        vm::Closesure* stack = ctx->localsStack;
        auto index = static_cast<uint32_t>(value);
        if (stack == nullptr || static_cast<int32_t>(index) < 0 || index >= stack->frameSize()) {
            return nullptr;
        }
        return stack->localAt(index);
    }

    vm::Value* variable_ = nullptr;
    vm::Value* counter_ = nullptr;
    vm::Value limit_;
    vm::Value missing_;
    TypedCompare compare_ = nullptr;
    uint64_t body_ = 0;
    uint64_t exitTarget_ = 0;
    uint64_t returnTarget_ = 0;
    uint64_t variableSlot_ = 0;
    uint64_t counterSlot_ = 0;
    int32_t limitInt_ = 0;
    bool up_ = false;
    bool variableIsLocal_ = false;
    bool counterIsLocal_ = false;
    bool intBelow_ = false;
};

// Opcode 105 around its rounds: the whole loop runs one nesting depth further
// in, and a thread without room on its stack for that raises a stack overflow
// instead. `rounds` runs the loop from the instruction at pc; both the handler
// and the interpreter's in-place loop start it here.
template <typename Rounds>
int32_t runCountedLoopNested(vm::Context* ctx, Rounds rounds) {
    if (nativeStackExhausted()) {
        setPendingLength(ctx, instructionLength(OP_countedLoop));
        throwStackOverflow(ctx);
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    enterNested(ctx);
    rounds();
    leaveNested(ctx);
    return dispatchPending(ctx) == 1 ? static_cast<int32_t>(BLOCK_RETHROW) : RUN_CONTINUE;
}

}  // namespace exec
