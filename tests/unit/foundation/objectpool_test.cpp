/*
 * Checks a pool that hands out blocks of one size from larger regions, taken from the heap in mode
 * 0 or mapped from a file in mode 1. Allocation prefers the free list, then bumps through the
 * current region, then opens a new region. Freeing the last bumped block moves the bump back,
 * other blocks join their region's run in the free list, and a region found wholly free is
 * released so that its index can be used again. The tests fill whole regions to reach these cases,
 * so their block counts follow from stride and region size. The slot tests at the end cover
 * creating a pool once and sharing it under a lock.
 */
#include "foundation/objectpool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using qostl::ObjectPool;

namespace {

// The block's start (its region index) lies 4 + pad bytes in front of the payload.
uint32_t regionOf(const ObjectPool& pool, const void* payload) {
    uint32_t index;
    std::memcpy(&index, static_cast<const uint8_t*>(payload) - 4 - pool.pad(), sizeof(index));
    return index;
}

// A failed allocation is reported but still stored, so the result has the requested length and
// callers may index it.
std::vector<void*> allocateMany(ObjectPool& pool, uint64_t count) {
    std::vector<void*> blocks;
    for (uint64_t i = 0; i < count; i++) {
        void* p = pool.allocate();
        EXPECT_NE(p, nullptr);
        blocks.push_back(p);
    }
    return blocks;
}

}  // namespace

