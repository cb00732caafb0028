// The module's host cryptography against OpenSSL and published vectors: digests, the DigestInfo
// that OpenSSL's own hash-and-sign checks, the SM2 identity value that OpenSSL's SM2 signature
// with an identity agrees with, and the SM2 ciphertext form that OpenSSL's SM2 encryption
// writes.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "pkcs11/host_crypto.h"
#include "pkcs11/mechanisms.h"
#include "pkcs11/openssl_side.h"
#include "support/param_print.h"

// From header_c_check.c: the installed header's mechanism values as a C program sees them.
extern "C" const CK_MECHANISM_TYPE orv_pkcs11_header_mechanisms[];
// The array above is declared without a bound, so its length has to come from the C file too. Both
// need C linkage for the names to link.
extern "C" const size_t orv_pkcs11_header_mechanism_count;

namespace orv::p11 {
namespace {

ORV_PRINT_PARAMS_BY_NAME

// A parameterised case's name in the test list: its `name` field.
constexpr auto CaseName = [](const auto& i) { return std::string(i.param.name); };

// Reads two digits at a time, so "a9" becomes 0xA9. The bound `i + 1` leaves out a last digit that
// has no partner, and an empty string gives empty bytes.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Byte i is seed + 131 * i modulo 256. Seed 7 gives 7, 138, 13 and so on. As 131 is odd, no value
// comes back before 256 bytes have passed, so shifted or swapped pieces show up in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 131);
    return out;
}

using openssl::Pkey;

Pkey Generate(const char* type, unsigned bits = 0) {
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    if (bits != 0) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)), 1);
    }
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
    return Pkey(key);
}

using test::KeyNumber;

// Expects the uncompressed form of the point: one leading byte, x in bytes 1 to 32 and y in bytes
// 33 to 64.
Sm2Point PointOf(EVP_PKEY* key) {
    Bytes encoded = test::PublicPoint(key);
    EXPECT_EQ(encoded.size(), 65u);
    // A failed EXPECT does not stop the function, so the resize keeps both copies inside the
    // buffer when the length was wrong.
    encoded.resize(65);
    Sm2Point p;
    std::memcpy(p.x, encoded.data() + 1, 32);
    std::memcpy(p.y, encoded.data() + 33, 32);
    return p;
}

// A fixture whose suite shares one OpenSSL key of `Type` (`Bits` for RSA), made once for the
// suite: making RSA keys is the slow part.
template <class Base, const char* Type, unsigned Bits = 0>
class WithSuiteKey : public Base {
  protected:
    // `release` gives up the smart pointer's ownership, and TearDownTestSuite frees the key.
    // Fixtures reach it only through the raw pointer and must not free it.
    static void SetUpTestSuite() { key_ = Generate(Type, Bits).release(); }
    static void TearDownTestSuite() {
        EVP_PKEY_free(key_);
        key_ = nullptr;
    }
    // Each instantiation of the template has its own pointer. Suites with different base classes
    // therefore never share a key, even when both use SM2.
    inline static EVP_PKEY* key_ = nullptr;
};
// The key type is a template argument, and a string literal cannot be one. A named array with
// static storage can.
constexpr char kRsa[] = "RSA";
constexpr char kSm2[] = "SM2";

// r | s from OpenSSL's DER signature.
Bytes RsFromDer(const Bytes& der) {
    const unsigned char* p = der.data();
    openssl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_NE(sig.get(), nullptr);
    Bytes rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32);
    return rs;
}

// ---- Digests -------------------------------------------------------------------------------

struct DigestVector {
    const char* name;
    HashAlg alg;
    std::string message;
    // The decoded text also gives the length that HashSize is compared with, so it must hold the
    // complete digest.
    const char* digestHex;
};

