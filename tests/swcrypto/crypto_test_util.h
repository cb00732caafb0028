// Helpers of the host-cryptography tests: hex conversion, random data, and OpenSSL as the
// independent reference.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/openssl.h"

namespace orv::swcrypto::test {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(std::string_view hex) {
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string ToHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

inline Bytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

class Random {
  public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    Bytes BytesOf(size_t size) {
        Bytes out(size);
        for (auto& b : out) {
            b = static_cast<uint8_t>(engine_());
        }
        return out;
    }
    size_t Below(size_t bound) {
        return std::uniform_int_distribution<size_t>(0, bound - 1)(engine_);
    }

  private:
    std::mt19937 engine_;
};

// Single DES lives in OpenSSL 3's legacy provider. Loading any provider by hand stops the default
// one from loading by itself, so both are loaded together, once.
inline bool LegacyProviderLoaded() {
    // Unloaded at exit, before OpenSSL's own clean-up, so that no provider outlives the process.
    struct Providers {
        OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        ~Providers() {
            if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
            if (standard != nullptr) OSSL_PROVIDER_unload(standard);
        }
    };
    static const Providers providers;
    return providers.standard != nullptr && providers.legacy != nullptr;
}

// One pass of an OpenSSL cipher without padding; throws when OpenSSL refuses.
inline Bytes OsslCipher(const char* name, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                        std::span<const uint8_t> data, bool encrypt) {
    const openssl::Cipher cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    const openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) throw std::runtime_error(std::string("OpenSSL has no ") + name);
    if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key.size()) {
        throw std::runtime_error("key length for " + std::string(name));
    }
    if (EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key.data(),
                          iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) != 1) {
        throw std::runtime_error("EVP_CipherInit_ex");
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size() + 32);
    int n = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        throw std::runtime_error("EVP_CipherUpdate");
    }
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// Single-DES ECB by OpenSSL: DES-ECB from the legacy provider, or else DES-EDE with K1 = K2, which
// computes the same function from the default provider.
inline Bytes OsslDesEcb(std::span<const uint8_t> key8, std::span<const uint8_t> data,
                        bool encrypt) {
    if (LegacyProviderLoaded()) return OsslCipher("DES-ECB", key8, {}, data, encrypt);
    return OsslCipher("DES-EDE-ECB", Concat(key8, key8), {}, data, encrypt);
}

inline Bytes OsslDesCbc(std::span<const uint8_t> key8, std::span<const uint8_t> iv,
                        std::span<const uint8_t> data) {
    if (LegacyProviderLoaded()) return OsslCipher("DES-CBC", key8, iv, data, true);
    return OsslCipher("DES-EDE-CBC", Concat(key8, key8), iv, data, true);
}

inline Bytes OsslDigest(const char* name, std::span<const uint8_t> data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) throw std::runtime_error(std::string("OpenSSL has no ") + name);
    const int ok = EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
    EVP_MD_free(md);
    if (ok != 1) throw std::runtime_error("EVP_Digest");
    out.resize(size);
    return out;
}

}  // namespace orv::swcrypto::test
