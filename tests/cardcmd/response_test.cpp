// What the builders do with the card's answers: status words passed up, transport failures,
// 61 xx chains served by the exchange, responses longer than asked refused before any copy, and
// secrets kept out of the trace.
#include <gtest/gtest.h>

#include "cardcmd/access.h"
#include "cardcmd/asymmetric.h"
#include "cardcmd/digest.h"
#include "cardcmd/filesystem.h"
#include "cardcmd/symmetric.h"
#include "frame/trace.h"
#include "support/trace_capture.h"
#include "wire.h"

namespace orv::cardcmd::test {
namespace {

TEST_F(WireTest, CardRefusalGivesZeroAndTheStatusWord) {
    Script({{FromHex("00A4040006 616263 000000"), {}, 0x6A82}});
    EXPECT_EQ(SelectByName(kDev, AsBytes("abc")), (Response{0, 0x6A82}));
    ExpectWire();
}

// A response the builder does not pass on is taken and dropped, up to the area the exchange is
// given; a card that announces more than that area holds fails the command.
TEST_F(WireTest, DiscardedResponseIsAccepted) {
    Script({{FromHex("00A4040006 A00000003001"), Seq(40)},
            {FromHex("80D01A1B00"), Seq(260)},
            {FromHex("80D01A1B00"), Seq(200), 0x6164}});
    EXPECT_EQ(SelectByName(kDev, FromHex("A00000003001")), (Response{40, 0x9000}));
    EXPECT_EQ(RsaGenerateKeyPair(kDev, 0x1A, 0x1B).result, 260);
    EXPECT_EQ(RsaGenerateKeyPair(kDev, 0x1A, 0x1B), Response::Failed(kTransportFailure));
    ExpectWire();
}

TEST_F(WireTest, PinRetryStatusIsPassedUp) {
    Script({{Cat({FromHex("0020000110"), Seq(16)}), {}, 0x63C2}});
    EXPECT_EQ(VerifyPin(kDev, kUserPin, Seq(16)), (Response{0, 0x63C2}));
}

TEST_F(WireTest, TransportFailureBringsNoStatusWord) {
    Card().Expect(FromHex("0084000008"), Answer({}, 0xFF01));
    Bytes challenge(8, 0xEE);
    EXPECT_EQ(GetChallenge(kDev, 0x08, challenge), Response::Failed(kTransportFailure));
    EXPECT_EQ(Hex(challenge), Hex(Bytes(8, 0xEE)));
}

// Z comes back announced with 61 20: the exchange fetches it and the builder hands it on.
TEST_F(WireTest, HashIdentityThroughGetResponse) {
    const Bytes xy = Seq(64, 0x30);
    Script({{Cat({FromHex("8048000750"), Seq(16), xy}), {}, 0x6120},
            {FromHex("00C0000020"), Seq(32, 0xD0)}});
    Bytes z(32);
    EXPECT_EQ(HashIdentity(kDev, Seq(16), std::span<const uint8_t, 64>(xy.data(), 64), z),
              (Response{32, 0x9000}));
    EXPECT_EQ(Hex(z), Hex(Seq(32, 0xD0)));
    ExpectWire();
}

TEST_F(WireTest, AgreedKeyThroughGetResponse) {
    const Bytes pub = Seq(64);
    const Bytes half = Seq(32);
    const Bytes ids = Seq(4);
    Card().ExpectPrefix(FromHex("80420C0D00"), Answer({}, 0x6110));
    Script({{FromHex("00C0000010"), Seq(16, 0x99)}});
    Bytes key(16);
    const EccAgreementInput in{kAgreementResponder,
                               ids,
                               ids,
                               std::span<const uint8_t, 64>(pub.data(), 64),
                               std::span<const uint8_t, 64>(pub.data(), 64),
                               std::span<const uint8_t, 32>(half.data(), 32),
                               std::span<const uint8_t, 32>(half.data(), 32)};
    EXPECT_EQ(EccKeyAgreement(kDev, in, key).result, 16);
    EXPECT_EQ(Hex(key), Hex(Seq(16, 0x99)));
    ExpectWire();
}

// The second half of a 2048-bit operation is never sent when the first is refused.
TEST_F(WireTest, RsaBlockStopsAfterRefusedFirstHalf) {
    const Bytes block = Seq(256);
    Card().ExpectPrefix(FromHex("80F8400080"), Answer({}, 0x6982));
    Bytes out(256, 0xEE);
    EXPECT_EQ(RsaPrivateKeyBlock(kDev, 0x40, block, out), (Response{0, 0x6982}));
    EXPECT_EQ(Sent(), 1u);
    EXPECT_EQ(Hex(out), Hex(Bytes(256, 0xEE)));
}

TEST_F(WireTest, RsaModulusStopsAfterRefusedLowHalf) {
    Card().ExpectPrefix(FromHex("80D2200280"), Answer({}, 0x6A80));
    EXPECT_EQ(RsaWriteModulus(kDev, 0x20, Seq(256)), (Response{0, 0x6A80}));
    EXPECT_EQ(Sent(), 1u);
}

TEST_F(WireTest, RsaBlockSecondHalfTransportFailure) {
    Card().ExpectPrefix(FromHex("80F6000080"), Answer({}, 0));
    Card().ExpectPrefix(FromHex("80F6000180"), Answer({}, 0xFFFF));
    Bytes out(256);
    EXPECT_EQ(RsaPublicKeyBlock(kDev, Seq(256), out), Response::Failed(kTransportFailure))
        << "a failed operation brings no status word";
    ExpectWire();
}

// A card that answers with more than the command asked for: nothing reaches the caller's area
// and the builder fails as on a transport failure.
struct Oversized {
    std::string name;
    Bytes command;  // prefix of the command the builder sends
    size_t responseLength;
    size_t area;
    std::function<Response(DeviceHandle, std::span<uint8_t>)> call;
};

std::ostream& operator<<(std::ostream& os, const Oversized& c) {
    return os << c.name;
}

class OversizedResponse : public WireTest, public ::testing::WithParamInterface<Oversized> {};

TEST_P(OversizedResponse, IsRefusedBeforeAnyCopy) {
    const Oversized& c = GetParam();
    Card().ExpectPrefix(c.command, Answer(Seq(c.responseLength, 1), 0));
    Bytes area(c.area + 16, 0xEE);
    EXPECT_EQ(c.call(kDev, std::span<uint8_t>(area).first(c.area)),
              Response::Failed(kTransportFailure));
    EXPECT_EQ(Hex(area), Hex(Bytes(area.size(), 0xEE)));
    ExpectWire();
}

// Stands at namespace scope because the lambda that uses it has no captures. The anonymous
// namespace keeps it separate from a constant of the same name in another test source.
const Bytes kXY = Seq(64, 0x30);

INSTANTIATE_TEST_SUITE_P(
    Builders, OversizedResponse,
    ::testing::Values(
        Oversized{
            "ReadBinary", FromHex("00B0000002"), 3, 2,
            [](DeviceHandle d, std::span<uint8_t> o) { return ReadBinary(d, 0x00, 0, 2, o); }},
        Oversized{"GetChallenge", FromHex("0084000008"), 9, 8,
                  [](DeviceHandle d, std::span<uint8_t> o) { return GetChallenge(d, 8, o); }},
        Oversized{"GetPinInfo", FromHex("80301F0102"), 3, 2,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return GetPinInfo(d, 0x1F, kUserPin, 2, o);
                  }},
        Oversized{"GetCardInfo", FromHex("BFC800000F"), 16, 15,
                  [](DeviceHandle d, std::span<uint8_t> o) { return GetCardInfo(d, o); }},
        Oversized{"GetCardSerial", FromHex("80FB000106"), 7, 6,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return Response{GetCardSerial(d, o), 0};
                  }},
        Oversized{
            "ListDirectoryBeyondArea", FromHex("80A5000000"), 20, 16,
            [](DeviceHandle d, std::span<uint8_t> o) { return ListDirectory(d, 0, 0, 0, o); }},
        Oversized{"GetFileInfoBeyondArea", FromHex("80A60100"), 85, 84,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return GetFileInfo(d, kInfoByFid, 0, FidBytes(0xEF01), 0x54, o);
                  }},
        // A component longer than its Le, even though the area would hold it.
        Oversized{"RsaComponentBeyondLe", FromHex("80D8200104"), 5, 256,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return RsaReadKeyComponent(d, 0x20, kRsaExponent, 4, o);
                  }},
        Oversized{"RsaModulusBeyond256", FromHex("80D8000200"), 257, 300,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return RsaReadKeyComponent(d, 0x00, kRsaModulus, 0, o);
                  }},
        Oversized{"RsaOperationBeyondArea", FromHex("80F8400080"), 129, 128,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return RsaPrivateKeyBlock(d, 0x40, Seq(128), o);
                  }},
        Oversized{"EccPublicKeyBeyondLe", FromHex("8034200040"), 65, 128,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return EccReadKey(d, 0x20, 0x00, 0x40, o);
                  }},
        Oversized{"EccPrivateKeyBeyondLe", FromHex("8034000120"), 33, 64,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return EccReadKey(d, 0x00, 0x01, 0x20, o);
                  }},
        Oversized{"EccEncryptBeyondLe", FromHex("8038000010"), 113, 200,
                  [](DeviceHandle d, std::span<uint8_t> o) { return EccEncrypt(d, Seq(16), o); }},
        Oversized{
            "EccDecryptBeyondLe", FromHex("803A400070"), 17, 64,
            [](DeviceHandle d, std::span<uint8_t> o) { return EccDecrypt(d, 0x40, Seq(112), o); }},
        Oversized{
            "EccSignBeyondLe", FromHex("803C400020"), 65, 128,
            [](DeviceHandle d, std::span<uint8_t> o) { return EccSign(d, 0x40, Seq(32), o); }},
        Oversized{"AgreedKeyBeyondArea", FromHex("80420C0D00"), 17, 16,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      const Bytes pub = Seq(64);
                      const Bytes ids = Seq(4);
                      const EccAgreementInput in{kAgreementInitiator,
                                                 ids,
                                                 ids,
                                                 std::span<const uint8_t, 64>(pub.data(), 64),
                                                 std::span<const uint8_t, 64>(pub.data(), 64),
                                                 std::span<const uint8_t, 32>(pub.data(), 32),
                                                 std::span<const uint8_t, 32>(pub.data() + 32, 32)};
                      return EccKeyAgreement(d, in, o);
                  }},
        Oversized{"HashIdentityBeyondArea", FromHex("8048000750"), 33, 32,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return HashIdentity(d, Seq(16), std::span<const uint8_t, 64>(kXY.data(), 64),
                                          o);
                  }},
        Oversized{"HashFinalBeyondLe", FromHex("8048000220"), 33, 64,
                  [](DeviceHandle d, std::span<uint8_t> o) { return HashFinal(d, o); }},
        Oversized{"SymCipherEcbBeyondLe", FromHex("80F3000220"), 17, 64,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return SymCipherEcb(d, kSymEncrypt, 0x02, SymKey(kXY.data(), 16), Seq(16), o);
                  }},
        Oversized{"SymCipherCbcBeyondLe", FromHex("80F1018230"), 209, 260,
                  [](DeviceHandle d, std::span<uint8_t> o) {
                      return SymCipherCbc(d, kSymDecrypt, 0x82, SymKey(kXY.data(), 16),
                                          SymIv(kXY.data() + 16, 16), Seq(16), o);
                  }}),
    CaseName<Oversized>);

