#pragma once
// The foundation's message digests, MD5 (RFC 1321) and SHA-1 (FIPS 180-1, with
// the 64-bit bit count and corrupted flag of RFC 3174), computed here without a
// library.
//
// Md5Context (88 bytes):
//   +0  u32[2] bit count, low then high   +8  u32[4] state A B C D
//   +24 u8[64] block buffer
// Sha1Context (48 bytes):
//   +0  u32[5] state H0 to H4   +20 u32 bit count low   +24 u32 bit count high
//   +28 i32 block index         +32 i32 corrupted flag
//   +40 u8* block buffer of 64 bytes from qoAlloc, null while the context is inert

#include <cstddef>
#include <cstdint>

namespace qostl {

struct Md5Context {
    uint32_t count[2];
    uint32_t state[4];
    uint8_t buffer[64];

    // Count 0 and the initial state.
    void init();
    // Adds count bytes; whole blocks are transformed straight from the input.
    void update(const void* bytes, uint32_t count);
    // Pads, appends the bit count and writes the 16-byte digest. The context is
    // not cleared; a further final needs a new init first.
    void final(uint8_t digest[16]);
};

static_assert(sizeof(Md5Context) == 88);
static_assert(offsetof(Md5Context, state) == 8);
static_assert(offsetof(Md5Context, buffer) == 24);

// A SHA-1 context holds a block buffer from init to final; without one it is
// inert: update does nothing and final returns false. A constructed context
// (all fields 0) is inert, and init may be called on it, or again, at any time.
struct Sha1Context {
    uint32_t state[5] = {};
    uint32_t lengthLow = 0;
    uint32_t lengthHigh = 0;
    int32_t blockIndex = 0;
    int32_t corrupted = 0;
    uint8_t* block = nullptr;

    Sha1Context() = default;
    Sha1Context(const Sha1Context&) = delete;
    Sha1Context& operator=(const Sha1Context&) = delete;
    ~Sha1Context();

    // The initial state, counts, index and flag 0, and a new block buffer (the
    // one held before is freed). Without memory the context stays inert.
    void init();
    // Adds count bytes. Nothing happens for a count of 0 or less, an inert or a
    // corrupted context. The bit count that would pass 2^64 - 1 sets the
    // corrupted flag; the bytes after the one that passed it are not taken.
    void update(const void* bytes, int32_t count);
    // Pads, appends the bit count and writes the 20-byte digest; frees the
    // block buffer. False, with nothing written, for an inert or corrupted
    // context (whose buffer is freed too).
    bool final(uint8_t digest[20]);
};

static_assert(offsetof(Sha1Context, lengthLow) == 20);
static_assert(offsetof(Sha1Context, blockIndex) == 28);
static_assert(offsetof(Sha1Context, corrupted) == 32);
static_assert(offsetof(Sha1Context, block) == 40);
static_assert(sizeof(Sha1Context) == 48);

}  // namespace qostl
