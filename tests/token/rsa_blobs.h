// OpenSSL RSA keys in the interface's blobs, as callers fill them: every number most-significant
// byte first and right-aligned in its field, the bytes before it `filler` (the library must read
// only the right-hand BitLen / 8 bytes, or half of them for the CRT parts).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

#include "orv/skf.h"

namespace orv::test {

namespace rsa_blobs {
// One number of the key in `field`'s right-hand `length` bytes; nothing when the key lacks it.
inline void Put(EVP_PKEY* key, const char* name, BYTE* field, size_t width, size_t length) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return;
    BN_bn2binpad(bn, field + width - length, static_cast<int>(length));
    BN_clear_free(bn);
}
}  // namespace rsa_blobs

inline RSAPUBLICKEYBLOB RsaBlobOf(EVP_PKEY* key, uint8_t filler = 0x00) {
    RSAPUBLICKEYBLOB blob;
    std::memset(&blob, filler, sizeof blob);
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(8 * k);
    rsa_blobs::Put(key, OSSL_PKEY_PARAM_RSA_N, blob.Modulus, sizeof blob.Modulus, k);
    rsa_blobs::Put(key, OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4, 4);
    return blob;
}

inline RSAPRIVATEKEYBLOB RsaPrivateBlobOf(EVP_PKEY* key, uint8_t filler = 0x00) {
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, filler, sizeof blob);
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(8 * k);
    auto put = [&](const char* name, BYTE* field, size_t width, size_t length) {
        rsa_blobs::Put(key, name, field, width, length);
    };
    put(OSSL_PKEY_PARAM_RSA_N, blob.Modulus, 256, k);
    put(OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4, 4);
    put(OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, 256, k);
    put(OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, 128, k / 2);
    put(OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, 128, k / 2);
    put(OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, 128, k / 2);
    put(OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, 128, k / 2);
    put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, 128, k / 2);
    return blob;
}

}  // namespace orv::test
