// ORV_ExtRSASignPSS on the wire: the EMSA-PSS block the library lays out goes to the card's
// private operation on the signing key file as RSA signatures send theirs (reversed, 2048 bits
// in two halves), checked byte for byte against OpenSSL's encoding where it is deterministic (no
// salt) and through OpenSSL's PSS check where the salt is random; and what bad arguments and
// failing cards get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/records.h"
#include "tests/token/key_wire.h"
#include "tests/token/pss_openssl.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

// 80 F8 40 on a k-byte block: one command for 128 bytes, two for 256 (the low half first), the
// answer on the last one.
void ExpectPrivateBlock(KeyWire& t, ByteView block, Reply answer) {
    if (block.size() == 128) {
        t.Expect(Command("80 F8 40 00", Rev(block)), std::move(answer));
        return;
    }
    t.Expect(Command("80 F8 40 00", Rev(block.subspan(128))));
    t.Expect(Command("80 F8 40 01", Rev(block.first(128))), std::move(answer));
}

struct PssCase {
    std::string name;
    PssHash hash;
    unsigned bits;
};

std::vector<PssCase> PssCases() {
    std::vector<PssCase> cases;
    for (unsigned bits : {1024u, 2048u})
        for (const PssHash& h : kPssHashes)
            cases.push_back({std::string(h.name) + "Rsa" + std::to_string(bits), h, bits});
    return cases;
}

std::string CaseName(const testing::TestParamInfo<PssCase>& info) {
    return info.param.name;
}

class RsaPssWire : public KeyWire, public testing::WithParamInterface<PssCase> {
  protected:
    HCONTAINER RsaContainer(unsigned bits) {
        return Container("CON", bits == 1024 ? frame::kRsa1024 : frame::kRsa2048);
    }
    ULONG SignPss(HCONTAINER h, const PssHash& hash, size_t salt, Bytes digest, Bytes& sig) {
        sig.assign(256, 0);
        ULONG length = static_cast<ULONG>(sig.size());
        const ULONG status =
            ORV_ExtRSASignPSS(h, hash.id, static_cast<ULONG>(salt), digest.data(),
                              static_cast<ULONG>(digest.size()), sig.data(), &length);
        sig.resize(status == SAR_OK ? length : 0);
        return status;
    }
};

TEST_P(RsaPssWire, UnsaltedBlockIsOpensslsEncodingOnTheSigningKeyFile) {
    const PssCase& c = GetParam();
    EVP_PKEY* key = TestRsaKey(c.bits);
    const Bytes digest = Seq(c.hash.length, 0x21);
    // Without a salt the encoding is fixed: OpenSSL's signature, opened with the public key,
    // is the block the library must send.
    const Bytes expected = PssSign(key, c.hash, 0, digest);
    ASSERT_FALSE(expected.empty());
    const Bytes block = RawRsa(key, expected, false);

    ExpectSelectCon();
    ExpectKeyFile(0x1D);
    ExpectPrivateBlock(*this, block, Answer(Rev(expected)));
    ExpectParent();
    StartTrace();
    Bytes sig;
    ASSERT_EQ(SignPss(RsaContainer(c.bits), c.hash, 0, digest, sig), SAR_OK) << Driver().Verify();
    const std::string traced = StopTrace();
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(Hex(sig), Hex(expected));
    EXPECT_NE(traced.find("ORV_ExtRSASignPSS end ok\n"), std::string::npos) << traced;
}

TEST_P(RsaPssWire, SaltedSignaturesPassOpensslsCheckAndDiffer) {
    const PssCase& c = GetParam();
    EVP_PKEY* key = TestRsaKey(c.bits);
    const size_t k = c.bits / 8;
    const Bytes digest = Seq(c.hash.length, 0x37);
    // A card that signs what it is given: the block, read back from the commands, through
    // OpenSSL's raw private operation.
    Bytes low;
    Driver().SetFallback([&](ByteView cmd) -> Reply {
        if (cmd.size() < 5 || cmd[1] != 0xF8) return Answer({});
        const Bytes half = Rev(cmd.subspan(5, cmd[4]));
        if (k == 256 && cmd[3] == 0x00) {
            low = half;
            return Answer({});
        }
        return Answer(Rev(RawRsa(key, k == 256 ? Join({half, low}) : half, true)));
    });
    for (size_t salt : PssSaltLengths(c.hash, k)) {
        if (salt == 0) continue;  // the test above
        SCOPED_TRACE(salt);
        Bytes first, second;
        ASSERT_EQ(SignPss(RsaContainer(c.bits), c.hash, salt, digest, first), SAR_OK);
        ASSERT_EQ(SignPss(RsaContainer(c.bits), c.hash, salt, digest, second), SAR_OK);
        EXPECT_TRUE(PssVerifies(key, c.hash, salt, digest, first));
        EXPECT_TRUE(PssVerifies(key, c.hash, salt, digest, second));
        EXPECT_NE(first, second);  // a fresh salt each time
    }
}

INSTANTIATE_TEST_SUITE_P(Hashes, RsaPssWire, testing::ValuesIn(PssCases()), CaseName);

