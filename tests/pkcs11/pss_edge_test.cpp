// RSA-PSS over the faked token library: what the module hands ORV_ExtRSASignPSS (the token
// library's hash identifier, the salt length of the parameter, and the digest OpenSSL computes
// of the message or the caller's digest as it is), and the status of a token library that fails,
// answers the wrong length or has no such export.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/module_fixture.h"
#include "support/param_print.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

// What the played export answers, and what it was handed.
struct PssScript {
    ULONG status = SAR_OK;
    long lengthDelta = 0;  // added to the 256 bytes it reports
    ULONG hashId = 0;
    ULONG salt = 0;
    Bytes digest;
    int calls = 0;
};
PssScript g_pss;

ULONG DEVAPI ExtRSASignPSS(HCONTAINER con, ULONG hashId, ULONG salt, BYTE* digest, ULONG digestLen,
                           BYTE* sig, ULONG* sigLen) {
    ++g_pss.calls;
    if (con == nullptr || digest == nullptr || sigLen == nullptr) return SAR_INVALIDPARAMERR;
    g_pss.hashId = hashId;
    g_pss.salt = salt;
    g_pss.digest.assign(digest, digest + digestLen);
    if (g_pss.status != SAR_OK) return g_pss.status;
    const ULONG n = static_cast<ULONG>(256 + g_pss.lengthDelta);
    if (sig != nullptr) std::memset(sig, 0x5C, std::min<ULONG>(n, 256));
    *sigLen = n;
    return SAR_OK;
}

const p11::Edge& PssEdge(bool withExport) {
    static const p11::Edge with = [] {
        p11::Edge e = FakeEdge();
        e.ExtRSASignPSS = ExtRSASignPSS;
        return e;
    }();
    static const p11::Edge without = [] {
        p11::Edge e = FakeEdge();
        e.ExtRSASignPSS = nullptr;
        return e;
    }();
    return withExport ? with : without;
}

class PssEdgeTest : public ModuleTest {
  protected:
    void Populate() override {
        ModuleTest::Populate();
        FakeContainer rsa("RSA");
        rsa.type = CONTAINER_TYPE_RSA;
        rsa.sign.publicBlob = RsaBlob(Bytes(256, 0xC3), {0x01, 0x00, 0x01});
        App().containers.push_back(rsa);
    }
    void Start(bool withExport) {
        p11::UseEdge(&PssEdge(withExport));
        f_ = p11::FunctionList();
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
        const std::string id = "RSA#sign";
        const CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        std::vector<CK_OBJECT_HANDLE> found =
            Find(s_, {Attribute(CKA_CLASS, cls), Attribute(CKA_ID, id.data(), id.size())});
        ASSERT_EQ(found.size(), 1u);
        key_ = found[0];
    }
    void SetUp() override {
        g_pss = PssScript{};
        FakeCard::Get().Reset();
        Populate();
        Start(true);
    }

    CK_RV Sign(CK_MECHANISM_TYPE mech, CK_RSA_PKCS_PSS_PARAMS params, Bytes data) {
        CK_MECHANISM m = {mech, &params, sizeof params};
        if (CK_RV rv = f_->C_SignInit(s_, &m, key_); rv != CKR_OK) return rv;
        Bytes sig(256);
        CK_ULONG len = sig.size();
        return f_->C_Sign(s_, data.data(), data.size(), sig.data(), &len);
    }

    CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
};

struct HandRow {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    const EVP_MD* (*md)();
    ULONG sgd;
};
const HandRow kHands[] = {
    {"rsa_pss_sha1", CKM_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1, SGD_SHA1},
    {"rsa_pss_sha224", CKM_RSA_PKCS_PSS, CKM_SHA224, CKG_MGF1_SHA224, EVP_sha224, ORV_SGD_SHA224},
    {"rsa_pss_sha512", CKM_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, EVP_sha512, ORV_SGD_SHA512},
    {"sha1_pss", CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1, SGD_SHA1},
    {"sha256_pss", CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256, SGD_SHA256},
    {"sha384_pss", CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384, EVP_sha384,
     ORV_SGD_SHA384},
    {"sha512_pss", CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, EVP_sha512,
     ORV_SGD_SHA512},
};

class PssHands : public PssEdgeTest, public ::testing::WithParamInterface<HandRow> {};

TEST_P(PssHands, TheTokenGetsItsHashIdTheSaltAndOpensslsDigest) {
    const HandRow& row = GetParam();
    const Bytes message = Text("a message for the token");
    Bytes digest(static_cast<size_t>(EVP_MD_get_size(row.md())));
    unsigned n = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &n, row.md(), nullptr);
    const bool callerDigest = row.mech == CKM_RSA_PKCS_PSS;
    ASSERT_EQ(Sign(row.mech, {row.hash, row.mgf, 17}, callerDigest ? digest : message), CKR_OK);
    EXPECT_EQ(g_pss.hashId, row.sgd);
    EXPECT_EQ(g_pss.salt, 17u);
    EXPECT_EQ(g_pss.digest, digest);
}

INSTANTIATE_TEST_SUITE_P(Rows, PssHands, ::testing::ValuesIn(kHands),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(PssEdgeTest, AFailingOrWrongTokenAnswerEndsInAStatus) {
    const CK_RSA_PKCS_PSS_PARAMS sha256 = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    const Bytes data = Text("abc");
    struct Row {
        const char* name;
        ULONG status;
        long delta;
        CK_RV expect;
    };
    for (const Row& r :
         {Row{"refused", SAR_RSADECERR, 0, p11::FromSar(SAR_RSADECERR)},
          Row{"buffer", SAR_BUFFER_TOO_SMALL, 0, CKR_DEVICE_ERROR},
          Row{"short", SAR_OK, -1, CKR_DEVICE_ERROR}, Row{"long", SAR_OK, 1, CKR_DEVICE_ERROR}}) {
        SCOPED_TRACE(r.name);
        g_pss.status = r.status;
        g_pss.lengthDelta = r.delta;
        EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS_PSS, sha256, data), r.expect);
        // The operation is over: another one starts.
        EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS_PSS, sha256, data), r.expect);
    }
}

TEST_F(PssEdgeTest, ATokenLibraryWithoutTheExportFailsTheCall) {
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    Start(false);
    EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}, Text("abc")),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(g_pss.calls, 0);
}

}  // namespace
}  // namespace orv::test
