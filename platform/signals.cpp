/*
 * Turns asynchronous signals into bytes that an ordinary thread reads from a pipe. Setup makes the
 * pipe before it installs a handler; a signal then runs onSignal, and readSignalEvent returns the
 * number it wrote. Once published, the pipe is not closed here, so its descriptors stay valid for
 * handlers and readers. setupLock guards the setup and the caught flags, while the handler touches
 * only the atomic write end, because locking a mutex in a signal handler could deadlock.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform {

namespace {

constexpr int32_t CODE_FIRST = 1;
constexpr int32_t CODE_LAST = 5;

std::mutex setupLock;
int pipeRead = -1;
std::atomic<int> pipeWrite{-1};
// Indexed directly by code, so slot 0 stays unused.
bool caught[CODE_LAST + 1];

void onSignal(int signal) {
    // write may change errno, and the interrupted code may be just about to test it.
    int savedErrno = errno;
    int fd = pipeWrite.load(std::memory_order_relaxed);
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signal);
        // A full pipe drops the event: the handler never blocks.
        ssize_t written = write(fd, &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

// The OS signals of a code: at most two.
int signalsOf(int32_t code, int out[2]) {
    switch (code) {
        case 1:
            out[0] = SIGINT;
            return 1;
        case 2:
            out[0] = SIGTSTP;
            return 1;
        case 3:
            out[0] = SIGCONT;
            return 1;
        case 4:
            out[0] = SIGTERM;
            out[1] = SIGHUP;
            return 2;
        case 5:
            out[0] = SIGPWR;
            return 1;
        default:
            return 0;
    }
}

bool openPipe() {
    if (pipeRead >= 0) {
        return true;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    // Only the write end becomes non-blocking; the read end must keep blocking, so that
    // readSignalEvent can sleep until a byte arrives.
    int flags = fcntl(ends[1], F_GETFL);
    if (flags < 0 || fcntl(ends[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    pipeRead = ends[0];
    pipeWrite.store(ends[1], std::memory_order_release);
    return true;
}

bool setAction(int signal, bool catchIt) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (catchIt) {
        action.sa_handler = &onSignal;
        action.sa_flags = SA_RESTART;
    } else {
        action.sa_handler = SIG_DFL;
    }
    return sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

bool catchSignals(int32_t code) {
    int signals[2];
    int count = signalsOf(code, signals);
    std::lock_guard<std::mutex> hold(setupLock);
    if (count == 0 || !openPipe()) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (!setAction(signals[i], true)) {
            for (int j = 0; j < i; ++j) {
                setAction(signals[j], false);
            }
            return false;
        }
    }
    caught[code] = true;
    return true;
}

bool releaseSignals(int32_t code) {
    int signals[2];
    int count = signalsOf(code, signals);
    std::lock_guard<std::mutex> hold(setupLock);
    if (count == 0) {
        return false;
    }
    bool done = true;
    for (int i = 0; i < count; ++i) {
        // setAction stands to the left of && so that the second signal is reset even when the
        // first one failed.
        done = setAction(signals[i], false) && done;
    }
    caught[code] = false;
    return done;
}

bool signalsCaught(int32_t code) {
    std::lock_guard<std::mutex> hold(setupLock);
    return code >= CODE_FIRST && code <= CODE_LAST && caught[code];
}

int32_t readSignalEvent() {
    int fd;
    {
        // The lock covers only the copy of the descriptor. Held across the blocking read, it would
        // stall catchSignals, releaseSignals and the wake itself.
        std::lock_guard<std::mutex> hold(setupLock);
        fd = pipeRead;
    }
    if (fd < 0) {
        return -1;
    }
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = read(fd, &byte, 1);
        if (n == 1) {
            return byte;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return -1;
    }
}

void wakeSignalReader() {
    {
        std::lock_guard<std::mutex> hold(setupLock);
        if (!openPipe()) {
            return;
        }
    }
    // Zero is no signal number, so the reader can tell a wake from an event. The byte waits in the
    // pipe if the reader has not yet reached its read.
    unsigned char byte = 0;
    ssize_t written = write(pipeWrite.load(std::memory_order_acquire), &byte, 1);
    (void)written;
}

int32_t signalCodeOf(int32_t osSignal) {
    switch (osSignal) {
        case SIGINT:
            return 1;
        case SIGTSTP:
            return 2;
        case SIGCONT:
            return 3;
        case SIGTERM:
        case SIGHUP:
            return 4;
        case SIGPWR:
            return 5;
        default:
            return 0;
    }
}

void takeDefaultAction(int32_t osSignal) {
    int32_t code = signalCodeOf(osSignal);
    if (code == 0) {
        return;
    }
    // Holding the lock from the reset to the renewed catch keeps catchSignals and releaseSignals
    // from changing the action or the flag in between.
    std::lock_guard<std::mutex> hold(setupLock);
    setAction(osSignal, false);
    // The signal is unblocked on this thread, so the default action happens here.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, osSignal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(osSignal);
    // SIGTERM normally ends the process at the raise; SIGTSTP gets here once the process has been
    // continued.
    if (caught[code]) {
        setAction(osSignal, true);
    }
}

}  // namespace platform
