// The key-pair end-to-end tests' common ground: a virtual token with one container "KEYS" in an
// application whose user PIN is verified, and OpenSSL on the other side of every operation:
// the interface's blobs turned into OpenSSL keys and back, PKCS#1 v1.5 and SM2 signatures, SM2
// ciphertexts (OpenSSL's DER form converted to the card's C1 | C2 | C3), and the symmetric
// ciphers that wrap imported private keys.
#pragma once

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "token/application_token.h"
#include "token/rsa_blobs.h"

namespace orv::test {

using Bytes = std::vector<uint8_t>;

using Pkey = openssl::Pkey;
using PkeyCtx = openssl::PkeyCtx;
using Bn = openssl::Bignum;

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
inline Bytes Range(const BYTE* p, size_t n) {
    return Bytes(p, p + n);
}

inline Bytes Sm3(const Bytes& data) {
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}

// A big-endian number parameter of an OpenSSL key, left-padded to `length` bytes.
inline Bytes BnParam(EVP_PKEY* key, const char* name, size_t length) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
    Bn bn(raw);
    Bytes out(length);
    if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(length)) < 0) return {};
    return out;
}

inline Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params);
    OSSL_PARAM_free(params);
    return Pkey(key);
}

// ---- RSA ----

inline Pkey NewRsa(unsigned bits) {
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits}));
}

// The blob's key as OpenSSL's: n from the right-hand BitLen / 8 bytes of Modulus.
inline Pkey RsaFromBlob(const RSAPUBLICKEYBLOB& blob) {
    const size_t k = blob.BitLen / 8;
    Bn n(BN_bin2bn(blob.Modulus + sizeof blob.Modulus - k, static_cast<int>(k), nullptr));
    Bn e(BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr));
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    Pkey key = FromParams("RSA", bld, EVP_PKEY_PUBLIC_KEY);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// An RSA operation of OpenSSL with the given padding: sign (private key, PKCS#1 type 01 over
// the block as given, no DigestInfo added), encrypt (public key) or decrypt (private key).
enum class RsaOp { kSign, kEncrypt, kDecrypt, kRecover };
inline Bytes OpenSslRsa(EVP_PKEY* key, RsaOp op, int padding, const Bytes& in) {
    PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const int init = op == RsaOp::kSign      ? EVP_PKEY_sign_init(c.get())
                     : op == RsaOp::kEncrypt ? EVP_PKEY_encrypt_init(c.get())
                     : op == RsaOp::kDecrypt ? EVP_PKEY_decrypt_init(c.get())
                                             : EVP_PKEY_verify_recover_init(c.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), padding) != 1) return {};
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t n = out.size();
    const int ok = op == RsaOp::kSign ? EVP_PKEY_sign(c.get(), out.data(), &n, in.data(), in.size())
                   : op == RsaOp::kEncrypt
                       ? EVP_PKEY_encrypt(c.get(), out.data(), &n, in.data(), in.size())
                   : op == RsaOp::kDecrypt
                       ? EVP_PKEY_decrypt(c.get(), out.data(), &n, in.data(), in.size())
                       : EVP_PKEY_verify_recover(c.get(), out.data(), &n, in.data(), in.size());
    if (ok != 1) return {};
    out.resize(n);
    return out;
}

// A SHA-256 DigestInfo over the message: what a PKCS#1 v1.5 signature of a message carries.
inline Bytes Sha256DigestInfo(const Bytes& message) {
    static const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes out(prefix, prefix + sizeof prefix);
    Bytes digest(32);
    unsigned n = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_sha256(), nullptr);
    return Concat(out, digest);
}

