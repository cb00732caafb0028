#include "swcrypto/sm3.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/openssl.h"
#include "swcrypto/crypto_test_util.h"
#include "swcrypto/sm3_blocks.h"

namespace orv::swcrypto {
namespace sm3 {
// Found by argument-dependent lookup, beside the type.
void PrintTo(const Implementation& implementation, std::ostream* os) {
    *os << implementation.name;
}
}  // namespace sm3

namespace {

using test::Bytes;
using test::FromHex;

Bytes Sm3(std::span<const uint8_t> message) {
    Sm3Context context;
    Sm3Init(context);
    Sm3Update(context, message);
    Bytes digest(32);
    Sm3Final(context, std::span<uint8_t, 32>(digest));
    return digest;
}

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes ChainingValue(const Sm3Context& context) {
    Bytes out;
    for (uint32_t word : context.V) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(word >> shift));
        }
    }
    return out;
}

// GB/T 32905-2016, appendix A: examples 1 and 2.
TEST(Sm3, ReproducesTheStandardExamples) {
    EXPECT_EQ(Sm3(Text("abc")),
              FromHex("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"));
    std::string sixtyFour;
    for (int i = 0; i < 16; ++i) {
        sixtyFour += "abcd";
    }
    EXPECT_EQ(Sm3(Text(sixtyFour)),
              FromHex("DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"));
}

TEST(Sm3, InitSetsTheStandardValuesAndUnrotatedConstants) {
    Sm3Context context;
    std::memset(&context, 0xEE, sizeof(context));
    Sm3Init(context);
    EXPECT_EQ(ChainingValue(context),
              FromHex("7380166F4914B2B9172442D7DA8A0600A96F30BC163138AAE38DEE4DB0FB0E4E"));
    EXPECT_EQ(context.BitCount[0], 0u);
    EXPECT_EQ(context.BitCount[1], 0u);
    for (int j = 0; j < 64; ++j) {
        EXPECT_EQ(context.T[j], j < 16 ? 0x79CC4519u : 0x7A879D8Au) << j;
    }
}

// 55 bytes leave room for the 0x80 byte and the length in the same block; 56 bytes do not. The
// blocks are padded by hand and compressed one by one; OpenSSL gives the expected digest.
TEST(Sm3, FiftyFiveBytesTakeOneBlockAndFiftySixTakeTwo) {
    test::Random random(55);
    for (size_t length : {55u, 56u}) {
        const Bytes message = random.BytesOf(length);
        Bytes padded = message;
        padded.push_back(0x80);
        while (padded.size() % 64 != 56) {
            padded.push_back(0);
        }
        const uint64_t bits = 8 * length;
        for (int shift = 56; shift >= 0; shift -= 8) {
            padded.push_back(static_cast<uint8_t>(bits >> shift));
        }
        ASSERT_EQ(padded.size(), length == 55 ? 64u : 128u);

        Sm3Context context;
        Sm3Init(context);
        for (size_t offset = 0; offset < padded.size(); offset += 64) {
            Sm3Compress(context, std::span<const uint8_t, 64>(padded.data() + offset, 64));
        }
        const Bytes expected = test::OsslDigest("SM3", message);
        EXPECT_EQ(ChainingValue(context), expected) << length;
        EXPECT_EQ(Sm3(message), expected) << length;
    }
}

TEST(Sm3, UpdatesOfAwkwardSizesMatchOpenSsl) {
    test::Random random(1636465);
    const Bytes message = random.BytesOf(1 + 63 + 64 + 65 + 1);
    Sm3Context context;
    Sm3Init(context);
    size_t offset = 0;
    for (size_t piece : {0u, 1u, 63u, 64u, 0u, 65u, 1u}) {
        Sm3Update(context, std::span(message).subspan(offset, piece));
        offset += piece;
    }
    ASSERT_EQ(offset, message.size());
    Bytes digest(32);
    Sm3Final(context, std::span<uint8_t, 32>(digest));
    EXPECT_EQ(digest, test::OsslDigest("SM3", message));
}

TEST(Sm3, FinalLeavesTheContextAllZero) {
    Sm3Context context;
    Sm3Init(context);
    Sm3Update(context, Text("some message that does not fill a block"));
    Bytes digest(32);
    Sm3Final(context, std::span<uint8_t, 32>(digest));
    Sm3Context zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof(context)), 0);
}

TEST(Sm3, BitCountCarriesIntoTheHighWord) {
    Sm3Context context;
    Sm3Init(context);
    context.BitCount[0] = 0xFFFFFFF8;  // 2^29 - 1 bytes absorbed, one waiting byte short of a block
    const uint8_t one = 1;
    Sm3Update(context, std::span(&one, 1));
    EXPECT_EQ(context.BitCount[0], 0u);
    EXPECT_EQ(context.BitCount[1], 1u);
}

