/*
 * Checks that jobs given to a worker pool, to AsyncCall or to a detached thread run once and are
 * then released, or are cancelled when no thread can take them. CountingJob records the calls it
 * receives and opens gates, so a test can hold a worker busy and learn when a job started or was
 * released. Cases that need untouched process-wide state run in child processes that report
 * through their exit code. Jobs mostly live on the test's stack, so each test must wait for the
 * release or destroy the pool before its jobs go out of scope.
 */
#include "foundation/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/memory.h"
#include "foundation/timer.h"
#include "platform/thread.h"
#include "tests/unit/foundation/thread_test_support.h"

namespace qostl {
namespace {

using testing::Gate;
using testing::liveThreadCount;
using testing::threadBaseline;
using testing::threadCountReaches;

// A child process of the default-services test starts the memory manager with both
// defaults before main does, the only way to reach qoMemoryInit's flags once
// the test entry point has made its own call.
constexpr const char* DEFAULTS_VARIABLE = "TMV_TEST_MEMORY_DEFAULTS";
// The && leaves qoMemoryInit uncalled unless the variable is set, so this is false in an ordinary
// run. Being a namespace-scope constant with a run-time initialiser, it is evaluated during
// start-up.
const bool defaultsStarted = [] {
    return std::getenv(DEFAULTS_VARIABLE) != nullptr && qoMemoryInit(0, 8, true, true);
}();

// A job that tells when it runs, optionally waits at a gate, and counts the
// calls it receives.
class CountingJob final : public qoIThreadContext {
public:
    explicit CountingJob(bool waitAtGate = false) : waitAtGate_(waitAtGate) {}

    // The thread id and run count are stored before started opens, so a test that waited for
    // started may read them. The look at othersFinished comes after the gate, at the end of the
    // job.
    void run() override {
        threadId = currentThreadId();
        runs.fetch_add(1);
        started.open();
        if (waitAtGate_) {
            gateOpened = gate.wait();
        }
        finishedBeforeOthers = othersFinished == nullptr || othersFinished->load() > 0;
    }
    // The gate released opens last: whoever waited for it finds the release counted and the
    // completion signalled.
    void release() override {
        releases.fetch_add(1);
        if (ownHandle) {
            ownHandle.get()->signal();
        }
        released.open();
    }
    // Signals the completion like release(), but does not open released, so a test of a cancelled
    // job must wait on the completion instead.
    void cancel() override {
        cancels.fetch_add(1);
        if (ownHandle) {
            ownHandle.get()->signal();
        }
    }

