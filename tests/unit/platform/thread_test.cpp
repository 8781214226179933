/*
 * Starts threads whose bodies report through a raw pointer into the test's own stack, so each
 * started thread must be joined before the test returns.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"

namespace platform {
namespace {

struct Probe {
    std::atomic<uint32_t> seenId{0};
};

TEST(Thread, StartPublishesTheIdTheThreadSeesBeforeItRuns) {
    Probe probe;
    uint32_t id = 0;
    Thread thread;
    ASSERT_TRUE(startThread(
        [](void* raw) {
            auto* p = static_cast<Probe*>(raw);
            p->seenId = currentThreadId();
        },
        &probe, &thread, &id));
    // The id is known as soon as the start returns, before the join.
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, currentThreadId());
    joinThread(thread);
    EXPECT_EQ(probe.seenId.load(), id);
}

TEST(Thread, StartLimitRefusesLaterStartsUntilLifted) {
    std::atomic<int> runs{0};
    auto body = [](void* raw) { static_cast<std::atomic<int>*>(raw)->fetch_add(1); };
    // A limit of 2 leaves two starts: the first two succeed, the third and the detached one are
    // refused, and -1 lifts the limit.
    setThreadStartLimit(2);
    Thread threads[3];
    uint32_t ids[3] = {};
    bool started[3];
    for (int i = 0; i < 3; ++i) {
        started[i] = startThread(body, &runs, &threads[i], &ids[i]);
    }
    EXPECT_TRUE(started[0]);
    EXPECT_TRUE(started[1]);
    EXPECT_FALSE(started[2]);
    EXPECT_FALSE(startDetachedThread(body, &runs));
    setThreadStartLimit(-1);
    Thread again;
    uint32_t againId = 0;
    EXPECT_TRUE(startThread(body, &runs, &again, &againId));
    joinThread(threads[0]);
    joinThread(threads[1]);
    joinThread(again);
    // Two starts under the limit and one after it make 3, so the refused ones never ran the body;
    // the joins come first to make the count final.
    EXPECT_EQ(runs.load(), 3);
    EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace platform
