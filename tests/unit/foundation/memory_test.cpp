/*
 * Checks a heap that carves small blocks out of 1 MiB chunks, and the manager that holds such a
 * heap. A request is rounded to the granularity, then served from the index of freed blocks, from
 * the bump position in the current chunk, or from a newly opened chunk; from 65,528 bytes on it
 * becomes a large block with a counter of its own. Freeing moves the bump back, adds an index
 * entry or releases the whole chunk. The tests follow these paths through exact addresses and byte
 * counters, so the order of calls inside a test matters.
 */
#include "foundation/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/heap.h"

using qostl::qoHeap;

namespace {

// The chunk size less the 8-byte chunk header. Block headers are paid for out of this area too.
constexpr int64_t DATA = qoHeap::DATA_BYTES;  // 1,048,568
constexpr uint64_t MIB = qoHeap::CHUNK_BYTES;

// A fresh heap per test, so that addresses and counters start from a known state.
class HeapTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running on a heap that did not start.
    void SetUp() override { ASSERT_TRUE(heap.start()); }

    // The payload that the heap places at this offset of a chunk's data area.
    uint8_t* payloadAt(uint32_t chunk, int64_t headerOffset) {
        // The final 8 steps over the block's own header, so the offset to pass is the bump
        // position before the allocation.
        return heap.chunkAt(chunk) + qoHeap::CHUNK_HEADER_BYTES + headerOffset + 8;
    }

    // Fills chunks with blocks of 65,520 bytes (65,528 with the header): 16 fill a
    // chunk and leave 112 bytes behind.
    std::vector<void*> fillChunks(int chunks) {
        std::vector<void*> blocks;
        // On a fresh heap blocks 0 to 15 land in chunk 0, 16 to 31 in chunk 1 and so on; callers
        // pick a chunk's blocks by position. After 16 blocks 120 bytes are left, 8 of them for a
        // header, so the 17th block opens the next chunk.
        for (int i = 0; i < 16 * chunks; i++) {
            blocks.push_back(heap.allocate(65520));
        }
        return blocks;
    }

    qoHeap heap{0, 8};
};

// Reads the first four bytes of the header in front of the payload. This is the rounded size, or
// the full size of a larger block that was reused. It has meaning for small blocks only, since
// large ones carry LARGE_MARKER there.
uint32_t recordedSize(const void* payload) {
    uint32_t size;
    std::memcpy(&size, static_cast<const uint8_t*>(payload) - 8, sizeof(size));
    return size;
}

}  // namespace

// The zero-size address is recognised by its text. Freeing it, like freeing null, must leave the
// byte counter and the address itself unchanged.
TEST(MemoryManager, ZeroSizeAllocationIsOneConstantAddress) {
    uint64_t before = qostl::qoHeapBytesInUse();
    void* a = qostl::qoAlloc(0);
    void* b = qostl::qoAlloc(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(static_cast<const char*>(a), "QOSTL_ZERO_MEMORY");
    qostl::qoFree(a);
    qostl::qoFree(nullptr);
    EXPECT_EQ(qostl::qoAlloc(0), a);
    EXPECT_EQ(qostl::qoHeapBytesInUse(), before);
}

// Uses the heap shared by the whole process, so byte counts are compared with a value taken just
// before and not with zero.
TEST(MemoryManager, ProcessHeapRunsWithRuntimeSettingsAndInitRunsOnce) {
    // The test runner has started the memory manager already.
    EXPECT_FALSE(qostl::qoMemoryInit(0, 8, false, false));
    EXPECT_FALSE(qostl::qoMemoryInit(1, 16, false, false));
    qoHeap* heap = qostl::qoProcessHeap();
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->mode(), 0);
    EXPECT_EQ(heap->granularity(), 8u);

    uint64_t inUse = qostl::qoHeapBytesInUse();
    void* block = qostl::qoAlloc(13);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    // 13 rounds up to 16; the block header is not part of the bytes in use.
    EXPECT_EQ(qostl::qoHeapBytesInUse(), inUse + 16);
    EXPECT_EQ(qostl::qoHeapBytesFree(), heap->bytesReserved() - heap->bytesInUse());
    qostl::qoFree(block);
    EXPECT_EQ(qostl::qoHeapBytesInUse(), inUse);
}

