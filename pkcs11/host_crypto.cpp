#include "pkcs11/host_crypto.h"

#include "base/der.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace orv::p11 {
namespace {

// DigestInfo headers: SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING (digest) }.
constexpr std::array<uint8_t, 15> kSha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                                 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::array<uint8_t, 19> kSha256Prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                   0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                   0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<uint8_t, 19> kSha224Prefix = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                   0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                   0x04, 0x05, 0x00, 0x04, 0x1c};
constexpr std::array<uint8_t, 19> kSha384Prefix = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                   0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                   0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::array<uint8_t, 19> kSha512Prefix = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                   0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                   0x03, 0x05, 0x00, 0x04, 0x40};

// The SM2 curve's a, b and base point, as the identity value takes them.
constexpr std::array<uint8_t, 128> kSm2CurveForZ = {
    // a
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    // b
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    // xG
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    // yG
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// Digests and key types are fetched from the providers by name. An application may have made an
// ENGINE the default for everything (the openssl command does so with -engine); the legacy
// lookups (EVP_sha256(), the key type "RSA") would then go to that engine, which has none of
// this to offer.
const EVP_MD* Md(HashAlg alg) {
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    static EVP_MD* const sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    static EVP_MD* const sha224 = EVP_MD_fetch(nullptr, "SHA2-224", nullptr);
    static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
    static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
    switch (alg) {
        case HashAlg::kSha1:
            return sha1;
        case HashAlg::kSha256:
            return sha256;
        case HashAlg::kSha224:
            return sha224;
        case HashAlg::kSha384:
            return sha384;
        case HashAlg::kSha512:
            return sha512;
        case HashAlg::kSm3:
            return sm3;
    }
    return nullptr;
}

// The key types by object identifier: a name the providers know and an engine table does not.
constexpr const char* kRsaKeyType = "1.2.840.113549.1.1.1";
constexpr const char* kSm2KeyType = "SM2";

using openssl::Pkey;
using openssl::PkeyCtx;

// A public key of `type` (kRsaKeyType, kSm2KeyType) from the parameters the builder holds.
Pkey PublicKeyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
    openssl::Params params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return nullptr;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Pkey(key);
}

Pkey Sm2PublicKey(const Sm2Point& point) {
    openssl::ParamBld bld(OSSL_PARAM_BLD_new());
    uint8_t encoded[65];
    encoded[0] = 0x04;
    std::memcpy(encoded + 1, point.x, 32);
    std::memcpy(encoded + 33, point.y, 32);
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded,
                                         sizeof encoded) != 1)
        return nullptr;
    return PublicKeyFromParams(kSm2KeyType, bld.get());
}

