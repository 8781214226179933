/*
 * Starts threads through one handshake: the starter puts a record on its own stack, and the new
 * thread copies the function and argument out, publishes its id and then runs the function. The
 * starter returns only after that publication, since returning destroys the record. Joinable and
 * detached starts differ only in what happens to the pthread handle afterwards.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/clock.h"
#include "platform/faults.h"

namespace platform {

namespace {

std::atomic<int64_t> startsAllowed{-1};

// Whether the start hook lets one more thread start.
bool takeStart() {
    int64_t allowed = startsAllowed.load(std::memory_order_relaxed);
    for (;;) {
        if (allowed < 0) {
            return true;
        }
        if (allowed == 0) {
            return false;
        }
        // A failed exchange reloads allowed, so two starts never take the same slot: with a limit
        // of 2 the count goes 2, 1, 0 and the third start is refused.
        if (startsAllowed.compare_exchange_weak(allowed, allowed - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
}

// Lives on the starting thread's stack until the new thread has published its id.
struct StartRecord {
    void (*fn)(void*);
    void* arg;
    uint32_t threadId = 0;
    bool published = false;
    std::mutex lock;
    std::condition_variable condition;
};

void* threadEntry(void* raw) {
    auto* start = static_cast<StartRecord*>(raw);
    void (*fn)(void*) = start->fn;
    void* arg = start->arg;
    {
        // Notifying under the lock keeps the starter from returning and destroying the condition
        // while notify_one still uses it.
        std::lock_guard<std::mutex> hold(start->lock);
        start->threadId = currentThreadId();
        start->published = true;
        start->condition.notify_one();
    }
    // The record may be gone from here on.
    prepareThreadForFaults();
    fn(arg);
    return nullptr;
}

bool start(void (*fn)(void*), void* arg, pthread_t* handle, uint32_t* threadId) {
    if (!takeStart()) {
        return false;
    }
    StartRecord record;
    record.fn = fn;
    record.arg = arg;
    if (pthread_create(handle, nullptr, &threadEntry, &record) != 0) {
        return false;
    }
    std::unique_lock<std::mutex> hold(record.lock);
    // The predicate covers both a thread that published before this wait began and a spurious
    // wake-up.
    record.condition.wait(hold, [&] { return record.published; });
    if (threadId != nullptr) {
        *threadId = record.threadId;
    }
    return true;
}

}  // namespace

bool startThread(void (*fn)(void*), void* arg, Thread* thread, uint32_t* threadId) {
    pthread_t handle;
    if (!start(fn, arg, &handle, threadId)) {
        return false;
    }
    static_assert(sizeof(pthread_t) <= sizeof(thread->handle));
    // fn may already be running here, so it cannot rely on this handle being set.
    thread->handle = static_cast<uint64_t>(handle);
    return true;
}

bool startDetachedThread(void (*fn)(void*), void* arg) {
    pthread_t handle;
    if (!start(fn, arg, &handle, nullptr)) {
        return false;
    }
    pthread_detach(handle);
    return true;
}

void joinThread(Thread thread) {
    pthread_join(static_cast<pthread_t>(thread.handle), nullptr);
}

void setThreadStartLimit(int64_t allowed) {
    startsAllowed.store(allowed < 0 ? -1 : allowed, std::memory_order_relaxed);
}

}  // namespace platform
