#pragma once
// The debuggee agent as the machine holds it. This step is the agent of a run
// without a debugger: it is constructed, bound to the machine and the main
// Context, records the mode and number it is started with, and is stopped; it
// reports nothing, holds no thread and never blocks. The transports, the
// handshake and the protocol come with the remote debugger.

#include <cstdint>

#include "vm/debuggee.h"

namespace debugger {

class DebuggeeAgent final : public vm::XDebuggeeClient {
public:
    // An agent from qoAlloc; null when no memory could be had.
    static DebuggeeAgent* create();
    void destroy() override;

    void setMachine(vm::VirtualMachine* machine) override { machine_ = machine; }
    void setProgram(vm::Context* mainContext, exec::DebugInfo* info) override;
    void waitForDebuggee(int32_t mode, int32_t number) override;
    void buildDebugMaps() override {}
    void sendDebugMessage(const char*) override {}
    uint32_t debugHook(vm::Context* ctx, uint32_t opcodeWord) override;
    void suspendForDebugger(vm::Context*, bool, vm::Value*) override {}
    bool checkStep(vm::Context*, int32_t) override { return false; }
    void reportThreads(vm::Context*, vm::Value*, int32_t, int32_t) override {}
    bool isConnected() override { return false; }

    vm::VirtualMachine* machine() const { return machine_; }
    vm::Context* mainContext() const { return mainContext_; }
    exec::DebugInfo* debugInfo() const { return debugInfo_; }
    const uint8_t* codeBase() const { return codeBase_; }
    int32_t mode() const { return mode_; }
    int32_t number() const { return number_; }

private:
    DebuggeeAgent() = default;
    ~DebuggeeAgent() = default;

    vm::VirtualMachine* machine_ = nullptr;
    vm::Context* mainContext_ = nullptr;
    exec::DebugInfo* debugInfo_ = nullptr;
    const uint8_t* codeBase_ = nullptr;
    int32_t mode_ = 0;
    int32_t number_ = 0;
};

// Gives the machine an agent of its own; false when none could be made.
bool installDebuggerAgent(vm::VirtualMachine& machine);

}  // namespace debugger
