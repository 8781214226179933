// qoAlloc/qoFree against the C runtime's malloc/free, on one thread and on eight.
//   Pair:    one block allocated and freed at once, the commonest pattern of
//            temporaries (the thread's cache, or the heap's bump-back path for
//            blocks above 256 bytes).
//   Batch:   256 blocks allocated, then freed in a shuffled order, then allocated
//            again (the thread's cache, or the free-block index path).
//   Handoff: 64 blocks allocated and passed to the next thread, which frees them,
//            as a producer hands work to a consumer (blocks freed on a thread other
//            than their own).
// A resident block is held throughout, as the runtime always holds some, so that the
// current chunk never empties and is given back between iterations.
//
// --idle_thread starts one sleeping thread first. The runtime always runs helper
// threads, and the C runtime's allocator takes cheaper paths in a process that has
// never had a second thread; with this flag both allocators run as in the runtime.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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

constexpr int HANDOFF = 64;
constexpr int MAILBOXES = 8;

struct Parcel {
    void* blocks[HANDOFF];
};

// Thread t posts to box (t + 1) mod the thread count and empties box t.
std::atomic<Parcel*> mailboxes[MAILBOXES];

template <typename Allocator>
void freeParcel(Parcel* parcel) {
    if (parcel != nullptr) {
        for (void* block : parcel->blocks) {
            Allocator::release(block);
        }
        delete parcel;
    }
}

template <typename Allocator>
void handoff(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    int self = state.thread_index() % MAILBOXES;
    int next = (state.thread_index() + 1) % std::min(state.threads(), MAILBOXES);
    for (auto _ : state) {
        auto* parcel = new Parcel;
        for (void*& block : parcel->blocks) {
            block = Allocator::allocate(size);
        }
        benchmark::DoNotOptimize(parcel->blocks);
        // A box still full is emptied by the poster.
        freeParcel<Allocator>(mailboxes[next].exchange(parcel));
        freeParcel<Allocator>(mailboxes[self].exchange(nullptr));
    }
    freeParcel<Allocator>(mailboxes[self].exchange(nullptr));
    state.SetItemsProcessed(state.iterations() * HANDOFF);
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
BENCHMARK(handoff<QoAllocator>)->Name("Handoff/qoAlloc")->Apply(sizes)->Threads(1)->Threads(8);
BENCHMARK(handoff<CAllocator>)->Name("Handoff/malloc")->Apply(sizes)->Threads(1)->Threads(8);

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
