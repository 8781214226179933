/*
 * Checks the MD5 and SHA-1 contexts against published vectors and against OpenSSL's digests of the
 * same bytes. The helpers run a whole init, update, final cycle over a message, optionally cut
 * into pieces, and return lowercase hex, so a test compares plain strings. The last tests drive
 * the SHA-1 context directly, because they look at its state after final, after a repeated init
 * and when its 64-bit bit count runs out.
 */
#include "foundation/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qostl {
namespace {

std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High nibble first, so the byte 0x5A becomes "5a".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The pieces must add up to no more than data.size(). Whatever is left after them goes in one last
// update, which may be of zero bytes: 130 bytes with pieces {64, 64} give updates of 64, 64 and 2.
std::string md5Of(const std::string& data, const std::vector<size_t>& pieces = {}) {
    Md5Context c;
    c.init();
    size_t at = 0;
    for (size_t n : pieces) {
        c.update(data.data() + at, uint32_t(n));
        at += n;
    }
    c.update(data.data() + at, uint32_t(data.size() - at));
    uint8_t digest[16];
    c.final(digest);
    return hex(digest, 16);
}

std::string sha1Of(const std::string& data, const std::vector<size_t>& pieces = {}) {
    Sha1Context c;
    c.init();
    size_t at = 0;
    for (size_t n : pieces) {
        c.update(data.data() + at, int32_t(n));
        at += n;
    }
    c.update(data.data() + at, int32_t(data.size() - at));
    uint8_t digest[20];
    // Unlike MD5's final, this one reports whether it produced a digest.
    EXPECT_TRUE(c.final(digest));
    return hex(digest, 20);
}

std::string evpOf(const EVP_MD* md, const std::string& data) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // n comes back as the digest's real length, 16 for MD5 and 20 for SHA-1, so the hex covers
    // only the bytes that were written.
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr), 1);
    return hex(digest, n);
}

TEST(Md5Test, Rfc1321Suite) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(md5Of(c.text), c.digest) << c.text;
    }
}

TEST(Sha1Test, Fips180Vectors) {
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        // Prints the length, since one of the texts is a million letters long.
        EXPECT_EQ(sha1Of(c.text), c.digest) << c.text.size();
    }
}

// Lengths around the block and padding edges, fed in pieces of the edge sizes
// and at random cuts, agree with OpenSSL's digests of the whole.
TEST(DigestTest, PiecesAgreeWithOpenSsl) {
    // A fixed seed keeps lengths, contents and cuts the same on every run.
    std::mt19937 rng(1143);
    // Padding adds one byte and an 8-byte length, so 55 bytes still fit one 64-byte block and 56
    // spill into a second; 119 and 120 are the same edge one block later.
    std::vector<size_t> lengths = {0,   1,   55,  56,  57,  63,   64,  65,
                                   119, 120, 127, 128, 129, 1000, 4097};
    for (int i = 0; i < 40; ++i) {
        lengths.push_back(rng() % 3000);
    }
    for (size_t length : lengths) {
        std::string data(length, '\0');
        for (char& b : data) {
            b = char(rng());
        }
        std::string md5 = evpOf(EVP_md5(), data);
        std::string sha1 = evpOf(EVP_sha1(), data);
        ASSERT_EQ(md5Of(data), md5) << length;
        ASSERT_EQ(sha1Of(data), sha1) << length;
        for (size_t piece : {1, 63, 64, 65}) {
            // The division drops the remainder, which the helper feeds as its last update: length
            // 1000 by 64 is 15 pieces and then 40 bytes.
            std::vector<size_t> pieces(length / piece, piece);
            EXPECT_EQ(md5Of(data, pieces), md5) << length << " by " << piece;
            EXPECT_EQ(sha1Of(data, pieces), sha1) << length << " by " << piece;
        }
        std::vector<size_t> cuts;
        for (size_t left = length; left > 0;) {
            // With 200 or more bytes left a cut is 0 to 199, and below that 0 to all of them, so a
            // cut never exceeds what remains. Cuts of zero occur and must change nothing.
            size_t n = rng() % (left < 200 ? left + 1 : 200);
            cuts.push_back(n);
            left -= n;
        }
        EXPECT_EQ(md5Of(data, cuts), md5) << length << " at random cuts";
        EXPECT_EQ(sha1Of(data, cuts), sha1) << length << " at random cuts";
    }
}

