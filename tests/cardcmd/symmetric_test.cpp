// The symmetric chunk loops: 208 input bytes a command, the key (and IV) in every command, CBC
// encryption chaining on the last cipher block received.
#include "cardcmd/symmetric.h"

#include <gtest/gtest.h>

#include "wire.h"

namespace orv::cardcmd::test {
namespace {

// These tests pin down how the ECB, CBC and SM1 functions cut input into card commands, which key,
// IV and selector each command carries, and how the answers are joined in the output. RunLoop
// gives the functions one call shape, so a table row can pick one by its Loop value. Expected
// commands come from EcbCommand and CbcCommand, and the answers are counting bytes, not real
// cipher output. Further suites check input refused before anything is sent, and loops broken off
// by a bad second answer.
const Bytes kKey = Seq(16, 0xA0);
const Bytes kIv = Seq(16, 0xB0);

// Built from a pointer and a length, so kKey must hold at least kSymKeyLength bytes. It is a
// namespace constant and therefore outlives each call that uses it.
SymKey Key() {
    return SymKey(kKey.data(), kSymKeyLength);
}
SymIv Iv() {
    return SymIv(kIv.data(), kSymBlock);
}

// Bit 0x80 of the selector marks CBC, and IsCbcSelector is checked against that bit for each row.
// The identifiers 0x1101, 0x2101 and 0 all give 0x80, the same as 0x0202, so the mapping reports
// no error for them.
TEST(SymSelector, MapsAlgorithmIdentifiersToP2) {
    const struct {
        uint32_t algId;
        uint8_t p2;
    } cases[] = {
        {0x00000201, 0x00}, {0x00000101, 0x01}, {0x00000401, 0x02},
        {0x00000102, 0x81}, {0x00000402, 0x82}, {0x00000202, 0x80},
        {0x00001101, 0x80}, {0x00002101, 0x80}, {0x00000000, 0x80},
    };
    for (const auto& c : cases) {
        // The identifier is printed in hex on failure so that it can be found in the table as
        // written there.
        EXPECT_EQ(SymSelector(c.algId), c.p2) << std::hex << c.algId;
        EXPECT_EQ(IsCbcSelector(c.p2), (c.p2 & 0x80) != 0);
    }
}

// The length byte covers the key and the input, at most 16 + 208 = 224 for a full chunk. The final
// byte asks for as many bytes as were sent in, since the output is as long as the input.
Bytes EcbCommand(uint8_t p1, uint8_t p2, ByteView input) {
    return Cat({Bytes{0x80, 0xF3, p1, p2, static_cast<uint8_t>(16 + input.size())}, kKey, input,
                Bytes{static_cast<uint8_t>(input.size())}});
}

// The IV sits between key and input, so a full chunk has 32 + 208 = 240 data bytes, still within
// the one-byte length.
Bytes CbcCommand(uint8_t p1, uint8_t p2, ByteView iv, ByteView input) {
    return Cat({Bytes{0x80, 0xF1, p1, p2, static_cast<uint8_t>(32 + input.size())}, kKey, iv, input,
                Bytes{static_cast<uint8_t>(input.size())}});
}

enum class Loop { EcbEncrypt, EcbDecrypt, CbcEncrypt, CbcDecrypt, CbcDecryptChained, Sm1Decrypt };

int32_t RunLoop(Loop loop, DeviceHandle dev, ByteView input, std::span<uint8_t> out, size_t* outLen,
                uint8_t p2) {
    switch (loop) {
        case Loop::EcbEncrypt:
            return EcbEncrypt(dev, Key(), input, out, outLen, p2);
        case Loop::EcbDecrypt:
            return EcbDecrypt(dev, Key(), input, out, outLen, p2);
        case Loop::CbcEncrypt:
            return CbcEncrypt(dev, Key(), Iv(), input, out, outLen, p2);
        case Loop::CbcDecrypt:
            return CbcDecrypt(dev, Key(), Iv(), input, out, outLen, p2);
        case Loop::CbcDecryptChained:
            return CbcDecryptChained(dev, Key(), Iv(), input, out, outLen, p2);
        case Loop::Sm1Decrypt:
            return QXEX_SM1Decrypt(dev, Key(), input, out, outLen, p2);
    }
    return -999;
}

// One command of a chunk case: the slice of the input it carries, the IV it must carry (CBC;
// "iv" for the caller's IV, otherwise the last 16 bytes of response number `ivFrom`, or the 16
// input bytes before the slice), and the card's answer.
constexpr int kCallersIv = -1;
constexpr int kInputBefore = -2;
struct Chunk {
    size_t offset;
    size_t length;
    int ivFrom = kCallersIv;
};

struct ChunkCase {
    std::string name;
    Loop loop;
    uint8_t p2;
    size_t inputLength;
    std::vector<Chunk> chunks;
};

std::ostream& operator<<(std::ostream& os, const ChunkCase& c) {
    return os << c.name;
}

class SymmetricChunks : public WireTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(SymmetricChunks, CutsChainsAndConcatenates) {
    const ChunkCase& c = GetParam();
    const Bytes input = Seq(c.inputLength, 0x01);
    const bool cbc = c.loop == Loop::CbcEncrypt || c.loop == Loop::CbcDecrypt ||
                     c.loop == Loop::CbcDecryptChained;
    const uint8_t p1 = (c.loop == Loop::EcbEncrypt || c.loop == Loop::CbcEncrypt) ? 0x00 : 0x01;
    std::vector<Bytes> responses;
    Bytes expected;
    std::vector<Exchange> wire;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        const Chunk& k = c.chunks[i];
        const ByteView piece = ByteView(input).subspan(k.offset, k.length);
        responses.push_back(Seq(k.length, static_cast<uint8_t>(0x40 + 0x10 * i)));
        Bytes iv = kIv;
        if (k.ivFrom >= 0) {
            const Bytes& prev = responses[static_cast<size_t>(k.ivFrom)];
            iv.assign(prev.end() - 16, prev.end());
        } else if (k.ivFrom == kInputBefore) {
            iv.assign(input.begin() + static_cast<std::ptrdiff_t>(k.offset - 16),
                      input.begin() + static_cast<std::ptrdiff_t>(k.offset));
        }
        wire.push_back({cbc ? CbcCommand(p1, c.p2, iv, piece) : EcbCommand(p1, c.p2, piece),
                        responses.back()});
        expected.insert(expected.end(), responses.back().begin(), responses.back().end());
    }
    Script(wire);
    Bytes out(c.inputLength + 4, 0xEE);
    size_t outLen = 9999;
    ASSERT_EQ(RunLoop(c.loop, kDev, input, out, &outLen, c.p2), 0);
    EXPECT_EQ(outLen, c.inputLength);
    EXPECT_EQ(Hex(ByteView(out).first(c.inputLength)), Hex(expected));
    EXPECT_EQ(Hex(ByteView(out).subspan(c.inputLength)), "EE EE EE EE");
    ExpectWire();
}

INSTANTIATE_TEST_SUITE_P(
    Loops, SymmetricChunks,
    ::testing::Values(
        ChunkCase{"EcbEmpty", Loop::EcbEncrypt, 0x02, 0, {}},
        ChunkCase{"EcbOneBlock", Loop::EcbEncrypt, 0x02, 16, {{0, 16}}},
        ChunkCase{"EcbNotWholeBlocks", Loop::EcbEncrypt, 0x01, 20, {{0, 20}}},
        ChunkCase{"EcbExactlyOneChunk", Loop::EcbEncrypt, 0x00, 208, {{0, 208}}},
        ChunkCase{"EcbChunkAndBlock", Loop::EcbEncrypt, 0x02, 224, {{0, 208}, {208, 16}}},
        ChunkCase{"EcbTwoChunks", Loop::EcbEncrypt, 0x02, 416, {{0, 208}, {208, 208}}},
        ChunkCase{"EcbDecryptTwoChunks", Loop::EcbDecrypt, 0x01, 416, {{0, 208}, {208, 208}}},
        ChunkCase{"Sm1DecryptOneChunk", Loop::Sm1Decrypt, 0x01, 32, {{0, 32}}},
        ChunkCase{"CbcEncryptOneChunk", Loop::CbcEncrypt, 0x82, 208, {{0, 208}}},
        // The second command's IV is bytes 192 to 207 of the first response.
        ChunkCase{"CbcEncryptChains", Loop::CbcEncrypt, 0x82, 240, {{0, 208}, {208, 32, 0}}},
        ChunkCase{"CbcEncryptChainsTwice",
                  Loop::CbcEncrypt,
                  0x81,
                  450,
                  {{0, 208}, {208, 208, 0}, {416, 34, 1}}},
        ChunkCase{"CbcDecryptOneBlock", Loop::CbcDecrypt, 0x81, 16, {{0, 16}}},
        // Decryption does not chain: its callers hand it one chunk and carry the IV themselves.
        ChunkCase{"CbcDecryptKeepsTheIv", Loop::CbcDecrypt, 0x80, 224, {{0, 208}, {208, 16}}},
        // The chained decryption takes each further IV from the cipher text it sent last.
        ChunkCase{"CbcDecryptChainedOnTheCipherText",
                  Loop::CbcDecryptChained,
                  0x82,
                  432,
                  {{0, 208}, {208, 208, kInputBefore}, {416, 16, kInputBefore}}}),
    CaseName<ChunkCase>);

// Decrypting in place: the plaintext of the first command overwrites its cipher text, and the
// second command still chains on the cipher block that was sent.
TEST_F(WireTest, ChainedDecryptionInPlaceChainsOnTheCipherTextSent) {
    const Bytes input = Seq(224, 0x01);
    const ByteView first = ByteView(input).first(208);
    const ByteView lastSent = first.last(16);
    Script({{CbcCommand(kSymDecrypt, 0x82, kIv, first), Seq(208, 0x40)},
            {CbcCommand(kSymDecrypt, 0x82, lastSent, ByteView(input).last(16)), Seq(16, 0x90)}});
    Bytes buffer = input;
    size_t outLen = 0;
    ASSERT_EQ(CbcDecryptChained(kDev, Key(), Iv(), buffer, buffer, &outLen, 0x82), 0);
    EXPECT_EQ(outLen, 224u);
    EXPECT_EQ(Hex(buffer), Hex(Cat({Seq(208, 0x40), Seq(16, 0x90)})));
    ExpectWire();
}

struct Refusal {
    std::string name;
    Loop loop;
    size_t inputLength;
    size_t outputCapacity;
};

std::ostream& operator<<(std::ostream& os, const Refusal& c) {
    return os << c.name;
}

class SymmetricRefusal : public WireTest, public ::testing::WithParamInterface<Refusal> {};

// The output length must keep its preset 9999 as well, so a caller cannot mistake a refused call
// for one that produced data.
TEST_P(SymmetricRefusal, SendsNothing) {
    const Refusal& c = GetParam();
    Bytes out(c.outputCapacity);
    size_t outLen = 9999;
    EXPECT_EQ(RunLoop(c.loop, kDev, Seq(c.inputLength), out, &outLen, 0x02), kFailed);
    EXPECT_EQ(outLen, 9999u);
    EXPECT_EQ(Sent(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SymmetricRefusal,
    ::testing::Values(Refusal{"EcbDecrypt17", Loop::EcbDecrypt, 17, 32},
                      Refusal{"CbcDecrypt20", Loop::CbcDecrypt, 20, 32},
                      Refusal{"CbcDecryptChained20", Loop::CbcDecryptChained, 20, 32},
                      Refusal{"Sm1Decrypt8", Loop::Sm1Decrypt, 8, 32},
                      Refusal{"OutputTooSmall", Loop::EcbEncrypt, 32, 31},
                      Refusal{"CbcOutputTooSmall", Loop::CbcEncrypt, 224, 208}),
    CaseName<Refusal>);

// Input and output are both 16 bytes, which would otherwise be accepted, so the null pointer is
// the only reason to refuse.
TEST_F(WireTest, NullOutputLengthIsRefused) {
    Bytes out(16);
    EXPECT_EQ(EcbEncrypt(kDev, Key(), Seq(16), out, nullptr, 0x02), kFailed);
    EXPECT_EQ(Sent(), 0u);
}

// A failed command ends the loop at once; earlier output stays, the length is not reported.
struct ChunkFailure {
    std::string name;
    // A driver reply rather than an Exchange, so that a row can also give a transport result,
    // which is not a card status word.
    orv::test::Reply secondReply;
};

std::ostream& operator<<(std::ostream& os, const ChunkFailure& c) {
    return os << c.name;
}

class SymmetricChunkFailure : public WireTest,
                              public ::testing::WithParamInterface<ChunkFailure> {};

TEST_P(SymmetricChunkFailure, StopsAtTheFailedChunk) {
    // 432 bytes make three chunks: 208, 208 and 16. The second one fails, so the third must
    // neither be sent nor leave anything in the output.
    const Bytes input = Seq(416 + 16);
    Script({{EcbCommand(0x00, 0x02, ByteView(input).first(208)), Seq(208, 0x40)}});
    Card().Expect(EcbCommand(0x00, 0x02, ByteView(input).subspan(208, 208)),
                  GetParam().secondReply);
    Bytes out(input.size() + 8, 0xEE);
    size_t outLen = 9999;
    EXPECT_EQ(EcbEncrypt(kDev, Key(), input, out, &outLen, 0x02), kFailed);
    EXPECT_EQ(outLen, 9999u);
    EXPECT_EQ(Hex(ByteView(out).first(208)), Hex(Seq(208, 0x40)));
    // Starts at 416, behind the second chunk. What bytes 208 to 415 hold after the failure is
    // deliberately not fixed by this test.
    for (size_t i = 416; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xEE) << i;
    ExpectWire();
}

// In the last two rows the card reports success but returns 209 or 207 bytes for the 208 asked,
// and the loop must treat either as a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, SymmetricChunkFailure,
    ::testing::Values(ChunkFailure{"CardRefuses", Answer({}, 0x6A80)},
                      ChunkFailure{"Transport", Answer({}, 0xFF00)},
                      ChunkFailure{"ResponseLongerThanAsked", Answer(Seq(209), 0)},
                      ChunkFailure{"ResponseShorterThanAsked", Answer(Seq(207), 0)}),
    CaseName<ChunkFailure>);

}  // namespace
}  // namespace orv::cardcmd::test
