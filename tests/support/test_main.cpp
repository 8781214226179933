#include <gtest/gtest.h>

#include "foundation/memory.h"

// Unit tests run with the memory manager started as the runtime starts it:
// mode 0, size granularity 8, no default pool or timer service.
int main(int argc, char** argv) {
    qostl::qoMemoryInit(0, 8, false, false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
