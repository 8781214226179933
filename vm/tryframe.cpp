#include "vm/tryframe.h"

#include <new>

#include "exec/interpreter.h"
#include "exec/operands.h"
#include "foundation/memory.h"
#include "vm/context.h"
#include "vm/gcobject.h"
#include "vm/object.h"

namespace vm {

TryFrame* TryFrame::create() {
    void* block = qostl::qoAlloc(sizeof(TryFrame));
    return block == nullptr ? nullptr : ::new (block) TryFrame();
}

void TryFrame::destroy(TryFrame* frame) {
    if (frame == nullptr) {
        return;
    }
    frame->clear();
    frame->catchMap.destroy();
    frame->~TryFrame();
    qostl::qoFree(frame);
}

void TryFrame::clear() {
    // The classes are collected first and released after the map is empty, since
    // a release may destroy a class and run code that must not find the entries.
    qostl::qoVector<Object*> classes;
    for (auto it = catchMap.begin(); !it.atEnd; ++it) {
        classes.pushBack(it.key());
    }
    catchMap.clear();
    for (Object* cls : classes) {
        releaseRef(cls);
    }
    classes.destroy();
    savedThis.clear();
}

bool TryFrame::addCatchClause(Context* ctx) {
    Value cls;
    exec::loadOperand(ctx, 0, cls);
    if (cls.typeCode() != TYPE_OBJECT) {
        cls.clear();
        return false;
    }
    Object* key = cls.objectPayload();
    const uint8_t* handler =
        exec::codeAddressAfter(ctx, static_cast<int64_t>(exec::operandInt(ctx, 1)));
    bool known = catchMap.contains(key);
    bool stored = !catchMap.insert(key, handler).atEnd;
    // The map holds one reference per class, however many clauses name it.
    if (stored && !known) {
        addRef(key);
    }
    cls.clear();
    return stored;
}

void TryFrame::snapshot(Context* ctx) {
    Closesure* locals = ctx->localsStack;
    savedFrameBases = locals == nullptr ? 0 : locals->savedBases().size;
    savedLocalsStacks = ctx->savedLocalsStacks.size;
    savedLocalsCells = locals == nullptr ? 0 : static_cast<int64_t>(locals->size());
    savedThisStack = ctx->thisStack.size;
    savedRegisterCells = ctx->registerSaveStack == nullptr ? 0 : ctx->registerSaveStack->size();
    savedCallStack = ctx->callStack.size;
    savedRunBase = ctx->runBase;
    savedHeldLocks = ctx->heldLocks.size;
    savedThis.assign(ctx->thisValue);
}

}  // namespace vm
