// In ASan builds qoAlloc and the object pools mark the bytes they do not hand
// out, so that an overrun into a block's unused tail and a use after free are
// reported as they would be for malloc; memory handed out again is usable whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/memory.h"
#include "foundation/objectpool.h"

#if defined(__SANITIZE_ADDRESS__)

namespace {

// A pool of 20-byte blocks: their payloads are rounded up to 24 bytes.
qostl::ObjectPool& pool20() {
    static qostl::ObjectPool* pool = qostl::ObjectPool::create(0, 20, 32, 8);
    return *pool;
}

void touch(void* block, uint64_t at) {
    static_cast<volatile uint8_t*>(block)[at] = 1;
}

// Three qoAlloc blocks of the size placed one after the other in one chunk, the
// last at the end of what the chunk has handed out. Blocks taken on the way are
// kept (the caller is a death test's child).
std::vector<uint8_t*> adjacentBlocks(uint64_t size) {
    std::vector<uint8_t*> run;
    while (run.size() < 3) {
        auto* block = static_cast<uint8_t*>(qostl::qoAlloc(size));
        if (!run.empty() && block != run.back() + size + 8) {
            run.clear();
        }
        run.push_back(block);
    }
    return run;
}

}  // namespace

TEST(AsanPoisonDeathTest, OverrunsAndUsesAfterFreeAreReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*misuse)();
    } cases[] = {
        {"qoAlloc block written past its size",
         [] {
             void* block = qostl::qoAlloc(13);
             touch(block, 13);
         }},
        {"qoAlloc block read after free",
         [] {
             std::vector<uint8_t*> run = adjacentBlocks(64);
             qostl::qoFree(run[1]);
             touch(run[1], 8);
         }},
        {"the last qoAlloc block read after free",
         [] {
             std::vector<uint8_t*> run = adjacentBlocks(48);
             qostl::qoFree(run[2]);
             touch(run[2], 0);
         }},
        {"block of a thread's cache written past a smaller request",
         [] {
             void* block = qostl::qoAlloc(16);
             qostl::qoFree(block);
             void* again = qostl::qoAlloc(13);
             touch(again, 13);
         }},
        {"block drained from a full cache read after free",
         [] {
             // The oldest blocks of a size leave a full cache first.
             std::vector<void*> blocks;
             for (int i = 0; i < 1200; i++) {
                 blocks.push_back(qostl::qoAlloc(40));
             }
             for (void* block : blocks) {
                 qostl::qoFree(block);
             }
             touch(blocks[0], 0);
         }},
        {"pool block written past its size",
         [] {
             void* block = pool20().allocate();
             touch(block, 20);
         }},
        {"pool block in the free list read after free",
         [] {
             void* block = pool20().allocate();
             void* after = pool20().allocate();
             pool20().free(block);
             touch(block, 16);
             pool20().free(after);
         }},
        {"the last pool block read after free",
         [] {
             void* block = pool20().allocate();
             pool20().free(block);
             touch(block, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.misuse(), "AddressSanitizer");
    }
}

TEST(AsanPoison, BlocksHandedOutAgainAreUsableWhole) {
    for (int round = 0; round < 3; ++round) {
        void* blocks[8];
        for (uint64_t i = 0; i < 8; ++i) {
            uint64_t size = 8 + 24 * i;
            blocks[i] = qostl::qoAlloc(size);
            ASSERT_NE(blocks[i], nullptr);
            std::memset(blocks[i], 0xA5, size);
        }
        for (void* block : blocks) {
            qostl::qoFree(block);
        }
        void* pooled[8];
        for (void*& block : pooled) {
            block = pool20().allocate();
            ASSERT_NE(block, nullptr);
            std::memset(block, 0x5A, 20);
        }
        for (void* block : pooled) {
            pool20().free(block);
        }
    }
}

#endif
