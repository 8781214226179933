#pragma once
// A watchdog for tests whose fault is a deadlock: when the scope is still open
// after the limit, the test program ends at once with code 3 and a line naming
// what hung, instead of waiting for the test runner's own limit. The limit is
// far above what the work needs, even on the sanitizer builds; it bounds a hang,
// it does not measure speed.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace testsupport {

class Watchdog {
public:
    explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(60))
        : thread_([this, what, limit] {
              std::unique_lock<std::mutex> hold(mutex_);
              if (!doneCondition_.wait_for(hold, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: %s still running after %lld s: a deadlock\n",
                               what, static_cast<long long>(limit.count()));
                  std::fflush(nullptr);
                  std::_Exit(3);
              }
          }) {}

    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        doneCondition_.notify_all();
        thread_.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable doneCondition_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace testsupport
