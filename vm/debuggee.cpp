#include "vm/debuggee.h"

namespace vm {

bool XDebuggeeClient::beginConnectionLoop() {
    loopLock.acquire();
    bool allowed = stop.load(std::memory_order_acquire) == 0;
    if (allowed) {
        stopped.store(0, std::memory_order_release);
        loopRunning.store(1, std::memory_order_release);
    }
    loopLock.release();
    return allowed;
}

void XDebuggeeClient::endConnectionLoop() {
    loopLock.acquire();
    loopRunning.store(0, std::memory_order_release);
    stopped.store(1, std::memory_order_release);
    loopLock.wakeAll();
    loopLock.release();
}

bool XDebuggeeClient::waitInLoop(int64_t millis) {
    loopLock.acquire();
    if (stop.load(std::memory_order_acquire) == 0) {
        if (millis < 0) {
            loopLock.wait();
        } else {
            loopLock.waitFor(millis);
        }
    }
    bool requested = stop.load(std::memory_order_acquire) != 0;
    loopLock.release();
    return requested;
}

void XDebuggeeClient::requestStop() {
    loopLock.acquire();
    stop.store(1, std::memory_order_release);
    // Every waiter is woken: besides the loop, a task of the agent may sleep on
    // the same condition, and one wake-up could reach that one alone.
    loopLock.wakeAll();
    loopLock.release();
    stopTasks();
    loopLock.acquire();
    while (loopRunning.load(std::memory_order_acquire) != 0 &&
           stopped.load(std::memory_order_acquire) == 0) {
        loopLock.wait();
    }
    loopLock.release();
}

}  // namespace vm