// An area smaller than Le is the caller's mistake: refused before anything is sent.
TEST_F(WireTest, AreaSmallerThanLeIsRefusedUnsent) {
    Bytes small(7);
    EXPECT_EQ(GetChallenge(kDev, 8, small).result, kBadArgument);
    EXPECT_EQ(ReadBinary(kDev, 0, 0, 8, small).result, kBadArgument);
    EXPECT_EQ(EccReadKey(kDev, 0x20, 0x00, 0x40, small).result, kBadArgument);
    EXPECT_EQ(RsaReadKeyComponent(kDev, 0x20, kRsaModulus, 0x00, small).result, kBadArgument);
    EXPECT_EQ(HashFinal(kDev, small).result, kBadArgument);
    EXPECT_EQ(GetCardSerial(kDev, std::span<uint8_t>(small).first(5)), kTransportFailure);
    const Bytes key(16, 0x11);
    EXPECT_EQ(SymCipherEcb(kDev, kSymDecrypt, 0x02, SymKey(key.data(), 16), Seq(8), small).result,
              kBadArgument);
    // A caller's own exchange area must hold a whole transmission.
    Bytes area(kResponseArea - 1);
    EXPECT_EQ(SendBytes(kDev, FromHex("0084000008"), false, area, small, 7).result, kBadArgument);
    EXPECT_EQ(Sent(), 0u);
}

