// Jumps, the table switch and the counted loop: opcodes 76, 78, 81 to 93 and
// 105. Every target is measured from the end of the instruction; a taken jump
// sets pc itself, a jump not taken advances.

#include <cstring>

#include "exec/comparetables.h"
#include "exec/countedloop.h"
#include "exec/exceptions.h"
#include "exec/handlers.h"
#include "exec/interpreter.h"
#include "exec/operands.h"
#include "exec/verify.h"

namespace exec {

namespace {

// Conditions on the compare result, in the order of opcodes 81 to 86.
enum class Condition { Less, Greater, NotNegative, NotPositive, Zero, NotZero };

template <Condition C>
bool holds(int32_t r) {
    switch (C) {
        case Condition::Less:
            return r == -1;
        case Condition::Greater:
            return r == 1;
        case Condition::NotNegative:
            return r >= 0;
        case Condition::NotPositive:
            return r <= 0;
        case Condition::Zero:
            return r == 0;
        default:
            return r != 0;
    }
}

// pc := end of the current instruction + displacement, with nothing pending.
int32_t jumpBy(vm::Context* ctx, int64_t displacement) {
    ctx->pc = instructionEnd(ctx) + static_cast<uint64_t>(displacement);
    ctx->pendingLength = 0;
    return RUN_CONTINUE;
}

// The displacement held in the cell operand 0 names; 0 without a cell.
int64_t indirectDisplacement(vm::Context* ctx) {
    vm::Value* cell = operandAddress(ctx, 0);
    return cell != nullptr ? static_cast<int64_t>(cell->payload) : 0;
}

// The case key of entry i of the switch at pc.
int64_t caseKey(const uint8_t* entries, uint64_t i) {
    int64_t key;
    std::memcpy(&key, entries + i * SWITCH_CASE_SIZE + SWITCH_CASE_KEY, sizeof key);
    return key;
}

// The loop itself, run with the nesting depth raised; each round of the body is
// one nested run. Leaves pc at the exit or return target, or where the nested
// run left it after an exception.
void countedLoop(vm::Context* ctx) {
    CountedLoop loop;
    loop.begin(ctx);
    CountedLoop::After how = CountedLoop::After::DONE;
    while (loop.startRound(ctx)) {
        how = loop.endRound(ctx, interpret(ctx));
        if (how != CountedLoop::After::NEXT_ROUND) {
            break;
        }
    }
    loop.finish(ctx, how);
}

}  // namespace

int32_t op_jump(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_jump));
    return jumpBy(ctx, static_cast<int64_t>(operandValueRaw(ctx, 0)));
}

template <Condition C>
int32_t op_jumpIf(vm::Context* ctx) {
    setPendingLength(ctx, 16);
    if (holds<C>(ctx->compareResult)) {
        return jumpBy(ctx, static_cast<int64_t>(operandValueRaw(ctx, 0)));
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

namespace {

// A jump by a displacement held in data: the target must be an instruction
// start; any other raises as a call through a register without an address does,
// and the instruction advances.
int32_t jumpIndirectBy(vm::Context* ctx, int64_t displacement) {
    // Computed as a number: a displacement from data may point anywhere, and
    // only a checked target becomes an address.
    uintptr_t target = reinterpret_cast<uintptr_t>(ctx->codeBase) + instructionEnd(ctx) +
                       static_cast<uint64_t>(displacement);
    if (!isRunnableTarget(ctx, reinterpret_cast<const uint8_t*>(target))) {
        throwNullPointer(ctx);
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    return jumpBy(ctx, displacement);
}

}  // namespace

int32_t op_jumpIndirect(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_jumpIndirect));
    return jumpIndirectBy(ctx, indirectDisplacement(ctx));
}

template <Condition C>
int32_t op_jumpIndirectIf(vm::Context* ctx) {
    setPendingLength(ctx, 16);
    if (holds<C>(ctx->compareResult)) {
        return jumpIndirectBy(ctx, indirectDisplacement(ctx));
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_jumpIfLess(vm::Context* ctx) {
    return op_jumpIf<Condition::Less>(ctx);
}
int32_t op_jumpIfGreater(vm::Context* ctx) {
    return op_jumpIf<Condition::Greater>(ctx);
}
int32_t op_jumpIfGreaterEqual(vm::Context* ctx) {
    return op_jumpIf<Condition::NotNegative>(ctx);
}
int32_t op_jumpIfLessEqual(vm::Context* ctx) {
    return op_jumpIf<Condition::NotPositive>(ctx);
}
int32_t op_jumpIfEqual(vm::Context* ctx) {
    return op_jumpIf<Condition::Zero>(ctx);
}
int32_t op_jumpIfNotEqual(vm::Context* ctx) {
    return op_jumpIf<Condition::NotZero>(ctx);
}
int32_t op_jumpIndirectIfLess(vm::Context* ctx) {
    return op_jumpIndirectIf<Condition::Less>(ctx);
}
int32_t op_jumpIndirectIfGreater(vm::Context* ctx) {
    return op_jumpIndirectIf<Condition::Greater>(ctx);
}
int32_t op_jumpIndirectIfGreaterEqual(vm::Context* ctx) {
    return op_jumpIndirectIf<Condition::NotNegative>(ctx);
}
int32_t op_jumpIndirectIfLessEqual(vm::Context* ctx) {
    return op_jumpIndirectIf<Condition::NotPositive>(ctx);
}
int32_t op_jumpIndirectIfEqual(vm::Context* ctx) {
    return op_jumpIndirectIf<Condition::Zero>(ctx);
}
int32_t op_jumpIndirectIfNotEqual(vm::Context* ctx) {
    return op_jumpIndirectIf<Condition::NotZero>(ctx);
}

int32_t op_switchTable(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_switchTable));
    vm::Value operand;
    loadOperand(ctx, 0, operand);
    int64_t v = 0;
    operand.getLong(v);
    operand.clear();
    uint64_t n = static_cast<uint32_t>(operandValueRaw(ctx, 1));
    const uint8_t* entries = codeAddressAfter(ctx, 0);
    int64_t lo = 0;
    int64_t hi = static_cast<int64_t>(n) - 1;
    int64_t found = -1;
    while (lo <= hi) {
        if (caseKey(entries, static_cast<uint64_t>(lo)) == v) {
            found = lo;
            break;
        }
        if (caseKey(entries, static_cast<uint64_t>(hi)) == v) {
            found = hi;
            break;
        }
        int64_t mid = lo + (hi - lo) / 2;
        int64_t key = caseKey(entries, static_cast<uint64_t>(mid));
        if (key == v) {
            found = mid;
            break;
        }
        if (key < v) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found < 0) {
        return jumpBy(ctx, static_cast<int64_t>(operandValueRaw(ctx, 2)));
    }
    uint64_t entryEnd = static_cast<uint64_t>(found + 1) * SWITCH_CASE_SIZE;
    int64_t displacement;
    std::memcpy(&displacement,
                entries + static_cast<uint64_t>(found) * SWITCH_CASE_SIZE + SWITCH_CASE_TARGET,
                sizeof displacement);
    return jumpBy(ctx, static_cast<int64_t>(entryEnd) + displacement);
}

int32_t op_countedLoop(vm::Context* ctx) {
    return runCountedLoopNested(ctx, [ctx] { countedLoop(ctx); });
}

}  // namespace exec