// FIPS 180-2 appendix examples and the SM3 examples of GM/T 0004 appendix A.
const DigestVector kDigestVectors[] = {
    {"sha1_abc", HashAlg::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1_two_blocks", HashAlg::kSha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha256_abc", HashAlg::kSha256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256_empty", HashAlg::kSha256, "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sm3_abc", HashAlg::kSm3, "abc",
     "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {"sm3_64_bytes", HashAlg::kSm3,
     "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
     "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
};

class DigestVectors : public ::testing::TestWithParam<DigestVector> {};

TEST_P(DigestVectors, WholeAndInPiecesGiveThePublishedDigest) {
    const DigestVector& v = GetParam();
    const Bytes message = Text(v.message);
    EXPECT_EQ(Hash(v.alg, message), FromHex(v.digestHex));
    EXPECT_EQ(HashSize(v.alg), FromHex(v.digestHex).size());
    // The piece sizes lie around the 64-byte block of these three hashes: far below it, one under,
    // exact and one over. A 56-byte message in pieces of 3 takes 18 full updates and a last one of
    // 2 bytes.
    for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
        HostDigest d;
        ASSERT_TRUE(d.Init(v.alg));
        // For the empty message this loop does not run, so Final follows Init directly and must
        // still give the digest of no data.
        for (size_t at = 0; at < message.size(); at += piece)
            ASSERT_TRUE(
                d.Update(ByteSpan(message).subspan(at, std::min(piece, message.size() - at))));
        Bytes out(d.size());
        ASSERT_TRUE(d.Final(out.data()));
        EXPECT_EQ(out, FromHex(v.digestHex)) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Published, DigestVectors, ::testing::ValuesIn(kDigestVectors), CaseName);

// Walks one digest object through its states: not started, started, restarted, moved and spent.
// The order matters, as each step relies on the state the one before has left.
TEST(HostDigestState, FinalSpendsTheStateAndInitRestartsIt) {
    HostDigest d;
    Bytes out(32);
    EXPECT_FALSE(d.Update(Text("abc"))) << "no digest started";
    EXPECT_FALSE(d.Final(out.data()));
    ASSERT_TRUE(d.Init(HashAlg::kSha256));
    ASSERT_TRUE(d.Update(Text("junk")));
    ASSERT_TRUE(d.Init(HashAlg::kSm3));  // a new start forgets what came before
    ASSERT_TRUE(d.Update(Text("abc")));
    // A refused Final must not spend the state: the digest of "abc" is still taken from it below.
    EXPECT_FALSE(d.Final(nullptr));
    // The move happens after the data went in, so the new object has to carry the half-finished
    // hash and not just the algorithm.
    HostDigest moved = std::move(d);
    ASSERT_TRUE(moved.Final(out.data()));
    EXPECT_EQ(out, FromHex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
    EXPECT_FALSE(moved.Final(out.data())) << "a spent digest gives no second value";
}

// ---- DigestInfo: what OpenSSL's hash-and-sign verification expects ---------------------------

struct DigestInfoCase {
    const char* name;
    HashAlg alg;
    // Holds the function itself, not its result, so OpenSSL is first asked for the digest when the
    // test runs.
    const EVP_MD* (*md)();
};

const DigestInfoCase kDigestInfoCases[] = {
    {"sha1", HashAlg::kSha1, EVP_sha1},
    {"sha256", HashAlg::kSha256, EVP_sha256},
};

class RsaKey : public WithSuiteKey<::testing::TestWithParam<DigestInfoCase>, kRsa, 2048> {
  protected:
    // A PKCS#1 v1.5 signature of `block` as it is (OpenSSL's raw private-key signature).
    static Bytes SignRaw(const Bytes& block) {
        openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
        size_t len = 0;
        EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, block.data(), block.size()), 1);
        Bytes sig(len);
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, block.data(), block.size()), 1);
        sig.resize(len);
        return sig;
    }
};

TEST_P(RsaKey, SignatureOverOurDigestInfoVerifiesAsOpenSslHashAndSign) {
    const DigestInfoCase& c = GetParam();
    const Bytes message = Pattern(1000, 7);
    const Bytes info = DigestInfo(c.alg, Hash(c.alg, message));
    ASSERT_EQ(info.size(), DigestInfoPrefix(c.alg).size() + HashSize(c.alg));
    const Bytes sig = SignRaw(info);

    openssl::MdCtx md(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, c.md(), nullptr, key_), 1);
    EXPECT_EQ(EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()),
              1);
}

