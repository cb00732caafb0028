// RSA-PSS and the SHA-2 PKCS#1 v1.5 mechanisms of orv-pkcs11.so on a virtual token: signatures
// through C_Sign and in parts, for both key sizes, every hash and salt lengths from none to the
// most that fits, checked by OpenSSL and by the module's own C_Verify; the mechanisms' flags;
// and the CK_RSA_PKCS_PSS_PARAMS and inputs the module refuses.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "base/openssl.h"
#include "pkcs11/crypto_token.h"
#include "support/param_print.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

CardEnvironment* const g_card = static_cast<CardEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new CardEnvironment(CardEnvironment::kNoArgs)));

struct Hash {
    const char* name;
    CK_MECHANISM_TYPE digest;  // hashAlg
    CK_RSA_PKCS_MGF_TYPE mgf;  // MGF1 with it
    CK_MECHANISM_TYPE pss;     // CKM_SHA*_RSA_PKCS_PSS
    CK_MECHANISM_TYPE pkcs1;   // CKM_SHA*_RSA_PKCS
    const EVP_MD* (*md)();
    size_t length;
};
const Hash kHashes[] = {
    {"sha1", CKM_SHA_1, CKG_MGF1_SHA1, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS, EVP_sha1, 20},
    {"sha224", CKM_SHA224, CKG_MGF1_SHA224, CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224_RSA_PKCS,
     EVP_sha224, 28},
    {"sha256", CKM_SHA256, CKG_MGF1_SHA256, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS,
     EVP_sha256, 32},
    {"sha384", CKM_SHA384, CKG_MGF1_SHA384, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS,
     EVP_sha384, 48},
    {"sha512", CKM_SHA512, CKG_MGF1_SHA512, CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS,
     EVP_sha512, 64},
};

Bytes Digest(const Hash& h, const Bytes& message) {
    Bytes out(h.length);
    unsigned n = 0;
    EVP_Digest(message.data(), message.size(), out.data(), &n, h.md(), nullptr);
    return out;
}

// OpenSSL's PSS check of a signature over a digest, with exactly that salt length.
bool PssVerifies(EVP_PKEY* key, const Hash& h, size_t salt, const Bytes& digest, const Bytes& sig) {
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), h.md()) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), h.md()) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(salt)) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

class Pkcs11Pss : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_card->ready) << "no virtual token or no module";
        p11_ = g_card->p11;
        ASSERT_EQ(p11_->C_OpenSession(g_card->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s_),
                  CKR_OK);
        const CK_RV rv = p11_->C_Login(
            s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(Str(kUserPin)), std::strlen(kUserPin));
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    }
    void TearDown() override {
        if (p11_ != nullptr) p11_->C_CloseAllSessions(g_card->slot);
    }

    CK_OBJECT_HANDLE Key(CK_OBJECT_CLASS cls, const std::string& container) {
        const std::string id = container + "#sign";
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        CK_ULONG n = 0;
        EXPECT_EQ(p11_->C_FindObjectsInit(s_, tmpl, 2), CKR_OK);
        EXPECT_EQ(p11_->C_FindObjects(s_, &h, 1, &n), CKR_OK);
        EXPECT_EQ(p11_->C_FindObjectsFinal(s_), CKR_OK);
        EXPECT_EQ(n, 1u) << id;
        return h;
    }
    EVP_PKEY* OpenSslKey(const std::string& container) const {
        return container == "rsa1024" ? g_card->keys.rsa1024 : g_card->keys.rsa2048;
    }

    // C_Sign (whole) or C_SignUpdate in two parts and C_SignFinal; the length asked first.
    CK_RV Sign(CK_MECHANISM m, CK_OBJECT_HANDLE key, Bytes data, bool parts, Bytes& sig) {
        if (CK_RV rv = p11_->C_SignInit(s_, &m, key); rv != CKR_OK) return rv;
        CK_ULONG len = 0;
        auto call = [&](CK_BYTE_PTR out) {
            return parts ? p11_->C_SignFinal(s_, out, &len)
                         : p11_->C_Sign(s_, data.data(), data.size(), out, &len);
        };
        if (parts) {
            const size_t half = data.size() / 2;
            EXPECT_EQ(p11_->C_SignUpdate(s_, data.data(), half), CKR_OK);
            EXPECT_EQ(p11_->C_SignUpdate(s_, data.data() + half, data.size() - half), CKR_OK);
        }
        if (CK_RV rv = call(nullptr); rv != CKR_OK) return rv;
        sig.assign(len, 0);
        const CK_RV rv = call(sig.data());
        sig.resize(len);
        return rv;
    }
    CK_RV Verify(CK_MECHANISM m, CK_OBJECT_HANDLE key, Bytes data, Bytes sig) {
        if (CK_RV rv = p11_->C_VerifyInit(s_, &m, key); rv != CKR_OK) return rv;
        return p11_->C_Verify(s_, data.data(), data.size(), sig.data(), sig.size());
    }

    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
};

