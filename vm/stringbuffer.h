#pragma once
// StringBuffer: the counted text behind String cells. One qoAlloc block of
// length + 17 bytes:
//   +0  i32 reference count   +4 u32 allocation size (length + 17)   +8 8 bytes, 0
//   +16 the text              +16 + length  NUL
// A cell points at the text; the header lies 16 bytes before it. Two process-wide
// counters follow all buffers: bytes allocated and buffers alive.

#include <cstdint>

namespace vm {

struct StringBuffer {
    int32_t count;
    uint32_t allocationSize;
    uint64_t unused;

    static constexpr uint64_t HEADER_BYTES = 16;
    // The longest text whose allocation size fits the 32-bit size field.
    static constexpr uint64_t MAX_LENGTH = 0xffffffffu - 17;

    // A buffer of length bytes plus NUL with count 1; returns its text, or null
    // when the length is too long or no memory could be had.
    static char* create(uint64_t length);
    static void addRef(const char* text);
    // The last release frees the block and lowers both counters.
    static void release(const char* text);
    static int32_t countOf(const char* text);

    // The static text of every empty String.
    static const char* emptyText();
};

static_assert(sizeof(StringBuffer) == StringBuffer::HEADER_BYTES);

}  // namespace vm