// Granularities 1 to 64 are meant to be kept, while 65 falls back to 0, which means no rounding.
// Only the mode can make init fail here.
TEST(MemoryManager, InitStartsOnceWithItsSettings) {
    struct Case {
        int32_t mode;
        uint32_t granularity;
        bool started;
        uint32_t granularityUsed;
    } cases[] = {
        {0, 8, true, 8}, {0, 16, true, 16}, {0, 64, true, 64}, {0, 65, true, 0},
        {0, 0, true, 0}, {2, 8, false, 0},  {-1, 8, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " granularity " << c.granularity);
        qostl::qoMemoryManager manager;
        EXPECT_EQ(manager.init(c.mode, c.granularity), c.started);
        if (c.started) {
            ASSERT_NE(manager.heap(), nullptr);
            EXPECT_EQ(manager.heap()->granularity(), c.granularityUsed);
            // Starting reserves the first chunk at once, so one whole chunk is free before the
            // first allocation.
            EXPECT_EQ(manager.bytesFree(), MIB);
            EXPECT_FALSE(manager.init(c.mode, c.granularity));
        } else {
            // A refused mode creates nothing, so a valid one may still follow.
            EXPECT_EQ(manager.heap(), nullptr);
            EXPECT_TRUE(manager.init(0, 8));
        }
        manager.teardown();
    }
}

// The first allocation creates a heap with mode 0 and granularity 8 by itself: 5 bytes count as 8.
// After that init is refused and its granularity of 16 has no effect, since blocks already live in
// the running heap.
TEST(MemoryManager, AllocationBeforeInitStartsRuntimeHeapAndInitThenFails) {
    qostl::qoMemoryManager manager;
    void* block = manager.allocate(5);
    ASSERT_NE(block, nullptr);
    ASSERT_NE(manager.heap(), nullptr);
    EXPECT_EQ(manager.heap()->mode(), 0);
    EXPECT_EQ(manager.heap()->granularity(), 8u);
    EXPECT_EQ(manager.bytesInUse(), 8u);
    EXPECT_FALSE(manager.init(0, 16));
    EXPECT_EQ(manager.heap()->granularity(), 8u);
    manager.free(block);
    EXPECT_EQ(manager.bytesInUse(), 0u);
    manager.teardown();
}

// The size is rounded before it is compared with the threshold of 65,528. With granularity 8 a
// request of 65,521 becomes 65,528 and is large, while with granularity 0 a request of 65,527
// stays small.
TEST_F(HeapTest, SmallAndLargeBlocksSplitAtTheThreshold) {
    struct Case {
        uint32_t granularity;
        uint64_t request;
        uint64_t rounded;
        bool large;
    } cases[] = {
        {8, 1, 8, false},         {8, 9, 16, false},       {8, 65520, 65520, false},
        {8, 65521, 65528, true},  {8, 65528, 65528, true}, {8, 100000, 100000, true},
        {0, 65527, 65527, false}, {0, 65528, 65528, true}, {0, 13, 13, false},
        {3, 10, 12, false},       {64, 1, 64, false},      {64, 65472, 65472, false},
        {64, 65473, 65536, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "granularity " << c.granularity << " request " << c.request);
        qoHeap h(0, c.granularity);
        ASSERT_TRUE(h.start());
        void* p = h.allocate(c.request);
        ASSERT_NE(p, nullptr);
        uint64_t marker;
        std::memcpy(&marker, static_cast<uint8_t*>(p) - 8, sizeof(marker));
        EXPECT_EQ(marker == qoHeap::LARGE_MARKER, c.large);
        // A block is counted in exactly one of the two counters, and by its rounded size.
        EXPECT_EQ(h.bytesInUse(), c.large ? 0 : c.rounded);
        EXPECT_EQ(h.bytesInLargeBlocks(), c.large ? c.rounded : 0);
        std::memset(p, 0xab, c.request);
        h.free(p);
        EXPECT_EQ(h.bytesInUse(), 0u);
        EXPECT_EQ(h.bytesInLargeBlocks(), 0u);
    }
}

