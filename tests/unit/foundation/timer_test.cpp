/*
 * Runs qoTimerService, TimerHandle and TimerServiceRef against real threads and the monotonic
 * clock. A test makes a service through the fixture and adds timers whose user value is a
 * Recorder; the service calls Recorder::callback, which logs the call under a lock and wakes the
 * waiting test. Event 1 is a firing, and the other values mark a timer's last call: 0 when its
 * repeat count ran out, -1 when it was cancelled or its service stopped. TearDown destroys a
 * service that is still held, then compares the record and thread counts with those taken in
 * SetUp, so a leak fails the test that caused it.
 */
#include "foundation/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "platform/thread.h"
#include "tests/unit/foundation/thread_test_support.h"

namespace qostl {
namespace {

using testing::BoundedLock;
using testing::Gate;
using testing::liveThreadCount;
using testing::LONG_WAIT;
using testing::threadBaseline;
using testing::threadCountReaches;

// A negative repeat count: the timer fires until it is cancelled, so its last call carries -1 and
// not 0.
constexpr int32_t FOREVER = -1;
constexpr int32_t FAR = 1000000;  // an interval no test waits for

struct Event {
    uint32_t id;
    int32_t event;
    int64_t at;
    uint32_t thread;
    bool hasRecord;
};

// The calls one timer received, through its user value. An optional hook runs
// inside each call, before it is recorded.
class Recorder {
public:
    // Static so that it can be passed as a plain callback. The user value has to be a Recorder
    // that outlives the timer's last call.
    static void callback(uint32_t id, int32_t event, void* user, TimerRecord* record) {
        auto* recorder = static_cast<Recorder*>(user);
        // The hook runs before lock_ is taken, so it may block on a gate or call back into the
        // service while the test still reads the events. What it writes is visible to a test that
        // has waited for this call, because recording and waiting share lock_.
        if (recorder->hook) {
            recorder->hook(id, event);
        }
        std::lock_guard<std::mutex> hold(recorder->lock_);
        // The time is read after the hook, so a slow hook can only move it later. Checks that a
        // call came no earlier than some time still hold.
        recorder->events_.push_back(
            {id, event, monotonicMillis(), currentThreadId(), record != nullptr});
        recorder->changed_.notify_all();
    }

    // Waits (bounded) until the timer has had its last call.
    bool waitForFinal() {
        return waitUntil([&] { return finalsLocked() > 0; });
    }
    bool waitForFirings(size_t n) {
        return waitUntil([&] { return firingsLocked() >= n; });
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }

