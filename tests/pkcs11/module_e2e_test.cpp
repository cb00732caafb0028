// The module's mapping on a virtual token, through orv-pkcs11.so as an application loads it:
// the token's slot and information, its objects against the keys the card handed out, login
// and PIN changes as the card counts them, key pairs the module generates (checked by OpenSSL
// with the public key the module shows), and certificates and data objects that land on the
// card where the token library finds them.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "pkcs11/crypto_token.h"
#include "pkcs11/openssl_side.h"

namespace orv::test {
namespace {

// Works through the loaded module on a virtual token and compares its answers with OpenSSL and
// with the token library called directly. One global environment holds the function list, the slot
// and the keys the card handed out; the Token fixture opens a new session on that slot for each
// test. Find, One and Attr turn a search into handles and attributes into bytes. Since the card is
// shared, what a test changes stays for the next, so the test that changes the user PIN has to set
// it back.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Registered during static initialisation, before the tests run. GoogleTest owns and deletes the
// environment, so this pointer only borrows it; the cast recovers the derived type from the base
// pointer that the call returns.
CardEnvironment* const g_card = static_cast<CardEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new CardEnvironment(CardEnvironment::kNoArgs)));

// Each test begins with a read/write session and without a login, and calls Login itself when it
// needs private objects or write access.
class Token : public ::testing::Test {
  protected:
    void SetUp() override {
        // Stops here if the environment could not be built, before its function list is used.
        ASSERT_TRUE(g_card->ready) << "no virtual token or no module";
        p11_ = g_card->p11;
        slot_ = g_card->slot;
        ASSERT_EQ(
            p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_),
            CKR_OK);
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped early, and p11_ is then still null. Closing the
        // last session also ends the login, which the next test relies on when it expects private
        // keys to be hidden.
        if (p11_ != nullptr) p11_->C_CloseAllSessions(slot_);
    }

    CK_RV Login(CK_USER_TYPE user, const std::string& pin) {
        // C_Login takes a pointer to non-const characters, so the PIN is copied into a string that
        // can supply one.
        std::string text = pin;
        return p11_->C_Login(s_, user, reinterpret_cast<CK_UTF8CHAR*>(text.data()), text.size());
    }
    // Fetches eight handles at a time and goes on while a batch is full: 11 matches arrive as 8
    // and 3, and exactly 8 need one more round that returns 0. The search is closed at the end
    // because a session can run only one, and the next C_FindObjectsInit would otherwise be
    // refused.
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> t) {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(p11_->C_FindObjectsInit(s_, t.data(), t.size()), CKR_OK);
        CK_OBJECT_HANDLE h[8];
        CK_ULONG n = 0;
        do {
            EXPECT_EQ(p11_->C_FindObjects(s_, h, 8, &n), CKR_OK);
            out.insert(out.end(), h, h + n);
        } while (n == 8);
        EXPECT_EQ(p11_->C_FindObjectsFinal(s_), CKR_OK);
        return out;
    }
    // Class and ID together should name a single object. A different count is recorded as a
    // failure, but the test goes on with the first match, or with an invalid handle when there is
    // none.
    CK_OBJECT_HANDLE One(CK_OBJECT_CLASS cls, const std::string& id) {
        auto found = Find(
            {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(id.data()), id.size()}});
        EXPECT_EQ(found.size(), 1u) << id;
        return found.empty() ? CK_INVALID_HANDLE : found[0];
    }
    // Asks twice: with a null pointer the module reports only the length, then a buffer of that
    // size receives the value. An attribute reported as unavailable becomes an empty result,
    // because that marker is not a usable length.
    Bytes Attr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        EXPECT_EQ(p11_->C_GetAttributeValue(s_, o, &a, 1), CKR_OK) << type;
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(p11_->C_GetAttributeValue(s_, o, &a, 1), CKR_OK) << type;
        return v;
    }
    CK_TOKEN_INFO Info() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(p11_->C_GetTokenInfo(slot_, &info), CKR_OK);
        return info;
    }

    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
};