TEST_P(RsaKey, HostCheckAcceptsOnlyTheSignedBlockUnderTheRightKey) {
    const DigestInfoCase& c = GetParam();
    const Bytes info = DigestInfo(c.alg, Hash(c.alg, Text("message")));
    const Bytes sig = SignRaw(info);
    const Bytes n = KeyNumber(key_, OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = KeyNumber(key_, OSSL_PKEY_PARAM_RSA_E);
    EXPECT_TRUE(RsaVerifyPkcs1(n, e, info, sig));

    Bytes flipped = sig;
    flipped[100] ^= 0x01;
    EXPECT_FALSE(RsaVerifyPkcs1(n, e, info, flipped)) << "altered signature";
    Bytes otherData = info;
    otherData.back() ^= 0x80;
    EXPECT_FALSE(RsaVerifyPkcs1(n, e, otherData, sig)) << "other data";
    // Data that matches the signed block except for a missing last byte must not pass as a partial
    // match.
    EXPECT_FALSE(RsaVerifyPkcs1(n, e, ByteSpan(info).first(info.size() - 1), sig)) << "prefix";
    Bytes shortSig(sig.begin() + 1, sig.end());
    EXPECT_FALSE(RsaVerifyPkcs1(n, e, info, shortSig)) << "signature a byte short";
    Bytes longSig = sig;
    // The extra zero leaves the number unchanged but makes the signature 257 bytes for a 2048-bit
    // modulus. The check has to go by the length as well as the value.
    longSig.insert(longSig.begin(), 0x00);
    EXPECT_FALSE(RsaVerifyPkcs1(n, e, info, longSig)) << "signature with a leading zero";
    Bytes otherN = n;
    otherN[10] ^= 0x40;
    EXPECT_FALSE(RsaVerifyPkcs1(otherN, e, info, sig)) << "other modulus";
    EXPECT_FALSE(RsaVerifyPkcs1({}, e, info, sig)) << "no modulus";
}

INSTANTIATE_TEST_SUITE_P(Digests, RsaKey, ::testing::ValuesIn(kDigestInfoCases), CaseName);

TEST(DigestInfoPrefixes, Sm3HasNoneAndTheOthersEndInTheirDigestsOctetString) {
    EXPECT_TRUE(DigestInfoPrefix(HashAlg::kSm3).empty());
    for (HashAlg alg : {HashAlg::kSha1, HashAlg::kSha256}) {
        ByteSpan p = DigestInfoPrefix(alg);
        ASSERT_GE(p.size(), 2u);
        // A DigestInfo ends with the digest in an OCTET STRING, so the prefix must stop right
        // after that tag and its length byte.
        EXPECT_EQ(p[p.size() - 2], 0x04);
        EXPECT_EQ(p[p.size() - 1], HashSize(alg));
        // The length byte counts what follows the first two bytes. For SHA-256 the prefix has 19
        // bytes and the digest 32, 51 together, so p[1] must be 49.
        EXPECT_EQ(p[1] + 2u, p.size() + HashSize(alg)) << "outer SEQUENCE length";
    }
}

// ---- SM2: the identity value and signatures ------------------------------------------------

struct IdCase {
    const char* name;
    Bytes id;
};

const IdCase kIdCases[] = {
    {"default", Text("1234567812345678")},
    {"empty", {}},
    {"one_byte", {0x41}},
    {"email", Text("ALICE123@YAHOO.COM")},
    {"above_32_bytes", Pattern(33, 1)},
    {"long_8190", Pattern(8190, 9)},  // the longest that OpenSSL takes
};

class Sm2Identity : public WithSuiteKey<::testing::TestWithParam<IdCase>, kSm2> {
  protected:
    // OpenSSL's SM2 signature of `message` with SM3 and the signer identity `id`.
    static Bytes OpenSslSign(const Bytes& id, const Bytes& message) {
        openssl::PkeyCtx pctx(EVP_PKEY_CTX_new(key_, nullptr));
        openssl::MdCtx md(EVP_MD_CTX_new());
        EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()), 1);
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key_), 1);
        size_t len = 0;
        EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()), 1);
        Bytes der(len);
        EXPECT_EQ(EVP_DigestSign(md.get(), der.data(), &len, message.data(), message.size()), 1);
        der.resize(len);
        return der;
    }

    // Computes e = SM3(Z | message), where Z is the 32-byte value made from the identity and the
    // public key. This e is what an SM2 signature really covers.
    static Bytes E(const Bytes& id, const Bytes& message) {
        const Sm2Point p = PointOf(key_);
        Bytes z = Sm2SignerZ(id, ByteSpan(p.x), ByteSpan(p.y));
        EXPECT_EQ(z.size(), 32u);
        z.insert(z.end(), message.begin(), message.end());
        return Hash(HashAlg::kSm3, z);
    }
};

