#include "platform/memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {

namespace {

PrivateHeap sharedHeap;

// One freed mapping of KEPT_SIZE bytes, waiting to be handed out again.
std::atomic<void*> keptBlock{nullptr};

// The leak checker does not look into mappings of our own, so objects that only
// the memory manager's blocks point to would count as leaked when the process ends
// without tearing the machine down: the mappings are made roots it scans.
void watchMapping(void* block, uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_register_root_region(block, bytes);
#else
    (void)block;
    (void)bytes;
#endif
}

void unmap(void* block, uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(block, bytes);
#endif
    munmap(block, bytes);
}

void* mapAnonymous(uint64_t bytes) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
    watchMapping(block, bytes);
    return block;
}

// Makes, opens and unlinks a unique file "tmp~XXXXXX" in the directory; -1 on failure.
int openTempFileIn(const char* directory) {
    static const char NAME[] = "/tmp~XXXXXX";
    size_t length = std::strlen(directory);
    char path[4096];
    if (length == 0 || length + sizeof(NAME) > sizeof(path)) {
        return -1;
    }
    std::memcpy(path, directory, length);
    std::memcpy(path + length, NAME, sizeof(NAME));
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0) {
        unlink(path);
    }
    return fd;
}

// Gives the file its size and, where the file system can, reserves its blocks, so
// that a full disk is reported here rather than as a fault when a page is written.
bool sizeTempFile(int fd, uint64_t bytes) {
    if (bytes > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        return false;
    }
    if (fallocate(fd, 0, 0, static_cast<off_t>(bytes)) != 0) {
        return errno == EOPNOTSUPP || errno == ENOSYS;
    }
    return true;
}

}  // namespace

PrivateHeap* PrivateHeap::shared() {
    return &sharedHeap;
}

void* PrivateHeap::allocate(uint64_t bytes) {
    if (bytes == KEPT_SIZE) {
        void* kept = keptBlock.exchange(nullptr, std::memory_order_acquire);
        if (kept != nullptr) {
            return kept;
        }
    }
    if (bytes >= MAPPED_FROM) {
        return mapAnonymous(bytes);
    }
    return std::malloc(bytes);
}

void PrivateHeap::free(void* block, uint64_t bytes) {
    if (block == nullptr) {
        return;
    }
    if (bytes == KEPT_SIZE) {
        void* empty = nullptr;
        if (keptBlock.compare_exchange_strong(empty, block, std::memory_order_release,
                                              std::memory_order_relaxed)) {
            return;
        }
    }
    if (bytes >= MAPPED_FROM) {
        unmap(block, bytes);
    } else {
        std::free(block);
    }
}

bool createTempFileMapping(uint64_t bytes, FileMapping* out) {
    if (bytes == 0 || bytes > static_cast<uint64_t>(SIZE_MAX)) {
        return false;
    }
    int fd = -1;
    const char* directory = std::getenv("TMPDIR");
    if (directory != nullptr && directory[0] != '\0') {
        fd = openTempFileIn(directory);
    }
    if (fd < 0) {
        fd = openTempFileIn("/tmp");
    }
    if (fd < 0) {
        return false;
    }
    void* view = MAP_FAILED;
    if (sizeTempFile(fd, bytes)) {
        view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    // The mapping keeps the file alive; the descriptor is not needed any more.
    close(fd);
    if (view == MAP_FAILED) {
        return false;
    }
    watchMapping(view, bytes);
    out->view = view;
    out->length = bytes;
    return true;
}

void closeFileMapping(FileMapping* mapping) {
    if (mapping->view != nullptr) {
        unmap(mapping->view, mapping->length);
    }
    mapping->view = nullptr;
    mapping->length = 0;
}

}  // namespace platform