TEST_F(Token, InformationIsTheCards) {
    const CK_TOKEN_INFO info = Info();
    // Masked to the three flags in question, so other flags that the token sets do not disturb the
    // comparison.
    EXPECT_EQ(info.flags & (CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED),
              CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
    // The field has a fixed width, is padded with spaces and carries no terminator, so its size is
    // passed along. A field of spaces alone means that no serial number was filled in.
    const std::string serial(reinterpret_cast<const char*>(info.serialNumber),
                             sizeof info.serialNumber);
    EXPECT_NE(serial.find_first_not_of(' '), std::string::npos) << "no serial number";
    CK_SLOT_INFO slot{};
    ASSERT_EQ(p11_->C_GetSlotInfo(slot_, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    const std::string description(reinterpret_cast<const char*>(slot.slotDescription),
                                  sizeof slot.slotDescription);
    // The slot stands for one application on the device, and the name in brackets is what tells it
    // apart.
    EXPECT_NE(description.find(std::string("(") + kAppName + ")"), std::string::npos)
        << description;
}

TEST_F(Token, PublicKeysAreTheOnesTheCardMade) {
    EXPECT_EQ(Attr(One(CKO_PUBLIC_KEY, "rsa1024#sign"), CKA_MODULUS),
              KeyNumber(g_card->keys.rsa1024, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(Attr(One(CKO_PUBLIC_KEY, "rsa2048#sign"), CKA_MODULUS),
              KeyNumber(g_card->keys.rsa2048, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(Attr(One(CKO_PUBLIC_KEY, "rsa2048#sign"), CKA_PUBLIC_EXPONENT),
              KeyNumber(g_card->keys.rsa2048, OSSL_PKEY_PARAM_RSA_E));
    // The container sm2 holds two pairs, and only the suffix of the ID separates the signing key
    // from the exchange key. Comparing both with their own points would expose a swap.
    for (auto [id, key] : {std::pair{"sm2#sign", g_card->keys.sm2Sign},
                           std::pair{"sm2#exch", g_card->keys.sm2Exchange}}) {
        // The attribute is the point wrapped as a DER octet string: tag 04, then length 41 hex,
        // which is 65 bytes for the marker and two coordinates of 32.
        Bytes point = {0x04, 0x41};
        const Bytes raw = PublicPoint(key);
        point.insert(point.end(), raw.begin(), raw.end());
        EXPECT_EQ(Attr(One(CKO_PUBLIC_KEY, id), CKA_EC_POINT), point) << id;
    }
    // The private halves only after the login.
    const CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    // Before the login the search succeeds and finds nothing; hidden keys are not reported as an
    // error.
    EXPECT_TRUE(Find({{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&priv), sizeof priv}}).empty());
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    for (const char* id : {"rsa1024#sign", "rsa2048#sign", "sm2#sign", "sm2#exch"})
        EXPECT_NE(One(CKO_PRIVATE_KEY, id), CK_INVALID_HANDLE) << id;
}

TEST_F(Token, WrongPinCountsOnTheCardAndTheRightOneResetsIt) {
    ASSERT_EQ(Login(CKU_USER, "not-the-pin"), CKR_PIN_INCORRECT);
    // The flag is read from the token after a single wrong try. The correct login that follows
    // must clear it, so the order of the two logins is the test itself.
    EXPECT_EQ(Info().flags & CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(Info().flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), 0u);
}

TEST_F(Token, PinChangesAndTheSoSetsItBack) {
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    std::string oldPin = kUserPin, newPin = "changed#2";
    ASSERT_EQ(p11_->C_SetPIN(s_, reinterpret_cast<CK_UTF8CHAR*>(oldPin.data()), oldPin.size(),
                             reinterpret_cast<CK_UTF8CHAR*>(newPin.data()), newPin.size()),
              CKR_OK);
    // A user who is still logged in would get an answer about that state instead of about the PIN,
    // so each new try starts with a logout.
    ASSERT_EQ(p11_->C_Logout(s_), CKR_OK);
    // The old PIN has to fail, and this costs one of the remaining tries; the next login with the
    // new PIN succeeds.
    EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(CKU_USER, newPin), CKR_OK);
    ASSERT_EQ(p11_->C_Logout(s_), CKR_OK);
    // The administrator sets the user PIN back, and the tries are full again.
    ASSERT_EQ(Login(CKU_SO, kAdminPin), CKR_OK);
    std::string again = kUserPin;
    // Restores the PIN that the other tests log in with; if this step fails, they fail too.
    ASSERT_EQ(p11_->C_InitPIN(s_, reinterpret_cast<CK_UTF8CHAR*>(again.data()), again.size()),
              CKR_OK);
    ASSERT_EQ(p11_->C_Logout(s_), CKR_OK);
    EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(Info().flags & CKF_USER_PIN_COUNT_LOW, 0u);
}

// A pair the module generates signs, and OpenSSL verifies it with the modulus the module shows.
TEST_F(Token, GeneratedRsaPairSignsForItsPublicKey) {
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    const CK_ULONG bits = 2048;
    const CK_BBOOL yes = CK_TRUE;
    const std::string label = "made-by-p11";
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, const_cast<CK_ULONG*>(&bits), sizeof bits},
                          {CKA_VERIFY, const_cast<CK_BBOOL*>(&yes), 1}};
    CK_ATTRIBUTE priv[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                           {CKA_SIGN, const_cast<CK_BBOOL*>(&yes), 1}};
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    ASSERT_EQ(p11_->C_GenerateKeyPair(s_, &gen, pub, 2, priv, 2, &hPub, &hPriv), CKR_OK);
    EXPECT_EQ(Attr(hPriv, CKA_ID), Text(label + "#sign"));
    const Bytes n = Attr(hPub, CKA_MODULUS), e = Attr(hPub, CKA_PUBLIC_EXPONENT);
    ASSERT_EQ(n.size(), 256u);

    const Bytes message = Text("signed by a key the module generated");
    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(s_, &sign, hPriv), CKR_OK);
    Bytes sig(256);
    CK_ULONG len = sig.size();
    ASSERT_EQ(
        p11_->C_Sign(s_, const_cast<uint8_t*>(message.data()), message.size(), sig.data(), &len),
        CKR_OK);
    sig.resize(len);

    RSAPUBLICKEYBLOB blob{};
    blob.BitLen = 2048;
    std::memcpy(blob.Modulus + sizeof blob.Modulus - n.size(), n.data(), n.size());
    std::memcpy(blob.PublicExponent + sizeof blob.PublicExponent - e.size(), e.data(), e.size());
    openssl::Pkey key(RsaKeyOf(blob));
    ASSERT_NE(key.get(), nullptr);
    openssl::MdCtx ctx(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()),
              1);

    // A second generation into the same, now full, container is refused: no key is lost.
    EXPECT_EQ(p11_->C_GenerateKeyPair(s_, &gen, pub, 2, priv, 2, &hPub, &hPriv),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Attr(One(CKO_PUBLIC_KEY, label + "#sign"), CKA_MODULUS), n);
}

TEST_F(Token, CertificateLandsInItsKeysContainer) {
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    // A certificate of the card's RSA-1024 signing key, issued by a throwaway CA.
    openssl::Pkey ca(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    ASSERT_NE(ca.get(), nullptr);
    openssl::X509Cert x(X509_new());
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x51);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), g_card->keys.rsa1024);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("e2e-subject"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("e2e-ca"), -1, -1, 0);
    X509_sign(x.get(), ca.get(), EVP_sha256());
    Bytes der(static_cast<size_t>(i2d_X509(x.get(), nullptr)));
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    Bytes subject(static_cast<size_t>(i2d_X509_NAME(X509_get_subject_name(x.get()), nullptr)));
    p = subject.data();
    i2d_X509_NAME(X509_get_subject_name(x.get()), &p);

    const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    const CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
                        {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                        {CKA_VALUE, der.data(), der.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(p11_->C_CreateObject(s_, t, 3, &h), CKR_OK);
    EXPECT_EQ(Attr(h, CKA_ID), Text("rsa1024#sign"));
    EXPECT_EQ(Attr(h, CKA_SUBJECT), subject);

    // The token library reads it from the container.
    DEVHANDLE dev = nullptr;
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    std::vector<char> names(size + 1);
    ASSERT_EQ(ORV_EnumDev(TRUE, names.data(), &size), SAR_OK);
    ASSERT_EQ(ORV_ConnectDev(names.data(), &dev), SAR_OK);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(ORV_OpenApplication(dev, Str(kAppName), &app), SAR_OK);
    HCONTAINER con = nullptr;
    ASSERT_EQ(ORV_OpenContainer(app, Str("rsa1024"), &con), SAR_OK);
    ULONG len = 0;
    ASSERT_EQ(ORV_ExportCertificate(con, TRUE, nullptr, &len), SAR_OK);
    Bytes stored(len);
    ASSERT_EQ(ORV_ExportCertificate(con, TRUE, stored.data(), &len), SAR_OK);
    stored.resize(len);
    EXPECT_EQ(stored, der);
    ORV_CloseContainer(con);
    ORV_CloseApplication(app);
    ORV_DisConnectDev(dev);
}

TEST_F(Token, DataObjectIsAFileOfTheApplication) {
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    const CK_OBJECT_CLASS cls = CKO_DATA;
    const CK_BBOOL yes = CK_TRUE;
    const std::string label = "e2e-note";
    Bytes value = Pattern(700, 3);  // more than one card command's worth
    CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
                        {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(p11_->C_CreateObject(s_, t, 4, &h), CKR_OK);
    EXPECT_EQ(Attr(h, CKA_VALUE), value);
    // A new value of another length, then the object goes with its file.
    Bytes shorter = Pattern(20, 9);
    // Going from 700 bytes to 20 shows whether the stored length follows the value; if the old
    // file were merely overwritten, its tail would come back with it.
    CK_ATTRIBUTE set = {CKA_VALUE, shorter.data(), shorter.size()};
    ASSERT_EQ(p11_->C_SetAttributeValue(s_, h, &set, 1), CKR_OK);
    EXPECT_EQ(Attr(h, CKA_VALUE), shorter);
    ASSERT_EQ(p11_->C_DestroyObject(s_, h), CKR_OK);
    // Searched by label and not through the old handle, so it covers the stored object and not
    // only the handle.
    EXPECT_TRUE(Find({{CKA_LABEL, const_cast<char*>(label.data()), label.size()}}).empty());
}

TEST_F(Token, RandomBytesDifferBetweenCalls) {
    // With 40 random bytes, two equal results have a chance of 1 in 2^320, so equality means that
    // the buffer was not filled or the output repeats. No login is needed for this call.
    Bytes a(40), b(40);
    ASSERT_EQ(p11_->C_GenerateRandom(s_, a.data(), a.size()), CKR_OK);
    ASSERT_EQ(p11_->C_GenerateRandom(s_, b.data(), b.size()), CKR_OK);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orv::test
