/*
 * Wraps the system's clock, sleep and identity calls in fixed-width integers.
 */
#include "platform/clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int64_t performanceCounter() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t performanceFrequency() { return 1000000000; }

int64_t realTimeMillis() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMillis(uint32_t millis) {
    // Splits 2500 into 2 s and 500000000 ns. nanosleep writes the unslept time back into left, so
    // a sleep cut short by a signal resumes with the remainder.
    timespec left{time_t(millis / 1000), long(millis % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint32_t currentThreadId() {
    // Cached per thread, so later calls skip the system call.
    thread_local uint32_t id = uint32_t(syscall(SYS_gettid));
    return id;
}

uint32_t currentProcessId() { return uint32_t(getpid()); }

}  // namespace platform