// Rounding UINT64_MAX - 3 up to a multiple of 8 would wrap to 0 and look like a tiny request.
// UINT64_MAX - 15 is already a multiple of 8 and has to be refused as well. A refusal must leave
// the counters alone and the heap usable.
TEST_F(HeapTest, SizesThatOverflowWhenRoundedAreRefused) {
    for (uint64_t size : {UINT64_MAX, UINT64_MAX - 3, UINT64_MAX - 15}) {
        EXPECT_EQ(heap.allocate(size), nullptr) << size;
    }
    EXPECT_EQ(heap.bytesInUse(), 0u);
    EXPECT_EQ(heap.bytesInLargeBlocks(), 0u);
    EXPECT_NE(heap.allocate(8), nullptr);
}

// Each block takes its size plus an 8-byte header: the first covers offsets 0 to 32, the second 32
// to 80.
TEST_F(HeapTest, BlocksAreBumpedInOrderAndTheLastOneMovesTheBumpBack) {
    void* a = heap.allocate(24);
    void* b = heap.allocate(40);
    EXPECT_EQ(a, payloadAt(0, 0));
    EXPECT_EQ(b, payloadAt(0, 32));
    EXPECT_EQ(heap.bumpOffset(), 80);

    // The second block ends at the bump position, so freeing it just moves the bump from 80 back
    // to 32. The next 16 bytes then start at the same address and end at 56.
    heap.free(b);
    EXPECT_EQ(heap.bumpOffset(), 32);
    EXPECT_EQ(heap.index().count(), 0u);
    EXPECT_EQ(heap.allocate(16), b);

    // A block that is not the last one goes to the index instead.
    heap.free(a);
    EXPECT_EQ(heap.bumpOffset(), 56);
    EXPECT_EQ(heap.index().count(), 1u);
    EXPECT_EQ(heap.bytesInUse(), 16u);
}

// Freed blocks of one size are handed out in the order they were freed. The last guard matters:
// without it freeing x2 would move the bump back and leave no entry in the index.
TEST_F(HeapTest, ExactSizesAreReusedOldestFirst) {
    void* x1 = heap.allocate(32);
    void* guard1 = heap.allocate(8);
    void* x2 = heap.allocate(32);
    void* guard2 = heap.allocate(8);
    heap.free(x1);
    heap.free(x2);
    EXPECT_EQ(heap.index().count(), 2u);
    int64_t bump = heap.bumpOffset();
    EXPECT_EQ(heap.allocate(32), x1);
    EXPECT_EQ(heap.allocate(25), x2);  // rounds to 32
    EXPECT_EQ(heap.index().count(), 0u);
    // A size leaves the index together with its last block.
    EXPECT_EQ(heap.index().sizeCount(), 0u);
    EXPECT_EQ(heap.bumpOffset(), bump);
    EXPECT_TRUE(heap.index().isConsistent());
    heap.free(guard1);
    heap.free(guard2);
}

// When no free block has the exact size, the next larger one is taken whole. It is not split, so
// its recorded size and the bytes in use follow the block and not the request.
TEST_F(HeapTest, LargerFreeBlockServesThroughTheTreeAndKeepsItsSize) {
    std::vector<void*> guards;
    void* b64 = heap.allocate(64);
    guards.push_back(heap.allocate(8));
    void* b128 = heap.allocate(128);
    guards.push_back(heap.allocate(8));
    void* b32 = heap.allocate(32);
    guards.push_back(heap.allocate(8));
    heap.free(b128);
    heap.free(b64);
    heap.free(b32);
    // A high shift lets a block much larger than the request serve it; with a low one the 64-byte
    // block might be passed over.
    ASSERT_GT(heap.reuseShift(), 15);  // almost all of the chunk is unused

    uint64_t inUse = heap.bytesInUse();
    EXPECT_EQ(heap.allocate(40), b64);  // the smallest size above 40
    EXPECT_EQ(recordedSize(b64), 64u);
    EXPECT_EQ(heap.bytesInUse(), inUse + 64);
    EXPECT_EQ(heap.allocate(72), b128);
    EXPECT_EQ(heap.allocate(32), b32);
    EXPECT_EQ(heap.index().count(), 0u);
    EXPECT_TRUE(heap.index().isConsistent());

    // The counter drops by the recorded 64 and not by the 40 requested, which leaves the 128 and
    // the 32.
    heap.free(b64);
    EXPECT_EQ(heap.bytesInUse(), inUse + 128 + 32);
}

