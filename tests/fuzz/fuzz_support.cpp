/*
 * Sets up the script machine that inputs run on and compares the runtime's counts from one input
 * to the next. The constructor brings up memory, the machine, its context and the built-in classes
 * in that order, and ends the process if a checked step fails. The try frame it installs makes a
 * raise stay pending in the context, which is where call finds it and clears it before the next
 * native runs. checkNothingGrew keeps its first snapshot in function statics, so the whole process
 * has a single baseline.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "classlib/json.h"
#include "classlib/registration.h"
#include "exec/nativeregistry.h"
#include "foundation/memory.h"
#include "foundation/objectpool.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/object.h"
#include "vm/tryframe.h"
#include "vm/virtualmachine.h"

namespace fuzz {

void startMemory() {
    // A function-local static is initialized once, so the harnesses and every ScriptMachine can
    // call this without starting memory twice.
    static const bool started = [] {
        qostl::qoMemoryInit(0, 8, false, false);
        return true;
    }();
    (void)started;
}

ScriptMachine::ScriptMachine() {
    startMemory();
    machine_ = new vm::VirtualMachine();
    if (!machine_->init()) {
        std::fputs("fuzz: the machine could not start\n", stderr);
        std::abort();
    }
    machine_->setNativeResolver(exec::findNative);
    ctx_ = machine_->newContext();
    // The null test comes first, so registration is never handed a missing context.
    if (ctx_ == nullptr || !classlib::registerBuiltinClasses(machine_, ctx_)) {
        std::fputs("fuzz: the built-in classes could not be registered\n", stderr);
        std::abort();
    }
    vm::WellKnownClasses& known = vm::wellKnownClasses();
    vm::PreallocatedExceptions& pre = vm::preallocatedExceptions();
    // These two cells are not members of the machine. The destructor therefore has to clear them
    // by name.
    known.outOfMemoryException->newInstance(ctx_, &pre.outOfMemory);
    known.divByZeroException->newInstance(ctx_, &pre.divByZero);
    // One nesting depth inside a try block, as a native called from a script with
    // a handler runs: a raise stays pending.
    vm::TryFrame* outer = vm::TryFrame::create();
    if (outer == nullptr) {
        std::abort();
    }
    outer->depth = 0;
    ctx_->currentTryFrame = outer;
    ctx_->nestingDepth = 1;
}

ScriptMachine::~ScriptMachine() {
    // The cells that may hold exception objects are emptied while the machine still exists. The
    // context goes next, then the roots, and the machine is deleted only after its teardown.
    ctx_->pendingException.clear();
    ctx_->exceptionPending = 0;
    vm::preallocatedExceptions().outOfMemory.clear();
    vm::preallocatedExceptions().divByZero.clear();
    vm::releaseRef(ctx_);
    machine_->releaseRoots();
    machine_->teardown();
    delete machine_;
    exec::clearNativeRegistry();
}

bool ScriptMachine::setText(vm::Value& cell, std::string_view bytes) {
    return cell.setString(ctx_, bytes.data(), bytes.size());
}

bool ScriptMachine::call(Native native, vm::Value* self, vm::Value* args, int32_t argc,
                         vm::Value* result) {
    native(ctx_, self, args, argc, result);
    // Either sign counts as a raise: the flag or a pending value that is not null. Both are read
    // before they are reset, and both must be reset, or the next call would report this one's
    // raise.
    bool raised = ctx_->exceptionPending != 0 || ctx_->pendingException.typeCode() != vm::TYPE_NULL;
    ctx_->pendingException.clear();
    ctx_->exceptionPending = 0;
    return raised;
}

ScriptMachine& sharedMachine() {
    // Never destroyed: the harness runs until the process ends.
    static ScriptMachine* machine = new ScriptMachine();
    return *machine;
}

namespace {

struct Counts {
    uint64_t heapBytes;
    int64_t stringBuffers;
    int64_t stringBytes;
    int64_t jsonBytes;
    uint64_t globalBlocks;
    vm::MemoryStats pools;
};

Counts currentCounts(vm::VirtualMachine* machine) {
    Counts counts{};
    counts.heapBytes = qostl::qoHeapBytesInUse();
    vm::RuntimeCounters& runtime = vm::runtimeCounters();
    counts.stringBuffers = runtime.stringBufferCount.load();
    counts.stringBytes = runtime.stringBufferBytes.load();
    counts.jsonBytes = classlib::jsonBytesInUse();
    qostl::ObjectPool* global = qostl::GlobalBlockPool.pool;
    // A shared pool that does not exist yet counts as zero blocks.
    counts.globalBlocks = global != nullptr ? global->blockCount() : 0;
    if (machine != nullptr) {
        // Collecting first keeps objects that merely wait for the collector out of the pool
        // counts.
        machine->collector().collectAll();
        machine->getMemoryStats(counts.pools);
        // The free bytes of the heap follow its chunks, not the input.
        counts.pools.heapBytesFree = 0;
        counts.pools.heapBytesInUse = 0;
    }
    return counts;
}

}  // namespace

void checkNothingGrew(const char* harness, vm::VirtualMachine* machine) {
    static bool known = false;
    static Counts first;
    Counts now = currentCounts(machine);
    // Whatever the first input left behind becomes part of the baseline. A process must pass the
    // same machine, or none, at every call: without one the pool fields stay value-initialized and
    // would not match real counts.
    if (!known) {
        first = now;
        known = true;
        return;
    }
    const vm::MemoryStats& a = first.pools;
    const vm::MemoryStats& b = now.pools;
    struct Row {
        const char* name;
        int64_t before;
        int64_t after;
    } rows[] = {
        {"heap bytes in use", int64_t(first.heapBytes), int64_t(now.heapBytes)},
        {"String buffers", first.stringBuffers, now.stringBuffers},
        {"String bytes", first.stringBytes, now.stringBytes},
        {"JSON bytes", first.jsonBytes, now.jsonBytes},
        {"shared pool blocks", int64_t(first.globalBlocks), int64_t(now.globalBlocks)},
        {"object blocks", int64_t(a.objectBlocks), int64_t(b.objectBlocks)},
        {"array blocks", int64_t(a.arrayBlocks), int64_t(b.arrayBlocks)},
        {"class blocks", int64_t(a.classBlocks), int64_t(b.classBlocks)},
        {"instance blocks", int64_t(a.instanceBlocks), int64_t(b.instanceBlocks)},
        {"context blocks", int64_t(a.contextBlocks), int64_t(b.contextBlocks)},
        {"closure blocks", int64_t(a.closesureBlocks), int64_t(b.closesureBlocks)},
        {"array storage bytes", int64_t(a.arrayStorageBytes), int64_t(b.arrayStorageBytes)},
        {"reader/writer locks", int64_t(a.rwLocks), int64_t(b.rwLocks)},
        {"monitor records", int64_t(a.monitorRecords), int64_t(b.monitorRecords)},
    };
    for (const Row& row : rows) {
        // Any difference fails, a drop as well as a rise: 10 blocks before and 9 now ends the
        // process just as 11 would. Only the first differing row is reported.
        if (row.before != row.after) {
            std::fprintf(stderr, "fuzz %s: %s %lld after the first input, now %lld\n", harness,
                         row.name, static_cast<long long>(row.before),
                         static_cast<long long>(row.after));
            std::abort();
        }
    }
}

}  // namespace fuzz