TEST_F(Pkcs11Pss, MechanismsAreListedForSigningAndVerifyingWithRsaKeys) {
    std::vector<CK_MECHANISM_TYPE> types = {CKM_RSA_PKCS_PSS};
    for (const Hash& h : kHashes) {
        types.push_back(h.pss);
        types.push_back(h.pkcs1);
    }
    for (CK_MECHANISM_TYPE t : types) {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(p11_->C_GetMechanismInfo(g_card->slot, t, &info), CKR_OK) << std::hex << t;
        EXPECT_EQ(info.ulMinKeySize, 1024u);
        EXPECT_EQ(info.ulMaxKeySize, 2048u);
        EXPECT_EQ(info.flags, CKF_HW | CKF_SIGN | CKF_VERIFY) << std::hex << t;
    }
}

struct PssRow {
    std::string name;
    std::string container;
    Hash hash;
    size_t salt;
    bool hashOnHost;  // CKM_SHA*_RSA_PKCS_PSS; else CKM_RSA_PKCS_PSS over the digest
};

std::vector<PssRow> PssRows() {
    std::vector<PssRow> rows;
    for (const char* c : {"rsa1024", "rsa2048"}) {
        const size_t k = std::string(c) == "rsa1024" ? 128 : 256;
        for (const Hash& h : kHashes)
            for (size_t salt : {size_t{0}, h.length, k - h.length - 2}) {
                if (salt > k - h.length - 2) continue;  // SHA-512 on 1024 bits
                for (bool host : {false, true})
                    rows.push_back({std::string(c) + "_" + h.name + (host ? "_pss" : "_rsa_pss") +
                                        "_salt" + std::to_string(salt),
                                    c, h, salt, host});
            }
    }
    return rows;
}

class Pkcs11PssSign : public Pkcs11Pss, public ::testing::WithParamInterface<PssRow> {};

TEST_P(Pkcs11PssSign, OpensslAndTheModuleAcceptTheSignature) {
    const PssRow& row = GetParam();
    CK_RSA_PKCS_PSS_PARAMS params = {row.hash.digest, row.hash.mgf, row.salt};
    const CK_MECHANISM m = {row.hashOnHost ? row.hash.pss : CKM_RSA_PKCS_PSS, &params,
                            sizeof params};
    const Bytes message = Pattern(333, 5);
    const Bytes digest = Digest(row.hash, message);
    const Bytes& input = row.hashOnHost ? message : digest;
    EVP_PKEY* key = OpenSslKey(row.container);
    for (bool parts : row.hashOnHost ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
        SCOPED_TRACE(parts ? "in parts" : "whole");
        Bytes sig;
        ASSERT_EQ(Sign(m, Key(CKO_PRIVATE_KEY, row.container), input, parts, sig), CKR_OK);
        ASSERT_EQ(sig.size(), static_cast<size_t>(EVP_PKEY_get_size(key)));
        EXPECT_TRUE(PssVerifies(key, row.hash, row.salt, digest, sig));
        EXPECT_EQ(Verify(m, Key(CKO_PUBLIC_KEY, row.container), input, sig), CKR_OK);
        sig[9] ^= 0x04;
        EXPECT_EQ(Verify(m, Key(CKO_PUBLIC_KEY, row.container), input, sig), CKR_SIGNATURE_INVALID);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Pkcs11PssSign, ::testing::ValuesIn(PssRows()),
                         [](const auto& p) { return p.param.name; });

TEST_F(Pkcs11Pss, Sha2Pkcs1SignaturesVerifyWithOpenssl) {
    const Bytes message = Pattern(500, 11);
    for (const char* c : {"rsa1024", "rsa2048"})
        for (const Hash& h : kHashes) {
            SCOPED_TRACE(std::string(c) + " " + h.name);
            Bytes sig;
            ASSERT_EQ(Sign({h.pkcs1, nullptr, 0}, Key(CKO_PRIVATE_KEY, c), message, false, sig),
                      CKR_OK);
            openssl::MdCtx md(EVP_MD_CTX_new());
            EXPECT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, h.md(), nullptr, OpenSslKey(c)), 1);
            EXPECT_EQ(
                EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()),
                1);
            EXPECT_EQ(Verify({h.pkcs1, nullptr, 0}, Key(CKO_PUBLIC_KEY, c), message, sig), CKR_OK);
        }
}

