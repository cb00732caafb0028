// Output areas one byte short, on a virtual token: each call that is told the size of its area
// refuses one a byte too small with SAR_BUFFER_TOO_SMALL and the length it needs, and writes
// neither into the area nor past it; told exactly that length, it fills the area and no more. A
// size check that is one byte off either way fails a row: it refuses the exact area, or takes the
// short one and overwrites the guard byte after it.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/param_print.h"
#include "token/key_token.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

constexpr BYTE kFill = 0xA5;

// One call with its output area, repeatable, and the check of what it wrote.
struct Prepared {
    std::function<ULONG(BYTE* area, ULONG* length)> call;
    std::function<void(const Bytes& written)> check;
};

class ShortArea;

struct ShortAreaRow {
    const char* name;
    size_t needed;  // known without the library: from the data or the algorithm
    Prepared (*prepare)(ShortArea& t);
};

class ShortArea : public KeyToken, public testing::WithParamInterface<ShortAreaRow> {
  public:
    DEVHANDLE Dev() const { return dev_; }
    HCONTAINER Con() const { return con_; }
    HANDLE Keep(HANDLE h) {
        handles_.push_back(h);
        return h;
    }

  protected:
    void TearDown() override {
        for (HANDLE h : handles_)
            ORV_CloseHandle(h);
        KeyToken::TearDown();
    }
    std::vector<HANDLE> handles_;
};

// Twenty bytes of data, so that every row that decrypts needs 20.
const Bytes kTwenty = Text("twenty bytes of data");

Prepared ExtRsaPrivate(ShortArea& t) {
    Pkey key = NewRsa(1024);
    auto blob = std::make_shared<RSAPRIVATEKEYBLOB>(RsaPrivateBlobOf(key.get()));
    auto cipher =
        std::make_shared<Bytes>(OpenSslRsa(key.get(), RsaOp::kEncrypt, RSA_PKCS1_PADDING, kTwenty));
    EXPECT_EQ(cipher->size(), 128u);
    DEVHANDLE dev = t.Dev();
    return {[=](BYTE* area, ULONG* length) {
                return ORV_ExtRSAPriKeyOperation(dev, blob.get(), cipher->data(),
                                                 static_cast<ULONG>(cipher->size()), area, length);
            },
            [](const Bytes& written) { EXPECT_EQ(written, kTwenty); }};
}

Prepared ContainerSm2Decrypt(ShortArea& t) {
    ECCPUBLICKEYBLOB pub{};
    EXPECT_EQ(ORV_GenECCKeyPair(t.Con(), SGD_SM2_1, &pub), SAR_OK);
    auto cipher = std::make_shared<CipherBlob>(OpenSslSm2Encrypt(Sm2Key(XyOf(pub)).get(), kTwenty));
    HCONTAINER con = t.Con();
    return {[=](BYTE* area, ULONG* length) {
                return ORV_PrvKeyDecrypt(con, 2, cipher->get(), area, length);  // signing pair
            },
            [](const Bytes& written) { EXPECT_EQ(written, kTwenty); }};
}

// Five bytes held back by an update, then the final block: them and eleven 0B.
Prepared PaddedEncryptFinal(ShortArea& t) {
    const Bytes key = HexBytes("0123456789ABCDEFFEDCBA9876543210");
    HANDLE h = nullptr;
    EXPECT_EQ(ORV_SetSymmKey(t.Dev(), const_cast<BYTE*>(key.data()), SGD_SM4_ECB, &h), SAR_OK);
    t.Keep(h);
    BLOCKCIPHERPARAM param{};
    param.PaddingType = 1;
    EXPECT_EQ(ORV_EncryptInit(h, param), SAR_OK);
    Bytes five = Text("abcde");
    Bytes none(16);
    ULONG n = static_cast<ULONG>(none.size());
    EXPECT_EQ(ORV_EncryptUpdate(h, five.data(), 5, none.data(), &n), SAR_OK);
    EXPECT_EQ(n, 0u);
    Bytes block = five;
    block.resize(16, 0x0B);
    const Bytes expected = Sm4EncryptBlock(key, block);
    return {[=](BYTE* area, ULONG* length) { return ORV_EncryptFinal(h, area, length); },
            [=](const Bytes& written) { EXPECT_EQ(written, expected); }};
}

// SHA-1 of "abc", the published example.
Prepared Sha1DigestFinal(ShortArea& t) {
    HANDLE h = nullptr;
    EXPECT_EQ(ORV_DigestInit(t.Dev(), SGD_SHA1, nullptr, nullptr, 0, &h), SAR_OK);
    t.Keep(h);
    Bytes abc = Text("abc");
    EXPECT_EQ(ORV_DigestUpdate(h, abc.data(), 3), SAR_OK);
    return {[=](BYTE* area, ULONG* length) { return ORV_DigestFinal(h, area, length); },
            [](const Bytes& written) {
                EXPECT_EQ(written, HexBytes("A9993E364706816ABA3E25717850C26C9CD0D89D"));
            }};
}

// GET CHALLENGE for 8 bytes: they and 90 00.
Prepared RawGetChallenge(ShortArea& t) {
    DEVHANDLE dev = t.Dev();
    return {[=](BYTE* area, ULONG* length) {
                BYTE command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
                return ORV_Transmit(dev, command, sizeof command, area, length);
            },
            [](const Bytes& written) {
                EXPECT_EQ(Bytes(written.end() - 2, written.end()), HexBytes("9000"));
            }};
}

TEST_P(ShortArea, OneByteShortIsRefusedAndTheExactAreaFilled) {
    const ShortAreaRow& row = GetParam();
    const Prepared p = row.prepare(*this);
    ASSERT_FALSE(HasFailure());
    const size_t needed = row.needed;

    // needed - 1 bytes of area, then the guard byte.
    std::vector<BYTE> area(needed, kFill);
    ULONG length = static_cast<ULONG>(needed - 1);
    EXPECT_EQ(p.call(area.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(area, std::vector<BYTE>(needed, kFill));

    std::vector<BYTE> exact(needed + 1, kFill);
    length = static_cast<ULONG>(needed);
    ASSERT_EQ(p.call(exact.data(), &length), SAR_OK);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(exact[needed], kFill);
    p.check(Bytes(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(needed)));
}

INSTANTIATE_TEST_SUITE_P(Calls, ShortArea,
                         testing::Values(ShortAreaRow{"ExtRSAPriKeyOperation", 20, ExtRsaPrivate},
                                         ShortAreaRow{"PrvKeyDecrypt", 20, ContainerSm2Decrypt},
                                         ShortAreaRow{"EncryptFinalPadded", 16, PaddedEncryptFinal},
                                         ShortAreaRow{"DigestFinalSha1", 20, Sha1DigestFinal},
                                         ShortAreaRow{"Transmit", 10, RawGetChallenge}),
                         [](const testing::TestParamInfo<ShortAreaRow>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace orv::test
