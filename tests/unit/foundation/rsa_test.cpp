// RSA key operations against the openssl command: keys it generates load and
// export byte for byte the same, and what one side encrypts or signs the other
// reads back.

#include "foundation/rsa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peer_tools.h"

using namespace qostl;
using peer::Bytes;

namespace {

// Large enough for the exports made here. The biggest, a 2048-bit private key, takes roughly 1200
// bytes, so an export can run short of room only where a test passes a smaller length on purpose.
constexpr int32_t EXPORT_BUFFER = 4096;

// One openssl key serves the whole suite through the static members, since making it takes several
// commands. Each test still loads its own pair of key handles from the same DER bytes and frees
// them afterwards.
class RsaPeerTest : public ::testing::Test {
protected:
    // Leaves one of three states for SetUp to tell apart. Without openssl folder_ stays null and
    // the tests are skipped. When a command fails folder_ is set but the DER pointers are null,
    // and the tests fail. Otherwise all three are set.
    static void SetUpTestSuite() {
        if (!peer::haveTool("openssl")) {
            return;
        }
        folder_ = new peer::TempFolder();
        std::string pem = folder_->file("key.pem");
        std::string log;
        // The commands run in this order because the last three read the key.pem the first one
        // writes, and && stops at the first failure. The two DER files use the PKCS#1 layouts
        // (-traditional and -RSAPublicKey_out), which the byte comparison of the exports depends
        // on. public.pem is the general public key form that pkeyutl reads with -pubin.
        bool made =
            peer::run("openssl genrsa -out " + peer::quote(pem) + " 2048", &log) == 0 &&
            peer::run("openssl rsa -in " + peer::quote(pem) + " -traditional -outform DER -out " +
                          peer::quote(folder_->file("private.der")),
                      &log) == 0 &&
            peer::run("openssl rsa -in " + peer::quote(pem) +
                          " -RSAPublicKey_out -outform DER -out " +
                          peer::quote(folder_->file("public.der")),
                      &log) == 0 &&
            peer::run("openssl rsa -in " + peer::quote(pem) + " -pubout -out " +
                          peer::quote(folder_->file("public.pem")),
                      &log) == 0;
        if (made) {
            privateDer_ = new Bytes(peer::readFile(folder_->file("private.der")));
            publicDer_ = new Bytes(peer::readFile(folder_->file("public.der")));
        } else {
            ADD_FAILURE() << "openssl could not make the test key: " << log;
        }
    }
    // Also runs when openssl was missing, where the deletes meet null pointers and do nothing. The
    // pointers go back to null so that a repeated run of the suite starts from the state
    // SetUpTestSuite expects.
    static void TearDownTestSuite() {
        delete privateDer_;
        delete publicDer_;
        delete folder_;
        privateDer_ = publicDer_ = nullptr;
        folder_ = nullptr;
    }
    // The skip comes first because privateDer_ is null in that case too, and the assertion after
    // it would turn a missing tool into a failure.
    void SetUp() override {
        if (folder_ == nullptr) {
            GTEST_SKIP() << "the openssl command is not installed";
        }
        ASSERT_NE(privateDer_, nullptr);
        privateKey_ = rsaPrivateKeyFromDer(privateDer_->data(), int32_t(privateDer_->size()));
        publicKey_ = rsaPublicKeyFromDer(publicDer_->data(), int32_t(publicDer_->size()));
        ASSERT_NE(privateKey_, nullptr);
        ASSERT_NE(publicKey_, nullptr);
    }
    // GoogleTest calls this even after SetUp skipped or failed, so either key may still be null
    // here. That makes rsaFreeKey accepting null a requirement of the fixture.
    void TearDown() override {
        rsaFreeKey(privateKey_);
        rsaFreeKey(publicKey_);
    }

    std::string path(const std::string& name) const { return folder_->file(name); }
    // Builds a command from bare file names, which are placed in the shared folder and quoted
    // here. The arguments go in as they are, so a caller must quote any path inside them itself.
    std::string pkeyutl(const std::string& arguments, const std::string& in,
                        const std::string& out) {
        return "openssl pkeyutl " + arguments + " -in " + peer::quote(path(in)) + " -out " +
               peer::quote(path(out));
    }