// Unlike allocate, allocateExact neither settles for a larger free block nor opens a chunk. It
// takes an exact match, else bumps in the current chunk, else returns null.
TEST_F(HeapTest, ExactAllocationTakesOnlyItsSizeAndNeverOpensAChunk) {
    void* b64 = heap.allocate(64);
    void* guard1 = heap.allocate(8);
    void* b32 = heap.allocate(32);
    void* guard2 = heap.allocate(8);
    heap.free(b64);
    heap.free(b32);
    ASSERT_EQ(heap.index().count(), 2u);

    EXPECT_EQ(heap.allocateExact(32), b32);
    // No free block of 40: the 64-byte one stays and the block is bumped.
    int64_t bump = heap.bumpOffset();
    void* b40 = heap.allocateExact(40);
    EXPECT_EQ(b40, payloadAt(0, bump));
    EXPECT_EQ(recordedSize(b40), 40u);
    EXPECT_EQ(heap.index().count(), 1u);
    EXPECT_EQ(heap.allocateExact(64), b64);
    EXPECT_EQ(heap.bytesInUse(), 8u + 32 + 8 + 40 + 64);

    // Without room in the current chunk nothing is handed out and no chunk opens.
    std::vector<void*> blocks;
    // The index is empty by now, so each of these blocks is bumped. The loop stops while the chunk
    // is still current but has no room for another 65,520 bytes.
    while (qoHeap::ROOM_FOR_PAYLOAD - heap.bumpOffset() >= 65520) {
        blocks.push_back(heap.allocate(65520));
    }
    uint64_t chunks = heap.chunkTableSize();
    uint64_t inUse = heap.bytesInUse();
    EXPECT_EQ(heap.allocateExact(65520), nullptr);
    EXPECT_EQ(heap.chunkTableSize(), chunks);
    EXPECT_EQ(heap.bytesInUse(), inUse);
    EXPECT_TRUE(heap.index().isConsistent());
    heap.free(guard1);
    heap.free(guard2);
}

TEST(MemoryManager, BatchesAreTakenAndGivenBackUnderOneCall) {
    qostl::qoMemoryManager manager;
    ASSERT_TRUE(manager.init(0, 8));
    void* blocks[8];
    ASSERT_EQ(manager.allocateMany(40, blocks, 8), 8u);
    // All blocks are written before any is read back, so two blocks that overlap would show up as
    // a wrong last byte.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(recordedSize(blocks[i]), 40u);
        std::memset(blocks[i], i, 40);
    }
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(static_cast<uint8_t*>(blocks[i])[39], uint8_t(i));
    }
    EXPECT_EQ(manager.bytesInUse(), 8u * 40);
    manager.freeMany(blocks, 8);
    EXPECT_EQ(manager.bytesInUse(), 0u);
    manager.teardown();
}

