#pragma once
// The process-wide globals of the runtime: the preallocated exception cells, the
// class table, the native registry, RunningThreads, the pools and locks that
// several subsystems share, the well-known classes and the memory counters.
//
// They are built by static initialisation, in the order of RuntimeGlobals' fields,
// each empty, null or free; the machine fills them during start-up and empties
// most of them again in its teardown. They are never destroyed: other threads
// (pool workers, timers, network engines, a join sleeping on the RunningThreads
// condition) may still use them while the process ends, at the normal end as well
// as through the standard process exit, and tearing a condition down under a
// sleeper would make the exit wait for ever. Their storage lives until the
// process is gone.
//
// Two globals of the set live in the foundation, which cannot see this folder:
// the 64-byte block pool (qostl::GlobalBlockPool, made by qostl::ensureGlobalPool)
// and the lock of the global thread pool's creation, which belongs to that pool.

#include <atomic>
#include <cstdint>

#include "foundation/locks.h"
#include "foundation/objectpool.h"
#include "foundation/qomap.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"
#include "vm/lazypool.h"
#include "vm/value.h"
#include "vm/valuepool.h"

namespace qostl {
class qoTimerService;
}

namespace exec {
struct NativeStubItem;
}

namespace vm {

class Class;
class Context;

// The signature every built-in native shares: (Context, this, first argument,
// argument count, result). Its own return value is not used.
using NativeFunction = void (*)(Context* ctx, Value* self, Value* args, int32_t argc,
                                Value* result);

// Exception instances made once at start-up and raised without allocating.
struct PreallocatedExceptions {
    Value outOfMemory;
    Value divByZero;
    Value arrayStore;
};

struct RuntimeGlobals {
    PreallocatedExceptions preallocated;
    // Class number to a cell that holds the class with a direct reference.
    qostl::qoVector<Value> classTable;
    qostl::qoVector<exec::NativeStubItem*> nativeStubItems;
    // Serialises the conversion of an IPv4 address to dotted text.
    qostl::qoSpinLock addressTextLock;
    qostl::qoTimerService* timerService = nullptr;
    // Guards the counter that numbers the tasks scheduled on a /Timer.
    qostl::qoSpinLock timerIdLock;
    ValuePool valuePool{};
    // The 48-byte nodes of every EdgeMap.
    LazyPool edgeNodePool{};
    qostl::qoMap<int64_t, NativeFunction> nativeRegistry;
    // Serialises standard output writes and console reads.
    qostl::qoSrwLock consoleLock{};
    // OS thread id to the Context that runs on it; the map holds no reference.
    qostl::qoMap<int32_t, Context*> runningThreads;
    qostl::qoSrwCondition runningThreadsCondition;
    // The String array passed to main, and the texts it is copied from.
    Value programArguments;
    qostl::qoVector<qostl::qoString> programArgumentTexts;
    // The script's named pipes: records, numbers free for reuse, and their lock.
    qostl::qoVector<void*> pipeRecords;
    qostl::qoVector<int32_t> pipeFreeNumbers;
    qostl::qoSpinLock pipeTableLock;
    // Serialises the creation of HTTP transfer handles.
    qostl::qoSrwLock transferInitLock{};
    // Guards the counter that numbers network engines.
    qostl::qoSpinLock engineSerialLock;
    // The pool of remote-call messages, made on first use, and the lock that makes
    // that creation happen once.
    qostl::ObjectPoolSlot rcpPool{};
    qostl::qoSpinLock rcpPoolOnceLock;
};

// Built on first use and at static initialisation, whichever comes first.
RuntimeGlobals& runtimeGlobals();

// The twelve classes that the runtime reaches by role; set by class registration.
struct WellKnownClasses {
    Class* object;
    Class* string;
    Class* exception;
    Class* divByZeroException;
    Class* nullPointerException;
    Class* outOfMemoryException;
    Class* arrayStoreException;
    Class* indexOutOfBoundsException;
    Class* classCastException;
    Class* illegalArgumentException;
    Class* invalidIteratorException;
    Class* stackOverflowException;
};

// Counters that the memory statistics report; changed atomically.
struct RuntimeCounters {
    std::atomic<int64_t> arrayStorageBytes;
    std::atomic<int64_t> stringBufferBytes;
    std::atomic<int64_t> stringBufferCount;
    std::atomic<int64_t> monitorRecordCount;
    std::atomic<int64_t> rwLockCount;
};

// Zero at load; no constructor runs for either.
extern WellKnownClasses wellKnownClassTable;
extern RuntimeCounters runtimeCounterTable;

inline WellKnownClasses& wellKnownClasses() {
    return wellKnownClassTable;
}
inline RuntimeCounters& runtimeCounters() {
    return runtimeCounterTable;
}
inline LazyPool& edgeNodePool() {
    return runtimeGlobals().edgeNodePool;
}
inline PreallocatedExceptions& preallocatedExceptions() {
    return runtimeGlobals().preallocated;
}

}  // namespace vm