    static peer::TempFolder* folder_;
    static Bytes* privateDer_;
    static Bytes* publicDer_;
    RsaKey* privateKey_ = nullptr;
    RsaKey* publicKey_ = nullptr;
};

peer::TempFolder* RsaPeerTest::folder_ = nullptr;
Bytes* RsaPeerTest::privateDer_ = nullptr;
Bytes* RsaPeerTest::publicDer_ = nullptr;

// An array and not a pointer, so sizeof gives the text plus its closing zero: 44 bytes for 43
// characters. The tests pass sizeof MESSAGE - 1 to keep the zero out of what is signed or
// encrypted.
const char MESSAGE[] = "the quick brown fox jumps over the lazy dog";

// Both exporters share one signature, so a single loop holds the private and the public key to the
// same rules on length, bytes, short buffers and null keys.
TEST_F(RsaPeerTest, KeysFromOpensslExportByteForByte) {
    struct Case {
        const char* what;
        RsaKey* key;
        const Bytes* der;
        int32_t (*exporter)(RsaKey*, uint8_t*, int32_t);
    } cases[] = {
        {"private", privateKey_, privateDer_, &rsaPrivateKeyToDer},
        {"public", publicKey_, publicDer_, &rsaPublicKeyToDer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buffer[EXPORT_BUFFER];
        int32_t length = c.exporter(c.key, buffer, sizeof buffer);
        ASSERT_EQ(length, int32_t(c.der->size()));
        EXPECT_EQ(Bytes(buffer, buffer + length), *c.der);
        // No buffer: the length only.
        EXPECT_EQ(c.exporter(c.key, nullptr, 0), length);
        // A buffer one byte short gets nothing at all.
        std::memset(buffer, 0xA5, sizeof buffer);
        // Zero and a negative result both count as refusal here. The buffer was filled with 0xA5
        // beforehand, so the loop below also catches an exporter that writes part of the key
        // before it notices the lack of room.
        EXPECT_LE(c.exporter(c.key, buffer, length - 1), 0);
        for (int32_t i = 0; i < length; ++i) {
            ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " was written";
        }
        EXPECT_EQ(c.exporter(nullptr, buffer, sizeof buffer), 0);
    }
    // The size is that of the modulus in bytes, 2048 / 8 = 256, and is the same for both halves of
    // the key.
    EXPECT_EQ(rsaKeyBytes(privateKey_), 256);
    EXPECT_EQ(rsaKeyBytes(publicKey_), 256);
}

// The private key operation pads the 43 bytes to a full 256-byte block. With no digest named,
// openssl strips that padding and returns the signed bytes themselves, so the text can be compared
// directly.
TEST_F(RsaPeerTest, PrivateEncryptPassesOpensslVerifyRecover) {
    uint8_t signature[256];
    int32_t length =
        rsaPrivateEncrypt(privateKey_, reinterpret_cast<const uint8_t*>(MESSAGE),
                          int32_t(sizeof MESSAGE - 1), signature, sizeof signature, RSA_PAD_PKCS1);
    ASSERT_EQ(length, 256);
    ASSERT_TRUE(peer::writeFile(path("signed.bin"), signature, size_t(length)));
    std::string log;
    ASSERT_EQ(peer::run(pkeyutl("-verifyrecover -pubin -inkey " + peer::quote(path("public.pem")),
                                "signed.bin", "recovered.bin"),
                        &log),
              0)
        << log;
    Bytes recovered = peer::readFile(path("recovered.bin"));
    EXPECT_EQ(std::string(recovered.begin(), recovered.end()), MESSAGE);
}

// The opposite direction: openssl signs the message as it stands, without hashing it. That works
// because 43 bytes fit under the PKCS#1 limit of 256 - 11 = 245.
TEST_F(RsaPeerTest, OpensslSignatureReadsBackThroughPublicDecrypt) {
    ASSERT_TRUE(peer::writeFile(path("message.txt"), MESSAGE, sizeof MESSAGE - 1));
    std::string log;
    ASSERT_EQ(
        peer::run(pkeyutl("-sign -inkey " + peer::quote(path("key.pem")), "message.txt", "sig.bin"),
                  &log),
        0)
        << log;
    Bytes signature = peer::readFile(path("sig.bin"));
    ASSERT_EQ(signature.size(), 256u);
    uint8_t out[256];
    int32_t length = rsaPublicDecrypt(publicKey_, signature.data(), int32_t(signature.size()), out,
                                      sizeof out, RSA_PAD_PKCS1);
    // 43 and not 256: the padding has to be removed and only the message counted.
    ASSERT_EQ(length, int32_t(sizeof MESSAGE - 1));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(length)), MESSAGE);
}