TEST_P(Sm2Identity, OpenSslSignatureWithTheIdentityVerifiesOverOurE) {
    const Bytes message = Text("message digest");
    const Bytes rs = RsFromDer(OpenSslSign(GetParam().id, message));
    const Bytes e = E(GetParam().id, message);
    EXPECT_TRUE(Sm2VerifyDigest(PointOf(key_), e, rs));

    // OpenSSL's own check of the same signature over e, with no identity added.
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    const Bytes der = OpenSslSign(GetParam().id, message);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()), 1);

    Bytes otherId = GetParam().id;
    otherId.push_back(0x00);
    EXPECT_FALSE(Sm2VerifyDigest(PointOf(key_), E(otherId, message), rs)) << "other identity";
}

INSTANTIATE_TEST_SUITE_P(Identities, Sm2Identity, ::testing::ValuesIn(kIdCases), CaseName);

TEST(Sm2SignerZLimits, RefusesIdentitiesBeyond16LengthBitsAndWrongCoordinates) {
    const Bytes x(32, 1), y(32, 2);
    // The identity's length goes into the hash as a 16-bit count of bits. 8191 bytes are 65528
    // bits and fit; 8192 bytes are 65536 and do not.
    EXPECT_EQ(Sm2SignerZ(Pattern(8191, 0), x, y).size(), 32u);
    EXPECT_TRUE(Sm2SignerZ(Pattern(8192, 0), x, y).empty());
    // An empty identity is allowed, so the empty result here comes from the 31-byte coordinate
    // alone.
    EXPECT_TRUE(Sm2SignerZ({}, Bytes(31, 1), y).empty());
    EXPECT_TRUE(Sm2SignerZ({}, x, Bytes(33, 2)).empty());
}

TEST(Sm2Verify, RefusesAlteredSignaturesOtherValuesAndBadSizes) {
    Pkey key = Generate("SM2");
    const Sm2Point p = PointOf(key.get());
    const Bytes e = Pattern(32, 3);
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), e.size()), 1);
    Bytes der(len);
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()), 1);
    der.resize(len);
    const Bytes rs = RsFromDer(der);

    EXPECT_TRUE(Sm2VerifyDigest(p, e, rs));
    for (size_t at : {0u, 31u, 32u, 63u}) {
        Bytes bad = rs;
        bad[at] ^= 0x01;
        EXPECT_FALSE(Sm2VerifyDigest(p, e, bad)) << "byte " << at << " altered";
    }
    Bytes otherE = e;
    otherE[0] ^= 0x01;
    EXPECT_FALSE(Sm2VerifyDigest(p, otherE, rs));
    EXPECT_FALSE(Sm2VerifyDigest(p, ByteSpan(e).first(31), rs));
    EXPECT_FALSE(Sm2VerifyDigest(p, e, ByteSpan(rs).first(63)));
    Sm2Point offCurve = p;
    offCurve.y[31] ^= 0x01;
    EXPECT_FALSE(Sm2VerifyDigest(offCurve, e, rs)) << "a point off the curve is no key";
}

TEST(Sm2Blobs, ValuesSitInTheRightHalvesOfTheTokenFields) {
    Sm2Point p;
    // x counts from 1 to 32 and y from 0x80 to 0x9F. The ranges do not overlap, so swapped
    // coordinates or a shifted copy would be seen.
    for (int i = 0; i < 32; ++i) {
        p.x[i] = static_cast<uint8_t>(i + 1);
        p.y[i] = static_cast<uint8_t>(0x80 + i);
    }
    const ECCPUBLICKEYBLOB blob = Sm2PointToBlob(p);
    EXPECT_EQ(blob.BitLen, 256u);
    // The token's fields are 64 bytes wide and a 256-bit value fills only the last 32. Index 31 is
    // still padding and index 32 holds the first byte of x.
    EXPECT_EQ(blob.XCoordinate[31], 0);
    EXPECT_EQ(blob.XCoordinate[32], 1);
    EXPECT_EQ(blob.YCoordinate[63], 0x80 + 31);
    const Sm2Point back = Sm2PointFromBlob(blob);
    EXPECT_EQ(std::memcmp(back.x, p.x, 32), 0);
    EXPECT_EQ(std::memcmp(back.y, p.y, 32), 0);

    const Bytes rs = Pattern(64, 5);
    auto sig = Sm2SignatureToBlob(rs);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->r[32], rs[0]);
    EXPECT_EQ(sig->s[63], rs[63]);
    EXPECT_EQ(sig->r[0], 0);
    EXPECT_EQ(Sm2SignatureFromBlob(*sig), rs);
    EXPECT_FALSE(Sm2SignatureToBlob(ByteSpan(rs).first(63)).has_value());
}

