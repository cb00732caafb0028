// OpenSSL's side of the RSA-PSS tests: the hashes ORV_ExtRSASignPSS takes, and OpenSSL's own
// PSS signature and check of a digest (MGF1 with the same hash, a given salt length).
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <vector>

#include "base/openssl.h"
#include "orv/skf.h"

namespace orv::test {

struct PssHash {
    const char* name;
    ULONG id;
    const EVP_MD* (*md)();
    size_t length;
};
inline const PssHash kPssHashes[] = {
    {"Sha1", SGD_SHA1, EVP_sha1, 20},           {"Sha224", ORV_SGD_SHA224, EVP_sha224, 28},
    {"Sha256", SGD_SHA256, EVP_sha256, 32},     {"Sha384", ORV_SGD_SHA384, EVP_sha384, 48},
    {"Sha512", ORV_SGD_SHA512, EVP_sha512, 64},
};

// The salt lengths every hash is tried with on a k-byte modulus: none, the hash's length (when
// it fits: not SHA-512 on 1024 bits), and the most that fits.
inline std::vector<size_t> PssSaltLengths(const PssHash& h, size_t k) {
    const size_t most = k - h.length - 2;
    if (h.length >= most) return {0, most};
    return {0, h.length, most};
}

inline openssl::PkeyCtx PssContext(EVP_PKEY* key, const PssHash& h, size_t salt, bool sign) {
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), h.md()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), h.md()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(salt)) != 1)
        return nullptr;
    return ctx;
}

// OpenSSL's check of a PSS signature over a digest, with exactly that salt length.
inline bool PssVerifies(EVP_PKEY* key, const PssHash& h, size_t salt,
                        const std::vector<uint8_t>& digest, const std::vector<uint8_t>& sig) {
    const openssl::PkeyCtx ctx = PssContext(key, h, salt, false);
    return ctx &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// OpenSSL's PSS signature of a digest (deterministic with no salt).
inline std::vector<uint8_t> PssSign(EVP_PKEY* key, const PssHash& h, size_t salt,
                                    const std::vector<uint8_t>& digest) {
    const openssl::PkeyCtx ctx = PssContext(key, h, salt, true);
    std::vector<uint8_t> sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t n = sig.size();
    if (!ctx || EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) != 1)
        return {};
    sig.resize(n);
    return sig;
}

}  // namespace orv::test
