// The threads' caches of free small blocks in front of the process heap: the byte
// counts stay exact through them, a cache keeps within its bounds, and a thread's
// cache goes back to the heap when the thread ends.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/heap.h"
#include "foundation/memory.h"

using qostl::qoHeap;

namespace {

constexpr uint64_t CACHE_BOUND = 256 * 1024;

qoHeap& processHeap() {
    return *qostl::qoProcessHeap();
}

void expectCountsAgree() {
    EXPECT_EQ(qostl::qoHeapBytesFree(), processHeap().bytesReserved() - qostl::qoHeapBytesInUse());
}

uint32_t recordedSize(const void* payload) {
    uint32_t size;
    std::memcpy(&size, static_cast<const uint8_t*>(payload) - 8, sizeof(size));
    return size;
}

}  // namespace

// A small block counts with the size in its header: the request rounded up, or more
// when the heap reused a larger free block for it. Large blocks do not count.
TEST(MemoryCache, BytesInUseFollowEveryAllocationAndFree) {
    struct Case {
        uint64_t size;
        uint64_t rounded;
    } cases[] = {
        {1, 8},     {8, 8},       {13, 16},       {16, 16},   {255, 256}, {256, 256},
        {257, 264}, {1000, 1000}, {65520, 65520}, {65521, 0}, {70000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const uint64_t before = qostl::qoHeapBytesInUse();
        void* blocks[3];
        uint64_t counted[3];
        for (int i = 0; i < 3; i++) {
            blocks[i] = qostl::qoAlloc(c.size);
            ASSERT_NE(blocks[i], nullptr);
            std::memset(blocks[i], 0x3c, c.size);
            counted[i] = c.rounded == 0 ? 0 : recordedSize(blocks[i]);
            EXPECT_GE(counted[i], c.rounded);
        }
        EXPECT_EQ(qostl::qoHeapBytesInUse(), before + counted[0] + counted[1] + counted[2]);
        expectCountsAgree();
        // Freed and taken again: on its own thread the block comes back from the cache.
        qostl::qoFree(blocks[1]);
        EXPECT_EQ(qostl::qoHeapBytesInUse(), before + counted[0] + counted[2]);
        blocks[1] = qostl::qoAlloc(c.size);
        ASSERT_NE(blocks[1], nullptr);
        counted[1] = c.rounded == 0 ? 0 : recordedSize(blocks[1]);
        EXPECT_EQ(qostl::qoHeapBytesInUse(), before + counted[0] + counted[1] + counted[2]);
        for (void* block : blocks) {
            qostl::qoFree(block);
        }
        EXPECT_EQ(qostl::qoHeapBytesInUse(), before);
        expectCountsAgree();
    }
}

TEST(MemoryCache, ManyFreesKeepTheCacheWithinItsBound) {
    struct Case {
        uint64_t size;
        int count;
    } cases[] = {{8, 3000}, {32, 1500}, {256, 1500}};
    const uint64_t before = qostl::qoHeapBytesInUse();
    std::vector<void*> blocks;
    for (const Case& c : cases) {
        for (int i = 0; i < c.count; i++) {
            blocks.push_back(qostl::qoAlloc(c.size));
            ASSERT_NE(blocks.back(), nullptr);
        }
    }
    for (void* block : blocks) {
        qostl::qoFree(block);
        ASSERT_LE(processHeap().bytesInCaches(), CACHE_BOUND);
    }
    EXPECT_EQ(qostl::qoHeapBytesInUse(), before);
    EXPECT_GT(processHeap().bytesInCaches(), 0u);
    expectCountsAgree();

    // Handed out again, from the cache and then the heap, the blocks are all distinct.
    std::vector<void*> again;
    for (size_t i = 0; i < blocks.size(); i++) {
        again.push_back(qostl::qoAlloc(256));
        ASSERT_NE(again.back(), nullptr);
        std::memset(again.back(), int(i), 256);
    }
    for (size_t i = 0; i < again.size(); i++) {
        ASSERT_EQ(static_cast<uint8_t*>(again[i])[255], uint8_t(i));
        qostl::qoFree(again[i]);
    }
    EXPECT_EQ(qostl::qoHeapBytesInUse(), before);
}

TEST(MemoryCache, EndedThreadsGiveTheirCachesBack) {
    const uint64_t inUseBefore = qostl::qoHeapBytesInUse();
    const uint64_t cachesBefore = processHeap().cacheCount();
    const uint64_t cachedBefore = processHeap().bytesInCaches();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        constexpr int THREADS = 4;
        std::mutex mutex;
        std::condition_variable changed;
        int ready = 0;
        bool finish = false;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++) {
            threads.emplace_back([&, t] {
                std::vector<void*> blocks;
                for (int i = 0; i < 300; i++) {
                    blocks.push_back(qostl::qoAlloc(8 + uint64_t(i + t) % 249));
                }
                for (void* block : blocks) {
                    qostl::qoFree(block);
                }
                std::unique_lock<std::mutex> hold(mutex);
                ready++;
                changed.notify_all();
                changed.wait(hold, [&] { return finish; });
            });
        }
        {
            std::unique_lock<std::mutex> hold(mutex);
            changed.wait(hold, [&] { return ready == THREADS; });
            // Each thread holds its freed blocks in a cache of its own.
            EXPECT_EQ(processHeap().cacheCount(), cachesBefore + THREADS);
            EXPECT_GT(processHeap().bytesInCaches(), cachedBefore);
            EXPECT_EQ(qostl::qoHeapBytesInUse(), inUseBefore);
            finish = true;
            changed.notify_all();
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(processHeap().cacheCount(), cachesBefore);
        EXPECT_EQ(processHeap().bytesInCaches(), cachedBefore);
        EXPECT_EQ(qostl::qoHeapBytesInUse(), inUseBefore);
        expectCountsAgree();
    }
}
