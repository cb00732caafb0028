/*
 * Checks the in-place SM4 ECB call against a published example, against OpenSSL and at its edges.
 * The tests hand over a byte buffer, a 16-byte key view and a direction, then compare the buffer,
 * which holds the input before the call and the result after it. Empty or refused input has to
 * leave the bytes as they were.
 */
#include "swcrypto/sm4.h"

#include <gtest/gtest.h>

#include "swcrypto/crypto_test_util.h"

namespace orv::swcrypto {
namespace {

using test::Bytes;
using test::FromHex;

// GB/T 32907-2016, appendix A, example 1: the key doubles as the plaintext.
const Bytes kStandardKey = FromHex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kStandardCipher = FromHex("681EDF34D206965E86B3E94F536E4246");

// The view has a fixed extent and copies nothing: the key must hold exactly 16 bytes and outlive
// the view.
std::span<const uint8_t, 16> Key16(const Bytes& key) {
    return std::span<const uint8_t, 16>(key);
}

TEST(Sm4Ecb, ReproducesTheStandardExampleBothWays) {
    Bytes data = kStandardKey;
    EXPECT_EQ(Sm4Ecb(data, Key16(kStandardKey), kSm4Encrypt), kSm4Ok);
    EXPECT_EQ(data, kStandardCipher);
    EXPECT_EQ(Sm4Ecb(data, Key16(kStandardKey), kSm4Decrypt), kSm4Ok);
    EXPECT_EQ(data, kStandardKey);
}

TEST(Sm4Ecb, EveryDirectionButOneEncrypts) {
    // 0x101 has 1 in its low byte, so a direction cut down to one byte would be read as 1.
    for (int direction : {0, 2, -1, 0x101}) {
        Bytes data = kStandardKey;
        Sm4Ecb(data, Key16(kStandardKey), direction);
        EXPECT_EQ(data, kStandardCipher) << "direction " << direction;
    }
}

TEST(Sm4Ecb, EqualBlocksGiveEqualBlocks) {
    Bytes data = test::Concat(kStandardKey, kStandardKey);
    ASSERT_EQ(Sm4Ecb(data, Key16(kStandardKey), kSm4Encrypt), kSm4Ok);
    EXPECT_EQ(data, test::Concat(kStandardCipher, kStandardCipher));
}

TEST(Sm4Ecb, EmptyDataIsLeftAlone) {
    Bytes area(16, 0x5A);
    EXPECT_EQ(Sm4Ecb(std::span(area).first(0), Key16(kStandardKey), kSm4Encrypt), kSm4Ok);
    EXPECT_EQ(area, Bytes(16, 0x5A));
}

// A partial last block would be processed past the end of the data: it is refused instead and
// no byte, inside or beyond the data, changes.
TEST(Sm4Ecb, RefusesLengthsThatAreNotWholeBlocks) {
    for (size_t length : {1u, 15u, 17u, 31u, 33u}) {
        // The largest length is 33, so even rounding up to 48 stays inside these 64 bytes and a
        // stray write shows as a changed byte.
        Bytes area(64, 0xA5);
        EXPECT_EQ(Sm4Ecb(std::span(area).first(length), Key16(kStandardKey), kSm4Encrypt),
                  kSm4BadLength)
            << length;
        EXPECT_EQ(area, Bytes(64, 0xA5)) << length;
    }
}

TEST(Sm4Ecb, AgreesWithOpenSsl) {
    test::Random random(0x5A4);
    for (int i = 0; i < 2000; ++i) {
        const Bytes key = random.BytesOf(16);
        const Bytes plain = random.BytesOf(16 * (1 + random.Below(4)));
        // Odd rounds decrypt the random bytes directly, since in ECB any whole block is valid
        // ciphertext.
        const bool decrypt = (i & 1) != 0;
        Bytes data = plain;
        ASSERT_EQ(Sm4Ecb(data, Key16(key), decrypt ? kSm4Decrypt : kSm4Encrypt), kSm4Ok);
        ASSERT_EQ(data, test::OsslCipher("SM4-ECB", key, {}, plain, !decrypt))
            << "key " << test::ToHex(key) << " data " << test::ToHex(plain);
    }
}

}  // namespace
}  // namespace orv::swcrypto