// OpenSSL's own check of a signature over a message with SHA-256.
inline bool VerifiesSha256(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(), message.data(),
                                     message.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// ---- SM2 ----

inline Pkey NewSm2() {
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

// X | Y (64 bytes) and, when given, d (32 bytes) as an OpenSSL SM2 key.
inline Pkey Sm2Key(const Bytes& xy, const Bytes& d = {}) {
    const Bytes point = Concat({0x04}, xy);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Bn priv(d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    Pkey key = FromParams("SM2", bld, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

inline Bytes Sm2PublicBytes(EVP_PKEY* key) {
    Bytes point(65);
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                        &n) != 1 ||
        n != 65)
        return {};
    return Bytes(point.begin() + 1, point.end());
}
inline Bytes Sm2PrivateBytes(EVP_PKEY* key) {
    return BnParam(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
}

// X | Y of a blob: bytes 32 to 63 of each coordinate field.
inline Bytes XyOf(const ECCPUBLICKEYBLOB& blob) {
    return Concat(Range(blob.XCoordinate + 32, 32), Range(blob.YCoordinate + 32, 32));
}
inline ECCPUBLICKEYBLOB Sm2BlobOf(const Bytes& xy) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::copy(xy.begin(), xy.begin() + 32, blob.XCoordinate + 32);
    std::copy(xy.begin() + 32, xy.end(), blob.YCoordinate + 32);
    return blob;
}
inline ECCPRIVATEKEYBLOB Sm2PrivateBlobOf(const Bytes& d) {
    ECCPRIVATEKEYBLOB blob{};
    blob.BitLen = 256;
    std::copy(d.begin(), d.end(), blob.PrivateKey + 32);
    return blob;
}
inline Bytes RsOf(const ECCSIGNATUREBLOB& sig) {
    return Concat(Range(sig.r + 32, 32), Range(sig.s + 32, 32));
}
inline ECCSIGNATUREBLOB SignatureBlobOf(const Bytes& rs) {
    ECCSIGNATUREBLOB sig{};
    std::copy(rs.begin(), rs.begin() + 32, sig.r + 32);
    std::copy(rs.begin() + 32, rs.end(), sig.s + 32);
    return sig;
}

// Z of GM/T 0003.2 for an identity and public key X | Y, with OpenSSL's curve parameters.
inline Bytes Sm2Z(const Bytes& id, const Bytes& xy) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    Bn p(BN_new()), a(BN_new()), b(BN_new());
    EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr);
    Bytes g(65);
    EC_POINT_point2oct(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED,
                       g.data(), g.size(), nullptr);
    EC_GROUP_free(group);
    Bytes ab(64);
    BN_bn2binpad(a.get(), ab.data(), 32);
    BN_bn2binpad(b.get(), ab.data() + 32, 32);
    Bytes m = {static_cast<uint8_t>(id.size() * 8 >> 8), static_cast<uint8_t>(id.size() * 8)};
    m = Concat(Concat(Concat(Concat(m, id), ab), Bytes(g.begin() + 1, g.end())), xy);
    return Sm3(m);
}

// OpenSSL's SM2 signature of e as given (no Z added), as r | s.
inline Bytes OpenSslSm2Sign(EVP_PKEY* key, const Bytes& e) {
    PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t n = 0;
    if (EVP_PKEY_sign_init(c.get()) != 1 ||
        EVP_PKEY_sign(c.get(), nullptr, &n, e.data(), e.size()) != 1)
        return {};
    Bytes der(n);
    if (EVP_PKEY_sign(c.get(), der.data(), &n, e.data(), e.size()) != 1) return {};
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    Bytes rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
}

// OpenSSL's verification of r | s over e as given.
inline bool OpenSslSm2Verify(EVP_PKEY* key, const Bytes& e, const Bytes& rs) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const bool ok =
        len > 0 && EVP_PKEY_verify_init(c.get()) == 1 &&
        EVP_PKEY_verify(c.get(), der, static_cast<size_t>(len), e.data(), e.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// OpenSSL's SM2 ciphertext is DER: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET
// STRING C2 }. The card's is C1 (X | Y) | C2 | C3.
inline Bytes CardFromDer(const Bytes& der) {
    const unsigned char* p = der.data();
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    if (seq == nullptr) return {};
    Bytes out;
    if (sk_ASN1_TYPE_num(seq) == 4) {
        out.resize(64);
        for (int i = 0; i < 2; ++i) {
            Bn bn(ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr));
            BN_bn2binpad(bn.get(), out.data() + 32 * i, 32);
        }
        for (int i : {3, 2}) {
            const ASN1_OCTET_STRING* s = sk_ASN1_TYPE_value(seq, i)->value.octet_string;
            const uint8_t* d = ASN1_STRING_get0_data(s);
            out.insert(out.end(), d, d + ASN1_STRING_length(s));
        }
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

inline Bytes DerFromCard(const Bytes& card) {
    ASN1_SEQUENCE_ANY* seq = sk_ASN1_TYPE_new_null();
    auto push = [&](int type, void* value) {
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, type, value);
        sk_ASN1_TYPE_push(seq, t);
    };
    for (size_t i = 0; i < 2; ++i) {
        Bn bn(BN_bin2bn(card.data() + 32 * i, 32, nullptr));
        push(V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn.get(), nullptr));
    }
    const size_t c2 = card.size() - 96;
    for (auto [at, n] : {std::pair{card.size() - 32, size_t{32}}, std::pair{size_t{64}, c2}}) {
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, card.data() + at, static_cast<int>(n));
        push(V_ASN1_OCTET_STRING, s);
    }
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_SEQUENCE_ANY(seq, &der);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
}

// OpenSSL's SM2 encryption, as the card's C1 | C2 | C3.
inline Bytes OpenSslSm2Encrypt(EVP_PKEY* key, const Bytes& plain) {
    PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t n = 0;
    if (EVP_PKEY_encrypt_init(c.get()) != 1 ||
        EVP_PKEY_encrypt(c.get(), nullptr, &n, plain.data(), plain.size()) != 1)
        return {};
    Bytes der(n);
    if (EVP_PKEY_encrypt(c.get(), der.data(), &n, plain.data(), plain.size()) != 1) return {};
    der.resize(n);
    return CardFromDer(der);
}