// With recording on, the responses that carry keys or plaintext are traced by length only.
TEST_F(WireTest, SecretResponsesStayOutOfTheTrace) {
    orv::test::TraceCapture capture;
    ASSERT_TRUE(trace::Enabled());

    const Bytes privateKey =
        FromHex("C0FFEE1122334455 66778899AABBCCDD C0FFEE1122334455 66778899AABBCCDD");
    const Bytes plain = FromHex("DEADBEEF01020304 0506070809101112");
    const Bytes publicKey = Seq(64, 0x30);
    Script({{FromHex("8034000120"), privateKey},
            {Cat({FromHex("803A000070"), Seq(112), FromHex("10")}), plain},
            {FromHex("8034200040"), publicKey}});
    const Bytes key(16, 0x11);
    const Bytes cipherText = Seq(32, 0x70);
    Card().Expect(Cat({FromHex("80F3010230"), key, cipherText, FromHex("20")}),
                  Answer(Cat({plain, plain}), 0));
    Bytes area(64);
    EXPECT_EQ(EccReadKey(kDev, 0x00, 0x01, 0x20, area).result, 32);
    EXPECT_EQ(EccDecrypt(kDev, 0x00, Seq(112), area).result, 16);
    EXPECT_EQ(EccReadKey(kDev, 0x20, 0x00, 0x40, area).result, 64);
    size_t n = 0;
    EXPECT_EQ(EcbDecrypt(kDev, SymKey(key.data(), 16), cipherText, area, &n, 0x02), 0);
    EXPECT_EQ(n, 32u);

    const std::string log = capture.Stop();
    EXPECT_EQ(log.find("C0 FF EE"), std::string::npos) << log;
    EXPECT_EQ(log.find("DE AD BE EF"), std::string::npos) << log;
    EXPECT_NE(log.find("30 31 32 33 34 35"), std::string::npos)
        << "public data are traced: " << log;
}

}  // namespace
}  // namespace orv::cardcmd::test
