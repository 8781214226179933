// /Timer natives called directly with /TimerTask objects whose run is the
// library's empty native; a test hook reports each firing and final call with
// the Context its thread is attached with. Waits are on conditions the hook
// signals, never on time.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "classlib/timer.h"
#include "exec/threads.h"
#include "foundation/timer.h"
#include "native_test_support.h"
#include "platform/clock.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/tryframe.h"
#include "vm/value.h"

#include "bound_natives.h"

namespace {

// What the hook saw, guarded by its mutex.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;  // of each firing's Context
    int firings = 0;
    int finals = 0;
    int unlisted = 0;  // hook calls on a Context that RunningThreads does not list
};

Seen* seen = nullptr;

void recordHook(int32_t event, vm::Context* ctx) {
    bool listed = ctx != nullptr &&
                  exec::findThreadNoRef(static_cast<int32_t>(platform::currentThreadId())) == ctx;
    std::lock_guard<std::mutex> hold(seen->mutex);
    if (!listed) {
        ++seen->unlisted;
    }
    if (event == 1) {
        ++seen->firings;
        seen->names.emplace_back(ctx->threadName.data != nullptr ? ctx->threadName.data : "",
                                 ctx->threadName.length);
    } else {
        ++seen->finals;
    }
    seen->changed.notify_all();
}

class TimerNatives : public classlibtest::NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        seen = &seen_;
        classlib::setTimerTestHook(recordHook);
    }

    void TearDown() override {
        // The stop returns once every firing and final call has ended, so none
        // still runs on the machine that the fixture tears down. The next test
        // gets a fresh service.
        classlib::stopTimerService();
        classlib::setTimerTestHook(nullptr);
        for (vm::Value* v : made_) {
            v->clear();
            delete v;
        }
        made_.clear();
        classlib::startTimerService();
        NativeTest::TearDown();
    }

    vm::Value& instance(const char* path) {
        auto* cell = new vm::Value();
        made_.push_back(cell);
        vm::Class* cls = machine.findClassByName(path, std::strlen(path));
        EXPECT_NE(cls, nullptr);
        if (cls != nullptr) {
            EXPECT_TRUE(cls->newInstance(ctx, cell));
        }
        return *cell;
    }

    vm::Value& timer() {
        vm::Value& t = instance("/Timer");
        vm::Value result;
        classlib::timerConstruct(ctx, &t, nullptr, 0, &result);
        EXPECT_EQ(result.objectPayload(), t.objectPayload());
        result.clear();
        return t;
    }

    vm::Value& task() { return instance("/TimerTask"); }

    // schedule(task, delay[, repeats]) on the Context: "true"/"false" or the
    // raised "class|message".
    std::string schedule(vm::Value& t, vm::Value* taskCell, int32_t delay, int32_t repeats,
                         bool withRepeats, vm::Context* on = nullptr) {
        vm::Context* c = on != nullptr ? on : ctx;
        vm::Value args[3];
        if (taskCell != nullptr) {
            args[0].assign(*taskCell);
        }
        args[1].setInt(delay);
        args[2].setInt(repeats);
        vm::Value result;
        if (withRepeats) {
            classlib::timerScheduleRepeat(c, &t, args, 3, &result);
        } else {
            classlib::timerSchedule(c, &t, args, 2, &result);
        }
        std::string out = boolOrRaised(c, result);
        result.clear();
        args[0].clear();
        return out;
    }

    void cancel(vm::Value& t, vm::Context* on = nullptr) {
        classlib::timerCancel(on != nullptr ? on : ctx, &t, nullptr, 0, nullptr);
    }

    void waitFor(int finals) {
        std::unique_lock<std::mutex> hold(seen_.mutex);
        seen_.changed.wait(hold, [&] { return seen_.finals >= finals; });
    }

    Seen seen_;
    std::vector<vm::Value*> made_;
};

