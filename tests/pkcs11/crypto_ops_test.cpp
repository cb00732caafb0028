// The module's cryptographic operations on a virtual token, through orv-pkcs11.so as an
// application sees it. Every signature is checked by OpenSSL with the public key the card gave
// out when it made the pair, every ciphertext is decrypted by (or made by) OpenSSL, and every
// digest is OpenSSL's; then the answers to bad input, call by call.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/openssl.h"
#include "pkcs11/crypto_token.h"
#include "pkcs11/openssl_side.h"
#include "support/param_print.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

constexpr auto CaseName = [](const auto& i) { return std::string(i.param.name); };

// Copies the characters alone, with no terminating zero, so Text("abc") is three bytes.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// ---- OpenSSL's side ------------------------------------------------------------------------

Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data) {
    // The buffer has room for the largest digest OpenSSL can give and is then cut to the length
    // EVP_Digest reports: 20 bytes for SHA-1, 32 for SHA-256 and SM3.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
    out.resize(len);
    return out;
}

// Hash-and-sign check: OpenSSL digests `message` and checks the PKCS#1 v1.5 signature.
bool RsaVerifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const Bytes& sig) {
    openssl::MdCtx ctx(EVP_MD_CTX_new());
    bool ok =
        EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
    return ok;
}

// r | s as OpenSSL's DER signature.
Bytes DerOf(const Bytes& rs) {
    openssl::EcdsaSig sig(ECDSA_SIG_new());
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs.data(), 32, nullptr),
                   BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    const openssl::Buffer owned(der);
    Bytes out(der, der + std::max(len, 0));
    return out;
}

// SM2 check of r | s over e itself.
bool Sm2VerifiesOverE(EVP_PKEY* key, const Bytes& e, const Bytes& rs) {
    if (rs.size() != 64) return false;
    const Bytes der = DerOf(rs);
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
    return ok;
}

// SM2 check of r | s over a message with SM3 and the signer's identity, as OpenSSL does it.
bool Sm2VerifiesMessage(EVP_PKEY* key, const Bytes& id, const Bytes& message, const Bytes& rs) {
    if (rs.size() != 64) return false;
    const Bytes der = DerOf(rs);
    openssl::PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    openssl::MdCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    bool ok =
        EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
        EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
    return ok;
}

Bytes OpenSslSm4(const EVP_CIPHER* cipher, bool encrypt, bool pad, const Bytes& key,
                 const Bytes& iv, const Bytes& in) {
    openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(),
                                iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0),
              1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    Bytes out(in.size() + 32);
    int len = 0, fin = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())),
              1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin), 1);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

// ---- The fixture ---------------------------------------------------------------------------

// The operations run with the module told it may use the system's locks (the threaded tests).
CardEnvironment* const g_card = static_cast<CardEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new CardEnvironment(CardEnvironment::kOsLocking)));

// Each test has its own logged-in read-write session, closed again after it.
class Pkcs11Crypto : public ::testing::Test {
  protected:
    // If an ASSERT fails here, GoogleTest skips the test body but still runs TearDown. p11_ is set
    // after the readiness check, so a null p11_ tells TearDown that there is nothing to close.
    void SetUp() override {
        ASSERT_TRUE(g_card->ready) << "no virtual token or no module";
        p11_ = g_card->p11;
        slot_ = g_card->slot;
        ASSERT_EQ(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &session_),
                  CKR_OK);
        // LoginFirst is virtual and is asked here, not in a constructor, so that a derived
        // fixture's answer takes effect.
        if (LoginFirst()) Login();
    }

    void TearDown() override {
        // Closes whatever sessions the test opened on the slot, including second sessions and
        // those of threads. By PKCS#11's rules the session objects go with them, among them the
        // keys made by Sm4Key, and the login ends with the last session, so the next test starts
        // fresh.
        if (p11_ != nullptr) p11_->C_CloseAllSessions(slot_);
    }

    // A derived fixture that returns false starts its tests with an open session but no login, and
    // may call Login itself later.
    virtual bool LoginFirst() const { return true; }

  public:
    // In PKCS#11 the login belongs to the application and the token, not to one session, so
    // finding the user already logged in is as good as a new login.
    void Login() {
        CK_RV rv =
            p11_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(Str(kUserPin)),
                          std::strlen(kUserPin));
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    }

    // The key of `cls` in a container's signing ("#sign") or exchange ("#exch") pair.
    CK_OBJECT_HANDLE Key(CK_OBJECT_CLASS cls, const std::string& container, bool sign = true) {
        // The template below holds a pointer into this string, so it must live until
        // C_FindObjectsInit has returned. For "sm2" with sign false the identifier is "sm2#exch".
        const std::string id = container + (sign ? "#sign" : "#exch");
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        EXPECT_EQ(p11_->C_FindObjectsInit(session_, tmpl, 2), CKR_OK);
        // Stays invalid if nothing matches. The failure is then recorded by the check on n, and
        // the caller goes on with a handle the module should refuse.
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        CK_ULONG n = 0;
        // Asks for one handle at most, so n tells found from not found and nothing more.
        EXPECT_EQ(p11_->C_FindObjects(session_, &h, 1, &n), CKR_OK);
        // A session holds one search at a time. Without this call the next Key on the same session
        // would fail in C_FindObjectsInit.
        EXPECT_EQ(p11_->C_FindObjectsFinal(session_), CKR_OK);
        EXPECT_EQ(n, 1u) << "no key of class " << cls << " with the identifier " << id;
        return h;
    }
    // Public, like the other helpers, because the functions in InitRows look up keys through a
    // Pkcs11Crypto reference from outside the class.
    CK_OBJECT_HANDLE Private(const std::string& c, bool sign = true) {
        return Key(CKO_PRIVATE_KEY, c, sign);
    }
    CK_OBJECT_HANDLE Public(const std::string& c, bool sign = true) {
        return Key(CKO_PUBLIC_KEY, c, sign);
    }

    // A single-part call's output by the two-call convention: the length, then the bytes.
    using OutCall = std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)>;
    // With result null, a failing call fails the test. With result given, the return code is
    // handed back without a judgement, which is how the refusal tests use it. An error from the
    // length query skips the second call, so a refusal is reported in the same way whichever of
    // the two calls gives it.
    static Bytes TwoCalls(const OutCall& call, CK_RV* result = nullptr) {
        CK_ULONG len = 0;
        CK_RV rv = call(nullptr, &len);
        if (rv == CKR_OK) {
            // A null output pointer would be taken for another length query and leave the
            // operation running, and an empty vector may have a null data(). Hence at least one
            // byte, while len still tells the module zero.
            Bytes out(std::max<CK_ULONG>(len, 1));  // a real buffer even for no bytes
            // len goes in as the room available and comes out as the bytes written. PKCS#11 lets
            // the length query answer with more than is needed in the end, so the result is cut to
            // this second value.
            rv = call(out.data(), &len);
            out.resize(rv == CKR_OK ? len : 0);
            if (result != nullptr) *result = rv;
            EXPECT_TRUE(result != nullptr || rv == CKR_OK) << std::hex << rv;
            return out;
        }
        if (result != nullptr) *result = rv;
        EXPECT_TRUE(result != nullptr) << "length query: " << std::hex << rv;
        return {};
    }

    // The mechanism and the data are taken by value because the PKCS#11 functions want non-const
    // pointers. The same data goes into both calls of TwoCalls, as a single-part operation
    // requires.
    Bytes Sign(CK_MECHANISM mech, CK_OBJECT_HANDLE key, Bytes data) {
        EXPECT_EQ(p11_->C_SignInit(session_, &mech, key), CKR_OK);
        return TwoCalls([&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
            return p11_->C_Sign(session_, data.data(), data.size(), out, len);
        });
    }

    // Signs in parts of `piece` bytes with C_SignUpdate and C_SignFinal.
    Bytes SignInParts(CK_MECHANISM mech, CK_OBJECT_HANDLE key, Bytes data, size_t piece) {
        EXPECT_EQ(p11_->C_SignInit(session_, &mech, key), CKR_OK);
        // The piece size must be above zero or the loop would not advance. 1000 bytes in pieces of
        // 999 give updates of 999 and 1; empty data gives no update and goes straight to
        // C_SignFinal.
        for (size_t at = 0; at < data.size(); at += piece)
            EXPECT_EQ(
                p11_->C_SignUpdate(session_, data.data() + at, std::min(piece, data.size() - at)),
                CKR_OK);
        return TwoCalls([&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
            return p11_->C_SignFinal(session_, out, len);
        });
    }

    // The Init must succeed, but the code of C_Verify is returned as it is, so callers can expect
    // success or a particular refusal. C_Verify ends the operation in both cases, so calls can
    // follow one another on the session.
    CK_RV Verify(CK_MECHANISM mech, CK_OBJECT_HANDLE key, Bytes data, Bytes sig) {
        EXPECT_EQ(p11_->C_VerifyInit(session_, &mech, key), CKR_OK);
        return p11_->C_Verify(session_, data.data(), data.size(), sig.data(), sig.size());
    }

    // Passing rv turns this into a refusal check: the code comes back there and the result is
    // empty. Without it, a failure is a test failure. C_EncryptInit has to succeed either way, so
    // refusals by the Init call are tested elsewhere, through InitRows.
    Bytes Encrypt(CK_MECHANISM mech, CK_OBJECT_HANDLE key, Bytes data, CK_RV* rv = nullptr) {
        EXPECT_EQ(p11_->C_EncryptInit(session_, &mech, key), CKR_OK);
        return TwoCalls(
            [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
                return p11_->C_Encrypt(session_, data.data(), data.size(), out, len);
            },
            rv);
    }

    // The plaintext can be shorter than the length query announced, since padding is known after
    // decryption; TwoCalls cuts the result to the real length.
    Bytes Decrypt(CK_MECHANISM mech, CK_OBJECT_HANDLE key, Bytes data, CK_RV* rv = nullptr) {
        EXPECT_EQ(p11_->C_DecryptInit(session_, &mech, key), CKR_OK);
        return TwoCalls(
            [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
                return p11_->C_Decrypt(session_, data.data(), data.size(), out, len);
            },
            rv);
    }

    // An SM4 session key of a known value, through C_CreateObject.
    CK_OBJECT_HANDLE Sm4Key(const Bytes& value) {
        // CKA_TOKEN is left out, which in PKCS#11 makes a session object: the key disappears when
        // its session is closed. The value has to be 16 bytes or C_CreateObject refuses it. A call
        // makes a new object even for a value used before.
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_ORV_SM4;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_KEY_TYPE, &type, sizeof type},
                               {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(p11_->C_CreateObject(session_, tmpl, 3, &h), CKR_OK);
        return h;
    }

  protected:
    // A reference to the environment's keys, which the tests use for checking and do not free.
    const CardKeys& keys_ = g_card->keys;
    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// Keeps the pointer, not a copy of the parameter, so what param points to must still exist when
