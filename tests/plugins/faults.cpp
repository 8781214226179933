// A native library whose functions fault, for the crash-filter tests: an access
// violation whose faulting instruction is the function's first, a stack
// overflow, the same faults on a thread the library starts, a signal the
// process sends itself, and a count that script handlers post to and the
// main thread waits on.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#define EXPORT extern "C" __attribute__((visibility("default")))

// A store to address 0 as the first instruction, so the fault's address is the
// function's own.
asm(R"(
    .text
    .globl tmvxWriteNull
    .type tmvxWriteNull, @function
tmvxWriteNull:
    movq $0, 0
    ret
    .size tmvxWriteNull, .-tmvxWriteNull
    .globl tmvxDivideByZero
    .type tmvxDivideByZero, @function
tmvxDivideByZero:
    xorl %ecx, %ecx
    movl $1, %eax
    cltd
    idivl %ecx
    ret
    .size tmvxDivideByZero, .-tmvxDivideByZero
)");

EXPORT int64_t tmvxWriteNull();
EXPORT int64_t tmvxDivideByZero();

// Never returns: every call goes one level deeper and keeps its frame in use.
EXPORT int64_t tmvxRecurse(int64_t depth) {
    if (depth == INT64_MAX) {
        return 0;
    }
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    int64_t below = tmvxRecurse(depth + 1);
    return below + frame[0];
}

namespace {

void* onThread(void* which) {
    if (which != nullptr) {
        tmvxDivideByZero();
    } else {
        tmvxWriteNull();
    }
    return nullptr;
}

int64_t faultOnThread(void* which) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &onThread, which) != 0) {
        return -1;
    }
    pthread_join(thread, nullptr);
    return 0;
}

}  // namespace

// The faults on a thread of the library's own; the process ends before they return.
EXPORT int64_t tmvxWriteNullOnThread() {
    return faultOnThread(nullptr);
}

EXPORT int64_t tmvxDivideOnThread() {
    static int marker;
    return faultOnThread(&marker);
}

// The signal to the process itself.
EXPORT int64_t tmvxRaise(int32_t signal) {
    return raise(signal);
}

namespace {
std::mutex postLock;
std::condition_variable posted;
int64_t postCount = 0;
}  // namespace

EXPORT int64_t tmvxPost() {
    std::lock_guard<std::mutex> hold(postLock);
    ++postCount;
    posted.notify_all();
    return postCount;
}

// Waits until count posts were made or the milliseconds have passed; the count
// of posts then.
EXPORT int64_t tmvxWait(int64_t count, int64_t millis) {
    std::unique_lock<std::mutex> hold(postLock);
    posted.wait_for(hold, std::chrono::milliseconds(millis), [&] { return postCount >= count; });
    return postCount;
}
