#pragma once
// Shared fixture of the instruction tests that run linked images: a Context
// whose raises are observed through a try block of an outer nesting depth (the
// code runs as a callback of a native whose caller has a try block, so every
// raise leaves the run with 161 and stays pending), the exception classes the
// handlers raise, and the preallocated /OutOfMemoryException and
// /DivByZeroException.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "exec/interpreter.h"
#include "loader_test_support.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/tryframe.h"

namespace programtest {

class LinkedProgramTest : public loadertest::LoaderTest {
protected:
    void SetUp() override {
        LoaderTest::SetUp();
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        vm::WellKnownClasses& known = vm::wellKnownClasses();
        saved = known;
        for (vm::Class** cls : {&known.nullPointerException, &known.outOfMemoryException,
                                &known.stackOverflowException, &known.illegalArgumentException,
                                &known.classCastException, &known.divByZeroException,
                                &known.indexOutOfBoundsException}) {
            *cls = newExceptionClass();
        }
        ASSERT_TRUE(known.outOfMemoryException->newInstance(
            ctx, &vm::preallocatedExceptions().outOfMemory));
        ASSERT_TRUE(
            known.divByZeroException->newInstance(ctx, &vm::preallocatedExceptions().divByZero));
        vm::TryFrame* outer = vm::TryFrame::create();
        ASSERT_NE(outer, nullptr);
        outer->depth = 0;
        ctx->currentTryFrame = outer;
        ctx->nestingDepth = 1;
    }
    void TearDown() override {
        vm::preallocatedExceptions().outOfMemory.clear();
        vm::preallocatedExceptions().divByZero.clear();
        vm::wellKnownClasses() = saved;
        vm::releaseRef(ctx);
        for (vm::Class* cls : exceptionClasses) {
            vm::releaseRef(cls);
        }
        LoaderTest::TearDown();
    }

    vm::Class* newExceptionClass() {
        vm::Class* cls = machine.newClassObject();
        exceptionClasses.push_back(cls);
        return cls;
    }

    // Loads and links the program and points the Context at its first
    // instruction, with an empty frame open.
    void link(const std::string& text) {
        std::vector<uint8_t> bytes = assemble(text);
        ASSERT_FALSE(bytes.empty());
        ASSERT_TRUE(load(bytes)) << errorText();
        ctx->setCode(image + 176, static_cast<int32_t>(bytes.size() - 176));
        ctx->pc = 0;
        ctx->pendingLength = 0;
        ctx->pushCallFrame(0);
    }
    int32_t run(const std::string& text) {
        link(text);
        if (::testing::Test::HasFatalFailure()) {
            return -1;
        }
        return exec::interpret(ctx);
    }

    vm::Value& r(int i) { return ctx->registers[i]; }
    // The class of the instance a cell holds (through its link for a nested
    // class), null for anything else.
    static vm::Object* classOf(const vm::Value& cell) {
        if (cell.typeCode() != vm::TYPE_OBJECT || cell.objectPayload()->kind() != vm::KIND_CLASS) {
            return nullptr;
        }
        return static_cast<vm::Class*>(cell.objectPayload())->parentLink();
    }
    // The class of the pending exception instance; null when none is pending.
    vm::Object* pendingClass() { return classOf(ctx->pendingException); }
    bool divByZeroPending() {
        return ctx->pendingException.typeCode() == vm::TYPE_OBJECT &&
               ctx->pendingException.payload == vm::preallocatedExceptions().divByZero.payload;
    }
    void clearPending() {
        ctx->pendingException.clear();
        ctx->exceptionPending = 0;
    }
    // The class the image registered under the path.
    vm::Class* classAt(const char* path) {
        return static_cast<vm::Class*>(machine.findClassByName(path, std::strlen(path)));
    }

    vm::Context* ctx = nullptr;
    vm::WellKnownClasses saved{};
    std::vector<vm::Class*> exceptionClasses;
};

}  // namespace programtest
