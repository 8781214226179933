// Named-pipe connections of the agent: the pipe pair that a debugger makes
// ("xdebug_read_<id>" for the agent to read, "xdebug_write_<id>" for it to
// write), and the attach pipe "xdbg_attach_<pid>" that a run without a debug
// argument serves once.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "debugger/sources.h"
#include "foundation/clock.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/sync.h"

namespace debugger {

namespace {

// A stream over one pipe end for reading and one for writing (the same end for
// the attach pipe).
class PipeTransport final : public DebugTransport {
public:
    PipeTransport(const platform::PipeEnd& reader, const platform::PipeEnd* writer)
        : reader_(reader), twoEnds_(writer != nullptr) {
        if (writer != nullptr) {
            writer_ = *writer;
        }
    }

    int64_t read(uint8_t* buffer, uint64_t n) override {
        uint32_t count = n > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(n);
        return platform::readPipe(&reader_, buffer, count);
    }
    int64_t write(const uint8_t* bytes, uint64_t n) override {
        platform::PipeEnd* end = twoEnds_ ? &writer_ : &reader_;
        uint64_t done = 0;
        while (done < n) {
            uint64_t part = n - done > (1u << 30) ? (1u << 30) : n - done;
            if (platform::writePipe(end, bytes + done, static_cast<uint32_t>(part)) < 0) {
                return -1;
            }
            done += part;
        }
        return static_cast<int64_t>(n);
    }
    void wake() override {
        platform::wakePipe(&reader_);
        if (twoEnds_) {
            platform::wakePipe(&writer_);
        }
    }
    void close() override {
        platform::closePipe(&reader_);
        if (twoEnds_) {
            platform::closePipe(&writer_);
        }
    }

private:
    platform::PipeEnd reader_;
    platform::PipeEnd writer_;
    bool twoEnds_;
};

// The ends a source is still connecting or accepting, so that a stop can wake
// them; each is closed under the lock once the source is done with it.
class PendingEnds {
public:
    bool begin(platform::PipeEnd* end) {
        std::lock_guard<platform::SrwLock> hold(lock_);
        if (woken_) {
            return false;
        }
        for (platform::PipeEnd*& slot : ends_) {
            if (slot == nullptr) {
                slot = end;
                return true;
            }
        }
        return false;
    }
    void end(platform::PipeEnd* end, bool close) {
        std::lock_guard<platform::SrwLock> hold(lock_);
        for (platform::PipeEnd*& slot : ends_) {
            if (slot == end) {
                slot = nullptr;
            }
        }
        if (close) {
            platform::closePipe(end);
        }
    }
    void wake() {
        std::lock_guard<platform::SrwLock> hold(lock_);
        woken_ = true;
        for (platform::PipeEnd* slot : ends_) {
            if (slot != nullptr) {
                platform::wakePipe(slot);
            }
        }
    }
    bool woken() {
        std::lock_guard<platform::SrwLock> hold(lock_);
        return woken_;
    }

private:
    platform::SrwLock lock_;
    platform::PipeEnd* ends_[2] = {nullptr, nullptr};
    bool woken_ = false;
};

bool pipePath(const char* name, char* out) {
    char dir[platform::PIPE_PATH_SIZE];
    return platform::pipeDirectory(dir, sizeof dir) &&
           platform::pipeSocketPath(dir, name, std::strlen(name), out, platform::PIPE_PATH_SIZE);
}

// Connects a client end to the named pipe; false when it does not exist, the
// connect fails or the source was woken.
bool connectEnd(PendingEnds& pending, const char* name, platform::PipeEnd* end) {
    char path[platform::PIPE_PATH_SIZE];
    if (!pipePath(name, path) || !platform::preparePipeClient(path, end)) {
        return false;
    }
    if (!pending.begin(end)) {
        platform::closePipe(end);
        return false;
    }
    bool connected = platform::connectPipeClient(end);
    pending.end(end, !connected);
    return connected;
}

class PipePairSource final : public ConnectionSource {
public:
    explicit PipePairSource(int32_t id) {
        std::snprintf(readName_, sizeof readName_, "xdebug_read_%d", static_cast<int>(id));
        std::snprintf(writeName_, sizeof writeName_, "xdebug_write_%d", static_cast<int>(id));
    }

    DebugTransport* next(SourceResult& result) override {
        result = SourceResult::ENDED;
        platform::PipeEnd reader;
        platform::PipeEnd writer;
        if (!connectEnd(pending_, readName_, &reader)) {
            return nullptr;
        }
        if (!connectEnd(pending_, writeName_, &writer)) {
            platform::closePipe(&reader);
            return nullptr;
        }
        auto* transport = new (std::nothrow) PipeTransport(reader, &writer);
        if (transport == nullptr || pending_.woken()) {
            delete transport;
            platform::closePipe(&reader);
            platform::closePipe(&writer);
            return nullptr;
        }
        result = SourceResult::CONNECTED;
        return transport;
    }
    void wake() override { pending_.wake(); }
    const char* name() const override { return readName_; }

private:
    PendingEnds pending_;
    char readName_[40];
    char writeName_[40];
};

// The attach pipe's socket file, removed at the process's exit when the pipe is
// still served then (an exit from a script thread skips the agent's stop).
char attachPathAtExit[platform::PIPE_PATH_SIZE];
uint32_t attachOwner = 0;

void removeAttachFileAtExit() {
    if (attachPathAtExit[0] != 0 && attachOwner == qostl::currentProcessId()) {
        platform::removeFile(attachPathAtExit);
    }
}

class AttachSource final : public ConnectionSource {
public:
    ~AttachSource() override {
        if (served_) {
            pending_.end(&server_, true);
        }
        attachPathAtExit[0] = 0;
    }

    bool create(const char* name) {
        std::snprintf(name_, sizeof name_, "%s", name);
        char dir[platform::PIPE_PATH_SIZE];
        char path[platform::PIPE_PATH_SIZE];
        if (!platform::pipeDirectory(dir, sizeof dir) ||
            !platform::pipeSocketPath(dir, name, std::strlen(name), path, sizeof path) ||
            !platform::createPipeServer(path, &server_)) {
            return false;
        }
        served_ = true;
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit(&removeAttachFileAtExit);
        }
        std::memcpy(attachPathAtExit, path, sizeof path);
        attachOwner = qostl::currentProcessId();
        return true;
    }

    DebugTransport* next(SourceResult& result) override {
        result = SourceResult::ENDED;
        if (!served_ || used_ || !pending_.begin(&server_)) {
            return nullptr;
        }
        used_ = true;
        bool accepted = platform::acceptPipeClient(&server_);
        pending_.end(&server_, false);
        if (!accepted) {
            return nullptr;
        }
        auto* transport = new (std::nothrow) PipeTransport(server_, nullptr);
        if (transport == nullptr) {
            return nullptr;
        }
        // The transport owns the end now; closing it removes the socket file.
        served_ = false;
        attachPathAtExit[0] = 0;
        result = SourceResult::CONNECTED;
        return transport;
    }
    void wake() override { pending_.wake(); }
    const char* name() const override { return name_; }

private:
    PendingEnds pending_;
    platform::PipeEnd server_;
    bool served_ = false;
    bool used_ = false;
    char name_[40] = {};
};

}  // namespace

ConnectionSource* makePipePairSource(int32_t id) {
    return new (std::nothrow) PipePairSource(id);
}

ConnectionSource* makeAttachSource(const char* name) {
    auto* source = new (std::nothrow) AttachSource();
    if (source != nullptr && !source->create(name)) {
        delete source;
        return nullptr;
    }
    return source;
}

}  // namespace debugger
