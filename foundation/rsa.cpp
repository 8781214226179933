// The 1.0 RSA calls of OpenSSL 3. RSA_generate_key is deprecated even at that
// API level, so deprecation warnings are silenced for this file only.
#define OPENSSL_API_COMPAT 0x10000000L
#define OPENSSL_SUPPRESS_DEPRECATED

#include "foundation/rsa.h"

#include <openssl/rsa.h>

namespace qostl {

namespace {

// OpenSSL's padding for a caller's code; -1 for the refused code 3.
int opensslPadding(int32_t padding) {
    if (padding == RSA_PAD_PKCS1) {
        return RSA_PKCS1_PADDING;
    }
    if (padding == RSA_PAD_SSLV23) {
        return -1;
    }
    // Codes 0, 2 and 4 end here, and so does a number with no constant, such as 7 or -5: an
    // unknown code is not refused but runs the raw operation.
    return RSA_NO_PADDING;
}

using RsaOperation = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);

// The four public operations differ only in the function pointer they pass, so argument checks and
// result mapping live here once.
int32_t runOperation(RsaOperation operation, RsaKey* key, const uint8_t* input, int32_t inputLength,
                     uint8_t* output, int32_t outputSize, int32_t padding) {
    int mapped = opensslPadding(padding);
    // These checks come before RSA_size, which reads the key. A null input is accepted only with
    // length 0.
    if (key == nullptr || mapped < 0 || inputLength < 0 || output == nullptr ||
        (input == nullptr && inputLength > 0)) {
        return -1;
    }
    // OpenSSL writes up to RSA_size bytes whatever the input.
    if (RSA_size(key) > outputSize) {
        // The test uses the modulus size, not the expected result: a 2048-bit key needs 256 bytes
        // of output even when decryption would yield only 10.
        return -1;
    }
    // Stands in for a null input of length 0, so OpenSSL still receives a valid address.
    static const unsigned char NO_INPUT = 0;
    int result = operation(inputLength, input != nullptr ? input : &NO_INPUT, output, key, mapped);
    // 0 is a success, for instance a decrypted message that was empty.
    return result < 0 ? -1 : result;
}

// Measures first, so a key longer than the caller's buffer writes nothing.
template <typename Encoder>
int32_t exportKey(Encoder encode, RsaKey* key, uint8_t* output, int32_t outputSize) {
    if (key == nullptr) {
        return 0;
    }
    // Given a null target, OpenSSL's i2d functions write nothing and return the encoded length.
    int length = encode(key, nullptr);
    if (length <= 0 || output == nullptr) {
        return length;
    }
    if (length > outputSize) {
        return 0;
    }
    // The encoder advances the pointer it is given past the bytes written, so it gets a local
    // copy.
    unsigned char* at = output;
    return encode(key, &at);
}

}  // namespace

RsaKey* rsaPublicKeyFromDer(const uint8_t* der, int32_t length) {
    if (der == nullptr || length <= 0) {
        return nullptr;
    }
    const unsigned char* at = der;
    // The null first argument makes OpenSSL allocate a new object, which then belongs to the
    // caller.
    return d2i_RSAPublicKey(nullptr, &at, length);
}

RsaKey* rsaPrivateKeyFromDer(const uint8_t* der, int32_t length) {
    if (der == nullptr || length <= 0) {
        return nullptr;
    }
    const unsigned char* at = der;
    return d2i_RSAPrivateKey(nullptr, &at, length);
}

RsaKey* rsaGenerateKey(int32_t bits) {
    // 1024 passes and 1023 does not. A small multiple such as 8 passes too and is left to
    // OpenSSL's own minimum.
    if (bits <= 0 || bits % 8 != 0) {
        return nullptr;
    }
    return RSA_generate_key(bits, RSA_F4, nullptr, nullptr);
}

void rsaFreeKey(RsaKey* key) {
    RSA_free(key);
}

int32_t rsaPrivateEncrypt(RsaKey* key, const uint8_t* input, int32_t inputLength, uint8_t* output,
                          int32_t outputSize, int32_t padding) {
    return runOperation(&RSA_private_encrypt, key, input, inputLength, output, outputSize, padding);
}

int32_t rsaPublicDecrypt(RsaKey* key, const uint8_t* input, int32_t inputLength, uint8_t* output,
                         int32_t outputSize, int32_t padding) {
    return runOperation(&RSA_public_decrypt, key, input, inputLength, output, outputSize, padding);
}

int32_t rsaPrivateDecrypt(RsaKey* key, const uint8_t* input, int32_t inputLength, uint8_t* output,
                          int32_t outputSize, int32_t padding) {
    return runOperation(&RSA_private_decrypt, key, input, inputLength, output, outputSize, padding);
}

int32_t rsaPublicEncrypt(RsaKey* key, const uint8_t* input, int32_t inputLength, uint8_t* output,
                         int32_t outputSize, int32_t padding) {
    return runOperation(&RSA_public_encrypt, key, input, inputLength, output, outputSize, padding);
}

int32_t rsaPublicKeyToDer(RsaKey* key, uint8_t* output, int32_t outputSize) {
    return exportKey([](RSA* k, unsigned char** at) { return i2d_RSAPublicKey(k, at); }, key,
                     output, outputSize);
}

int32_t rsaPrivateKeyToDer(RsaKey* key, uint8_t* output, int32_t outputSize) {
    return exportKey([](RSA* k, unsigned char** at) { return i2d_RSAPrivateKey(k, at); }, key,
                     output, outputSize);
}

int32_t rsaKeyBytes(RsaKey* key) {
    // RSA_size rounds up to whole bytes, so 2048 bits give 256.
    return key == nullptr ? 0 : RSA_size(key);
}

}  // namespace qostl