TEST(Sha1Test, ContextIsInertAfterFinal) {
    Sha1Context c;
    uint8_t digest[20];
    EXPECT_FALSE(c.final(digest)) << "never initialised";
    c.init();
    c.update("abc", 3);
    ASSERT_TRUE(c.final(digest));
    // The update and final below run on a context whose block pointer is null.
    EXPECT_EQ(c.block, nullptr);

    uint8_t second[20];
    std::memset(second, 0x5A, sizeof(second));
    c.update("more", 4);
    EXPECT_FALSE(c.final(second));
    EXPECT_EQ(second[0], 0x5A) << "a refused final writes nothing";

    // init again, and again without final: the earlier buffer is not leaked
    // (the leak checker of the sanitizer build sees it otherwise).
    c.init();
    // These bytes must not reach the digest checked below; the second init has to drop them.
    c.update("zzz", 3);
    c.init();
    // Negative and zero counts must add nothing, so the result is the digest of "abc" alone.
    c.update("abc", -5);
    c.update("abc", 0);
    c.update("abc", 3);
    ASSERT_TRUE(c.final(second));
    EXPECT_EQ(hex(second, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The bit count set just below 2^64: the bytes that fit are taken, the one that
// passes the limit corrupts the context, and final refuses it.
TEST(Sha1Test, BitCountOverflowCorrupts) {
    struct Case {
        uint32_t low;
        int32_t count;
        bool corrupted;
    } cases[] = {
        {0xFFFFFFF0u, 1, false},  // 2^64 - 16 + 8 fits
        {0xFFFFFFF0u, 2, true},   // the second byte reaches 2^64
        {0xFFFFFFF7u, 1, false},  // 2^64 - 1 exactly
        {0xFFFFFFF8u, 1, true},  {0xFFFFFF00u, 100, true},
    };
    for (const Case& k : cases) {
        Sha1Context c;
        c.init();
        // The count is set by hand, because reaching it by feeding data would take nearly 2^61
        // bytes.
        c.lengthHigh = 0xFFFFFFFFu;
        c.lengthLow = k.low;
        // The text is 100 characters long, enough for the largest count. From 0xFFFFFF00 there are
        // 256 bits to the limit, so the 32nd byte reaches it.
        c.update(
            "0123456789012345678901234567890123456789012345678901234567890123456789"
            "012345678901234567890123456789",
            k.count);
        EXPECT_EQ(c.corrupted != 0, k.corrupted) << k.low << " + " << k.count;
        // Taken after the overflowing update, so the next check asks only whether the count moves
        // again, not which value the overflow leaves.
        uint64_t lengthBefore = uint64_t(c.lengthHigh) << 32 | c.lengthLow;
        if (k.corrupted) {
            c.update("x", 1);
            EXPECT_EQ(uint64_t(c.lengthHigh) << 32 | c.lengthLow, lengthBefore)
                << "a corrupted context takes nothing more";
        }
        uint8_t digest[20];
        std::memset(digest, 0x5A, sizeof(digest));
        EXPECT_EQ(c.final(digest), !k.corrupted) << k.low << " + " << k.count;
        if (k.corrupted) {
            EXPECT_EQ(digest[0], 0x5A);
            // The refusal must last: neither the first final nor another update may bring the
            // context back.
            c.update("x", 1);
            EXPECT_FALSE(c.final(digest));
        }
    }
}

}  // namespace
}  // namespace qostl
