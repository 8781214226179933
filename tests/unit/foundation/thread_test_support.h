#pragma once
// Helpers of the thread-pool and timer tests: a gate that threads wait at, and
// the number of threads the process has.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qostl::testing {

// Every wait is bounded, so a fault shows as a failed check rather than a hang.
constexpr auto LONG_WAIT = std::chrono::seconds(20);

class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        condition_.notify_all();
    }
    // Whether the gate opened within the bounded wait.
    bool wait() {
        std::unique_lock<std::mutex> hold(lock_);
        return condition_.wait_for(hold, LONG_WAIT, [&] { return open_; });
    }
    bool isOpen() {
        std::lock_guard<std::mutex> hold(lock_);
        return open_;
    }

private:
    std::mutex lock_;
    std::condition_variable condition_;
    bool open_ = false;
};

// A lock whose taking is bounded in time (std::timed_mutex takes it through a call
// the thread sanitizer does not follow).
class BoundedLock {
public:
    bool take() {
        std::unique_lock<std::mutex> hold(lock_);
        if (!condition_.wait_for(hold, LONG_WAIT, [&] { return !held_; })) {
            return false;
        }
        held_ = true;
        return true;
    }
    void give() {
        std::lock_guard<std::mutex> hold(lock_);
        held_ = false;
        condition_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable condition_;
    bool held_ = false;
};

// Threads of this process, read from /proc/self/task.
inline int liveThreadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// The thread count before a test makes threads. A first thread start may leave a
// helper thread of the runtime or a sanitizer behind for good, so one thread is
// started and joined before counting.
inline int threadBaseline() {
    std::thread([] {}).join();
    return liveThreadCount();
}

// Whether the process comes down to at most the given number of threads. A joined
// thread may still be listed for a moment while the system finishes removing it,
// so the count is read again for a bounded time.
inline bool threadCountReaches(int expected) {
    auto until = std::chrono::steady_clock::now() + LONG_WAIT;
    for (;;) {
        if (liveThreadCount() <= expected) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace qostl::testing
