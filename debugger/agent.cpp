#include "debugger/agent.h"

#include <new>

#include "foundation/memory.h"
#include "vm/context.h"
#include "vm/virtualmachine.h"

namespace debugger {

DebuggeeAgent* DebuggeeAgent::create() {
    void* block = qostl::qoAlloc(sizeof(DebuggeeAgent));
    return block == nullptr ? nullptr : ::new (block) DebuggeeAgent();
}

void DebuggeeAgent::destroy() {
    this->~DebuggeeAgent();
    qostl::qoFree(this);
}

void DebuggeeAgent::setProgram(vm::Context* mainContext, exec::DebugInfo* info) {
    mainContext_ = mainContext;
    debugInfo_ = info;
    codeBase_ = mainContext == nullptr ? nullptr : mainContext->codeBase;
}

void DebuggeeAgent::waitForDebuggee(int32_t mode, int32_t number) {
    mode_ = mode;
    tcp.store(mode == 2 ? 1 : 0, std::memory_order_relaxed);
    if (number != 0) {
        number_ = number;
    }
}

uint32_t DebuggeeAgent::debugHook(vm::Context*, uint32_t opcodeWord) {
    return opcodeWord & 0x0FFFFFFFu;
}

bool installDebuggerAgent(vm::VirtualMachine& machine) {
    DebuggeeAgent* agent = DebuggeeAgent::create();
    if (agent == nullptr) {
        return false;
    }
    machine.setDebuggerAgent(agent);
    return true;
}

}  // namespace debugger