// The stride is the 4-byte region index, the pad and the size, rounded up to the alignment: 4 + 12
// + 20 = 36 becomes 48 for alignment 16. The payload counts as at least 8 bytes, so size 3 with
// alignment 1 gives 12. Mode 0 has a fixed region size and ignores the count; in mode 1 the region
// is stride times count, such as 112 * 7 = 784.
TEST(ObjectPool, GeometryFollowsSizeAlignmentAndMode) {
    struct Case {
        int32_t mode;
        uint64_t size;
        uint64_t count;
        uint32_t alignment;
        uint64_t stride;
        uint32_t pad;
        uint64_t regionSize;
        uint64_t blocksPerRegion;
    } cases[] = {
        {0, 152, 32, 8, 160, 4, 1048544, 6553},
        {0, 89, 32, 1, 93, 0, 1048544, 11274},
        {0, 40, 32, 8, 48, 4, 1048544, 21844},
        {0, 64, 32, 8, 72, 4, 1048544, 14563},
        {0, 1, 32, 8, 16, 4, 1048544, 65534},
        {0, 3, 32, 1, 12, 0, 1048544, 87378},
        {0, 24, 32, 8, 32, 4, 1048544, 32767},
        {0, 248, 32, 8, 256, 4, 1048544, 4095},
        {0, 20, 32, 16, 48, 12, 1048544, 21844},
        {0, 10, 32, 3, 18, 2, 1048544, 58252},
        {1, 1048576, 512, 4, 1048580, 0, 536872960, 512},
        {1, 100, 7, 8, 112, 4, 784, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
        ObjectPool pool(c.mode, c.size, c.count, c.alignment);
        ASSERT_TRUE(pool.valid());
        EXPECT_EQ(pool.stride(), c.stride);
        EXPECT_EQ(pool.pad(), c.pad);
        EXPECT_EQ(pool.regionSize(), c.regionSize);
        EXPECT_EQ(pool.blocksPerRegion(), c.blocksPerRegion);
    }
}

// create returns null for such settings, whereas a pool built directly exists but is not valid and
// hands out nothing. A size of 1,048,541 plus the 4-byte index is one byte more than a heap-backed
// region holds, and the last case would overflow 64 bits when multiplied out.
TEST(ObjectPool, UnusableGeometryGivesNoPool) {
    struct Case {
        int32_t mode;
        uint64_t size;
        uint64_t count;
        uint32_t alignment;
    } cases[] = {
        {2, 64, 32, 8},
        {-1, 64, 32, 8},
        {0, 64, 32, 0},
        {0, 1048541, 32, 1},
        {1, 64, 0, 8},
        {1, uint64_t(1) << 41, 1, 8},
        {1, 1 << 20, uint64_t(1) << 50, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " size " << c.size);
        EXPECT_EQ(ObjectPool::create(c.mode, c.size, c.count, c.alignment), nullptr);
        ObjectPool pool(c.mode, c.size, c.count, c.alignment);
        EXPECT_FALSE(pool.valid());
        EXPECT_FALSE(pool.start());
        EXPECT_EQ(pool.allocate(), nullptr);
    }
    // The largest block that fits a heap-backed region is still pooled.
    ObjectPool largest(0, 1048540, 32, 1);
    ASSERT_TRUE(largest.start());
    EXPECT_NE(largest.allocate(), nullptr);
    // One such block fills its region completely, so the second needs a region of its own.
    EXPECT_NE(largest.allocate(), nullptr);
    EXPECT_EQ(largest.regionTableSize(), 2u);
}

TEST(ObjectPool, BlockFreedAtOnceIsTakenBackByTheBump) {
    ObjectPool pool(0, 40, 32, 8);
    ASSERT_TRUE(pool.start());
    void* first = pool.allocate();
    void* a = pool.allocate();
    EXPECT_EQ(static_cast<uint8_t*>(a) - static_cast<uint8_t*>(first), 48);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(pool.bumpOffset(), 96u);
    // The block ends at the bump offset, so the offset drops by one stride, from 96 to 48, and the
    // free list stays empty.
    pool.free(a);
    EXPECT_EQ(pool.freeListLength(), 0u);
    EXPECT_EQ(pool.bumpOffset(), 48u);
    EXPECT_EQ(pool.allocate(), a);
    EXPECT_EQ(pool.blockCount(), 2u);
}

TEST(ObjectPool, FullRegionOpensTheNextOne) {
    ObjectPool pool(0, 40, 32, 8);
    ASSERT_TRUE(pool.start());
    // 21,844 blocks of 48 bytes take 1,048,512 of the 1,048,544 bytes; the remaining 32 are too
    // few for another block.
    std::vector<void*> blocks = allocateMany(pool, 21844);
    EXPECT_EQ(pool.regionTableSize(), 1u);
    void* next = pool.allocate();  // the 21,845th
    EXPECT_EQ(pool.regionTableSize(), 2u);
    EXPECT_EQ(pool.currentRegion(), 1u);
    EXPECT_EQ(regionOf(pool, next), 1u);
    EXPECT_EQ(regionOf(pool, blocks.back()), 0u);
    EXPECT_EQ(pool.blockCount(), 21845u);
}

// Free blocks of one region stay next to each other in the list even when frees of two regions
// alternate. A newly freed block goes in behind the first of its run, and allocation takes from
// the front.
TEST(ObjectPool, FreeBlocksFormOneRunPerRegion) {
    ObjectPool pool(0, 40, 32, 8);
    ASSERT_TRUE(pool.start());
    std::vector<void*> r0 = allocateMany(pool, 21844);
    std::vector<void*> r1 = allocateMany(pool, 4);
    // Region 0's run: 5, then 6 behind its only block, then 7 behind its first.
    pool.free(r0[5]);
    pool.free(r1[0]);
    pool.free(r0[6]);
    pool.free(r0[7]);
    pool.free(r1[1]);
    EXPECT_EQ(pool.freeListLength(), 5u);
    void* expected[] = {r0[5], r0[7], r0[6], r1[0], r1[1]};
    for (void* p : expected) {
        EXPECT_EQ(pool.allocate(), p);
    }
    EXPECT_EQ(pool.freeListLength(), 0u);
    // The bump offset is still behind the four blocks of region 1, so all five blocks came from
    // the list.
    EXPECT_EQ(pool.bumpOffset(), 4 * 48u);
}

TEST(ObjectPool, WhollyFreeRegionIsCutOutReleasedAndItsIndexReusedFirst) {
    // Stride 32 divides 1,048,544, so a region can be seen to be wholly free.
    ObjectPool pool(0, 24, 32, 8);
    ASSERT_TRUE(pool.start());
    std::vector<void*> r0 = allocateMany(pool, 32767);
    std::vector<void*> r1 = allocateMany(pool, 32767);
    std::vector<void*> r2 = allocateMany(pool, 3);
    EXPECT_EQ(pool.regionTableSize(), 3u);

    // Runs of regions 0, 1 and 2 in that order; region 1's run, in the middle, goes.
    pool.free(r0[0]);
    pool.free(r0[1]);
    pool.free(r2[0]);
    for (void* p : r1) {
        // The last of these frees makes region 1 wholly free. Its blocks leave the list together,
        // so just the three from regions 0 and 2 remain.
        pool.free(p);
    }
    EXPECT_EQ(pool.liveRegionCount(), 2u);
    EXPECT_EQ(pool.freeListLength(), 3u);
    EXPECT_EQ(pool.blockCount(), 32765u + 2);

    // Region 0 as the head run, then the tail run of region 2.
    for (size_t i = 2; i < r0.size(); i++) {
        pool.free(r0[i]);
    }
    EXPECT_EQ(pool.liveRegionCount(), 1u);
    EXPECT_EQ(pool.freeListLength(), 1u);
    EXPECT_EQ(pool.allocate(), r2[0]);
    EXPECT_EQ(pool.freeListLength(), 0u);

    // The next region takes index 0, released last.
    std::vector<void*> rest = allocateMany(pool, 32767 - 3 + 1);
    EXPECT_EQ(pool.currentRegion(), 0u);
    EXPECT_EQ(regionOf(pool, rest.back()), 0u);
    void* more = pool.allocate();
    EXPECT_EQ(regionOf(pool, more), 0u);
    EXPECT_EQ(pool.regionTableSize(), 3u);
    // Once region 0 is full, index 1 follows.
    allocateMany(pool, 32767 - 2);
    EXPECT_EQ(pool.currentRegion(), 0u);
    EXPECT_EQ(regionOf(pool, pool.allocate()), 1u);
    EXPECT_EQ(pool.regionTableSize(), 3u);
}

// A stride of 48 leaves 32 bytes of the region over, so the freed blocks do not add up to the
// region size and the region is kept.
TEST(ObjectPool, RegionWhoseStrideDoesNotDivideIsKeptAndReusedFirst) {
    ObjectPool pool(0, 40, 32, 8);
    ASSERT_TRUE(pool.start());
    std::vector<void*> r0 = allocateMany(pool, 21844);
    void* r1 = pool.allocate();
    for (void* p : r0) {
        pool.free(p);
    }
    EXPECT_EQ(pool.liveRegionCount(), 2u);
    EXPECT_EQ(pool.freeListLength(), 21844u);
    // The whole free list is used up before the bump in region 1 moves on.
    for (int i = 0; i < 21844; i++) {
        EXPECT_EQ(regionOf(pool, pool.allocate()), 0u);
    }
    EXPECT_EQ(pool.bumpOffset(), 48u);
    EXPECT_EQ(regionOf(pool, pool.allocate()), 1u);
    (void)r1;
}

// The number is the running count of allocations modulo the blocks per region: the 4,095th call
// gives 0 and the 4,097th gives 2. The calls in the table below count from 0.
TEST(ObjectPool, AllocationNumbersCountModuloBlocksPerRegion) {
    ObjectPool pool(0, 248, 32, 8);
    ASSERT_TRUE(pool.start());
    ASSERT_EQ(pool.blocksPerRegion(), 4095u);
    std::vector<uint64_t> numbers;
    for (int i = 0; i < 4097; i++) {
        uint64_t number = 99;
        EXPECT_NE(pool.allocateWithIndex(&number), nullptr);
        numbers.push_back(number);
    }
    struct Case {
        size_t call;
        uint64_t number;
    } cases[] = {{0, 1}, {1, 2}, {4093, 4094}, {4094, 0}, {4095, 1}, {4096, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(numbers[c.call], c.number) << "call " << c.call;
    }
}

TEST(ObjectPool, ResetStartsAfresh) {
    ObjectPool pool(0, 24, 32, 8);
    ASSERT_TRUE(pool.start());
    void* first = pool.allocate();
    // With the first block this makes 40,001, more than the 32,767 of one region, so reset has two
    // regions and a free list entry to clear.
    std::vector<void*> blocks = allocateMany(pool, 40000);
    pool.free(blocks[5]);
    pool.reset();
    EXPECT_EQ(pool.blockCount(), 0u);
    // Reset opens the first region again, so the pool can be used without another start().
    // Pointers from before the reset are no longer valid.
    EXPECT_EQ(pool.regionTableSize(), 1u);
    EXPECT_EQ(pool.freeListLength(), 0u);
    EXPECT_EQ(pool.bumpOffset(), 0u);
    void* again = pool.allocate();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(regionOf(pool, again), 0u);
    (void)first;
}

// The fifth argument limits the region table, here to two. Once both regions are full, an
// allocation succeeds only with a block that was freed before.
TEST(ObjectPool, FullRegionTableRefusesAndRecovers) {
    ObjectPool pool(0, 40, 32, 8, 2);
    ASSERT_TRUE(pool.start());
    std::vector<void*> blocks = allocateMany(pool, 2 * 21844);
    EXPECT_EQ(pool.allocate(), nullptr);
    EXPECT_EQ(pool.blockCount(), 2 * 21844u);
    pool.free(blocks[100]);
    EXPECT_EQ(pool.allocate(), blocks[100]);
    EXPECT_EQ(pool.allocate(), nullptr);
}

TEST(ObjectPool, PoolWhoseFirstRegionFailsHandsOutNothing) {
    // A file-backed region far larger than any file system allows.
    ObjectPool* pool = ObjectPool::create(1, 4096, uint64_t(1) << 40, 8);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->regionTableSize(), 0u);
    EXPECT_EQ(pool->allocate(), nullptr);
    uint64_t number;
    EXPECT_EQ(pool->allocateWithIndex(&number), nullptr);
    EXPECT_EQ(pool->blockCount(), 0u);
    pool->destroy();
}

TEST(ObjectPool, FileBackedRegionsAreMappedAndReleased) {
    ObjectPool* pool = ObjectPool::create(1, 1048576, 512, 4);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->stride(), 1048580u);
    EXPECT_EQ(pool->regionSize(), 536872960u);
    std::vector<void*> r0;
    for (int i = 0; i < 512; i++) {
        auto* p = static_cast<uint8_t*>(pool->allocate());
        ASSERT_NE(p, nullptr);
        p[0] = uint8_t(i);
        r0.push_back(p);
    }
    void* r1 = pool->allocate();
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(pool->regionTableSize(), 2u);
    // The last byte of the last block lies at the very end of the mapping.
    static_cast<uint8_t*>(r0[511])[1048575] = 0x5a;
    for (int i = 0; i < 512; i++) {
        ASSERT_EQ(static_cast<uint8_t*>(r0[i])[0], uint8_t(i));
    }
    // The pad is 0 here, so the region starts 4 bytes before the first payload, and the last
    // payload ends exactly where the region does.
    EXPECT_EQ(static_cast<uint8_t*>(r0[511]) + 1048576,
              static_cast<uint8_t*>(r0[0]) - 4 + pool->regionSize());
    // The region size is an exact multiple of the stride, so freeing all 512 blocks releases
    // region 0 and leaves no list entries.
    for (void* p : r0) {
        pool->free(p);
    }
    EXPECT_EQ(pool->liveRegionCount(), 1u);
    EXPECT_EQ(pool->freeListLength(), 0u);

    // Region 1 fills up; the next region reuses index 0.
    for (int i = 1; i < 512; i++) {
        ASSERT_NE(pool->allocate(), nullptr);
    }
    EXPECT_EQ(pool->currentRegion(), 1u);
    void* next = pool->allocate();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(pool->currentRegion(), 0u);
    EXPECT_EQ(regionOf(*pool, next), 0u);
    EXPECT_EQ(pool->regionTableSize(), 2u);
    pool->destroy();
}

