#include "vcard/credentials.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/openssl.h"
namespace orv::vcard {
namespace {

constexpr std::array<uint8_t, 4> kMagic = {'O', 'R', 'V', 'C'};
// 4 + 1 + 16 + 64 = 85, so the CA signature covers bytes 0 to 84 and itself starts at offset 85.
constexpr size_t kSignedPart = 85;  // magic, version, module id, module key

// An SM2 key from its raw parts: d (may be empty) and the uncompressed point 04 | X | Y.
openssl::Pkey MakeKey(ByteView private_key, ByteView point) {
    openssl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    openssl::SecretBignum d;
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1)
        return nullptr;
    if (!private_key.empty()) {
        d.reset(BN_secure_new());
        if (!d ||
            BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), d.get()) ==
                nullptr ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
            return nullptr;
    }
    openssl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    const int selection = private_key.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
    openssl::Pkey owned(key);
    // A point that is not on the curve must not reach the verifier. The quick check (range and
    // curve equation) is the whole check here: with cofactor 1 every point of the curve but
    // infinity has the group's order, so the full check's n * Q, a scalar multiplication as
    // dear as the signature itself, finds nothing more.
    openssl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
    return owned;
}

// Puts the 04 prefix before X | Y, making 65 bytes of 64. The length is not checked here; callers
// pass exactly 64 bytes.
Bytes Uncompressed(ByteView xy) {
    Bytes point{0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    return point;
}

// Gives X | Y without the 04 prefix; a point in any other encoding, such as the 33-byte compressed
// one, yields nothing.
std::optional<Bytes> PublicOf(const EVP_PKEY* key) {
    std::array<uint8_t, 65> point{};
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                        &n) != 1 ||
        n != 65 || point[0] != 0x04)
        return std::nullopt;
    return Bytes(point.begin() + 1, point.end());
}

// Left-pads with zeros to 32 bytes: a 31-byte value gets one leading 00, without which the fields
// after it would shift. Fails when the number needs more than 32 bytes; out must have room for 32.
bool Fixed32(const BIGNUM* bn, uint8_t* out) {
    return BN_bn2binpad(bn, out, 32) == 32;
}

}  // namespace

std::optional<Sm2KeyPair> GenerateSm2KeyPair() {
    openssl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!key) return std::nullopt;
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return std::nullopt;
    openssl::SecretBignum d(raw);
    Sm2KeyPair pair;
    pair.private_key = SecureBytes(kSm2PrivateKeySize);
    auto pub = PublicOf(key.get());
    if (!Fixed32(d.get(), pair.private_key.data()) || !pub) return std::nullopt;
    pair.public_key = std::move(*pub);
    return pair;
}

namespace {

// d as a number of the curve's group, when it lies in [1, n - 2] as SM2 needs.
openssl::SecretBignum PrivateScalar(const EC_GROUP* group, ByteView private_key) {
    if (private_key.size() != kSm2PrivateKeySize) return nullptr;
    openssl::SecretBignum d(BN_secure_new());
    if (!d ||
        BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), d.get()) == nullptr)
        return nullptr;
    openssl::SecretBignum limit(BN_dup(EC_GROUP_get0_order(group)));
    if (!limit || BN_sub_word(limit.get(), 1) != 1 || BN_is_zero(d.get()) ||
        BN_cmp(d.get(), limit.get()) >= 0)
        return nullptr;
    return d;
}

}  // namespace

bool Sm2PrivateKeyInRange(ByteView d) {
    // n - 2 for the SM2 curve's order n.
    static constexpr std::array<uint8_t, kSm2PrivateKeySize> kLargest = {
        0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
        0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x21};
    if (d.size() != kLargest.size()) return false;
    // (n - 2) - d borrows exactly when d > n - 2; every byte takes part, whatever d is.
    unsigned borrow = 0;
    unsigned any = 0;
    for (size_t i = d.size(); i-- > 0;) {
        const unsigned diff = unsigned{kLargest[i]} - unsigned{d[i]} - borrow;
        borrow = (diff >> 8) & 1u;
        any |= d[i];
    }
    return borrow == 0 && any != 0;
}

std::optional<Bytes> Sm2PublicKeyOf(ByteView private_key) {
    openssl::EcGroup group(EC_GROUP_new_by_curve_name(NID_sm2));
    if (!group) return std::nullopt;
    openssl::SecretBignum d = PrivateScalar(group.get(), private_key);
    if (!d) return std::nullopt;
    openssl::EcPoint q(EC_POINT_new(group.get()));
    std::array<uint8_t, 65> point{};
    if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                           point.size(), nullptr) != point.size())
        return std::nullopt;
    return Bytes(point.begin() + 1, point.end());
}

bool Sm2PublicKeyValid(ByteView public_key) {
    return public_key.size() == kSm2PublicKeySize &&
           MakeKey({}, Uncompressed(public_key)) != nullptr;
}

