// The /Thread natives that act on the calling thread, called directly: setName
// names the calling Context whatever object it is called on, id reads member 0,
// sleep checks its argument.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "native_test_support.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/value.h"

#include "bound_natives.h"

namespace {

// Calls the natives straight from C++ on one shared /Thread object, without running any script
// code. SetUp creates that object after the base fixture has made the machine and ctx, and
// TearDown clears it before they go. Each test passes a Context and argument cells by hand, then
// checks the Context's name, the result cell or the raised "class|message" text.
class ThreadNatives : public classlibtest::NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        ASSERT_TRUE(machine.findClassByName("/Thread", 7)->newInstance(ctx, &thread));
    }
    void TearDown() override {
        thread.clear();
        NativeTest::TearDown();
    }

    // Copies by the stored length, not up to a zero byte, so a name that kept bytes past its first
    // zero would fail the comparison.
    std::string nameOf(vm::Context* c) const {
        return c->threadName.data == nullptr
                   ? ""
                   : std::string(c->threadName.data, c->threadName.length);
    }

    vm::Value thread;
};

TEST_F(ThreadNatives, SetNameNamesTheCallingContext) {
    vm::Context* other = machine.newContext();
    ASSERT_NE(other, nullptr);
    struct Case {
        vm::Context* caller;
        const char* bytes;
        uint64_t length;
        std::string expected;
    } const cases[] = {
        {ctx, "MainThread", 10, "MainThread"},
        {other, "worker", 6, "worker"},
        // A C text ends at its first zero byte.
        {ctx, "cut\0here", 8, "cut"},
        {ctx, "", 0, ""},
    };
    for (const Case& c : cases) {
        vm::Value arg;
        ASSERT_TRUE(arg.setString(ctx, c.bytes, c.length));
        classlib::threadSetName(c.caller, &thread, &arg, 1, nullptr);
        // The argument is cleared before the name is read, so the name has to outlive the string
        // it came from.
        arg.clear();
        EXPECT_EQ(takeRaised(), "");
        EXPECT_EQ(nameOf(c.caller), c.expected);
    }
    // The later calls on ctx must leave the other Context's name alone.
    EXPECT_EQ(nameOf(other), "worker");
    vm::Value kept;
    ASSERT_TRUE(kept.setString(ctx, "kept", 4));
    classlib::threadSetName(ctx, &thread, &kept, 1, nullptr);
    kept.clear();
    // A nil argument raises, and the name set just before it must survive.
    vm::Value none;
    classlib::threadSetName(ctx, &thread, &none, 1, nullptr);
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|name is nilptr");
    EXPECT_EQ(nameOf(ctx), "kept");
    vm::releaseRef(other);
}

TEST_F(ThreadNatives, IdAndGetIdAndSleep) {
    vm::Value result;
    classlib::threadId(ctx, &thread, nullptr, 0, &result);
    EXPECT_EQ(result.typeCode(), vm::TYPE_LONG);
    EXPECT_EQ(static_cast<int64_t>(result.payload), 0);
    vm::Value id;
    id.setLong(4242);
    thread.setField(0, 0, &id);
    classlib::threadId(ctx, &thread, nullptr, 0, &result);
    EXPECT_EQ(static_cast<int64_t>(result.payload), 4242);
    // Passes no object at all: the answer comes from the calling Context's threadId, not from
    // member 0.
    classlib::threadGetId(ctx, nullptr, nullptr, 0, &result);
    EXPECT_EQ(static_cast<int64_t>(result.payload), static_cast<int64_t>(ctx->threadId));

    // INT64_MIN has low 32 bits of zero, so its refusal shows the sign is tested on the full
    // 64-bit value before the cut.
    struct Case {
        int64_t millis;
        std::string raised;
    } const cases[] = {{-2, "/IllegalArgumentException|time < 0"},
                       {INT64_MIN, "/IllegalArgumentException|time < 0"},
                       {0, ""},
                       // Only the low 32 bits count: 2^32 + 1 sleeps 1 ms.
                       {(int64_t(1) << 32) + 1, ""}};
    for (const Case& c : cases) {
        vm::Value arg;
        arg.setLong(c.millis);
        classlib::threadSleep(ctx, nullptr, &arg, 1, nullptr);
        EXPECT_EQ(takeRaised(), c.raised) << c.millis;
    }
}

}  // namespace