TEST_F(RsaPeerTest, OpensslEncryptionDecryptsThroughPrivateDecrypt) {
    // Raw RSA needs an input of the modulus size below the modulus: a leading 0.
    Bytes block(256);
    // Byte 0 keeps the zero the block was created with. The others follow a changing pattern, such
    // as 10 at index 1, 255 at index 36 and 6 at index 37, where 262 wraps, so a lost or shifted
    // byte shows up.
    for (size_t i = 1; i < block.size(); ++i) {
        block[i] = uint8_t(i * 7 + 3);
    }
    ASSERT_TRUE(peer::writeFile(path("message.txt"), MESSAGE, sizeof MESSAGE - 1));
    ASSERT_TRUE(peer::writeFile(path("block.bin"), block));
    Bytes message(MESSAGE, MESSAGE + sizeof MESSAGE - 1);
    // Empty options leave openssl at its default, PKCS#1 padding. The other three rows repeat one
    // raw encryption and change only the code given to rsaPrivateDecrypt, which must treat all
    // three as no padding.
    struct Case {
        const char* options;
        const char* input;
        const Bytes* plain;
        int32_t padding;
    } cases[] = {
        {"", "message.txt", &message, RSA_PAD_PKCS1},
        {" -pkeyopt rsa_padding_mode:none", "block.bin", &block, RSA_PAD_NONE},
        {" -pkeyopt rsa_padding_mode:none", "block.bin", &block, RSA_PAD_PKCS5},
        {" -pkeyopt rsa_padding_mode:none", "block.bin", &block, RSA_PAD_ZEROS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " padding " + std::to_string(c.padding));
        std::string log;
        ASSERT_EQ(peer::run(pkeyutl(std::string("-encrypt -pubin -inkey ") +
                                        peer::quote(path("public.pem")) + c.options,
                                    c.input, "cipher.bin"),
                            &log),
                  0)
            << log;
        Bytes cipher = peer::readFile(path("cipher.bin"));
        ASSERT_EQ(cipher.size(), 256u);
        uint8_t out[256];
        int32_t length =
            rsaPrivateDecrypt(privateKey_, cipher.data(), 256, out, sizeof out, c.padding);
        // The message comes back as 43 bytes, the raw block as all 256. Its leading zero is part
        // of the data and must not be trimmed.
        ASSERT_EQ(length, int32_t(c.plain->size()));
        EXPECT_EQ(Bytes(out, out + length), *c.plain);
    }
}

TEST_F(RsaPeerTest, OperationsRefuseWhatTheyCannotDo) {
    // The first byte is 0, which keeps the full 256-byte block below the modulus. The whole-block
    // calls at the end can then succeed, and the refusals before them are not caused by the
    // input's value.
    uint8_t in[256] = {0, 1, 2, 3};
    uint8_t out[256];
    using Operation = int32_t (*)(RsaKey*, const uint8_t*, int32_t, uint8_t*, int32_t, int32_t);
    struct Case {
        const char* what;
        Operation operation;
        bool privateKey;
    } cases[] = {
        {"private encrypt", &rsaPrivateEncrypt, true},
        {"public decrypt", &rsaPublicDecrypt, false},
        {"private decrypt", &rsaPrivateDecrypt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each operation gets the half of the key it works with, so a -1 below comes from the
        // argument under test and not from a wrong key.
        RsaKey* key = c.privateKey ? privateKey_ : publicKey_;
        // SSL v2.3 padding does not exist in OpenSSL 3.
        EXPECT_EQ(c.operation(key, in, 16, out, sizeof out, RSA_PAD_SSLV23), -1);
        EXPECT_EQ(c.operation(key, in, 256, out, sizeof out, RSA_PAD_SSLV23), -1);
        // The output must hold the modulus size.
        EXPECT_EQ(c.operation(key, in, 16, out, 255, RSA_PAD_PKCS1), -1);
        // Each of these calls spoils a single argument and keeps the rest usable. The null output,
        // for instance, still claims 256 bytes, so its size cannot be the reason for the refusal.
        EXPECT_EQ(c.operation(nullptr, in, 16, out, sizeof out, RSA_PAD_PKCS1), -1);
        EXPECT_EQ(c.operation(key, in, -1, out, sizeof out, RSA_PAD_PKCS1), -1);
        EXPECT_EQ(c.operation(key, nullptr, 16, out, sizeof out, RSA_PAD_PKCS1), -1);
        EXPECT_EQ(c.operation(key, in, 256, nullptr, 256, RSA_PAD_NONE), -1);
        // Every code but 1 and 3 means no padding: whole blocks in, whole blocks out,
        // and encryption takes nothing shorter than the modulus.
        for (int32_t padding : {RSA_PAD_NONE, RSA_PAD_PKCS5, RSA_PAD_ZEROS, 99}) {
            // Private encryption is the one encrypting operation in the table, so the 255-byte
            // input is tried on it alone.
            if (c.operation == &rsaPrivateEncrypt) {
                EXPECT_EQ(c.operation(key, in, 255, out, sizeof out, padding), -1) << padding;
            }
            EXPECT_EQ(c.operation(key, in, 256, out, sizeof out, padding), 256) << padding;
        }
    }
}

}  // namespace