// Every length across the first three block boundaries, fed whole and in pieces that start and
// end at every offset within a block: the buffered part, the whole blocks compressed straight from
// the input and the tail must join up.
TEST(Sm3, EveryLengthUpTo200MatchesOpenSslWholeAndInPieces) {
    test::Random random(0x200);
    const Bytes data = random.BytesOf(200);
    constexpr size_t kWhole = 0;
    for (size_t piece :
         {kWhole, size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{129}}) {
        for (size_t length = 0; length <= data.size(); ++length) {
            const auto message = std::span(data).first(length);
            Sm3Context context;
            Sm3Init(context);
            const size_t step = piece == kWhole ? std::max<size_t>(length, 1) : piece;
            for (size_t offset = 0; offset < length; offset += step) {
                Sm3Update(context, message.subspan(offset, std::min(step, length - offset)));
            }
            Bytes digest(32);
            Sm3Final(context, std::span<uint8_t, 32>(digest));
            ASSERT_EQ(digest, test::OsslDigest("SM3", message))
                << "length " << length << ", pieces of " << (piece == kWhole ? length : piece);
        }
    }
}

TEST(Sm3, RandomSplitsAgreeWithOpenSsl) {
    test::Random random(0x5A3);
    for (int i = 0; i < 2000; ++i) {
        const Bytes message = random.BytesOf(random.Below(600));
        Sm3Context context;
        Sm3Init(context);
        size_t offset = 0;
        while (offset < message.size()) {
            const size_t piece = std::min(message.size() - offset, random.Below(150));
            Sm3Update(context, std::span(message).subspan(offset, piece));
            offset += piece;
        }
        Bytes digest(32);
        Sm3Final(context, std::span<uint8_t, 32>(digest));
        ASSERT_EQ(digest, test::OsslDigest("SM3", message)) << "length " << message.size();
    }
}

// ---- Each compression loop built in ----

// Sm3Update uses one loop, chosen by the CPU; the others must be right as well, for the machines
// that choose them. Each one the CPU can run gets the standard examples and every kind of length
// against OpenSSL.
class Sm3Implementation : public testing::TestWithParam<sm3::Implementation> {
  protected:
    void SetUp() override {
        if (!GetParam().usable()) GTEST_SKIP() << "this CPU cannot run " << GetParam().name;
    }

    // Fed in pieces of at most `piece` bytes, 0 for the whole message in one update.
    Bytes Digest(std::span<const uint8_t> message, size_t piece = 0) const {
        Sm3Context context;
        Sm3Init(context);
        const size_t step = piece == 0 ? std::max<size_t>(message.size(), 1) : piece;
        for (size_t offset = 0; offset < message.size(); offset += step) {
            sm3::UpdateWith(GetParam().blocks, context,
                            message.subspan(offset, std::min(step, message.size() - offset)));
        }
        Bytes digest(32);
        sm3::FinalWith(GetParam().blocks, context, std::span<uint8_t, 32>(digest));
        return digest;
    }
};

TEST_P(Sm3Implementation, ReproducesTheStandardExamples) {
    EXPECT_EQ(Digest(Text("abc")),
              FromHex("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"));
    std::string sixtyFour;
    for (int i = 0; i < 16; ++i) {
        sixtyFour += "abcd";
    }
    EXPECT_EQ(Digest(Text(sixtyFour)),
              FromHex("DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"));
}

// Every length from 0 to 4096 bytes in one update: runs of up to 64 whole blocks go through one
// call of the loop, which carries the chaining value from block to block in registers.
TEST_P(Sm3Implementation, EveryLengthUpTo4096MatchesOpenSsl) {
    test::Random random(0x4096);
    const Bytes data = random.BytesOf(4096);
    for (size_t length = 0; length <= data.size(); ++length) {
        const auto message = std::span(data).first(length);
        ASSERT_EQ(Digest(message), test::OsslDigest("SM3", message)) << "length " << length;
    }
}

TEST_P(Sm3Implementation, RandomLengthsInRandomPiecesMatchOpenSsl) {
    test::Random random(0x5A30);
    for (int i = 0; i < 300; ++i) {
        const Bytes message = random.BytesOf(random.Below(4097));
        const size_t piece = 1 + random.Below(300);
        ASSERT_EQ(Digest(message, piece), test::OsslDigest("SM3", message))
            << "length " << message.size() << ", pieces of " << piece;
    }
}

