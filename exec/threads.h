#pragma once
// RunningThreads access and ThreadAttachScope. Every OS thread that runs script
// code has its Context listed in RunningThreads under its thread id; a listed
// thread holds its Context's execution lock until it is unlisted. An OS thread
// without a Context (a collection step or a finaliser on a foreign thread, a
// timer worker) is attached for the length of a ThreadAttachScope: it gets a new
// Context, listed for the scope and released at its end. Script threads, joins
// and the end-of-program wait come with the interpreter.

#include <cstdint>

namespace vm {
class Context;
class VirtualMachine;
}  // namespace vm

namespace exec {

// Lists the Context under its thread id and takes its execution lock. A thread
// id already listed is refused: "Thread Error:Thread Already Running!" is raised
// on the Context, whose execution lock is left as it was, and the answer is
// false.
bool registerRunningThread(vm::Context* ctx);
// Unlists the Context (when it is the one listed under its id), gives back its
// execution lock and wakes the threads that wait on RunningThreads.
void unregisterRunningThread(vm::Context* ctx);
// The Context listed for the thread id, with a new direct reference or without
// one; null when none.
vm::Context* findThread(int32_t threadId);
vm::Context* findThreadNoRef(int32_t threadId);

// The calling thread's listed Context (created false), or a new Context from the
// machine, listed for this thread (created true). Null when the thread has none
// and none can be made.
vm::Context* getOrCreateThreadContext(vm::VirtualMachine* machine, bool& created);
// Unlists a Context made by getOrCreateThreadContext and drops its creation
// reference.
void releaseThreadContext(vm::Context* ctx);

// Attaches the calling thread to the machine for a scope: its own Context when it
// has one, else a Context made and listed for the scope. Users check the Context
// for null.
class ThreadAttachScope {
public:
    explicit ThreadAttachScope(vm::VirtualMachine* machine);
    ~ThreadAttachScope();
    ThreadAttachScope(const ThreadAttachScope&) = delete;
    ThreadAttachScope& operator=(const ThreadAttachScope&) = delete;

    vm::Context* context() const { return context_; }
    bool created() const { return created_ != 0; }

private:
    vm::Context* context_;
    uint8_t created_;
};

}  // namespace exec