// Needs no openssl command, because the library makes the key itself. It therefore stands outside
// the fixture and runs where the peer tests are skipped.
TEST(Rsa, GeneratedKeysAndRoundTrips) {
    // A size one bit short of 1024 and a negative size both give null, so there is no key to free.
    EXPECT_EQ(rsaGenerateKey(1023), nullptr);
    EXPECT_EQ(rsaGenerateKey(-1024), nullptr);
    RsaKey* key = rsaGenerateKey(1024);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(rsaKeyBytes(key), 128);

    // The public half exported and read back encrypts for the private key.
    uint8_t der[EXPORT_BUFFER];
    int32_t length = rsaPublicKeyToDer(key, der, sizeof der);
    ASSERT_GT(length, 0);
    // Holds only the public half, taken from the DER bytes. Using it further down to read what the
    // private key signed proves that the export carries a working key.
    RsaKey* copy = rsaPublicKeyFromDer(der, length);
    ASSERT_NE(copy, nullptr);
    uint8_t again[EXPORT_BUFFER];
    ASSERT_EQ(rsaPublicKeyToDer(copy, again, sizeof again), length);
    EXPECT_EQ(std::memcmp(der, again, size_t(length)), 0);
    // Exponent 65537: the DER ends with INTEGER 01 00 01.
    EXPECT_EQ(Bytes(der + length - 5, der + length), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));

    uint8_t signedText[128];
    uint8_t plain[128];
    const auto* text = reinterpret_cast<const uint8_t*>(MESSAGE);
    // Ten bytes go in and 128 come out, since PKCS#1 padding fills the block to the size of a
    // 1024-bit modulus.
    int32_t signedLength =
        rsaPrivateEncrypt(key, text, 10, signedText, sizeof signedText, RSA_PAD_PKCS1);
    ASSERT_EQ(signedLength, 128);
    ASSERT_EQ(rsaPublicDecrypt(copy, signedText, signedLength, plain, sizeof plain, RSA_PAD_PKCS1),
              10);
    EXPECT_EQ(std::memcmp(plain, MESSAGE, 10), 0);

    uint8_t privateDer[EXPORT_BUFFER];
    int32_t privateLength = rsaPrivateKeyToDer(key, privateDer, sizeof privateDer);
    ASSERT_GT(privateLength, length);
    // The modulus alone takes 128 bytes, so 64 can never be enough. The same buffer is loaded
    // right afterwards, which also requires the refused export to have left the earlier one
    // intact.
    EXPECT_LE(rsaPrivateKeyToDer(key, privateDer, 64), 0);
    RsaKey* restored = rsaPrivateKeyFromDer(privateDer, privateLength);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(rsaKeyBytes(restored), 128);

    // The three handles are separate keys, each freed once.
    rsaFreeKey(restored);
    rsaFreeKey(copy);
    rsaFreeKey(key);
}

TEST(Rsa, GarbageAndNullKeys) {
    // Starts like a real key: 30 82 01 00 announces a sequence of 256 bytes, but only six follow.
    // The loaders have to notice the shortage and not read on past the array.
    const uint8_t garbage[] = {0x30, 0x82, 0x01, 0x00, 0x02, 0x01, 0x00, 0xff, 0xee, 0xdd};
    EXPECT_EQ(rsaPrivateKeyFromDer(garbage, sizeof garbage), nullptr);
    EXPECT_EQ(rsaPublicKeyFromDer(garbage, sizeof garbage), nullptr);
    EXPECT_EQ(rsaPrivateKeyFromDer(nullptr, 10), nullptr);
    EXPECT_EQ(rsaPublicKeyFromDer(garbage, 0), nullptr);
    EXPECT_EQ(rsaKeyBytes(nullptr), 0);
    // A null key with a null buffer looks like a length query, yet the answer is 0 because there
    // is no key to measure.
    EXPECT_EQ(rsaPublicKeyToDer(nullptr, nullptr, 0), 0);
    EXPECT_EQ(rsaPrivateKeyToDer(nullptr, nullptr, 0), 0);
    rsaFreeKey(nullptr);
}
