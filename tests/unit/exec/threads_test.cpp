// RunningThreads as the debugger and the end-of-program wait see it: every
// listing and unlisting is reported once, and the wait returns only after the
// last listed thread has gone, whatever the order of ending.

#include "exec/threads.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "unit/vm/machine_test_support.h"
#include "vm/debuggee.h"

namespace machinetest {

namespace {

// An agent that records the thread reports and does nothing else.
class ReportRecorder final : public XDebuggeeClient {
public:
    struct Report {
        Context* ctx;
        int32_t action;
    };

    void destroy() override {}
    void setMachine(VirtualMachine*) override {}
    void setProgram(Context*, exec::DebugInfo*) override {}
    void waitForDebuggee(int32_t, int32_t) override {}
    void buildDebugMaps() override {}
    void sendDebugMessage(const char*) override {}
    uint32_t debugHook(Context*, uint32_t word) override { return word & 0x0fffffffu; }
    void suspendForDebugger(Context*, bool, Value*) override {}
    bool checkStep(Context*, int32_t) override { return false; }
    void reportThreads(Context* ctx, Value*, int32_t action, int32_t) override {
        if (action == 2 && holdEndReport.load()) {
            inEndReport.store(true);
            while (holdEndReport.load()) {
                std::this_thread::yield();
            }
        }
        // Reports are sent after the RunningThreads lock is given back: looking
        // the thread up here must not wait for it.
        bool listed = exec::findThreadNoRef(ctx->threadId) == ctx;
        reportsLock.acquire();
        reports.push_back({ctx, action});
        listedAtReport.push_back(listed);
        reportsLock.release();
    }
    bool isConnected() override { return true; }

    qostl::qoSrwLock reportsLock;
    std::vector<Report> reports;
    std::vector<bool> listedAtReport;
    // While set, an end report waits (with inEndReport set) until it is cleared.
    std::atomic<bool> holdEndReport{false};
    std::atomic<bool> inEndReport{false};
};

class ThreadsTest : public MachineTest {};

TEST_F(ThreadsTest, ListingAndUnlistingAreReportedOnceEach) {
    ReportRecorder agent;
    machine.setDebuggerAgent(&agent);
    Context* attached = nullptr;
    std::thread foreign([&] {
        exec::ThreadAttachScope scope(&machine);
        attached = scope.context();
        exec::ThreadAttachScope inner(&machine);  // its own Context: nothing new
    });
    foreign.join();
    machine.setDebuggerAgent(nullptr);

    ASSERT_NE(attached, nullptr);
    ASSERT_EQ(agent.reports.size(), 2u);
    EXPECT_EQ(agent.reports[0].ctx, attached);
    EXPECT_EQ(agent.reports[0].action, 1) << "started";
    EXPECT_TRUE(agent.listedAtReport[0]);
    EXPECT_EQ(agent.reports[1].ctx, attached);
    EXPECT_EQ(agent.reports[1].action, 2) << "ended";
    EXPECT_FALSE(agent.listedAtReport[1]);
}

TEST_F(ThreadsTest, EndOfProgramWaitReturnsAfterTheLastThreadInAnyOrder) {
    struct Case {
        const char* name;
        int firstToEnd;
    } cases[] = {{"first listed ends first", 0}, {"first listed ends last", 1}};
    for (const Case& c : cases) {
        // As at the end of a run: the main thread is unlisted before the wait.
        exec::unregisterRunningThread(ctx);
        std::atomic<int> listed{0};
        std::atomic<int> release{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                exec::ThreadAttachScope scope(&machine);
                listed.fetch_add(1);
                while ((release.load() & (1 << i)) == 0) {
                    std::this_thread::yield();
                }
            });
        }
        while (listed.load() != 2) {
            std::this_thread::yield();
        }
        std::atomic<bool> waited{false};
        std::thread waiter([&] {
            exec::waitAllThreads();
            waited.store(true);
        });
        release.fetch_or(1 << c.firstToEnd);
        threads[static_cast<size_t>(c.firstToEnd)].join();
        EXPECT_EQ(exec::runningThreadCount(), 1u) << c.name;
        EXPECT_FALSE(waited.load()) << c.name << ": returned while a thread is listed";
        release.fetch_or(1 << (1 - c.firstToEnd));
        waiter.join();
        threads[static_cast<size_t>(1 - c.firstToEnd)].join();
        EXPECT_TRUE(waited.load()) << c.name;
        EXPECT_EQ(exec::runningThreadCount(), 0u) << c.name;
        ASSERT_TRUE(exec::registerRunningThread(ctx));
    }
}

// A thread that has left RunningThreads still reports its end and drops its
// Context; teardown must not begin before it has done both.
TEST_F(ThreadsTest, EndOfProgramWaitAwaitsAThreadStillLeaving) {
    ReportRecorder agent;
    machine.setDebuggerAgent(&agent);
    exec::unregisterRunningThread(ctx);
    agent.holdEndReport.store(true);
    std::thread foreign([&] { exec::ThreadAttachScope scope(&machine); });
    while (!agent.inEndReport.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        exec::waitAllThreads();
        waited.store(true);
    });
    EXPECT_EQ(exec::runningThreadCount(), 0u) << "unlisted before its report";
    // Gives a wrong wait the time to return early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waited.load()) << "returned while a thread was still leaving";
    agent.holdEndReport.store(false);
    waiter.join();
    foreign.join();
    EXPECT_TRUE(waited.load());
    machine.setDebuggerAgent(nullptr);
    ASSERT_TRUE(exec::registerRunningThread(ctx));
}

}  // namespace

}  // namespace machinetest
