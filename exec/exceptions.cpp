/*
 * Turns a runtime failure into a script exception and moves the Context to the code that takes it.
 * The raisers build an instance or pick a preallocated one and pass it to raiseException, which
 * stores it as the pending exception and dispatches it. The dispatch compares the current try
 * frame's depth with the Context's, then enters a handler, sends the exception outward or ends the
 * process. Entering a handler reads the saved sizes in the try frame to unwind, so the frame has
 * to outlive the unwinding and is destroyed last.
 */
#include "exec/exceptions.h"

#include "exec/instruction.h"
#include "exec/interpreter.h"
#include "exec/report.h"
#include "foundation/printf.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/instance.h"
#include "vm/tryframe.h"
#include "vm/value.h"

namespace exec {

namespace {

// Builds an instance of the class into the temporary and gives it the message
// as member 0 when there is one. False without a Context, before the class is
// registered or when no instance could be made.
bool buildInstance(vm::Context* ctx, vm::Class* cls, vm::Value& instance, const char* message,
                   uint64_t length) {
    if (ctx == nullptr || cls == nullptr || !cls->newInstance(ctx, &instance)) {
        return false;
    }
    // A message that cannot be made into a string does not stop the raise: the function still
    // returns true and member 0 is left as newInstance made it.
    if (message != nullptr) {
        vm::Value text;
        if (text.setString(ctx, message, length)) {
            instance.setField(0, 0, &text);
        }
        text.clear();
    }
    return true;
}

// Builds the instance, raises it and clears the temporary; 0 when nothing was
// raised.
int32_t raiseNew(vm::Context* ctx, vm::Class* cls, const char* message = nullptr,
                 uint64_t length = 0) {
    // The result is that of dispatchException (1 or 2), so 0 tells the caller that no instance was
    // made and no dispatch took place.
    vm::Value instance;
    int32_t result = 0;
    if (buildInstance(ctx, cls, instance, message, length)) {
        result = raiseException(ctx, instance);
    }
    instance.clear();
    return result;
}

int32_t raisePreallocated(vm::Context* ctx, vm::Value& cell) {
    // buildInstance does this check for the other raisers; raiseException itself uses the Context
    // unchecked.
    if (ctx == nullptr) {
        return 0;
    }
    return raiseException(ctx, cell);
}

}  // namespace

int32_t raiseException(vm::Context* ctx, vm::Value& value) {
    ctx->pendingException.assign(value);
    return dispatchException(ctx);
}

namespace {

// The exception belongs to an outer nesting depth: the current run leaves with
// 161 through the RethrowStub, unless it is on its way out already. pc is
// compared with the stub's position rather than read as code: during a foreign
// call it holds the native function's absolute address.
int32_t sendOutward(vm::Context* ctx) {
    if (currentInstructionAddress(ctx) == rethrowStub()) {
        return 1;
    }
    ctx->exceptionPending = 1;
    pointPcAtRethrowStub(ctx);
    return 1;
}

[[noreturn]] void endUnhandled(vm::Context* ctx) {
    reportUnhandledException(ctx);
    exitAfterUnhandled();
}

}  // namespace

int32_t dispatchException(vm::Context* ctx) {
    vm::TryFrame* frame = ctx->currentTryFrame;
    // While the report runs (a crash handler's call), only try blocks the handler
    // opened itself take part; anything else leaves the handler's call with 161
    // and is not reported a second time.
    int32_t reportDepth = 0;
    bool reporting = reportRunningOn(ctx, &reportDepth);
    // With the report at depth 2, a frame of depth 2 or less is passed over here, while one of
    // depth 3 was opened by the handler and goes on to the checks below.
    if (reporting && (frame == nullptr || frame->depth <= reportDepth)) {
        return sendOutward(ctx);
    }
    // A null frame gets here only when no report is running, because the test above has already
    // sent the other case outward.
    if (frame == nullptr) {
        endUnhandled(ctx);
    }
    // A frame entered at depth 1 while the Context is at depth 3 belongs to an outer run, so its
    // clauses are not looked at yet.
    if (frame->depth != ctx->nestingDepth) {
        return sendOutward(ctx);
    }
    // The exception has reached the depth of its frame, so the flag from an earlier outward trip
    // must go before the handler runs; sendOutward sets it again if it is still needed.
    ctx->exceptionPending = 0;
    const uint8_t* handler = nullptr;
    vm::Value& pending = ctx->pendingException;
    // A pending value that is not an object yields null and so matches no clause.
    vm::Object* exception =
        pending.typeCode() == vm::TYPE_OBJECT ? pending.objectPayload() : nullptr;
    if (exception != nullptr && findCatchHandler(frame, exception, &handler)) {
        enterCatchHandler(ctx, handler);
        return 2;
    }
    if (reporting) {
        return sendOutward(ctx);
    }
    // The clauses of the current frame were the only ones tried: outer frames are not searched,
    // even at the same depth.
    endUnhandled(ctx);
}

vm::Object* exceptionClassOf(vm::Object* exception) {
    if (exception == nullptr || exception->kind() != vm::KIND_CLASS) {
        return nullptr;
    }
    auto* instance = static_cast<vm::Class*>(exception);
    // Classes and their instances share KIND_CLASS, so this test is what tells an exception
    // instance from a plain class object.
    if (!instance->isInstanceObject()) {
        return nullptr;
    }
    vm::Object* link = instance->parentLink();
    if (link != nullptr && link->kind() == vm::KIND_INSTANCE) {
        return static_cast<vm::Instance*>(link)->nested();
    }
    return link;
}

bool findCatchHandler(vm::TryFrame* frame, vm::Object* exception, const uint8_t** handler) {
    vm::Object* key = exceptionClassOf(exception);
    if (frame == nullptr || key == nullptr) {
        return false;
    }
    // The exact class goes first because the scan below follows the map's order. With clauses for
    // a base class and for the thrown class, the thrown class's handler wins even if the base
    // class sorts earlier.
    auto exact = frame->catchMap.find(key);
    if (!exact.atEnd) {
        *handler = exact.value();
        return true;
    }
    for (auto it = frame->catchMap.begin(); !it.atEnd; ++it) {
        if (key->isAssignableTo(it.key())) {
            *handler = it.value();
            return true;
        }
    }
    return false;
}

void enterCatchHandler(vm::Context* ctx, const uint8_t* handler) {
    // The order matters: unwinding reads the current try frame, which popTryFrame destroys. The
    // jump may come before the pop because popTryFrame, told that it comes from a catch, does not
    // read an operand at the new pc.
    unwindToTryFrame(ctx);
    ctx->pendingLength = 0;
    jumpToAddress(ctx, handler);
    popTryFrame(ctx, true);
}

namespace {

// One return of the unwinding: the current frame goes (or, at the bottom of a
// closure's own locals stack, that stack is left as the closure's return
// instruction leaves it) and the return position above the run base is
// dropped. False when nothing could change.
bool unwindOneReturn(vm::Context* ctx, const vm::TryFrame& frame) {
    vm::Closesure* locals = ctx->localsStack;
    if (locals == nullptr) {
        return false;
    }
    uint64_t savedStacks = ctx->savedLocalsStacks.size;
    uint64_t bases = locals->savedBases().size;
    // A closure's stack is left only once its own frames are gone. With 2 saved stacks against 1
    // in the try frame and 2 bases, two calls pop a frame and the third leaves the closure.
    if (savedStacks > frame.savedLocalsStacks && bases == 0) {
        // The closure's stack keeps its cells: they may be bound to a closure
        // object as its captured variables.
        ctx->returnFromClosureFrame();
    } else if (bases != 0 &&
               (savedStacks > frame.savedLocalsStacks || bases > frame.savedFrameBases)) {
        locals->popFrame();
    } else {
        return false;
    }
    // Both limits hold: return positions of the enclosing run and those present when the try block
    // was entered stay in place.
    if (ctx->callStack.size > ctx->runBase && ctx->callStack.size > frame.savedCallStack) {
        ctx->callStack.popBack();
    }
    return true;
}

}  // namespace

void unwindToTryFrame(vm::Context* ctx) {
    vm::TryFrame* frame = ctx->currentTryFrame;
    if (frame == nullptr) {
        return;
    }
    while (ctx->localsStack != nullptr &&
           (ctx->savedLocalsStacks.size != frame->savedLocalsStacks ||
            ctx->localsStack->savedBases().size != frame->savedFrameBases)) {
        // The loop tests for inequality but each step can only shrink the stacks, so counts
        // already below the saved ones would loop forever without this exit.
        if (!unwindOneReturn(ctx, *frame)) {
            break;
        }
    }
    // This has to follow the frame loop, since the saved cell count refers to the stack that was
    // current at the try block. With 12 cells now and 9 saved, 3 are popped.
    if (vm::Closesure* locals = ctx->localsStack) {
        auto cells = static_cast<int64_t>(locals->size());
        if (cells > frame->savedLocalsCells) {
            locals->popSlots(static_cast<uint64_t>(cells - frame->savedLocalsCells));
        }
    }
    while (ctx->thisStack.size > frame->savedThisStack) {
        ctx->popThis();
    }
    if (vm::Closesure* saved = ctx->registerSaveStack) {
        if (saved->size() > frame->savedRegisterCells) {
            saved->popSlots(saved->size() - frame->savedRegisterCells);
        }
    }
    // Locks go newest first, and each entry leaves the list before its release. With 5 held and 3
    // saved, entry 4 is released, then entry 3.
    while (ctx->heldLocks.size > frame->savedHeldLocks) {
        vm::HeldLock held = *ctx->heldLocks.at(ctx->heldLocks.size - 1);
        ctx->heldLocks.popBack();
        held.release();
    }
    // Drops what unwindOneReturn kept back because it lay at or below the run base of the run
    // being left; the base itself is restored only afterwards.
    while (ctx->callStack.size > frame->savedCallStack) {
        ctx->callStack.popBack();
    }
    ctx->runBase = frame->savedRunBase;
    ctx->thisValue.assign(frame->savedThis);
}

void popTryFrame(vm::Context* ctx, bool fromCatch) {
    vm::TryFrame::destroy(ctx->currentTryFrame);
    ctx->currentTryFrame = nullptr;
    qostl::qoVector<vm::TryFrame*>& outer = ctx->outerTryFrames;
    // The most recently pushed outer frame becomes current; with none left, the current frame
    // stays null and the next exception finds no try block.
    if (outer.size != 0) {
        ctx->currentTryFrame = *outer.at(outer.size - 1);
        outer.popBack();
    }
    int32_t state = 0;
    if (!fromCatch) {
        state = operandInt(ctx, 0);
        if (state == 1) {
            ctx->pushLocal(ctx->registers[0]);
        }
    }
    // Each closed block pushes exactly one state on either path, which keeps this stack in step
    // with the blocks.
    ctx->finallyStateStack.pushBack(state);
}

int32_t throwNullPointer(vm::Context* ctx) {
    return raiseNew(ctx, vm::wellKnownClasses().nullPointerException);
}

int32_t throwClassCast(vm::Context* ctx) {
    return raiseNew(ctx, vm::wellKnownClasses().classCastException);
}

int32_t throwInvalidIterator(vm::Context* ctx) {
    return raiseNew(ctx, vm::wellKnownClasses().invalidIteratorException);
}

int32_t throwOutOfMemory(vm::Context* ctx) {
    // Raising the ready-made instance avoids building a new one at the moment memory has run out.
    return raisePreallocated(ctx, vm::preallocatedExceptions().outOfMemory);
}

int32_t throwDivByZero(vm::Context* ctx) {
    return raisePreallocated(ctx, vm::preallocatedExceptions().divByZero);
}

int32_t throwArrayStore(vm::Context* ctx) {
    return raisePreallocated(ctx, vm::preallocatedExceptions().arrayStore);
}

int32_t throwIllegalArgument(vm::Context* ctx, const char* text) {
    return raiseNew(ctx, vm::wellKnownClasses().illegalArgumentException, text,
                    qostl::cStringLength(text));
}

int32_t throwIllegalArgumentString(vm::Context* ctx, const qostl::qoString& text) {
    // buildInstance takes a null message to mean no message at all, so a string without data is
    // passed as "" and member 0 still receives an empty text.
    return raiseNew(ctx, vm::wellKnownClasses().illegalArgumentException,
                    text.data == nullptr ? "" : text.data, text.length);
}

int32_t throwIllegalArgumentWithCode(vm::Context* ctx, const qostl::qoString& text, int64_t code) {
    vm::Value instance;
    int32_t result = 0;
    if (buildInstance(ctx, vm::wellKnownClasses().illegalArgumentException, instance,
                      text.data == nullptr ? "" : text.data, text.length)) {
        // The code has to be in member 1 before the raise, since the dispatch may already enter a
        // handler; that is why this function does not go through raiseNew.
        vm::Value errcode;
        errcode.setLong(code);
        instance.setField(0, 1, &errcode);
        result = raiseException(ctx, instance);
    }
    instance.clear();
    return result;
}

void failWithIllegalArgument(vm::Context* ctx, const qostl::qoString& text) {
    vm::Value instance;
    // If no instance can be built, the pending exception stays as it was; the report still runs
    // when there is a Context, and the process ends either way.
    if (buildInstance(ctx, vm::wellKnownClasses().illegalArgumentException, instance,
                      text.data == nullptr ? "" : text.data, text.length)) {
        ctx->pendingException.assign(instance);
    }
    instance.clear();
    if (ctx != nullptr) {
        reportUnhandledException(ctx);
    }
    exitAfterUnhandled();
}

qostl::qoString indexOutOfBoundsMessage(vm::Array* array, int64_t index, int64_t requestLength) {
    // Keeps the low 32 bits of the address: an array at 0x00007FF612345678 is shown as 0x12345678.
    // A null array is shown with identity, type and length 0.
    auto identity = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(array));
    int32_t type = array == nullptr ? 0 : array->typeCode();
    long long length = array == nullptr ? 0 : array->length();
    if (requestLength < 0) {
        return qostl::formatToString(
            "object = 0x%08X , type = %d, length of array  = %lld, access index = %lld", identity,
            type, length, static_cast<long long>(index));
    }
    return qostl::formatToString(
        "object = 0x%08X , type = %d, length of array  = %lld, access index = %lld, request len = "
        "%lld",
        identity, type, length, static_cast<long long>(index),
        static_cast<long long>(requestLength));
}

int32_t throwIndexOutOfBounds(vm::Context* ctx, vm::Array* array, int64_t index) {
    // The -1 selects the message form without a request length.
    qostl::qoString message = indexOutOfBoundsMessage(array, index, -1);
    int32_t result = raiseNew(ctx, vm::wellKnownClasses().indexOutOfBoundsException,
                              message.data == nullptr ? "" : message.data, message.length);
    message.destroy();
    return result;
}

int32_t throwIndexOutOfBoundsRange(vm::Context* ctx, vm::Array* array, int64_t index,
                                   int64_t length) {
    // A negative length is raised to 0 because a value below 0 would drop the field from the
    // message: a request of -5 is reported as "request len = 0".
    qostl::qoString message = indexOutOfBoundsMessage(array, index, length < 0 ? 0 : length);
    int32_t result = raiseNew(ctx, vm::wellKnownClasses().indexOutOfBoundsException,
                              message.data == nullptr ? "" : message.data, message.length);
    message.destroy();
    return result;
}

}  // namespace exec