// Words with every bit set or clear, alone or in runs, take the carries of the additions and the
// rotations through their extremes.
TEST_P(Sm3Implementation, ExtremeWordsMatchOpenSsl) {
    for (uint8_t fill : {0x00, 0xFF, 0x80, 0x01}) {
        for (size_t length : {64u, 119u, 128u, 1000u}) {
            const Bytes message(length, fill);
            EXPECT_EQ(Digest(message), test::OsslDigest("SM3", message))
                << "0x" << std::hex << int{fill} << " x " << std::dec << length;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Each, Sm3Implementation, testing::ValuesIn(sm3::Implementations()),
                         [](const testing::TestParamInfo<sm3::Implementation>& param) {
                             return std::string(param.param.name);
                         });

// The public calls use the fastest loop this CPU can run, the one the tests above check.
TEST(Sm3Dispatch, ChoosesTheFirstUsableImplementation) {
    const auto all = sm3::Implementations();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().usable()) << all.back().name << " must run everywhere";
    const auto first = std::find_if(all.begin(), all.end(),
                                    [](const sm3::Implementation& i) { return i.usable(); });
    ASSERT_NE(first, all.end());
    EXPECT_STREQ(sm3::Chosen().name, first->name);
    EXPECT_EQ(sm3::Chosen().blocks, first->blocks);
}

// ---- Signer identity value Z ----

using Bn = openssl::Bignum;

Bytes Be32(const BIGNUM* bn) {
    Bytes out(32);
    EXPECT_EQ(BN_bn2binpad(bn, out.data(), 32), 32);
    return out;
}

// a || b || xG || yG of OpenSSL's SM2 curve, independent of our own copy.
Bytes CurveParamsFromOpenSsl() {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    Bn p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    EXPECT_EQ(EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr), 1);
    EXPECT_EQ(EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x.get(),
                                              y.get(), nullptr),
              1);
    EC_GROUP_free(group);
    Bytes out;
    for (const BIGNUM* bn : {a.get(), b.get(), x.get(), y.get()}) {
        const Bytes part = Be32(bn);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes SignerZ(std::span<const uint8_t> id, const Bytes& x, const Bytes& y) {
    Bytes z(32, 0);
    EXPECT_EQ(ComputeSignerZ(id, std::span<const uint8_t, 32>(x), std::span<const uint8_t, 32>(y),
                             std::span<uint8_t, 32>(z)),
              kSm3Ok);
    return z;
}

// Z is the SM3 digest of ENTL || ID || a || b || xG || yG || X || Y; the input is built here by
// hand and hashed by OpenSSL. ENTL is 00 80 for a 16-byte ID and 00 08 for a 1-byte one.
TEST(ComputeSignerZ, HashesTheIdentityBlockOfGmt0003) {
    test::Random random(0x2A);
    const Bytes curve = CurveParamsFromOpenSsl();
    struct Case {
        size_t idSize;
        Bytes entl;
    };
    const Case cases[] = {{16, {0x00, 0x80}},
                          {1, {0x00, 0x08}},
                          {0, {0x00, 0x00}},
                          {319, {0x09, 0xF8}},
                          {kSignerIdMaxSize, {0xFF, 0xF8}}};
    for (const auto& c : cases) {
        const Bytes id = random.BytesOf(c.idSize);
        const Bytes x = random.BytesOf(32);
        const Bytes y = random.BytesOf(32);
        Bytes input = c.entl;
        for (const Bytes* part : {&id, &curve, &x, &y}) {
            input.insert(input.end(), part->begin(), part->end());
        }
        EXPECT_EQ(SignerZ(id, x, y), test::OsslDigest("SM3", input)) << "ID of " << c.idSize;
    }
}

TEST(ComputeSignerZ, RefusesIdsWhoseBitLengthDoesNotFitTwoBytes) {
    const Bytes id(kSignerIdMaxSize + 1, 0x31);
    const Bytes x(32, 1), y(32, 2);
    Bytes z(32, 0x77);
    EXPECT_EQ(ComputeSignerZ(id, std::span<const uint8_t, 32>(x), std::span<const uint8_t, 32>(y),
                             std::span<uint8_t, 32>(z)),
              kSm3IdTooLong);
    EXPECT_EQ(z, Bytes(32, 0x77));
}

// OpenSSL signs the message with its own Z (EVP_DigestSign with SM3 and the ID); the signature
// must then verify over e = SM3(Z || M) with our Z.
TEST(ComputeSignerZ, MatchesTheValueOpenSslSignsWith) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(key, nullptr);
    BIGNUM* bx = nullptr;
    BIGNUM* by = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by), 1);
    const Bytes x = Be32(bx), y = Be32(by);
    BN_free(bx);
    BN_free(by);

    const Bytes id = Text("1234567812345678");
    const Bytes message = Text("message digest");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* signCtx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(signCtx, id.data(), static_cast<int>(id.size())), 1);
    EVP_MD_CTX_set_pkey_ctx(md, signCtx);
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key), 1);
    Bytes signature(128);
    size_t signatureSize = signature.size();
    ASSERT_EQ(EVP_DigestSign(md, signature.data(), &signatureSize, message.data(), message.size()),
              1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(signCtx);

    const Bytes e = test::OsslDigest("SM3", test::Concat(SignerZ(id, x, y), message));
    EVP_PKEY_CTX* verifyCtx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(verifyCtx), 1);
    EXPECT_EQ(EVP_PKEY_verify(verifyCtx, signature.data(), signatureSize, e.data(), e.size()), 1);
    EVP_PKEY_CTX_free(verifyCtx);
    EVP_PKEY_free(key);
}

}  // namespace
}  // namespace orv::swcrypto