    // Read without the lock, so it is set before the recorder's timer is added.
    std::function<void(uint32_t, int32_t)> hook;

private:
    bool waitUntil(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> hold(lock_);
        // The condition is tested before the first wait, so a call recorded earlier is not missed.
        // It runs with lock_ held, which is why the counting helpers below do not lock. The result
        // is false if LONG_WAIT passes first.
        return changed_.wait_for(hold, LONG_WAIT, done);
    }
    size_t finalsLocked() const {
        size_t n = 0;
        for (const Event& e : events_) {
            // The comparison adds 0 or 1, so 0 and -1 both count as a last call.
            n += e.event != 1;
        }
        return n;
    }
    size_t firingsLocked() const {
        size_t n = 0;
        for (const Event& e : events_) {
            n += e.event == 1;
        }
        return n;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Checks the shape of a finished timer's calls: firings, then one last call with
// the record, the expected event and nothing after it.
void expectEnded(Recorder& recorder, int32_t finalEvent) {
    std::vector<Event> events = recorder.events();
    // An ASSERT in a helper leaves only the helper, not the test; here it keeps back() from being
    // used on an empty vector.
    ASSERT_FALSE(events.empty());
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].event, 1) << "call " << i;
        EXPECT_FALSE(events[i].hasRecord);
    }
    EXPECT_EQ(events.back().event, finalEvent);
    EXPECT_TRUE(events.back().hasRecord);
}

class TimerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both counts are taken before a service exists and serve as the baseline for the whole
        // test, so records or threads already in use do not disturb it.
        threadsBefore_ = threadBaseline();
        recordsBefore_ = qoTimerService::recordsInUse();
    }
    void TearDown() override {
        // Null if the test made no service or destroyed it itself. Destroying comes before the
        // counts are compared, since live timers still hold records and running services hold
        // threads.
        if (service_ != nullptr) {
            service_->destroy();
        }
        EXPECT_EQ(qoTimerService::recordsInUse(), recordsBefore_);
        EXPECT_TRUE(threadCountReaches(threadsBefore_));
    }
    // Meant for one call per test: a second would overwrite the only pointer TearDown has to the
    // first service.
    qoTimerService* make(uint32_t workers) {
        service_ = qoTimerService::create(workers);
        return service_;
    }
    // Returns the timer's id, or 0 if the service refused it.
    uint32_t add(int32_t interval, Recorder& recorder, int32_t repeats) {
        return service_->add(interval, &Recorder::callback, &recorder, repeats);
    }

    // A last call comes before the timer's id and record go back; this waits
    // (bounded) until only the given number of this test's records is in use.
    bool recordsComeDownTo(uint64_t live) {
        // Polls about once a millisecond, so it gives up after 20 seconds or a little more.
        for (int i = 0; i < 20000; ++i) {
            if (qoTimerService::recordsInUse() == recordsBefore_ + live) {
                return true;
            }
            sleepMillis(1);
        }
        return false;
    }

    // Recorders live as long as the fixture, so that the last calls made while
    // TearDown destroys the service still find theirs.
    Recorder* fresh(size_t n = 1) {
        // The recorders sit in an array of their own, so their addresses stay valid when the outer
        // vector grows and moves its pointers.
        recorders_.push_back(std::make_unique<Recorder[]>(n));
        return recorders_.back().get();
    }

    std::vector<std::unique_ptr<Recorder[]>> recorders_;
    qoTimerService* service_ = nullptr;
    int threadsBefore_ = 0;
    uint64_t recordsBefore_ = 0;
};

// The intervals are far off, so ids go back only through cancel. After ids 1, 2 and 3, cancelling
// 2 makes the next add return 2; cancelling 1 and then 2 makes the next two adds return 2 and then
// 1.
TEST_F(TimerServiceTest, IdsCountFromOneAndFreedIdsComeBackLastInFirstOut) {
    ASSERT_NE(make(2), nullptr);
    Recorder* r = fresh(6);
    EXPECT_EQ(add(FAR, r[0], FOREVER), 1u);
    EXPECT_EQ(add(FAR, r[1], FOREVER), 2u);
    EXPECT_EQ(add(FAR, r[2], FOREVER), 3u);
    // A freed id in the middle is given out again.
    EXPECT_TRUE(service_->cancel(2));
    EXPECT_EQ(add(FAR, r[3], FOREVER), 2u);
    // The last id handed out lowers the last id instead.
    EXPECT_TRUE(service_->cancel(3));
    EXPECT_EQ(add(FAR, r[4], FOREVER), 3u);
    // The most recently freed id first.
    EXPECT_TRUE(service_->cancel(1));
    EXPECT_TRUE(service_->cancel(2));
    EXPECT_EQ(add(FAR, r[5], FOREVER), 2u);
    EXPECT_EQ(add(FAR, r[0], FOREVER), 1u);
}

TEST_F(TimerServiceTest, OneShotThatEndedGivesItsIdBack) {
    ASSERT_NE(make(2), nullptr);
    Recorder* r = fresh(4);
    EXPECT_EQ(add(FAR, r[0], FOREVER), 1u);
    EXPECT_EQ(add(1, r[1], 1), 2u);
    EXPECT_EQ(add(FAR, r[2], FOREVER), 3u);
    ASSERT_TRUE(r[1].waitForFinal());
    // The two far timers keep their records, hence 2. Without this wait the next add could run
    // before id 2 is free and get a different id.
    ASSERT_TRUE(recordsComeDownTo(2));
    EXPECT_EQ(add(FAR, r[3], FOREVER), 2u);
}

