#pragma once
// RunningThreads access and ThreadAttachScope. Every OS thread that runs script
// code has its Context listed in RunningThreads under its thread id; a listed
// thread holds its Context's execution lock until it is unlisted. An OS thread
// without a Context (a collection step or a finaliser on a foreign thread, a
// timer worker) is attached for the length of a ThreadAttachScope: it gets a new
// Context, listed for the scope and released at its end; a thread that attaches
// again and again (an engine worker) keeps that Context between its scopes.
//
// Script threads: /Thread/start hands a ThreadParams record to
// ThreadManager::startThread, which lists a new Context under the id of the
// global pool's worker that will run it before that worker may run any of its
// code. Joins and the end-of-program wait sleep on the RunningThreads condition;
// a join is woken only by the end of a script thread.

#include <cstdint>

#include "vm/value.h"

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
// reference; the end-of-program wait returns only after both.
void releaseThreadContext(vm::Context* ctx);

// The start record of a script thread, from qoAlloc; it holds one reference to
// the starting Context and the thread object in its Value.
struct ThreadParams {
    vm::Context* startingContext = nullptr;
    vm::Context* newContext = nullptr;
    vm::Value threadObject;
};

// A ThreadParams from qoAlloc holding a reference to ctx and a copy of the thread
// object; null when no memory could be had.
ThreadParams* newThreadParams(vm::Context* ctx, vm::Value& threadObject);
// Drops the record's references and frees it.
void freeThreadParams(ThreadParams* params);

class ThreadManager {
public:
    // Starts a script thread that runs method 0 of the thread object's class and
    // takes over the record. Returns once the thread is listed and member 0 of
    // the object holds its id (true), or after raising /NullPointerException on
    // the starting Context when no Context or worker could be had (false).
    static bool startThread(ThreadParams* params);
};

// The body the pool worker runs: the thread object's run method on the new
// Context, then the Context is unlisted and its creation reference dropped.
void runScriptThread(ThreadParams* params);

// Waits until the thread that the object's latest start began has ended; at once
// when it was never started or has ended. A thread that would wait for itself
// gets /IllegalArgumentException instead.
void joinThread(vm::Context* ctx, vm::Value& threadObject);

// Waits, without a time limit, until no thread is listed and every thread that
// left has dropped its Context.
void waitAllThreads();

// The end-of-program wait: as waitAllThreads, then, under the same lock, closes
// the listing to every thread but the caller, so that a foreign thread can no
// longer attach (its ThreadAttachScope gets no Context) while the machine is
// torn down. While it waits, a foreign thread may attach only as long as a
// script thread is still listed. reopenThreadListing undoes both, for a machine
// made after the first.
void waitAllThreadsForExit();
void reopenThreadListing();

// The number of listed threads.
uint64_t runningThreadCount();

// Marks the calling thread, while the object lives, as a foreign thread that
// attaches again and again (an engine worker). The Context that its first
// ThreadAttachScope makes is kept when the scope ends: it is unlisted, as after
// any scope, and listed again by the next scope on the same machine, which
// saves making and freeing a Context per scope. The Context is dropped when the
// object ends, or by the end-of-program wait once it has closed the listing,
// before the machine is torn down. One per thread; a second one on the same
// thread does nothing.
class KeptThreadContext {
public:
    KeptThreadContext();
    ~KeptThreadContext();
    KeptThreadContext(const KeptThreadContext&) = delete;
    KeptThreadContext& operator=(const KeptThreadContext&) = delete;

private:
    friend class ThreadAttachScope;
    friend struct KeptContexts;

    // Guarded by the RunningThreads lock, as is the list of keepers.
    vm::Context* context_ = nullptr;
    vm::VirtualMachine* machine_ = nullptr;
    KeptThreadContext* previous_ = nullptr;
    KeptThreadContext* next_ = nullptr;
    bool active_ = false;
};

// Lets the calling thread reach native code through the machine's objects for a
// scope without attaching (no Context is made or listed). It enters when it
// could attach, or has a listed Context: once the end-of-program wait has
// closed the listing, a foreign thread is refused, and the wait returns only
// after every scope that entered has ended. Users check entered().
class NativeEntryScope {
public:
    NativeEntryScope();
    ~NativeEntryScope();
    NativeEntryScope(const NativeEntryScope&) = delete;
    NativeEntryScope& operator=(const NativeEntryScope&) = delete;

    bool entered() const { return entered_; }

private:
    static void leave();

    bool entered_;
};

// Attaches the calling thread to the machine for a scope: its own Context when it
// has one, else a Context made and listed for the scope (or, on a thread with a
// KeptThreadContext, its kept Context listed for the scope). Users check the
// Context for null.
class ThreadAttachScope {
public:
    explicit ThreadAttachScope(vm::VirtualMachine* machine);
    ~ThreadAttachScope();
    ThreadAttachScope(const ThreadAttachScope&) = delete;
    ThreadAttachScope& operator=(const ThreadAttachScope&) = delete;

    vm::Context* context() const { return context_; }
    bool created() const { return created_ != ATTACH_OWN; }

private:
    static constexpr uint8_t ATTACH_OWN = 0;
    static constexpr uint8_t ATTACH_MADE = 1;
    static constexpr uint8_t ATTACH_KEPT = 2;

    vm::Context* context_;
    uint8_t created_;
};

}  // namespace exec