TEST(ObjectPool, SmallFileBackedRegionsCycle) {
    ObjectPool pool(1, 100, 4, 8);
    ASSERT_TRUE(pool.start());
    for (int round = 0; round < 3; round++) {
        // Nine blocks take two full regions and one block of a third. Freeing them in order
        // releases the full ones, and the ninth, being the last bumped, just moves the bump back.
        // One region with an empty free list is left for the next round.
        std::vector<void*> blocks = allocateMany(pool, 9);  // regions of 4 blocks
        for (void* p : blocks) {
            std::memset(p, round, 100);
        }
        for (void* p : blocks) {
            ASSERT_EQ(static_cast<uint8_t*>(p)[99], uint8_t(round));
            pool.free(p);
        }
        EXPECT_EQ(pool.blockCount(), 0u);
        EXPECT_EQ(pool.liveRegionCount(), 1u);
        EXPECT_EQ(pool.freeListLength(), 0u);
    }
}

TEST(ObjectPoolSlot, CreatesOncePerSlot) {
    qostl::ObjectPoolSlot slot{nullptr, {}};
    EXPECT_TRUE(slot.create(0, 64, 32, 8));
    ObjectPool* pool = slot.pool;
    ASSERT_NE(pool, nullptr);
    // The slot has a pool already, so this succeeds without looking at the new size: the stride
    // stays 4 + 4 + 64 = 72.
    EXPECT_TRUE(slot.createLocked(0, 128, 32, 8));
    EXPECT_EQ(slot.pool, pool);
    EXPECT_EQ(pool->stride(), 72u);
    pool->destroy();

    qostl::ObjectPoolSlot refused{nullptr, {}};
    EXPECT_FALSE(refused.createLocked(0, 64, 32, 0));
    EXPECT_EQ(refused.pool, nullptr);
    // The lock must be free again after a refusal too, or the next caller would wait on it.
    EXPECT_EQ(refused.lock.word, 0u);
}

TEST(ObjectPoolSlot, GlobalPoolIsMadeOnceWith64ByteBlocks) {
    ASSERT_TRUE(qostl::ensureGlobalPool());
    ObjectPool* pool = qostl::GlobalBlockPool.pool;
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(qostl::ensureGlobalPool());
    EXPECT_EQ(qostl::GlobalBlockPool.pool, pool);
    EXPECT_EQ(pool->stride(), 72u);
    // This pool is shared by the whole process, so the slot's lock is held around both the
    // allocation and the free, and the pool is not destroyed at the end.
    qostl::qoSpinHold hold(qostl::GlobalBlockPool.lock);
    void* p = pool->allocate();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    pool->free(p);
}
