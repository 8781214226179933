#pragma once
// The natives of /Crypto: MD5 and SHA-1 digests and RSA keys behind long
// handles that scripts hold.
//
// A handle names a slot of one process-wide table of live handles, never an
// address: its low 32 bits are the slot number plus one, its high 32 bits the
// slot's generation, which changes when the handle is closed, so a closed value
// is refused until the generation has gone round (2^32 closes of that slot).
// Each slot holds one state of one kind (MD5, SHA-1 or RSA) and a lock that every
// operation on the handle holds while it works, so a close on another thread
// waits until the operation is over. A handle that is 0, unknown, closed or of
// another kind than the native takes raises /NullPointerException.

#include <cstdint>

namespace vm {
class Context;
struct Value;
}  // namespace vm

namespace classlib {

enum class CryptoKind : uint8_t { NONE = 0, MD5 = 1, SHA1 = 2, RSA = 3 };

// The number of live handles of the table (all kinds); for tests.
uint64_t cryptoLiveHandles();

#define CRYPTO_NATIVE(name) \
    void name(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result);

CRYPTO_NATIVE(cryptoMd5Init)
CRYPTO_NATIVE(cryptoMd5Update)
CRYPTO_NATIVE(cryptoMd5Final)
CRYPTO_NATIVE(cryptoMd5Get)
CRYPTO_NATIVE(cryptoDigestClose)
CRYPTO_NATIVE(cryptoSha1Init)
CRYPTO_NATIVE(cryptoSha1Update)
CRYPTO_NATIVE(cryptoSha1Final)
CRYPTO_NATIVE(cryptoSha1Get)
CRYPTO_NATIVE(cryptoRsaInit)
CRYPTO_NATIVE(cryptoRsaLoadFromPublicKey)
CRYPTO_NATIVE(cryptoRsaLoadFromPrivateKey)
CRYPTO_NATIVE(cryptoRsaCreate)
CRYPTO_NATIVE(cryptoRsaPublicEncrypt)
CRYPTO_NATIVE(cryptoRsaPrivateDecrypt)
CRYPTO_NATIVE(cryptoRsaPrivateEncrypt)
CRYPTO_NATIVE(cryptoRsaPublicDecrypt)
CRYPTO_NATIVE(cryptoRsaGetPrivateKey)
CRYPTO_NATIVE(cryptoRsaGetPublicKey)
CRYPTO_NATIVE(cryptoRsaDecryptMaxSize)
CRYPTO_NATIVE(cryptoRsaEncryptMaxSize)
CRYPTO_NATIVE(cryptoRsaClose)

#undef CRYPTO_NATIVE

}  // namespace classlib