TEST_F(TimerNatives, ChecksRaiseAndLeaveTheTimerAsItWas) {
    vm::Value& t = timer();
    vm::Value& k = task();
    vm::Value noPeer = {};
    vm::Class* timerClass = machine.findClassByName("/Timer", 6);
    ASSERT_TRUE(timerClass->newInstance(ctx, &noPeer));
    const std::string illegal = "/IllegalArgumentException|";
    EXPECT_EQ(schedule(t, nullptr, 10, 1, false), illegal + "task is nilptr");
    EXPECT_EQ(schedule(noPeer, &k, 10, 1, false), illegal + "task is nilptr");
    EXPECT_EQ(schedule(t, &k, -1, 1, true), illegal + "interval < 0");
    EXPECT_EQ(schedule(t, &k, 1000000, -1, true), "true");
    EXPECT_EQ(schedule(t, &k, 10, 1, false), illegal + "timertask already scheduled");
    cancel(noPeer);  // nothing to do, nothing raised
    EXPECT_EQ(takeRaised(), "");
    cancel(t);
    waitFor(1);
    EXPECT_EQ(seen_.firings, 0);
    EXPECT_EQ(schedule(t, &k, 1000000, 1, false), "true");  // idle again at once
    cancel(t);
    cancel(t);  // idle: nothing
    waitFor(2);
    EXPECT_EQ(seen_.unlisted, 0);
    noPeer.clear();
}

// The first schedule of a process that passed its checks is "Timer 1", the
// next "Timer 2": checked in a fresh process, since the numbers are never reset.
TEST_F(TimerNatives, FiringsAreNamedFromOneOnListedContexts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vm::Value& t = timer();
            vm::Value& k = task();
            bool ok = schedule(t, nullptr, 0, 1, false) != "true" &&
                      schedule(t, &k, -5, 1, false) != "true" &&
                      schedule(t, &k, 0, 1, false) == "true";
            waitFor(1);
            vm::Value& u = timer();
            ok = ok && schedule(u, &k, 0, 3, true) == "true";
            waitFor(2);
            std::lock_guard<std::mutex> hold(seen_.mutex);
            ok = ok && seen_.names.size() == 4 && seen_.names[0] == "Timer 1" &&
                 seen_.names[1] == "Timer 2" && seen_.names[3] == "Timer 2" && seen_.unlisted == 0;
            std::fflush(stdout);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TimerNatives, RepeatCountsGiveTheirFirings) {
    struct Case {
        int32_t repeats;
        bool withRepeats;
        int firings;
    } const cases[] = {{1, false, 1}, {3, true, 3}, {0, true, 1}, {1, true, 1}};
    int finals = 0;
    int firings = 0;
    for (const Case& c : cases) {
        vm::Value& t = timer();
        vm::Value& k = task();
        ASSERT_EQ(schedule(t, &k, 0, c.repeats, c.withRepeats), "true");
        waitFor(++finals);
        firings += c.firings;
        std::lock_guard<std::mutex> hold(seen_.mutex);
        EXPECT_EQ(seen_.firings, firings) << c.repeats;
    }
    EXPECT_EQ(seen_.unlisted, 0);
}

TEST_F(TimerNatives, EndedOneShotStaysScheduledAndCancelSparesTheNextTimer) {
    vm::Value& a = timer();
    vm::Value& b = timer();
    vm::Value& k = task();
    ASSERT_EQ(schedule(a, &k, 0, 1, false), "true");
    waitFor(1);
    // B's timer may take the id that A's ended one-shot leaves in A's handle.
    ASSERT_EQ(schedule(b, &k, 0, -1, true), "true");
    cancel(a);
    EXPECT_EQ(schedule(a, &k, 0, 1, false),
              "/IllegalArgumentException|timertask already scheduled");
    {
        std::unique_lock<std::mutex> hold(seen_.mutex);
        int before = seen_.firings;
        seen_.changed.wait(hold, [&] { return seen_.firings >= before + 3; });
        EXPECT_EQ(seen_.finals, 1);  // B is still running
    }
    cancel(b);
    waitFor(2);
}

