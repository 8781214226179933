#pragma once
// A debugger agent that does nothing: never connected, every hook passing the
// instruction on. Test agents override only what they record or change.

#include <cstdint>

#include "vm/debuggee.h"

namespace exec {
class DebugInfo;
}

class NullAgent : public vm::XDebuggeeClient {
public:
    void destroy() override { delete this; }
    void setMachine(vm::VirtualMachine*) override {}
    void setProgram(vm::Context*, exec::DebugInfo*) override {}
    void waitForDebuggee(int32_t, int32_t) override {}
    void buildDebugMaps() override {}
    void sendDebugMessage(const char*) override {}
    uint32_t debugHook(vm::Context*, uint32_t word) override { return word & 0x0FFFFFFFu; }
    void suspendForDebugger(vm::Context*, bool, vm::Value*) override {}
    bool checkStep(vm::Context*, int32_t) override { return false; }
    void reportThreads(vm::Context*, vm::Value*, int32_t, int32_t) override {}
    bool isConnected() override { return false; }

protected:
    // destroy deletes through this class, so the agents' own members go too.
    virtual ~NullAgent() = default;
};