// ---- SM2 ciphertexts -----------------------------------------------------------------------

class Sm2Cipher : public WithSuiteKey<::testing::TestWithParam<size_t>, kSm2> {
  protected:
    static Bytes OpenSslEncrypt(const Bytes& plain) { return test::OpenSslEncrypt(key_, plain); }
};

// The fields land where the token wants them: C1 a point whose multiple by the private key
// (x2, y2) gives C3 = SM3(x2 | M | y2), and C2 as long as the message.
TEST_P(Sm2Cipher, OpenSslCiphertextMapsToTheTokenFieldsAndBackUnchanged) {
    const Bytes plain = Pattern(GetParam(), 0x21);
    const Bytes der = OpenSslEncrypt(plain);
    EXPECT_LE(der.size(), Sm2CipherDerMaxLen(plain.size()));
    auto blob = Sm2CipherFromDer(der);
    ASSERT_TRUE(blob.has_value());
    ASSERT_EQ(blob->cipherLen(), plain.size());
    EXPECT_EQ(Sm2CipherToDer(*blob), der);

    const ECCCIPHERBLOB& b = *blob->get();
    openssl::EcGroup group(EC_GROUP_new_by_curve_name(NID_sm2));
    openssl::BnCtx bn(BN_CTX_new());
    BIGNUM* x1 = BN_bin2bn(b.XCoordinate + 32, 32, nullptr);
    BIGNUM* y1 = BN_bin2bn(b.YCoordinate + 32, 32, nullptr);
    openssl::EcPoint c1(EC_POINT_new(group.get()));
    ASSERT_EQ(EC_POINT_set_affine_coordinates(group.get(), c1.get(), x1, y1, bn.get()), 1);
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    openssl::EcPoint shared(EC_POINT_new(group.get()));
    ASSERT_EQ(EC_POINT_mul(group.get(), shared.get(), nullptr, c1.get(), d, bn.get()), 1);
    BIGNUM* x2 = BN_new();
    BIGNUM* y2 = BN_new();
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), shared.get(), x2, y2, bn.get()), 1);
    Bytes hashed(32);
    BN_bn2binpad(x2, hashed.data(), 32);
    hashed.insert(hashed.end(), plain.begin(), plain.end());
    Bytes y2b(32);
    BN_bn2binpad(y2, y2b.data(), 32);
    hashed.insert(hashed.end(), y2b.begin(), y2b.end());
    EXPECT_EQ(Hash(HashAlg::kSm3, hashed), Bytes(b.HASH, b.HASH + 32));
    for (BIGNUM* v : {x1, y1, d, x2, y2})
        BN_free(v);
}

class Sm2CipherMutations : public WithSuiteKey<::testing::Test, kSm2> {
  protected:
    static Bytes OpenSslEncrypt(const Bytes& plain) { return test::OpenSslEncrypt(key_, plain); }
};

// The lengths cross the steps of the DER length field. C2 of 127 bytes is the last with a one-byte
// length and 128 the first that needs 0x81. With 159 the whole sequence comes to about 264 bytes,
// and its length takes two bytes after 0x82.
INSTANTIATE_TEST_SUITE_P(Lengths, Sm2Cipher, ::testing::Values(1, 16, 32, 100, 127, 128, 159),
                         [](const auto& i) { return "len" + std::to_string(i.param); });