    // These are atomic because a worker writes them while the test thread may be reading.
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
    std::atomic<int> cancels{0};
    std::atomic<uint32_t> threadId{0};
    // A plain bool suffices because it is read only after resize(0, true) has ended the worker
    // that wrote it.
    bool gateOpened = false;
    // Set for a job that must only run after some other job ended.
    std::atomic<int>* othersFinished = nullptr;
    // Despite its name, true means that the other job had already ended when this one finished, or
    // that no other job was set.
    bool finishedBeforeOthers = false;
    Gate started;
    Gate gate;
    Gate released;
    // Filled by AsyncCall::shareHandle before the call runs, so that the job can signal the
    // completion a waiter uses.
    CompletionHandle ownHandle;

private:
    bool waitAtGate_;
};

TEST(ThreadPool, DispatchReturnsTheThreadThatRunsTheJob) {
    qoThreadPool* pool = qoThreadPool::create(2, false);
    ASSERT_NE(pool, nullptr);
    CountingJob job;
    uint64_t id = pool->dispatch(&job);
    ASSERT_TRUE(job.released.wait());
    // The ids may be compared only after the wait above, since the worker stores its own id inside
    // run().
    EXPECT_EQ(id, job.threadId.load());
    EXPECT_EQ(job.runs, 1);
    EXPECT_EQ(job.releases, 1);
    EXPECT_EQ(job.cancels, 0);
    pool->destroy();
}

TEST(ThreadPool, GrowablePoolGivesTheThirdJobANewWorker) {
    qoThreadPool* pool = qoThreadPool::create(2, true);
    ASSERT_NE(pool, nullptr);
    // A CountingJob holds mutexes and cannot be copied or moved; the elements are built in place
    // from these expressions.
    CountingJob jobs[3] = {CountingJob(true), CountingJob(true), CountingJob(true)};
    uint64_t ids[3];
    for (int i = 0; i < 3; ++i) {
        ids[i] = pool->dispatch(&jobs[i]);
        ASSERT_NE(ids[i], 0u);
        // Waiting for each start before the next dispatch guarantees that two jobs are held at
        // their gates when the third arrives.
        ASSERT_TRUE(jobs[i].started.wait());
        EXPECT_EQ(ids[i], jobs[i].threadId.load());
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[2], ids[0]);
    EXPECT_NE(ids[2], ids[1]);
    // The third dispatch found both workers busy and spawned min(32 - 2, 2 + 1).
    qoThreadPool::Counts counts = pool->counts();
    // Two original workers and three new ones make five: three hold the jobs and two stay idle.
    EXPECT_EQ(counts.busy, 3u);
    EXPECT_EQ(counts.idle, 2u);
    for (CountingJob& job : jobs) {
        job.gate.open();
    }
    pool->destroy();
}

TEST(ThreadPool, FixedPoolOfOneRunsTheSecondJobOnTheSameThreadAfterTheFirst) {
    qoThreadPool* pool = qoThreadPool::create(1, false);
    ASSERT_NE(pool, nullptr);
    CountingJob first(true);
    CountingJob second;
    std::atomic<int> firstDone{0};
    second.othersFinished = &firstDone;
    uint64_t firstId = pool->dispatch(&first);
    ASSERT_TRUE(first.started.wait());
    std::atomic<uint64_t> secondId{0};
    // With its one worker busy, dispatch blocks until that worker is free, so it needs a thread of
    // its own while the test goes on to open the gate.
    std::thread dispatcher([&] { secondId = pool->dispatch(&second); });
    // Give the second dispatch every chance to go wrong before the first job ends.
    sleepMillis(50);
    EXPECT_EQ(second.runs, 0);
    // Set before the gate opens. If the second job ran too early it would read 0 here and
    // finishedBeforeOthers would be false.
    firstDone = 1;
    first.gate.open();
    dispatcher.join();
    ASSERT_TRUE(second.released.wait());
    EXPECT_TRUE(second.finishedBeforeOthers);
    EXPECT_EQ(secondId.load(), firstId);
    EXPECT_EQ(second.threadId.load(), firstId);
    pool->destroy();
}

TEST(ThreadPool, EmptyPoolThatMayNotGrowRefusesAtOnce) {
    qoThreadPool* pool = qoThreadPool::create(0, false);
    ASSERT_NE(pool, nullptr);
    CountingJob job;
    EXPECT_EQ(pool->dispatch(&job), 0u);
    // A refusal, shown by thread id 0, leaves the job with the caller: neither release() nor
    // cancel() is called.
    EXPECT_EQ(job.runs + job.releases + job.cancels, 0);
    pool->destroy();
}

TEST(ThreadPool, ResizeToZeroWaitsUntilEveryThreadHasEnded) {
    int before = threadBaseline();
    qoThreadPool* pool = qoThreadPool::create(3, false);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(threadCountReaches(before + 3));
    CountingJob busy(true);
    ASSERT_NE(pool->dispatch(&busy), 0u);
    ASSERT_TRUE(busy.started.wait());
    // The delay lets resize start while the job is still held, so its return has to depend on the
    // worker finishing.
    std::thread opener([&] {
        sleepMillis(50);
        busy.gate.open();
    });
    EXPECT_TRUE(pool->resize(0, true));
    // The busy worker ended only after its job, and every thread is gone.
    EXPECT_EQ(busy.releases, 1);
    EXPECT_TRUE(busy.gateOpened);
    // The opener is a thread of this process too, so it must be gone before the count is compared
    // with the baseline.
    opener.join();
    EXPECT_TRUE(threadCountReaches(before));
    qoThreadPool::Counts counts = pool->counts();
    EXPECT_EQ(counts.idle + counts.busy + counts.retiring, 0u);
    // The pool may grow back.
    EXPECT_TRUE(pool->resize(2, false));
    EXPECT_EQ(pool->counts().idle, 2u);
    pool->destroy();
    EXPECT_TRUE(threadCountReaches(before));
}

TEST(ThreadPool, FortyWorkersAreCutBackToThirtyTwoAndTheThirtyThirdJobWaits) {
    qoThreadPool* pool = qoThreadPool::create(40, false);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->counts().idle, 40u);
    // Held by pointer because the jobs cannot move when the vector grows, and the pool keeps using
    // their addresses.
    std::vector<std::unique_ptr<CountingJob>> jobs;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 32; ++i) {
        jobs.push_back(std::make_unique<CountingJob>(true));
        ids.push_back(pool->dispatch(jobs.back().get()));
        ASSERT_NE(ids.back(), 0u);
        // The cut from 40 to 32 happens at the first dispatch, not at creation. Retiring workers
        // are not part of this sum.
        if (i == 0) {
            qoThreadPool::Counts counts = pool->counts();
            EXPECT_EQ(counts.idle + counts.busy, 32u);
        }
    }
    for (auto& job : jobs) {
        ASSERT_TRUE(job->started.wait());
    }
    CountingJob last;
    std::atomic<int> oneEnded{0};
    last.othersFinished = &oneEnded;
    std::atomic<uint64_t> lastId{0};
    std::thread dispatcher([&] { lastId = pool->dispatch(&last); });
    sleepMillis(50);
    EXPECT_EQ(last.runs, 0);
    oneEnded = 1;
    // Only this job's worker becomes free, so the waiting job must land on the thread with ids[5].
    jobs[5]->gate.open();
    dispatcher.join();
    ASSERT_TRUE(last.released.wait());
    EXPECT_TRUE(last.finishedBeforeOthers);
    EXPECT_EQ(lastId.load(), ids[5]);
    // Gate 5 is opened a second time here, which merely sets its flag again.
    for (auto& job : jobs) {
        job->gate.open();
    }
    pool->destroy();
}

