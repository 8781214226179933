// The timer service with 10,000 live timers (add plus cancel, reset), and the
// thread pool's dispatch-to-run round trip against starting and joining a thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/memory.h"
#include "foundation/threadpool.h"
#include "foundation/timer.h"

namespace {

using namespace qostl;

// The ids that BM_TimerReset cycles through are indexed modulo this count, so it must equal the
// number of timers the LiveTimers constructor adds.
constexpr int LIVE = 10000;
constexpr int32_t FAR = 100000000;

void ignore(uint32_t, int32_t, void*, TimerRecord*) {}

// Owns the service for one benchmark run; the ids stay in order of adding, and the destructor
// destroys the service after the timed loop has ended.
struct LiveTimers {
    qoTimerService* service;
    std::vector<uint32_t> ids;

    LiveTimers() : service(qoTimerService::create(2)) {
        // The remainder gives 997 different due values, so the 10,000 timers share each value
        // about ten to one.
        for (int i = 0; i < LIVE; ++i) {
            // Spread over many due times, as live timers are.
            ids.push_back(service->add(FAR + i % 997, &ignore, nullptr, -1));
        }
    }
    ~LiveTimers() { service->destroy(); }
};

void BM_TimerAddCancel(benchmark::State& state) {
    LiveTimers live;
    int32_t i = 0;
    for (auto _ : state) {
        // Each add is cancelled in the same iteration, so the number of live timers stays at
        // 10,000 however long the loop runs.
        uint32_t id = live.service->add(FAR + (i++ % 1009), &ignore, nullptr, 1);
        benchmark::DoNotOptimize(live.service->cancel(id));
    }
    state.SetLabel("10000 live timers");
}
BENCHMARK(BM_TimerAddCancel);

void BM_TimerReset(benchmark::State& state) {
    LiveTimers live;
    uint64_t i = 0;
    for (auto _ : state) {
        // 10,000 is not a multiple of 1013, so a timer gets another due value on each pass: the
        // first gets FAR + 0 at i = 0 and FAR + 883 at i = 10,000.
        benchmark::DoNotOptimize(
            live.service->resetTimer(live.ids[i % LIVE], FAR + int32_t(i % 1013)));
        ++i;
    }
    state.SetLabel("10000 live timers");
}
BENCHMARK(BM_TimerReset);

// Signals the waiting benchmark thread from its run.
class PingJob final : public qoIThreadContext {
public:
    void run() override {
        // The release store pairs with the acquire load in BM_PoolDispatchToRun's wait loop.
        ran.store(1, std::memory_order_release);
        ran.notify_one();
    }
    // Nothing is freed here: the jobs live on the benchmark's stack and go out of scope after the
    // pool is destroyed.
    void release() override {}
    void cancel() override {}

    std::atomic<int> ran{0};
};

void BM_PoolDispatchToRun(benchmark::State& state) {
    qoThreadPool* pool = qoThreadPool::create(4, false);
    PingJob jobs[4];
    int next = 0;
    for (auto _ : state) {
        PingJob& job = jobs[next++ % 4];
        // The flag must be cleared before the dispatch; cleared afterwards, it could wipe out the
        // signal of a run already finished, and the wait would never end.
        job.ran.store(0, std::memory_order_relaxed);
        pool->dispatch(&job);
        while (job.ran.load(std::memory_order_acquire) == 0) {
            // Returns at once when the flag is no longer 0, so a signal sent between the load and
            // this call is not lost.
            job.ran.wait(0);
        }
    }
    pool->destroy();
}
// The job runs on a pool thread, so wall-clock time is used; the CPU time of the benchmark thread
// would leave out the time it spends waiting.
BENCHMARK(BM_PoolDispatchToRun)->UseRealTime();

void BM_ThreadStartAndJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<int> ran{0};
        std::thread thread([&] { ran.store(1, std::memory_order_release); });
        thread.join();
        benchmark::DoNotOptimize(ran.load());
    }
}
BENCHMARK(BM_ThreadStartAndJoin)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qoMemoryInit(0, 8, false, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
