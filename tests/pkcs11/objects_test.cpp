// The objects a token shows for its card: per container the certificate and public and private
// key of each pair, linked by CKA_ID, and per file a data object; their attributes against
// OpenSSL's view of the same keys and certificates; finding; creating, changing, destroying.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/openssl.h"
#include "pkcs11/module_fixture.h"
#include "pkcs11/openssl_side.h"
#include "support/param_print.h"

namespace orv::test {
namespace {

using openssl::Pkey;

// Without param the key gets a size of 1024 bits, the form that RSA takes; with it, param is
// passed on as the name that an EC type expects. EVP_PKEY_Q_keygen reads its last argument as a
// variadic, so the bit count must be a size_t and not a plain int. A failed generation gives an
// empty Pkey.
Pkey NewKey(const char* type, const char* param = nullptr) {
    EVP_PKEY* key = nullptr;
    if (param == nullptr)
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{1024});
    else
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
    return Pkey(key);
}

// The card's blob of an OpenSSL RSA key.
Bytes RsaBlobOf(const EVP_PKEY* key) {
    return RsaBlob(KeyNumber(key, OSSL_PKEY_PARAM_RSA_N), KeyNumber(key, OSSL_PKEY_PARAM_RSA_E));
}

// A self-signed certificate of the key, DER.
Bytes SelfSigned(EVP_PKEY* key, const char* cn, long serial) {
    openssl::X509Cert x(X509_new());
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    X509_sign(x.get(), key, EVP_sha256());
    const int len = i2d_X509(x.get(), nullptr);
    Bytes der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    return der;
}

Bytes Der(const X509_NAME* n) {
    const int len = i2d_X509_NAME(n, nullptr);
    Bytes out(static_cast<size_t>(len));
    unsigned char* p = out.data();
    i2d_X509_NAME(n, &p);
    return out;
}

// APP1 holds: "KEYS", an RSA-1024 signing pair (a real OpenSSL key) with a certificate and an
// exchange pair without one; "SM2C", an SM2 signing pair; "EMPTY", no keys; a public file and
// one that only the user may read.
class Objects : public ModuleTest {
  protected:
    // Runs inside SetUp before C_Initialize, so the module meets the finished card. The base call
    // comes first because it makes the reader and the application that devices[0].apps[0] refers
    // to.
    void Populate() override {
        ModuleTest::Populate();
        key_ = NewKey("RSA");
        cert_ = SelfSigned(key_.get(), "orv-unit", 0x1c1);
        FakeApp& app = FakeCard::Get().devices[0].apps[0];
        FakeContainer keys("KEYS");
        keys.type = CONTAINER_TYPE_RSA;
        keys.sign.publicBlob = RsaBlobOf(key_.get());
        keys.sign.certificate = cert_;
        // A made-up modulus is enough where the key is only shown and never used. The first byte
        // 0xC1 has its top bit set, so the number fills all 128 bytes, 1024 bits; with 0x5A it
        // would have 1023.
        exchangeModulus_ = Bytes(128, 0x5A);
        exchangeModulus_[0] = 0xC1;
        keys.exchange.publicBlob = RsaBlob(exchangeModulus_, {0x01, 0x00, 0x01});
        app.containers.push_back(keys);
        FakeContainer sm2("SM2C");
        sm2.type = CONTAINER_TYPE_SM2;
        sm2Key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        // An uncompressed point is 65 bytes: the tag 0x04, then x in bytes 1 to 32 and y in bytes
        // 33 to 64.
        const Bytes point = PublicPoint(sm2Key_.get());
        ASSERT_EQ(point.size(), 65u);
        x_.assign(point.begin() + 1, point.begin() + 33);
        y_.assign(point.begin() + 33, point.begin() + 65);
        sm2.sign.publicBlob = EccBlob(x_, y_);
        app.containers.push_back(sm2);
        app.containers.push_back(FakeContainer("EMPTY"));
        // The first right is the one for reading: anyone for public.txt, the user for secret.txt,
        // which is what makes the second a private object.
        app.files.push_back(
            FakeFile{"public.txt", Text("hello"), SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT});
        app.files.push_back(
            FakeFile{"secret.txt", Text("s3cret"), SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT});
    }

    std::vector<CK_OBJECT_HANDLE> OfClass(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
        return Find(s, {Attribute(CKA_CLASS, cls)});
    }
    // Gives the one object with this class and identifier, such as "KEYS#sign", the container's
    // name with the pair's suffix. None or several fail the test; with none it returns
    // CK_INVALID_HANDLE, with several the first.
    CK_OBJECT_HANDLE One(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& id) {
        Bytes idBytes = Text(id);
        auto found =
            Find(s, {Attribute(CKA_CLASS, cls), Attribute(CKA_ID, idBytes.data(), idBytes.size())});
        EXPECT_EQ(found.size(), 1u) << "class " << cls << " id " << id;
        return found.empty() ? CK_INVALID_HANDLE : found[0];
    }
    std::vector<std::string> Labels(CK_SESSION_HANDLE s, const std::vector<CK_OBJECT_HANDLE>& hs) {
        std::vector<std::string> out;
        for (CK_OBJECT_HANDLE h : hs) {
            Bytes b = Attr(s, h, CKA_LABEL);
            out.emplace_back(b.begin(), b.end());
        }
        // Sorted, so a test states which labels there are and how often, not the order in which
        // the module lists the objects.
        std::sort(out.begin(), out.end());
        return out;
    }

