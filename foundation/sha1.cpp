// SHA-1 as FIPS 180-1 defines it, with the bit count and corrupted flag of
// RFC 3174. The bytes are taken as if one at a time (so the count and the flag
// behave exactly so), but whole blocks go to the transform straight from the
// input.

#include <cstring>

#include "foundation/digest.h"
#include "foundation/memory.h"

namespace qostl {

namespace {

inline uint32_t rotl(uint32_t x, int n) {
    // n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined. The callers
    // use 1, 5 and 30.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t load32be(const uint8_t* p) {
    // Each byte is widened before its shift; otherwise it would be promoted to signed int, and
    // 0x80 << 24 does not fit there.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store32be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The 80 rounds over a 16-word ring of the message schedule.
#define SHA1_W(t) \
    (w[(t)&15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// m must be expanded exactly once, since the expressions passed for it also store into w.
#define SHA1_ROUND(a, b, c, d, e, f, k, m) \
    e += rotl(a, 5) + (f) + (k) + (m);     \
    b = rotl(b, 30)
// Picks c where a bit of b is 1 and d where it is 0: with b=1, c=0, d=1 the result is 1 ^ (1 & 1)
// = 0, which is c.
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// Five rounds with the variables rotated in place of moving them.
#define SHA1_FIVE(F, K, t, M)                           \
    SHA1_ROUND(a, b, c, d, e, F(b, c, d), K, M(t));     \
    SHA1_ROUND(e, a, b, c, d, F(a, b, c), K, M(t + 1)); \
    SHA1_ROUND(d, e, a, b, c, F(e, a, b), K, M(t + 2)); \
    SHA1_ROUND(c, d, e, a, b, F(d, e, a), K, M(t + 3)); \
    SHA1_ROUND(b, c, d, e, a, F(c, d, e), K, M(t + 4))
#define SHA1_LOADED(t) (w[t] = load32be(block + 4 * (t)))

void transform(uint32_t state[5], const uint8_t* block) {
    // Sixteen words suffice because word t depends on words t-3, t-8, t-14 and t-16. Word 16 reads
    // slots 13, 8, 2 and 0, then overwrites slot 0, which no later round needs in its old form.
    uint32_t w[16];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    // After five rounds each variable is back in its starting role, so these calls can follow one
    // another unchanged.
    SHA1_FIVE(SHA1_CH, 0x5a827999, 0, SHA1_LOADED);
    SHA1_FIVE(SHA1_CH, 0x5a827999, 5, SHA1_LOADED);
    SHA1_FIVE(SHA1_CH, 0x5a827999, 10, SHA1_LOADED);
    // Rounds 15 to 19 are written out because the word source changes after round 15 while the
    // round function stays the same.
    SHA1_ROUND(a, b, c, d, e, SHA1_CH(b, c, d), 0x5a827999, SHA1_LOADED(15));
    SHA1_ROUND(e, a, b, c, d, SHA1_CH(a, b, c), 0x5a827999, SHA1_W(16));
    SHA1_ROUND(d, e, a, b, c, SHA1_CH(e, a, b), 0x5a827999, SHA1_W(17));
    SHA1_ROUND(c, d, e, a, b, SHA1_CH(d, e, a), 0x5a827999, SHA1_W(18));
    SHA1_ROUND(b, c, d, e, a, SHA1_CH(c, d, e), 0x5a827999, SHA1_W(19));

    SHA1_FIVE(SHA1_PARITY, 0x6ed9eba1, 20, SHA1_W);
    SHA1_FIVE(SHA1_PARITY, 0x6ed9eba1, 25, SHA1_W);
    SHA1_FIVE(SHA1_PARITY, 0x6ed9eba1, 30, SHA1_W);
    SHA1_FIVE(SHA1_PARITY, 0x6ed9eba1, 35, SHA1_W);

    SHA1_FIVE(SHA1_MAJ, 0x8f1bbcdc, 40, SHA1_W);
    SHA1_FIVE(SHA1_MAJ, 0x8f1bbcdc, 45, SHA1_W);
    SHA1_FIVE(SHA1_MAJ, 0x8f1bbcdc, 50, SHA1_W);
    SHA1_FIVE(SHA1_MAJ, 0x8f1bbcdc, 55, SHA1_W);

    SHA1_FIVE(SHA1_PARITY, 0xca62c1d6, 60, SHA1_W);
    SHA1_FIVE(SHA1_PARITY, 0xca62c1d6, 65, SHA1_W);
    SHA1_FIVE(SHA1_PARITY, 0xca62c1d6, 70, SHA1_W);
    SHA1_FIVE(SHA1_PARITY, 0xca62c1d6, 75, SHA1_W);

    // Adding to the old state, not replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#undef SHA1_W
#undef SHA1_ROUND
#undef SHA1_CH
#undef SHA1_PARITY
#undef SHA1_MAJ
#undef SHA1_FIVE
#undef SHA1_LOADED

}  // namespace

Sha1Context::~Sha1Context() {
    qoFree(block);
}

void Sha1Context::init() {
    // Restarting a context in mid-use releases its earlier block, so the field must be null or
    // hold a qoAlloc block here.
    qoFree(block);
    // If this yields null, update ignores its input and final returns false.
    block = static_cast<uint8_t*>(qoAlloc(64));
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    state[4] = 0xc3d2e1f0;
    lengthLow = 0;
    lengthHigh = 0;
    blockIndex = 0;
    corrupted = 0;
}

void Sha1Context::update(const void* bytes, int32_t count) {
    if (count <= 0 || corrupted != 0 || block == nullptr || bytes == nullptr) {
        return;
    }
    // Each byte adds 8 to the 64-bit bit count; the byte that carries it past
    // 2^64 - 1 is still taken, and the update stops after it.
    uint64_t length = uint64_t(lengthHigh) << 32 | lengthLow;
    // The number of bytes that still fit. With length at 2^64 - 16 this is 15 / 8 = 1, so a
    // two-byte update overflows: both bytes are taken and the count wraps to 0.
    uint64_t room = (~uint64_t{0} - length) / 8;
    uint64_t take = uint64_t(count);
    bool overflow = take > room;
    if (overflow) {
        take = room + 1;
    }
    length += take * 8;
    lengthLow = uint32_t(length);
    lengthHigh = uint32_t(length >> 32);

    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    if (blockIndex > 0) {
        // With blockIndex 60 and 100 new bytes, 4 complete the buffered block, 64 are transformed
        // directly from the input and 32 are left in the buffer.
        uint64_t fill = 64 - uint64_t(blockIndex);
        uint64_t n = take < fill ? take : fill;
        std::memcpy(block + blockIndex, input, n);
        blockIndex += int32_t(n);
        input += n;
        take -= n;
        if (blockIndex == 64) {
            transform(state, block);
            blockIndex = 0;
        }
    }
    for (; take >= 64; take -= 64, input += 64) {
        transform(state, input);
    }
    // Bytes remain only if the buffer was empty or has just been flushed, so copying to its start
    // overwrites nothing pending.
    if (take > 0) {
        std::memcpy(block, input, take);
        blockIndex = int32_t(take);
    }
    if (overflow) {
        corrupted = 1;
    }
}

bool Sha1Context::final(uint8_t digest[20]) {
    if (block == nullptr) {
        return false;
    }
    // The digest is left untouched, and final keeps returning false until init provides a new
    // block.
    if (corrupted != 0) {
        qoFree(block);
        block = nullptr;
        return false;
    }
    // There is room for this byte because update flushes every full block, leaving blockIndex at
    // 63 or less.
    block[blockIndex++] = 0x80;
    // The last 8 bytes hold the bit count. A 55-byte message reaches 56 here and fits in one
    // block; a 56-byte one reaches 57 and needs a second.
    if (blockIndex > 56) {
        std::memset(block + blockIndex, 0, 64 - uint64_t(blockIndex));
        transform(state, block);
        blockIndex = 0;
    }
    std::memset(block + blockIndex, 0, 56 - uint64_t(blockIndex));
    // The count goes in big-endian, high word first: a 3-byte message ends in 0x18, which is 24
    // bits.
    store32be(block + 56, lengthHigh);
    store32be(block + 60, lengthLow);
    transform(state, block);
    for (int i = 0; i < 5; ++i) {
        store32be(digest + 4 * i, state[i]);
    }
    // The context is now spent, and init must run before it can hash again.
    qoFree(block);
    block = nullptr;
    blockIndex = 0;
    return true;
}

}  // namespace qostl