TEST_F(TimerNatives, StoppedServiceRefusesEveryTimer) {
    vm::Value& pending = timer();
    vm::Value& before = timer();
    vm::Value& k = task();
    ASSERT_EQ(schedule(pending, &k, 1000000, -1, true), "true");
    // A default service must never take a /Timer's task.
    qostl::qoTimerService* fallback = qostl::qoTimerService::create(1);
    ASSERT_NE(fallback, nullptr);
    qostl::qoTimerService* savedDefault = qostl::qoDefaultTimerService;
    qostl::qoDefaultTimerService = fallback;
    classlib::stopTimerService();
    {
        std::lock_guard<std::mutex> hold(seen_.mutex);
        EXPECT_EQ(seen_.finals, 1);  // the pending task ended with the stop
    }
    vm::Value& after = timer();
    // The stop ended the pending task; its /Timer answers false like the others.
    EXPECT_EQ(schedule(pending, &k, 0, 1, false), "false");
    EXPECT_EQ(schedule(before, &k, 0, 1, false), "false");
    EXPECT_EQ(schedule(after, &k, 0, 1, false), "false");
    EXPECT_EQ(schedule(after, &k, -1, 1, false), "/IllegalArgumentException|interval < 0");
    cancel(pending);
    cancel(before);
    cancel(after);
    classlib::stopTimerService();  // a second stop does nothing
    EXPECT_EQ(fallback->dueCount(), 0u);
    qostl::qoDefaultTimerService = savedDefault;
    fallback->destroy();
    EXPECT_EQ(seen_.unlisted, 0);
}

// Four threads schedule and cancel on /Timer objects of their own, with
// firings under way, while the service is stopped: nothing is lost or fired
// after its final call, every record goes back, and once the stop has returned
// every schedule answers false.
TEST_F(TimerNatives, ScheduleCancelAndFiringsRaceTheStop) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS_BEFORE = 200;
    constexpr int ROUNDS_AFTER = 50;
    constexpr int MAX_ROUNDS = 2000000;
    std::vector<vm::Value*> timers;
    std::vector<vm::Value*> tasks;
    for (int i = 0; i < THREADS; ++i) {
        timers.push_back(&timer());
        tasks.push_back(&task());
    }
    std::atomic<bool> stopped{false};
    std::atomic<int> lateTrue{0};
    std::atomic<int> scheduled{0};
    std::mutex m;
    std::condition_variable cv;
    int warmed = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            vm::Context* c = classlibtest::handlingContext(machine);
            ASSERT_NE(c, nullptr);
            // Even threads keep going through the stop; odd ones wait for its end.
            int left = ROUNDS_AFTER;
            for (int r = 0; r < MAX_ROUNDS && left > 0; ++r) {
                if (r == ROUNDS_BEFORE) {
                    std::unique_lock<std::mutex> hold(m);
                    ++warmed;
                    cv.notify_all();
                    if (i % 2 != 0) {
                        cv.wait(hold, [&] { return stopped.load(); });
                    }
                }
                bool afterStop = stopped.load();
                if (afterStop) {
                    --left;
                }
                std::string got =
                    schedule(*timers[i], tasks[i], r % 3, r % 2 == 0 ? -1 : 1, true, c);
                if (got == "true") {
                    ++scheduled;
                    if (afterStop) {
                        ++lateTrue;
                    }
                } else if (got != "false") {
                    // A one-shot that fired stays scheduled; cancel does not change it.
                    EXPECT_EQ(got, "/IllegalArgumentException|timertask already scheduled");
                }
                cancel(*timers[i], c);
                if (got != "true" && got != "false") {
                    // Start over with a fresh /Timer of this thread's own.
                    vm::Class* cls = machine.findClassByName("/Timer", 6);
                    timers[i]->clear();
                    ASSERT_TRUE(cls->newInstance(c, timers[i]));
                    vm::Value result;
                    classlib::timerConstruct(c, timers[i], nullptr, 0, &result);
                    result.clear();
                }
            }
            vm::releaseRef(c);
        });
    }
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return warmed == THREADS; });
    }
    classlib::stopTimerService();
    {
        std::lock_guard<std::mutex> hold(m);
        stopped.store(true);
        cv.notify_all();
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(lateTrue.load(), 0);
    EXPECT_GT(scheduled.load(), 0);
    {
        std::lock_guard<std::mutex> hold(seen_.mutex);
        EXPECT_EQ(seen_.finals, scheduled.load());
        EXPECT_EQ(seen_.unlisted, 0);
    }
    EXPECT_EQ(qostl::qoTimerService::recordsInUse(), 0u);
}

}  // namespace
