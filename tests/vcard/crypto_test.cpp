// The card's own cryptography against published vectors and against the host-side computation.
#include <gtest/gtest.h>

#include "vcard/card_fixture.h"
#include "vcard/crypto.h"

namespace orv::vcard::test {
namespace {

std::string H(const std::optional<SecureBytes>& b) {
    return b ? ToHex(*b) : std::string("(none)");
}

TEST(CardCrypto, DesFamilyMatchesPublishedVectors) {
    // The classic single-DES example (J. Orlin Grabbe, "The DES Algorithm Illustrated").
    EXPECT_EQ(H(crypto::DesEncrypt(Hex("133457799BBCDFF1"), Hex("0123456789ABCDEF"))),
              "85E813540F0AB405");
    // Two-key triple DES with K1 = K2 is single DES.
    EXPECT_EQ(
        H(crypto::TdesEncrypt(Hex("133457799BBCDFF1133457799BBCDFF1"), Hex("0123456789ABCDEF"))),
        "85E813540F0AB405");
    // ISO/IEC 9797-1, annex B: MAC algorithm 3 of "Now is the time for all ".
    const std::string text = "Now is the time for all ";
    EXPECT_EQ(H(crypto::RetailMac(Hex("0123456789ABCDEFFEDCBA9876543210"), Bytes(8, 0),
                                  Bytes(text.begin(), text.end()))),
              "A1C72E74EA3FA9B6");
    const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
    const Bytes block = Hex("0011223344556677 8899AABBCCDDEEFF");
    auto encrypted = crypto::TdesEncrypt(key, block);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(ToHex(*encrypted), ToHex(TdesEcb(key, block)));
    EXPECT_EQ(H(crypto::TdesDecrypt(key, *encrypted)), ToHex(block));
}

TEST(CardCrypto, Sm4AndSha256MatchPublishedVectors) {
    // GB/T 32907-2016, example 1.
    const Bytes k = Hex("0123456789ABCDEFFEDCBA9876543210");
    EXPECT_EQ(H(crypto::Sm4Encrypt(k, k)), "681EDF34D206965E86B3E94F536E4246");
    EXPECT_EQ(H(crypto::Sm4Decrypt(k, Hex("681EDF34D206965E86B3E94F536E4246"))), ToHex(k));
    // FIPS 180-2, SHA-256("abc").
    EXPECT_EQ(ToHex(crypto::Sha256(Bytes{'a', 'b', 'c'})),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(CardCrypto, WrongLengthsAreRefused) {
    EXPECT_FALSE(crypto::DesEncrypt(Bytes(7, 0), Bytes(8, 0)));
    EXPECT_FALSE(crypto::DesEncrypt(Bytes(8, 0), Bytes(9, 0)));
    EXPECT_FALSE(crypto::Sm4Encrypt(Bytes(15, 0), Bytes(16, 0)));
    EXPECT_FALSE(crypto::Sm4Decrypt(Bytes(16, 0), Bytes(17, 0)));
    EXPECT_FALSE(crypto::RetailMac(Bytes(16, 0), Bytes(8, 0), Bytes(12, 0)));
    EXPECT_FALSE(crypto::RetailMac(Bytes(16, 0), Bytes(7, 0), Bytes(8, 0)));
    EXPECT_FALSE(crypto::Equal(Bytes(2, 0), Bytes(3, 0)));
}

}  // namespace
}  // namespace orv::vcard::test
