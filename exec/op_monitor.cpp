// Monitor enter, wait, timed wait, notify, reader and writer locks, and the
// releases of the innermost held lock.

#include "exec/exceptions.h"
#include "exec/handlers.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"
#include "exec/monitor.h"
#include "exec/operands.h"
#include "vm/context.h"
#include "vm/value.h"

namespace exec {

namespace {

// The object operand 0 names; null, with the exception raised, when it is null
// or holds no object. The value keeps the object alive until it is cleared.
vm::Object* synchronizedObject(vm::Context* ctx, vm::Value& loaded) {
    loadOperand(ctx, 0, loaded);
    // Null is tested before the type, so a null operand raises the null pointer exception and not
    // the illegal argument one below.
    if (loaded.isNull()) {
        throwNullPointer(ctx);
        return nullptr;
    }
    // Numbers and strings end here, and so does a value typed as an object whose payload is null,
    // so callers get either a usable object or nullptr with an exception raised.
    if (loaded.typeCode() != vm::TYPE_OBJECT || loaded.objectPayload() == nullptr) {
        throwIllegalArgument(ctx, "type can not use for synchronized");
        return nullptr;
    }
    return loaded.objectPayload();
}

// Runs after a raise as well: pc then stays where a catch handler put it.
int32_t advance(vm::Context* ctx) {
    advancePc(ctx);
    return RUN_CONTINUE;
}

// Kind selects the lock taken on the object; an operand that names no object takes none, and the
// instruction still ends through advance.
template <uint32_t Opcode, int32_t Kind>
int32_t acquireHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(Opcode));
    vm::Value loaded;
    if (vm::Object* object = synchronizedObject(ctx, loaded)) {
        if (!acquireHeldLock(ctx, object, Kind)) {
            throwOutOfMemory(ctx);
        }
    }
    // Cleared only after the lock attempt, because this value keeps the object alive during it.
    loaded.clear();
    return advance(ctx);
}

// Reads no operand: the lock is found from the context and Kind alone, so Kind must match the one
// its acquiring opcode passed.
template <uint32_t Opcode, int32_t Kind>
int32_t releaseHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(Opcode));
    releaseTopHeldLock(ctx, Kind);
    return advance(ctx);
}

template <uint32_t Opcode, void (*Notify)(vm::Object*)>
int32_t notifyHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(Opcode));
    vm::Value loaded;
    if (vm::Object* object = synchronizedObject(ctx, loaded)) {
        Notify(object);
    }
    loaded.clear();
    return advance(ctx);
}

}  // namespace

int32_t op_monitorEnter(vm::Context* ctx) {
    return acquireHandler<OP_monitorEnter, HELD_MONITOR>(ctx);
}

int32_t op_readLock(vm::Context* ctx) {
    return acquireHandler<OP_readLock, HELD_READ>(ctx);
}

int32_t op_writeLock(vm::Context* ctx) {
    return acquireHandler<OP_writeLock, HELD_WRITE>(ctx);
}

int32_t op_monitorWait(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_monitorWait));
    vm::Value loaded;
    if (vm::Object* object = synchronizedObject(ctx, loaded)) {
        objectWait(ctx, object);
    }
    loaded.clear();
    return advance(ctx);
}

int32_t op_monitorTimedWait(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_monitorTimedWait));
    vm::Value limit;
    // The limit is popped before the object is checked, so the argument is consumed even when
    // operand 0 raises.
    ctx->popArgument(limit);
    // Keeps the low 32 bits as unsigned: an int -1 becomes 4294967295 milliseconds, and a long
    // 4294967297 becomes 1.
    auto millis = static_cast<uint32_t>(limit.payload);
    limit.clear();
    vm::Value loaded;
    if (vm::Object* object = synchronizedObject(ctx, loaded)) {
        bool notified = objectTimedWait(ctx, object, millis);
        // Written only after a wait took place; a rejected operand skips this store.
        ctx->registers[0].setBool(notified);
    }
    loaded.clear();
    return advance(ctx);
}

int32_t op_monitorNotify(vm::Context* ctx) {
    return notifyHandler<OP_monitorNotify, &objectNotify>(ctx);
}

int32_t op_monitorNotifyAll(vm::Context* ctx) {
    return notifyHandler<OP_monitorNotifyAll, &objectNotifyAll>(ctx);
}

int32_t op_monitorExit(vm::Context* ctx) {
    return releaseHandler<OP_monitorExit, HELD_MONITOR>(ctx);
}

int32_t op_readUnlock(vm::Context* ctx) {
    return releaseHandler<OP_readUnlock, HELD_READ>(ctx);
}

int32_t op_writeUnlock(vm::Context* ctx) {
    return releaseHandler<OP_writeUnlock, HELD_WRITE>(ctx);
}

}  // namespace exec