// The shift is the unused bytes times 4, divided by the bytes in use, plus 1, in whole numbers.
// With 8 bytes in use that gives 524,285.
TEST_F(HeapTest, ReuseShiftFollowsTheShareOfUnusedBytes) {
    heap.allocate(8);
    EXPECT_EQ(heap.reuseShift(), int32_t((MIB - 8) * 4 / 8 + 1));

    // Fill the chunk to 1,016,000 bytes in use: the shift falls to 1.
    std::vector<void*> blocks;
    // The loop ends with 1,014,992 bytes in use. The 33,584 unused bytes times 4 are less than
    // that, so the division gives 0 and the shift is 1.
    while (heap.bytesInUse() + 1016 <= 1016000) {
        blocks.push_back(heap.allocate(1016));
    }
    EXPECT_EQ(heap.reuseShift(), 1);

    // With shift 1 a block of 2n bytes or more does not serve a request of n.
    struct Case {
        uint64_t request;
        bool reused;
    } cases[] = {{504, false}, {508 + 4, true}, {1016, true}};
    // The freed block has 1,016 bytes. Twice 504 is 1,008, so it is too large for that request;
    // twice 512 is 1,024, so it serves that one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        void* freed = blocks[10];
        heap.free(freed);
        void* got = heap.allocate(c.request);
        EXPECT_EQ(got == freed, c.reused);
        // The refused request was bumped instead. Giving that block back restores the bump, and an
        // exact request then fetches the freed block, so the next case starts from the same state.
        if (got != freed) {
            heap.free(got);
            got = heap.allocate(1016);
            EXPECT_EQ(got, freed);
        }
        blocks[10] = got;
        EXPECT_EQ(heap.reuseShift(), 1);
    }
}

// The 16 blocks end at 1,048,448, which leaves 120 bytes of data area: a header and 112 bytes of
// payload.
TEST_F(HeapTest, RestOfAFullChunkBecomesAFreeBlock) {
    std::vector<void*> blocks = fillChunks(1);
    ASSERT_EQ(blocks.size(), 16u);
    EXPECT_EQ(heap.bumpOffset(), 16 * 65528);

    // 112 bytes remain; 120 do not fit, so the rest goes to the index.
    void* next = heap.allocate(120);
    EXPECT_EQ(heap.chunkTableSize(), 2u);
    EXPECT_EQ(heap.currentChunk(), 1u);
    EXPECT_EQ(heap.bytesReserved(), 2 * MIB);
    EXPECT_EQ(next, payloadAt(1, 0));
    EXPECT_EQ(heap.index().count(), 1u);

    uint64_t inUse = heap.bytesInUse();
    void* rest = heap.allocate(104);
    EXPECT_EQ(rest, payloadAt(0, 16 * 65528));
    EXPECT_EQ(recordedSize(rest), 112u);
    EXPECT_EQ(heap.bytesInUse(), inUse + 112);
    // Bytes used per chunk include the block headers, unlike bytesInUse: 16 times 65,528 plus 120
    // is the whole data area.
    EXPECT_EQ(heap.chunkUsedBytes(0), uint32_t(DATA));
}