TEST_F(TimerServiceTest, RepeatCountsGiveTheirFiringsAndOneLastCall) {
    ASSERT_NE(make(2), nullptr);
    struct Case {
        int32_t repeats;
        int32_t interval;
        size_t firings;  // for a timer that runs for ever: firings before the cancel
        int32_t finalEvent;
    } cases[] = {
        {1, 20, 1, 0},
        {0, 20, 0, 0},
        {3, 15, 3, 0},
        {FOREVER, 10, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repeats);
        Recorder& recorder = *fresh();
        // Taken before the add, so the due times computed from it are never later than the real
        // ones.
        int64_t start = monotonicMillis();
        uint32_t id = add(c.interval, recorder, c.repeats);
        ASSERT_NE(id, 0u);
        if (c.repeats < 0) {
            ASSERT_TRUE(recorder.waitForFirings(c.firings));
            EXPECT_TRUE(service_->cancel(id));
        }
        ASSERT_TRUE(recorder.waitForFinal());
        // Nothing may follow the last call.
        sleepMillis(3 * c.interval);
        expectEnded(recorder, c.finalEvent);
        std::vector<Event> events = recorder.events();
        // The last entry is the final call, not a firing.
        size_t firings = events.size() - 1;
        if (c.repeats >= 0) {
            EXPECT_EQ(firings, c.firings);
        } else {
            // More firings may slip in between the third one and the cancel.
            EXPECT_GE(firings, c.firings);
        }
        // Firing k comes no earlier than k intervals after the add; a count of 0
        // ends at the due time.
        for (size_t k = 0; k < events.size(); ++k) {
            // With an interval of 15, call 2 is the third firing and is due no earlier than start
            // + 45.
            int64_t due = start + int64_t(c.interval) * int64_t(k + 1);
            // The last call of a timer that fired is skipped: for one repeat it is call 1, and
            // this formula would wrongly demand a second interval for it.
            if (events[k].event == 1 || c.repeats == 0) {
                EXPECT_GE(events[k].at, due) << "call " << k;
            }
        }
    }
}

TEST_F(TimerServiceTest, CancelRemovesAWaitingTimerOnceOnTheCallingThread) {
    ASSERT_NE(make(2), nullptr);
    Recorder& recorder = *fresh();
    uint32_t id = add(FAR, recorder, FOREVER);
    EXPECT_TRUE(service_->cancel(id));
    // The last call has run on this thread before cancel returned.
    std::vector<Event> events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, -1);
    EXPECT_EQ(events[0].thread, currentThreadId());
    // The id is free now, and 77 was never given out. The refused calls must not produce a second
    // last call, which the final count checks.
    EXPECT_FALSE(service_->cancel(id));
    EXPECT_FALSE(service_->cancel(77));
    EXPECT_FALSE(service_->resetTimer(id, 10));
    EXPECT_EQ(recorder.events().size(), 1u);
}

TEST_F(TimerServiceTest, TimersDueAtOneTimeFireInTheOrderAdded) {
    // With a single worker the callbacks run one after another, so the logged order is the order
    // in which they were queued.
    ASSERT_NE(make(1), nullptr);
    std::mutex lock;
    std::vector<uint32_t> order;
    Recorder* recorders = fresh(60);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 60; ++i) {
        recorders[i].hook = [&](uint32_t id, int32_t event) {
            if (event == 1) {
                std::lock_guard<std::mutex> hold(lock);
                order.push_back(id);
            }
        };
    }
    // Added within a few milliseconds, so many share a due time.
    for (int i = 0; i < 60; ++i) {
        ids.push_back(add(50, recorders[i], 1));
    }
    // Once all the last calls are in, no hook touches the vector any more and it can be compared
    // as a whole.
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(recorders[i].waitForFinal());
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(order, ids);
}

TEST_F(TimerServiceTest, ResetOfAQueuedTimerAddsTheIntervalTwice) {
    ASSERT_NE(make(1), nullptr);
    // The only worker is held by a slow firing, so the next due timer waits in
    // the queue.
    Gate slowIn, slowGo;
    Recorder& slow = *fresh();
    slow.hook = [&](uint32_t, int32_t event) {
        if (event == 1) {
            slowIn.open();
            slowGo.wait();
        }
    };
    Recorder& queued = *fresh();
    ASSERT_NE(add(1, slow, 1), 0u);
    // The worker must be busy before the second timer is added, or that timer could fire at once.
    ASSERT_TRUE(slowIn.wait());
    uint32_t id = add(5, queued, 2);
    ASSERT_NE(id, 0u);
    // Zero means the second timer is no longer waiting for its time; as the worker is held, its
    // firing must still be queued.
    for (int i = 0; i < 20000 && service_->dueCount() != 0; ++i) {
        sleepMillis(1);
    }
    ASSERT_EQ(service_->dueCount(), 0u);
    int64_t resetAt = monotonicMillis();
    EXPECT_TRUE(service_->resetTimer(id, 150));
    slowGo.open();
    ASSERT_TRUE(queued.waitForFinal());
    std::vector<Event> events = queued.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].event, 1);
    // The firing already queued is events[0] and may run as soon as the gate opens. The one after
    // it comes two new intervals after the reset, here at least 300 ms.
    EXPECT_GE(events[1].at, resetAt + 2 * 150);
}