TEST(ThreadPool, DestroyCancelsNothingThatRan) {
    qoThreadPool* pool = qoThreadPool::create(2, true);
    ASSERT_NE(pool, nullptr);
    CountingJob jobs[4];
    for (CountingJob& job : jobs) {
        ASSERT_NE(pool->dispatch(&job), 0u);
    }
    // Nothing waits for the jobs beforehand; destroy itself must let all four finish, which the
    // counts below rely on.
    pool->destroy();
    for (CountingJob& job : jobs) {
        EXPECT_EQ(job.runs, 1);
        EXPECT_EQ(job.releases, 1);
        EXPECT_EQ(job.cancels, 0);
    }
}

TEST(ThreadPool, WorkersThatCannotStartLeaveAPoolThatStillWorks) {
    platform::setThreadStartLimit(1);
    qoThreadPool* pool = qoThreadPool::create(3, false);
    // The limit is lifted before the ASSERT, which could otherwise leave the test with later
    // thread starts still blocked. One start was allowed, so one of three workers exists.
    platform::setThreadStartLimit(-1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->counts().idle, 1u);
    CountingJob job;
    EXPECT_NE(pool->dispatch(&job), 0u);
    EXPECT_TRUE(job.released.wait());
    pool->destroy();
}

// The global pool and the defaults are process-wide: these checks run in a fresh
// child process each, which ends with 0 when every check held.
int globalPoolIsCreatedOnce() {
    // The check that no pool exists yet holds only in a fresh process. The refused second create
    // must keep the first pool and its 2 workers.
    bool ok = !qoGlobalPool::exists() && qoGlobalPool::create(2, true);
    qoThreadPool* first = qoGlobalPool::pool();
    ok = ok && !qoGlobalPool::create(5, false) && qoGlobalPool::pool() == first &&
         qoGlobalPool::workerCount() == 2;
    return ok ? 0 : 1;
}

int globalDispatchWithGrowDoublesABusyPool() {
    bool ok = qoGlobalPool::create(2, true);
    CountingJob a(true);
    CountingJob b(true);
    CountingJob c(true);
    ok = ok && qoGlobalPool::dispatch(&a, true) != 0 && a.started.wait();
    ok = ok && qoGlobalPool::dispatch(&b, true) != 0 && b.started.wait();
    // Both busy: the pool doubles to 4 before the job is placed.
    ok = ok && qoGlobalPool::dispatch(&c, true) != 0 && c.started.wait();
    // Four tells the doubling apart from the pool's own growth, which would add min(32 - 2, 2 + 1)
    // = 3 workers and give 5.
    ok = ok && qoGlobalPool::workerCount() == 4;
    a.gate.open();
    b.gate.open();
    c.gate.open();
    ok = ok && a.released.wait() && b.released.wait() && c.released.wait();
    return ok ? 0 : 1;
}

int asyncCallThatFindsNoWorkerCancelsItsJobOnce() {
    platform::setThreadStartLimit(0);
    bool ok = true;
    CountingJob job;
    {
        // The inner scope destroys the call before the counts are checked, so a release added by
        // its destructor would show.
        AsyncCall call;
        call.bind(&job);
        call.shareHandle(job.ownHandle);
        call.run();
        // The job's cancel signalled the completion that a waiter waits for.
        call.completion()->wait();
        // The call counts as dispatched although no thread took the job, which the thread id 0
        // reveals.
        ok = call.dispatched() && call.threadId() == 0;
    }
    ok = ok && job.cancels == 1 && job.runs == 0 && job.releases == 0;
    job.ownHandle.reset();
    return ok ? 0 : 1;
}

