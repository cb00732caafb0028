// OpenSSL on the tests' side of orvtool: keys, digests, PKCS#1 and SM2 encryption as the openssl
// command line does them, over byte strings as the tool reads and writes them.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/openssl.h"

namespace orv::test {

using Pkey = openssl::Pkey;

inline const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

inline std::string HexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string Digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out), len);
}

// "sm2", "rsa1024" or "rsa2048".
inline Pkey NewKey(const std::string& type) {
    if (type == "sm2") return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    return Pkey(EVP_RSA_gen(type == "rsa1024" ? 1024u : 2048u));
}

// A SubjectPublicKeyInfo in PEM, or else in DER.
inline Pkey ReadPublic(const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!key) {
        const unsigned char* p = U(text);
        key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(text.size())));
    }
    return key;
}

// Encryption with the public key or decryption with the private one, as openssl pkeyutl does it:
// RSA with `padding` (0 leaves OpenSSL's default), SM2 in GM/T 0009 DER. "(failed)" when OpenSSL
// refuses.
inline std::string Crypt(EVP_PKEY* key, bool encrypt, int padding, const std::string& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1;
    if (padding != 0) ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    size_t len = 0;
    auto run = [&](unsigned char* out) {
        return encrypt ? EVP_PKEY_encrypt(ctx, out, &len, U(in), in.size())
                       : EVP_PKEY_decrypt(ctx, out, &len, U(in), in.size());
    };
    ok = ok && run(nullptr) == 1;
    std::string out(len, '\0');
    ok = ok && run(reinterpret_cast<unsigned char*>(out.data())) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return "(failed)";
    out.resize(len);
    return out;
}

}  // namespace orv::test
