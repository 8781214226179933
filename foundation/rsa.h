#pragma once
// RSA key operations: a thin layer over OpenSSL's RSA through which the crypto
// natives load, create, export and use keys. A key is OpenSSL's RSA object,
// owned by whoever obtained it and released with rsaFreeKey. Keys travel as
// PKCS #1 DER (RSAPublicKey, RSAPrivateKey).
//
// The callers' padding codes map to OpenSSL's: 1 is PKCS #1 v1.5, 3 (SSL v2.3)
// is refused because OpenSSL 3 no longer has it, and every other code means no
// padding (the input must then be exactly rsaKeyBytes long). A null key gives
// null, -1 or 0, never a fault. A key is used by one thread at a time.

#include <cstdint>

struct rsa_st;

namespace qostl {

using RsaKey = rsa_st;

constexpr int32_t RSA_PAD_NONE = 0;
constexpr int32_t RSA_PAD_PKCS1 = 1;
constexpr int32_t RSA_PAD_PKCS5 = 2;
constexpr int32_t RSA_PAD_SSLV23 = 3;
constexpr int32_t RSA_PAD_ZEROS = 4;

// A new key from DER bytes; null when they do not decode or length is not positive.
RsaKey* rsaPublicKeyFromDer(const uint8_t* der, int32_t length);
RsaKey* rsaPrivateKeyFromDer(const uint8_t* der, int32_t length);
// A new key with public exponent 65537; null when bits is not a positive multiple
// of 8 or OpenSSL cannot make it. Upper limits are the callers'.
RsaKey* rsaGenerateKey(int32_t bits);
// Null is ignored.
void rsaFreeKey(RsaKey* key);

// The operations run the key's own method table. Each writes at most
// outputSize bytes and returns the output length, or -1: a null key, input or
// output, a negative input length, an output smaller than rsaKeyBytes, padding
// code 3, or an OpenSSL failure (its error queue keeps the reason).
int32_t rsaPrivateEncrypt(RsaKey* key, const uint8_t* input, int32_t inputLength, uint8_t* output,
                          int32_t outputSize, int32_t padding);
int32_t rsaPublicDecrypt(RsaKey* key, const uint8_t* input, int32_t inputLength, uint8_t* output,
                         int32_t outputSize, int32_t padding);
int32_t rsaPrivateDecrypt(RsaKey* key, const uint8_t* input, int32_t inputLength, uint8_t* output,
                          int32_t outputSize, int32_t padding);
// Public-key encryption, in the same form, for the crypto natives.
int32_t rsaPublicEncrypt(RsaKey* key, const uint8_t* input, int32_t inputLength, uint8_t* output,
                         int32_t outputSize, int32_t padding);

// DER-encode the key at the start of output and return the length. With no
// output only the length is returned. A key that cannot be encoded, or whose
// encoding is longer than outputSize, gives 0 or less and nothing is written;
// a null key gives 0.
int32_t rsaPublicKeyToDer(RsaKey* key, uint8_t* output, int32_t outputSize);
int32_t rsaPrivateKeyToDer(RsaKey* key, uint8_t* output, int32_t outputSize);

// The modulus size in bytes; 0 for a null key.
int32_t rsaKeyBytes(RsaKey* key);

}  // namespace qostl