TEST_F(TimerServiceTest, ResetMovesAWaitingTimer) {
    ASSERT_NE(make(2), nullptr);
    Recorder& recorder = *fresh();
    uint32_t id = add(FAR, recorder, 1);
    int64_t resetAt = monotonicMillis();
    EXPECT_TRUE(service_->resetTimer(id, 30));
    ASSERT_TRUE(recorder.waitForFinal());
    expectEnded(recorder, 0);
    EXPECT_GE(recorder.events()[0].at, resetAt + 30);
    // The id may or may not have gone back yet; a negative interval is refused in either case.
    EXPECT_FALSE(service_->resetTimer(id, -1));
}

TEST_F(TimerServiceTest, DestroyDeliversTheCancelBeforeItsThreadsEnd) {
    ASSERT_NE(make(2), nullptr);
    Recorder& recorder = *fresh();
    std::atomic<int> threadsAtFinal{0};
    recorder.hook = [&](uint32_t, int32_t event) {
        if (event != 1) {
            threadsAtFinal = liveThreadCount();
        }
    };
    ASSERT_NE(add(2, recorder, FOREVER), 0u);
    ASSERT_TRUE(recorder.waitForFirings(2));
    service_->destroy();
    // Cleared so that TearDown does not destroy the service a second time.
    service_ = nullptr;
    expectEnded(recorder, -1);
    // Two workers and the dispatcher make three threads, and all must still be alive during the
    // last call.
    EXPECT_GE(threadsAtFinal.load(), threadsBefore_ + 3);
}

TEST_F(TimerServiceTest, StoppingServiceRefusesEverythingEvenFromALastCall) {
    ASSERT_NE(make(2), nullptr);
    Recorder& other = *fresh();
    uint32_t otherId = add(FAR, other, FOREVER);
    Recorder& recorder = *fresh();
    // 99 is neither 0 nor 1, so a hook that never ran shows up as a failure.
    uint32_t added = 99, cancelled = 99, reset = 99;
    recorder.hook = [&](uint32_t id, int32_t event) {
        if (event == -1) {
            added = service_->add(1, &Recorder::callback, &recorder, 1);
            cancelled = service_->cancel(otherId);
            reset = service_->resetTimer(id, 5);
        }
    };
    ASSERT_NE(add(FAR, recorder, FOREVER), 0u);
    service_->stop();
    // Read without waiting: stop() has to deliver the last calls before it returns.
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(cancelled, 0u);
    EXPECT_EQ(reset, 0u);
    expectEnded(recorder, -1);
    expectEnded(other, -1);
    Recorder& late = *fresh();
    EXPECT_EQ(add(1, late, 1), 0u);
    EXPECT_FALSE(service_->cancel(otherId));
    // A second stop must do no harm. The service object itself still exists and is destroyed in
    // TearDown.
    service_->stop();
    EXPECT_TRUE(threadCountReaches(threadsBefore_));
}

TEST_F(TimerServiceTest, SlowCallbackDoesNotDelayAnotherTimerWhileAWorkerIsFree) {
    ASSERT_NE(make(2), nullptr);
    Gate fastFired;
    bool slowSawFast = false;
    Recorder& slow = *fresh();
    Recorder& fast = *fresh();
    slow.hook = [&](uint32_t, int32_t event) {
        if (event == 1) {
            // Holds one worker until the other timer fires, so the result is true only if the
            // second worker ran that firing meanwhile.
            slowSawFast = fastFired.wait();
        }
    };
    fast.hook = [&](uint32_t, int32_t event) {
        if (event == 1) {
            fastFired.open();
        }
    };
    ASSERT_NE(add(1, slow, 1), 0u);
    ASSERT_NE(add(30, fast, 1), 0u);
    ASSERT_TRUE(slow.waitForFinal());
    ASSERT_TRUE(fast.waitForFinal());
    EXPECT_TRUE(slowSawFast);
}