// OpenSSL's SM2 decryption of the card's C1 | C2 | C3; empty when it does not decrypt.
inline Bytes OpenSslSm2Decrypt(EVP_PKEY* key, const Bytes& card) {
    const Bytes der = DerFromCard(card);
    PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes plain(card.size());
    size_t n = plain.size();
    if (EVP_PKEY_decrypt_init(c.get()) != 1 ||
        EVP_PKEY_decrypt(c.get(), plain.data(), &n, der.data(), der.size()) != 1)
        return {};
    plain.resize(n);
    return plain;
}

// An ECC ciphertext blob with room for its Cipher bytes.
class CipherBlob {
  public:
    CipherBlob() : CipherBlob(Bytes(96 + 159)) {}
    // From the card's C1 | C2 | C3.
    explicit CipherBlob(const Bytes& card)
        : area_(offsetof(ECCCIPHERBLOB, Cipher) + std::max<size_t>(card.size() - 96, 1)) {
        ECCCIPHERBLOB* b = get();
        const size_t c2 = card.size() - 96;
        std::copy_n(card.begin(), 32, b->XCoordinate + 32);
        std::copy_n(card.begin() + 32, 32, b->YCoordinate + 32);
        std::copy_n(card.begin() + 64, c2, b->Cipher);
        std::copy_n(card.end() - 32, 32, b->HASH);
        b->CipherLen = static_cast<ULONG>(c2);
    }
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(area_.data()); }
    // The card's order again.
    Bytes Card() {
        ECCCIPHERBLOB* b = get();
        Bytes out = Concat(Range(b->XCoordinate + 32, 32), Range(b->YCoordinate + 32, 32));
        return Concat(Concat(out, Range(b->Cipher, b->CipherLen)), Range(b->HASH, 32));
    }

  private:
    std::vector<uint8_t> area_;
};

// ---- symmetric wrapping of imported private keys ----

// ECB encryption with OpenSSL, no padding: how the owner of a key pair wraps its private key
// under a session key for the interface's algorithm identifier. Single DES is two-key triple DES
// with both halves equal (the same cipher, outside OpenSSL's legacy provider); the card's SM1 and
// SSF33 stand-ins are SM4 under SM3(name | key)[0..15].
inline Bytes WrapEcb(ULONG algId, const Bytes& key, const Bytes& plain) {
    const EVP_CIPHER* cipher = nullptr;
    Bytes k = key;
    switch (algId) {
        case SGD_DES_ECB:
            cipher = EVP_des_ede_ecb();
            k = Concat(key, key);
            break;
        case SGD_3DES_ECB:
            cipher = key.size() == 16 ? EVP_des_ede_ecb() : EVP_des_ede3_ecb();
            break;
        case SGD_SM4_ECB:
            cipher = EVP_sm4_ecb();
            break;
        case SGD_SM1_ECB:
            cipher = EVP_sm4_ecb();
            k = Sm3(Concat(Text("SM1"), key));
            break;
        default:
            cipher = EVP_sm4_ecb();
            k = Sm3(Concat(Text("SSF33"), key));
            break;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int n = 0;
    int last = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, k.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + last));
    return out;
}

// A session-key algorithm of an import and its key length.
struct WrapCase {
    const char* name;
    ULONG algId;
    size_t keyLength;
};
inline void PrintTo(const WrapCase& c, std::ostream* os) {
    *os << c.name;
}
inline const WrapCase kWrapCases[] = {
    {"Des", SGD_DES_ECB, 8},
    {"TwoKeyTripleDes", SGD_3DES_ECB, 16},
    {"ThreeKeyTripleDes", SGD_3DES_ECB, 24},
    {"Sm4", SGD_SM4_ECB, 16},
    {"Sm1StandIn", SGD_SM1_ECB, 16},
    {"Ssf33StandIn", SGD_SSF33_ECB, 16},
};

// ---- the token ----

class KeyToken : public ApplicationToken {
  protected:
    void SetUp() override {
        ApplicationToken::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(VerifyUser(), SAR_OK);
        ASSERT_EQ(ORV_CreateContainer(app_, Str("KEYS"), &con_), SAR_OK);
    }
    void TearDown() override {
        if (con_ != nullptr) ORV_CloseContainer(con_);
        ApplicationToken::TearDown();
    }

    // The container's public key as ORV_ExportPublicKey hands it out.
    template <class Blob>
    ULONG ExportPublicKey(HCONTAINER h, BOOL sign, Blob* blob) {
        ULONG length = sizeof *blob;
        const ULONG r = ORV_ExportPublicKey(h, sign, reinterpret_cast<BYTE*>(blob), &length);
        if (r == SAR_OK) {
            EXPECT_EQ(length, sizeof *blob);
        }
        return r;
    }

    HCONTAINER con_ = nullptr;
};

}  // namespace orv::test
