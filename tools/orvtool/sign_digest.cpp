#include "tools/orvtool/sign_digest.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "base/openssl.h"
#include "tools/orvtool/blob_numbers.h"
#include "tools/orvtool/output.h"

namespace orv::tool {
using namespace blob;

namespace {

Bytes Sm3(ByteView a, ByteView b = {}) {
    openssl::MdCtx ctx(EVP_MD_CTX_new());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), a.data(), a.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1;
    if (!ok) throw Quiet(Failure("SM3 is not available in this OpenSSL"));
    return Bytes(digest, digest + len);
}

// a, b, xG and yG of the SM2 curve, 32 bytes each, as OpenSSL knows them.
Bytes Sm2CurveValues() {
    openssl::EcGroup group(EC_GROUP_new_by_curve_name(NID_sm2));
    openssl::BnCtx ctx(BN_CTX_new());
    openssl::Bignum p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    Bytes out(4 * kField);
    const bool ok =
        group && ctx &&
        EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()) == 1 &&
        EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(),
                                        y.get(), ctx.get()) == 1 &&
        PutNumber(a.get(), out.data(), kField) && PutNumber(b.get(), out.data() + kField, kField) &&
        PutNumber(x.get(), out.data() + 2 * kField, kField) &&
        PutNumber(y.get(), out.data() + 3 * kField, kField);
    if (!ok) throw Quiet(Failure("the SM2 curve is not available in this OpenSSL"));
    return out;
}

}  // namespace

Bytes Sm2Digest(const ECCPUBLICKEYBLOB& key, const std::string& id, ByteView message) {
    // ENTL, the ID's length in bits, has two bytes.
    if (id.size() > 0x1FFF) throw Failure("an SM2 signer ID has at most 8191 bytes");
    const size_t bits = id.size() * 8;
    Bytes z = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    z.insert(z.end(), id.begin(), id.end());
    const Bytes curve = Sm2CurveValues();
    z.insert(z.end(), curve.begin(), curve.end());
    z.insert(z.end(), key.XCoordinate + kFieldAt, key.XCoordinate + kFieldAt + kField);
    z.insert(z.end(), key.YCoordinate + kFieldAt, key.YCoordinate + kFieldAt + kField);
    return Sm3(Sm3(z), message);
}

namespace {
constexpr uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const RsaHash kRsaHashes[] = {
    {"sha256", EVP_sha256, kSha256Prefix},
    {"sha1", EVP_sha1, kSha1Prefix},
};
}  // namespace

const RsaHash* FindRsaHash(const std::string& name) {
    for (const RsaHash& hash : kRsaHashes)
        if (name == hash.name) return &hash;
    return nullptr;
}

Bytes RsaDigestInfo(const RsaHash& hash, ByteView message) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &len, hash.md(), nullptr) != 1)
        throw Quiet(Failure(std::string(hash.name) + " is not available in this OpenSSL"));
    Bytes out(hash.prefix.begin(), hash.prefix.end());
    out.insert(out.end(), digest, digest + len);
    return out;
}

}  // namespace orv::tool
