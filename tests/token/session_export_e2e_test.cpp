// Session keys wrapped for a public key, raw RSA with the caller's keys and SM2 key agreement on
// a virtual token through the public interface, with OpenSSL on the other side: the wrapped key
// recovered with OpenSSL's private key and the same key behind the handle (its SM4 encryption
// checked by OpenSSL), the raw operations against OpenSSL's PKCS#1 v1.5 and raw RSA, and two
// containers that agree on one key in either role.
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "token/key_token.h"

namespace orv::test {
namespace {

struct SizeCase {
    const char* name;
    unsigned bits;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}
const SizeCase kSizes[] = {{"Rsa1024", 1024}, {"Rsa2048", 2048}};
std::string SizeName(const testing::TestParamInfo<SizeCase>& info) {
    return info.param.name;
}

// One OpenSSL key of each size for the whole program: a 2048-bit key takes a while to make.
EVP_PKEY* PeerRsa(unsigned bits) {
    static Pkey keys[2];
    Pkey& key = keys[bits == 2048 ? 1 : 0];
    if (!key) key = NewRsa(bits);
    return key.get();
}

Bytes RandomBytes(size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

class SessionExportE2e : public KeyToken {
  protected:
    void TearDown() override {
        for (HANDLE h : handles_)
            ORV_CloseHandle(h);
        KeyToken::TearDown();
    }
    HANDLE Keep(HANDLE h) {
        handles_.push_back(h);
        return h;
    }
    // The key behind a handle as OpenSSL sees it: SM2-encrypted for an OpenSSL key and decrypted
    // there.
    Bytes KeyBehind(HANDLE h) {
        Pkey peer = NewSm2();
        ECCPUBLICKEYBLOB blob = Sm2BlobOf(Sm2PublicBytes(peer.get()));
        Bytes card(112);
        ULONG length = 0;
        EXPECT_EQ(ORV_ECCExportSessionKeyEx(h, &blob, card.data(), &length), SAR_OK);
        EXPECT_EQ(length, 112u);
        return OpenSslSm2Decrypt(peer.get(), card);
    }
    // The handle's SM4-ECB encryption of one block beside OpenSSL's with the recovered key.
    void ExpectSm4Key(HANDLE h, const Bytes& key) {
        BLOCKCIPHERPARAM param{};
        ASSERT_EQ(ORV_EncryptInit(h, param), SAR_OK);
        Bytes block = RandomBytes(16);
        Bytes out(16);
        ULONG length = 16;
        ASSERT_EQ(ORV_Encrypt(h, block.data(), 16, out.data(), &length), SAR_OK);
        EXPECT_EQ(out, WrapEcb(SGD_SM4_ECB, key, block));
    }
    HCONTAINER NewContainer(const char* name) {
        HCONTAINER h = nullptr;
        EXPECT_EQ(ORV_CreateContainer(app_, Str(name), &h), SAR_OK);
        containers_.push_back(h);
        return h;
    }
    void CloseContainers() {
        for (HCONTAINER h : containers_)
            ORV_CloseContainer(h);
        containers_.clear();
    }

    std::vector<HANDLE> handles_;
    std::vector<HCONTAINER> containers_;
};

class RsaSessionExportE2e : public SessionExportE2e,
                            public testing::WithParamInterface<SizeCase> {};

TEST_P(RsaSessionExportE2e, OpensslRecoversTheKeyTheHandleEncryptsWith) {
    RSAPUBLICKEYBLOB own{};
    ASSERT_EQ(ORV_GenRSAKeyPair(con_, 1024, &own), SAR_OK);
    EVP_PKEY* peer = PeerRsa(GetParam().bits);
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(peer));
    RSAPUBLICKEYBLOB blob = RsaBlobOf(peer);
    Bytes wrapped(k);
    ULONG length = 0;
    HANDLE h = nullptr;
    ASSERT_EQ(ORV_RSAExportSessionKey(con_, SGD_SM4_ECB, &blob, wrapped.data(), &length, &h),
              SAR_OK);
    Keep(h);
    ASSERT_EQ(length, k);
    const Bytes key = OpenSslRsa(peer, RsaOp::kDecrypt, RSA_PKCS1_PADDING, wrapped);
    ASSERT_EQ(key.size(), 16u);
    ExpectSm4Key(h, key);

    // The extension wraps the same key again, in another block.
    Bytes again(k);
    length = 0;
    ASSERT_EQ(ORV_RSAExportSessionKeyEx(h, &blob, again.data(), &length), SAR_OK);
    EXPECT_EQ(length, k);
    EXPECT_NE(again, wrapped);
    EXPECT_EQ(OpenSslRsa(peer, RsaOp::kDecrypt, RSA_PKCS1_PADDING, again), key);
    // A second key is another key.
    HANDLE other = nullptr;
    ASSERT_EQ(ORV_RSAExportSessionKey(con_, SGD_SM4_ECB, &blob, nullptr, &length, &other), SAR_OK);
    Keep(other);
    EXPECT_EQ(length, k);
    EXPECT_NE(KeyBehind(other), key);
}

TEST_P(RsaSessionExportE2e, RawOperationsMatchOpenssl) {
    EVP_PKEY* peer = PeerRsa(GetParam().bits);
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(peer));
    RSAPUBLICKEYBLOB pub = RsaBlobOf(peer);
    RSAPRIVATEKEYBLOB priv = RsaPrivateBlobOf(peer);
    Bytes out(k);
    for (size_t n : {size_t{1}, size_t{16}, k - 11}) {
        SCOPED_TRACE(n);
        // The token formats and encrypts; OpenSSL decrypts.
        Bytes data = RandomBytes(n);
        ULONG length = static_cast<ULONG>(k);
        ASSERT_EQ(ORV_ExtRSAPubKeyOperation(dev_, &pub, data.data(), static_cast<ULONG>(n),
                                            out.data(), &length),
                  SAR_OK);
        ASSERT_EQ(length, k);
        EXPECT_EQ(OpenSslRsa(peer, RsaOp::kDecrypt, RSA_PKCS1_PADDING, out), data);
        // OpenSSL encrypts; the token decrypts and takes the block apart.
        Bytes cipher = OpenSslRsa(peer, RsaOp::kEncrypt, RSA_PKCS1_PADDING, data);
        length = static_cast<ULONG>(k);
        ASSERT_EQ(ORV_ExtRSAPriKeyOperation(dev_, &priv, cipher.data(), static_cast<ULONG>(k),
                                            out.data(), &length),
                  SAR_OK);
        EXPECT_EQ(Range(out.data(), length), data);
    }
    // A whole block goes through unformatted: OpenSSL's raw public operation.
    Bytes block = RandomBytes(k);
    block[0] = 0;  // below the modulus
    ULONG length = static_cast<ULONG>(k);
    ASSERT_EQ(ORV_ExtRSAPubKeyOperation(dev_, &pub, block.data(), static_cast<ULONG>(k), out.data(),
                                        &length),
              SAR_OK);
    EXPECT_EQ(out, OpenSslRsa(peer, RsaOp::kEncrypt, RSA_NO_PADDING, block));
    // Between the longest data and the block length nothing fits.
    EXPECT_EQ(ORV_ExtRSAPubKeyOperation(dev_, &pub, block.data(), static_cast<ULONG>(k - 10),
                                        out.data(), &length),
              SAR_RSAENCERR);
    // A block that is no type 02 block is refused: the input is a type 01 block under the public
    // key, so the private operation gives back exactly that block. (A random input would give a
    // random block, which passes for type 02 about once in 700 draws.)
    Bytes type01Block(k, 0xFF);
    type01Block[0] = 0x00;
    type01Block[1] = 0x01;
    type01Block[k - 21] = 0x00;
    Bytes type01 = OpenSslRsa(peer, RsaOp::kEncrypt, RSA_NO_PADDING, type01Block);
    length = static_cast<ULONG>(k);
    EXPECT_EQ(ORV_ExtRSAPriKeyOperation(dev_, &priv, type01.data(), static_cast<ULONG>(k),
                                        out.data(), &length),
              SAR_RSADECERR);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaSessionExportE2e, testing::ValuesIn(kSizes), SizeName);

TEST_F(SessionExportE2e, Sm2WrappedKeyOpensslRecoversIsTheHandlesKey) {
    ECCPUBLICKEYBLOB own{};
    ASSERT_EQ(ORV_GenECCKeyPair(con_, SGD_SM2_1, &own), SAR_OK);
    Pkey peer = NewSm2();
    ECCPUBLICKEYBLOB blob = Sm2BlobOf(Sm2PublicBytes(peer.get()));
    CipherBlob cipher(Bytes(112));
    HANDLE h = nullptr;
    ASSERT_EQ(ORV_ECCExportSessionKey(con_, SGD_SM4_ECB, &blob, cipher.get(), &h), SAR_OK);
    Keep(h);
    EXPECT_EQ(cipher.get()->CipherLen, 16u);
    const Bytes key = OpenSslSm2Decrypt(peer.get(), cipher.Card());
    ASSERT_EQ(key.size(), 16u);
    ExpectSm4Key(h, key);
    EXPECT_EQ(KeyBehind(h), key);
    // The container's kind matters, its keys do not.
    HCONTAINER rsa = NewContainer("RSAKEYS");
    RSAPUBLICKEYBLOB rsaBlob{};
    ASSERT_EQ(ORV_GenRSAKeyPair(rsa, 1024, &rsaBlob), SAR_OK);
    HANDLE none = nullptr;
    EXPECT_EQ(ORV_ECCExportSessionKey(rsa, SGD_SM4_ECB, &blob, cipher.get(), &none),
              SAR_INVALIDPARAMERR);
    ULONG length = 0;
    EXPECT_EQ(ORV_RSAExportSessionKey(con_, SGD_SM4_ECB, &rsaBlob, nullptr, &length, &none),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(none, nullptr);
    CloseContainers();
}

// ---- key agreement ---------------------------------------------------------------------------

struct AgreementCase {
    const char* name;
    std::string startId;
    std::string answerId;
};
void PrintTo(const AgreementCase& c, std::ostream* os) {
    *os << c.name;
}
const AgreementCase kAgreements[] = {
    {"DefaultIdentifiers", "1234567812345678", "1234567812345678"},
    {"DifferentLengths", "alice@example.org", "bob"},
    {"LongestIdentifiers", std::string(32, 'A'), std::string(64, 'B')},
};
std::string AgreementName(const testing::TestParamInfo<AgreementCase>& info) {
    return info.param.name;
}

class AgreementE2e : public SessionExportE2e, public testing::WithParamInterface<AgreementCase> {
  protected:
    // One agreement: `starter` begins, `answerer` answers, the starter finishes. Both keys.
    std::pair<Bytes, Bytes> Agree(HCONTAINER starter, const ECCPUBLICKEYBLOB& starterKey,
                                  Bytes starterId, HCONTAINER answerer,
                                  const ECCPUBLICKEYBLOB& answererKey, Bytes answererId,
                                  Bytes claimedStarterId = {}) {
        if (claimedStarterId.empty()) claimedStarterId = starterId;
        ECCPUBLICKEYBLOB starterTemp{};
        HANDLE agreement = nullptr;
        EXPECT_EQ(
            ORV_GenerateAgreementDataWithECC(starter, SGD_SM4_ECB, &starterTemp, starterId.data(),
                                             static_cast<ULONG>(starterId.size()), &agreement),
            SAR_OK);
        Keep(agreement);
        ECCPUBLICKEYBLOB sKey = starterKey;
        ECCPUBLICKEYBLOB aKey = answererKey;
        ECCPUBLICKEYBLOB answererTemp{};
        HANDLE answered = nullptr;
        EXPECT_EQ(ORV_GenerateAgreementDataAndKeyWithECC(
                      answerer, SGD_SM4_ECB, &sKey, &starterTemp, &answererTemp, answererId.data(),
                      static_cast<ULONG>(answererId.size()), claimedStarterId.data(),
                      static_cast<ULONG>(claimedStarterId.size()), &answered),
                  SAR_OK);
        Keep(answered);
        HANDLE started = nullptr;
        EXPECT_EQ(ORV_GenerateKeyWithECC(agreement, &aKey, &answererTemp, answererId.data(),
                                         static_cast<ULONG>(answererId.size()), &started),
                  SAR_OK);
        Keep(started);
        if (started == nullptr || answered == nullptr) return {};
        return {KeyBehind(started), KeyBehind(answered)};
    }
};

TEST_P(AgreementE2e, TwoContainersAgreeOnOneKeyInEitherRole) {
    const Bytes idA = Text(GetParam().startId);
    const Bytes idB = Text(GetParam().answerId);
    HCONTAINER other = NewContainer("PEER");
    ECCPUBLICKEYBLOB keyA{};
    ECCPUBLICKEYBLOB keyB{};
    ASSERT_EQ(ORV_GenECCKeyPair(con_, SGD_SM2_1, &keyA), SAR_OK);
    ASSERT_EQ(ORV_GenECCKeyPair(other, SGD_SM2_1, &keyB), SAR_OK);

    const auto [startedAB, answeredAB] = Agree(con_, keyA, idA, other, keyB, idB);
    ASSERT_EQ(startedAB.size(), 16u);
    EXPECT_EQ(startedAB, answeredAB);
    // The other way round: the answering container starts (the identifiers go with the roles:
    // the starting side keeps at most 32 bytes of its own).
    const auto [startedBA, answeredBA] = Agree(other, keyB, idA, con_, keyA, idB);
    ASSERT_EQ(startedBA.size(), 16u);
    EXPECT_EQ(startedBA, answeredBA);
    // Every agreement has temporary pairs of its own.
    EXPECT_NE(startedAB, startedBA);
    // An answerer told another identity for the starter agrees on another key.
    Bytes wrongId = idA;
    wrongId.back() ^= 0x01;
    const auto [started, answered] = Agree(con_, keyA, idA, other, keyB, idB, wrongId);
    ASSERT_EQ(started.size(), 16u);
    EXPECT_NE(started, answered);
    CloseContainers();
}

INSTANTIATE_TEST_SUITE_P(Identifiers, AgreementE2e, testing::ValuesIn(kAgreements), AgreementName);

}  // namespace
}  // namespace orv::test