TEST_F(TimerServiceTest, StaleHandleDoesNotCancelTheTimerThatNowHasItsId) {
    ASSERT_NE(make(2), nullptr);
    TimerHandle first;
    first.service = service_;
    Recorder& firstCalls = *fresh();
    ASSERT_TRUE(first.schedule(&Recorder::callback, &firstCalls, 1, 1));
    ASSERT_TRUE(firstCalls.waitForFinal());
    // The id has to be free before the second handle schedules, so that both handles end up with
    // the same id.
    ASSERT_TRUE(recordsComeDownTo(0));
    // The one-shot ended without telling its handle.
    EXPECT_TRUE(first.isScheduled());

    TimerHandle second;
    second.service = service_;
    Recorder& secondCalls = *fresh();
    ASSERT_TRUE(second.schedule(&Recorder::callback, &secondCalls, FAR, FOREVER));
    ASSERT_EQ(second.id, first.id);
    // The ids are equal, so the cancel must tell the two timers apart by something else. A cancel
    // that fails returns null and leaves the handle marked as scheduled.
    EXPECT_EQ(first.cancel(), nullptr);
    EXPECT_TRUE(first.isScheduled());
    EXPECT_TRUE(secondCalls.events().empty());

    // A cancel that succeeds returns the handle itself and clears it, so the next one finds
    // nothing to do.
    EXPECT_EQ(second.cancel(), &second);
    EXPECT_FALSE(second.isScheduled());
    expectEnded(secondCalls, -1);
    EXPECT_EQ(second.cancel(), nullptr);
}

TEST_F(TimerServiceTest, LastCallMayAddCancelAndResetOnItsOwnService) {
    ASSERT_NE(make(2), nullptr);
    Recorder& inner = *fresh();
    uint32_t added = 0;
    bool reset = false, cancelled = false;
    Recorder& ending = *fresh();
    ending.hook = [&](uint32_t, int32_t event) {
        if (event == 0) {
            added = service_->add(FAR, &Recorder::callback, &inner, FOREVER);
            reset = service_->resetTimer(added, FAR + 1);
            // The inner timer's last call runs inside this cancel, nested in the outer timer's own
            // last call.
            cancelled = service_->cancel(added);
        }
    };
    ASSERT_NE(add(1, ending, 1), 0u);
    ASSERT_TRUE(ending.waitForFinal());
    EXPECT_NE(added, 0u);
    EXPECT_TRUE(reset);
    EXPECT_TRUE(cancelled);
    expectEnded(inner, -1);
}

TEST_F(TimerServiceTest, LastCallWaitingForALockThatAFiringHoldsCompletes) {
    ASSERT_NE(make(2), nullptr);
    // Taking this lock can fail instead of blocking for ever, so a deadlock appears as a failed
    // check.
    BoundedLock shared;
    Gate holderIn, finalIn;
    bool finalGotLock = false, holderSawFinal = false;
    uint32_t holderResult = 0;
    std::atomic<bool> holderDone{false};
    // A firing takes the lock, waits until the other timer's last call is under
    // way and then uses the service while that call waits for the lock.
    Recorder& holder = *fresh();
    holder.hook = [&](uint32_t id, int32_t event) {
        // The timer repeats every millisecond; only its first firing plays this part.
        if (event == 1 && !holderDone) {
            holderDone = true;
            shared.take();
            holderIn.open();
            holderSawFinal = finalIn.wait();
            // If the service kept a lock of its own during a last call, this reset would wait for
            // that call while the call waits for the shared lock.
            holderResult = service_->resetTimer(id, FAR);
            shared.give();
        }
    };
    Recorder& ending = *fresh();
    ending.hook = [&](uint32_t, int32_t event) {
        if (event == 0) {
            finalIn.open();
            finalGotLock = shared.take();
            if (finalGotLock) {
                shared.give();
            }
        }
    };
    uint32_t holderId = add(1, holder, FOREVER);
    ASSERT_NE(holderId, 0u);
    // The lock must be held before the second timer exists, or its last call could take it first.
    ASSERT_TRUE(holderIn.wait());
    ASSERT_NE(add(1, ending, 1), 0u);
    ASSERT_TRUE(ending.waitForFinal());
    EXPECT_TRUE(holderSawFinal);
    EXPECT_TRUE(finalGotLock);
    EXPECT_EQ(holderResult, 1u);
    EXPECT_TRUE(service_->cancel(holderId));
    ASSERT_TRUE(holder.waitForFinal());
}