// Every single-byte change and every cut of a real ciphertext: the reader never reads past the
// input (the sanitizer build watches), and what it accepts is exactly what it writes back, so
// no two encodings of one ciphertext pass.
TEST_F(Sm2CipherMutations, EveryAcceptedInputIsCanonical) {
    for (size_t len : {1u, 40u, 130u}) {
        const Bytes der = OpenSslEncrypt(Pattern(len, 0x44));
        for (size_t cut = 0; cut < der.size(); ++cut)
            EXPECT_FALSE(Sm2CipherFromDer(ByteSpan(der).first(cut)).has_value()) << cut;
        for (size_t at = 0; at < der.size(); ++at) {
            for (uint8_t v : {0x00, 0x01, 0x02, 0x04, 0x30, 0x7F, 0x80, 0x81, 0x82, 0xFF}) {
                Bytes m = der;
                // Writing the value that is already there would test the unchanged ciphertext
                // again.
                if (m[at] == v) continue;
                m[at] = v;
                auto blob = Sm2CipherFromDer(m);
                // Either answer is allowed, since a change inside a value can still leave
                // well-formed DER. Only an accepted input has to satisfy the check.
                if (blob) {
                    EXPECT_EQ(Sm2CipherToDer(*blob), m) << "byte " << at << " = " << +v;
                }
            }
        }
    }
}

// Coordinates with leading zero bytes and with the top bit set take the shortest INTEGERs,
// and read back into the same blob.
TEST(Sm2CipherDer, EncodesShortAndSignBitIntegersMinimallyAndReadsThemBack) {
    Sm2CipherBlob blob(3);
    ECCCIPHERBLOB* b = blob.get();
    b->XCoordinate[32] = 0x00;
    b->XCoordinate[33] = 0x00;
    b->XCoordinate[34] = 0x7F;
    b->YCoordinate[32] = 0xFF;
    for (int i = 0; i < 32; ++i)
        b->HASH[i] = static_cast<uint8_t>(i);
    b->Cipher[0] = 0xAA;
    b->Cipher[1] = 0xBB;
    b->Cipher[2] = 0xCC;
    const Bytes der = Sm2CipherToDer(blob);
    ASSERT_GE(der.size(), 6u);
    EXPECT_EQ(der[2], 0x02);
    // The content comes to 32 + 35 + 34 + 5 = 106 bytes, so the sequence length takes one byte and
    // x starts at index 2. Its 30 content bytes fill indexes 4 to 33, which puts the tag of y at
    // 34.
    EXPECT_EQ(der[3], 30) << "x without its two leading zero bytes";
    EXPECT_EQ(der[4], 0x7F);
    EXPECT_EQ(der[5 + 29], 0x02);
    // The top bit of 0xFF would make the INTEGER negative, so a zero byte goes in front and 32
    // bytes become 33. The 0x7F that starts x needs none.
    EXPECT_EQ(der[5 + 30], 33) << "y with a zero byte before its top bit";
    EXPECT_EQ(der[5 + 31], 0x00);
    auto back = Sm2CipherFromDer(der);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Sm2CipherToDer(*back), der);
    // Compares the fields up to Cipher and the three message bytes, and stops there because the
    // blob has room for no more.
    EXPECT_EQ(std::memcmp(back->get(), b, offsetof(ECCCIPHERBLOB, Cipher) + 3), 0);
}

struct BadDer {
    const char* name;
    Bytes der;
};

