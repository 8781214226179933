// qoAlloc/qoFree against the C runtime's malloc/free, on one thread and on eight.
//   Pair:  one block allocated and freed at once, the commonest pattern of
//          temporaries (the heap's bump-back path).
//   Batch: 256 blocks allocated, then freed in a shuffled order, then allocated
//          again (the free-block index path).
// A resident block is held throughout, as the runtime always holds some, so that the
// current chunk never empties and is given back between iterations.
//
// --idle_thread starts one sleeping thread first. The runtime always runs helper
// threads, and the C runtime's allocator takes cheaper paths in a process that has
// never had a second thread; with this flag both allocators run as in the runtime.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "foundation/memory.h"

namespace {

constexpr int BATCH = 256;

struct QoAllocator {
    static void* allocate(size_t size) { return qostl::qoAlloc(size); }
    static void release(void* block) { qostl::qoFree(block); }
};

struct CAllocator {
    static void* allocate(size_t size) { return std::malloc(size); }
    static void release(void* block) { std::free(block); }
};

template <typename Allocator>
void pair(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* block = Allocator::allocate(size);
        benchmark::DoNotOptimize(block);
        Allocator::release(block);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Allocator>
void batch(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    std::vector<int> order(BATCH);
    for (int i = 0; i < BATCH; i++) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(state.thread_index() + 1));
    void* blocks[BATCH];
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            blocks[i] = Allocator::allocate(size);
        }
        benchmark::DoNotOptimize(blocks);
        for (int i = 0; i < BATCH; i++) {
            Allocator::release(blocks[order[i]]);
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int size : {8, 16, 32, 64, 128, 256, 512, 1024, 4096}) {
        b->Arg(size);
    }
}

BENCHMARK(pair<QoAllocator>)->Name("Pair/qoAlloc")->Apply(sizes)->Threads(1)->Threads(8);
BENCHMARK(pair<CAllocator>)->Name("Pair/malloc")->Apply(sizes)->Threads(1)->Threads(8);
BENCHMARK(batch<QoAllocator>)->Name("Batch/qoAlloc")->Apply(sizes)->Threads(1)->Threads(8);
BENCHMARK(batch<CAllocator>)->Name("Batch/malloc")->Apply(sizes)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
    qostl::qoMemoryInit(0, 8, false, false);
    void* resident = qostl::qoAlloc(64);

    bool idleThread = false;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--idle_thread") == 0) {
            idleThread = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread idle;
    if (idleThread) {
        idle = std::thread([&] {
            std::unique_lock<std::mutex> hold(mutex);
            wake.wait(hold, [&] { return stop; });
        });
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (idleThread) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            stop = true;
        }
        wake.notify_one();
        idle.join();
    }
    qostl::qoFree(resident);
    return 0;
}