struct RefusedRow {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_RSA_PKCS_PSS_PARAMS params;
    CK_ULONG paramLen;  // 0: no parameter
};
constexpr CK_ULONG kLen = sizeof(CK_RSA_PKCS_PSS_PARAMS);
const RefusedRow kRefused[] = {
    {"no_parameter", CKM_RSA_PKCS_PSS, {}, 0},
    {"short_parameter", CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}, kLen - 1},
    {"md5", CKM_RSA_PKCS_PSS, {CKM_MD5, CKG_MGF1_SHA1, 16}, kLen},
    {"mgf_of_another_hash", CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA1, 32}, kLen},
    {"hash_not_the_mechanisms", CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA_1, CKG_MGF1_SHA1, 20}, kLen},
    {"no_parameter_sha384", CKM_SHA384_RSA_PKCS_PSS, {}, 0},
    // 128 = 32 + 94 + 2 on the 1024-bit key: one byte more does not fit.
    {"salt_too_long", CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 95}, kLen},
    {"salt_huge", CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, ~CK_ULONG{0}}, kLen},
};

class Pkcs11PssRefused : public Pkcs11Pss, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(Pkcs11PssRefused, SignAndVerifyInitRefuseTheParameter) {
    RefusedRow row = GetParam();
    CK_MECHANISM m = {row.mech, row.paramLen == 0 ? nullptr : &row.params, row.paramLen};
    EXPECT_EQ(p11_->C_SignInit(s_, &m, Key(CKO_PRIVATE_KEY, "rsa1024")),
              CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(p11_->C_VerifyInit(s_, &m, Key(CKO_PUBLIC_KEY, "rsa1024")),
              CKR_MECHANISM_PARAM_INVALID);
    // Nothing was left running.
    CK_MECHANISM good = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p11_->C_SignInit(s_, &good, Key(CKO_PRIVATE_KEY, "rsa1024")), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Rows, Pkcs11PssRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Pkcs11Pss, DigestMechanismTakesOneDigestOfItsHashInOnePart) {
    CK_RSA_PKCS_PSS_PARAMS params = {CKM_SHA384, CKG_MGF1_SHA384, 48};
    const CK_MECHANISM m = {CKM_RSA_PKCS_PSS, &params, sizeof params};
    Bytes sig;
    EXPECT_EQ(Sign(m, Key(CKO_PRIVATE_KEY, "rsa2048"), Bytes(32, 1), false, sig),
              CKR_DATA_LEN_RANGE);
    EXPECT_EQ(Sign(m, Key(CKO_PRIVATE_KEY, "rsa2048"), Bytes(49, 1), false, sig),
              CKR_DATA_LEN_RANGE);
    CK_MECHANISM init = m;
    ASSERT_EQ(p11_->C_SignInit(s_, &init, Key(CKO_PRIVATE_KEY, "rsa2048")), CKR_OK);
    Bytes part(48, 2);
    EXPECT_EQ(p11_->C_SignUpdate(s_, part.data(), part.size()), CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace
}  // namespace orv::test
