/*
 * Checks DES encryption and MAC routines that work on hex text, the text conversions beside them,
 * and the wrappers that work on raw bytes. A table first drives the four text routines through one
 * dispatcher and compares return codes, including which check wins when two fail. Published
 * vectors, identities between single and triple DES, and random comparisons with OpenSSL then
 * check the results themselves. In CBC and MAC calls the first 8 input bytes are the initial
 * value, so the OpenSSL side splits them off first. The last group fills buffers with a sentinel
 * to show that refused calls write nothing.
 */
#include "swcrypto/des_hex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/param_print.h"
#include "swcrypto/crypto_test_util.h"

namespace orv::swcrypto {
namespace {

ORV_PRINT_PARAMS_BY_NAME

using test::Bytes;
using test::FromHex;
using test::ToHex;

// Takes a size in bytes but returns hex text of twice that length: Zeros(8) is 16 characters, one
// DES block or one single-length key.
std::string Zeros(size_t bytes) {
    return std::string(2 * bytes, '0');
}

enum class Routine { kTripleCipher, kTripleMac, kSingleCipher, kSingleMac };

// Gives the four routines one signature so that a single table can drive them. The MAC routines
// have no mode, so the argument is dropped for them and their rows pass 0.
uint16_t Call(Routine routine, std::string_view input, std::string_view key, int mode,
              std::string& output) {
    switch (routine) {
        case Routine::kTripleCipher:
            return TripleDesCipherHex(input, key, mode, output);
        case Routine::kTripleMac:
            return TripleDesMacHex(input, key, output);
        case Routine::kSingleCipher:
            return DesCipherHex(input, key, mode, output);
        case Routine::kSingleMac:
            return DesMacHex(input, key, output);
    }
    // Reached only if the value is none of the four enumerators; it gives the function a defined
    // result on that path.
    return 0;
}

struct CodeCase {
    const char* name;
    Routine routine;
    std::string input;
    std::string key;
    int mode;
    uint16_t code;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of the struct's bytes.
void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.name;
}

class HexRoutineCodes : public testing::TestWithParam<CodeCase> {};

TEST_P(HexRoutineCodes, GivesItsCodeAndEmptiesTheOutputOnFailure) {
    const CodeCase& c = GetParam();
    // The output starts non-empty, so a routine that fails without clearing it is caught. After
    // success only the code is compared here; the tests further down check the contents.
    std::string output = "left over";
    EXPECT_EQ(Call(c.routine, c.input, c.key, c.mode, output), c.code);
    if (c.code != kHexOk) {
        EXPECT_EQ(output, "");
    }
}

// The numbers in these names count characters, not bytes. 30 and 34 lie one byte below and above
// the 32 characters of a double-length key.
const std::string k16 = Zeros(8);
const std::string k30 = Zeros(15);
const std::string k32 = Zeros(16);
const std::string k34 = Zeros(17);
// The length is right for a block or a single key, so nothing but the digit check can reject it.
const std::string kNotHex16 = "0123456789ABCDEG";  // 16 characters, the last no digit
// One digit too many for whole pairs. The table expects the triple cipher to accept this text and
// the single cipher to report it as not hex.
const std::string kOdd17 = Zeros(8) + "0";

// Each row names the check it exercises; rows that fail two checks show their order.
INSTANTIATE_TEST_SUITE_P(
    Table, HexRoutineCodes,
    testing::Values(
        CodeCase{"triple_mode2", Routine::kTripleCipher, Zeros(8), k32, 2, kHexBadMode},
        CodeCase{"triple_mode_minus1", Routine::kTripleCipher, Zeros(8), k32, -1, kHexBadMode},
        CodeCase{"triple_mode_before_key", Routine::kTripleCipher, Zeros(8), k30, 2, kHexBadMode},
        CodeCase{"triple_mode_before_hex", Routine::kTripleCipher, kNotHex16, k32, 2, kHexBadMode},
        CodeCase{"triple_key30", Routine::kTripleCipher, Zeros(8), k30, 0, kHexBadKeyLength},
        CodeCase{"triple_key34", Routine::kTripleCipher, Zeros(8), k34, 0, kHexBadKeyLength},
        CodeCase{"triple_key16", Routine::kTripleCipher, Zeros(8), k16, 0, kHexBadKeyLength},
        CodeCase{"triple_key_before_blocks", Routine::kTripleCipher, Zeros(12), k30, 0,
                 kHexBadKeyLength},
        CodeCase{"triple_12_bytes", Routine::kTripleCipher, Zeros(12), k32, 0, kHexNotWholeBlocks},
        CodeCase{"triple_blocks_before_short", Routine::kTripleCipher, Zeros(12), k32, 1,
                 kHexNotWholeBlocks},
        CodeCase{"triple_cbc_8_bytes", Routine::kTripleCipher, Zeros(8), k32, 1, kHexTooShort},
        CodeCase{"triple_cbc_empty", Routine::kTripleCipher, "", k32, 1, kHexTooShort},
        CodeCase{"triple_ecb_empty", Routine::kTripleCipher, "", k32, 0, kHexOk},
        CodeCase{"triple_no_hex_check_input", Routine::kTripleCipher, kNotHex16, k32, 0, kHexOk},
        CodeCase{"triple_no_hex_check_key", Routine::kTripleCipher, Zeros(8), kNotHex16 + kNotHex16,
                 0, kHexOk},
        CodeCase{"triple_odd_text", Routine::kTripleCipher, kOdd17, k32, 0, kHexOk},
        CodeCase{"triple_cbc_16_bytes", Routine::kTripleCipher, Zeros(16), k32, 1, kHexOk},

        CodeCase{"single_hex_before_mode", Routine::kSingleCipher, kNotHex16, k16, 2,
                 kHexNotHexText},
        CodeCase{"single_hex_key_before_length", Routine::kSingleCipher, Zeros(8), "0G", 0,
                 kHexNotHexText},
        CodeCase{"single_odd_text", Routine::kSingleCipher, kOdd17, k16, 0, kHexNotHexText},
        CodeCase{"single_mode2", Routine::kSingleCipher, Zeros(8), k16, 2, kHexBadMode},
        CodeCase{"single_mode_before_key", Routine::kSingleCipher, Zeros(8), k30, 2, kHexBadMode},
        CodeCase{"single_key30", Routine::kSingleCipher, Zeros(8), Zeros(7), 0, kHexBadKeyLength},
        CodeCase{"single_key32", Routine::kSingleCipher, Zeros(8), k32, 0, kHexBadKeyLength},
        CodeCase{"single_12_bytes", Routine::kSingleCipher, Zeros(12), k16, 0, kHexNotWholeBlocks},
        CodeCase{"single_blocks_before_short", Routine::kSingleCipher, Zeros(12), k16, 1,
                 kHexNotWholeBlocks},
        CodeCase{"single_cbc_8_bytes", Routine::kSingleCipher, Zeros(8), k16, 1, kHexTooShort},
        CodeCase{"single_ecb_empty", Routine::kSingleCipher, "", k16, 0, kHexOk},
        CodeCase{"single_cbc_16_bytes", Routine::kSingleCipher, Zeros(16), k16, 1, kHexOk},

        CodeCase{"retail_hex_input", Routine::kTripleMac, kNotHex16 + kNotHex16, k32, 0,
                 kHexNotHexText},
        CodeCase{"retail_hex_before_length", Routine::kTripleMac, Zeros(16), "0G", 0,
                 kHexNotHexText},
        CodeCase{"retail_odd_text", Routine::kTripleMac, Zeros(16) + "0", k32, 0, kHexNotHexText},
        CodeCase{"retail_key30", Routine::kTripleMac, Zeros(16), k30, 0, kHexBadKeyLength},
        CodeCase{"retail_key16", Routine::kTripleMac, Zeros(16), k16, 0, kHexBadKeyLength},
        CodeCase{"retail_12_bytes", Routine::kTripleMac, Zeros(12), k32, 0, kHexNotWholeBlocks},
        CodeCase{"retail_8_bytes", Routine::kTripleMac, Zeros(8), k32, 0, kHexTooShort},
        CodeCase{"retail_empty", Routine::kTripleMac, "", k32, 0, kHexTooShort},
        CodeCase{"retail_16_bytes", Routine::kTripleMac, Zeros(16), k32, 0, kHexOk},

        CodeCase{"cbcmac_hex_input", Routine::kSingleMac, kNotHex16 + kNotHex16, k16, 0,
                 kHexNotHexText},
        CodeCase{"cbcmac_key30", Routine::kSingleMac, Zeros(16), Zeros(7), 0, kHexBadKeyLength},
        CodeCase{"cbcmac_key32", Routine::kSingleMac, Zeros(16), k32, 0, kHexBadKeyLength},
        CodeCase{"cbcmac_12_bytes", Routine::kSingleMac, Zeros(12), k16, 0, kHexNotWholeBlocks},
        CodeCase{"cbcmac_8_bytes", Routine::kSingleMac, Zeros(8), k16, 0, kHexTooShort},
        CodeCase{"cbcmac_16_bytes", Routine::kSingleMac, Zeros(16), k16, 0, kHexOk}),
    [](const testing::TestParamInfo<CodeCase>& row) { return std::string(row.param.name); });

// FIPS 81, appendix B and C: "Now is the time for all " under 0123456789ABCDEF; in CBC mode the
// initial value 1234567890ABCDEF leads the input and is not part of the output.
TEST(DesCipherHex, ReproducesTheFips81Examples) {
    const std::string plain =
        "4E6F772069732074"
        "68652074696D6520"
        "666F7220616C6C20";
    std::string out;
    ASSERT_EQ(DesCipherHex(plain, "0123456789ABCDEF", kDesModeEcb, out), kHexOk);
    EXPECT_EQ(out, "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
    // The input is now four blocks, but the result still has three, because the first block serves
    // as the initial value.
    ASSERT_EQ(DesCipherHex("1234567890ABCDEF" + plain, "0123456789ABCDEF", kDesModeCbc, out),
              kHexOk);
    EXPECT_EQ(out, "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6");
}

// With K1 equal to K2 the decryption in the middle undoes the first encryption, so E(D(E(x))) is
// just E(x) and both routines must agree in either mode.
TEST(TripleDesCipherHex, EqualKeyHalvesGiveSingleDes) {
    const std::string key = "0123456789ABCDEF";
    const std::string input = "1234567890ABCDEF4E6F77206973207468652074696D6520";
    for (int mode : {kDesModeEcb, kDesModeCbc}) {
        std::string triple, single;
        ASSERT_EQ(TripleDesCipherHex(input, key + key, mode, triple), kHexOk);
        ASSERT_EQ(DesCipherHex(input, key, mode, single), kHexOk);
        EXPECT_EQ(triple, single) << "mode " << mode;
    }
    // The same cancelling applies to the MACs: the closing decrypt and encrypt under one key undo
    // each other, which leaves the plain CBC-MAC.
    std::string retail, cbcMac;
    ASSERT_EQ(TripleDesMacHex(input, key + key, retail), kHexOk);
    ASSERT_EQ(DesMacHex(input, key, cbcMac), kHexOk);
    EXPECT_EQ(retail, cbcMac);
}

TEST(TripleDesCipherHex, CbcLeavesTheInitialValueOut) {
    std::string out;
    ASSERT_EQ(TripleDesCipherHex(Zeros(24), Zeros(16), kDesModeCbc, out), kHexOk);
    // 24 input bytes less the 8 of the initial value leave 16, which are 32 hex characters.
    EXPECT_EQ(out.size(), 32u);
}

// Without a hex check a character that is no digit counts as 16: "0G" reads as 0x10.
TEST(TripleDesCipherHex, ReadsNonDigitsAsSixteen) {
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    std::string odd, plain;
    // The two inputs differ only in how the first byte is spelled. Under one key in ECB mode,
    // equal ciphertexts mean that both were read as the same block.
    ASSERT_EQ(TripleDesCipherHex("0G00000000000000", key, kDesModeEcb, odd), kHexOk);
    ASSERT_EQ(TripleDesCipherHex("1000000000000000", key, kDesModeEcb, plain), kHexOk);
    EXPECT_EQ(odd, plain);
}

TEST(HexRoutines, AcceptLowerCaseAndAnswerInUpperCase) {
    const std::string key = "0123456789abcdeffedcba9876543210";
    const std::string input = "abcdef0123456789fedcba9876543210";
    std::string upper = key;
    for (auto& c : upper) {
        // std::toupper is undefined for negative values other than EOF, and plain char may be
        // signed, hence the cast to unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string lowerOut, upperOut;
    ASSERT_EQ(TripleDesMacHex(input, key, lowerOut), kHexOk);
    ASSERT_EQ(TripleDesMacHex(input, upper, upperOut), kHexOk);
    EXPECT_EQ(lowerOut, upperOut);
    // The first 16 characters are the first 8 key bytes, which is the key length the single cipher
    // requires.
    ASSERT_EQ(DesCipherHex(input, key.substr(0, 16), kDesModeEcb, lowerOut), kHexOk);
    ASSERT_EQ(DesCipherHex(input, upper.substr(0, 16), kDesModeEcb, upperOut), kHexOk);
    EXPECT_EQ(lowerOut, upperOut);
    // Comparing the two outputs would not notice lower-case digits appearing in both, so the
    // alphabet is checked separately. One string is enough because they have just been found
    // equal.
    EXPECT_EQ(lowerOut.find_first_not_of("0123456789ABCDEF"), std::string::npos) << lowerOut;
}

// The retail MAC of one block after the initial value: E_K1(D_K2(E_K1(block XOR iv))), by OpenSSL.
TEST(TripleDesMacHex, OneBlockIsEncryptDecryptEncrypt) {
    const Bytes k1 = FromHex("0123456789ABCDEF");
    const Bytes k2 = FromHex("FEDCBA9876543210");
    const Bytes iv = FromHex("1122334455667788");
    Bytes block = FromHex("8000000000000000");
    // This is the CBC step for the first block: the initial value is mixed in before the first
    // encryption.
    for (size_t i = 0; i < 8; ++i) {
        block[i] ^= iv[i];
    }
    Bytes expected = test::OsslDesEcb(k1, block, true);
    expected = test::OsslDesEcb(k2, expected, false);
    expected = test::OsslDesEcb(k1, expected, true);

    std::string out;
    ASSERT_EQ(TripleDesMacHex(ToHex(iv) + "8000000000000000", ToHex(k1) + ToHex(k2), out), kHexOk);
    EXPECT_EQ(out, ToHex(expected));
}

// Chains single DES under k1 over the whole input and applies the triple step to the last block
// alone. The input must hold the initial value and at least one block, 16 bytes, or there is no
// last block to take. For 24 bytes the chain has 16, and its bytes 8 to 15 go through the
// decryption under k2 and the encryption under k1.
Bytes RetailMacByOpenSsl(const Bytes& k1, const Bytes& k2, const Bytes& input) {
    const Bytes iv(input.begin(), input.begin() + 8);
    const Bytes rest(input.begin() + 8, input.end());
    const Bytes chain = test::OsslDesCbc(k1, iv, rest);
    const Bytes last(chain.end() - 8, chain.end());
    return test::OsslDesEcb(k1, test::OsslDesEcb(k2, last, false), true);
}

// The MAC is the last ciphertext block of the CBC chain, with no closing step under a second key.
// It needs 16 input bytes for the same reason as the retail version.
Bytes CbcMacByOpenSsl(const Bytes& k1, const Bytes& input) {
    const Bytes iv(input.begin(), input.begin() + 8);
    const Bytes chain = test::OsslDesCbc(k1, iv, Bytes(input.begin() + 8, input.end()));
    return Bytes(chain.end() - 8, chain.end());
}

TEST(DesHexFamily, AgreesWithOpenSsl) {
    test::Random random(0x3DE5);
    for (int i = 0; i < 1500; ++i) {
        const Bytes k1 = random.BytesOf(8);
        const Bytes k2 = random.BytesOf(8);
        const Bytes key = test::Concat(k1, k2);
        // For Below results from 0 to 4 this is 2 to 6 blocks, 16 to 48 bytes. Two blocks are the
        // least that CBC and the MACs accept, and 48 bytes stay under the 56 that the byte
        // wrappers take.
        const Bytes input = random.BytesOf(8 * (2 + random.Below(5)));
        const Bytes iv(input.begin(), input.begin() + 8);
        const Bytes rest(input.begin() + 8, input.end());
        const std::string inputText = ToHex(input);
        std::string out;
        SCOPED_TRACE("key " + ToHex(key) + " input " + inputText);

        ASSERT_EQ(TripleDesCipherHex(inputText, ToHex(key), kDesModeEcb, out), kHexOk);
        // ECB has no initial value, so the first 8 bytes are encrypted like the others and the
        // whole input is compared; the CBC check below passes them as iv instead.
        ASSERT_EQ(out, ToHex(test::OsslCipher("DES-EDE-ECB", key, {}, input, true)));
        ASSERT_EQ(TripleDesCipherHex(inputText, ToHex(key), kDesModeCbc, out), kHexOk);
        ASSERT_EQ(out, ToHex(test::OsslCipher("DES-EDE-CBC", key, iv, rest, true)));
        ASSERT_EQ(DesCipherHex(inputText, ToHex(k1), kDesModeEcb, out), kHexOk);
        ASSERT_EQ(out, ToHex(test::OsslDesEcb(k1, input, true)));
        ASSERT_EQ(DesCipherHex(inputText, ToHex(k1), kDesModeCbc, out), kHexOk);
        ASSERT_EQ(out, ToHex(test::OsslDesCbc(k1, iv, rest)));
        ASSERT_EQ(TripleDesMacHex(inputText, ToHex(key), out), kHexOk);
        ASSERT_EQ(out, ToHex(RetailMacByOpenSsl(k1, k2, input)));
        ASSERT_EQ(DesMacHex(inputText, ToHex(k1), out), kHexOk);
        ASSERT_EQ(out, ToHex(CbcMacByOpenSsl(k1, input)));

        // From here the byte wrappers get the same data. Their last argument selects the cipher: 0
        // is triple DES with the 16-byte key, 1 is single DES with 8 bytes.
        Bytes encrypted(input.size());
        ASSERT_EQ(DesEncryptBytes(input, encrypted, key, 0), kHexOk);
        ASSERT_EQ(encrypted, test::OsslCipher("DES-EDE-ECB", key, {}, input, true));
        ASSERT_EQ(DesEncryptBytes(input, encrypted, k1, 1), kHexOk);
        ASSERT_EQ(encrypted, test::OsslDesEcb(k1, input, true));
        Bytes mac(8);
        // A span of fixed extent requires a vector of exactly that size, so mac has to be sized to
        // 8 before this conversion.
        ASSERT_EQ(DesMacBytes(input, std::span<uint8_t, 8>(mac), key, 0), kHexOk);
        ASSERT_EQ(mac, RetailMacByOpenSsl(k1, k2, input));
        ASSERT_EQ(DesMacBytes(input, std::span<uint8_t, 8>(mac), k1, 1), kHexOk);
        ASSERT_EQ(mac, CbcMacByOpenSsl(k1, input));
    }
}

struct HexByteCase {
    std::string_view text;
    size_t n;
    // Wider than a byte because non-digits push the result past 255: "GG" is 16 * 16 + 16 = 272.
    unsigned value;
};

// Pairs are numbered from 1, so pair 2 of "ABCD" is 0xCD. Number 0, a pair past the end and a pair
// cut short, such as the second of "ABC", give 0.
TEST(HexByteAt, ReadsPairsAndCountsNonDigitsAsSixteen) {
    const HexByteCase cases[] = {
        {"AB", 1, 0xAB}, {"ab", 1, 0xAB}, {"ABCD", 2, 0xCD}, {"0G", 1, 16},
        {"G0", 1, 256},  {"GG", 1, 272},  {"ABC", 2, 0},     {"AB", 2, 0},
        {"AB", 0, 0},    {"", 1, 0},      {"0f", 1, 0x0F},   {"  ", 1, 272},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexByteAt(c.text, c.n), c.value) << c.text << " " << c.n;
    }
}

TEST(IsHexText, NeedsEvenLengthAndDigitsOnly) {
    EXPECT_TRUE(IsHexText(""));
    EXPECT_TRUE(IsHexText("0123456789abcdefABCDEF"));
    EXPECT_FALSE(IsHexText("ABC"));
    EXPECT_FALSE(IsHexText("0g"));
    EXPECT_FALSE(IsHexText("0 "));
    // The text holds an embedded NUL. The explicit length 4 keeps the view from ending there,
    // where it would see the valid text "00", and the split literal keeps the following 0 out of
    // the octal escape.
    EXPECT_FALSE(
        IsHexText(std::string_view("00\0"
                                   "0",
                                   4)));
}

TEST(BytesToHex, WritesUpperCaseTextAndRefusesWhatDoesNotFit) {
    const Bytes bytes = FromHex("00AB7F");
    // Three bytes need 6 digits and a terminator. The returned count leaves the terminator out.
    char text[7];
    ASSERT_EQ(BytesToHex(bytes, text), 6);
    EXPECT_STREQ(text, "00AB7F");

    // Room for the digits but not for the terminator counts as too small, and nothing is written,
    // not even a part.
    char small[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(BytesToHex(bytes, small), -1);
    EXPECT_EQ(std::string(small, 6), "xxxxxx");

    std::string big(600, 'x');
    // 256 bytes give 512 digits, and with the terminator they fill the 513 characters exactly.
    EXPECT_EQ(BytesToHex(Bytes(256, 0xEE), std::span<char>(big.data(), 513)), 512);
    EXPECT_EQ(big[512], '\0');
    // 257 bytes would need 515 characters and 600 are offered, so this refusal comes from a limit
    // on the input and not from the area.
    EXPECT_EQ(BytesToHex(Bytes(257, 0xEE), std::span<char>(big.data(), 600)), -1);
}

TEST(HexToBytes, ConvertsPairsAndRefusesWhatDoesNotFit) {
    Bytes out(4, 0x99);
    EXPECT_EQ(HexToBytes("0a1B", out), 2);
    EXPECT_EQ(out, FromHex("0A1B9999"));
    // A digit left without a partner is dropped: "ABC" yields the one byte 0xAB.
    EXPECT_EQ(HexToBytes("ABC", out), 1);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(HexToBytes("0G", out), 1);
    EXPECT_EQ(out[0], 0x10);
    Bytes small(1, 0x99);
    EXPECT_EQ(HexToBytes("AABB", small), -1);
    EXPECT_EQ(small, Bytes(1, 0x99));
}

class DesWrappers : public testing::Test {
  protected:
    // The two halves differ, so single and triple DES give different results and a wrapper that
    // picks the wrong one is noticed.
    const Bytes key16_ = FromHex("0123456789ABCDEFFEDCBA9876543210");
    const Bytes sentinel_ = Bytes(64, 0x77);
};

TEST_F(DesWrappers, SingleDesUsesOnlyTheFirstEightKeyBytes) {
    const Bytes input = FromHex("4E6F772069732074");
    Bytes out(8);
    ASSERT_EQ(DesEncryptBytes(input, out, key16_, 1), kHexOk);
    EXPECT_EQ(out, test::OsslDesEcb(Bytes(key16_.begin(), key16_.begin() + 8), input, true));
    Bytes otherTail = key16_;
    // Byte 15 lies in the second half of the key, which single DES must not use.
    otherTail[15] ^= 0xFF;
    Bytes again(8);
    ASSERT_EQ(DesEncryptBytes(input, again, otherTail, 1), kHexOk);
    EXPECT_EQ(again, out);
}

TEST_F(DesWrappers, LowByteZeroMeansTripleDes) {
    const Bytes input(8, 0x42);
    Bytes out(8);
    // 0x100 is nonzero as a whole, but its low byte is 0. The test fixes that the low byte
    // decides, so the result must be triple DES.
    ASSERT_EQ(DesEncryptBytes(input, out, key16_, 0x100), kHexOk);
    EXPECT_EQ(out, test::OsslCipher("DES-EDE-ECB", key16_, {}, input, true));
}

TEST_F(DesWrappers, FlagTwoPicksSingleDesWithASixteenByteKeyAndFails) {
    Bytes out = sentinel_;
    // Flag 1 accepts this same 16-byte key and uses its first half. Flag 2 also takes the
    // single-DES path, but the full key length reaches the check and is refused.
    EXPECT_EQ(DesEncryptBytes(Bytes(8, 1), std::span(out).first(8), key16_, 2), kHexBadKeyLength);
    EXPECT_EQ(out, sentinel_);
}

TEST_F(DesWrappers, AcceptSevenBlocksAndRefuseEight) {
    Bytes out = sentinel_;
    ASSERT_EQ(DesEncryptBytes(Bytes(56, 3), out, key16_, 0), kHexOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 56),
              test::OsslCipher("DES-EDE-ECB", key16_, {}, Bytes(56, 3), true));
    EXPECT_EQ(Bytes(out.begin() + 56, out.end()), Bytes(8, 0x77));

    out = sentinel_;
    // The output area has room for these 64 bytes, so the refusal shows the wrapper's own limit of
    // 56 input bytes.
    EXPECT_EQ(DesEncryptBytes(Bytes(64, 3), out, key16_, 0), kHexNoRoom);
    EXPECT_EQ(out, sentinel_);
    Bytes mac(8, 0x77);
    EXPECT_EQ(DesMacBytes(Bytes(64, 3), std::span<uint8_t, 8>(mac), key16_, 0), kHexNoRoom);
    EXPECT_EQ(mac, Bytes(8, 0x77));
}

// Nothing is written past the output area or read past the key.
TEST_F(DesWrappers, RefuseShortOutputAndKeyAreas) {
    Bytes out = sentinel_;
    EXPECT_EQ(DesEncryptBytes(Bytes(16, 3), std::span(out).first(8), key16_, 0), kHexNoRoom);
    EXPECT_EQ(out, sentinel_);
    // Triple DES needs 16 key bytes and single DES needs 8, so 12 and 7 are both too few for the
    // flag they come with.
    EXPECT_EQ(DesEncryptBytes(Bytes(16, 3), out, std::span(key16_).first(12), 0), kHexNoRoom);
    EXPECT_EQ(DesEncryptBytes(Bytes(16, 3), out, std::span(key16_).first(7), 1), kHexNoRoom);
    EXPECT_EQ(out, sentinel_);
}

TEST_F(DesWrappers, PassOnRejectionsAndLeaveTheOutputAlone) {
    Bytes out = sentinel_;
    EXPECT_EQ(DesEncryptBytes(Bytes(12, 3), out, key16_, 0), kHexNotWholeBlocks);
    EXPECT_EQ(out, sentinel_);
    Bytes mac(8, 0x77);
    // 8 bytes are used up by the initial value and leave no block to authenticate.
    EXPECT_EQ(DesMacBytes(Bytes(8, 3), std::span<uint8_t, 8>(mac), key16_, 0), kHexTooShort);
    EXPECT_EQ(DesMacBytes(Bytes(20, 3), std::span<uint8_t, 8>(mac), key16_, 1), kHexNotWholeBlocks);
    EXPECT_EQ(mac, Bytes(8, 0x77));
    // Empty input is a success in ECB mode and leaves the output untouched.
    EXPECT_EQ(DesEncryptBytes({}, out, key16_, 0), kHexOk);
    EXPECT_EQ(out, sentinel_);
}

}  // namespace
}  // namespace orv::swcrypto
