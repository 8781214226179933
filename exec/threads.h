#pragma once
// RunningThreads access and ThreadAttachScope. This first step registers and finds
// Contexts by thread id and lets a scope use the calling thread's own Context;
// the script threads, joins and the Contexts made for attached threads complete it.

#include <cstdint>

namespace vm {
class Context;
class VirtualMachine;
}  // namespace vm

namespace exec {

// Lists the Context under its thread id; false when the id is already listed.
bool registerRunningThread(vm::Context* ctx);
void unregisterRunningThread(vm::Context* ctx);
// The Context listed for the thread id, without a reference; null when none.
vm::Context* findThreadNoRef(int32_t threadId);

// Attaches the calling thread to the machine for a scope: its Context from
// RunningThreads. Users check the Context for null.
class ThreadAttachScope {
public:
    explicit ThreadAttachScope(vm::VirtualMachine* machine);
    ~ThreadAttachScope();
    ThreadAttachScope(const ThreadAttachScope&) = delete;
    ThreadAttachScope& operator=(const ThreadAttachScope&) = delete;

    vm::Context* context() const { return context_; }

private:
    vm::Context* context_;
    uint8_t created_;
};

}  // namespace exec
