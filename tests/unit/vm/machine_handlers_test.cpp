/*
 * Checks how the machine calls its signal and crash handlers: in which order, when a result ends
 * the dispatch, and what happens when the lists change meanwhile. Handlers are instances of one
 * test class whose native, onHandlerCall, logs each call in calls and takes its result from
 * behaviours. Both are globals that SetUp empties for each test. newHandler keeps a reference in
 * held, so a test that wants the machine's list to be the sole owner must clear that value first.
 */
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "class_test_support.h"
#include "exec/methodtable.h"

namespace {

using namespace classtest;

// What the handlers' natives do: each handler object gets a behaviour, and every
// call is recorded with its argument.
struct Call {
    Object* handler;
    // Stays 0 unless the handler got a single integer; likewise text stays empty unless it got a
    // single string.
    int32_t code;
    std::string text;
};

// These live outside the fixture because the native is a plain function and gets no pointer to the
// running test.
std::vector<Call> calls;
std::map<Object*, std::function<int32_t(Object*)>> behaviours;

// A signal dispatch passes an integer and a crash notification passes text, so the argument's type
// code tells them apart.
void onHandlerCall(Context*, Value* self, Value* args, int32_t argc, Value* result) {
    Object* handler = self->objectPayload();
    Call call{handler, 0, ""};
    if (argc == 1 && args[0].typeCode() == TYPE_INT) {
        args[0].getInt(call.code);
    } else if (argc == 1 && args[0].typeCode() == TYPE_STRING) {
        call.text.assign(args[0].textPayload(), args[0].length);
    }
    // Logged before the behaviour runs, so the log keeps the order of the calls even if a
    // behaviour changes the handler lists.
    calls.push_back(call);
    auto it = behaviours.find(handler);
    // A handler without a behaviour returns 0, which means not handled and go on.
    result->setInt(it == behaviours.end() ? 0 : it->second(handler));
}

class HandlerTest : public ClassMachineTest {
protected:
    void SetUp() override {
        ClassMachineTest::SetUp();
        calls.clear();
        behaviours.clear();
        handlerClass = registerBuiltin("/TestHandler", 30, {});
        ASSERT_NE(handlerClass->addNativeMethod(&machine, {onHandlerCall, false, false}), nullptr);
    }
    // The handlers must be let go before the base teardown, which expects an empty Class pool. The
    // behaviours go too, as they capture locals of the finished test.
    void TearDown() override {
        for (Value& v : held) {
            v.clear();
        }
        behaviours.clear();
        ClassMachineTest::TearDown();
    }
    // The returned pointer is borrowed from held. A deque is used because adding at its end does
    // not move the values already stored.
    Object* newHandler() {
        held.emplace_back();
        EXPECT_TRUE(handlerClass->newInstance(ctx, &held.back()));
        return held.back().objectPayload();
    }

