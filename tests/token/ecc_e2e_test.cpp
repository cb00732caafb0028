// SM2 on a virtual token through the public interface, with OpenSSL on the other side: the
// card's signatures over e verified by OpenSSL and OpenSSL's by the card, encryption one way and
// decryption the other, key pairs that OpenSSL made imported in enveloped key blobs under each
// session-key algorithm, the exported public key, the published examples of GM/T 0003.5 on the
// recommended curve, and what is refused.
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "support/param_print.h"
#include "token/key_token.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

// The signature and encryption examples of GM/T 0003.5 (GB/T 32918.5) on the recommended
// curve: one key pair, the signer's identity and message, and the results with the published k.
const Bytes kExampleD =
    HexBytes("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
const Bytes kExampleXy = HexBytes(
    "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
    "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
const Bytes kExampleId = Text("1234567812345678");
const Bytes kExampleMessage = Text("message digest");
const Bytes kExampleZ =
    HexBytes("B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3");
const Bytes kExampleE =
    HexBytes("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
const Bytes kExampleRs = HexBytes(
    "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"
    "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
const Bytes kExamplePlain = Text("encryption standard");
// C1 | C2 | C3 (the example prints C1 | C3 | C2).
const Bytes kExampleCipher = HexBytes(
    "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
    "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
    "21886CA989CA9C7D58087307CA93092D651EFA"
    "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");

Bytes RandomBytes(size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// e = SM3(Z | M) as a signer computes it before the token signs.
Bytes DigestE(const Bytes& xy, const Bytes& message) {
    return Sm3(Concat(Sm2Z(kExampleId, xy), message));
}

class EccE2e : public KeyToken {
  protected:
    ECCPUBLICKEYBLOB Generate(HCONTAINER h, ULONG algId) {
        ECCPUBLICKEYBLOB blob;
        std::memset(&blob, 0x5A, sizeof blob);
        EXPECT_EQ(ORV_GenECCKeyPair(h, algId, &blob), SAR_OK);
        return blob;
    }
    Bytes SignData(HCONTAINER h, const Bytes& e, ULONG* status) {
        ECCSIGNATUREBLOB sig{};
        *status =
            ORV_ECCSignData(h, const_cast<BYTE*>(e.data()), static_cast<ULONG>(e.size()), &sig);
        return RsOf(sig);
    }
    ULONG Verify(const Bytes& xy, Bytes e, const Bytes& rs, bool ext = false) {
        ECCPUBLICKEYBLOB blob = Sm2BlobOf(xy);
        ECCSIGNATUREBLOB sig = SignatureBlobOf(rs);
        return (ext ? ORV_ExtECCVerify : ORV_ECCVerify)(dev_, &blob, e.data(),
                                                        static_cast<ULONG>(e.size()), &sig);
    }
    Bytes Encrypt(const Bytes& xy, Bytes plain, ULONG* status) {
        ECCPUBLICKEYBLOB blob = Sm2BlobOf(xy);
        CipherBlob cipher;
        *status = ORV_ExtECCEncrypt(dev_, &blob, plain.data(), static_cast<ULONG>(plain.size()),
                                    cipher.get());
        return *status == SAR_OK ? cipher.Card() : Bytes{};
    }
    Bytes Decrypt(const Bytes& d, const Bytes& card, ULONG* status) {
        ECCPRIVATEKEYBLOB blob = Sm2PrivateBlobOf(d);
        CipherBlob cipher(card);
        Bytes plain(card.size());
        ULONG length = static_cast<ULONG>(plain.size());
        *status = ORV_ExtECCDecrypt(dev_, &blob, cipher.get(), plain.data(), &length);
        plain.resize(*status == SAR_OK ? length : 0);
        return plain;
    }
    Bytes ContainerDecrypt(HCONTAINER h, DWORD keySpec, const Bytes& card, ULONG* status) {
        CipherBlob cipher(card);
        Bytes plain(card.size());
        ULONG length = static_cast<ULONG>(plain.size());
        *status = ORV_PrvKeyDecrypt(h, keySpec, cipher.get(), plain.data(), &length);
        plain.resize(*status == SAR_OK ? length : 0);
        return plain;
    }
};

TEST_F(EccE2e, PublishedExampleHoldsForOpenSslAndTheToken) {
    // The example's values as OpenSSL computes them: the key pair, Z and e.
    Pkey pair = Sm2Key(kExampleXy, kExampleD);
    ASSERT_TRUE(pair);
    EXPECT_EQ(Sm2Z(kExampleId, kExampleXy), kExampleZ);
    EXPECT_EQ(DigestE(kExampleXy, kExampleMessage), kExampleE);
    EXPECT_TRUE(OpenSslSm2Verify(pair.get(), kExampleE, kExampleRs));
    EXPECT_EQ(OpenSslSm2Decrypt(pair.get(), kExampleCipher), kExamplePlain);

    // The token verifies the published signature, and no other e.
    EXPECT_EQ(Verify(kExampleXy, kExampleE, kExampleRs), SAR_OK);
    EXPECT_EQ(Verify(kExampleXy, kExampleE, kExampleRs, true), SAR_OK);
    Bytes otherE = kExampleE;
    otherE[31] ^= 0x01;
    EXPECT_EQ(Verify(kExampleXy, otherE, kExampleRs), SAR_FAIL);
    // It decrypts the published ciphertext with the published key.
    ULONG status = 0;
    EXPECT_EQ(Decrypt(kExampleD, kExampleCipher, &status), kExamplePlain);
    EXPECT_EQ(status, SAR_OK);
    // Its own signature with the published key (its k is random) verifies for OpenSSL.
    ECCPRIVATEKEYBLOB priv = Sm2PrivateBlobOf(kExampleD);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(ORV_ExtECCSign(dev_, &priv, const_cast<BYTE*>(kExampleE.data()), 32, &sig), SAR_OK);
    EXPECT_TRUE(OpenSslSm2Verify(pair.get(), kExampleE, RsOf(sig)));
    EXPECT_NE(RsOf(sig), kExampleRs);
}

TEST_F(EccE2e, GeneratedSigningKeySignsWhatOpenSslVerifies) {
    const ECCPUBLICKEYBLOB blob = Generate(con_, SGD_SM2_1);
    EXPECT_EQ(blob.BitLen, 256u);
    for (size_t i = 0; i < 32; ++i) {
        ASSERT_EQ(blob.XCoordinate[i], 0x5A) << i;  // the caller's bytes stay
        ASSERT_EQ(blob.YCoordinate[i], 0x5A) << i;
    }
    const Bytes xy = XyOf(blob);
    Pkey key = Sm2Key(xy);
    ASSERT_TRUE(key) << "not a point of the curve";
    ULONG type = 0;
    EXPECT_EQ(ORV_GetContainerType(con_, &type), SAR_OK);
    EXPECT_EQ(type, CONTAINER_TYPE_SM2);

    Bytes previous;
    for (const char* message : {"first message", "second message", ""}) {
        SCOPED_TRACE(message);
        const Bytes e = DigestE(xy, Text(message));
        ULONG status = 0;
        const Bytes rs = SignData(con_, e, &status);
        ASSERT_EQ(status, SAR_OK);
        EXPECT_TRUE(OpenSslSm2Verify(key.get(), e, rs));
        EXPECT_EQ(Verify(xy, e, rs), SAR_OK);
        Bytes otherRs = rs;
        otherRs[40] ^= 0x04;
        EXPECT_FALSE(OpenSslSm2Verify(key.get(), e, otherRs));
        EXPECT_EQ(Verify(xy, e, otherRs), SAR_FAIL);
        EXPECT_NE(rs, previous);
        previous = rs;
    }

    // The exported key is the generated one, its leading bytes zero, and verifies for OpenSSL.
    ECCPUBLICKEYBLOB exported;
    std::memset(&exported, 0xA5, sizeof exported);
    ASSERT_EQ(ExportPublicKey(con_, TRUE, &exported), SAR_OK);
    const ECCPUBLICKEYBLOB expected = Sm2BlobOf(xy);
    EXPECT_EQ(std::memcmp(&exported, &expected, sizeof expected), 0);
    const Bytes e = DigestE(xy, Text("exported"));
    ULONG status = 0;
    EXPECT_TRUE(OpenSslSm2Verify(Sm2Key(XyOf(exported)).get(), e, SignData(con_, e, &status)));

    // A handle opened later finds the SM2 pair on the card and signs alike.
    HCONTAINER again = nullptr;
    ASSERT_EQ(ORV_OpenContainer(app_, Str("KEYS"), &again), SAR_OK);
    EXPECT_TRUE(OpenSslSm2Verify(key.get(), e, SignData(again, e, &status)));
    EXPECT_EQ(status, SAR_OK);
    EXPECT_EQ(ORV_CloseContainer(again), SAR_OK);
}

TEST_F(EccE2e, VerifiesOpenSslSignatures) {
    Pkey key = NewSm2();
    const Bytes xy = Sm2PublicBytes(key.get());
    const Bytes e = DigestE(xy, Text("signed by OpenSSL"));
    const Bytes rs = OpenSslSm2Sign(key.get(), e);
    ASSERT_EQ(rs.size(), 64u);
    EXPECT_EQ(Verify(xy, e, rs), SAR_OK);
    EXPECT_EQ(Verify(xy, e, rs, true), SAR_OK);
    EXPECT_EQ(Verify(xy, DigestE(xy, Text("another message")), rs), SAR_FAIL);
    Pkey other = NewSm2();
    EXPECT_EQ(Verify(Sm2PublicBytes(other.get()), e, rs), SAR_FAIL);

    // A key that the caller supplies signs for OpenSSL too.
    ECCPRIVATEKEYBLOB priv = Sm2PrivateBlobOf(Sm2PrivateBytes(key.get()));
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(ORV_ExtECCSign(dev_, &priv, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
    EXPECT_TRUE(OpenSslSm2Verify(key.get(), e, RsOf(sig)));
}

// Plaintext lengths from one byte to the most one command carries.
class EccEncryption : public EccE2e, public ::testing::WithParamInterface<size_t> {};

TEST_P(EccEncryption, OpenSslAndTheTokenReadEachOthersCiphertexts) {
    const Bytes plain = RandomBytes(GetParam());
    Pkey key = NewSm2();
    const Bytes xy = Sm2PublicBytes(key.get());
    ULONG status = 0;
    const Bytes card = Encrypt(xy, plain, &status);
    ASSERT_EQ(status, SAR_OK);
    ASSERT_EQ(card.size(), plain.size() + 96);
    EXPECT_EQ(OpenSslSm2Decrypt(key.get(), card), plain);

    const Bytes fromOpenSsl = OpenSslSm2Encrypt(key.get(), plain);
    EXPECT_EQ(Decrypt(Sm2PrivateBytes(key.get()), fromOpenSsl, &status), plain);
    EXPECT_EQ(status, SAR_OK);
    Bytes tampered = fromOpenSsl;
    tampered.back() ^= 0x01;  // C3 no longer matches
    Decrypt(Sm2PrivateBytes(key.get()), tampered, &status);
    EXPECT_EQ(status, SAR_FAIL);

    // The container's own pairs decrypt what OpenSSL encrypted for them.
    const Bytes exchange = XyOf(Generate(con_, SGD_SM2_3));
    const Bytes signing = XyOf(Generate(con_, SGD_SM2_1));
    for (auto [keySpec, pub] : {std::pair{DWORD{1}, exchange}, std::pair{DWORD{2}, signing}}) {
        SCOPED_TRACE(keySpec);
        const Bytes c = OpenSslSm2Encrypt(Sm2Key(pub).get(), plain);
        EXPECT_EQ(ContainerDecrypt(con_, keySpec, c, &status), plain);
        EXPECT_EQ(status, SAR_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, EccEncryption, ::testing::Values(1, 16, 32, 100, 159),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                             return "Bytes" + std::to_string(param.param);
                         });

TEST_F(EccE2e, PlaintextsOneCommandCannotCarryAreRefused) {
    Pkey key = NewSm2();
    ULONG status = 0;
    Encrypt(Sm2PublicBytes(key.get()), RandomBytes(160), &status);
    EXPECT_EQ(status, SAR_INVALIDPARAMERR);
}

// An SM2 key pair that OpenSSL made, delivered in an enveloped key blob: d encrypted under a
// session key, that key SM2-encrypted for the container's signing key.
class EccImport : public EccE2e, public ::testing::WithParamInterface<WrapCase> {
  protected:
    // The blob with room for its session key's ciphertext.
    static Bytes Envelope(ULONG algId, const Bytes& encryptedD, const Bytes& xy,
                          const Bytes& wrappedKey) {
        CipherBlob cipher(wrappedKey);
        const size_t cipherSize = offsetof(ECCCIPHERBLOB, Cipher) + cipher.get()->CipherLen;
        Bytes area(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + cipherSize);
        auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(area.data());
        env->Version = 1;
        env->ulSymmAlgID = algId;
        env->ulBits = 256;
        std::copy(encryptedD.begin(), encryptedD.end(), env->cbEncryptedPriKey + 32);
        env->PubKey = Sm2BlobOf(xy);
        std::memcpy(&env->ECCCipherBlob, cipher.get(), cipherSize);
        return area;
    }
    ULONG Import(Bytes envelope) {
        return ORV_ImportECCKeyPair(con_, reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data()));
    }
};

TEST_P(EccImport, OpenSslKeyPairBecomesTheExchangePair) {
    const WrapCase& wrap = GetParam();
    const Bytes signing = XyOf(Generate(con_, SGD_SM2_1));
    Pkey pair = NewSm2();
    const Bytes xy = Sm2PublicBytes(pair.get());
    const Bytes sessionKey = RandomBytes(wrap.keyLength);
    const Bytes wrappedKey = OpenSslSm2Encrypt(Sm2Key(signing).get(), sessionKey);
    const Bytes encryptedD = WrapEcb(wrap.algId, sessionKey, Sm2PrivateBytes(pair.get()));
    ASSERT_EQ(encryptedD.size(), 32u);
    ASSERT_EQ(Import(Envelope(wrap.algId, encryptedD, xy, wrappedKey)), SAR_OK);

    ECCPUBLICKEYBLOB exchange{};
    ASSERT_EQ(ExportPublicKey(con_, FALSE, &exchange), SAR_OK);
    EXPECT_EQ(XyOf(exchange), xy);
    // The imported private key is the one on the card: it decrypts what OpenSSL encrypted for
    // the pair.
    const Bytes plain = Text("for the imported pair");
    ULONG status = 0;
    EXPECT_EQ(ContainerDecrypt(con_, 1, OpenSslSm2Encrypt(pair.get(), plain), &status), plain);
    EXPECT_EQ(status, SAR_OK);
    // The signing pair is untouched.
    ECCPUBLICKEYBLOB stillSigning{};
    ASSERT_EQ(ExportPublicKey(con_, TRUE, &stillSigning), SAR_OK);
    EXPECT_EQ(XyOf(stillSigning), signing);

    // A session key not wrapped for this container fails at its decryption, before anything
    // is written.
    Pkey other = NewSm2();
    const Bytes foreign = OpenSslSm2Encrypt(other.get(), sessionKey);
    EXPECT_EQ(Import(Envelope(wrap.algId, encryptedD, Sm2PublicBytes(other.get()), foreign)),
              SAR_FAIL);
    ASSERT_EQ(ExportPublicKey(con_, FALSE, &exchange), SAR_OK);
    EXPECT_EQ(XyOf(exchange), xy);
    // A private key that the card refuses (d = 0) is a failure too; the pair is written public
    // part first, so only the public part may have changed by then.
    const Bytes zeroD = WrapEcb(wrap.algId, sessionKey, Bytes(32, 0x00));
    EXPECT_EQ(Import(Envelope(wrap.algId, zeroD, Sm2PublicBytes(other.get()), wrappedKey)),
              SAR_FAIL);
}

INSTANTIATE_TEST_SUITE_P(Wraps, EccImport, ::testing::ValuesIn(kWrapCases),
                         [](const ::testing::TestParamInfo<WrapCase>& param) {
                             return std::string(param.param.name);
                         });

// d G as OpenSSL computes it on the SM2 curve: X | Y.
Bytes Sm2PointOf(const Bytes& d) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* point = EC_POINT_new(group);
    Bn k(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
    Bytes out(65);
    const bool ok = EC_POINT_mul(group, point, k.get(), nullptr, nullptr, nullptr) == 1 &&
                    EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(),
                                       out.size(), nullptr) == out.size();
    EC_POINT_free(point);
    EC_GROUP_free(group);
    return ok ? Bytes(out.begin() + 1, out.end()) : Bytes{};
}

// What the caller left in the two lengths: they only report what was written, so none is
// refused, and the fixed areas (64 and 32 bytes) are filled and never overrun.
struct StaleLengths {
    const char* name;
    ULONG pub;
    ULONG priv;
};
const StaleLengths kStaleLengths[] = {
    {"AreaSizes", 64, 32},
    {"TooShort", 10, 10},
    {"Zero", 0, 0},
    {"AllOnes", 0xFFFFFFFF, 0xFFFFFFFF},
};

class EccTemporaryPair : public EccE2e, public ::testing::WithParamInterface<StaleLengths> {};

TEST_P(EccTemporaryPair, FromTheCardIsAnOpenSslKeyPair) {
    // Guard bytes after each area show a write past it.
    Bytes pubArea(64 + 16, 0xA5);
    Bytes privArea(32 + 16, 0xA5);
    ULONG pubLength = GetParam().pub;
    ULONG privLength = GetParam().priv;
    ASSERT_EQ(ORV_GenExtEccKey(dev_, pubArea.data(), &pubLength, privArea.data(), &privLength),
              SAR_OK);
    EXPECT_EQ(pubLength, 64u);
    EXPECT_EQ(privLength, 32u);
    EXPECT_EQ(Bytes(pubArea.begin() + 64, pubArea.end()), Bytes(16, 0xA5));
    EXPECT_EQ(Bytes(privArea.begin() + 32, privArea.end()), Bytes(16, 0xA5));
    const Bytes xy(pubArea.begin(), pubArea.begin() + 64);
    const Bytes d(privArea.begin(), privArea.begin() + 32);
    EXPECT_EQ(Sm2PointOf(d), xy);

    // OpenSSL builds the pair only when d G is X | Y.
    Pkey pair = Sm2Key(xy, d);
    ASSERT_TRUE(pair);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pair.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
    const Bytes e = DigestE(xy, Text("temporary"));
    EXPECT_EQ(Verify(xy, e, OpenSslSm2Sign(pair.get(), e)), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Lengths, EccTemporaryPair, ::testing::ValuesIn(kStaleLengths),
                         [](const ::testing::TestParamInfo<StaleLengths>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(EccE2e, WithoutTheUserPinTheKeyIsNeitherMadeNorUsedAndNothingIsLost) {
    const Bytes xy = XyOf(Generate(con_, SGD_SM2_1));
    ASSERT_EQ(ORV_ClearSecureState(app_), SAR_OK);
    ULONG retries = 0;
    EXPECT_EQ(ORV_VerifyPIN(app_, USER_TYPE, Str("not the PIN"), &retries), SAR_PIN_INCORRECT);

    const Bytes e = DigestE(xy, Text("refused"));
    ULONG status = 0;
    SignData(con_, e, &status);
    EXPECT_EQ(status, SAR_FAIL);
    ECCPUBLICKEYBLOB replaced{};
    EXPECT_EQ(ORV_GenECCKeyPair(con_, SGD_SM2_1, &replaced), SAR_FAIL);
    ECCPUBLICKEYBLOB exported{};
    ASSERT_EQ(ExportPublicKey(con_, TRUE, &exported), SAR_OK);  // public keys need no PIN
    EXPECT_EQ(XyOf(exported), xy);

    ASSERT_EQ(VerifyUser(), SAR_OK);
    EXPECT_TRUE(OpenSslSm2Verify(Sm2Key(xy).get(), e, SignData(con_, e, &status)));
    EXPECT_EQ(status, SAR_OK);
}

TEST_F(EccE2e, ContainerWithoutSm2KeyFilesRefusesSm2Operations) {
    const Bytes e = Sm3(Text("no key"));
    ULONG status = 0;
    SignData(con_, e, &status);
    EXPECT_EQ(status, SAR_INVALIDPARAMERR);
    Pkey somebody = NewSm2();
    const Bytes cipher = OpenSslSm2Encrypt(somebody.get(), Bytes(16, 0x33));
    ContainerDecrypt(con_, 1, cipher, &status);
    EXPECT_EQ(status, SAR_FAIL);
    // An import needs the signing key's files to unwrap its session key.
    ULONG envelopeStatus = ORV_ImportECCKeyPair(con_, nullptr);
    EXPECT_EQ(envelopeStatus, SAR_INVALIDPARAMERR);
    CipherBlob wrapped(cipher);
    Bytes area(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) + 16);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(area.data());
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->PubKey = Sm2BlobOf(Sm2PublicBytes(somebody.get()));
    std::memcpy(&env->ECCCipherBlob, wrapped.get(), offsetof(ECCCIPHERBLOB, Cipher) + 16);
    EXPECT_EQ(ORV_ImportECCKeyPair(con_, env), SAR_FAIL);
    // An RSA container is no SM2 container.
    RSAPUBLICKEYBLOB rsa{};
    ASSERT_EQ(ORV_GenRSAKeyPair(con_, 1024, &rsa), SAR_OK);
    SignData(con_, e, &status);
    EXPECT_EQ(status, SAR_INVALIDPARAMERR);
    ContainerDecrypt(con_, 2, cipher, &status);
    EXPECT_EQ(status, SAR_FAIL);
}

}  // namespace
}  // namespace orv::test