TEST_F(RsaPssWire, BadArgumentsAndFailingCardsGetTheirStatus) {
    const PssHash& sha256 = kPssHashes[2];
    EVP_PKEY* key = TestRsaKey(1024);
    Bytes digest = Seq(32, 0x40);
    const Bytes block = RawRsa(key, PssSign(key, sha256, 0, digest), false);
    Bytes sig(256);
    ULONG length = 256;
    auto sign = [&](HCONTAINER h, ULONG hash, ULONG salt, ULONG digestLen) {
        length = 256;
        return ORV_ExtRSASignPSS(h, hash, salt, digest.data(), digestLen, sig.data(), &length);
    };
    auto rsa = [](DirectoryWire& t) { return t.Container("CON", frame::kRsa1024); };
    auto k = [](DirectoryWire& t) -> KeyWire& { return static_cast<KeyWire&>(t); };
    const std::vector<Failure> refusals = {
        {"NullContainer", Nothing, [&](DirectoryWire&) { return sign(nullptr, SGD_SHA256, 0, 32); },
         SAR_INVALIDPARAMERR, "ORV_ExtRSASignPSS end err0"},
        {"NullDigest", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtRSASignPSS(rsa(t), SGD_SHA256, 0, nullptr, 32, sig.data(), &length);
         },
         SAR_INVALIDPARAMERR, "ORV_ExtRSASignPSS end err0"},
        {"NullLength", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtRSASignPSS(rsa(t), SGD_SHA256, 0, digest.data(), 32, sig.data(),
                                      nullptr);
         },
         SAR_INVALIDPARAMERR, "ORV_ExtRSASignPSS end err0"},
        {"Sm3", Nothing, [&](DirectoryWire& t) { return sign(rsa(t), SGD_SM3, 0, 32); },
         SAR_INVALIDPARAMERR, "ORV_ExtRSASignPSS end err0"},
        {"DigestOfAnotherHash", Nothing,
         [&](DirectoryWire& t) { return sign(rsa(t), SGD_SHA256, 0, 20); }, SAR_INVALIDPARAMERR,
         "ORV_ExtRSASignPSS end err0"},
        {"NotIssued", Nothing,
         [&](DirectoryWire&) { return sign(DirectoryWire::Bogus(), SGD_SHA256, 0, 32); },
         SAR_INVALIDHANDLEERR, "ORV_ExtRSASignPSS end err1"},
        {"NoKeyPair", Nothing,
         [&](DirectoryWire& t) { return sign(t.Container(), SGD_SHA256, 0, 32); },
         SAR_KEYNOTFOUNTERR, "ORV_ExtRSASignPSS end err2"},
        {"Sm2Pair", Nothing,
         [&](DirectoryWire& t) { return sign(t.Container("CON", frame::kSm2), SGD_SHA256, 0, 32); },
         SAR_KEYNOTFOUNTERR, "ORV_ExtRSASignPSS end err2"},
        // 128 = 32 + 94 + 2: one byte of salt more does not fit.
        {"SaltTooLong", Nothing, [&](DirectoryWire& t) { return sign(rsa(t), SGD_SHA256, 95, 32); },
         SAR_INVALIDPARAMERR, "ORV_ExtRSASignPSS end err3"},
        {"SaltHuge", Nothing,
         [&](DirectoryWire& t) { return sign(rsa(t), SGD_SHA256, 0xFFFFFFFF, 32); },
         SAR_INVALIDPARAMERR, "ORV_ExtRSASignPSS end err3"},
        {"LengthQuery", Nothing,
         [&](DirectoryWire& t) {
             length = 0;
             const ULONG status = ORV_ExtRSASignPSS(t.Container("CON", frame::kRsa2048), SGD_SHA256,
                                                    32, digest.data(), 32, nullptr, &length);
             EXPECT_EQ(length, 256u);
             return status;
         },
         SAR_OK, "ORV_ExtRSASignPSS end ok"},
        {"AreaTooSmall", Nothing,
         [&](DirectoryWire& t) {
             length = 255;
             const ULONG status = ORV_ExtRSASignPSS(t.Container("CON", frame::kRsa2048), SGD_SHA256,
                                                    32, digest.data(), 32, sig.data(), &length);
             EXPECT_EQ(length, 256u);
             return status;
         },
         SAR_BUFFER_TOO_SMALL, "ORV_ExtRSASignPSS end err30"},
    };
    RunFailures(*this, refusals);
    EXPECT_TRUE(Sent().empty());  // none of these reaches the card

    auto signed1024 = [&](DirectoryWire& t) { return sign(rsa(t), SGD_SHA256, 0, 32); };
    const std::vector<Failure> cards = {
        {"ContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, signed1024,
         SAR_FILEERR, "ORV_ExtRSASignPSS end err4"},
        {"KeyFileMissing",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D, 0x6A82);
             t.ExpectParent();
         },
         signed1024, SAR_RSADECERR, "ORV_ExtRSASignPSS end err6"},
        {"PinNotVerified",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D);
             ExpectPrivateBlock(k(t), block, Answer({}, 0x6982));
             t.ExpectParent();
         },
         signed1024, SAR_RSADECERR, "ORV_ExtRSASignPSS end err6"},
        {"AnswerShort",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D);
             ExpectPrivateBlock(k(t), block, Answer(Seq(127)));
             t.ExpectParent();
         },
         signed1024, SAR_RSADECERR, "ORV_ExtRSASignPSS end err6"},
        {"AnswerLong",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D);
             ExpectPrivateBlock(k(t), block, Answer(Seq(129)));
             t.ExpectParent();
         },
         signed1024, SAR_RSADECERR, "ORV_ExtRSASignPSS end err6"},
    };
    RunFailures(*this, cards);
}

}  // namespace
}  // namespace orv::test