// A well-formed ciphertext's parts, for the broken variants below.
Bytes Int(size_t len, uint8_t first) {
    // Int(32, 0x11) gives 02 20 11 11 and so on. `len` counts the content including `first`, must
    // be at least 1, and has to stay below 128 because the length is written as one byte.
    Bytes out = {0x02, static_cast<uint8_t>(len), first};
    out.resize(2 + len, 0x11);
    return out;
}
Bytes Octets(size_t len) {
    Bytes out = {0x04, static_cast<uint8_t>(len)};
    out.resize(2 + len, 0x22);
    return out;
}
Bytes Seq(std::vector<Bytes> parts) {
    Bytes body;
    for (const Bytes& p : parts)
        body.insert(body.end(), p.begin(), p.end());
    Bytes out = {0x30};
    // A body of 128 to 255 bytes needs 0x81 before its length. The `good` ciphertext below has 34
    // + 34 + 34 + 7 = 109 bytes and gets the single byte 0x6D. Larger bodies than 255 do not fit
    // this helper.
    if (body.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
Bytes Append(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<BadDer> BadDers() {
    const Bytes good = Seq({Int(32, 0x11), Int(32, 0x22), Octets(32), Octets(5)});
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes longFormShort = {0x30, 0x81, 0x05, 0x02, 0x01, 0x01, 0x02, 0x01};
    // 0x91 has its top bit set and no zero byte before it, so as a DER INTEGER it is a negative
    // number, which no coordinate can be.
    Bytes negative = Seq({Int(32, 0x91), Int(32, 0x22), Octets(32), Octets(5)});
    Bytes paddedZero = Seq({Int(33, 0x00), Int(32, 0x22), Octets(32), Octets(5)});
    paddedZero[5] = 0x11;  // 00 11 ...: the zero byte was not needed
    // Correct DER, but the value has 257 bits, one more than a coordinate field can take.
    Bytes big = Seq({Int(33, 0x01), Int(32, 0x22), Octets(32), Octets(5)});
    return {
        {"empty", {}},
        {"truncated", truncated},
        {"trailing_byte", Append(good, {0x00})},
        {"not_a_sequence", Append({0x31}, Bytes(good.begin() + 1, good.end()))},
        {"hash_31_bytes", Seq({Int(32, 0x11), Int(32, 0x22), Octets(31), Octets(5)})},
        {"hash_33_bytes", Seq({Int(32, 0x11), Int(32, 0x22), Octets(33), Octets(5)})},
        {"empty_c2", Seq({Int(32, 0x11), Int(32, 0x22), Octets(32), Octets(0)})},
        {"no_c2", Seq({Int(32, 0x11), Int(32, 0x22), Octets(32)})},
        {"extra_element", Seq({Int(32, 0x11), Int(32, 0x22), Octets(32), Octets(5), Octets(1)})},
        {"negative_x", negative},
        {"x_needless_zero", paddedZero},
        {"x_above_256_bits", big},
        {"empty_integer", Seq({Bytes{0x02, 0x00}, Int(32, 0x22), Octets(32), Octets(5)})},
        {"long_form_for_short_length", longFormShort},
        {"length_beyond_input", {0x30, 0x82, 0xFF, 0xFF, 0x02}},
        {"five_length_bytes", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
    };
}

class Sm2CipherBadDer : public ::testing::TestWithParam<BadDer> {};

TEST_P(Sm2CipherBadDer, IsRefused) {
    EXPECT_FALSE(Sm2CipherFromDer(GetParam().der).has_value());
}

INSTANTIATE_TEST_SUITE_P(Malformed, Sm2CipherBadDer, ::testing::ValuesIn(BadDers()), CaseName);

TEST(Sm2CipherBlobRoom, TheStatedLengthNeverExceedsTheRoom) {
    Sm2CipherBlob blob(4);
    EXPECT_EQ(blob.cipherLen(), 4u);
    // The length field lies inside the structure that the token fills in, so it can come back
    // larger than the memory behind it. cipherLen must hold it to the 4 bytes of room.
    blob.get()->CipherLen = 1000;  // as a broken token might write it
    EXPECT_EQ(blob.cipherLen(), 4u);
    // The encoder must go by the limited length too; using the 1000 would read far past the blob.
    EXPECT_EQ(Sm2CipherToDer(blob).size(), Sm2CipherToDer(Sm2CipherBlob(4)).size());
}

// Every vendor value of the installed header is one the module lists, each once.
TEST(InstalledHeader, EveryVendorMechanismIsInTheTableOnce) {
    for (size_t i = 0; i < orv_pkcs11_header_mechanism_count; ++i) {
        const CK_MECHANISM_TYPE m = orv_pkcs11_header_mechanisms[i];
        size_t listed = 0;
        // The comparison adds 0 or 1 for each row, so a missing mechanism gives 0 and a doubled
        // one 2, and both fail.
        for (const Mechanism& row : Mechanisms())
            listed += row.type == m;
        EXPECT_EQ(listed, 1u) << std::hex << m;
        // Compares only with earlier entries, so a value is never held against itself and each
        // pair is looked at once.
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(orv_pkcs11_header_mechanisms[j], m) << "two names, one value";
    }
}

}  // namespace
}  // namespace orv::p11
