#pragma once
// Threads of the runtime's own: started with the default stack, each known by its
// OS thread id from the moment its start returns.

#include <cstdint>

namespace platform {

// A started thread that is joined once.
struct Thread {
    uint64_t handle = 0;
};

// Runs fn(arg) on a new thread. Returns only after the new thread has published
// its OS thread id (gettid) into *threadId, so the caller may hand the id out
// before the thread does anything else. False when no thread could be created;
// fn does not run then.
bool startThread(void (*fn)(void*), void* arg, Thread* thread, uint32_t* threadId);

// The same for a thread that nobody joins.
bool startDetachedThread(void (*fn)(void*), void* arg);

// Waits until the thread has ended and frees what the system kept for it.
void joinThread(Thread thread);

// Test hook: the next `allowed` thread starts succeed and every later one fails
// as though the system had refused; a negative count lets every start succeed.
void setThreadStartLimit(int64_t allowed);

}  // namespace platform
