/*
 * Checks a SHA-256 routine that reads its message from a buffer and writes the digest over the
 * first 32 bytes of it. The tests therefore keep the message or rebuild it when they need an
 * expected value. They cover published examples, repeated calls, the bytes behind the digest,
 * buffers that are too small, and the lengths a one-byte count can express.
 */
#include "swcrypto/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "swcrypto/crypto_test_util.h"

namespace orv::swcrypto {
namespace {

using test::Bytes;
using test::FromHex;

// Digests the message the way the PIN code does: copied into a zero-filled 64-byte area.
Bytes DigestInArea(std::string_view message) {
    // The message must fit in 64 bytes, since the copy below does not check; the longest one used
    // here has 56.
    Bytes area(64, 0);
    std::memcpy(area.data(), message.data(), message.size());
    EXPECT_EQ(Sha256Digest(area, static_cast<uint8_t>(message.size())), kSha256Ok);
    return Bytes(area.begin(), area.begin() + 32);
}

struct Sha256Vector {
    std::string_view message;
    std::string_view digest;
};

// FIPS 180-4 examples (NIST CSRC example values): one block, two blocks, the empty message.
TEST(Sha256Digest, ReproducesThePublishedExamples) {
    const Sha256Vector vectors[] = {
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(DigestInArea(v.message), FromHex(v.digest)) << v.message;
    }
}

TEST(Sha256Digest, NoStateCarriesOverBetweenCalls) {
    EXPECT_EQ(DigestInArea("abc"), DigestInArea("abc"));
}

TEST(Sha256Digest, OnlyTheFirst32BytesChange) {
    Bytes area(64, 0x33);
    ASSERT_EQ(Sha256Digest(area, 64), kSha256Ok);
    // The expected value is computed from a fresh copy, because the start of area no longer holds
    // the message.
    EXPECT_EQ(Bytes(area.begin(), area.begin() + 32), test::OsslDigest("SHA256", Bytes(64, 0x33)));
    EXPECT_EQ(Bytes(area.begin() + 32, area.end()), Bytes(32, 0x33));
}

// The digest is written over the first 32 bytes, and the message is read from the same area.
TEST(Sha256Digest, RefusesAreasThatCannotHoldDigestOrMessage) {
    // The 3-byte message would fit, but 31 bytes cannot take the digest.
    Bytes small(31, 0x11);
    EXPECT_EQ(Sha256Digest(small, 3), kSha256BadBuffer);
    EXPECT_EQ(small, Bytes(31, 0x11));
    Bytes shortMessage(40, 0x22);
    EXPECT_EQ(Sha256Digest(shortMessage, 41), kSha256BadBuffer);
    EXPECT_EQ(shortMessage, Bytes(40, 0x22));
}

TEST(Sha256Digest, AgreesWithOpenSslForEveryLength) {
    test::Random random(0x256);
    for (int round = 0; round < 8; ++round) {
        // The counter is a size_t because a uint8_t would wrap from 255 to 0 and the loop would
        // not end.
        for (size_t length = 0; length <= 255; ++length) {
            const Bytes message = random.BytesOf(length);
            Bytes area = message;
            // At least 32 bytes for the digest, even for shorter messages, plus a random surplus
            // that must not affect the result.
            area.resize(std::max<size_t>(length, 32) + random.Below(8), 0);
            ASSERT_EQ(Sha256Digest(area, static_cast<uint8_t>(length)), kSha256Ok);
            ASSERT_EQ(Bytes(area.begin(), area.begin() + 32), test::OsslDigest("SHA256", message))
                << "length " << length;
        }
    }
}

}  // namespace
}  // namespace orv::swcrypto