// A chunk goes back as soon as its last block is freed, even if index entries still point into it.
// Its slot in the chunk table stays and is reused, so the table does not grow.
TEST_F(HeapTest, EmptyChunkIsReleasedAndItsIndexReusedOldestFirst) {
    std::vector<void*> blocks = fillChunks(2);
    blocks.push_back(heap.allocate(65520));  // opens chunk 2
    ASSERT_EQ(blocks.size(), 33u);
    EXPECT_EQ(heap.bytesReserved(), 3 * MIB);

    // Chunk 1 first, then chunk 0: their indices are released in that order.
    for (int i = 16; i < 32; i++) {
        heap.free(blocks[i]);
    }
    EXPECT_EQ(heap.bytesReserved(), 2 * MIB);
    EXPECT_EQ(heap.chunkAt(1), nullptr);
    EXPECT_EQ(heap.generation(1), 1u);
    for (int i = 0; i < 16; i++) {
        heap.free(blocks[i]);
    }
    EXPECT_EQ(heap.bytesReserved(), MIB);
    EXPECT_EQ(heap.liveChunkCount(), 1u);
    EXPECT_EQ(heap.generation(0), 1u);
    EXPECT_EQ(heap.bytesFree(), MIB - heap.bytesInUse());
    // The entries of both chunks stay behind, stale.
    EXPECT_EQ(heap.index().count(), 15u + 15u + 2u);

    // Stale entries are skipped: the request is bumped in chunk 2.
    void* fresh = heap.allocate(65520);
    EXPECT_EQ(fresh, payloadAt(2, 65528));
    EXPECT_EQ(heap.index().count(), 2u);  // the two 112-byte rests remain
    EXPECT_TRUE(heap.index().isConsistent());

    // Filling chunk 2 opens chunk index 1 (released first), then index 0.
    std::vector<void*> more;
    while (heap.chunkTableSize() == 3 && heap.currentChunk() == 2) {
        more.push_back(heap.allocate(65520));
    }
    EXPECT_EQ(heap.currentChunk(), 1u);
    EXPECT_EQ(heap.chunkTableSize(), 3u);
    while (heap.currentChunk() == 1) {
        more.push_back(heap.allocate(65520));
    }
    EXPECT_EQ(heap.currentChunk(), 0u);
    EXPECT_EQ(heap.chunkTableSize(), 3u);

    // A stale 112-byte rest of the old chunk 0 never comes back.
    uint64_t inUse = heap.bytesInUse();
    void* small = heap.allocate(112);
    EXPECT_EQ(recordedSize(small), 112u);
    EXPECT_EQ(heap.bytesInUse(), inUse + 112);
    EXPECT_EQ(heap.bytesReserved(), 3 * MIB);
}