// At namespace scope because the timer callback captures nothing and can reach only objects like
// this one.
Gate defaultTimerEnded;

int memoryInitCreatedTheDefaults() {
    bool ok = defaultsStarted && qoDefaultPool != nullptr && qoDefaultPool->counts().idle == 2 &&
              qoDefaultPool->growable() && qoDefaultTimerService != nullptr;
    CountingJob job;
    ok = ok && qoDefaultPool->dispatch(&job) != 0 && job.released.wait();
    // A handle without a service of its own schedules on the default one.
    TimerHandle handle;
    ok = ok && handle.schedule(
                   [](uint32_t, int32_t event, void*, TimerRecord*) {
                       if (event == 0) {
                           defaultTimerEnded.open();
                       }
                   },
                   nullptr, 1, 1);
    ok = ok && handle.service == qoDefaultTimerService && defaultTimerEnded.wait();
    return ok ? 0 : 1;
}

// The threadsafe style starts the test program anew for each child instead of just forking. Static
// initialisers therefore run again, and no threads or global pools from earlier tests are present.
class FreshProcess : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FreshProcess, GlobalPoolIsCreatedOnce) {
    EXPECT_EXIT(std::exit(globalPoolIsCreatedOnce()), ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcess, GlobalDispatchWithGrowDoublesABusyPool) {
    EXPECT_EXIT(std::exit(globalDispatchWithGrowDoublesABusyPool()), ::testing::ExitedWithCode(0),
                "");
}

TEST_F(FreshProcess, AsyncCallThatFindsNoWorkerCancelsItsJobOnce) {
    EXPECT_EXIT(std::exit(asyncCallThatFindsNoWorkerCancelsItsJobOnce()),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcess, MemoryInitCreatesTheDefaultsWhenAsked) {
    // True in the parent process only. The child passes through this body again with its defaults
    // already created.
    if (!defaultsStarted) {
        // The test entry point asks for neither.
        EXPECT_EQ(qoDefaultPool, nullptr);
        EXPECT_EQ(qoDefaultTimerService, nullptr);
    }
    // Must come before EXPECT_EXIT so that the child inherits it; it is removed afterwards so that
    // later children start without the defaults.
    setenv(DEFAULTS_VARIABLE, "1", 1);
    // The default timer service lives until the process ends, so the child ends
    // without the exit handlers (and the leak check of sanitizer builds).
    EXPECT_EXIT(std::_Exit(memoryInitCreatedTheDefaults()), ::testing::ExitedWithCode(0), "");
    unsetenv(DEFAULTS_VARIABLE);
}

TEST(AsyncCall, UnrunCallReleasesItsJobOnce) {
    CountingJob job;
    {
        // Leaving this scope without run() makes the destructor release the bound job.
        AsyncCall call;
        call.bind(&job);
    }
    EXPECT_EQ(job.releases, 1);
    EXPECT_EQ(job.runs, 0);
    EXPECT_EQ(job.cancels, 0);
}

TEST(AsyncCall, RunCallLeavesTheReleaseToTheWorker) {
    CountingJob job;
    {
        AsyncCall call;
        call.bind(&job);
        call.shareHandle(job.ownHandle);
        call.run();
        EXPECT_NE(call.threadId(), 0u);
        call.completion()->wait();
        // The completion is signalled from within release() before released opens, so this second
        // wait is needed to know that the worker has finished with the job.
        ASSERT_TRUE(job.released.wait());
        EXPECT_EQ(call.threadId(), job.threadId.load());
    }
    EXPECT_EQ(job.runs, 1);
    // Still one after the call was destroyed: once run, the call leaves the release to the worker.
    EXPECT_EQ(job.releases, 1);
    EXPECT_EQ(job.cancels, 0);
    job.ownHandle.reset();
}

TEST(DetachedThread, RunsRunThenRelease) {
    CountingJob job;
    ASSERT_TRUE(startDetachedThread(&job));
    ASSERT_TRUE(job.released.wait());
    EXPECT_EQ(job.runs, 1);
    EXPECT_EQ(job.releases, 1);
    EXPECT_NE(job.threadId.load(), currentThreadId());

    // With no thread allowed to start, the function returns false and calls nothing on the job,
    // which stays with the caller.
    platform::setThreadStartLimit(0);
    CountingJob refused;
    EXPECT_FALSE(startDetachedThread(&refused));
    platform::setThreadStartLimit(-1);
    EXPECT_EQ(refused.runs + refused.releases + refused.cancels, 0);
}

}  // namespace
}  // namespace qostl
