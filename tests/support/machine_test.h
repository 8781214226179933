#pragma once
// A fixture with a started machine and one Context on it, torn down after
// each test; the base of suites that run code or natives on a bare machine.

#include <gtest/gtest.h>

#include "vm/context.h"
#include "vm/gcobject.h"
#include "vm/virtualmachine.h"

namespace testsupport {

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        vm::releaseRef(ctx);
        machine.releaseRoots();
        machine.teardown();
    }

    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
};

}  // namespace testsupport
