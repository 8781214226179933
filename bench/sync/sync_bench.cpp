// An uncontended synchronized block: the monitor alone, the held-lock path the
// instructions take (record pushed, monitor entered, released, popped), and
// std::recursive_mutex for comparison. bench/sync/run.py times the whole
// instructions in a script loop against CPython's `with RLock()`.

#include <benchmark/benchmark.h>

#include <mutex>

#include "exec/monitor.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/virtualmachine.h"

namespace {

void BM_MonitorRecordEnterExit(benchmark::State& state) {
    exec::MonitorRecord* monitor = exec::MonitorRecord::create();
    for (auto _ : state) {
        monitor->enter();
        benchmark::ClobberMemory();
        monitor->exit();
    }
    exec::MonitorRecord::destroy(monitor);
}
BENCHMARK(BM_MonitorRecordEnterExit);

void BM_RecursiveMutexLockUnlock(benchmark::State& state) {
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_RecursiveMutexLockUnlock);

void BM_HeldMonitorAcquireRelease(benchmark::State& state) {
    vm::VirtualMachine machine;
    if (!machine.init()) {
        state.SkipWithError("no machine");
        return;
    }
    vm::Context* ctx = machine.newContext();
    vm::Array* object = machine.newArray();
    for (auto _ : state) {
        exec::acquireHeldLock(ctx, object, exec::HELD_MONITOR);
        benchmark::ClobberMemory();
        exec::releaseTopHeldLock(ctx, exec::HELD_MONITOR);
    }
    vm::releaseRef(object);
    vm::releaseRef(ctx);
    machine.releaseRoots();
    machine.teardown();
}
BENCHMARK(BM_HeldMonitorAcquireRelease);

}  // namespace

BENCHMARK_MAIN();