// the mechanism is handed to an Init call. The defaults give a mechanism without a parameter.
CK_MECHANISM Mech(CK_MECHANISM_TYPE type, void* param = nullptr, CK_ULONG len = 0) {
    return CK_MECHANISM{type, param, len};
}

// The DigestInfo header of SHA-256 (RFC 8017, 9.2 note 1), for CKM_RSA_PKCS callers.
const Bytes kSha256Info = Hex("3031300d060960864801650304020105000420");

// ---- Mechanisms ----------------------------------------------------------------------------

struct MechRow {
    const char* name;
    CK_MECHANISM_TYPE type;
    // The unit depends on the mechanism: bits for RSA (1024 to 2048) and SM2 (256), bytes for SM4
    // (16), and zero for digests and others without a key.
    CK_ULONG minKey, maxKey;
    // Flags named in neither set are not checked, so the module may report more than a row lists.
    CK_FLAGS mustHave, mustLack;
};

// The first column becomes the test's name through CaseName, so names must be unique within a
// table and made of letters, digits and underscores. The same holds for the other tables here.
// CKF_DECRYPT is barred for CKM_RSA_PKCS, which agrees with the refused C_DecryptInit in InitRows.
const MechRow kMechRows[] = {
    {"rsa_pkcs", CKM_RSA_PKCS, 1024, 2048, CKF_SIGN | CKF_VERIFY | CKF_HW,
     CKF_DECRYPT | CKF_ENCRYPT},
    {"sha1_rsa", CKM_SHA1_RSA_PKCS, 1024, 2048, CKF_SIGN | CKF_VERIFY, CKF_DECRYPT},
    {"sha256_rsa", CKM_SHA256_RSA_PKCS, 1024, 2048, CKF_SIGN | CKF_VERIFY, CKF_DECRYPT},
    {"rsa_keygen", CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_GENERATE_KEY_PAIR, CKF_SIGN},
    {"sha1", CKM_SHA_1, 0, 0, CKF_DIGEST, CKF_SIGN},
    {"sha256", CKM_SHA256, 0, 0, CKF_DIGEST, CKF_SIGN},
    {"sm3", CKM_ORV_SM3, 0, 0, CKF_DIGEST, CKF_SIGN},
    {"sm2", CKM_ORV_SM2, 256, 256, CKF_SIGN | CKF_VERIFY | CKF_EC_NAMEDCURVE, CKF_DECRYPT},
    {"sm2_sm3", CKM_ORV_SM2_SM3, 256, 256, CKF_SIGN | CKF_VERIFY, CKF_DECRYPT},
    {"sm2_encrypt", CKM_ORV_SM2_ENCRYPT, 256, 256, CKF_ENCRYPT | CKF_DECRYPT, CKF_SIGN},
    {"sm2_keygen", CKM_ORV_SM2_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR, CKF_SIGN},
    {"sm4_ecb", CKM_ORV_SM4_ECB, 16, 16, CKF_ENCRYPT | CKF_DECRYPT, CKF_SIGN},
    {"sm4_cbc", CKM_ORV_SM4_CBC, 16, 16, CKF_ENCRYPT | CKF_DECRYPT, CKF_SIGN},
    {"sm4_cbc_pad", CKM_ORV_SM4_CBC_PAD, 16, 16, CKF_ENCRYPT | CKF_DECRYPT, CKF_SIGN},
    {"sm4_keygen", CKM_ORV_SM4_KEY_GEN, 16, 16, CKF_GENERATE, CKF_ENCRYPT},
};

class Pkcs11Mechanisms : public Pkcs11Crypto, public ::testing::WithParamInterface<MechRow> {};

