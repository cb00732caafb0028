/*
 * Checks two DES implementations against each other, against published vectors and against
 * OpenSSL. BitDesEncrypt reads one block and writes another, while DesEncryptBlock and
 * DesDecryptBlock replace a block in place, so the tests copy the plaintext before they call the
 * latter. Further tests chain the block routines into triple DES, flip the parity bits of the key
 * and let input and output overlap.
 */
#include "swcrypto/des.h"

#include <gtest/gtest.h>

#include <string_view>

#include "swcrypto/crypto_test_util.h"

namespace orv::swcrypto {
namespace {

using test::Bytes;
using test::FromHex;

// Addresses one 8-byte block inside the buffer, which must hold at least 8 * (block + 1) bytes:
// block 0 is bytes 0 to 7, block 1 is bytes 8 to 15.
DesBlockView View(const Bytes& bytes, size_t block = 0) {
    return DesBlockView(bytes.data() + 8 * block, 8);
}

struct DesVector {
    // Only labels failure messages; the other three fields are hex text that the test converts.
    std::string_view source;
    std::string_view key;
    std::string_view plain;
    std::string_view cipher;
};

// Known answers: the worked example of the DES literature, the ECB example of FIPS 81 (appendix B,
// "Now is the time for all "), and entries of the variable-plaintext and variable-key tables of
// NIST SP 800-17.
const DesVector kVectors[] = {
    {"worked example", "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"FIPS 81 ECB", "0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"FIPS 81 ECB", "0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},
    {"FIPS 81 ECB", "0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},
    {"SP 800-17 variable plaintext", "0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"SP 800-17 variable plaintext", "0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"SP 800-17 variable key", "8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"SP 800-17 variable key", "4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
};

TEST(Des, BothCoresReproduceTheKnownAnswers) {
    for (const auto& v : kVectors) {
        const Bytes key = FromHex(v.key);
        const Bytes plain = FromHex(v.plain);
        const Bytes cipher = FromHex(v.cipher);

        Bytes out(8, 0);
        BitDesEncrypt(View(plain), View(key), DesBlockSpan(out.data(), 8));
        EXPECT_EQ(out, cipher) << v.source << " BitDesEncrypt";

        Bytes block = plain;
        DesEncryptBlock(DesBlockSpan(block.data(), 8), View(key));
        EXPECT_EQ(block, cipher) << v.source << " DesEncryptBlock";
        // Works on the ciphertext the previous call left in block, so a correct decryption must
        // bring back the plaintext.
        DesDecryptBlock(DesBlockSpan(block.data(), 8), View(key));
        EXPECT_EQ(block, plain) << v.source << " DesDecryptBlock";
    }
}

// NIST SP 800-67, the TDEA example ("The quick brown fox jump"), composed from the single-DES
// block routines as E_K3(D_K2(E_K1(x))).
TEST(Des, BlockRoutinesComposeToThePublishedTdeaExample) {
    const Bytes k1 = FromHex("0123456789ABCDEF");
    const Bytes k2 = FromHex("23456789ABCDEF01");
    const Bytes k3 = FromHex("456789ABCDEF0123");
    Bytes data = FromHex("5468652071756663 6B2062726F776E20 666F78206A756D70");
    // The blocks are independent, as in ECB mode: nothing is carried from one round to the next.
    for (size_t i = 0; i < 3; ++i) {
        DesBlockSpan block(data.data() + 8 * i, 8);
        DesEncryptBlock(block, View(k1));
        DesDecryptBlock(block, View(k2));
        DesEncryptBlock(block, View(k3));
    }
    EXPECT_EQ(data, FromHex("A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900"));
}

TEST(Des, ParityBitsOfTheKeyAreIgnored) {
    const Bytes key = FromHex("133457799BBCDFF1");
    Bytes flipped = key;
    for (auto& b : flipped) {
        // The lowest bit of a DES key byte is its parity bit, so 0x13 becomes 0x12 while the 56
        // effective key bits stay the same.
        b ^= 1;
    }
    const Bytes plain = FromHex("0123456789ABCDEF");
    Bytes a(8), b(8);
    BitDesEncrypt(View(plain), View(key), DesBlockSpan(a.data(), 8));
    BitDesEncrypt(View(plain), View(flipped), DesBlockSpan(b.data(), 8));
    EXPECT_EQ(a, b);
}

TEST(Des, InputAndOutputMayShareTheArea) {
    Bytes block = FromHex("0123456789ABCDEF");
    const Bytes key = FromHex("133457799BBCDFF1");
    // Source and destination are the same 8 bytes. Writing output before the input has been fully
    // read would spoil the result, which must equal the first known answer above.
    BitDesEncrypt(View(block), View(key), DesBlockSpan(block.data(), 8));
    EXPECT_EQ(block, FromHex("85E813540F0AB405"));
}

TEST(Des, AgreesWithOpenSsl) {
    test::Random random(0xDE5);
    for (int i = 0; i < 3000; ++i) {
        // Random bytes seldom have correct DES parity, so agreement here also depends on both
        // sides accepting such keys.
        const Bytes key = random.BytesOf(8);
        const Bytes plain = random.BytesOf(8);
        const Bytes expected = test::OsslDesEcb(key, plain, true);

        Bytes out(8);
        BitDesEncrypt(View(plain), View(key), DesBlockSpan(out.data(), 8));
        ASSERT_EQ(out, expected) << test::ToHex(key) << " " << test::ToHex(plain);

        Bytes block = plain;
        DesEncryptBlock(DesBlockSpan(block.data(), 8), View(key));
        ASSERT_EQ(block, expected);

        // Decrypting random data checks the reversed key order on its own.
        block = plain;
        DesDecryptBlock(DesBlockSpan(block.data(), 8), View(key));
        ASSERT_EQ(block, test::OsslDesEcb(key, plain, false));
    }
}

}  // namespace
}  // namespace orv::swcrypto
