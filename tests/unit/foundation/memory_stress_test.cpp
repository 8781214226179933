/*
 * Drives the heap and the object pools through long random runs of allocations and frees, and
 * checks through the blocks' contents that no two live ones share memory. Blocks are filled with a
 * tag byte when allocated and looked over for it before they are freed, and the allocators'
 * counters must come out even at the end. The first two tests use a heap or pool of their own on
 * one thread with a fixed seed, so a run can be repeated. The last two share the process heap
 * between threads, and so compare its counters only after joining them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "foundation/heap.h"
#include "foundation/memory.h"
#include "foundation/objectpool.h"

using qostl::ObjectPool;
using qostl::qoHeap;

namespace {

// A block handed out and not yet freed. The size is the one asked for, not the rounded one, so a
// stamp stays within what the caller may write.
struct LiveBlock {
    uint8_t* data;
    uint64_t size;
    uint8_t tag;
};

// Writes the tag over the block (its ends only for big blocks), so that any overlap
// between two live blocks shows as a wrong byte.
void stamp(const LiveBlock& b) {
    if (b.size <= 4096) {
        std::memset(b.data, b.tag, b.size);
    } else {
        std::memset(b.data, b.tag, 64);
        // The two stamped ends cannot meet, since the block is longer than 4096 bytes. The bytes
        // between them are neither written nor checked.
        std::memset(b.data + b.size - 64, b.tag, 64);
    }
}

// The 4096 and 64 here must match those in stamp, or this would read bytes that were never written
// and report damage where there is none.
bool stampIntact(const LiveBlock& b) {
    uint64_t head = b.size <= 4096 ? b.size : 64;
    for (uint64_t i = 0; i < head; i++) {
        if (b.data[i] != b.tag) {
            return false;
        }
    }
    if (b.size > 4096) {
        for (uint64_t i = b.size - 64; i < b.size; i++) {
            if (b.data[i] != b.tag) {
                return false;
            }
        }
    }
    return true;
}

// Takes the vector by value, so that sorting leaves the caller's order alone. Once sorted by
// address, comparing neighbours is enough: if any two blocks overlap, some adjacent pair does too.
// Blocks that just touch pass, as do an empty list and a single block.
bool noneOverlap(std::vector<LiveBlock> blocks) {
    std::sort(blocks.begin(), blocks.end(),
              [](const LiveBlock& a, const LiveBlock& b) { return a.data < b.data; });
    for (size_t i = 1; i < blocks.size(); i++) {
        if (blocks[i - 1].data + blocks[i - 1].size > blocks[i].data) {
            return false;
        }
    }
    return true;
}

// Mostly small sizes, some medium, a few at the small/large boundary and above.
uint64_t drawSize(std::mt19937_64& rng) {
    // Of 100 draws about 70 give 1 to 256 bytes, 20 give 257 to 4096, 8 give 4097 to 65520 and 2
    // give 65500 to 105499. The last range starts below 65520 on purpose to fall on both sides of
    // the boundary.
    uint64_t pick = rng() % 100;
    if (pick < 70) {
        return 1 + rng() % 256;
    }
    if (pick < 90) {
        return 257 + rng() % 3840;
    }
    if (pick < 98) {
        return 4097 + rng() % (65520 - 4096);
    }
    return 65500 + rng() % 40000;
}

// A thread that reads the heap's byte counters over and over until done, so
// that ThreadSanitizer checks those reads against every allocate and free.
std::thread counterReader(const std::atomic<bool>& done) {
    // The flag is captured by reference, so it must outlive the thread. A caller must set it and
    // join before returning, because destroying a joinable std::thread ends the process.
    return std::thread([&done] {
        uint64_t sum = 0;
        while (!done.load()) {
            sum += qostl::qoHeapBytesInUse() + qostl::qoHeapBytesFree();
        }
        (void)sum;
    });
}

}  // namespace

TEST(MemoryStress, RandomisedHeapKeepsEveryBlockIntact) {
    struct Case {
        int32_t mode;
        uint32_t granularity;
    } cases[] = {{0, 8}, {0, 0}, {1, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " granularity " << c.granularity);
        qoHeap heap(c.mode, c.granularity);
        ASSERT_TRUE(heap.start());
        // The same seed for each case, so the modes and granularities are compared on one and the
        // same sequence of sizes and frees.
        std::mt19937_64 rng(42);
        std::vector<LiveBlock> live;
        for (int op = 0; op < 60000; op++) {
            // Phases of growth and shrinkage, so that chunks empty and are reopened.
            size_t target = (op / 10000) % 2 == 0 ? 3000 : 50;
            // Below the target three steps in four allocate, at or above it one in four. The list
            // thus moves by about half a block per step: from empty it nears 3000 after some 6000
            // of a phase's 10000 steps, then hovers there.
            bool grow = live.size() < target ? rng() % 4 != 0 : rng() % 4 == 0;
            // An empty list forces an allocation, as the other branch takes a remainder by
            // live.size().
            if (grow || live.empty()) {
                uint64_t size = drawSize(rng);
                auto* data = static_cast<uint8_t*>(heap.allocate(size));
                ASSERT_NE(data, nullptr);
                if (c.granularity == 8) {
                    ASSERT_EQ(reinterpret_cast<uintptr_t>(data) % 8, 0u);
                }
                // The tag wraps, so blocks allocated 256 steps apart carry the same byte and would
                // not show an overlap with each other. The noneOverlap check below covers that by
                // address.
                live.push_back({data, size, uint8_t(op)});
                stamp(live.back());
            } else {
                size_t i = rng() % live.size();
                // Checked before the free, since afterwards the bytes are no longer the test's to
                // read.
                ASSERT_TRUE(stampIntact(live[i])) << "op " << op;
                heap.free(live[i].data);
                // The last entry fills the gap, which avoids shifting the rest. The order of the
                // list does not matter here.
                live[i] = live.back();
                live.pop_back();
            }
            // Falls on steps 4999, 9999 and so on, in the middle and at the end of each phase. The
            // sort in noneOverlap would be too slow for every step.
            if (op % 5000 == 4999) {
                ASSERT_TRUE(heap.index().isConsistent());
                ASSERT_TRUE(noneOverlap(live));
                ASSERT_EQ(heap.bytesFree(), heap.bytesReserved() - heap.bytesInUse());
            }
        }
        for (const LiveBlock& b : live) {
            ASSERT_TRUE(stampIntact(b));
            heap.free(b.data);
        }
        EXPECT_EQ(heap.bytesInUse(), 0u);
        EXPECT_EQ(heap.bytesInLargeBlocks(), 0u);
        // A heap with no live block is expected to keep no chunk in reserve, so this is zero and
        // not merely equal to the free bytes.
        EXPECT_EQ(heap.bytesReserved(), 0u);
        EXPECT_EQ(heap.liveChunkCount(), 0u);
        EXPECT_TRUE(heap.index().isConsistent());
    }
}

TEST(MemoryStress, RandomisedPoolKeepsEveryBlockIntact) {
    struct Case {
        int32_t mode;
        uint64_t size;
        uint64_t count;
        uint32_t alignment;
        bool regionsReturn;
    } cases[] = {
        {0, 24, 32, 8, true},
        {0, 40, 32, 8, false},
        {0, 89, 32, 1, false},
        {1, 100, 1000, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " size " << c.size);
        ObjectPool pool(c.mode, c.size, c.count, c.alignment);
        ASSERT_TRUE(pool.start());
        std::mt19937_64 rng(7);
        std::vector<LiveBlock> live;
        uint64_t blocks = pool.blocksPerRegion();
        for (int op = 0; op < 400000; op++) {
            // Targets follow the region size: three regions' worth of blocks in the first and
            // third phase, a quarter of one in the second and fourth, so that whole regions can
            // empty.
            size_t target = (op / 100000) % 2 == 0 ? 3 * blocks : blocks / 4;
            bool grow = live.size() < target ? rng() % 4 != 0 : rng() % 4 == 0;
            if (grow || live.empty()) {
                auto* data = static_cast<uint8_t*>(pool.allocate());
                ASSERT_NE(data, nullptr);
                live.push_back({data, c.size, uint8_t(op)});
                stamp(live.back());
            } else {
                size_t i = rng() % live.size();
                ASSERT_TRUE(stampIntact(live[i])) << "op " << op;
                pool.free(live[i].data);
                live[i] = live.back();
                live.pop_back();
            }
            ASSERT_EQ(pool.blockCount(), live.size());
        }
        ASSERT_TRUE(noneOverlap(live));
        for (const LiveBlock& b : live) {
            ASSERT_TRUE(stampIntact(b));
            pool.free(b.data);
        }
        EXPECT_EQ(pool.blockCount(), 0u);
        if (c.regionsReturn) {
            // Only the current region stays, its freed blocks still in the list.
            EXPECT_EQ(pool.liveRegionCount(), 1u);
            EXPECT_LT(pool.freeListLength(), blocks);
        }
    }
}

// Eight threads share qoAlloc and three slot pools, each pool behind its slot's
// spin lock, while a ninth reads the byte counters without any lock.
TEST(MemoryStress, EightThreadsShareTheHeapAndSlotPools) {
    qostl::ObjectPoolSlot slots[3] = {{nullptr, {}}, {nullptr, {}}, {nullptr, {}}};
    ASSERT_TRUE(slots[0].createLocked(0, 40, 32, 8));
    ASSERT_TRUE(slots[1].createLocked(0, 24, 32, 8));
    ASSERT_TRUE(slots[2].createLocked(1, 256, 64, 8));
    // Read after the pools are created and compared before they are destroyed, so neither step
    // enters the comparison.
    const uint64_t inUseBefore = qostl::qoHeapBytesInUse();
    // Must list the block sizes given to createLocked above, in slot order, because stamp writes
    // this many bytes.
    const uint64_t sizes[3] = {40, 24, 256};

    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    std::thread reader = counterReader(done);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++) {
        workers.emplace_back([&, t] {
            std::mt19937_64 rng(100 + t);
            std::vector<LiveBlock> heapBlocks;
            std::vector<LiveBlock> poolBlocks[3];
            for (int op = 0; op < 20000 && !failed.load(); op++) {
                // Two steps in three allocate during even spans of 2000 steps and one in three
                // during odd ones. The run ends on a shrinking span.
                bool grow = (op / 2000) % 2 == 0 ? rng() % 3 != 0 : rng() % 3 == 0;
                size_t kind = rng() % 4;
                if (kind == 3) {
                    if (grow || heapBlocks.empty()) {
                        uint64_t size = drawSize(rng);
                        auto* data = static_cast<uint8_t*>(qostl::qoAlloc(size));
                        if (data == nullptr) {
                            // Leaves only the loop; the blocks still held are freed below.
                            failed = true;
                            break;
                        }
                        // Adding 31 per thread gives the eight threads different tags at the same
                        // step.
                        heapBlocks.push_back({data, size, uint8_t(t * 31 + op)});
                        stamp(heapBlocks.back());
                    } else {
                        size_t i = rng() % heapBlocks.size();
                        if (!stampIntact(heapBlocks[i])) {
                            failed = true;
                        }
                        qostl::qoFree(heapBlocks[i].data);
                        heapBlocks[i] = heapBlocks.back();
                        heapBlocks.pop_back();
                    }
                    continue;
                }
                qostl::ObjectPoolSlot& slot = slots[kind];
                std::vector<LiveBlock>& mine = poolBlocks[kind];
                if (grow || mine.empty()) {
                    void* data;
                    {
                        // The lock covers the pool call alone. Stamping and the list need none,
                        // since the block and the list belong to this thread.
                        qostl::qoSpinHold hold(slot.lock);
                        data = slot.pool->allocate();
                    }
                    if (data == nullptr) {
                        failed = true;
                        break;
                    }
                    mine.push_back({static_cast<uint8_t*>(data), sizes[kind], uint8_t(op)});
                    stamp(mine.back());
                } else {
                    size_t i = rng() % mine.size();
                    if (!stampIntact(mine[i])) {
                        failed = true;
                    }
                    {
                        qostl::qoSpinHold hold(slot.lock);
                        slot.pool->free(mine[i].data);
                    }
                    mine[i] = mine.back();
                    mine.pop_back();
                }
            }
            for (const LiveBlock& b : heapBlocks) {
                failed = failed || !stampIntact(b);
                qostl::qoFree(b.data);
            }
            for (size_t kind = 0; kind < 3; kind++) {
                for (const LiveBlock& b : poolBlocks[kind]) {
                    failed = failed || !stampIntact(b);
                    qostl::qoSpinHold hold(slots[kind].lock);
                    slots[kind].pool->free(b.data);
                }
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    // Set only after the workers are joined, so the reader runs beside them to the end.
    done = true;
    reader.join();

    EXPECT_FALSE(failed.load());
    EXPECT_EQ(qostl::qoHeapBytesInUse(), inUseBefore);
    EXPECT_EQ(qostl::qoProcessHeap()->bytesInLargeBlocks(), 0u);
    EXPECT_EQ(qostl::qoHeapBytesFree(),
              qostl::qoProcessHeap()->bytesReserved() - qostl::qoHeapBytesInUse());
    for (qostl::ObjectPoolSlot& slot : slots) {
        EXPECT_EQ(slot.pool->blockCount(), 0u);
        slot.pool->destroy();
    }
}

// Four threads allocate and hand most of their blocks to four others, which check and
// free them, so that blocks end in caches other than the one they came from, while a
// ninth reads the counters. Every block stays intact and, once the threads have
// ended, the counts are exact and no cache is left behind.
TEST(MemoryStress, BlocksFreedOnOtherThreadsKeepTheCountsExact) {
    // The pairs are not tied together: all producers fill one list and any consumer may take from
    // it.
    constexpr int PAIRS = 4;
    constexpr int BLOCKS = 20000;
    const uint64_t inUseBefore = qostl::qoHeapBytesInUse();
    const uint64_t cachesBefore = qostl::qoProcessHeap()->cacheCount();

    std::mutex mutex;
    std::vector<LiveBlock> handed;
    // Blocks not yet dealt with, 80000 at first. Each producer step must be taken off exactly
    // once: by the producer if the block is kept or the allocation fails, otherwise by the
    // consumer that frees it. Too few subtractions would keep the consumers looping for ever, too
    // many would let them leave blocks behind.
    std::atomic<int> toConsume{PAIRS * BLOCKS};
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    std::thread reader = counterReader(done);
    std::vector<std::thread> threads;
    for (int t = 0; t < PAIRS; t++) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(500 + t);
            std::vector<LiveBlock> own;
            for (int i = 0; i < BLOCKS; i++) {
                uint64_t size = rng() % 8 == 0 ? drawSize(rng) : 1 + rng() % 256;
                auto* data = static_cast<uint8_t*>(qostl::qoAlloc(size));
                if (data == nullptr) {
                    failed = true;
                    toConsume--;
                    continue;
                }
                LiveBlock block{data, size, uint8_t(t * 61 + i)};
                stamp(block);
                if (rng() % 4 == 0) {
                    // Some are kept a while and freed here.
                    own.push_back(block);
                    // Holds back the 64 newest kept blocks, so the oldest is freed here only when
                    // a 65th arrives.
                    if (own.size() > 64) {
                        failed = failed || !stampIntact(own.front());
                        qostl::qoFree(own.front().data);
                        own.erase(own.begin());
                    }
                    toConsume--;
                } else {
                    std::lock_guard<std::mutex> hold(mutex);
                    // Stamped before this point, as a consumer may free the block as soon as the
                    // mutex is released. The mutex also makes the stamp visible to that thread.
                    handed.push_back(block);
                }
            }
            for (const LiveBlock& b : own) {
                failed = failed || !stampIntact(b);
                qostl::qoFree(b.data);
            }
        });
        threads.emplace_back([&] {
            std::vector<LiveBlock> taken;
            while (toConsume.load() > 0) {
                {
                    std::lock_guard<std::mutex> hold(mutex);
                    // Takes the whole batch at once and leaves an empty vector in its place, so
                    // the mutex is held only briefly.
                    taken.swap(handed);
                }
                if (taken.empty()) {
                    std::this_thread::yield();
                    continue;
                }
                for (const LiveBlock& b : taken) {
                    failed = failed || !stampIntact(b);
                    qostl::qoFree(b.data);
                }
                // Subtracted after the frees, so the count reaches zero only when no handed block
                // is left waiting or in a batch.
                toConsume -= int(taken.size());
                // Without this the next swap would put blocks already freed back into the shared
                // list.
                taken.clear();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    done = true;
    reader.join();

    EXPECT_FALSE(failed.load());
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(qostl::qoHeapBytesInUse(), inUseBefore);
    // The workers and the reader have ended by now, so a cache that outlived its thread would show
    // as a higher count.
    EXPECT_EQ(qostl::qoProcessHeap()->cacheCount(), cachesBefore);
    EXPECT_EQ(qostl::qoProcessHeap()->bytesInLargeBlocks(), 0u);
    EXPECT_EQ(qostl::qoHeapBytesFree(),
              qostl::qoProcessHeap()->bytesReserved() - qostl::qoHeapBytesInUse());
}