// A non-negative INTEGER from 32 big-endian bytes, in its shortest form.
Bytes DerUnsigned(const uint8_t* value, size_t len) {
    size_t skip = 0;
    while (skip + 1 < len && value[skip] == 0)
        ++skip;
    Bytes body;
    if ((value[skip] & 0x80) != 0) body.push_back(0x00);
    body.insert(body.end(), value + skip, value + len);
    Bytes out = {0x02};
    der::AppendLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A DER reader over a bounded span: every read checks the bytes that are left.
class DerReader {
  public:
    // Keeps only a view of the input: the bytes must outlive the reader and the spans that Next
    // returns.
    explicit DerReader(ByteSpan in) : in_(in) {}
    bool empty() const { return pos_ == in_.size(); }

    // The contents of the next element, which must have the tag `tag`.
    std::optional<ByteSpan> Next(uint8_t tag) {
        // The size test comes first so that the tag and the first length byte are known to exist
        // before they are read.
        if (in_.size() - pos_ < 2 || in_[pos_] != tag) return std::nullopt;
        size_t p = pos_ + 1;
        size_t len = in_[p++];
        if (len >= 0x80) {
            const size_t count = len & 0x7F;
            // A count of 0 is the indefinite form, which DER forbids. More than two length bytes
            // are refused as well, which matches the longest form PutLength writes.
            if (count == 0 || count > 2 || in_.size() - p < count) return std::nullopt;
            len = 0;
            for (size_t i = 0; i < count; ++i)
                len = (len << 8) | in_[p++];
            // DER: the shortest length form.
            if (len < 0x80 || (count == 2 && len <= 0xFF)) return std::nullopt;
        }
        // Comparing with the remaining bytes by subtraction cannot overflow, because p never
        // passes the end. The position moves only after this test, so a failed Next leaves the
        // reader where it was.
        if (in_.size() - p < len) return std::nullopt;
        pos_ = p + len;
        return in_.subspan(p, len);
    }

  private:
    ByteSpan in_;
    // Stays between 0 and in_.size(), which the subtractions in Next depend on.
    size_t pos_ = 0;
};

// A non-negative INTEGER of at most 256 bits into 32 right-aligned bytes.
bool ReadUnsigned256(DerReader& reader, uint8_t* out32) {
    auto body = reader.Next(0x02);
    // An INTEGER must have content, and a set top bit would mean a negative number.
    if (!body || body->empty() || ((*body)[0] & 0x80) != 0) return false;
    ByteSpan v = *body;
    // DER: no leading zero byte unless the next byte has its top bit set.
    if (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0) return false;
    // 33 bytes are right only for a 256-bit value whose top bit is set: the extra byte is the zero
    // sign byte and is dropped.
    if (v.size() == 33) {
        if (v[0] != 0) return false;
        v = v.subspan(1);
    }
    if (v.size() > 32) return false;
    // Clearing first supplies the leading zeros of a short value: one of 31 bytes is copied to
    // out32 + 1 and out32[0] stays 0.
    std::memset(out32, 0, 32);
    std::memcpy(out32 + (32 - v.size()), v.data(), v.size());
    return true;
}

}  // namespace

size_t HashSize(HashAlg alg) {
    switch (alg) {
        case HashAlg::kSha1:
            return 20;
        case HashAlg::kSha224:
            return 28;
        case HashAlg::kSha384:
            return 48;
        case HashAlg::kSha512:
            return 64;
        case HashAlg::kSha256:
        case HashAlg::kSm3:
            break;
    }
    return 32;
}

ByteSpan DigestInfoPrefix(HashAlg alg) {
    switch (alg) {
        case HashAlg::kSha1:
            return kSha1Prefix;
        case HashAlg::kSha256:
            return kSha256Prefix;
        case HashAlg::kSha224:
            return kSha224Prefix;
        case HashAlg::kSha384:
            return kSha384Prefix;
        case HashAlg::kSha512:
            return kSha512Prefix;
        case HashAlg::kSm3:
            break;
    }
    return {};
}