TEST_F(TimerServiceTest, WakeUpsBeforeTheDueTimeNeverFireATimer) {
    ASSERT_NE(make(2), nullptr);
    // A static switch, not tied to this service, so it is turned off again at the end of the test.
    qoTimerService::setEarlyWakes(true);
    int32_t intervals[] = {40, 120, 250};
    Recorder* recorders = fresh(3);
    int64_t start = monotonicMillis();
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(add(intervals[i], recorders[i], 1), 0u);
    }
    // Timers added and cancelled meanwhile wake the dispatcher again and again.
    while (monotonicMillis() < start + 260) {
        Recorder& passing = *fresh();
        uint32_t id = add(FAR, passing, FOREVER);
        EXPECT_TRUE(service_->cancel(id));
        sleepMillis(2);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(recorders[i].waitForFinal());
        std::vector<Event> events = recorders[i].events();
        EXPECT_GE(events[0].at, start + intervals[i]);
    }
    qoTimerService::setEarlyWakes(false);
}

TEST_F(TimerServiceTest, CreateFailsCleanlyWhenThreadsCannotBeMade) {
    struct Case {
        uint32_t workers;
        int64_t threadsAllowed;
    } cases[] = {{2, 0}, {2, 1}, {2, 2}, {0, 2}, {5, 5}};
    // Two workers need three threads with the dispatcher, so limits of 0, 1 and 2 stop the start
    // at different points; five workers with five threads lack just one. Threads that did start
    // must be gone afterwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threadsAllowed);
        platform::setThreadStartLimit(c.threadsAllowed);
        qoTimerService* service = qoTimerService::create(c.workers);
        // Lifted right after the call, since the largest service below needs its threads.
        platform::setThreadStartLimit(-1);
        EXPECT_EQ(service, nullptr);
        EXPECT_TRUE(threadCountReaches(threadsBefore_));
    }
    // More workers than one pool runs at once would wait for ever.
    EXPECT_EQ(qoTimerService::create(qoTimerService::MAX_WORKERS + 1), nullptr);
    qoTimerService* largest = qoTimerService::create(qoTimerService::MAX_WORKERS);
    ASSERT_NE(largest, nullptr);
    largest->destroy();
}

