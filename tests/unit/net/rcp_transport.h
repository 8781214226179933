#pragma once
// An in-memory transport for remote-call engine tests: a link with two sides,
// each an output face feeding the other side's input, over numbered
// connections. Sends are delivered at once on the sending thread (optionally
// split into pieces), held until flush (each direction then arrives merged in
// one report), or handed to a pump thread that merges and splits them at
// random. Contexts are checked; clones are counted so a test can see every one
// given back.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "foundation/asyncio.h"

namespace rcptest {

using Bytes = std::vector<uint8_t>;

class MemoryLink {
public:
    static constexpr int SERVER = 0;
    static constexpr int CLIENT = 1;

    struct End final : qostl::qoIAsyncDirectOutput {
        MemoryLink* link = nullptr;
        int side = 0;

        bool dataDeparture(qostl::qoIAsyncDirectInput*, int64_t context, int64_t,
                           const uint8_t* bytes, int32_t length) override {
            return link->send(side, context, bytes, length);
        }
        void deleteInstance(qostl::qoIAsyncDirectInput*, int64_t context) override {
            int connection = link->connectionOf(context);
            if (connection >= 0) {
                link->close(connection);
            }
        }
        int64_t newInstance(qostl::qoIAsyncDirectInput*, const char*, int32_t, int64_t) override {
            return 0;
        }
        int64_t getInstanceId(int64_t context) override {
            int connection = link->connectionOf(context);
            return connection < 0 ? -1 : connection;
        }
        int64_t cloneContext(int64_t context) override { return link->clone(context); }
        void releaseContext(int64_t context) override { link->unclone(context); }
    };

    MemoryLink() {
        for (int s = 0; s < 2; ++s) {
            ends_[s].link = this;
            ends_[s].side = s;
        }
    }
    ~MemoryLink() { stopPump(); }
    MemoryLink(const MemoryLink&) = delete;
    MemoryLink& operator=(const MemoryLink&) = delete;

    End& end(int side) { return ends_[side]; }
    void setInput(int side, qostl::qoIAsyncDirectInput* input) { inputs_[side] = input; }

    // Opens a connection and reports it to both sides (accepted on the server
    // side, connected on the client side). The client side reports to the
    // given input, or to the side's input when none is given, so several
    // client ends can share the server end's link. Connection numbers are
    // unique in the process.
    int open(qostl::qoIAsyncDirectInput* clientInput = nullptr) {
        int number = nextConnection().fetch_add(1);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            open_[number] = true;
            inputsOf_[number] = {inputs_[SERVER],
                                 clientInput != nullptr ? clientInput : inputs_[CLIENT]};
        }
        for (int s = 0; s < 2; ++s) {
            qostl::qoIAsyncDirectInput* input = inputOf(number, s);
            if (input != nullptr) {
                input->newInstance(&ends_[s], s == SERVER ? 3 : 1, 0, contextOf(number, s));
            }
        }
        return number;
    }

    // The context a report names on a side; the engine's output gets it back.
    static int64_t contextOf(int connection, int side) {
        return 0x10000 + int64_t(connection) * 2 + side;
    }

    bool isOpen(int connection) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = open_.find(connection);
        return it != open_.end() && it->second;
    }

    // Closes the connection once: both sides get deleteInstance.
    void close(int connection) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = open_.find(connection);
            if (it == open_.end() || !it->second) {
                return;
            }
            it->second = false;
            ++closes_;
        }
        for (int s = 0; s < 2; ++s) {
            qostl::qoIAsyncDirectInput* input = inputOf(connection, s);
            if (input != nullptr) {
                input->deleteInstance(&ends_[s], contextOf(connection, s));
            }
        }
    }

    int closes() {
        std::lock_guard<std::mutex> hold(mutex_);
        return closes_;
    }

    // Sends longer than this are refused (dataDeparture false); 0 takes any.
    void setMaxSend(int32_t bytes) { maxSend_ = bytes; }
    // Immediate delivery in pieces of at most this many bytes; 0 sends whole.
    void setPiece(size_t bytes) { piece_ = bytes; }
    // While held, sends queue up until flush.
    void hold(bool on) {
        std::lock_guard<std::mutex> hold(mutex_);
        held_ = on;
    }

    // Delivers what is queued: each run of sends in one direction of one
    // connection arrives merged in one report.
    void flush() {
        std::vector<Chunk> chunks = takeQueue();
        deliverMerged(chunks, nullptr);
    }

    // Everything a side sent, one entry per dataDeparture that was taken.
    std::vector<Bytes> sent(int side) {
        std::lock_guard<std::mutex> hold(mutex_);
        return sent_[side];
    }
    size_t sentCount(int side) {
        std::lock_guard<std::mutex> hold(mutex_);
        return sent_[side].size();
    }

    int liveClones() {
        std::lock_guard<std::mutex> hold(mutex_);
        return int(clones_.size());
    }

    // Hands every later send to a pump thread that merges runs of queued
    // sends and splits them at random points before delivering them in order.
    void startPump(uint32_t seed) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            pumping_ = true;
            pumpStop_ = false;
        }
        pump_ = std::thread([this, seed] { pumpLoop(seed); });
    }
    void stopPump() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!pumping_) {
                return;
            }
            pumpStop_ = true;
        }
        wake_.notify_all();
        pump_.join();
        std::lock_guard<std::mutex> hold(mutex_);
        pumping_ = false;
    }

    int connectionOf(int64_t context) {
        std::lock_guard<std::mutex> hold(mutex_);
        return connectionOfLocked(context, nullptr);
    }