// Freeing the only block releases the chunk even though it is the current one.
TEST_F(HeapTest, ReleasingTheCurrentChunkOpensANewOneUnderItsIndex) {
    void* a = heap.allocate(100);
    heap.free(a);
    EXPECT_EQ(heap.bytesReserved(), 0u);
    EXPECT_EQ(heap.liveChunkCount(), 0u);
    // A bump at the very end of the data area means there is no room, which forces the next
    // allocation to open a chunk.
    EXPECT_EQ(heap.bumpOffset(), DATA);
    EXPECT_EQ(heap.generation(0), 1u);

    void* b = heap.allocate(100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(heap.chunkTableSize(), 1u);
    EXPECT_EQ(heap.currentChunk(), 0u);
    EXPECT_EQ(heap.bytesReserved(), MIB);
    EXPECT_EQ(b, payloadAt(0, 0));
    heap.free(b);
}

// Purging drops the two entries of chunk 0 and must keep the one of chunk 1, which is still handed
// out afterwards.
TEST_F(HeapTest, PurgeRemovesOnlyTheChunksEntries) {
    std::vector<void*> blocks = fillChunks(1);
    blocks.push_back(heap.allocate(65520));  // opens chunk 1
    blocks.push_back(heap.allocate(112));    // takes the rest of chunk 0
    void* other = heap.allocate(48);
    // Keeps the 48-byte block from being the last one, so that freeing it makes an index entry.
    void* keep = heap.allocate(8);
    heap.free(blocks[3]);
    heap.free(blocks[7]);
    heap.free(other);  // chunk 1
    ASSERT_EQ(heap.index().count(), 3u);

    heap.purgeChunkEntries(0);
    EXPECT_EQ(heap.index().count(), 1u);
    EXPECT_TRUE(heap.index().isConsistent());
    EXPECT_EQ(heap.allocate(48), other);
    heap.free(keep);
}

TEST_F(HeapTest, ByteCountersFollowEveryBlock) {
    // The expected counters are running totals after each step. 65,521 rounds to 65,528 and brings
    // the large total from 70,000 to 135,528.
    struct Step {
        uint64_t size;
        uint64_t inUse;
        uint64_t large;
    } steps[] = {
        {1, 8, 0},         {13, 24, 0},           {100, 128, 0},
        {65520, 65648, 0}, {70000, 65648, 70000}, {65521, 65648, 135528},
    };
    std::vector<void*> blocks;
    for (const Step& s : steps) {
        blocks.push_back(heap.allocate(s.size));
        EXPECT_EQ(heap.bytesInUse(), s.inUse) << s.size;
        EXPECT_EQ(heap.bytesInLargeBlocks(), s.large) << s.size;
        EXPECT_EQ(heap.bytesFree(), heap.bytesReserved() - s.inUse);
    }
    // Freeing the last small block releases the only chunk, so the reserved bytes fall to 0 as
    // well.
    for (void* p : blocks) {
        heap.free(p);
    }
    EXPECT_EQ(heap.bytesInUse(), 0u);
    EXPECT_EQ(heap.bytesInLargeBlocks(), 0u);
    EXPECT_EQ(heap.bytesReserved(), 0u);
}

// The third constructor argument limits the chunk table, here to two chunks. Once both are full a
// request that fits nowhere gets null, and the heap goes on working with what is freed.
TEST(Heap, FullChunkTableRefusesAndRecovers) {
    qoHeap heap(0, 8, 2);
    ASSERT_TRUE(heap.start());
    std::vector<void*> blocks;
    for (int i = 0; i < 32; i++) {
        blocks.push_back(heap.allocate(65520));
    }
    EXPECT_EQ(heap.chunkTableSize(), 2u);
    uint64_t inUse = heap.bytesInUse();
    EXPECT_EQ(heap.allocate(65520), nullptr);
    EXPECT_EQ(heap.bytesInUse(), inUse);
    // The chunks' rests still serve what fits in them, each once.
    void* rest = heap.allocate(112);
    EXPECT_EQ(rest, heap.chunkAt(0) + 8 + 16 * 65528 + 8);
    void* lastRest = heap.allocate(112);
    EXPECT_EQ(lastRest, heap.chunkAt(1) + 8 + 16 * 65528 + 8);
    EXPECT_EQ(heap.allocate(112), nullptr);
    heap.free(lastRest);

    heap.free(blocks[20]);
    EXPECT_EQ(heap.allocate(65520), blocks[20]);
    // This block lies in chunk 0 too. The chunk is released only when it and the 16 others are
    // gone, and its index is then the only one a new chunk can take.
    heap.free(rest);
    for (int i = 0; i < 16; i++) {
        heap.free(blocks[i]);
    }
    EXPECT_EQ(heap.liveChunkCount(), 1u);
    void* again = heap.allocate(65520);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(heap.currentChunk(), 0u);
    EXPECT_TRUE(heap.index().isConsistent());
}

// The constructor accepts an unknown mode; start() is what refuses it.
TEST(Heap, UnknownModeDoesNotStart) {
    qoHeap heap(2, 8);
    EXPECT_FALSE(heap.start());
}

// In mode 1 each chunk is a block of an object pool with 512 blocks to a region. The 17th
// allocation takes a second chunk from the same region, and emptied chunks go back to the pool.
TEST(Heap, FileBackedChunksComeFromAPoolOfMappings) {
    qoHeap heap(1, 8);
    ASSERT_TRUE(heap.start());
    ASSERT_NE(heap.chunkPool(), nullptr);
    EXPECT_EQ(heap.chunkPool()->blockCount(), 1u);
    EXPECT_EQ(heap.chunkPool()->regionSize(), 512u * heap.chunkPool()->stride());

    std::vector<void*> blocks;
    for (int i = 0; i < 17; i++) {
        void* p = heap.allocate(65520);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        std::memset(p, i, 65520);
        blocks.push_back(p);
    }
    EXPECT_EQ(heap.chunkPool()->blockCount(), 2u);
    EXPECT_EQ(heap.chunkPool()->regionTableSize(), 1u);
    for (int i = 0; i < 17; i++) {
        EXPECT_EQ(static_cast<uint8_t*>(blocks[i])[65519], uint8_t(i));
    }
    for (void* p : blocks) {
        heap.free(p);
    }
    EXPECT_EQ(heap.chunkPool()->blockCount(), 0u);
    EXPECT_EQ(heap.bytesReserved(), 0u);
    EXPECT_NE(heap.allocate(8), nullptr);
    EXPECT_EQ(heap.chunkPool()->blockCount(), 1u);
}
