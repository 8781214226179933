/*
 * Keeps reference-counted text buffers: callers hold a pointer to the characters, and the count
 * and size sit in a header HEADER_BYTES before it. A buffer starts with one reference; the release
 * that drops the last one frees it.
 */
#include "vm/stringbuffer.h"

#include <atomic>

#include "foundation/memory.h"
#include "vm/globals.h"

namespace vm {

namespace {

// Has no header in front, so it must not be passed to addRef, release or countOf.
const char kEmptyText[1] = {0};

StringBuffer* headerOf(const char* text) {
    return reinterpret_cast<StringBuffer*>(const_cast<char*>(text) - StringBuffer::HEADER_BYTES);
}

}  // namespace

const char* StringBuffer::emptyText() {
    return kEmptyText;
}

char* StringBuffer::create(uint64_t length) {
    if (length > MAX_LENGTH) {
        return nullptr;
    }
    // A length of 5 allocates 22 bytes, the size that release later takes off the byte counter.
    uint64_t size = length + 17;
    auto* header = static_cast<StringBuffer*>(qostl::qoAlloc(size));
    if (header == nullptr) {
        return nullptr;
    }
    header->count = 1;
    header->allocationSize = static_cast<uint32_t>(size);
    header->unused = 0;
    runtimeCounters().stringBufferBytes.fetch_add(static_cast<int64_t>(size),
                                                  std::memory_order_relaxed);
    runtimeCounters().stringBufferCount.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<char*>(header) + HEADER_BYTES;
}

void StringBuffer::addRef(const char* text) {
    std::atomic_ref<int32_t>(headerOf(text)->count).fetch_add(1, std::memory_order_relaxed);
}

void StringBuffer::release(const char* text) {
    StringBuffer* header = headerOf(text);
    // The earlier count is returned, so 1 means the last reference; acquire-release ordering makes
    // other threads' uses finish before the free.
    if (std::atomic_ref<int32_t>(header->count).fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    runtimeCounters().stringBufferBytes.fetch_sub(header->allocationSize,
                                                  std::memory_order_relaxed);
    runtimeCounters().stringBufferCount.fetch_sub(1, std::memory_order_relaxed);
    qostl::qoFree(header);
}

int32_t StringBuffer::countOf(const char* text) {
    return std::atomic_ref<int32_t>(headerOf(text)->count).load(std::memory_order_relaxed);
}

}  // namespace vm
