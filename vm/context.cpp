#include "vm/context.h"

#include <atomic>
#include <cstring>
#include <new>

#include "foundation/clock.h"
#include "foundation/memory.h"
#include "vm/collector.h"
#include "vm/debuggee.h"
#include "vm/tryframe.h"
#include "vm/virtualmachine.h"

namespace vm {

namespace {

constexpr uint64_t INITIAL_STACK_CELLS = 100;

// Takes the elements out of a vector before anything is released, so that code
// run by a release never finds them again.
template <typename T>
void takeAll(qostl::qoVector<T>& from, qostl::qoVector<T>& into) {
    into.swap(from);
}

}  // namespace

Context::Context()
    : threadId(0),
      compareResult(0),
      finallyState(0),
      tryFrameBuilding(nullptr),
      currentTryFrame(nullptr),
      localsStack(nullptr),
      registerSaveStack(nullptr),
      codeBase(nullptr),
      codeLength(0),
      pendingLength(0),
      pc(0),
      runBase(0),
      nestingDepth(0),
      exceptionPending(0),
      machine(nullptr),
      debugStopWord(0),
      parkedFlag(0),
      blockedFlag(0),
      executionHeld(0),
      stepMode(0),
      stepLine(0),
      stepFile(0),
      stepCallDepth(0),
      executionLock{},
      parkLock(nullptr) {
    void* block = qostl::qoAlloc(sizeof(qostl::qoSrwCondition));
    if (block != nullptr) {
        parkLock = ::new (block) qostl::qoSrwCondition();
    }
}

Context::~Context() {
    if (parkLock != nullptr) {
        parkLock->~qoSrwCondition();
        qostl::qoFree(parkLock);
    }
    threadName.destroy();
    heldLocks.destroy();
    savedR4Stack.destroy();
    finallyStateStack.destroy();
    thisStack.destroy();
    runBases.destroy();
    callStack.destroy();
    savedLocalsStacks.destroy();
    outerTryFrames.destroy();
}

Context* Context::create(Collector* collector, VirtualMachine* machine) {
    if (machine == nullptr && collector != nullptr) {
        machine = collector->machine();
    }
    if (machine != nullptr) {
        return machine->newContext();
    }
    void* block = qostl::qoAlloc(sizeof(Context));
    if (block == nullptr) {
        return nullptr;
    }
    Context* ctx = ::new (block) Context();
    if (collector != nullptr) {
        collector->registerObject(ctx);
    } else {
        ctx->directRefs = 1;
    }
    if (!ctx->init(nullptr)) {
        releaseRef(ctx);
        return nullptr;
    }
    return ctx;
}

Closesure* Context::newOwnedClosesure() {
    Closesure* closesure = Closesure::create(machine, collector);
    if (closesure == nullptr) {
        return nullptr;
    }
    closesure->reserve(INITIAL_STACK_CELLS);
    addEdge(closesure, this, nullptr);
    releaseRef(closesure);
    return closesure;
}

bool Context::init(VirtualMachine* owner) {
    compareResult = 0;
    finallyState = 0;
    nestingDepth = 0;
    exceptionPending = 0;
    codeBase = nullptr;
    codeLength = 0;
    runBase = 0;
    pc = 0;
    // this holds its object by a direct reference, not an edge: it changes
    // around every method call, and a direct reference is cheaper to take and
    // give back. It makes the object a root for as long as it is this.
    thisValue.reset();
    pendingLength = 0;
    for (Value& r : registers) {
        r.setOwner(this);
    }
    pendingException.setOwner(this);
    tryFrameBuilding = TryFrame::create();
    currentTryFrame = nullptr;
    threadId = static_cast<int32_t>(qostl::currentThreadId());
    setKind(KIND_CONTEXT);
    debugStopWord = 0;
    parkedFlag = 0;
    stepMode = 0;
    stepFile = 0;
    stepLine = 0;
    stepCallDepth = 0;
    machine = owner;
    localsStack = newOwnedClosesure();
    if (localsStack == nullptr) {
        return false;
    }
    registerSaveStack = newOwnedClosesure();
    return registerSaveStack != nullptr && tryFrameBuilding != nullptr && parkLock != nullptr;
}

void Context::setBlocked(bool blocked) {
    std::atomic_ref<uint8_t> flag(blockedFlag);
    if (parkLock == nullptr) {
        flag.store(blocked ? 1 : 0, std::memory_order_release);
        return;
    }
    parkLock->acquire();
    flag.store(blocked ? 1 : 0, std::memory_order_release);
    // A pause that came after this thread's last instruction check finds it
    // blocked only now: it is reported here, with its stack, as a pause of a
    // blocked thread is, and stops at its first instruction after the wait.
    if (blocked && std::atomic_ref<uint8_t>(holdFlag).load(std::memory_order_relaxed) != 0 &&
        machine != nullptr) {
        XDebuggeeClient* agent = machine->debuggerAgent();
        if (agent != nullptr) {
            agent->reportThreads(this, nullptr, 0 /* state */, 1 /* with stack */);
        }
    }
    parkLock->release();
}

bool Context::setThreadName(const char* bytes, uint64_t count) {
    if (parkLock == nullptr) {
        return threadName.assignBytes(bytes, count);
    }
    parkLock->acquire();
    bool assigned = threadName.assignBytes(bytes, count);
    parkLock->release();
    return assigned;
}

void Context::freeToPool(VirtualMachine* owner) {
    if (owner != nullptr) {
        owner->freeContext(this);
        return;
    }
    this->Context::~Context();
    qostl::qoFree(this);
}

void Context::dropClosesure(Closesure*& closesure) {
    Closesure* old = closesure;
    closesure = nullptr;
    if (old != nullptr) {
        removeEdge(old, this);
    }
}

void Context::clear() {
    dropClosesure(localsStack);
    dropClosesure(registerSaveStack);
    TryFrame* current = currentTryFrame;
    TryFrame* building = tryFrameBuilding;
    currentTryFrame = nullptr;
    tryFrameBuilding = nullptr;
    TryFrame::destroy(current);
    TryFrame::destroy(building);

    qostl::qoVector<TryFrame*> frames;
    takeAll(outerTryFrames, frames);
    for (TryFrame* frame : frames) {
        TryFrame::destroy(frame);
    }
    frames.destroy();

    qostl::qoVector<Closesure*> saved;
    takeAll(savedLocalsStacks, saved);
    for (Closesure* closesure : saved) {
        removeEdge(closesure, this);
    }
    saved.destroy();

    thisValue.clear();
    qostl::qoVector<Value> cells;
    takeAll(thisStack, cells);
    for (Value& cell : cells) {
        cell.clear();
    }
    cells.destroy();
    takeAll(savedR4Stack, cells);
    for (Value& cell : cells) {
        cell.clear();
    }
    cells.destroy();
    for (Value& r : registers) {
        r.clear();
    }
    pendingException.clear();
    finallyStateStack.clear(true);
}

bool Context::openClosureFrame(uint64_t size) {
    if (localsStack == nullptr || savedLocalsStacks.pushBack(localsStack) == 0) {
        return false;
    }
    Closesure* closure = Closesure::create(machine, collector);
    if (closure == nullptr) {
        savedLocalsStacks.popBack();
        return false;
    }
    addEdge(closure, this, nullptr);
    releaseRef(closure);
    Closesure* previous = localsStack;
    localsStack = closure;
    // The saved stack keeps the edge it already had from the Context.
    return closure->captureFrame(*previous) && closure->growFrame(size);
}

bool Context::returnFromClosureFrame() {
    if (savedLocalsStacks.size == 0) {
        return false;
    }
    Closesure* abandoned = localsStack;
    localsStack = *savedLocalsStacks.at(savedLocalsStacks.size - 1);
    savedLocalsStacks.popBack();
    if (abandoned != nullptr) {
        removeEdge(abandoned, this);
    }
    return true;
}

bool Context::enterObject(Value& value) {
    if (thisStack.pushBack(thisValue) == 0) {
        return false;
    }
    // The stack took this cell's hold; entering this itself copies from the
    // pushed cell.
    Value& source = &value == &thisValue ? *thisStack.at(thisStack.size - 1) : value;
    thisValue.resetKeepShared();
    thisValue.setOwner(nullptr);
    thisValue.assignFresh(source);
    return true;
}

bool Context::popThis() {
    if (thisStack.size == 0) {
        return false;
    }
    // The old this goes after the new one is in place, so that code run by its
    // release finds a consistent Context.
    Value old;
    old.copyBits(thisValue);
    Value* top = thisStack.at(thisStack.size - 1);
    thisValue.copyBits(*top);
    top->reset();
    thisStack.popBack();
    old.clear();
    return true;
}

Value* Context::frameLocal(uint64_t i, uint64_t n) {
    if (localsStack == nullptr) {
        return nullptr;
    }
    if (n == 0) {
        return i < localsStack->frameSize() ? localsStack->localAt(i) : nullptr;
    }
    const qostl::qoVector<uint64_t>& bases = localsStack->savedBases();
    if (n >= bases.size) {
        return nullptr;
    }
    uint64_t index = *bases.at(bases.size - n) + i;
    return index < localsStack->size() ? localsStack->cellAt(index) : nullptr;
}

uint64_t Context::operandValue(uint32_t i) const {
    // A thread attached from native code runs with no code base and pc holding
    // the absolute address, so the address is worked out in integers.
    if (codeBase == nullptr && pc == 0) {
        return 0;
    }
    uint64_t value;
    std::memcpy(&value,
                reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(codeBase) + pc + 8 +
                                                 12 * uint64_t{i}),
                sizeof(value));
    return value;
}

PendingStateSave::PendingStateSave(Context* ctx) : ctx_(ctx) {
    if (ctx_ == nullptr) {
        return;
    }
    exception_.moveFrom(ctx_->pendingException);
    pc_ = ctx_->pc;
    pendingLength_ = ctx_->pendingLength;
    pendingFlag_ = ctx_->exceptionPending;
    ctx_->exceptionPending = 0;
}

PendingStateSave::~PendingStateSave() {
    if (ctx_ == nullptr) {
        return;
    }
    ctx_->pendingException.clear();
    ctx_->pendingException.moveFrom(exception_);
    ctx_->pc = pc_;
    ctx_->pendingLength = pendingLength_;
    ctx_->exceptionPending = pendingFlag_;
}

}  // namespace vm
