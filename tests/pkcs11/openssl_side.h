// OpenSSL's view of a key, for checking what the module shows or computes against a party that
// is not the module: a key's numbers as big-endian bytes, its public point, its encryption.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "base/openssl.h"

namespace orv::test {

using Bytes = std::vector<uint8_t>;

// One number of the key (OSSL_PKEY_PARAM_*), big-endian; `width` pads it on the left, 0 keeps
// its own length. Empty and a test failure when the key has no such number.
inline Bytes KeyNumber(const EVP_PKEY* key, const char* name, size_t width = 0) {
    BIGNUM* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1) << name;
    const openssl::Bignum bn(raw);
    if (bn == nullptr) return {};
    Bytes out(width != 0 ? width : static_cast<size_t>(BN_num_bytes(bn.get())));
    EXPECT_GT(BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())), 0) << name;
    return out;
}

// The public point of an EC or SM2 key, uncompressed (04 | x | y).
inline Bytes PublicPoint(const EVP_PKEY* key) {
    Bytes out(65);
    size_t len = 0;
    EXPECT_EQ(
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len),
        1);
    out.resize(len);
    return out;
}

// OpenSSL's public-key encryption of `plain` under the key's default scheme (SM2: the DER
// ciphertext).
inline Bytes OpenSslEncrypt(EVP_PKEY* key, const Bytes& plain) {
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()), 1);
    out.resize(len);
    return out;
}

}  // namespace orv::test
