/*
 * Calls string natives directly on cells, with no script running. One test races the natives
 * against a thread that rewrites their receiver, the other checks that an edit builds its result
 * elsewhere. The fixture owns the machine and one context for the test thread; a second thread
 * makes its own context from the same machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "exec/nativeregistry.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/pools.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

#include "bound_natives.h"

namespace {

// Takes the length from the cell, so a zero byte inside the text does not cut it short. Another
// type gives a marker that matches no expected text, so the comparison fails instead of reading a
// payload that is not text.
std::string textOf(const vm::Value& cell) {
    if (cell.typeCode() != vm::TYPE_STRING) {
        return "<not a String>";
    }
    return std::string(cell.textPayload(), cell.length);
}

class StringNatives : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        if (ctx != nullptr) {
            vm::releaseRef(ctx);
        }
        machine.releaseRoots();
        machine.teardown();
        vm::runtimeGlobals().valuePool.destroy();
    }

    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
};

// A receiver in a shared cell that another thread keeps rewriting is read from a
// hold of its own: every result belongs to one of the texts the cell held, and
// no buffer is read after its release.
TEST_F(StringNatives, SharedReceiverReadWhileRewritten) {
    const char* texts[] = {"short", "a much longer text with a needle in it"};
    vm::Value shared;
    shared.setShared(true);
    ASSERT_TRUE(shared.setString(ctx, texts[0], std::strlen(texts[0])));

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        vm::Context* own = machine.newContext();
        // The bound ends the writer even if stop is never set.
        for (int i = 0; i < 2000000 && !stop.load(); ++i) {
            const char* t = texts[i % 2];
            shared.setString(own, t, std::strlen(t));
        }
        vm::releaseRef(own);
    });

    vm::Value needle;
    needle.setString(ctx, "needle", 6);
    int bad = 0;
    for (int i = 0; i < 20000; ++i) {
        vm::Value result;
        classlib::stringUpper(ctx, &shared, nullptr, 0, &result);
        std::string upper = textOf(result);
        if (upper != "SHORT" && upper != "A MUCH LONGER TEXT WITH A NEEDLE IN IT") {
            ++bad;
        }
        classlib::stringIndexOfString(ctx, &shared, &needle, 1, &result);
        int32_t at = static_cast<int32_t>(result.payload);
        // The short text has no needle, hence -1; in the long one 26 characters come before it.
        // Another number would mean a search over a mix of the two texts.
        if (at != -1 && at != 26) {
            ++bad;
        }
        result.clear();
    }
    stop.store(true);
    // The writer must have ended before shared is cleared and goes out of scope, since its lambda
    // refers to both shared and stop.
    writer.join();
    EXPECT_EQ(bad, 0);
    needle.clear();
    shared.clear();
}

// Results are new Strings: the receiver keeps its text and its buffer.
TEST_F(StringNatives, EditingLeavesReceiverAlone) {
    vm::Value self;
    ASSERT_TRUE(self.setString(ctx, "abc", 3));
    const char* before = self.textPayload();
    vm::Value args[2];
    args[0].setInt(1);
    args[1].setChar('X');
    vm::Value result;
    classlib::stringInsertChar(ctx, &self, args, 2, &result);
    EXPECT_EQ(textOf(result), "aXbc");
    EXPECT_EQ(textOf(self), "abc");
    // Equal text could also come from a rewritten copy; the same pointer shows that the receiver's
    // buffer was not replaced.
    EXPECT_EQ(self.textPayload(), before);
    classlib::stringUpper(ctx, &self, nullptr, 0, &result);
    EXPECT_EQ(textOf(result), "ABC");
    EXPECT_EQ(textOf(self), "abc");
    result.clear();
    self.clear();
}

}  // namespace
