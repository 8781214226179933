// Whom a notification wakes: exactly the threads that were waiting on the
// monitor when it was given, never one that starts waiting afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "exec/monitor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PATIENCE = std::chrono::seconds(10);

// Polls until the predicate holds; false when it never did.
template <typename Predicate>
bool eventually(Predicate predicate) {
    auto deadline = Clock::now() + PATIENCE;
    while (!predicate()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Threads that each take the monitor, count themselves, wait without a limit,
// count themselves woken and leave. Once the caller owns the monitor after all
// have counted themselves, every one of them is waiting: the count is raised
// with the monitor held and only the wait gives it up.
class Waiters {
public:
    Waiters(exec::MonitorRecord* monitor, int count) : monitor_(monitor), count_(count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                monitor_->enter();
                waiting_.fetch_add(1);
                monitor_->wait();
                woken_.fetch_add(1);
                monitor_->exit();
            });
        }
    }
    // Wakes whoever is still waiting (a failed case must not hang) and joins.
    ~Waiters() {
        while (woken_.load() < count_) {
            monitor_->enter();
            monitor_->notifyAll();
            monitor_->exit();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::thread& t : threads_) {
            t.join();
        }
    }
    Waiters(const Waiters&) = delete;
    Waiters& operator=(const Waiters&) = delete;

    bool allWaiting() {
        return eventually([this] { return waiting_.load() == count_; });
    }
    int woken() const { return woken_.load(); }

private:
    exec::MonitorRecord* monitor_;
    int count_;
    std::atomic<int> waiting_{0};
    std::atomic<int> woken_{0};
    std::vector<std::thread> threads_;
};

struct Record {
    exec::MonitorRecord* monitor = exec::MonitorRecord::create();
    ~Record() { exec::MonitorRecord::destroy(monitor); }
};

// The notifier waits at once, before the woken threads have run: its own wait
// must not count as notified, and the woken threads must still wake.
TEST(MonitorWakeupTest, ANotifierWaitingAtOnceTakesNoWakeOfTheEarlierWaiters) {
    struct Case {
        const char* name;
        bool all;
        int waiters;
        int expectWoken;
    } cases[] = {
        {"notify, one waiter", false, 1, 1},
        {"notify, three waiters", false, 3, 1},
        {"notifyAll, one waiter", true, 1, 1},
        {"notifyAll, three waiters", true, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record record;
        ASSERT_NE(record.monitor, nullptr);
        exec::MonitorRecord* monitor = record.monitor;
        Waiters waiters(monitor, c.waiters);
        ASSERT_TRUE(waiters.allWaiting());
        monitor->enter();
        if (c.all) {
            monitor->notifyAll();
        } else {
            monitor->notify();
        }
        bool ownNotified = monitor->timedWait(0);
        EXPECT_TRUE(monitor->ownedByCaller());
        monitor->exit();
        EXPECT_FALSE(ownNotified) << "the notifier's own later wait took a wake";
        EXPECT_TRUE(eventually([&] { return waiters.woken() >= c.expectWoken; }))
            << "woken " << waiters.woken() << " of " << c.expectWoken;
        if (!c.all) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(waiters.woken(), c.expectWoken) << "one notify woke more than one";
        }
    }
}

// Threads that start waiting right after a notifyAll, racing the woken ones
// for the monitor, must leave every earlier waiter woken; and a timed wait
// that ran out leaves no record behind for a later notify to waste.
TEST(MonitorWakeupTest, WaitersArrivingAfterANotifyAllLeaveEveryEarlierOneWoken) {
    constexpr int ROUNDS = 100;
    constexpr int EARLY = 3;
    constexpr int LATE = 3;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        Record record;
        ASSERT_NE(record.monitor, nullptr);
        exec::MonitorRecord* monitor = record.monitor;
        Waiters early(monitor, EARLY);
        ASSERT_TRUE(early.allWaiting());
        std::atomic<bool> go{false};
        std::atomic<int> lateNotified{0};
        std::vector<std::thread> late;
        for (int i = 0; i < LATE; ++i) {
            late.emplace_back([&] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                monitor->enter();
                if (monitor->timedWait(20)) {
                    lateNotified.fetch_add(1);
                }
                monitor->exit();
            });
        }
        monitor->enter();
        monitor->notifyAll();
        go.store(true);
        monitor->exit();
        bool allWoken = eventually([&] { return early.woken() == EARLY; });
        for (std::thread& t : late) {
            t.join();
        }
        ASSERT_TRUE(allWoken) << "woken " << early.woken() << " of " << EARLY;
        EXPECT_EQ(lateNotified.load(), 0) << "a wait begun after the notifyAll was notified by it";
    }

    // A waiter whose limit ran out is gone: the next notify wakes the one left.
    Record record;
    exec::MonitorRecord* monitor = record.monitor;
    monitor->enter();
    EXPECT_FALSE(monitor->timedWait(1));
    monitor->exit();
    Waiters left(monitor, 1);
    ASSERT_TRUE(left.allWaiting());
    monitor->enter();
    monitor->notify();
    monitor->exit();
    EXPECT_TRUE(eventually([&] { return left.woken() == 1; }));
}

}  // namespace
