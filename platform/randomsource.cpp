/*
 * Produces a 32-bit value from the first source that delivers one. A request goes to getrandom,
 * then to /dev/urandom, and only when both report failure to a mixed clock reading, which has no
 * failure result. A source that fails may leave part of the buffer written, but the next one
 * starts again from its first byte. The atomic call counter is the sole state kept between calls.
 */
#include "platform/randomsource.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace platform {

namespace {

// Fills the buffer from getrandom(2); a call cut short by a signal is repeated.
bool fromGetrandom(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool fromDevice(uint8_t* out, size_t n) {
    int fd;
    do {
        fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t got = read(fd, out + done, n - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    close(fd);
    return done == n;
}

// The last resort: the clock's nanoseconds and a counter, mixed so that close
// readings give unrelated values.
uint32_t fromClock() {
    static std::atomic<uint64_t> calls{0};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The counter separates calls that read the same nanosecond; the first call adds 0, the next
    // the full multiplier.
    uint64_t x = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                 static_cast<uint64_t>(now.tv_nsec) +
                 calls.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15u;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    x ^= x >> 31;
    return static_cast<uint32_t>(x);
}

}  // namespace

uint32_t randomUint32() {
    uint8_t bytes[4];
    if (!fromGetrandom(bytes, sizeof bytes) && !fromDevice(bytes, sizeof bytes)) {
        return fromClock();
    }
    // The casts must come before the shifts: a byte of 0x80 or more, promoted to int, would not
    // fit after a shift by 24.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace platform
