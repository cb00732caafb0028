// The host cryptography while an application has made an ENGINE the default for everything, as
// the openssl command does with -engine pkcs11: key types and digests looked up the legacy way
// then go to that engine, and building an RSA key from its numbers fails. The module must check
// signatures and digest all the same.
#define OPENSSL_SUPPRESS_DEPRECATED  // the ENGINE calls that set up the condition
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "pkcs11/host_crypto.h"
#include "pkcs11/openssl_side.h"

namespace orv::p11 {
namespace {

// Hands out OpenSSL's own RSA and EC key methods, as an engine that claims those key types.
int PkeyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
    static const int kNids[] = {EVP_PKEY_RSA, EVP_PKEY_EC};
    if (method == nullptr) {
        *nids = kNids;
        return 2;
    }
    *method = const_cast<EVP_PKEY_METHOD*>(EVP_PKEY_meth_find(nid));
    return *method != nullptr;
}

// An engine made the default for every method while the test runs, taken back after it.
class EngineDefault {
  public:
    EngineDefault() : e_(ENGINE_new()) {
        ENGINE_set_id(e_, "orv-test-default");
        ENGINE_set_name(e_, "claims RSA and EC keys");
        ENGINE_set_RSA(e_, RSA_get_default_method());
        ENGINE_set_pkey_meths(e_, PkeyMethods);
        ok_ = ENGINE_set_default(e_, ENGINE_METHOD_ALL) == 1;
    }
    ~EngineDefault() {
        ENGINE_unregister_RSA(e_);
        ENGINE_unregister_pkey_meths(e_);
        ENGINE_free(e_);
    }
    EngineDefault(const EngineDefault&) = delete;
    EngineDefault& operator=(const EngineDefault&) = delete;
    bool ok() const { return ok_; }

  private:
    ENGINE* e_;
    bool ok_ = false;
};

// What fails under such a default: an RSA key built from its numbers by the legacy name.
bool LegacyRsaFromDataWorks() {
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1;
    return ok;
}

using test::KeyNumber;

TEST(HostCryptoUnderEngineDefault, ChecksSignaturesAndDigestsAsWithout) {
    // Keys and signatures made before the engine takes over.
    openssl::Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ASSERT_NE(rsa.get(), nullptr);
    const Bytes info = DigestInfo(HashAlg::kSha256, Hash(HashAlg::kSha256, Bytes{'a', 'b', 'c'}));
    openssl::PkeyCtx sctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(sctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(sctx.get(), RSA_PKCS1_PADDING), 1);
    size_t len = 256;
    Bytes sig(len);
    ASSERT_EQ(EVP_PKEY_sign(sctx.get(), sig.data(), &len, info.data(), info.size()), 1);
    const Bytes n = KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_E);
    ASSERT_TRUE(RsaVerifyPkcs1(n, e, info, sig));

    openssl::Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_NE(sm2.get(), nullptr);
    uint8_t point[65];
    size_t plen = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(sm2.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                              sizeof point, &plen),
              1);
    Sm2Point p;
    std::memcpy(p.x, point + 1, 32);
    std::memcpy(p.y, point + 33, 32);
    const Bytes digest(32, 0x5A);
    openssl::PkeyCtx ectx(EVP_PKEY_CTX_new_from_pkey(nullptr, sm2.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(ectx.get()), 1);
    size_t dlen = 80;
    Bytes der(dlen);
    ASSERT_EQ(EVP_PKEY_sign(ectx.get(), der.data(), &dlen, digest.data(), digest.size()), 1);
    der.resize(dlen);
    const unsigned char* q = der.data();
    openssl::EcdsaSig es(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der.size())));
    Bytes rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), rs.data() + 32, 32);
    const Bytes z = Sm2SignerZ(Bytes{'1', '2', '3'}, p.x, p.y);

    {
        EngineDefault engine;
        ASSERT_TRUE(engine.ok());
        ASSERT_FALSE(LegacyRsaFromDataWorks()) << "the engine default should break the legacy way";
        EXPECT_TRUE(RsaVerifyPkcs1(n, e, info, sig));
        Bytes altered = sig;
        altered[0] ^= 1;
        EXPECT_FALSE(RsaVerifyPkcs1(n, e, info, altered));
        EXPECT_TRUE(Sm2VerifyDigest(p, digest, rs));
        EXPECT_EQ(Sm2SignerZ(Bytes{'1', '2', '3'}, p.x, p.y), z);
        EXPECT_EQ(Hash(HashAlg::kSha256, Bytes{'a', 'b', 'c'}), Bytes(info.end() - 32, info.end()));
        EXPECT_EQ(Hash(HashAlg::kSha1, Bytes{'a', 'b', 'c'}).size(), 20u);
    }
    EXPECT_TRUE(LegacyRsaFromDataWorks()) << "the default is taken back for the other tests";
}

}  // namespace
}  // namespace orv::p11
