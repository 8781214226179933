#pragma once
// Memory services of the operating system: the private heap behind the memory
// manager's chunks and the heap-backed pool regions, and temporary-file mappings
// for the file-backed pools.

#include <cstdint>

namespace platform {

// The process's private heap. Blocks of 64 KiB and more are whole anonymous
// mappings of their own, given back to the kernel when freed; smaller blocks (region
// records, small tables) come from the C runtime heap. Memory is not cleared.
// The caller passes the block's size back to free, so no size is stored with it.
// The last 1 MiB block freed is kept for the next request of that size, so that a
// heap whose only chunk empties and fills again does not map and unmap each time.
class PrivateHeap {
public:
    static constexpr uint64_t MAPPED_FROM = 65536;
    static constexpr uint64_t KEPT_SIZE = 1048576;

    // The one process-wide heap; it is never destroyed.
    static PrivateHeap* shared();

    // Null when the system refuses.
    void* allocate(uint64_t bytes);
    void free(void* block, uint64_t bytes);
};

// A read-write view of a temporary file that only this mapping keeps alive: the
// file is removed from its directory at once and disappears when the view is closed.
struct FileMapping {
    void* view = nullptr;
    uint64_t length = 0;
};

// Creates a file of the given size in $TMPDIR (or /tmp when that is unset or fails),
// reserves its space so that writing into the view cannot fail later, and maps
// all of it shared. False, with nothing left behind, when any step fails.
bool createTempFileMapping(uint64_t bytes, FileMapping* out);

// Unmaps the view; the file goes with it.
void closeFileMapping(FileMapping* mapping);

}  // namespace platform