std::optional<Bytes> Sm2SignDigest(ByteView private_key, ByteView digest, ByteView public_key) {
    if (digest.size() != 32 || private_key.size() != kSm2PrivateKeySize) return std::nullopt;
    // OpenSSL takes an SM2 private key only with its point, which its signature does not use.
    std::optional<Bytes> pub;
    if (public_key.size() == kSm2PublicKeySize) {
        if (!Sm2PrivateKeyInRange(private_key)) return std::nullopt;
        pub = Bytes(public_key.begin(), public_key.end());
    } else {
        pub = Sm2PublicKeyOf(private_key);
    }
    if (!pub) return std::nullopt;
    openssl::Pkey key = MakeKey(private_key, Uncompressed(*pub));
    if (!key) return std::nullopt;
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t der_len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &der_len, digest.data(), digest.size()) != 1)
        return std::nullopt;
    Bytes der(der_len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &der_len, digest.data(), digest.size()) != 1)
        return std::nullopt;
    const uint8_t* p = der.data();
    openssl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!sig) return std::nullopt;
    Bytes out(kSm2SignatureSize);
    if (!Fixed32(ECDSA_SIG_get0_r(sig.get()), out.data()) ||
        !Fixed32(ECDSA_SIG_get0_s(sig.get()), out.data() + 32))
        return std::nullopt;
    return out;
}

bool Sm2VerifyDigest(ByteView public_key, ByteView digest, ByteView signature) {
    if (public_key.size() != kSm2PublicKeySize || digest.size() != 32 ||
        signature.size() != kSm2SignatureSize)
        return false;
    openssl::Pkey key = MakeKey({}, Uncompressed(public_key));
    if (!key) return false;
    openssl::EcdsaSig sig(ECDSA_SIG_new());
    openssl::Bignum r(BN_bin2bn(signature.data(), 32, nullptr));
    openssl::Bignum s(BN_bin2bn(signature.data() + 32, 32, nullptr));
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    (void)r.release();  // the signature owns them now
    (void)s.release();
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    const openssl::Buffer der_owned(der);
    if (der_len <= 0) return false;
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), digest.data(),
                           digest.size()) == 1;
}

Bytes Sm3(ByteView data) {
    Bytes out(32);
    unsigned int n = 0;
    const openssl::Md md(EVP_MD_fetch(nullptr, "SM3", nullptr));
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &n, md.get(), nullptr) != 1 ||
        n != 32)
        return {};
    return out;
}

std::optional<Bytes> MakeModuleCertificate(ByteView ca_private_key, ByteView module_id,
                                           ByteView module_public_key) {
    if (module_id.size() != kModuleIdSize || module_public_key.size() != kSm2PublicKeySize)
        return std::nullopt;
    Bytes cert(kMagic.begin(), kMagic.end());
    cert.push_back(0x01);
    cert.insert(cert.end(), module_id.begin(), module_id.end());
    cert.insert(cert.end(), module_public_key.begin(), module_public_key.end());
    // At this point cert holds exactly the kSignedPart bytes that CheckAdmission hashes; appending
    // anything earlier would break verification. The closing 00 is outside the signature.
    const Bytes e = Sm3(cert);
    auto sig = e.empty() ? std::nullopt : Sm2SignDigest(ca_private_key, e);
    if (!sig) return std::nullopt;
    cert.insert(cert.end(), sig->begin(), sig->end());
    cert.push_back(0x00);
    return cert;
}

ByteView CertificateKey(ByteView certificate) {
    if (certificate.size() != kCertificateSize) return {};
    return certificate.subspan(5 + kModuleIdSize, kSm2PublicKeySize);
}

std::optional<Bytes> SignChallenge(ByteView module_private_key, ByteView challenge,
                                   ByteView module_public_key) {
    const Bytes e = Sm3(challenge);
    if (e.empty()) return std::nullopt;
    return Sm2SignDigest(module_private_key, e, module_public_key);
}

Bytes AdmissionMark(ByteView ca_public_key, ByteView certificate) {
    Bytes both(ca_public_key.begin(), ca_public_key.end());
    both.insert(both.end(), certificate.begin(), certificate.end());
    return Sm3(both);
}

AdmissionCheck CheckAdmission(ByteView ca_public_key, ByteView certificate, ByteView signature,
                              ByteView challenge, bool certificate_known) {
    if (certificate.size() != kCertificateSize || signature.size() != kSm2SignatureSize ||
        !std::equal(kMagic.begin(), kMagic.end(), certificate.begin()) || certificate[4] != 0x01 ||
        certificate[kCertificateSize - 1] != 0x00)
        return AdmissionCheck::kMalformed;
    if (!certificate_known) {
        const Bytes e = Sm3(certificate.first(kSignedPart));
        if (e.empty() || !Sm2VerifyDigest(ca_public_key, e, certificate.subspan(kSignedPart, 64)))
            return AdmissionCheck::kBadCa;
    }
    const ByteView module_key = CertificateKey(certificate);
    const Bytes c = Sm3(challenge);
    if (c.empty() || !Sm2VerifyDigest(module_key, c, signature))
        return AdmissionCheck::kBadResponse;
    return AdmissionCheck::kAccepted;
}

}  // namespace orv::vcard
