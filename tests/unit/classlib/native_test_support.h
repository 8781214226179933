#pragma once
// A machine with the built-in classes registered, for tests that call natives
// directly. The preallocated exceptions exist, and the Context runs one nesting
// depth inside a try block, as a native called from a script with a handler
// does: a raise stays pending for the test to read instead of ending the process.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "classlib/registration.h"
#include "exec/nativeregistry.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/object.h"
#include "vm/tryframe.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlibtest {

class NativeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        machine.setNativeResolver(exec::findNative);
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(classlib::registerBuiltinClasses(&machine, ctx));
        vm::WellKnownClasses& known = vm::wellKnownClasses();
        vm::PreallocatedExceptions& pre = vm::preallocatedExceptions();
        ASSERT_TRUE(known.outOfMemoryException->newInstance(ctx, &pre.outOfMemory));
        ASSERT_TRUE(known.divByZeroException->newInstance(ctx, &pre.divByZero));
        vm::TryFrame* outer = vm::TryFrame::create();
        ASSERT_NE(outer, nullptr);
        outer->depth = 0;
        ctx->currentTryFrame = outer;
        ctx->nestingDepth = 1;
    }

    void TearDown() override {
        if (ctx != nullptr) {
            ctx->pendingException.clear();
            ctx->exceptionPending = 0;
        }
        vm::preallocatedExceptions().outOfMemory.clear();
        vm::preallocatedExceptions().divByZero.clear();
        if (ctx != nullptr) {
            vm::releaseRef(ctx);
        }
        machine.releaseRoots();
        machine.teardown();
        exec::clearNativeRegistry();
        vm::runtimeGlobals().valuePool.destroy();
    }

    // The pending exception as "class path|message" ("" when none is pending),
    // and drops it.
    std::string takeRaised() { return takeRaisedFrom(ctx); }
    static std::string takeRaisedFrom(vm::Context* c) {
        vm::Value& pending = c->pendingException;
        if (pending.typeCode() != vm::TYPE_OBJECT) {
            return "";
        }
        vm::Object* exception = pending.objectPayload();
        const char* path = exception->nameRecord();
        std::string text = path == nullptr ? "?" : path;
        vm::Value* message = pending.fieldCell(0, 0);
        if (message != nullptr && message->typeCode() == vm::TYPE_STRING) {
            text.push_back('|');
            text.append(message->textPayload(), message->length);
        }
        pending.clear();
        c->exceptionPending = 0;
        return text;
    }

    // What a native run on Context c answered: the raised "class|message"
    // (dropped from c), else "true"/"false" for a bool result, else "". Safe to
    // call from several threads, each with its own Context.
    static std::string boolOrRaised(vm::Context* c, const vm::Value& result) {
        if (c->pendingException.typeCode() == vm::TYPE_OBJECT) {
            return takeRaisedFrom(c);
        }
        if (result.typeCode() == vm::TYPE_BOOL) {
            return result.payload != 0 ? "true" : "false";
        }
        return "";
    }

    // Whether the pending exception is the preallocated instance in the cell.
    bool raisedIs(const vm::Value& preallocated) const {
        return ctx->pendingException.typeCode() == vm::TYPE_OBJECT &&
               ctx->pendingException.objectPayload() == preallocated.objectPayload();
    }

    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
};

// A Context for another thread of the test, inside a try block as the fixture's
// own: what a native raises stays pending.
inline vm::Context* handlingContext(vm::VirtualMachine& machine) {
    vm::Context* c = machine.newContext();
    if (c == nullptr) {
        return nullptr;
    }
    vm::TryFrame* outer = vm::TryFrame::create();
    if (outer != nullptr) {
        outer->depth = 0;
        c->currentTryFrame = outer;
        c->nestingDepth = 1;
    }
    return c;
}

// The text of a String cell; "<not a String>" for anything else.
inline std::string textOf(const vm::Value& cell) {
    if (cell.typeCode() != vm::TYPE_STRING) {
        return "<not a String>";
    }
    return std::string(cell.textPayload(), cell.length);
}

}  // namespace classlibtest