    Class* handlerClass = nullptr;
    std::deque<Value> held;
};

TEST_F(HandlerTest, SignalWithoutHandlersIsNotHandled) {
    for (int32_t code : {1, 3, 5, 0, 9}) {
        EXPECT_EQ(machine.dispatchSystemSignal(ctx, code), 0) << code;
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(HandlerTest, ResultBitsDecideHandledAndStop) {
    // Bit 1 of a result stops the dispatch and bit 2 marks the signal as handled. The dispatch
    // answers 2 or 0: in the last case 0 and then 6 give 2, so the extra bit 4 in 6 is dropped.
    struct Case {
        int32_t first;
        int32_t second;
        int32_t expected;
        size_t called;
    } cases[] = {
        {3, 2, 2, 1},  // handled and stop: the second never runs
        {2, 0, 2, 2},  // handled, go on
        {1, 2, 0, 1},  // stop, not handled
        {0, 0, 0, 2}, {0, 6, 2, 2},
    };
    for (const Case& c : cases) {
        Object* a = newHandler();
        Object* b = newHandler();
        behaviours[a] = [&c](Object*) { return c.first; };
        behaviours[b] = [&c](Object*) { return c.second; };
        ASSERT_TRUE(machine.handlers().addSignalHandler(2, a));
        ASSERT_TRUE(machine.handlers().addSignalHandler(2, b));
        calls.clear();
        EXPECT_EQ(machine.dispatchSystemSignal(ctx, 2), c.expected) << c.first << "," << c.second;
        ASSERT_EQ(calls.size(), c.called);
        EXPECT_EQ(calls[0].handler, a);
        EXPECT_EQ(calls[0].code, 2);
        // Without the removal, this case's handlers would be called first in the next one and its
        // check on calls[0] would fail.
        machine.handlers().removeSignalHandler(2, a);
        machine.handlers().removeSignalHandler(2, b);
    }
    EXPECT_EQ(ctx->stackSize(), 0u) << "the arguments are gone after each call";
}

TEST_F(HandlerTest, HandlerMayChangeItsOwnListDuringTheDispatch) {
    // Created first, so held.front() is the value that owns a.
    Object* a = newHandler();
    Object* b = newHandler();
    Object* c = newHandler();
    // a removes itself and adds c; the dispatch goes on over what it took.
    behaviours[a] = [&](Object* self) {
        EXPECT_TRUE(machine.handlers().removeSignalHandler(1, self));
        EXPECT_TRUE(machine.handlers().addSignalHandler(1, c));
        return 0;
    };
    machine.handlers().addSignalHandler(1, a);
    machine.handlers().addSignalHandler(1, b);
    // Only the list holds a: the dispatch's snapshot keeps it alive while it runs.
    held.front().clear();
    EXPECT_EQ(machine.dispatchSystemSignal(ctx, 1), 0);
    // The two calls are a and b. c joined the list during the dispatch and has to wait for the
    // next one.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].handler, b);
    calls.clear();
    machine.dispatchSystemSignal(ctx, 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].handler, b);
    EXPECT_EQ(calls[1].handler, c);
}

TEST_F(HandlerTest, CrashHandlersReceiveTheReportInOrder) {
    Object* a = newHandler();
    Object* b = newHandler();
    Object* late = newHandler();
    behaviours[a] = [&](Object*) {
        machine.handlers().addCrashHandler(late);
        return 0;
    };
    EXPECT_TRUE(machine.handlers().addCrashHandler(a));
    // A handler already in the list is refused, so it cannot be called twice for one crash.
    EXPECT_FALSE(machine.handlers().addCrashHandler(a));
    EXPECT_TRUE(machine.handlers().addCrashHandler(b));
    const char report[] = "Message:boom\nstack:\n";
    // The length leaves out the terminating zero.
    machine.notifyCrashHandlers(ctx, report, sizeof report - 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].handler, a);
    EXPECT_EQ(calls[1].handler, b);
    EXPECT_EQ(calls[1].text, report);
    // The three are a, b and late; the refused duplicate did not count, and late was added too
    // late to be notified.
    EXPECT_EQ(machine.handlers().crashHandlerCount(), 3u);
}

TEST_F(HandlerTest, RegistrationOnAnotherThreadDoesNotWaitForADispatch) {
    Object* a = newHandler();
    Object* other = newHandler();
    std::atomic<bool> inHandler{false};
    std::atomic<bool> registered{false};
    bool seenInside = false;
    behaviours[a] = [&](Object*) {
        // The registrar waits for this flag, so its registration is certain to fall inside the
        // running dispatch.
        inHandler = true;
        // Bounded, so that a registration that waits for the dispatch fails the
        // test instead of hanging it.
        for (int i = 0; i < 10000 && !registered.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seenInside = registered.load();
        return 2;
    };
    machine.handlers().addSignalHandler(4, a);
    std::thread registrar([&] {
        while (!inHandler.load()) {
            std::this_thread::yield();
        }
        machine.handlers().addSignalHandler(4, other);
        // Set only once addSignalHandler has returned; a registration blocked by the dispatch
        // would leave it false until the handler gives up.
        registered = true;
    });
    EXPECT_EQ(machine.dispatchSystemSignal(ctx, 4), 2);
    registrar.join();
    EXPECT_TRUE(seenInside) << "the registration waited for the dispatch to end";
    EXPECT_EQ(machine.handlers().signalHandlerCount(4), 2u);
}

TEST_F(HandlerTest, TeardownReleasesTheListedHandlers) {
    Object* a = newHandler();
    machine.handlers().addCrashHandler(a);
    machine.handlers().addSignalHandler(5, a);
    held.front().clear();
    // One reference for each list. The raw pointer is still valid only because the lists hold the
    // object.
    EXPECT_EQ(a->refCount(), 2);
    // The fixture's teardown finds the Class pool empty only if both lists let go.
}

}  // namespace
