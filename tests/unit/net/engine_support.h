/*
 * Runs a child process whose output a test reads line by line, and records the engine's reports so
 * that a test can wait for them. Peer's constructor starts the script with its standard output on
 * a pipe; port takes the first line, so it comes before other calls of line. RecordingInput runs
 * the hook set for a report, if there is one, then stores an Event under its lock and wakes
 * waitFor. The lock is free while a hook runs, so hooks may query the recorder.
 */
#pragma once
// What the engine tests share: a Python asyncio peer run as a child process, a
// free TCP or UDP port on 127.0.0.1, and an input that records every report.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/asyncio.h"
#include "net/asyncengine.h"
#include "platform/completionport.h"
#include "support/ports.h"

extern char** environ;

namespace enginetest {

inline std::string peerScript() {
    const char* data = std::getenv("TMV_TEST_DATA");
    return std::string(data != nullptr ? data : "tests/data") + "/../support/async_peer.py";
}

// A child python3 running async_peer.py; its standard output is read by line.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"python3", peerScript()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            // argv points into the strings of all, so that vector must not change from here until
            // the spawn has returned.
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int fds[2];
        // Both descriptors close at exec, and the copy made on descriptor 1 is what the child
        // keeps. When the pipe fails, pid_ and out_ stay -1 and the destructor has nothing to do.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // While this process held a write end, read would not see the end of the stream after the
        // child's exit.
        close(fds[1]);
        out_ = fds[0];
    }
    ~Peer() {
        // kill with -1 would signal every process it may reach, so pid_ must be a real child here.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The next line, or "" when none came within the limit.
    std::string line(int seconds = 30) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // A read can bring several lines: after "a\nb\n" this call gives "a" and the next
            // takes "b" from pending_ without reading.
            size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string got = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return got;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "";
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return "";
            }
            pending_.append(chunk, size_t(n));
        }
    }
    // The port of a server peer's first line "port N"; 0 when none came.
    int port() {
        std::string first = line();
        return first.rfind("port ", 0) == 0 ? std::atoi(first.c_str() + 5) : 0;
    }
    // Waits for the child's end; its exit code, -1 past the limit.
    int wait(int seconds = 60) {
        for (int i = 0; i < seconds * 20; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The system may reuse the number of a reaped child, so the destructor must not
                // signal it.
                pid_ = -1;
                // A child ended by a signal has no exit code and gives 128.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            usleep(50000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

using testsupport::freePort;

// Raises the descriptor limit to at least n.
inline void needDescriptors(rlim_t n) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < n) {
        // Moves the soft limit, and no further than the hard one: with a soft limit of 1024, a
        // hard one of 4096 and n = 10000 it becomes 4096.
        limit.rlim_cur = limit.rlim_max < n ? limit.rlim_max : n;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Reads the Threads: line that Linux keeps in /proc/self/status; 0 when the file cannot be opened.
inline int threadCount() {
    int n = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char text[256];
        while (std::fgets(text, sizeof text, f) != nullptr) {
            if (std::strncmp(text, "Threads:", 8) == 0) {
                n = std::atoi(text + 8);
            }
        }
        std::fclose(f);
    }
    return n;
}

struct Event {
    std::string what;  // notify, new, data, delete, idle
    int32_t type = 0;
    int64_t tag = 0;
    // The flag passed to notify, or the answer given for new and idle; data and delete store true.
    bool success = false;
    int64_t id = 0;  // getInstanceId of the report's context
    int32_t bytes = 0;
};

// Records every report; hooks decide the answers and may act inside reports.
class RecordingInput final : public qostl::qoIAsyncDirectInput {
public:
    // Hooks are read without the lock, so set them before reports can come from another thread.
    // With no hook, newInstance answers true and inactiveTimeoutVerify false.
    std::function<bool(qostl::qoIAsyncDirectOutput*, int64_t)> onNew;
    std::function<void(qostl::qoIAsyncDirectOutput*, int64_t, uint8_t*, int32_t)> onData;
    std::function<bool(qostl::qoIAsyncDirectOutput*, int64_t)> onIdle;
    std::function<void(qostl::qoIAsyncDirectOutput*, int64_t)> onNotify;

    void notify(qostl::qoIAsyncDirectOutput* out, int32_t type, int64_t tag, bool success,
                int64_t context, int32_t bytes) override {
        // The event is added after the hook, so a test that sees it knows the hook has returned.
        if (onNotify) {
            onNotify(out, context);
        }
        add({"notify", type, tag, success, out->getInstanceId(context), bytes});
    }
    bool newInstance(qostl::qoIAsyncDirectOutput* out, int32_t type, int64_t tag,
                     int64_t context) override {
        bool keep = onNew ? onNew(out, context) : true;
        add({"new", type, tag, keep, out->getInstanceId(context), 0});
        return keep;
    }
    bool dataArrives(qostl::qoIAsyncDirectOutput* out, int64_t context, uint8_t* bytes,
                     int32_t length) override {
        {
            // The bytes go in before the event, so once a data event is seen received() holds
            // them. The lock ends with this block because onData may call received() itself.
            std::lock_guard<std::mutex> hold(lock_);
            received_.append(reinterpret_cast<char*>(bytes), size_t(length));
        }
        if (onData) {
            onData(out, context, bytes, length);
        }
        add({"data", 0, 0, true, out->getInstanceId(context), length});
        return true;
    }
    bool deleteInstance(qostl::qoIAsyncDirectOutput* out, int64_t context) override {
        add({"delete", 0, 0, true, out->getInstanceId(context), 0});
        return true;
    }
    bool inactiveTimeoutVerify(qostl::qoIAsyncDirectOutput* out, int64_t context) override {
        bool close = onIdle ? onIdle(out, context) : false;
        add({"idle", 0, 0, close, out->getInstanceId(context), 0});
        return close;
    }
    void release() override {}

    // Waits until an event matches; false past the limit.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& done, int seconds = 20) {
        std::unique_lock<std::mutex> hold(lock_);
        // done runs with the lock held: it must look at the vector it gets, say with countOf,
        // since count() would lock the same mutex again. Events recorded before the call count
        // too.
        return changed_.wait_for(hold, std::chrono::seconds(seconds),
                                 [&] { return done(events_); });
    }
    size_t count(const std::string& what) {
        std::lock_guard<std::mutex> hold(lock_);
        size_t n = 0;
        for (const Event& e : events_) {
            n += e.what == what;
        }
        return n;
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    std::string received() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }

private:
    void add(Event e) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            events_.push_back(std::move(e));
        }
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::string received_;
};

inline size_t countOf(const std::vector<Event>& events, const std::string& what) {
    size_t n = 0;
    for (const Event& e : events) {
        n += e.what == what;
    }
    return n;
}

// The bytes the peer's send mode writes.
inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Starts 3, 10, 17; i = 36 gives 255 and i = 37 wraps from 262 to 6. The sequence repeats
        // after 256 bytes.
        s[i] = char((i * 7 + 3) & 0xFF);
    }
    return s;
}

}  // namespace enginetest
