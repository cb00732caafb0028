// SymUnwrap on the wire: DES and triple DES decrypted on the host (checked against OpenSSL's
// encryption), every other algorithm one 16-byte block per card command, and the lengths and keys
// it refuses before anything is decrypted or sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/token/key_wire.h"
#include "token/unwrap.h"

namespace orv::test {
namespace {

// Three table-driven suites and one single test call token::SymUnwrap and compare its return
// value, its output bytes and the reported length. Host cases build their ciphertext with OpenSSL
// and then require that no command was sent, while card cases queue the expected commands and
// answers before the call and verify them afterwards. Output buffers and lengths are mostly preset
// to marker values, so a stray write, or a missing one, shows up in the comparison.
ORV_PRINT_PARAMS_BY_NAME

using UnwrapWire = KeyWire;

frame::DeviceHandle Device() {
    return kWireHandle;
}

struct HostCase {
    const char* name;
    uint32_t algId;
    size_t keyLength;
    size_t inputLength;
};
// Longer keys are cut, not refused: DES with 16 key bytes must match a reference made from the
// first 8. Triple DES takes 16 bytes as two keys and 24 or more as three.
const HostCase kHost[] = {
    {"DesOneBlock", SGD_DES_ECB, 8, 8},
    {"DesLongerKeyUsesItsFirst8", SGD_DES_ECB, 16, 32},
    {"TwoKeyTripleDesThreeBlocks", SGD_3DES_ECB, 16, 24},
    {"ThreeKeyTripleDes", SGD_3DES_ECB, 24, 40},
    {"ThreeKeyTripleDesLongerKeyUsesItsFirst24", SGD_3DES_ECB, 32, 16},
    {"Empty", SGD_3DES_ECB, 16, 0},
};

// The reference: OpenSSL encrypts what SymUnwrap must give back.
Bytes Reference(const HostCase& c, ByteView key, ByteView plain) {
    if (c.algId == SGD_DES_ECB) return DesEncrypt(key.first(8), plain);
    // Only a key of exactly 16 bytes selects two-key triple DES; the 24 and 32 byte cases fall
    // through to the three-key cipher below.
    if (c.keyLength == 16) return EcbEncrypt(EVP_des_ede_ecb(), key, plain);
    return EcbEncrypt(EVP_des_ede3_ecb(), key.first(24), plain);
}

class HostUnwrap : public KeyWire, public testing::WithParamInterface<HostCase> {};

TEST_P(HostUnwrap, DecryptsWhatOpensslEncryptedAndSendsNothing) {
    const HostCase& c = GetParam();
    const Bytes key = Seq(c.keyLength, 0x13);
    const Bytes plain = Seq(c.inputLength, 0x80);
    const Bytes cipher = Reference(c, key, plain);
    // The 8 spare bytes reveal a write past the input's length. For the empty case, length must
    // still change from 99 to 0.
    Bytes out(c.inputLength + 8, 0xEE);
    size_t length = 99;
    ASSERT_EQ(token::SymUnwrap(Device(), c.algId, key, cipher, out, &length), 0);
    EXPECT_EQ(length, c.inputLength);
    EXPECT_EQ(Hex(ByteView(out).first(length)), Hex(plain));
    // Nothing is written beyond the input's length; no padding is removed.
    EXPECT_EQ(Hex(ByteView(out).subspan(length)), Hex(Bytes(8, 0xEE)));
    EXPECT_TRUE(Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Ciphers, HostUnwrap, testing::ValuesIn(kHost), ParamName<HostCase>);

struct CardCase {
    const char* name;
    uint32_t algId;
    const char* p2;
    size_t blocks;
};
// The p2 column is the last header byte expected for the algorithm. An unlisted id such as 0x999
// is not refused but goes out with the same 00 as SSF33.
const CardCase kCard[] = {
    {"Sm4TwoBlocks", SGD_SM4_ECB, "02", 2},
    {"Sm1", SGD_SM1_ECB, "01", 1},
    {"Ssf33", SGD_SSF33_ECB, "00", 1},
    {"UnknownIsSsf33", 0x00000999, "00", 3},
};

class CardUnwrap : public KeyWire, public testing::WithParamInterface<CardCase> {};

TEST_P(CardUnwrap, SendsEachBlockByItselfWithTheFirst16KeyBytes) {
    const CardCase& c = GetParam();
    const Bytes key = Seq(24, 0x51);  // only the first 16 bytes reach the card
    const Bytes input = Seq(16 * c.blocks, 0x20);
    Bytes expected;
    for (size_t b = 0; b < c.blocks; ++b) {
        // Each block gets its own answer, starting at 0xA0, 0xB0 and 0xC0 for three blocks, so
        // blocks stored in the wrong order or place would fail the comparison.
        const Bytes plain = Seq(16, static_cast<uint8_t>(0xA0 + 16 * b));
        // The command data is 32 bytes, the 16 key bytes followed by one input block, and 16 bytes
        // are asked for in return.
        Expect(Command(std::string("80 F3 01 ") + c.p2,
                       Join({ByteView(key).first(16), ByteView(input).subspan(16 * b, 16)}), 0x10),
               Answer(plain));
        expected.insert(expected.end(), plain.begin(), plain.end());
    }
    Bytes out(input.size());
    size_t length = 0;
    ASSERT_EQ(token::SymUnwrap(Device(), c.algId, key, input, out, &length), 0)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(length, input.size());
    EXPECT_EQ(Hex(out), Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, CardUnwrap, testing::ValuesIn(kCard), ParamName<CardCase>);

struct RefusalCase {
    const char* name;
    uint32_t algId;
    size_t keyLength;
    size_t inputLength;
    size_t outputLength;
};
// Each row breaks one rule and keeps the rest valid. For example, 24 input bytes would be three
// DES blocks but are one and a half 16-byte card blocks, and a 20-byte triple DES key is refused,
// not cut to 16.
const RefusalCase kRefusals[] = {
    {"TripleDesTwentyBytes", SGD_3DES_ECB, 16, 20, 20},
    {"DesKeyOf7", SGD_DES_ECB, 7, 8, 8},
    {"TripleDesKeyOf20", SGD_3DES_ECB, 20, 8, 8},
    {"CardNotWholeBlocks", SGD_SM4_ECB, 16, 24, 24},
    {"CardKeyOf15", SGD_SM4_ECB, 15, 16, 16},
    {"KeyAbove64", SGD_SM4_ECB, 65, 16, 16},
    {"OutputSmallerThanInput", SGD_3DES_ECB, 16, 16, 8},
};

class UnwrapRefusal : public KeyWire, public testing::WithParamInterface<RefusalCase> {};

TEST_P(UnwrapRefusal, FailsBeforeDecryptingOrSending) {
    const RefusalCase& c = GetParam();
    const Bytes key = Seq(c.keyLength, 0x01);
    const Bytes input = Seq(c.inputLength, 0x02);
    Bytes out(c.outputLength, 0xEE);
    size_t length = 77;
    EXPECT_EQ(token::SymUnwrap(Device(), c.algId, key, input, out, &length), -1);
    // A refusal must leave the caller's length and buffer as they were, so both markers have to
    // survive.
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(Hex(out), Hex(Bytes(c.outputLength, 0xEE)));
    EXPECT_TRUE(Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, UnwrapRefusal, testing::ValuesIn(kRefusals),
                         ParamName<RefusalCase>);

// The input is three blocks and the second one fails, so no third command is expected. An answer
// one byte short or long counts as a failure just like an error status. The first block's
// plaintext stays in the output although length is left at 5, so a caller can't take an untouched
// buffer as given after -1.
TEST_F(UnwrapWire, ACardBlockThatFailsEndsTheUnwrapAndKeepsWhatCameBefore) {
    const Bytes key = Seq(16, 0x51);
    const Bytes input = Seq(48, 0x20);
    const std::vector<std::pair<const char*, Reply>> answers = {
        {"Refused", Answer({}, 0x6A80)},
        {"Short", Answer(Seq(15))},
        {"Long", Answer(Seq(17))},
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        Expect(Command("80 F3 01 02", Join({key, ByteView(input).first(16)}), 0x10),
               Answer(Seq(16, 0x90)));
        Expect(Command("80 F3 01 02", Join({key, ByteView(input).subspan(16, 16)}), 0x10), answer);
        Bytes out(48, 0xEE);
        size_t length = 5;
        EXPECT_EQ(token::SymUnwrap(Device(), SGD_SM4_ECB, key, input, out, &length), -1);
        EXPECT_EQ(Driver().Verify(), "");
        EXPECT_EQ(length, 5u);
        EXPECT_EQ(Hex(ByteView(out).first(16)), Hex(Seq(16, 0x90)));
    }
}

}  // namespace
}  // namespace orv::test
