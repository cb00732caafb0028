// ORV_ExtRSASignPSS on a virtual token: signatures of the card's own signing key, for every hash
// and salt length, that OpenSSL's PSS check accepts with the exported public key; and what a
// token without the user PIN or without an RSA key answers.
#include <openssl/rand.h>

#include <string>

#include "token/key_token.h"
#include "token/pss_openssl.h"

namespace orv::test {
namespace {

class RsaPssE2e : public KeyToken {
  protected:
    // A signature, its length asked first as an application does.
    ULONG SignPss(const PssHash& h, size_t salt, const Bytes& digest, Bytes& sig) {
        ULONG length = 0;
        Bytes in = digest;
        ULONG status = ORV_ExtRSASignPSS(con_, h.id, static_cast<ULONG>(salt), in.data(),
                                         static_cast<ULONG>(in.size()), nullptr, &length);
        if (status != SAR_OK) return status;
        sig.assign(length, 0);
        status = ORV_ExtRSASignPSS(con_, h.id, static_cast<ULONG>(salt), in.data(),
                                   static_cast<ULONG>(in.size()), sig.data(), &length);
        sig.resize(length);
        return status;
    }
};

class RsaPssSize : public RsaPssE2e, public ::testing::WithParamInterface<ULONG> {};

TEST_P(RsaPssSize, EveryHashAndSaltLengthPassesOpensslsCheck) {
    RSAPUBLICKEYBLOB blob{};
    ASSERT_EQ(ORV_GenRSAKeyPair(con_, GetParam(), &blob), SAR_OK);
    Pkey key = RsaFromBlob(blob);
    ASSERT_TRUE(key);
    const size_t k = GetParam() / 8;
    for (const PssHash& h : kPssHashes) {
        Bytes digest(h.length);
        RAND_bytes(digest.data(), static_cast<int>(digest.size()));
        for (size_t salt : PssSaltLengths(h, k)) {
            SCOPED_TRACE(std::string(h.name) + " salt " + std::to_string(salt));
            Bytes sig;
            ASSERT_EQ(SignPss(h, salt, digest, sig), SAR_OK);
            ASSERT_EQ(sig.size(), k);
            EXPECT_TRUE(PssVerifies(key.get(), h, salt, digest, sig));
            // The salt is what was asked for: a check expecting another length fails.
            EXPECT_FALSE(PssVerifies(key.get(), h, salt + 1, digest, sig));
        }
        Bytes sig;
        EXPECT_EQ(SignPss(h, k - h.length - 1, digest, sig), SAR_INVALIDPARAMERR) << h.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaPssSize, ::testing::Values(1024u, 2048u),
                         [](const ::testing::TestParamInfo<ULONG>& p) {
                             return "Rsa" + std::to_string(p.param);
                         });

TEST_F(RsaPssE2e, NeedsTheUserPinAndAnRsaSigningKey) {
    const PssHash& sha256 = kPssHashes[2];
    const Bytes digest(32, 0x5C);
    Bytes sig;
    EXPECT_EQ(SignPss(sha256, 32, digest, sig), SAR_KEYNOTFOUNTERR);
    RSAPUBLICKEYBLOB blob{};
    ASSERT_EQ(ORV_GenRSAKeyPair(con_, 1024, &blob), SAR_OK);
    ASSERT_EQ(ORV_ClearSecureState(app_), SAR_OK);
    EXPECT_EQ(SignPss(sha256, 32, digest, sig), SAR_RSADECERR);
    ASSERT_EQ(VerifyUser(), SAR_OK);
    ASSERT_EQ(SignPss(sha256, 32, digest, sig), SAR_OK);
    EXPECT_TRUE(PssVerifies(RsaFromBlob(blob).get(), sha256, 32, digest, sig));
}

}  // namespace
}  // namespace orv::test