private:
    struct Chunk {
        int connection;
        int target;
        Bytes bytes;
    };

    qostl::qoIAsyncDirectInput* inputOf(int connection, int side) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = inputsOf_.find(connection);
        return it == inputsOf_.end() ? nullptr : it->second[side];
    }

    static std::atomic<int>& nextConnection() {
        static std::atomic<int> next{1};
        return next;
    }

    int connectionOfLocked(int64_t context, int* side) {
        auto clone = clones_.find(context);
        if (clone != clones_.end()) {
            context = clone->second;
        }
        int64_t raw = context - 0x10000;
        if (raw < 0) {
            return -1;
        }
        int connection = int(raw / 2);
        if (open_.find(connection) == open_.end()) {
            return -1;
        }
        if (side != nullptr) {
            *side = int(raw % 2);
        }
        return connection;
    }

    int64_t clone(int64_t context) {
        std::lock_guard<std::mutex> hold(mutex_);
        int side = 0;
        int connection = connectionOfLocked(context, &side);
        if (connection < 0) {
            return 0;
        }
        int64_t made = int64_t(1) << 40 | ++cloneCounter_;
        clones_[made] = contextOf(connection, side);
        return made;
    }

    void unclone(int64_t context) {
        std::lock_guard<std::mutex> hold(mutex_);
        clones_.erase(context);
    }

    bool send(int side, int64_t context, const uint8_t* bytes, int32_t length) {
        if (length < 0 || (maxSend_ > 0 && length > maxSend_)) {
            return false;
        }
        Chunk chunk;
        bool immediate;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            int from = 0;
            int connection = connectionOfLocked(context, &from);
            if (connection < 0 || from != side || !open_[connection]) {
                return false;
            }
            chunk = Chunk{connection, 1 - side, Bytes(bytes, bytes + length)};
            sent_[side].push_back(chunk.bytes);
            immediate = !held_ && !pumping_;
            if (!immediate) {
                queue_.push_back(chunk);
            }
        }
        if (!immediate) {
            wake_.notify_all();
            return true;
        }
        size_t piece = piece_.load();
        size_t step = piece == 0 ? chunk.bytes.size() : piece;
        for (size_t at = 0; at < chunk.bytes.size(); at += step) {
            size_t n = std::min(step, chunk.bytes.size() - at);
            deliver(chunk.connection, chunk.target, chunk.bytes.data() + at, n);
        }
        return true;
    }

    void deliver(int connection, int target, const uint8_t* bytes, size_t n) {
        qostl::qoIAsyncDirectInput* input = inputOf(connection, target);
        if (!isOpen(connection) || input == nullptr) {
            return;
        }
        Bytes copy(bytes, bytes + n);
        input->dataArrives(&ends_[target], contextOf(connection, target), copy.data(),
                           int32_t(copy.size()));
    }

    std::vector<Chunk> takeQueue() {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<Chunk> chunks;
        chunks.swap(queue_);
        return chunks;
    }

    // Merges runs of chunks with the same direction; with a generator, splits
    // each merged run at random points too.
    void deliverMerged(std::vector<Chunk>& chunks, std::mt19937* random) {
        size_t i = 0;
        while (i < chunks.size()) {
            Bytes run = chunks[i].bytes;
            size_t j = i + 1;
            while (j < chunks.size() && chunks[j].connection == chunks[i].connection &&
                   chunks[j].target == chunks[i].target &&
                   (random == nullptr || (*random)() % 2 == 0)) {
                run.insert(run.end(), chunks[j].bytes.begin(), chunks[j].bytes.end());
                ++j;
            }
            size_t at = 0;
            while (at < run.size()) {
                size_t n = run.size() - at;
                if (random != nullptr && n > 1 && (*random)() % 2 == 0) {
                    n = 1 + (*random)() % (n - 1);
                }
                deliver(chunks[i].connection, chunks[i].target, run.data() + at, n);
                at += n;
            }
            i = j;
        }
    }

    void pumpLoop(uint32_t seed) {
        std::mt19937 random(seed);
        for (;;) {
            std::vector<Chunk> chunks;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                wake_.wait_for(hold, std::chrono::milliseconds(50),
                               [this] { return pumpStop_ || !queue_.empty(); });
                if (queue_.empty() && pumpStop_) {
                    return;
                }
                chunks.swap(queue_);
            }
            deliverMerged(chunks, &random);
        }
    }

    End ends_[2];
    qostl::qoIAsyncDirectInput* inputs_[2] = {nullptr, nullptr};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<int, bool> open_;
    std::map<int, std::array<qostl::qoIAsyncDirectInput*, 2>> inputsOf_;
    std::map<int64_t, int64_t> clones_;
    int64_t cloneCounter_ = 0;
    int closes_ = 0;
    std::atomic<int32_t> maxSend_{0};
    std::atomic<size_t> piece_{0};
    bool held_ = false;
    bool pumping_ = false;
    bool pumpStop_ = false;
    std::vector<Chunk> queue_;
    std::vector<Bytes> sent_[2];
    std::thread pump_;
};

}  // namespace rcptest