TEST_P(Pkcs11Mechanisms, ListedWithTheirKeySizesAndFlags) {
    const MechRow& row = GetParam();
    CK_ULONG count = 0;
    // A null list asks for the count; the second call fills a vector of that size.
    ASSERT_EQ(p11_->C_GetMechanismList(slot_, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(p11_->C_GetMechanismList(slot_, list.data(), &count), CKR_OK);
    EXPECT_NE(std::find(list.begin(), list.end(), row.type), list.end());
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(p11_->C_GetMechanismInfo(slot_, row.type, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, row.minKey);
    EXPECT_EQ(info.ulMaxKeySize, row.maxKey);
    // Masking and comparing with the whole mask demands that all the required bits are set, where
    // a test for non-zero would accept one of them. For sm4_keygen, CKF_GENERATE must be set and
    // CKF_ENCRYPT, in the next check, clear.
    EXPECT_EQ(info.flags & row.mustHave, row.mustHave);
    EXPECT_EQ(info.flags & row.mustLack, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Pkcs11Mechanisms, ::testing::ValuesIn(kMechRows), CaseName);

// ---- RSA -----------------------------------------------------------------------------------

struct RsaRow {
    const char* name;
    const char* container;
    CK_MECHANISM_TYPE mech;
    // The function itself is stored and not its result, so OpenSSL is asked for the digest when a
    // test runs and not while the table is built.
    const EVP_MD* (*md)();
    bool callerDigestInfo;  // CKM_RSA_PKCS: the caller hands in the DigestInfo
};

const RsaRow kRsaRows[] = {
    {"rsa1024_pkcs", "rsa1024", CKM_RSA_PKCS, EVP_sha256, true},
    {"rsa2048_pkcs", "rsa2048", CKM_RSA_PKCS, EVP_sha256, true},
    {"rsa1024_sha1", "rsa1024", CKM_SHA1_RSA_PKCS, EVP_sha1, false},
    {"rsa2048_sha1", "rsa2048", CKM_SHA1_RSA_PKCS, EVP_sha1, false},
    {"rsa1024_sha256", "rsa1024", CKM_SHA256_RSA_PKCS, EVP_sha256, false},
    {"rsa2048_sha256", "rsa2048", CKM_SHA256_RSA_PKCS, EVP_sha256, false},
};

class Pkcs11Rsa : public Pkcs11Crypto, public ::testing::WithParamInterface<RsaRow> {
  protected:
    // Must name the same key as the row's container. Any container other than "rsa1024" is taken
    // to be the 2048-bit one, so a further RSA key needs a case of its own here.
    EVP_PKEY* OpenSslKey() const {
        return std::string(GetParam().container) == "rsa1024" ? keys_.rsa1024 : keys_.rsa2048;
    }
    Bytes Input(const Bytes& message) const {
        // The hash-and-sign mechanisms digest inside the module and so get the message itself. For
        // CKM_RSA_PKCS the result is the 19-byte header and the 32-byte digest, 51 bytes whatever
        // the message length. OpenSSL builds the same structure in RsaVerifies, so both kinds of
        // row can be checked against the message.
        if (!GetParam().callerDigestInfo) return message;
        Bytes info = kSha256Info;
        const Bytes d = OpenSslDigest(EVP_sha256(), message);
        info.insert(info.end(), d.begin(), d.end());
        return info;
    }
};

TEST_P(Pkcs11Rsa, SignatureVerifiesWithOpenSslAndWithTheModule) {
    const RsaRow& row = GetParam();
    const Bytes message = Pattern(300, 3);
    const Bytes sig = Sign(Mech(row.mech), Private(row.container), Input(message));
    // An RSA signature is as long as the modulus: 128 bytes for rsa1024, 256 for rsa2048.
    ASSERT_EQ(sig.size(), static_cast<size_t>(EVP_PKEY_get_size(OpenSslKey())));
    EXPECT_TRUE(RsaVerifies(OpenSslKey(), row.md(), message, sig));

    EXPECT_EQ(Verify(Mech(row.mech), Public(row.container), Input(message), sig), CKR_OK);
    Bytes altered = sig;
    // One flipped bit keeps the length right, so the refusal has to come from the signature check
    // and not from a length check.
    altered[7] ^= 0x10;
    EXPECT_EQ(Verify(Mech(row.mech), Public(row.container), Input(message), altered),
              CKR_SIGNATURE_INVALID);
    Bytes otherMessage = message;
    // With CKM_RSA_PKCS the change reaches the module through a different digest behind the same
    // header, since Input hashes the altered message.
    otherMessage[0] ^= 1;
    EXPECT_EQ(Verify(Mech(row.mech), Public(row.container), Input(otherMessage), sig),
              CKR_SIGNATURE_INVALID);
}

// CKM_RSA_PKCS signs in one part only; the hash-and-sign mechanisms also in parts.
class Pkcs11RsaParts : public Pkcs11Rsa {};

TEST_P(Pkcs11RsaParts, HashAndSignInPartsGivesTheSameSignature) {
    const RsaRow& row = GetParam();
    const Bytes message = Pattern(1000, 9);
    const Bytes whole = Sign(Mech(row.mech), Private(row.container), message);
    // SHA-1 and SHA-256 work on 64-byte blocks. 64 fills them exactly, 63 makes the pieces drift
    // across the block borders, 1 is the smallest step, and 999 leaves a last piece of one byte.
    for (size_t piece : {1u, 63u, 64u, 999u}) {
        // PKCS#1 v1.5 is deterministic: the same key and message give the same bytes.
        EXPECT_EQ(SignInParts(Mech(row.mech), Private(row.container), message, piece), whole)
            << "pieces of " << piece;
    }
    // With no operation running, a null mechanism is a bad argument. The successful Init that
    // follows shows that this refusal left nothing active.
    EXPECT_EQ(p11_->C_VerifyInit(session_, nullptr, Public(row.container)), CKR_ARGUMENTS_BAD);
    CK_MECHANISM m = Mech(row.mech);
    ASSERT_EQ(p11_->C_VerifyInit(session_, &m, Public(row.container)), CKR_OK);
    Bytes msg = message;
    ASSERT_EQ(p11_->C_VerifyUpdate(session_, msg.data(), 500), CKR_OK);
    ASSERT_EQ(p11_->C_VerifyUpdate(session_, msg.data() + 500, 500), CKR_OK);
    Bytes sig = whole;
    EXPECT_EQ(p11_->C_VerifyFinal(session_, sig.data(), sig.size()), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Keys, Pkcs11Rsa, ::testing::ValuesIn(kRsaRows), CaseName);
// Leaves the four hash-and-sign rows of kRsaRows; the two CKM_RSA_PKCS rows have no C_SignUpdate,
// as Pkcs11DataLength checks.
std::vector<RsaRow> HashAndSignRows() {
    std::vector<RsaRow> rows;
    for (const RsaRow& r : kRsaRows)
        if (!r.callerDigestInfo) rows.push_back(r);
    return rows;
}
INSTANTIATE_TEST_SUITE_P(Keys, Pkcs11RsaParts, ::testing::ValuesIn(HashAndSignRows()), CaseName);

// ---- SM2 signatures --------------------------------------------------------------------------

TEST_F(Pkcs11Crypto, Sm2SignatureOverEVerifiesWithOpenSsl) {
    // CKM_ORV_SM2 signs a ready 32-byte digest and hashes nothing, so any 32 bytes will do as e.
    // Lengths of 31 and 33 are refused, see kLengthRows.
    const Bytes e = Pattern(32, 0x51);
    const Bytes sig = Sign(Mech(CKM_ORV_SM2), Private("sm2"), e);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(Sm2VerifiesOverE(keys_.sm2Sign, e, sig));
    EXPECT_EQ(Verify(Mech(CKM_ORV_SM2), Public("sm2"), e, sig), CKR_OK);
    Bytes altered = sig;
    // Byte 40 lies in s, which fills bytes 32 to 63; r stays as it was.
    altered[40] ^= 1;
    EXPECT_EQ(Verify(Mech(CKM_ORV_SM2), Public("sm2"), e, altered), CKR_SIGNATURE_INVALID);
}

// Without the parameter the module is told no identity. The row's id then goes to OpenSSL alone
// and states which default the module must have used.
struct IdRow {
    const char* name;
    bool withParameter;
    Bytes id;
};

const IdRow kIdRows[] = {
    {"default", false, Text(ORV_SM2_DEFAULT_ID)},
    {"caller_default_id", true, Text(ORV_SM2_DEFAULT_ID)},
    {"email", true, Text("ALICE123@YAHOO.COM")},
    {"one_byte", true, {0x7F}},
    {"beyond_32_bytes", true, Pattern(100, 1)},
};

class Pkcs11Sm2Identity : public Pkcs11Crypto, public ::testing::WithParamInterface<IdRow> {
  protected:
    // The returned mechanism points to params_, which is therefore a member and not a local: it
    // has to outlive this call and last through the Init. It is filled in even for the row that
    // does not pass it.
    CK_MECHANISM Mechanism() {
        params_.pID = const_cast<uint8_t*>(GetParam().id.data());
        params_.ulIDLen = GetParam().id.size();
        return GetParam().withParameter ? Mech(CKM_ORV_SM2_SM3, &params_, sizeof params_)
                                        : Mech(CKM_ORV_SM2_SM3);
    }
    CK_ORV_SM2_PARAMS params_{};
};

TEST_P(Pkcs11Sm2Identity, SignatureOfTheMessageVerifiesWithOpenSslUnderTheIdentity) {
    const Bytes message = Text("message digest");
    const Bytes sig = Sign(Mechanism(), Private("sm2"), message);
    EXPECT_TRUE(Sm2VerifiesMessage(keys_.sm2Sign, GetParam().id, message, sig));
    // Shows that the identity really enters the signature. If it were ignored, the check above
    // would pass under any identity, and so would this one.
    Bytes otherId = GetParam().id;
    otherId.push_back('x');
    EXPECT_FALSE(Sm2VerifiesMessage(keys_.sm2Sign, otherId, message, sig));

    // 500 bytes in pieces of 77 are six full pieces and one of 38. SM2 signatures contain a random
    // number, so the result cannot be compared with a whole-message signature as in the RSA test;
    // OpenSSL verifies it instead.
    const Bytes parts = SignInParts(Mechanism(), Private("sm2"), Pattern(500, 2), 77);
    EXPECT_TRUE(Sm2VerifiesMessage(keys_.sm2Sign, GetParam().id, Pattern(500, 2), parts));

    EXPECT_EQ(Verify(Mechanism(), Public("sm2"), message, sig), CKR_OK);
    EXPECT_EQ(Verify(Mechanism(), Public("sm2"), Text("other message"), sig),
              CKR_SIGNATURE_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Identities, Pkcs11Sm2Identity, ::testing::ValuesIn(kIdRows), CaseName);

// ---- SM2 encryption ------------------------------------------------------------------------

class Pkcs11Sm2Cipher : public Pkcs11Crypto, public ::testing::WithParamInterface<size_t> {};

TEST_P(Pkcs11Sm2Cipher, OpenSslCiphertextDecryptsAndOursRoundTrips) {
    const Bytes plain = Pattern(GetParam(), 0x33);
    // The false selects "sm2#exch". The signing key of the same container may not decrypt, as a
    // row of InitRows checks.
    const CK_OBJECT_HANDLE exch = Private("sm2", false);
    // OpenSSL made this ciphertext, so the module has to read the standard encoding and not merely
    // its own output.
    EXPECT_EQ(Decrypt(Mech(CKM_ORV_SM2_ENCRYPT), exch, OpenSslEncrypt(keys_.sm2Exchange, plain)),
              plain);
    // SM2 encryption is randomised, so there is no expected ciphertext to compare with. The first
    // byte and the round trip are checked instead.
    const Bytes ours = Encrypt(Mech(CKM_ORV_SM2_ENCRYPT), Public("sm2", false), plain);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours[0], 0x30) << "a DER SEQUENCE";
    EXPECT_EQ(Decrypt(Mech(CKM_ORV_SM2_ENCRYPT), exch, ours), plain);
}

// 159 bytes is the longest plaintext the module takes; the test below has 160 refused. The rows
// are bare numbers without a name field, so they are named here, as in "len159".
INSTANTIATE_TEST_SUITE_P(Lengths, Pkcs11Sm2Cipher, ::testing::Values(1, 16, 100, 159),
                         [](const auto& i) { return "len" + std::to_string(i.param); });

TEST_F(Pkcs11Crypto, Sm2CipherRefusesTooLongPlainAndAlteredCiphertext) {
    CK_RV rv = CKR_OK;
    // One byte over the limit. rv is passed so that TwoCalls hands the code back. The refusal must
    // also end the operation, or the Init inside the next Encrypt would fail.
    Encrypt(Mech(CKM_ORV_SM2_ENCRYPT), Public("sm2", false), Pattern(160, 1), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
    Encrypt(Mech(CKM_ORV_SM2_ENCRYPT), Public("sm2", false), {}, &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);

    Bytes cipher = OpenSslEncrypt(keys_.sm2Exchange, Pattern(20, 4));
    cipher[cipher.size() - 1] ^= 0x01;  // in C2: the hash no longer matches
    Decrypt(Mech(CKM_ORV_SM2_ENCRYPT), Private("sm2", false), cipher, &rv);
    EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
    // A well-formed but empty DER SEQUENCE: the outer tag is right, while the fields of a
    // ciphertext are absent.
    Decrypt(Mech(CKM_ORV_SM2_ENCRYPT), Private("sm2", false), Bytes{0x30, 0x00}, &rv);
    EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
}

// ---- Digests -------------------------------------------------------------------------------

struct DigestRow {
    const char* name;
    CK_MECHANISM_TYPE mech;
    const EVP_MD* (*md)();
};

const DigestRow kDigestRows[] = {
    {"sha1", CKM_SHA_1, EVP_sha1},
    {"sha256", CKM_SHA256, EVP_sha256},
    {"sm3", CKM_ORV_SM3, EVP_sm3},
};

class Pkcs11Digest : public Pkcs11Crypto, public ::testing::WithParamInterface<DigestRow> {};

TEST_P(Pkcs11Digest, WholeAndInPartsGiveOpenSslsDigest) {
    const DigestRow& row = GetParam();
    // Zero bytes is the digest of the empty message, 64 fills one block exactly, and 1000 runs
    // over many blocks.
    for (size_t n : {0u, 3u, 64u, 1000u}) {
        const Bytes data = Pattern(n, 8);
        const Bytes expect = OpenSslDigest(row.md(), data);
        CK_MECHANISM m = Mech(row.mech);
        ASSERT_EQ(p11_->C_DigestInit(session_, &m), CKR_OK);
        Bytes d = data;
        const Bytes whole = TwoCalls([&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
            return p11_->C_Digest(session_, d.data(), d.size(), out, len);
        });
        EXPECT_EQ(whole, expect) << n << " bytes";

        ASSERT_EQ(p11_->C_DigestInit(session_, &m), CKR_OK);
        // 1000 bytes give 142 pieces of 7 and one of 6. For zero bytes no update is made, so
        // C_DigestFinal must work straight after the Init.
        for (size_t at = 0; at < d.size(); at += 7)
            ASSERT_EQ(p11_->C_DigestUpdate(session_, d.data() + at, std::min<size_t>(7, n - at)),
                      CKR_OK);
        // A short buffer is answered with the length and the digest goes on.
        Bytes out(expect.size() - 1);
        // One byte less than needed, for example 31 for SHA-256. The module has to answer 32 and
        // keep its state, because the second C_DigestFinal below must still give the right digest.
        CK_ULONG len = out.size();
        EXPECT_EQ(p11_->C_DigestFinal(session_, out.data(), &len), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, expect.size());
        out.resize(len);
        ASSERT_EQ(p11_->C_DigestFinal(session_, out.data(), &len), CKR_OK);
        EXPECT_EQ(out, expect) << n << " bytes in parts";
    }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, Pkcs11Digest, ::testing::ValuesIn(kDigestRows), CaseName);

// ---- SM4 -----------------------------------------------------------------------------------

struct Sm4Row {
    const char* name;
    CK_MECHANISM_TYPE mech;
    const EVP_CIPHER* (*cipher)();
    bool iv;
    // The cbc and cbc_pad rows use the same OpenSSL cipher; this flag is what tells them apart on
    // OpenSSL's side, and it also selects the input lengths.
    bool pad;
};

const Sm4Row kSm4Rows[] = {
    {"ecb", CKM_ORV_SM4_ECB, EVP_sm4_ecb, false, false},
    {"cbc", CKM_ORV_SM4_CBC, EVP_sm4_cbc, true, false},
    {"cbc_pad", CKM_ORV_SM4_CBC_PAD, EVP_sm4_cbc, true, true},
};

class Pkcs11Sm4 : public Pkcs11Crypto, public ::testing::WithParamInterface<Sm4Row> {
  protected:
    // The mechanism points into iv_, which is why iv_ is a non-const member while key_ can be
    // const. ECB gets no parameter at all.
    CK_MECHANISM Mechanism() {
        return GetParam().iv ? Mech(GetParam().mech, iv_.data(), iv_.size())
                             : Mech(GetParam().mech);
    }
    Bytes Iv() const { return GetParam().iv ? iv_ : Bytes{}; }
    std::vector<size_t> Lengths() const {
        // With padding the lengths lie on both sides of a block border: 15 bytes encrypt to 16,
        // but 16 encrypt to 32, since a full block gains a whole block of padding. Without
        // padding, lengths other than multiples of 16 are refused.
        if (GetParam().pad) return {0, 1, 15, 16, 17, 100, 208, 500};
        return {0, 16, 32, 208, 224, 512};
    }

    // Encrypts or decrypts in parts of `piece` bytes (each output by the two-call convention).
    Bytes InParts(bool encrypt, CK_OBJECT_HANDLE key, const Bytes& in, size_t piece) {
        CK_MECHANISM m = Mechanism();
        // The encrypt and decrypt calls have matching signatures, so picking the three functions
        // here lets one loop serve both directions.
        auto init = encrypt ? p11_->C_EncryptInit : p11_->C_DecryptInit;
        auto update = encrypt ? p11_->C_EncryptUpdate : p11_->C_DecryptUpdate;
        auto finish = encrypt ? p11_->C_EncryptFinal : p11_->C_DecryptFinal;
        EXPECT_EQ(init(session_, &m, key), CKR_OK);
        Bytes out;
        Bytes data = in;
        // 100 bytes in pieces of 33 give 33, 33, 33 and 1. Empty input skips the loop and its
        // whole output comes from the final call.
        for (size_t at = 0; at < data.size(); at += piece) {
            const CK_ULONG n = std::min(piece, data.size() - at);
            SCOPED_TRACE((encrypt ? "encrypt update at " : "decrypt update at ") +
                         std::to_string(at));
            // An update is called twice with the same input, first for the length. A query that
            // already consumed the input would feed it twice and spoil the comparison with
            // OpenSSL. Pieces smaller than a block can yield no bytes, which TwoCalls returns as
            // an empty part.
            Bytes part = TwoCalls([&](CK_BYTE_PTR o, CK_ULONG_PTR len) {
                return update(session_, data.data() + at, n, o, len);
            });
            out.insert(out.end(), part.begin(), part.end());
        }
        // The final call ends the operation and gives what the updates could not: the padding
        // block when encrypting, or the last plaintext bytes when decrypting, where the padding is
        // recognised once no more input can follow.
        Bytes last =
            TwoCalls([&](CK_BYTE_PTR o, CK_ULONG_PTR len) { return finish(session_, o, len); });
        out.insert(out.end(), last.begin(), last.end());
        return out;
    }

    const Bytes key_ = Hex("0123456789abcdeffedcba9876543210");
    Bytes iv_ = Hex("000102030405060708090a0b0c0d0e0f");
};

TEST_P(Pkcs11Sm4, WholeAndInPartsAgreeWithOpenSsl) {
    const Sm4Row& row = GetParam();
    const CK_OBJECT_HANDLE key = Sm4Key(key_);
    for (size_t n : Lengths()) {
        const Bytes plain = Pattern(n, 0x61);
        const Bytes expect = OpenSslSm4(row.cipher(), true, row.pad, key_, Iv(), plain);
        SCOPED_TRACE(std::to_string(n) + " bytes");
        EXPECT_EQ(Encrypt(Mechanism(), key, plain), expect) << n << " bytes";
        // Decrypts OpenSSL's ciphertext and not the module's own, so a mistake made alike in both
        // directions cannot cancel itself out.
        EXPECT_EQ(Decrypt(Mechanism(), key, expect), plain) << n << " bytes";
        // 1 and 15 stay below a block, 16 is exactly one, and 33 is two blocks and a byte, so the
        // module must carry a remainder from call to call.
        for (size_t piece : {1u, 15u, 16u, 33u}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            EXPECT_EQ(InParts(true, key, plain, piece), expect) << n << " in " << piece;
            EXPECT_EQ(InParts(false, key, expect, piece), plain) << n << " in " << piece;
        }
    }
}

TEST_P(Pkcs11Sm4, RefusesBrokenLengthsAndPadding) {
    const Sm4Row& row = GetParam();
    const CK_OBJECT_HANDLE key = Sm4Key(key_);
    CK_RV rv = CKR_OK;
    // 17 bytes are not whole blocks, so no mode can decrypt them. Encrypting 17 bytes is a fault
    // in the unpadded modes alone, which is why that check sits in the branch below.
    Decrypt(Mechanism(), key, Pattern(17, 1), &rv);
    EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
    if (!row.pad) {
        Encrypt(Mechanism(), key, Pattern(17, 1), &rv);
        EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
        return;
    }
    // A last block whose padding bytes disagree, or a pad count of zero or above 16.
    for (const Bytes& tail :
         {Hex("0102030405060708090a0b0c0d0e0302"), Hex("0102030405060708090a0b0c0d0e0f00"),
          Hex("0102030405060708090a0b0c0d0e0f11")}) {
        // A block of ordinary data goes first, so the bad padding is in the second of two blocks.
        // In the first tail the last byte, 02, calls for two bytes of 02, but the one before it is
        // 03; 0x11 asks for 17 bytes out of a block of 16.
        Bytes block = Pattern(16, 2);
        block.insert(block.end(), tail.begin(), tail.end());
        // Encrypted with padding off, so that the prepared tail stays the last block and OpenSSL
        // adds no valid padding behind it.
        const Bytes cipher = OpenSslSm4(row.cipher(), true, false, key_, Iv(), block);
        Decrypt(Mechanism(), key, cipher, &rv);
        EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
    }
    // Padding makes even an empty plaintext one block long, so an empty ciphertext cannot come
    // from this mode.
    Decrypt(Mechanism(), key, {}, &rv);
    EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
}

INSTANTIATE_TEST_SUITE_P(Modes, Pkcs11Sm4, ::testing::ValuesIn(kSm4Rows), CaseName);

TEST_F(Pkcs11Crypto, Sm4GivesThePublishedExampleBlock) {
    // GM/T 0002 appendix A: the key as plaintext encrypts to 681edf34 d206965e 86b3e94f 536e4246.
    const Bytes key = Hex("0123456789abcdeffedcba9876543210");
    EXPECT_EQ(Encrypt(Mech(CKM_ORV_SM4_ECB), Sm4Key(key), key),
              Hex("681edf34d206965e86b3e94f536e4246"));
}

TEST_F(Pkcs11Crypto, GeneratedSm4KeyEncryptsAndDecryptsAndNeverShowsItsValue) {
    CK_MECHANISM gen = Mech(CKM_ORV_SM4_KEY_GEN);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // A null template with a count of zero is enough: the mechanism itself settles class, type and
    // length.
    ASSERT_EQ(p11_->C_GenerateKey(session_, &gen, nullptr, 0, &key), CKR_OK);
    const Bytes plain = Pattern(64, 5);
    const Bytes cipher = Encrypt(Mech(CKM_ORV_SM4_ECB), key, plain);
    // ECB without padding keeps the length, four blocks in and four out.
    EXPECT_EQ(cipher.size(), 64u);
    EXPECT_NE(cipher, plain);
    EXPECT_EQ(Decrypt(Mech(CKM_ORV_SM4_ECB), key, cipher), plain);

    // The buffer has room for the whole 16-byte key, so the refusal below is about the value being
    // secret and not about space.
    uint8_t value[16];
    CK_ATTRIBUTE a = {CKA_VALUE, value, sizeof value};
    EXPECT_EQ(p11_->C_GetAttributeValue(session_, key, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
}

struct TemplateRow {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    Bytes value;  // empty: the attribute's pointer is null with length 1
    CK_RV expect;
};

// Gives the number in the platform's own size and byte order, which is how PKCS#11 passes CK_ULONG
// attributes.
Bytes Ulong(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// The expected codes fall into three kinds. A known attribute with an impossible value, such as a
// length of 32 for a 16-byte SM4 key, is an invalid value. One that contradicts what the mechanism
// makes, such as another class or a ready key value, is inconsistent. An attribute that has no
// place on such a key is an invalid type.
const TemplateRow kTemplateRows[] = {
    {"token_object", CKA_TOKEN, {CK_TRUE}, CKR_ATTRIBUTE_VALUE_INVALID},
    {"not_sensitive", CKA_SENSITIVE, {CK_FALSE}, CKR_ATTRIBUTE_VALUE_INVALID},
    {"extractable", CKA_EXTRACTABLE, {CK_TRUE}, CKR_ATTRIBUTE_VALUE_INVALID},
    {"for_signing", CKA_SIGN, {CK_TRUE}, CKR_ATTRIBUTE_VALUE_INVALID},
    {"wrong_length", CKA_VALUE_LEN, Ulong(32), CKR_ATTRIBUTE_VALUE_INVALID},
    {"other_class", CKA_CLASS, Ulong(CKO_PUBLIC_KEY), CKR_TEMPLATE_INCONSISTENT},
    {"other_key_type", CKA_KEY_TYPE, Ulong(CKK_AES), CKR_TEMPLATE_INCONSISTENT},
    {"value_given", CKA_VALUE, Bytes(16, 1), CKR_TEMPLATE_INCONSISTENT},
    {"bool_of_two_bytes", CKA_ENCRYPT, {1, 1}, CKR_ATTRIBUTE_VALUE_INVALID},
    {"unknown_attribute", CKA_MODULUS, {1}, CKR_ATTRIBUTE_TYPE_INVALID},
};

class Pkcs11KeyTemplate : public Pkcs11Crypto, public ::testing::WithParamInterface<TemplateRow> {};

TEST_P(Pkcs11KeyTemplate, GenerateKeyRefusesIt) {
    Bytes v = GetParam().value;
    // The row's attribute is the whole template, so the code that comes back can be put down to it
    // alone.
    CK_ATTRIBUTE a = {GetParam().type, v.data(), v.size()};
    CK_MECHANISM gen = Mech(CKM_ORV_SM4_KEY_GEN);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_GenerateKey(session_, &gen, &a, 1, &key), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Templates, Pkcs11KeyTemplate, ::testing::ValuesIn(kTemplateRows),
                         CaseName);

TEST_F(Pkcs11Crypto, CreatedSm4KeyNeedsItsClassTypeAndSixteenValueBytes) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_ORV_SM4;
    // One byte short of an SM4 key, while the class and the type are right.
    Bytes value(15, 1);
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_CreateObject(session_, tmpl, 3, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    // The same array with a count of 2, which leaves CKA_VALUE out: a missing value gets a
    // different code from a bad one.
    EXPECT_EQ(p11_->C_CreateObject(session_, tmpl, 2, &h), CKR_TEMPLATE_INCOMPLETE);
    Bytes good(16, 1);
    // Here the value is a correct 16 bytes, so the missing key type is the one thing left to
    // refuse.
    CK_ATTRIBUTE noType[] = {tmpl[0], {CKA_VALUE, good.data(), good.size()}};
    EXPECT_EQ(p11_->C_CreateObject(session_, noType, 2, &h), CKR_TEMPLATE_INCOMPLETE);
}

// ---- Bad input, call by call -----------------------------------------------------------------

// Every call of an operation, made without its Init, on a session handle that does not exist.
struct CallRow {
    const char* name;
    std::function<CK_RV(CK_FUNCTION_LIST*, CK_SESSION_HANDLE)> call;
};

// buf and len are static because the functions run long after this one has returned, and statics
// need no capture. The calls that give output set len back to 512 first, since a call may change
// it. Pointers and lengths are plausible throughout, so the missing operation is what the module
// has to answer.
std::vector<CallRow> OperationCalls() {
    static CK_BYTE buf[512];
    static CK_ULONG len;
    return {
        {"Encrypt",
         [](auto* f, auto s) {
             len = 512;
             return f->C_Encrypt(s, buf, 16, buf, &len);
         }},
        {"EncryptUpdate",
         [](auto* f, auto s) {
             len = 512;
             return f->C_EncryptUpdate(s, buf, 16, buf, &len);
         }},
        {"EncryptFinal",
         [](auto* f, auto s) {
             len = 512;
             return f->C_EncryptFinal(s, buf, &len);
         }},
        {"Decrypt",
         [](auto* f, auto s) {
             len = 512;
             return f->C_Decrypt(s, buf, 16, buf, &len);
         }},
        {"DecryptUpdate",
         [](auto* f, auto s) {
             len = 512;
             return f->C_DecryptUpdate(s, buf, 16, buf, &len);
         }},
        {"DecryptFinal",
         [](auto* f, auto s) {
             len = 512;
             return f->C_DecryptFinal(s, buf, &len);
         }},
        {"Digest",
         [](auto* f, auto s) {
             len = 512;
             return f->C_Digest(s, buf, 3, buf, &len);
         }},
        {"DigestUpdate", [](auto* f, auto s) { return f->C_DigestUpdate(s, buf, 3); }},
        {"DigestKey", [](auto* f, auto s) { return f->C_DigestKey(s, 1); }},
        {"DigestFinal",
         [](auto* f, auto s) {
             len = 512;
             return f->C_DigestFinal(s, buf, &len);
         }},
        {"Sign",
         [](auto* f, auto s) {
             len = 512;
             return f->C_Sign(s, buf, 32, buf, &len);
         }},
        {"SignUpdate", [](auto* f, auto s) { return f->C_SignUpdate(s, buf, 3); }},
        {"SignFinal",
         [](auto* f, auto s) {
             len = 512;
             return f->C_SignFinal(s, buf, &len);
         }},
        {"Verify", [](auto* f, auto s) { return f->C_Verify(s, buf, 32, buf, 64); }},
        {"VerifyUpdate", [](auto* f, auto s) { return f->C_VerifyUpdate(s, buf, 3); }},
        {"VerifyFinal", [](auto* f, auto s) { return f->C_VerifyFinal(s, buf, 64); }},
    };
}

class Pkcs11NoOperation : public Pkcs11Crypto, public ::testing::WithParamInterface<CallRow> {};

TEST_P(Pkcs11NoOperation, AnswersNotInitializedAndBadSessionHandle) {
    EXPECT_EQ(GetParam().call(p11_, session_), CKR_OPERATION_NOT_INITIALIZED);
    // A handle well away from the open session's. The session must be checked before the
    // operation, otherwise this would give the same answer as the line above.
    EXPECT_EQ(GetParam().call(p11_, session_ + 1000), CKR_SESSION_HANDLE_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Calls, Pkcs11NoOperation, ::testing::ValuesIn(OperationCalls()), CaseName);

// The Init calls: what each refuses, and that a refused Init leaves no operation behind.
struct InitRow {
    const char* name;
    // Gets the fixture as well as the function list, because key handles exist only after SetUp
    // has opened the session and logged in, long after the table is built.
    std::function<CK_RV(Pkcs11Crypto&, CK_FUNCTION_LIST*, CK_SESSION_HANDLE)> call;
    CK_RV expect;
};

class Pkcs11Init : public Pkcs11Crypto, public ::testing::WithParamInterface<InitRow> {};

// Takes the mechanism by value, which gives a temporary from Mech an address to pass on.
CK_RV SignInitWith(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM m, CK_OBJECT_HANDLE k) {
    return f->C_SignInit(s, &m, k);
}

std::vector<InitRow> InitRows() {
    static uint8_t iv8[8];
    static CK_ORV_SM2_PARAMS nullId = {nullptr, 16};
    // Claims 8192 bytes while iv8 has 8, so the length must be refused before the identity is
    // read. SM2 stores the identity's length in bits in two bytes: 8192 * 8 = 65536, one more than
    // fits.
    static CK_ORV_SM2_PARAMS longId = {iv8, 8192};
    static uint8_t param[4];
    return {
        {"sign_null_mechanism",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             return f->C_SignInit(s, nullptr, t.Private("rsa2048"));
         },
         CKR_ARGUMENTS_BAD},
        {"sign_unknown_mechanism",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             return SignInitWith(f, s, Mech(CKM_MD5_RSA_PKCS), t.Private("rsa2048"));
         },
         CKR_MECHANISM_INVALID},
        {"ecdsa_on_sm2_key",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             return SignInitWith(f, s, Mech(CKM_ECDSA), t.Private("sm2"));
         },
         CKR_MECHANISM_INVALID},
        {"sign_with_digest_mechanism",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             // CKM_SHA256 is offered, but for digests. Being in the mechanism list is not enough;
             // it must also suit the operation.
             return SignInitWith(f, s, Mech(CKM_SHA256), t.Private("rsa2048"));
         },
         CKR_MECHANISM_INVALID},
        {"rsa_decrypt_not_offered",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             CK_MECHANISM m = Mech(CKM_RSA_PKCS);
             return f->C_DecryptInit(s, &m, t.Private("rsa2048"));
         },
         CKR_MECHANISM_INVALID},
        {"parameter_where_none_is_taken",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             // Parameter and length are both given to a mechanism that takes neither. The key is
             // right, so nothing else is at fault.
             return SignInitWith(f, s, Mech(CKM_SHA256_RSA_PKCS, param, sizeof param),
                                 t.Private("rsa2048"));
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"sm2_identity_null_with_length",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             return SignInitWith(f, s, Mech(CKM_ORV_SM2_SM3, &nullId, sizeof nullId),
                                 t.Private("sm2"));
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"sm2_identity_too_long",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             return SignInitWith(f, s, Mech(CKM_ORV_SM2_SM3, &longId, sizeof longId),
                                 t.Private("sm2"));
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"sm2_parameter_of_wrong_size",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             return SignInitWith(f, s, Mech(CKM_ORV_SM2_SM3, param, sizeof param),
                                 t.Private("sm2"));
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"sm4_cbc_iv_of_8_bytes",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             // The IV must be one SM4 block, 16 bytes.
             CK_MECHANISM m = Mech(CKM_ORV_SM4_CBC, iv8, sizeof iv8);
             return f->C_EncryptInit(s, &m, t.Sm4Key(Bytes(16, 3)));
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"sm4_cbc_without_iv",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             CK_MECHANISM m = Mech(CKM_ORV_SM4_CBC);
             return f->C_EncryptInit(s, &m, t.Sm4Key(Bytes(16, 3)));
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"key_handle_unknown",
         [](Pkcs11Crypto&, auto* f, auto s) {
             return SignInitWith(f, s, Mech(CKM_SHA256_RSA_PKCS), 999999);
         },
         CKR_KEY_HANDLE_INVALID},
        {"sm2_mechanism_on_rsa_key",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             return SignInitWith(f, s, Mech(CKM_ORV_SM2), t.Private("rsa2048"));
         },
         CKR_KEY_TYPE_INCONSISTENT},
        {"rsa_mechanism_on_sm2_key",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             return SignInitWith(f, s, Mech(CKM_SHA256_RSA_PKCS), t.Private("sm2"));
         },
         CKR_KEY_TYPE_INCONSISTENT},
        {"sign_with_public_key",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             // The key type is RSA as required, but the class is wrong. The module answers that
             // with the same code as a wrong type.
             return SignInitWith(f, s, Mech(CKM_SHA256_RSA_PKCS), t.Public("rsa2048"));
         },
         CKR_KEY_TYPE_INCONSISTENT},
        {"verify_with_private_key",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             CK_MECHANISM m = Mech(CKM_SHA256_RSA_PKCS);
             return f->C_VerifyInit(s, &m, t.Private("rsa2048"));
         },
         CKR_KEY_TYPE_INCONSISTENT},
        {"sm4_key_for_sm2",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             CK_MECHANISM m = Mech(CKM_ORV_SM2_ENCRYPT);
             return f->C_EncryptInit(s, &m, t.Sm4Key(Bytes(16, 3)));
         },
         CKR_KEY_TYPE_INCONSISTENT},
        {"sign_with_exchange_key",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             // An SM2 private key of the right type and class but from the exchange pair, so the
             // answer is about permitted use and not about the key type. The next row is the
             // mirror case, decryption with the signing key.
             return SignInitWith(f, s, Mech(CKM_ORV_SM2), t.Private("sm2", false));
         },
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"decrypt_with_signing_key",
         [](Pkcs11Crypto& t, auto* f, auto s) {
             CK_MECHANISM m = Mech(CKM_ORV_SM2_ENCRYPT);
             return f->C_DecryptInit(s, &m, t.Private("sm2"));
         },
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"digest_null_mechanism",
         [](Pkcs11Crypto&, auto* f, auto s) { return f->C_DigestInit(s, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"digest_with_signature_mechanism",
         [](Pkcs11Crypto&, auto* f, auto s) {
             CK_MECHANISM m = Mech(CKM_SHA256_RSA_PKCS);
             return f->C_DigestInit(s, &m);
         },
         CKR_MECHANISM_INVALID},
        {"generate_key_with_other_mechanism",
         [](Pkcs11Crypto&, auto* f, auto s) {
             // An SM4 mechanism that encrypts but does not make keys.
             CK_MECHANISM m = Mech(CKM_ORV_SM4_ECB);
             CK_OBJECT_HANDLE h;
             return f->C_GenerateKey(s, &m, nullptr, 0, &h);
         },
         CKR_MECHANISM_INVALID},
        {"generate_key_null_handle",
         [](Pkcs11Crypto&, auto* f, auto s) {
             CK_MECHANISM m = Mech(CKM_ORV_SM4_KEY_GEN);
             return f->C_GenerateKey(s, &m, nullptr, 0, nullptr);
         },
         CKR_ARGUMENTS_BAD},
    };
}

TEST_P(Pkcs11Init, IsRefusedAndLeavesNoOperation) {
    EXPECT_EQ(GetParam().call(*this, p11_, session_), GetParam().expect);
    // No operation started: a digest can begin.
    CK_MECHANISM m = Mech(CKM_SHA256);
    // An operation left over from the refused Init would show here as CKR_OPERATION_ACTIVE,
    // because the module does not start a digest beside a running signature; the SecondInit test
    // checks that. Rows that refuse C_GenerateKey start no operation in the first place.
    EXPECT_EQ(p11_->C_DigestInit(session_, &m), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Refusals, Pkcs11Init, ::testing::ValuesIn(InitRows()), CaseName);

class Pkcs11LoggedOut : public Pkcs11Crypto {
  protected:
    // Makes SetUp open the session without a login, so the test decides when the user logs in and
    // out.
    bool LoginFirst() const override { return false; }
};

TEST_F(Pkcs11LoggedOut, PrivateKeysNeedTheUserAndPublicOnesDoNot) {
    // The private key's handle, found while logged in, then the login ended.
    Login();
    const CK_OBJECT_HANDLE priv = Private("rsa2048");
    // From the exchange pair, the one used for encryption.
    const CK_OBJECT_HANDLE pub = Public("sm2", false);
    ASSERT_EQ(p11_->C_Logout(session_), CKR_OK);
    CK_MECHANISM m = Mech(CKM_SHA256_RSA_PKCS);
    EXPECT_EQ(p11_->C_SignInit(session_, &m, priv), CKR_USER_NOT_LOGGED_IN);
    // Encryption with a public key needs no PIN.
    const Bytes cipher = Encrypt(Mech(CKM_ORV_SM2_ENCRYPT), pub, Pattern(10, 1));
    EXPECT_FALSE(cipher.empty());
}

TEST_F(Pkcs11Crypto, SecondInitIsRefusedWhileAnOperationRunsAndNullMechanismCancelsIt) {
    CK_MECHANISM m = Mech(CKM_SHA256_RSA_PKCS);
    const CK_OBJECT_HANDLE key = Private("rsa2048");
    ASSERT_EQ(p11_->C_SignInit(session_, &m, key), CKR_OK);
    EXPECT_EQ(p11_->C_SignInit(session_, &m, key), CKR_OPERATION_ACTIVE);
    CK_MECHANISM d = Mech(CKM_SHA256);
    // One operation per session, even of another kind: a digest cannot start while a signature is
    // under way.
    EXPECT_EQ(p11_->C_DigestInit(session_, &d), CKR_OPERATION_ACTIVE);
    // While an operation runs, a null mechanism cancels it and succeeds. With none running the
    // same call is a bad argument, as the sign_null_mechanism row expects.
    EXPECT_EQ(p11_->C_SignInit(session_, nullptr, key), CKR_OK);
    CK_BYTE data[4] = {}, sig[256];
    CK_ULONG len = sizeof sig;
    EXPECT_EQ(p11_->C_Sign(session_, data, 4, sig, &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Pkcs11Crypto, ShortBufferKeepsTheSignatureOperationAndOtherFailuresEndIt) {
    CK_MECHANISM m = Mech(CKM_SHA256_RSA_PKCS);
    const CK_OBJECT_HANDLE key = Private("rsa2048");
    Bytes data = Text("abc");
    ASSERT_EQ(p11_->C_SignInit(session_, &m, key), CKR_OK);
    // One byte short of the 256 that a 2048-bit key gives.
    Bytes sig(255);
    CK_ULONG len = sig.size();
    EXPECT_EQ(p11_->C_Sign(session_, data.data(), data.size(), sig.data(), &len),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 256u);
    // A length query has to report 256 whatever len held before, so it is set to zero first.
    len = 0;
    EXPECT_EQ(p11_->C_Sign(session_, data.data(), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 256u);
    sig.resize(len);
    // The third call with the same data. The verification after it shows that the short buffer and
    // the query did not hash the data ahead of time: "abc" was signed once, not three times over.
    ASSERT_EQ(p11_->C_Sign(session_, data.data(), data.size(), sig.data(), &len), CKR_OK);
    EXPECT_TRUE(RsaVerifies(keys_.rsa2048, EVP_sha256(), data, sig));
    EXPECT_EQ(p11_->C_Sign(session_, data.data(), data.size(), sig.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED)
        << "a signature ends the operation";

    // One wrong use of C_Sign. It is run on a fresh operation, which it must bring to an end.
    struct Ending {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expect;
    };
    const Ending endings[] = {
        {"null length", [&] { return p11_->C_Sign(session_, data.data(), 3, sig.data(), nullptr); },
         CKR_ARGUMENTS_BAD},
        {"null data with a length",
         [&] { return p11_->C_Sign(session_, nullptr, 3, sig.data(), &len); }, CKR_ARGUMENTS_BAD},
        {"single part after an update",
         [&] {
             // The update turns the operation into a multi-part one, which C_Sign may no longer
             // finish.
             p11_->C_SignUpdate(session_, data.data(), 1);
             return p11_->C_Sign(session_, data.data(), 3, sig.data(), &len);
         },
         CKR_OPERATION_ACTIVE},
    };
    for (const Ending& e : endings) {
        ASSERT_EQ(p11_->C_SignInit(session_, &m, key), CKR_OK);
        // Set again for each case because the previous C_SignFinal or C_Sign may have changed it.
        len = sig.size();
        EXPECT_EQ(e.call(), e.expect) << e.what;
        // Used as a probe: it can answer "not initialized" only if the failed call removed the
        // operation. The Init at the top of the next round relies on that too.
        EXPECT_EQ(p11_->C_SignFinal(session_, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED)
            << e.what << " ends the operation";
    }
}

struct LengthRow {
    const char* name;
    const char* container;
    CK_MECHANISM_TYPE mech;
    size_t dataLen;
};

// PKCS#1 v1.5 padding takes at least 11 bytes of the modulus. That leaves 128 - 11 = 117 bytes for
// rsa1024 and 256 - 11 = 245 for rsa2048, so 118 and 246 are the first lengths that do not fit.
// SM2 takes exactly 32 bytes, tried from both sides.
const LengthRow kLengthRows[] = {
    {"rsa1024_pkcs_118_bytes", "rsa1024", CKM_RSA_PKCS, 118},  // k - 11 + 1
    {"rsa2048_pkcs_246_bytes", "rsa2048", CKM_RSA_PKCS, 246},
    {"rsa2048_pkcs_whole_block", "rsa2048", CKM_RSA_PKCS, 256},
    {"sm2_31_bytes", "sm2", CKM_ORV_SM2, 31},
    {"sm2_33_bytes", "sm2", CKM_ORV_SM2, 33},
};

class Pkcs11DataLength : public Pkcs11Crypto, public ::testing::WithParamInterface<LengthRow> {};

TEST_P(Pkcs11DataLength, SignatureRefusesDataTheMechanismCannotCarry) {
    CK_MECHANISM m = Mech(GetParam().mech);
    ASSERT_EQ(p11_->C_SignInit(session_, &m, Private(GetParam().container)), CKR_OK);
    Bytes data = Pattern(GetParam().dataLen, 1);
    CK_ULONG len = 0;
    // Even the length query refuses the data, without an output buffer. The refusal ends the
    // operation, as the next C_SignInit needs.
    EXPECT_EQ(p11_->C_Sign(session_, data.data(), data.size(), nullptr, &len), CKR_DATA_LEN_RANGE);
    // Single-part mechanisms have no update.
    ASSERT_EQ(p11_->C_SignInit(session_, &m, Private(GetParam().container)), CKR_OK);
    EXPECT_EQ(p11_->C_SignUpdate(session_, data.data(), 1), CKR_FUNCTION_NOT_SUPPORTED);
    // The refused update has ended the operation, so there is nothing to finish.
    EXPECT_EQ(p11_->C_SignFinal(session_, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(p11_->C_VerifyInit(session_, &m, Public(GetParam().container)), CKR_OK);
    // Gives the signature the right length for its key, so that the data length is the only thing
    // wrong: 64 for SM2, 256 for the rsa2048 rows with 246 and 256 bytes, 128 for the rsa1024 row
    // with 118.
    Bytes sig(GetParam().mech == CKM_ORV_SM2 ? 64 : GetParam().dataLen > 200 ? 256 : 128);
    EXPECT_EQ(p11_->C_Verify(session_, data.data(), data.size(), sig.data(), sig.size()),
              CKR_DATA_LEN_RANGE);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Pkcs11DataLength, ::testing::ValuesIn(kLengthRows), CaseName);

TEST_F(Pkcs11Crypto, VerifyRefusesSignaturesOfTheWrongLength) {
    CK_MECHANISM m = Mech(CKM_SHA256_RSA_PKCS);
    Bytes data = Text("abc");
    // 255 and 257 lie on both sides of the correct 256. Zero is passed with a null pointer and
    // counts as a bad argument, not as a wrong length. The Init in the next round succeeds only if
    // the refusal ended the operation.
    for (size_t n : {0u, 255u, 257u}) {
        ASSERT_EQ(p11_->C_VerifyInit(session_, &m, Public("rsa2048")), CKR_OK);
        Bytes sig(n, 1);
        EXPECT_EQ(p11_->C_Verify(session_, data.data(), data.size(), n ? sig.data() : nullptr, n),
                  n == 0 ? CKR_ARGUMENTS_BAD : CKR_SIGNATURE_LEN_RANGE)
            << n;
    }
}

TEST_F(Pkcs11Crypto, FunctionsTheModuleDoesNotOfferSaySo) {
    CK_MECHANISM m = Mech(CKM_RSA_PKCS);
    CK_BYTE buf[16];
    CK_ULONG len = sizeof buf;
    CK_OBJECT_HANDLE h;
    EXPECT_EQ(p11_->C_SignRecoverInit(session_, &m, Private("rsa2048")),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11_->C_VerifyRecoverInit(session_, &m, Public("rsa2048")),
              CKR_FUNCTION_NOT_SUPPORTED);
    // The handles 1 and 2 are made up: the module must say that it lacks the function before it
    // looks at any key.
    EXPECT_EQ(p11_->C_WrapKey(session_, &m, 1, 2, buf, &len), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11_->C_UnwrapKey(session_, &m, 1, buf, 16, nullptr, 0, &h),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11_->C_DeriveKey(session_, &m, 1, nullptr, 0, &h), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11_->C_DigestEncryptUpdate(session_, buf, 16, buf, &len),
              CKR_FUNCTION_NOT_SUPPORTED);
    CK_MECHANISM d = Mech(CKM_SHA256);
    ASSERT_EQ(p11_->C_DigestInit(session_, &d), CKR_OK);
    // Needs the running digest from the line above, since without one the answer would be
    // CKR_OPERATION_NOT_INITIALIZED. The key exists, and the module still declines to digest its
    // value.
    EXPECT_EQ(p11_->C_DigestKey(session_, Sm4Key(Bytes(16, 9))), CKR_KEY_INDIGESTIBLE);
}

// Two sessions stream with one SM4 key at the same time, their calls interleaved: each stream
// keeps its own chaining state.
TEST_F(Pkcs11Crypto, TwoSessionsStreamWithOneSm4KeyEachInItsOwnState) {
    const Bytes key = Hex("00112233445566778899aabbccddeeff");
    // Different IVs, so that a mix-up of the two chaining states would show in the ciphertext.
    Bytes iv1(16, 1), iv2(16, 2);
    const CK_OBJECT_HANDLE h = Sm4Key(key);
    CK_SESSION_HANDLE other = CK_INVALID_HANDLE;
    // A read-only session is enough. The key was made in the first session, but PKCS#11 lets all
    // sessions of the application use it.
    ASSERT_EQ(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    CK_MECHANISM m1 = Mech(CKM_ORV_SM4_CBC_PAD, iv1.data(), 16);
    CK_MECHANISM m2 = Mech(CKM_ORV_SM4_CBC_PAD, iv2.data(), 16);
    ASSERT_EQ(p11_->C_EncryptInit(session_, &m1, h), CKR_OK);
    ASSERT_EQ(p11_->C_EncryptInit(other, &m2, h), CKR_OK);
    const Bytes plain1 = Pattern(100, 3), plain2 = Pattern(100, 4);
    Bytes out1, out2;
    auto step = [&](CK_SESSION_HANDLE s, const Bytes& plain, size_t at, size_t n, Bytes& out) {
        // An update can give more than its own n bytes, because up to 15 bytes held back earlier
        // may complete a block; 16 extra bytes cover that.
        Bytes buf(n + 16);
        CK_ULONG len = buf.size();
        ASSERT_EQ(
            p11_->C_EncryptUpdate(s, const_cast<uint8_t*>(plain.data()) + at, n, buf.data(), &len),
            CKR_OK);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len));
    };
    // 25, 50, 75 and 100 are none of them multiples of 16, so each stream holds an unfinished
    // block (9, 2, 11, then 4 bytes) whenever the other one is called.
    for (size_t at = 0; at < 100; at += 25) {
        step(session_, plain1, at, 25, out1);
        step(other, plain2, at, 25, out2);
    }
    // Pairs hold pointers, so the last block is appended to out1 and out2 themselves. The 4 bytes
    // left over and 12 of padding make that block, 112 bytes in all for a stream.
    for (auto [s, out] : {std::pair{session_, &out1}, std::pair{other, &out2}}) {
        Bytes buf(16);
        CK_ULONG len = buf.size();
        ASSERT_EQ(p11_->C_EncryptFinal(s, buf.data(), &len), CKR_OK);
        out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len));
    }
    EXPECT_EQ(out1, OpenSslSm4(EVP_sm4_cbc(), true, true, key, iv1, plain1));
    EXPECT_EQ(out2, OpenSslSm4(EVP_sm4_cbc(), true, true, key, iv2, plain2));
}

// Threads sign through sessions of their own at once; the module keeps the token library to
// one caller at a time, so every signature is still the card's and verifies.
TEST_F(Pkcs11Crypto, SignaturesFromSeveralThreadsAllVerify) {
    constexpr int kThreads = 4, kEach = 5;
    // Sized before the threads start and indexed by thread number, so no two threads touch the
    // same element and no lock is needed.
    std::vector<std::vector<Bytes>> sigs(kThreads);
    std::vector<CK_RV> failures(kThreads, CKR_OK);
    // Looked up before the threads start because Key searches through session_, which they must
    // not share. Key handles and the login hold for all sessions of the application.
    const CK_OBJECT_HANDLE sm2 = Private("sm2");
    const CK_OBJECT_HANDLE rsa = Private("rsa1024");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
            if (CK_RV rv = p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
                rv != CKR_OK) {
                // The code is stored and checked after the join, so the thread itself makes no
                // test assertion.
                failures[t] = rv;
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                // Even threads sign with SM2 and odd ones with RSA, so different keys and
                // mechanisms meet in the module.
                CK_MECHANISM m = Mech(t % 2 == 0 ? CKM_ORV_SM2_SM3 : CKM_SHA256_RSA_PKCS);
                // The seed differs for each signature as long as kEach is at most 16; the last is
                // 3 * 16 + 4 = 52. A signature that reached the wrong thread would therefore fail
                // to verify.
                Bytes msg = Pattern(50, static_cast<uint8_t>(t * 16 + i));
                // Room for either kind: 64 bytes for SM2, 128 for rsa1024.
                Bytes sig(256);
                CK_ULONG len = sig.size();
                CK_RV rv = p11_->C_SignInit(s, &m, t % 2 == 0 ? sm2 : rsa);
                if (rv == CKR_OK) rv = p11_->C_Sign(s, msg.data(), msg.size(), sig.data(), &len);
                if (rv != CKR_OK) {
                    failures[t] = rv;
                    return;
                }
                sig.resize(len);
                sigs[t].push_back(sig);
            }
        });
    }
    // The results may be read only after the join, which also makes the threads' writes visible
    // here.
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(failures[t], CKR_OK) << "thread " << t;
        ASSERT_EQ(sigs[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            // Rebuilds the message from the same seed that the thread used.
            const Bytes msg = Pattern(50, static_cast<uint8_t>(t * 16 + i));
            // The threads passed no identity parameter, so the SM2 signatures must verify under
            // the default one.
            if (t % 2 == 0)
                EXPECT_TRUE(
                    Sm2VerifiesMessage(keys_.sm2Sign, Text(ORV_SM2_DEFAULT_ID), msg, sigs[t][i]));
            else
                EXPECT_TRUE(RsaVerifies(keys_.rsa1024, EVP_sha256(), msg, sigs[t][i]));
        }
    }
}

}  // namespace
}  // namespace orv::test