    Pkey key_, sm2Key_;
    Bytes cert_, exchangeModulus_, x_, y_;
};

TEST_F(Objects, PrivateObjectsShowOnlyToTheUser) {
    CK_SESSION_HANDLE s = Open();
    EXPECT_TRUE(OfClass(s, CKO_PRIVATE_KEY).empty());
    EXPECT_EQ(Labels(s, OfClass(s, CKO_PUBLIC_KEY)),
              (std::vector<std::string>{"KEYS", "KEYS", "SM2C"}));
    EXPECT_EQ(Labels(s, OfClass(s, CKO_CERTIFICATE)), (std::vector<std::string>{"KEYS"}));
    EXPECT_EQ(Labels(s, OfClass(s, CKO_DATA)), (std::vector<std::string>{"public.txt"}));
    const size_t publicCount = Find(s).size();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(Labels(s, OfClass(s, CKO_PRIVATE_KEY)),
              (std::vector<std::string>{"KEYS", "KEYS", "SM2C"}));
    EXPECT_EQ(Labels(s, OfClass(s, CKO_DATA)),
              (std::vector<std::string>{"public.txt", "secret.txt"}));
    // Login adds three private keys and secret.txt: four objects.
    EXPECT_EQ(Find(s).size(), publicCount + 4);
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    EXPECT_TRUE(OfClass(s, CKO_PRIVATE_KEY).empty());
}

// On request (for programs such as ssh-agent that stop at a key type they do not know) the SM2
// keys are left out; the RSA ones stay.
TEST_F(Objects, Sm2KeysHiddenOnRequest) {
    // The fixture has already initialised the module, so it must be finalised before a fresh
    // C_Initialize can see the variable.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ::setenv("ORV_PKCS11_HIDE_SM2", "1", 1);
    // The result is kept and checked only after unsetenv, so a failed start does not carry the
    // variable into the tests that follow.
    const CK_RV rv = f_->C_Initialize(nullptr);
    ::unsetenv("ORV_PKCS11_HIDE_SM2");
    ASSERT_EQ(rv, CKR_OK);
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    // The filter is on the key type alone, so it would catch an SM2 public key as well as a
    // private one.
    const CK_KEY_TYPE ec = CKK_EC;
    EXPECT_TRUE(Find(s, {Attribute(CKA_KEY_TYPE, ec)}).empty());
    EXPECT_EQ(Labels(s, OfClass(s, CKO_PRIVATE_KEY)), (std::vector<std::string>{"KEYS", "KEYS"}));
    // Without the request, after the next initialisation, they are back.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // Nobody has logged in since the module started again, so only the public half of the SM2 pair
    // is there: one object.
    s = Open();
    EXPECT_EQ(Find(s, {Attribute(CKA_KEY_TYPE, ec)}).size(), 1u);
}

TEST_F(Objects, HandlesStayWhileTheObjectsDo) {
    CK_SESSION_HANDLE s = Open();
    const std::vector<CK_OBJECT_HANDLE> before = Find(s);
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);  // the objects are read again
    const std::vector<CK_OBJECT_HANDLE> after = Find(s);
    for (CK_OBJECT_HANDLE h : before)
        EXPECT_NE(std::find(after.begin(), after.end(), h), after.end()) << h;
    // A handle of a private object is no handle once the user has gone.
    const CK_OBJECT_HANDLE priv = One(s, CKO_PRIVATE_KEY, "KEYS#sign");
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(s, priv, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Objects, RsaPairSharesItsIdAndShowsOpenSslsNumbers) {
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE pub = One(s, CKO_PUBLIC_KEY, "KEYS#sign");
    const CK_OBJECT_HANDLE priv = One(s, CKO_PRIVATE_KEY, "KEYS#sign");
    const CK_OBJECT_HANDLE cert = One(s, CKO_CERTIFICATE, "KEYS#sign");
    const Bytes n = KeyNumber(key_.get(), OSSL_PKEY_PARAM_RSA_N);
    // The modulus has 128 bytes, hence 1024 bits; the exponent bytes 01 00 01 are 65537,
    // big-endian without leading zeros.
    for (CK_OBJECT_HANDLE h : {pub, priv}) {
        EXPECT_EQ(Ulong(s, h, CKA_KEY_TYPE), CKK_RSA);
        EXPECT_EQ(Attr(s, h, CKA_MODULUS), n);
        EXPECT_EQ(Attr(s, h, CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
        EXPECT_EQ(Ulong(s, h, CKA_MODULUS_BITS), 1024u);
        EXPECT_TRUE(Bool(s, h, CKA_TOKEN));
    }
    EXPECT_TRUE(Bool(s, pub, CKA_VERIFY));
    EXPECT_FALSE(Bool(s, pub, CKA_ENCRYPT));
    EXPECT_FALSE(Bool(s, pub, CKA_PRIVATE));
    EXPECT_TRUE(Bool(s, priv, CKA_SIGN));
    EXPECT_FALSE(Bool(s, priv, CKA_DECRYPT));
    EXPECT_TRUE(Bool(s, priv, CKA_PRIVATE));
    EXPECT_TRUE(Bool(s, priv, CKA_SENSITIVE));
    EXPECT_FALSE(Bool(s, priv, CKA_EXTRACTABLE));
    EXPECT_TRUE(Bool(s, priv, CKA_NEVER_EXTRACTABLE));
    EXPECT_EQ(Attr(s, cert, CKA_VALUE), cert_);
    // The exchange pair: its own identifier, and no use a PKCS#11 call could make of it (the
    // card only unwraps session keys with it), so no program picks it to decrypt.
    const CK_OBJECT_HANDLE xpub = One(s, CKO_PUBLIC_KEY, "KEYS#exch");
    const CK_OBJECT_HANDLE xpriv = One(s, CKO_PRIVATE_KEY, "KEYS#exch");
    EXPECT_EQ(Attr(s, xpub, CKA_MODULUS), exchangeModulus_);
    for (CK_ATTRIBUTE_TYPE use : {CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY})
        EXPECT_FALSE(Bool(s, xpub, use)) << use;
    for (CK_ATTRIBUTE_TYPE use : {CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN})
        EXPECT_FALSE(Bool(s, xpriv, use)) << use;
}

// The curve is told by the DER of its object identifier and the point is wrapped in an OCTET
// STRING, as PKCS#11 asks of EC keys.
TEST_F(Objects, Sm2KeysAreEcKeysOnTheSm2Curve) {
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE pub = One(s, CKO_PUBLIC_KEY, "SM2C#sign");
    const CK_OBJECT_HANDLE priv = One(s, CKO_PRIVATE_KEY, "SM2C#sign");
    // Tag 06, length 8, then the identifier in base 128: 1.2 packs into 1*40+2 = 42 = 0x2A, and
    // 156 takes two bytes, 0x81 0x1C, as 1*128+28.
    const Bytes oid = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
    // The point as OpenSSL names the curve's DER: 1.2.156.10197.1.301.
    ASN1_OBJECT* sm2 = OBJ_txt2obj("1.2.156.10197.1.301", 1);
    Bytes der(static_cast<size_t>(i2d_ASN1_OBJECT(sm2, nullptr)));
    unsigned char* p = der.data();
    i2d_ASN1_OBJECT(sm2, &p);
    ASN1_OBJECT_free(sm2);
    EXPECT_EQ(der, oid);
    // 0x04 0x41 opens an OCTET STRING of 65 bytes; the second 0x04 is the point's own mark for the
    // uncompressed form, followed by x and y.
    Bytes point = {0x04, 0x41, 0x04};
    point.insert(point.end(), x_.begin(), x_.end());
    point.insert(point.end(), y_.begin(), y_.end());
    EXPECT_EQ(Ulong(s, pub, CKA_KEY_TYPE), CKK_EC);
    EXPECT_EQ(Attr(s, pub, CKA_EC_PARAMS), oid);
    EXPECT_EQ(Attr(s, pub, CKA_EC_POINT), point);
    EXPECT_EQ(Ulong(s, priv, CKA_KEY_TYPE), CKK_EC);
    EXPECT_EQ(Attr(s, priv, CKA_EC_PARAMS), oid);
    EXPECT_TRUE(Bool(s, priv, CKA_SIGN));
    EXPECT_FALSE(Bool(s, priv, CKA_DECRYPT));
}

// An SM2 exchange pair encrypts and decrypts (SM2 encryption with the card's exchange key).
TEST_F(Objects, Sm2ExchangePairDecrypts) {
    // The pair is put on the card after C_Initialize, so the test also needs the module to read
    // the containers later than that. The coordinates are filler, since only the flags are looked
    // at.
    App().Container("SM2C")->exchange.publicBlob = EccBlob(Bytes(32, 0x33), Bytes(32, 0x44));
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE pub = One(s, CKO_PUBLIC_KEY, "SM2C#exch");
    const CK_OBJECT_HANDLE priv = One(s, CKO_PRIVATE_KEY, "SM2C#exch");
    EXPECT_TRUE(Bool(s, pub, CKA_ENCRYPT));
    EXPECT_FALSE(Bool(s, pub, CKA_VERIFY));
    EXPECT_TRUE(Bool(s, priv, CKA_DECRYPT));
    EXPECT_FALSE(Bool(s, priv, CKA_SIGN));
}

Bytes PublicKeyInfo(EVP_PKEY* key) {
    Bytes der(static_cast<size_t>(i2d_PUBKEY(key, nullptr)));
    unsigned char* p = der.data();
    i2d_PUBKEY(key, &p);
    return der;
}

// The SubjectPublicKeyInfo that programs read instead of the key's numbers is OpenSSL's DER.
TEST_F(Objects, PublicKeyInfoIsOpenSslsDer) {
    // Login is needed for the private halves; they carry the public key's information too, so a
    // program that holds only the private object can still learn the public key.
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    const Bytes rsa = PublicKeyInfo(key_.get()), sm2 = PublicKeyInfo(sm2Key_.get());
    EXPECT_EQ(Attr(s, One(s, CKO_PUBLIC_KEY, "KEYS#sign"), CKA_PUBLIC_KEY_INFO), rsa);
    EXPECT_EQ(Attr(s, One(s, CKO_PRIVATE_KEY, "KEYS#sign"), CKA_PUBLIC_KEY_INFO), rsa);
    EXPECT_EQ(Attr(s, One(s, CKO_PUBLIC_KEY, "SM2C#sign"), CKA_PUBLIC_KEY_INFO), sm2);
    EXPECT_EQ(Attr(s, One(s, CKO_PRIVATE_KEY, "SM2C#sign"), CKA_PUBLIC_KEY_INFO), sm2);
    // And OpenSSL reads the RSA one back as the same key.
    const unsigned char* p = rsa.data();
    Pkey back(d2i_PUBKEY(nullptr, &p, static_cast<long>(rsa.size())));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key_.get()), 1);
}

// The token library writes whole lists and certificates whatever room it was given; another
// program may change them between the length query and the read. The sanitizer build shows a
// buffer sized only by the first answer.
TEST_F(Objects, OutputsThatGrowBetweenTheTwoCallsStayInTheirBuffers) {
    FakeCard::Get().uncheckedSizes = true;
    // Adds a container with a 64-letter name between the two calls, so the list to be written is
    // longer than the length just told.
    FakeCard::Get().afterLengthQuery["EnumContainer"] = [] {
        FakeCard::Get().devices[0].apps[0].containers.push_back(
            FakeContainer(std::string(64, 'L')));
    };
    FakeCard::Get().afterLengthQuery["ExportCertificate"] = [] {
        // resize keeps the certificate's own bytes and adds 0x30 up to 9000, far beyond the first
        // length.
        FakeCard::Get().devices[0].apps[0].Container("KEYS")->sign.certificate.resize(9000, 0x30);
    };
    CK_SESSION_HANDLE s = Open();
    EXPECT_FALSE(Find(s).empty());
    // The hooks must have run, or the test would pass without having changed anything; a hook is
    // expected to leave the map once used.
    EXPECT_TRUE(FakeCard::Get().afterLengthQuery.empty()) << "the changes did not happen";
}

TEST_F(Objects, CertificateFieldsAreOpenSsls) {
    CK_SESSION_HANDLE s = Open();
    const CK_OBJECT_HANDLE cert = One(s, CKO_CERTIFICATE, "KEYS#sign");
    const unsigned char* p = cert_.data();
    openssl::X509Cert x(d2i_X509(nullptr, &p, static_cast<long>(cert_.size())));
    ASSERT_NE(x.get(), nullptr);
    EXPECT_EQ(Attr(s, cert, CKA_SUBJECT), Der(X509_get_subject_name(x.get())));
    EXPECT_EQ(Attr(s, cert, CKA_ISSUER), Der(X509_get_issuer_name(x.get())));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    Bytes serialDer(static_cast<size_t>(i2d_ASN1_INTEGER(serial, nullptr)));
    unsigned char* q = serialDer.data();
    i2d_ASN1_INTEGER(serial, &q);
    EXPECT_EQ(Attr(s, cert, CKA_SERIAL_NUMBER), serialDer);
    EXPECT_EQ(serialDer, (Bytes{0x02, 0x02, 0x01, 0xC1}));
    EXPECT_EQ(Ulong(s, cert, CKA_CERTIFICATE_TYPE), CKC_X_509);
    EXPECT_FALSE(Bool(s, cert, CKA_PRIVATE));
}

TEST_F(Objects, AttributeAnswersFollowTheTwoCallRules) {
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE priv = One(s, CKO_PRIVATE_KEY, "KEYS#sign");
    CK_BYTE small[4];
    CK_BYTE big[512];
    // One call with five entries that end in different ways: an entry that fails must not stop the
    // ones after it, so the label at the end still has to arrive.
    CK_ATTRIBUTE t[] = {
        {CKA_MODULUS, nullptr, 0},                // length asked
        {CKA_MODULUS, small, sizeof small},       // too small
        {CKA_PRIVATE_EXPONENT, big, sizeof big},  // never given
        {CKA_VALUE_LEN, big, sizeof big},         // not an attribute of the key
        {CKA_LABEL, big, sizeof big},             // fine
    };
    const CK_RV rv = f_->C_GetAttributeValue(s, priv, t, 5);
    // PKCS#11 leaves open which of several errors the call reports, so each of the three that this
    // template causes is accepted.
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
                rv == CKR_BUFFER_TOO_SMALL)
        << rv;
    // The length query gives 128, the bytes of a 1024-bit modulus. The three failed entries give
    // CK_UNAVAILABLE_INFORMATION, the one whose buffer was too small included.
    EXPECT_EQ(t[0].ulValueLen, 128u);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // Three entries share big; only the label may write to it, so its first four bytes are the
    // name.
    EXPECT_EQ(t[4].ulValueLen, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 4), "KEYS");

    // Asked alone, each cause has its own error: a private exponent exists but is not shown, while
    // a key has no CKA_VALUE_LEN of this kind at all.
    CK_ATTRIBUTE secret = {CKA_PRIVATE_EXPONENT, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(s, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
    CK_ATTRIBUTE missing = {CKA_VALUE_LEN, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(s, priv, &missing, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(f_->C_GetAttributeValue(s, priv, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GetAttributeValue(s, 0, &missing, 1), CKR_OBJECT_HANDLE_INVALID);
    CK_ULONG size = 0;
    EXPECT_EQ(f_->C_GetObjectSize(s, priv, &size), CKR_OK);
    EXPECT_GT(size, 128u);
    EXPECT_EQ(f_->C_GetObjectSize(s, priv, nullptr), CKR_ARGUMENTS_BAD);
}

// An area one byte short of a value gets nothing: the value is not cut to fit nor written past
// the area's end, its length reads CK_UNAVAILABLE_INFORMATION, and the attributes around it in
// the same call are still answered. The area that fits exactly takes the whole value.
TEST_F(Objects, AreaOneByteShortGetsNoValueAndTheOthersAreStillFilled) {
    CK_SESSION_HANDLE s = Open();
    Bytes point = {0x04, 0x41, 0x04};
    point.insert(point.end(), x_.begin(), x_.end());
    point.insert(point.end(), y_.begin(), y_.end());
    const struct {
        const char* name;
        CK_OBJECT_CLASS cls;
        const char* id;
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
    } rows[] = {
        {"certificate value", CKO_CERTIFICATE, "KEYS#sign", CKA_VALUE, cert_},
        {"certificate label", CKO_CERTIFICATE, "KEYS#sign", CKA_LABEL, Text("KEYS")},
        {"RSA modulus", CKO_PUBLIC_KEY, "KEYS#sign", CKA_MODULUS,
         KeyNumber(key_.get(), OSSL_PKEY_PARAM_RSA_N)},
        {"SM2 point", CKO_PUBLIC_KEY, "SM2C#sign", CKA_EC_POINT, point},
    };
    constexpr uint8_t kUntouched = 0xA5;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CK_OBJECT_HANDLE object = One(s, row.cls, row.id);
        const size_t len = row.value.size();
        for (const size_t area : {len - 1, len}) {
            Bytes buffer(len + 1, kUntouched);
            CK_ULONG cls = CK_UNAVAILABLE_INFORMATION;
            CK_BYTE token = 0xFF;
            CK_ATTRIBUTE t[] = {
                {CKA_CLASS, &cls, sizeof cls},
                {row.type, buffer.data(), area},
                {CKA_TOKEN, &token, sizeof token},
            };
            const bool fits = area == len;
            EXPECT_EQ(f_->C_GetAttributeValue(s, object, t, 3),
                      fits ? CKR_OK : CKR_BUFFER_TOO_SMALL)
                << "area " << area;
            EXPECT_EQ(t[1].ulValueLen, fits ? len : CK_UNAVAILABLE_INFORMATION) << "area " << area;
            EXPECT_EQ(buffer[area], kUntouched) << "written past an area of " << area;
            if (fits) {
                EXPECT_TRUE(std::equal(row.value.begin(), row.value.end(), buffer.begin()));
            }
            EXPECT_EQ(t[0].ulValueLen, sizeof cls);
            EXPECT_EQ(cls, row.cls);
            EXPECT_EQ(t[2].ulValueLen, sizeof token);
            EXPECT_EQ(token, CK_TRUE);
        }
    }
}

// The file's name is the object's label and its contents the value; the file's read right decides
// CKA_PRIVATE, so secret.txt is looked for only after login.
TEST_F(Objects, DataObjectsAreTheFiles) {
    CK_SESSION_HANDLE s = Open();
    Bytes name = Text("public.txt");
    auto found = Find(s, {Attribute(CKA_LABEL, name.data(), name.size())});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Attr(s, found[0], CKA_VALUE), Text("hello"));
    EXPECT_FALSE(Bool(s, found[0], CKA_PRIVATE));
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    name = Text("secret.txt");
    found = Find(s, {Attribute(CKA_LABEL, name.data(), name.size())});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Attr(s, found[0], CKA_VALUE), Text("s3cret"));
    EXPECT_TRUE(Bool(s, found[0], CKA_PRIVATE));
}

TEST_F(Objects, FindMatchesWholeValuesAndTakesAnyTrueByte) {
    CK_SESSION_HANDLE s = Open();
    // PKCS#11 counts any nonzero CK_BBOOL as true, so 2 must match like CK_TRUE. The objects here
    // are all on the card, so the search finds as many as one without a template.
    const CK_BYTE oddTrue = 2;
    EXPECT_EQ(Find(s, {Attribute(CKA_TOKEN, oddTrue)}).size(), Find(s).size());
    Bytes part = Text("KEYS");  // the start of an identifier matches nothing
    EXPECT_TRUE(Find(s, {Attribute(CKA_ID, part.data(), part.size())}).empty());
    Bytes id = Text("KEYS#sign");
    EXPECT_EQ(Find(s, {Attribute(CKA_ID, id.data(), id.size())}).size(), 2u);  // public + cert
    // Two bytes are no CK_BBOOL, so the template itself is refused instead of matching nothing.
    const CK_BYTE wideBool[2] = {1, 0};
    CK_ATTRIBUTE bad = Attribute(CKA_TOKEN, wideBool, 2);
    EXPECT_EQ(f_->C_FindObjectsInit(s, &bad, 1), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(Objects, FindStateChecks) {
    // The calls have a strict order: Init, then FindObjects as often as needed, then Final. A call
    // out of turn gets an error that tells which way it was wrong.
    CK_SESSION_HANDLE s = Open();
    CK_OBJECT_HANDLE h[4];
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_FindObjects(s, h, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OPERATION_NOT_INITIALIZED);
    // A null template is fine with a count of 0 and means no filter, but not with a count of 1.
    EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 1), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    // The refused second Init and the calls with null pointers must leave the running search as it
    // was: the loop below still gets every handle from the first.
    EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(f_->C_FindObjects(s, nullptr, 4, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_FindObjects(s, h, 4, nullptr), CKR_ARGUMENTS_BAD);
    // One at a time gives what all at once gives.
    std::vector<CK_OBJECT_HANDLE> single;
    do {
        ASSERT_EQ(f_->C_FindObjects(s, h, 1, &n), CKR_OK);
        single.insert(single.end(), h, h + n);
    } while (n == 1);
    // Final has to come before the comparison, because Find starts a search of its own in the same
    // session.
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(single, Find(s));
}

// Adds a read-write session with the user logged in, which the module asks for before it changes
// the card. The constants are members because Attribute keeps a pointer to the value, so they last
// as long as the test does.
class CreateAsUser : public Objects {
  protected:
    void SetUp() override {
        Objects::SetUp();
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
    }
    CK_RV Create(std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* h) {
        return f_->C_CreateObject(s_, t.data(), t.size(), h);
    }
    CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
    const CK_OBJECT_CLASS data_ = CKO_DATA;
    const CK_OBJECT_CLASS certClass_ = CKO_CERTIFICATE;
    const CK_BBOOL yes_ = CK_TRUE;
    const CK_BBOOL no_ = CK_FALSE;
};

TEST_F(CreateAsUser, DataObjectBecomesAFileWithItsRights) {
    Bytes label = Text("note"), value = Text("a private note");
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(
        Create({Attribute(CKA_CLASS, data_), Attribute(CKA_TOKEN, yes_),
                Attribute(CKA_PRIVATE, yes_), Attribute(CKA_LABEL, label.data(), label.size()),
                Attribute(CKA_VALUE, value.data(), value.size())},
               &h),
        CKR_OK);
    FakeFile* f = App().File("note");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->data, value);
    // CKA_PRIVATE has to reach the card as a right that lets only the user read the file, not just
    // as a flag in the module.
    EXPECT_EQ(f->readRights, SECURE_USER_ACCOUNT);
    EXPECT_EQ(Attr(s_, h, CKA_VALUE), value);
    EXPECT_TRUE(Bool(s_, h, CKA_PRIVATE));
    // A second object of the same name would be the same file.
    EXPECT_EQ(Create({Attribute(CKA_CLASS, data_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_LABEL, label.data(), label.size())},
                     &h),
              CKR_ATTRIBUTE_VALUE_INVALID);
}

// A card that sets its own rights would show a private object to anyone: it is refused.
TEST_F(CreateAsUser, PrivateDataObjectIsRefusedWhereTheCardMakesFilesPublic) {
    FakeCard::Get().cardSetsRights = true;
    Bytes label = Text("hidden"), value = Text("v");
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(
        Create({Attribute(CKA_CLASS, data_), Attribute(CKA_TOKEN, yes_),
                Attribute(CKA_PRIVATE, yes_), Attribute(CKA_LABEL, label.data(), label.size()),
                Attribute(CKA_VALUE, value.data(), value.size())},
               &h),
        CKR_ATTRIBUTE_VALUE_INVALID);
    // The refusal must leave no file behind, not even a public one.
    EXPECT_EQ(App().File("hidden"), nullptr);
    // Without CKA_PRIVATE the same template promises nothing that the card cannot keep, so it goes
    // through.
    ASSERT_EQ(Create({Attribute(CKA_CLASS, data_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_LABEL, label.data(), label.size()),
                      Attribute(CKA_VALUE, value.data(), value.size())},
                     &h),
              CKR_OK);
    EXPECT_EQ(App().File("hidden")->data, value);
}

TEST_F(CreateAsUser, DataObjectValueChangesTheFileAndKeepsTheHandle) {
    Bytes name = Text("public.txt");
    auto found = Find(s_, {Attribute(CKA_LABEL, name.data(), name.size())});
    ASSERT_EQ(found.size(), 1u);
    Bytes value = Text("a longer value than before");
    CK_ATTRIBUTE set = Attribute(CKA_VALUE, value.data(), value.size());
    ASSERT_EQ(f_->C_SetAttributeValue(s_, found[0], &set, 1), CKR_OK);
    EXPECT_EQ(App().File("public.txt")->data, value);
    EXPECT_EQ(App().File("public.txt")->readRights, SECURE_ANYONE_ACCOUNT);
    EXPECT_EQ(Attr(s_, found[0], CKA_VALUE), value);
    // A new label is the object's (kept beside the file); the file keeps its name.
    Bytes other = Text("renamed");
    CK_ATTRIBUTE rename = Attribute(CKA_LABEL, other.data(), other.size());
    EXPECT_EQ(f_->C_SetAttributeValue(s_, found[0], &rename, 1), CKR_OK);
    EXPECT_EQ(Attr(s_, found[0], CKA_LABEL), other);
    CK_ATTRIBUTE same = Attribute(CKA_LABEL, name.data(), name.size());
    EXPECT_EQ(f_->C_SetAttributeValue(s_, found[0], &same, 1), CKR_OK);
    EXPECT_EQ(Attr(s_, found[0], CKA_LABEL), name);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE classChange = Attribute(CKA_CLASS, cls);
    EXPECT_EQ(f_->C_SetAttributeValue(s_, found[0], &classChange, 1), CKR_ATTRIBUTE_READ_ONLY);
    // A new file that cannot be written leaves the old contents in place.
    FakeCard::Get().failures["WriteFile"] = SAR_WRITEFILEERR;
    FakeCard::Get().failuresLeft["WriteFile"] = 1;
    Bytes third = Text("third");
    CK_ATTRIBUTE failing = Attribute(CKA_VALUE, third.data(), third.size());
    EXPECT_EQ(f_->C_SetAttributeValue(s_, found[0], &failing, 1), CKR_DEVICE_ERROR);
    FakeCard::Get().failures.clear();
    ASSERT_NE(App().File("public.txt"), nullptr);
    EXPECT_EQ(App().File("public.txt")->data, value);
}

// One faulty template: name labels the test, kind picks the case in the switch below, and expected
// is the error it must get.
struct BadCreate {
    const char* name;
    int kind;  // what the template leaves out or gets wrong
    CK_RV expected;
};
ORV_PRINT_PARAMS_BY_NAME

class BadTemplates : public CreateAsUser, public ::testing::WithParamInterface<BadCreate> {};

TEST_P(BadTemplates, AreRefusedAndChangeNothing) {
    Bytes label = Text("f1"), longLabel(40, 'n'), value = Text("v");
    const CK_ULONG unknownClass = CKO_HW_FEATURE;
    const CK_BYTE wideBool[4] = {1, 0, 0, 0};
    // The template starts out as one that would be accepted, and each case spoils one thing in it,
    // so the error has one cause. The cases count on the order class, token, label, value at 0 to
    // 3.
    std::vector<CK_ATTRIBUTE> t = {Attribute(CKA_CLASS, data_), Attribute(CKA_TOKEN, yes_),
                                   Attribute(CKA_LABEL, label.data(), label.size()),
                                   Attribute(CKA_VALUE, value.data(), value.size())};
    switch (GetParam().kind) {
        case 0:
            t.erase(t.begin());
            break;  // no class
        case 1:
            t[2] = Attribute(CKA_LABEL, longLabel.data(), longLabel.size());
            break;
        case 2:
            t.erase(t.begin() + 2);
            break;  // no name
        case 3:
            t.push_back(Attribute(CKA_SIGN, yes_));
            break;  // not a data attribute
        case 4:
            // The same type twice is refused even though both values agree.
            t.push_back(Attribute(CKA_LABEL, label.data(), label.size()));
            break;  // twice
        case 5:
            // Four bytes where a CK_BBOOL has one; the first is 1, so a check of that byte alone
            // would let it through.
            t[1] = Attribute(CKA_TOKEN, wideBool, sizeof wideBool);
            break;
        case 6:
            // CKO_HW_FEATURE is a real PKCS#11 class, but not one that can be created here.
            t[0] = Attribute(CKA_CLASS, unknownClass);
            break;
        case 7:
            // A null pointer with a length of 5 must be refused before anything reads through it.
            t[3] = CK_ATTRIBUTE{CKA_VALUE, nullptr, 5};
            break;
        case 8:  // a file keeps no application name
            t.push_back(Attribute(CKA_APPLICATION, label.data(), label.size()));
            break;
    }
    // The count comes from the model, so a file that was made although the call reported an error
    // would show.
    const size_t files = App().files.size();
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(Create(t, &h), GetParam().expected);
    EXPECT_EQ(App().files.size(), files);
}

// Each entry's number must match a case in the switch above. The name becomes the end of the
// test's name, so it may hold only letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Create, BadTemplates,
    ::testing::Values(BadCreate{"no_class", 0, CKR_TEMPLATE_INCOMPLETE},
                      BadCreate{"long_name", 1, CKR_ATTRIBUTE_VALUE_INVALID},
                      BadCreate{"no_name", 2, CKR_TEMPLATE_INCOMPLETE},
                      BadCreate{"foreign_attribute", 3, CKR_ATTRIBUTE_TYPE_INVALID},
                      BadCreate{"twice", 4, CKR_TEMPLATE_INCONSISTENT},
                      BadCreate{"wide_bool", 5, CKR_ATTRIBUTE_VALUE_INVALID},
                      BadCreate{"unknown_class", 6, CKR_ATTRIBUTE_VALUE_INVALID},
                      BadCreate{"null_value", 7, CKR_ATTRIBUTE_VALUE_INVALID},
                      BadCreate{"application_not_kept", 8, CKR_ATTRIBUTE_VALUE_INVALID}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(CreateAsUser, ChangesNeedAReadWriteSessionAndTheUser) {
    Bytes label = Text("f2");
    std::vector<CK_ATTRIBUTE> t = {Attribute(CKA_CLASS, data_), Attribute(CKA_TOKEN, yes_),
                                   Attribute(CKA_LABEL, label.data(), label.size())};
    // The user's login holds for the whole token, so the read-only session is logged in too and
    // its kind is the one thing that stops the change.
    CK_SESSION_HANDLE ro = Open(false);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(f_->C_CreateObject(ro, t.data(), t.size(), &h), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(f_->C_CreateObject(s_, t.data(), t.size(), nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
    EXPECT_EQ(f_->C_CreateObject(s_, t.data(), t.size(), &h), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(App().File("f2"), nullptr);
    // public.txt is still visible without a login; seeing an object does not give the right to
    // destroy it.
    const auto files = OfClass(s_, CKO_DATA);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(f_->C_DestroyObject(s_, files[0]), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(CreateAsUser, CertificateGoesToTheContainerOfItsKey) {
    // The pair is found by the certificate's public key when no key has the CKA_ID the caller
    // gives; the certificate keeps that CKA_ID.
    App().Container("KEYS")->sign.certificate.clear();
    const Bytes der = SelfSigned(key_.get(), "again", 7);
    const Bytes callerId = {0x01};
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(Create({Attribute(CKA_CLASS, certClass_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_ID, callerId.data(), callerId.size()),
                      Attribute(CKA_VALUE, der.data(), der.size())},
                     &h),
              CKR_OK);
    EXPECT_EQ(App().Container("KEYS")->sign.certificate, der);
    EXPECT_EQ(Attr(s_, h, CKA_ID), callerId);
    // Named by the module's identifier: the exchange pair's place.
    const Bytes xid = Text("KEYS#exch");
    ASSERT_EQ(Create({Attribute(CKA_CLASS, certClass_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_ID, xid.data(), xid.size()),
                      Attribute(CKA_VALUE, der.data(), der.size())},
                     &h),
              CKR_OK);
    EXPECT_EQ(App().Container("KEYS")->exchange.certificate, der);
    // A certificate of no key here, without a label to name a container.
    Pkey other = NewKey("RSA");
    const Bytes lone = SelfSigned(other.get(), "lone", 9);
    EXPECT_EQ(Create({Attribute(CKA_CLASS, certClass_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_VALUE, lone.data(), lone.size())},
                     &h),
              CKR_TEMPLATE_INCOMPLETE);
    // Bytes that are no certificate, or more than one.
    Bytes junk = der;
    junk.push_back(0);
    EXPECT_EQ(Create({Attribute(CKA_CLASS, certClass_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_ID, xid.data(), xid.size()),
                      Attribute(CKA_VALUE, junk.data(), junk.size())},
                     &h),
              CKR_ATTRIBUTE_VALUE_INVALID);
}

// The card's certificates are read without a login: one asked to be private is refused, on the
// token and in the session alike, and nothing reaches the card. Saying CKA_PRIVATE false is fine.
TEST_F(CreateAsUser, PrivateCertificateIsRefusedAndNothingIsWritten) {
    App().Container("KEYS")->sign.certificate.clear();
    const Bytes der = SelfSigned(key_.get(), "private", 11);
    const size_t certificates = OfClass(s_, CKO_CERTIFICATE).size();
    for (const CK_BBOOL onToken : {CK_TRUE, CK_FALSE}) {
        SCOPED_TRACE(onToken ? "token" : "session");
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(
            Create({Attribute(CKA_CLASS, certClass_), Attribute(CKA_TOKEN, onToken),
                    Attribute(CKA_PRIVATE, yes_), Attribute(CKA_VALUE, der.data(), der.size())},
                   &h),
            CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(OfClass(s_, CKO_CERTIFICATE).size(), certificates);
    }
    for (const char* write : {"ImportCertificate", "CreateContainer", "CreateFile", "WriteFile"})
        EXPECT_EQ(FakeCard::Get().calls[write], 0) << write;
    EXPECT_TRUE(App().Container("KEYS")->sign.certificate.empty());
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(Create({Attribute(CKA_CLASS, certClass_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_PRIVATE, no_), Attribute(CKA_VALUE, der.data(), der.size())},
                     &h),
              CKR_OK);
    EXPECT_EQ(App().Container("KEYS")->sign.certificate, der);
    EXPECT_FALSE(Bool(s_, h, CKA_PRIVATE));
}

TEST_F(CreateAsUser, DestroyTakesFilesAndWholeContainersOnly) {
    Bytes name = Text("public.txt");
    auto file = Find(s_, {Attribute(CKA_LABEL, name.data(), name.size())});
    ASSERT_EQ(file.size(), 1u);
    ASSERT_EQ(f_->C_DestroyObject(s_, file[0]), CKR_OK);
    EXPECT_EQ(App().File("public.txt"), nullptr);
    // A second destroy with the same handle must fail: a handle does not outlive its object.
    EXPECT_EQ(f_->C_DestroyObject(s_, file[0]), CKR_OBJECT_HANDLE_INVALID);
    // KEYS holds two pairs and a certificate: none of them goes alone.
    EXPECT_EQ(f_->C_DestroyObject(s_, One(s_, CKO_CERTIFICATE, "KEYS#sign")),
              CKR_ACTION_PROHIBITED);
    EXPECT_EQ(f_->C_DestroyObject(s_, One(s_, CKO_PRIVATE_KEY, "KEYS#exch")),
              CKR_ACTION_PROHIBITED);
    EXPECT_NE(App().Container("KEYS"), nullptr);
    // SM2C holds one pair: its private key takes the container with it.
    ASSERT_EQ(f_->C_DestroyObject(s_, One(s_, CKO_PRIVATE_KEY, "SM2C#sign")), CKR_OK);
    EXPECT_EQ(App().Container("SM2C"), nullptr);
    // The search is by identifier alone, so it would also find the public key; that half must go
    // with its container.
    Bytes id = Text("SM2C#sign");
    EXPECT_TRUE(Find(s_, {Attribute(CKA_ID, id.data(), id.size())}).empty());
}

// The ids and labels the module keeps beside the card's objects, as text up to its first NUL.
std::string MetaText(FakeApp& app) {
    const FakeFile* f = app.File("pkcs11-ids");
    if (f == nullptr) return "";
    const auto end = std::find(f->data.begin(), f->data.end(), uint8_t{0});
    return std::string(f->data.begin(), end);
}

TEST_F(CreateAsUser, DestroyingAPublicKeyNeverCostsThePrivateKey) {
    ASSERT_EQ(f_->C_DestroyObject(s_, One(s_, CKO_PUBLIC_KEY, "SM2C#sign")), CKR_OK);
    ASSERT_NE(App().Container("SM2C"), nullptr);
    EXPECT_FALSE(App().Container("SM2C")->sign.publicBlob.empty());
    s_ = Restart();  // another process sees the same
    const CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    Bytes id = Text("SM2C#sign");
    EXPECT_TRUE(Find(s_, {Attribute(CKA_CLASS, pubClass), Attribute(CKA_ID, id.data(), id.size())})
                    .empty());
    // Then the private key: its container goes, and the note of the hidden public key with it.
    ASSERT_EQ(f_->C_DestroyObject(s_, One(s_, CKO_PRIVATE_KEY, "SM2C#sign")), CKR_OK);
    EXPECT_EQ(App().Container("SM2C"), nullptr);
    EXPECT_EQ(MetaText(App()).find("pub-sign"), std::string::npos) << MetaText(App());
    // One pair of a container with two pairs and a certificate: the private key stays.
    ASSERT_EQ(f_->C_DestroyObject(s_, One(s_, CKO_PUBLIC_KEY, "KEYS#exch")), CKR_OK);
    EXPECT_FALSE(App().Container("KEYS")->exchange.publicBlob.empty());
    EXPECT_NE(One(s_, CKO_PRIVATE_KEY, "KEYS#exch"), CK_INVALID_HANDLE);
    EXPECT_NE(One(s_, CKO_PUBLIC_KEY, "KEYS#sign"), CK_INVALID_HANDLE);
}

TEST_F(CreateAsUser, TheCallersIdsAndLabelsStayOnTheCard) {
    const Bytes id = {0x01}, label = Text("k1");
    CK_MECHANISM m = {CKM_ORV_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pub[] = {Attribute(CKA_ID, id.data(), id.size()),
                          Attribute(CKA_LABEL, label.data(), label.size())};
    CK_ATTRIBUTE priv[] = {Attribute(CKA_ID, id.data(), id.size()),
                           Attribute(CKA_LABEL, label.data(), label.size()),
                           Attribute(CKA_SIGN, yes_)};
    CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
    ASSERT_EQ(f_->C_GenerateKeyPair(s_, &m, pub, 2, priv, 3, &hPub, &hPriv), CKR_OK);
    ASSERT_NE(App().Container("k1"), nullptr);
    EXPECT_EQ(Attr(s_, hPriv, CKA_ID), id);
    s_ = Restart();
    const auto pair = Find(s_, {Attribute(CKA_ID, id.data(), id.size())});
    EXPECT_EQ(pair.size(), 2u);
    EXPECT_EQ(Labels(s_, pair), (std::vector<std::string>{"k1", "k1"}));
    // A certificate with the key's id belongs to its container, and keeps the id and label.
    const Bytes der = SelfSigned(key_.get(), "k1 cert", 11);
    const Bytes certLabel = Text("my cert");
    CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
    ASSERT_EQ(Create({Attribute(CKA_CLASS, certClass_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_ID, id.data(), id.size()),
                      Attribute(CKA_LABEL, certLabel.data(), certLabel.size()),
                      Attribute(CKA_VALUE, der.data(), der.size())},
                     &cert),
              CKR_OK);
    EXPECT_EQ(App().Container("k1")->sign.certificate, der);
    // A data object's id, and a key's new id and label.
    const Bytes dataId = {0x0d};
    CK_OBJECT_HANDLE data = CK_INVALID_HANDLE;
    ASSERT_EQ(Create({Attribute(CKA_CLASS, data_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_LABEL, "notes", 5), Attribute(CKA_ID, dataId.data(), 1)},
                     &data),
              CKR_OK);
    const Bytes newId = {0x02}, newLabel = Text("renamed");
    CK_ATTRIBUTE change[] = {Attribute(CKA_ID, newId.data(), newId.size()),
                             Attribute(CKA_LABEL, newLabel.data(), newLabel.size())};
    ASSERT_EQ(f_->C_SetAttributeValue(s_, One(s_, CKO_PRIVATE_KEY, "\x01"), change, 2), CKR_OK);
    s_ = Restart();
    EXPECT_EQ(Attr(s_, One(s_, CKO_CERTIFICATE, "\x01"), CKA_LABEL), certLabel);
    EXPECT_EQ(Attr(s_, One(s_, CKO_PUBLIC_KEY, "\x01"), CKA_LABEL), label);
    EXPECT_EQ(Attr(s_, One(s_, CKO_PRIVATE_KEY, "\x02"), CKA_LABEL), newLabel);
    EXPECT_EQ(Attr(s_, One(s_, CKO_DATA, "\x0d"), CKA_LABEL), Text("notes"));
    // Objects without an entry keep their derived ids; the metadata file is no data object.
    EXPECT_NE(One(s_, CKO_PRIVATE_KEY, "KEYS#sign"), CK_INVALID_HANDLE);
    EXPECT_EQ(Labels(s_, OfClass(s_, CKO_DATA)),
              (std::vector<std::string>{"notes", "public.txt", "secret.txt"}));
}

TEST_F(CreateAsUser, NothingIsMadeBeyondWhatTheCardLists) {
    while (App().containers.size() + App().files.size() < 31)
        App().containers.push_back(FakeContainer("full" + std::to_string(App().containers.size())));
    // One more entry fits, but not with the file that would keep its id.
    CK_MECHANISM m = {CKM_ORV_SM2_KEY_PAIR_GEN, nullptr, 0};
    const Bytes id = {0x07};
    CK_ATTRIBUTE priv[] = {Attribute(CKA_LABEL, "new", 3), Attribute(CKA_ID, id.data(), 1)};
    CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
    EXPECT_EQ(f_->C_GenerateKeyPair(s_, &m, nullptr, 0, priv, 2, &hPub, &hPriv), CKR_DEVICE_MEMORY);
    EXPECT_EQ(App().Container("new"), nullptr);
    ASSERT_EQ(f_->C_GenerateKeyPair(s_, &m, nullptr, 0, priv, 1, &hPub, &hPriv), CKR_OK);
    // 32: nothing more is made, and nothing is left behind.
    const Bytes der = SelfSigned(key_.get(), "full", 12);
    CK_ATTRIBUTE other[] = {Attribute(CKA_LABEL, "other", 5)};
    EXPECT_EQ(f_->C_GenerateKeyPair(s_, &m, nullptr, 0, other, 1, &hPub, &hPriv),
              CKR_DEVICE_MEMORY);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(Create({Attribute(CKA_CLASS, data_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_LABEL, "more", 4)},
                     &h),
              CKR_DEVICE_MEMORY);
    EXPECT_EQ(
        Create({Attribute(CKA_CLASS, certClass_), Attribute(CKA_TOKEN, yes_),
                Attribute(CKA_LABEL, "other", 5), Attribute(CKA_VALUE, der.data(), der.size())},
               &h),
        CKR_DEVICE_MEMORY);
    EXPECT_EQ(App().containers.size() + App().files.size(), 32u);
    EXPECT_EQ(App().Container("other"), nullptr);
}

TEST_F(CreateAsUser, KeysShowTheirCertificatesSubject) {
    const openssl::X509Cert cert = [&] {
        const unsigned char* p = cert_.data();
        return openssl::X509Cert(d2i_X509(nullptr, &p, static_cast<long>(cert_.size())));
    }();
    const Bytes subject = Der(X509_get_subject_name(cert.get()));
    EXPECT_EQ(Attr(s_, One(s_, CKO_PUBLIC_KEY, "KEYS#sign"), CKA_SUBJECT), subject);
    EXPECT_EQ(Attr(s_, One(s_, CKO_PRIVATE_KEY, "KEYS#sign"), CKA_SUBJECT), subject);
    EXPECT_TRUE(Attr(s_, One(s_, CKO_PRIVATE_KEY, "KEYS#exch"), CKA_SUBJECT).empty());
}

// A change reads again the one container or file it changed, not every object of the token.
TEST_F(CreateAsUser, ChangesReadAgainOnlyWhatTheyChanged) {
    const size_t before = Find(s_).size();
    auto& calls = FakeCard::Get().calls;
    const int enumerations = calls["EnumContainer"] + calls["EnumFiles"];
    const int keys = calls["ExportPublicKey"];
    CK_MECHANISM m = {CKM_ORV_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE priv[] = {Attribute(CKA_LABEL, "fresh", 5)};
    CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
    ASSERT_EQ(f_->C_GenerateKeyPair(s_, &m, nullptr, 0, priv, 1, &hPub, &hPriv), CKR_OK);
    CK_OBJECT_HANDLE data = CK_INVALID_HANDLE;
    ASSERT_EQ(Create({Attribute(CKA_CLASS, data_), Attribute(CKA_TOKEN, yes_),
                      Attribute(CKA_LABEL, "more", 4)},
                     &data),
              CKR_OK);
    EXPECT_EQ(Find(s_).size(), before + 3);
    ASSERT_EQ(f_->C_DestroyObject(s_, data), CKR_OK);
    EXPECT_EQ(Find(s_).size(), before + 2);
    EXPECT_EQ(calls["EnumContainer"] + calls["EnumFiles"], enumerations);
    EXPECT_LE(calls["ExportPublicKey"] - keys, 4);  // the new container's two pairs, each twice
}

TEST_F(CreateAsUser, SessionObjectsLiveWithTheirSession) {
    Bytes label = Text("scratch"), value = Text("v");
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(Create({Attribute(CKA_CLASS, data_), Attribute(CKA_TOKEN, no_),
                      Attribute(CKA_LABEL, label.data(), label.size()),
                      Attribute(CKA_VALUE, value.data(), value.size())},
                     &h),
              CKR_OK);
    EXPECT_EQ(App().File("scratch"), nullptr);  // not on the card
    EXPECT_EQ(Attr(s_, h, CKA_VALUE), value);
    EXPECT_FALSE(Bool(s_, h, CKA_TOKEN));
    // A certificate too, and the card's container keeps its own.
    CK_OBJECT_HANDLE c = CK_INVALID_HANDLE;
    // Made from the same key as the certificate in KEYS, so a module that ignored CKA_TOKEN would
    // overwrite that one.
    const Bytes der = SelfSigned(key_.get(), "session", 3);
    ASSERT_EQ(Create({Attribute(CKA_CLASS, certClass_), Attribute(CKA_TOKEN, no_),
                      Attribute(CKA_VALUE, der.data(), der.size())},
                     &c),
              CKR_OK);
    EXPECT_FALSE(Bool(s_, c, CKA_TOKEN));
    EXPECT_EQ(Attr(s_, c, CKA_VALUE), der);
    EXPECT_EQ(App().Container("KEYS")->sign.certificate, cert_);
    // The application's other sessions see it, until the session that made it closes.
    CK_SESSION_HANDLE other = Open();
    CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
    // The same handle, not just an equal object: a handle counts for all of the application's
    // sessions.
    EXPECT_EQ(Find(other, {Attribute(CKA_LABEL, label.data(), label.size())}),
              std::vector<CK_OBJECT_HANDLE>{h});
    // The other session stays open, so it is the closing of s_ alone that removes the object, not
    // the end of the last session.
    ASSERT_EQ(f_->C_CloseSession(s_), CKR_OK);
    EXPECT_EQ(f_->C_GetAttributeValue(other, h, &a, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(Find(other, {Attribute(CKA_LABEL, label.data(), label.size())}).empty());
}

// Even a copy with no changes asked is refused. A bad handle and a null result pointer still get
// their own errors, so the refusal does not hide a caller's mistake.
TEST_F(CreateAsUser, CopiesAreNotMade) {
    CK_OBJECT_HANDLE copy = CK_INVALID_HANDLE;
    const auto files = OfClass(s_, CKO_DATA);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(f_->C_CopyObject(s_, files[0], nullptr, 0, &copy), CKR_ACTION_PROHIBITED);
    EXPECT_EQ(f_->C_CopyObject(s_, 0, nullptr, 0, &copy), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f_->C_CopyObject(s_, files[0], nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace orv::test
