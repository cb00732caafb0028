// What the wire tests of the key-pair exports share: byte helpers for the card's reversed RSA
// numbers, the key-file steps, and RSA keys and raw RSA operations from OpenSSL, so that what the
// library formats and what the scripted card answers are checked against an independent party.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

#include "base/openssl.h"
#include "support/param_print.h"
#include "tests/token/directory_wire.h"

namespace orv::test {

// Block-cipher parameters as the cipher and MAC calls take them.
inline BLOCKCIPHERPARAM Param(ByteView iv, bool padding) {
    BLOCKCIPHERPARAM p{};
    std::copy(iv.begin(), iv.end(), p.IV);
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = padding ? 1 : 0;
    return p;
}

// The data pointer of a byte string, never null (an empty one points at a zero byte).
inline BYTE* Ptr(const Bytes& b) {
    static BYTE none = 0;
    return b.empty() ? &none : const_cast<BYTE*>(b.data());
}

inline Bytes Rev(ByteView bytes) {
    return Bytes(bytes.rbegin(), bytes.rend());
}

inline Bytes Join(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string Fid(uint16_t fid) {
    return Hex(Bytes{static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid & 0xFF)});
}

// A command of header and data in hex, with an optional trailing Le.
inline std::string Command(std::string_view header, ByteView data, int le = -1) {
    std::string text = std::string(header) + " " + Hex(Bytes{static_cast<uint8_t>(data.size())});
    if (!data.empty()) text += " " + Hex(data);
    if (le >= 0) text += " " + Hex(Bytes{static_cast<uint8_t>(le)});
    return text;
}

class KeyWire : public DirectoryWire {
  public:
    // 00 A4 02 00 02 FID.
    void ExpectKeyFile(uint16_t fid, uint16_t sw = 0x9000) {
        Expect("00 A4 02 00 02 " + Fid(fid), sw);
    }
    // The steps of a key-file set that exists already: the host's authentication, then each
    // file selected.
    void ExpectKeyFilesPresent(std::initializer_list<uint16_t> fids) {
        ExpectExternalAuth();
        for (uint16_t fid : fids)
            ExpectKeyFile(fid);
    }
};

// ---- RSA keys from OpenSSL -------------------------------------------------------------------

using Pkey = openssl::Pkey;

// One RSA key per size for the whole test program: generating a 2048-bit key takes a while.
inline EVP_PKEY* TestRsaKey(unsigned bits) {
    static EVP_PKEY* keys[2] = {};
    EVP_PKEY*& key = keys[bits == 2048 ? 1 : 0];
    if (key == nullptr) key = EVP_RSA_gen(bits);
    return key;
}

// A number of the key, most-significant byte first in `length` bytes.
inline Bytes RsaNumber(const EVP_PKEY* key, const char* name, size_t length) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(length);
    EXPECT_EQ(BN_bn2binpad(bn, out.data(), static_cast<int>(length)), static_cast<int>(length));
    BN_clear_free(bn);
    return out;
}

// The DER RSAPrivateKey (PKCS#1) of the key.
inline Bytes RsaPrivateDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(key, &der);
    EXPECT_GT(n, 0);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
}

// The raw RSA operation on a k-byte block: the private key's (sign) or the public key's.
inline Bytes RawRsa(EVP_PKEY* key, ByteView block, bool privateOp) {
    const openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes out(EVP_PKEY_get_size(key));
    size_t n = out.size();
    if (privateOp) {
        EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), out.data(), &n, block.data(), block.size()), 1);
    } else {
        EXPECT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, block.data(), block.size()),
                  1);
    }
    out.resize(n);
    return out;
}

// OpenSSL's PKCS#1 v1.5 signature of the data as it is (no DigestInfo).
inline Bytes OpensslSign(EVP_PKEY* key, ByteView data) {
    const openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes out(EVP_PKEY_get_size(key));
    size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), out.data(), &n, data.data(), data.size()), 1);
    out.resize(n);
    return out;
}

// Whether OpenSSL accepts the signature as PKCS#1 v1.5 over the data as it is.
inline bool OpensslVerifies(EVP_PKEY* key, ByteView data, ByteView signature) {
    const openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(),
                           data.size()) == 1;
}

// ECB without padding over whole blocks, encrypting.
inline Bytes EcbEncrypt(const EVP_CIPHER* cipher, ByteView key, ByteView data) {
    Bytes out(data.size() + 32);
    int len = 0;
    int fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &fin), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

// Single DES from two-key triple DES with K1 = K2 (single DES itself lives in OpenSSL's legacy
// provider, which the library uses): E(K, K, K) = E(K).
inline Bytes DesEncrypt(ByteView key8, ByteView data) {
    return EcbEncrypt(EVP_des_ede_ecb(), Join({key8, key8}), data);
}

}  // namespace orv::test
