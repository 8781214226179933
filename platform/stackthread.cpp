/*
 * Both functions work through pthread attributes. One sets a stack size, starts a thread with it
 * and joins that thread before returning, so the caller sees a plain synchronous call. The other
 * asks the system where the running thread's stack lies.
 */
#include "platform/stackthread.h"

#include <pthread.h>

#include <climits>

#include "platform/faults.h"

namespace platform {

namespace {

struct StackJob {
    void (*fn)(void*);
    void* arg;
};

void* runJob(void* raw) {
    auto* job = static_cast<StackJob*>(raw);
    prepareThreadForFaults();
    job->fn(job->arg);
    return nullptr;
}

}  // namespace

bool runOnStack(uint64_t stackBytes, void (*fn)(void*), void* arg) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    // pthread_attr_setstacksize refuses sizes below this minimum, so a request of 0 bytes becomes
    // PTHREAD_STACK_MIN instead of failing.
    size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    size_t size = stackBytes < minimum ? minimum : static_cast<size_t>(stackBytes);
    StackJob job{fn, arg};
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attributes, size) == 0 &&
                   pthread_create(&thread, &attributes, &runJob, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        return false;
    }
    // The join also keeps job, which lives in this frame, valid for as long as the new thread uses
    // it.
    pthread_join(thread, nullptr);
    return true;
}

uintptr_t currentStackLowest() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 0;
    }
    void* lowest = nullptr;
    size_t size = 0;
    int result = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    return result == 0 ? reinterpret_cast<uintptr_t>(lowest) : 0;
}

}  // namespace platform