TEST_F(TimerServiceTest, BadArgumentsAreRefused) {
    ASSERT_NE(make(2), nullptr);
    Recorder& recorder = *fresh();
    EXPECT_EQ(add(-1, recorder, 1), 0u);
    EXPECT_EQ(service_->add(10, nullptr, nullptr, 1), 0u);
    // create() returns a service that is already running, so starting it again is refused.
    EXPECT_FALSE(service_->start(2));
    TimerHandle none;
    EXPECT_FALSE(none.schedule(&Recorder::callback, &recorder, 1, 1));
    EXPECT_EQ(none.cancel(), nullptr);
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(TimerServiceTest, ServiceRefOwnsItsService) {
    TimerHandle handle;
    Recorder& recorder = *fresh();
    {
        TimerServiceRef ref;
        ASSERT_TRUE(ref.create());
        // The handle keeps a plain pointer to the service and outlives the block, so it must not
        // be used after the block ends.
        handle = ref.makeHandle();
        EXPECT_EQ(handle.service, ref.service);
        EXPECT_FALSE(handle.isScheduled());
        ASSERT_TRUE(handle.schedule(&Recorder::callback, &recorder, FAR, FOREVER));
        EXPECT_TRUE(handle.isScheduled());
    }
    // The holder's end destroyed the service, which cancelled the timer.
    expectEnded(recorder, -1);
}

// Eight threads add, cancel and reset timers through handles while callbacks fire
// and schedule more; every timer gets exactly one last call and nothing is left.
TEST_F(TimerServiceTest, StressEveryTimerEndsOnce) {
    ASSERT_NE(make(3), nullptr);
    struct Timer {
        std::atomic<int> finals{0};
        std::atomic<int> firings{0};
        int spawns = 0;  // firings that may still schedule a follow-up
    };
    std::mutex timersLock;
    // Pointers keep each Timer at a fixed address while the vector grows, as running callbacks
    // hold raw pointers to them.
    std::vector<std::unique_ptr<Timer>> timers;
    std::atomic<int> added{0};
    std::atomic<int> doubleFinals{0};
    qoTimerService* service = service_;
    struct Context {
        qoTimerService* service;
        std::mutex* timersLock;
        std::vector<std::unique_ptr<Timer>>* timers;
        std::atomic<int>* added;
        std::atomic<int>* doubleFinals;
    };
    // Static because the callback must convert to a plain function pointer and so cannot capture;
    // it reaches the test's locals through this. It is set before the first timer is added.
    static Context* context = nullptr;
    Context here{service, &timersLock, &timers, &added, &doubleFinals};
    context = &here;

    static auto newTimer = [](int spawns) {
        auto timer = std::make_unique<Timer>();
        timer->spawns = spawns;
        Timer* raw = timer.get();
        std::lock_guard<std::mutex> hold(*context->timersLock);
        context->timers->push_back(std::move(timer));
        return raw;
    };
    static qoTimerCallback callback = [](uint32_t, int32_t event, void* user, TimerRecord*) {
        auto* timer = static_cast<Timer*>(user);
        if (event != 1) {
            // fetch_add gives the earlier value, so anything but 0 means a second last call.
            if (timer->finals.fetch_add(1) != 0) {
                context->doubleFinals->fetch_add(1);
            }
            return;
        }
        int firing = timer->firings.fetch_add(1);
        // With one spawn only the first firing passes (0 < 1). The follow-up gets none, so chains
        // end after one step.
        if (firing < timer->spawns) {
            Timer* next = newTimer(0);
            if (context->service->add(firing % 3, callback, next, 1) != 0) {
                context->added->fetch_add(1);
            } else {
                next->finals = 1;  // refused: no call will come
            }
        }
    };

    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            TimerHandle handles[4];
            uint32_t seed = 12345u + 977u * uint32_t(t);
            auto next = [&seed] {
                seed = seed * 1103515245u + 12345u;
                // The low bits of such a generator repeat after a short cycle, so the upper half
                // is used.
                return seed >> 16;
            };
            for (int round = 0; round < ROUNDS; ++round) {
                TimerHandle& handle = handles[next() % 4];
                handle.service = context->service;
                switch (next() % 4) {
                    case 0:
                    case 1:
                        // An unused handle is scheduled at once, a used one after a successful
                        // cancel. A failed cancel leaves the handle marked as scheduled, so about
                        // half of those rounds replace it anyway; otherwise a handle whose timer
                        // has ended would never be used again.
                        if (!handle.isScheduled() || handle.cancel() != nullptr ||
                            next() % 2 == 0) {
                            Timer* timer = newTimer(int(next() % 2));
                            // Gives -1 to 3, which covers timers that run for ever, that only end,
                            // and that fire one to three times.
                            int32_t repeats = int32_t(next() % 5) - 1;
                            if (handle.schedule(callback, timer, int32_t(next() % 4), repeats)) {
                                context->added->fetch_add(1);
                            } else {
                                timer->finals = 1;
                            }
                        }
                        break;
                    case 2:
                        handle.cancel();
                        break;
                    default:
                        // The id may by now belong to another thread's timer or to none, so the
                        // result is ignored.
                        context->service->resetTimer(handle.id, int32_t(next() % 3));
                        break;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The threads are joined first, so only callbacks can still add timers here. Destroying the
    // service ends the remaining timers, after which the list can be read without its lock.
    service_->destroy();
    service_ = nullptr;
    EXPECT_EQ(doubleFinals.load(), 0);
    int missing = 0;
    for (const auto& timer : timers) {
        // Refused timers had their count set to 1 by hand, so every entry must be exactly 1.
        missing += timer->finals.load() != 1;
    }
    EXPECT_EQ(missing, 0);
    // At least 5000 timers must have been accepted (8 * 2500 / 4), or the test proved little.
    EXPECT_GT(added.load(), THREADS * ROUNDS / 4);
    context = nullptr;
}

}  // namespace
}  // namespace qostl