// The digest must have HashSize(alg) bytes, because the header states that length. The result is
// 15 + 20 = 35 bytes for SHA-1 and 19 + 32 = 51 for SHA-256.
Bytes DigestInfo(HashAlg alg, ByteSpan digest) {
    ByteSpan prefix = DigestInfoPrefix(alg);
    Bytes out(prefix.begin(), prefix.end());
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

bool HostDigest::Init(HashAlg alg) {
    alg_ = alg;
    if (ctx_ == nullptr) ctx_.reset(EVP_MD_CTX_new());
    const EVP_MD* md = Md(alg);
    return ctx_ != nullptr && md != nullptr && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
}

bool HostDigest::Update(ByteSpan data) {
    if (ctx_ == nullptr) return false;
    return data.empty() || EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
}

bool HostDigest::Final(uint8_t* out) {
    if (ctx_ == nullptr || out == nullptr) return false;
    unsigned int len = 0;
    const bool ok = EVP_DigestFinal_ex(ctx_.get(), out, &len) == 1 && len == size();
    ctx_.reset();
    return ok;
}

// An empty result means failure. Empty input is no failure: it gives the ordinary digest of zero
// bytes.
Bytes Hash(HashAlg alg, ByteSpan data) {
    HostDigest digest;
    Bytes out(HashSize(alg));
    if (!digest.Init(alg) || !digest.Update(data) || !digest.Final(out.data())) return {};
    return out;
}

Bytes Sm2SignerZ(ByteSpan id, ByteSpan x, ByteSpan y) {
    if (id.size() > kSm2MaxIdLen || x.size() != 32 || y.size() != 32) return {};
    const size_t bits = id.size() * 8;
    // The identity's length goes in as bits, in two big-endian bytes: an id of 16 bytes gives 128
    // bits, so 00 80. The order of the updates below is part of the value, and changing it would
    // give a Z that no other SM2 implementation agrees with.
    const uint8_t entl[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    HostDigest sm3;
    Bytes z(32);
    if (!sm3.Init(HashAlg::kSm3) || !sm3.Update(entl) || !sm3.Update(id) ||
        !sm3.Update(kSm2CurveForZ) || !sm3.Update(x) || !sm3.Update(y) || !sm3.Final(z.data()))
        return {};
    return z;
}

Sm2Point Sm2PointFromBlob(const ECCPUBLICKEYBLOB& blob) {
    Sm2Point p;
    // The blob's coordinate fields are 64 bytes wide with the number at the right end, so a
    // 256-bit value sits in the second 32 bytes.
    std::memcpy(p.x, blob.XCoordinate + 32, 32);
    std::memcpy(p.y, blob.YCoordinate + 32, 32);
    return p;
}

ECCPUBLICKEYBLOB Sm2PointToBlob(const Sm2Point& point) {
    // Zeroing the blob fills the unused left half of each coordinate.
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, point.x, 32);
    std::memcpy(blob.YCoordinate + 32, point.y, 32);
    return blob;
}

// Gives r and s as 64 bytes in a row, the form Sm2VerifyDigest takes; Sm2SignatureToBlob is the
// reverse.
Bytes Sm2SignatureFromBlob(const ECCSIGNATUREBLOB& blob) {
    Bytes rs(blob.r + 32, blob.r + 64);
    rs.insert(rs.end(), blob.s + 32, blob.s + 64);
    return rs;
}

std::optional<ECCSIGNATUREBLOB> Sm2SignatureToBlob(ByteSpan rs) {
    if (rs.size() != 64) return std::nullopt;
    ECCSIGNATUREBLOB blob{};
    std::memcpy(blob.r + 32, rs.data(), 32);
    std::memcpy(blob.s + 32, rs.data() + 32, 32);
    return blob;
}

Sm2CipherBlob::Sm2CipherBlob(size_t cipherLen)
    : bytes_(offsetof(ECCCIPHERBLOB, Cipher) + std::max<size_t>(cipherLen, 1), 0) {
    get()->CipherLen = static_cast<ULONG>(cipherLen);
}

size_t Sm2CipherBlob::cipherLen() const {
    // CipherLen can be rewritten through get(), so it is capped at the bytes allocated after the
    // header. Readers that use this method stay inside the buffer whatever the field says.
    return std::min<size_t>(get()->CipherLen, bytes_.size() - offsetof(ECCCIPHERBLOB, Cipher));
}

Bytes Sm2CipherToDer(const Sm2CipherBlob& cipher) {
    const ECCCIPHERBLOB& blob = *cipher.get();
    const size_t c2Len = cipher.cipherLen();
    Bytes body = DerUnsigned(blob.XCoordinate + 32, 32);
    const Bytes y = DerUnsigned(blob.YCoordinate + 32, 32);
    body.insert(body.end(), y.begin(), y.end());
    body.push_back(0x04);
    der::AppendLength(body, 32);
    body.insert(body.end(), blob.HASH, blob.HASH + 32);
    body.push_back(0x04);
    der::AppendLength(body, c2Len);
    body.insert(body.end(), blob.Cipher, blob.Cipher + c2Len);
    Bytes out = {0x30};
    der::AppendLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<Sm2CipherBlob> Sm2CipherFromDer(ByteSpan der) {
    DerReader outer(der);
    auto seq = outer.Next(0x30);
    // One SEQUENCE must fill the input exactly; bytes after it are refused, and so are extra
    // elements inside it.
    if (!seq || !outer.empty()) return std::nullopt;
    DerReader inner(*seq);
    uint8_t x[32], y[32];
    if (!ReadUnsigned256(inner, x) || !ReadUnsigned256(inner, y)) return std::nullopt;
    auto hash = inner.Next(0x04);
    auto c2 = inner.Next(0x04);
    if (!hash || hash->size() != 32 || !c2 || c2->empty() || !inner.empty()) return std::nullopt;
    // The new blob starts as zeros, so only the right half of each coordinate has to be copied.
    Sm2CipherBlob blob(c2->size());
    ECCCIPHERBLOB* b = blob.get();
    std::memcpy(b->XCoordinate + 32, x, 32);
    std::memcpy(b->YCoordinate + 32, y, 32);
    std::memcpy(b->HASH, hash->data(), 32);
    std::memcpy(b->Cipher, c2->data(), c2->size());
    return blob;
}

size_t Sm2CipherDerMaxLen(size_t plainLen) {
    // Two INTEGERs of up to 33 content bytes, the 32-byte hash, C2; each with tag and length,
    // and the SEQUENCE around them.
    auto lenOfLen = [](size_t n) -> size_t { return n < 0x80 ? 1 : n <= 0xFF ? 2 : 3; };
    // An upper bound, since the INTEGERs are often shorter; the ciphertext part is as long as the
    // plaintext. For 16 bytes the body is 70 + 34 + 18 = 122 and the result 124. For 32 bytes the
    // body is 70 + 34 + 34 = 138, which needs a two-byte length, so the result is 141.
    const size_t body = 2 * (1 + 1 + 33) + (1 + 1 + 32) + (1 + lenOfLen(plainLen) + plainLen);
    return 1 + lenOfLen(body) + body;
}

namespace {

// The public key (n, e), or null; also null when the signature is not exactly as long as the
// modulus (RFC 8017 sections 8.1.2 and 8.2.2, step 1).
Pkey RsaKeyForSignature(ByteSpan n, ByteSpan e, ByteSpan signature) {
    openssl::Bignum bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    openssl::Bignum be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    openssl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bn || !be || !bld ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
        return nullptr;
    Pkey key = PublicKeyFromParams(kRsaKeyType, bld.get());
    if (!key || signature.size() != static_cast<size_t>(EVP_PKEY_get_size(key.get())))
        return nullptr;
    return key;
}

}  // namespace

bool RsaVerifyPss(ByteSpan n, ByteSpan e, HashAlg alg, size_t saltLen, ByteSpan digest,
                  ByteSpan signature) {
    const EVP_MD* md = Md(alg);
    Pkey key = RsaKeyForSignature(n, e, signature);
    if (!key || md == nullptr || digest.size() != HashSize(alg) || saltLen > 0x7FFFFFFF)
        return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(saltLen)) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

bool RsaVerifyPkcs1(ByteSpan n, ByteSpan e, ByteSpan data, ByteSpan signature) {
    Pkey key = RsaKeyForSignature(n, e, signature);
    if (!key) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // No digest set: the recovered block's payload is compared with `data` as it is.
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(),
                           data.size()) == 1;
}

bool Sm2VerifyDigest(const Sm2Point& point, ByteSpan e, ByteSpan rs) {
    if (e.size() != 32 || rs.size() != 64) return false;
    Pkey key = Sm2PublicKey(point);
    if (!key) return false;
    openssl::EcdsaSig sig(ECDSA_SIG_new());
    openssl::Bignum r(BN_bin2bn(rs.data(), 32, nullptr));
    openssl::Bignum s(BN_bin2bn(rs.data() + 32, 32, nullptr));
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    (void)r.release();  // the signature owns them now
    (void)s.release();
    unsigned char* raw = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig.get(), &raw);
    openssl::Buffer der(raw);
    if (derLen <= 0) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The SM2 key's verification takes e itself: no identity value and no digest added here.
    const bool ok =
        ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
        EVP_PKEY_verify(ctx.get(), der.get(), static_cast<size_t>(derLen), e.data(), e.size()) == 1;
    return ok;
}

}  // namespace orv::p11
