// C_GenerateKeyPair: the mechanisms and templates taken, the container the pair goes into, the
// objects that come back, and that nothing stored is lost when a generation is refused.
#include <gtest/gtest.h>

#include <string>

#include "pkcs11/module_fixture.h"
#include "support/param_print.h"

namespace orv::test {
namespace {

// Drives C_GenerateKeyPair against a fake card and checks both the return code and what the fake
// holds afterwards. The fixture adds one container with an SM2 signing key and one without keys,
// opens a session and logs the user in, so that a test has to take something away to be refused
// for its session or login. Templates go through Generate, which leaves the new handles in pub_
// and priv_; attributes read back through the module are then compared with the blobs in the
// fake's containers. The two parameterised suites run tables of key sizes and of template
// variations through one body each.
class KeyGen : public ModuleTest {
  protected:
    // USED gets a type and a signing public key, which is what makes it count as full in the
    // overwrite test. READY keeps the defaults of FakeContainer and stands for a container that
    // exists but has no type or key set here.
    void Populate() override {
        ModuleTest::Populate();
        FakeContainer used("USED");
        used.type = CONTAINER_TYPE_SM2;
        // Fixed filler coordinates, 32 bytes of 1 and 32 bytes of 2, are enough because the blob
        // is only compared with itself later.
        used.sign.publicBlob = EccBlob(Bytes(32, 1), Bytes(32, 2));
        App().containers.push_back(used);
        App().containers.push_back(FakeContainer("READY"));
    }
    void SetUp() override {
        ModuleTest::SetUp();
        // Open() without an argument gives the read/write session that a generation needs; the
        // last test passes false to get a read-only one.
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
    }
    // An empty template is passed as a null pointer with count 0, since data() of an empty vector
    // need not be null. Copying the vectors copies only the pValue pointers, so the values they
    // point at must stay alive in the caller until the call returns.
    CK_RV Generate(CK_MECHANISM_TYPE type, std::vector<CK_ATTRIBUTE> pub,
                   std::vector<CK_ATTRIBUTE> priv) {
        CK_MECHANISM m = {type, nullptr, 0};
        return f_->C_GenerateKeyPair(s_, &m, pub.empty() ? nullptr : pub.data(), pub.size(),
                                     priv.empty() ? nullptr : priv.data(), priv.size(), &pub_,
                                     &priv_);
    }
    CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE pub_ = CK_INVALID_HANDLE, priv_ = CK_INVALID_HANDLE;
    // Members rather than literals, because a template entry needs the address of a value that
    // outlives the expression building it.
    const CK_BBOOL yes_ = CK_TRUE, no_ = CK_FALSE;
};

// The name serves twice: as the suffix of the test's name and inside the container label, so it
// has to be unique within the table.
struct RsaCase {
    const char* name;
    CK_ULONG bits;
    CK_RV expected;
};
ORV_PRINT_PARAMS_BY_NAME

class RsaSizes : public KeyGen, public ::testing::WithParamInterface<RsaCase> {};

TEST_P(RsaSizes, InANewContainerNamedByTheLabel) {
    const RsaCase& c = GetParam();
    Bytes label = Text(std::string("rsa-") + c.name);
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN,
                       {Attribute(CKA_MODULUS_BITS, c.bits), Attribute(CKA_TOKEN, yes_)},
                       {Attribute(CKA_LABEL, label.data(), label.size()), Attribute(CKA_SIGN, yes_),
                        Attribute(CKA_SENSITIVE, yes_)}),
              c.expected);
    FakeContainer* con = App().Container(std::string(label.begin(), label.end()));
    if (c.expected != CKR_OK) {
        EXPECT_EQ(con, nullptr) << "a refused generation leaves its container behind";
        // Refused by the module itself: the card is not asked to try a size it cannot make.
        EXPECT_EQ(FakeCard::Get().calls["CreateContainer"], 0);
        EXPECT_EQ(FakeCard::Get().calls["GenRSAKeyPair"], 0);
        return;
    }
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(con->type, CONTAINER_TYPE_RSA);
    const Bytes id = Text(std::string(label.begin(), label.end()) + "#sign");
    EXPECT_EQ(Attr(s_, pub_, CKA_ID), id);
    EXPECT_EQ(Attr(s_, priv_, CKA_ID), id);
    EXPECT_EQ(Ulong(s_, pub_, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(Ulong(s_, priv_, CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_EQ(Ulong(s_, pub_, CKA_MODULUS_BITS), c.bits);
    // The modulus is the card's, right-aligned in its blob.
    RSAPUBLICKEYBLOB blob;
    std::memcpy(&blob, con->sign.publicBlob.data(), sizeof blob);
    const Bytes n(blob.Modulus + sizeof blob.Modulus - c.bits / 8,
                  blob.Modulus + sizeof blob.Modulus);
    EXPECT_EQ(Attr(s_, pub_, CKA_MODULUS), n);
    EXPECT_TRUE(Bool(s_, priv_, CKA_SIGN));
    EXPECT_TRUE(Bool(s_, priv_, CKA_LOCAL));
    EXPECT_EQ(Ulong(s_, priv_, CKA_KEY_GEN_MECHANISM), CKM_RSA_PKCS_KEY_PAIR_GEN);
}

INSTANTIATE_TEST_SUITE_P(Generate, RsaSizes,
                         ::testing::Values(RsaCase{"1024", 1024, CKR_OK},
                                           RsaCase{"2048", 2048, CKR_OK},
                                           RsaCase{"1536", 1536, CKR_KEY_SIZE_RANGE},
                                           RsaCase{"4096", 4096, CKR_KEY_SIZE_RANGE},
                                           RsaCase{"512", 512, CKR_KEY_SIZE_RANGE}),
                         [](const auto& param) { return std::string(param.param.name); });

// Here the target is chosen by CKA_ID instead of a label: the part before #sign names an existing
// container, which may be filled because it holds no keys yet.
TEST_F(KeyGen, Sm2IntoAnEmptyNamedContainer) {
    const Bytes id = Text("READY#sign");
    ASSERT_EQ(Generate(CKM_ORV_SM2_KEY_PAIR_GEN, {}, {Attribute(CKA_ID, id.data(), id.size())}),
              CKR_OK);
    EXPECT_EQ(App().Container("READY")->type, CONTAINER_TYPE_SM2);
    EXPECT_EQ(Ulong(s_, pub_, CKA_KEY_TYPE), CKK_EC);
    EXPECT_EQ(Attr(s_, priv_, CKA_ID), id);
    const Bytes point = Attr(s_, pub_, CKA_EC_POINT);
    // 67 bytes are the two-byte DER header 04 41 and an uncompressed point of 65 bytes: the marker
    // 04, then 32 bytes each of X and Y.
    ASSERT_EQ(point.size(), 67u);
    ECCPUBLICKEYBLOB blob;
    std::memcpy(&blob, App().Container("READY")->sign.publicBlob.data(), sizeof blob);
    // X starts after the header and the marker, at offset 3, and Y at 3 + 32 = 35. In the blob
    // each coordinate is right-aligned, so its 32 bytes begin at offset 32 of the field.
    EXPECT_TRUE(std::equal(point.begin() + 3, point.begin() + 35, blob.XCoordinate + 32));
    EXPECT_TRUE(std::equal(point.begin() + 35, point.end(), blob.YCoordinate + 32));
}

TEST_F(KeyGen, AContainerWithKeysIsNeverOverwritten) {
    const Bytes before = App().Container("USED")->sign.publicBlob;
    Bytes label = Text("USED");
    EXPECT_EQ(
        Generate(CKM_ORV_SM2_KEY_PAIR_GEN, {}, {Attribute(CKA_LABEL, label.data(), label.size())}),
        CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(App().Container("USED")->sign.publicBlob, before);
    // The unchanged blob shows that the key survived; the zero count shows that the card was not
    // even asked to generate.
    EXPECT_EQ(FakeCard::Get().calls["GenECCKeyPair"], 0);
}

TEST_F(KeyGen, WithoutANameTheContainerIsNew) {
    const size_t before = App().containers.size();
    ASSERT_EQ(Generate(CKM_ORV_SM2_KEY_PAIR_GEN, {}, {}), CKR_OK);
    // Exactly one container more also makes back() below the new one, as the fake appends to its
    // list.
    ASSERT_EQ(App().containers.size(), before + 1);
    const std::string name = App().containers.back().name;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the generated name is left open.
    EXPECT_EQ(name.rfind("p11-", 0), 0u) << name;
    EXPECT_EQ(Attr(s_, priv_, CKA_LABEL), Text(name));
}

TEST_F(KeyGen, FailedGenerationRemovesTheContainerItMade) {
    // The fault is set on the key step, not on the creation of the container, so a container made
    // for the label has to be deleted again when it strikes.
    FakeCard::Get().failures["GenRSAKeyPair"] = SAR_GENRSAKEYERR;
    const CK_ULONG bits = 2048;
    Bytes label = Text("doomed");
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {Attribute(CKA_MODULUS_BITS, bits)},
                       {Attribute(CKA_LABEL, label.data(), label.size())}),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(App().Container("doomed"), nullptr);
}

// kind selects the case in the switch of the test body, so a new row needs a new case with the
// same number.
struct BadGen {
    const char* name;
    int kind;
    CK_RV expected;
};

class BadGenerations : public KeyGen, public ::testing::WithParamInterface<BadGen> {};

TEST_P(BadGenerations, AreRefusedBeforeTheCard) {
    const CK_ULONG bits = 2048;
    const Bytes e3 = {0x03}, e65537 = {0x00, 0x01, 0x00, 0x01};
    const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const Bytes exchId = Text("READY#exch");
    const CK_KEY_TYPE ec = CKK_EC;
    CK_MECHANISM_TYPE mech = CKM_RSA_PKCS_KEY_PAIR_GEN;
    std::vector<CK_ATTRIBUTE> pub = {Attribute(CKA_MODULUS_BITS, bits)}, priv;
    switch (GetParam().kind) {
        case 0:
            pub.clear();
            break;  // no size
        case 1:
            pub.push_back(Attribute(CKA_PUBLIC_EXPONENT, e3.data(), e3.size()));
            break;
        case 2:
            priv.push_back(Attribute(CKA_SIGN, no_));
            break;
        case 3:
            priv.push_back(Attribute(CKA_TOKEN, no_));
            break;
        case 4:
            priv.push_back(Attribute(CKA_EXTRACTABLE, yes_));
            break;
        case 5:
            priv.push_back(Attribute(CKA_KEY_TYPE, ec));
            break;
        case 6:
            mech = CKM_DSA_KEY_PAIR_GEN;
            break;
        case 7:
            mech = CKM_ORV_SM2_KEY_PAIR_GEN;
            pub = {Attribute(CKA_EC_PARAMS, p256.data(), p256.size())};
            break;
        case 8:
            priv.push_back(Attribute(CKA_ID, exchId.data(), exchId.size()));
            break;
        case 9:  // a leading zero is still 65537: accepted
            pub.push_back(Attribute(CKA_PUBLIC_EXPONENT, e65537.data(), e65537.size()));
            break;
        // Uses the card's signing pair does not have are refused, not quietly left out.
        case 10:
            priv.push_back(Attribute(CKA_DECRYPT, yes_));
            break;
        case 11:
            priv.push_back(Attribute(CKA_UNWRAP, yes_));
            break;
        case 12:
            pub.push_back(Attribute(CKA_ENCRYPT, yes_));
            break;
        case 13:
            priv.push_back(Attribute(CKA_DERIVE, yes_));
            break;
        case 14:
            pub.push_back(Attribute(CKA_VERIFY, no_));
            break;
        case 15:  // what the keys show, asked for: accepted
            pub.push_back(Attribute(CKA_VERIFY, yes_));
            pub.push_back(Attribute(CKA_ENCRYPT, no_));
            priv.push_back(Attribute(CKA_SIGN, yes_));
            priv.push_back(Attribute(CKA_PRIVATE, yes_));
            priv.push_back(Attribute(CKA_DECRYPT, no_));
            break;
    }
    CK_MECHANISM m = {mech, nullptr, 0};
    const CK_RV rv =
        f_->C_GenerateKeyPair(s_, &m, pub.empty() ? nullptr : pub.data(), pub.size(),
                              priv.empty() ? nullptr : priv.data(), priv.size(), &pub_, &priv_);
    EXPECT_EQ(rv, GetParam().expected);
    if (rv != CKR_OK) {
        EXPECT_EQ(FakeCard::Get().calls["GenRSAKeyPair"] + FakeCard::Get().calls["GenECCKeyPair"],
                  0);
        EXPECT_EQ(FakeCard::Get().calls["CreateContainer"], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Generate, BadGenerations,
                         ::testing::Values(BadGen{"no_modulus_bits", 0, CKR_TEMPLATE_INCOMPLETE},
                                           BadGen{"exponent_3", 1, CKR_ATTRIBUTE_VALUE_INVALID},
                                           BadGen{"not_signing", 2, CKR_TEMPLATE_INCONSISTENT},
                                           BadGen{"session_key", 3, CKR_TEMPLATE_INCONSISTENT},
                                           BadGen{"extractable", 4, CKR_TEMPLATE_INCONSISTENT},
                                           BadGen{"wrong_key_type", 5, CKR_TEMPLATE_INCONSISTENT},
                                           BadGen{"dsa", 6, CKR_MECHANISM_INVALID},
                                           BadGen{"p256_curve", 7, CKR_ATTRIBUTE_VALUE_INVALID},
                                           BadGen{"exchange_pair", 8, CKR_TEMPLATE_INCONSISTENT},
                                           BadGen{"exponent_with_zero", 9, CKR_OK},
                                           BadGen{"decrypt", 10, CKR_TEMPLATE_INCONSISTENT},
                                           BadGen{"unwrap", 11, CKR_TEMPLATE_INCONSISTENT},
                                           BadGen{"encrypt", 12, CKR_TEMPLATE_INCONSISTENT},
                                           BadGen{"derive", 13, CKR_TEMPLATE_INCONSISTENT},
                                           BadGen{"no_verify", 14, CKR_TEMPLATE_INCONSISTENT},
                                           BadGen{"uses_as_shown", 15, CKR_OK}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(KeyGen, NeedsTheUserAReadWriteSessionAndArguments) {
    CK_MECHANISM m = {CKM_ORV_SM2_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(f_->C_GenerateKeyPair(s_, nullptr, nullptr, 0, nullptr, 0, &pub_, &priv_),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateKeyPair(s_, &m, nullptr, 0, nullptr, 0, nullptr, &priv_),
              CKR_ARGUMENTS_BAD);
    // A null template with a count of 2 must be refused before anything reads through the pointer.
    EXPECT_EQ(f_->C_GenerateKeyPair(s_, &m, nullptr, 2, nullptr, 0, &pub_, &priv_),
              CKR_ARGUMENTS_BAD);
    CK_BYTE param = 0;
    CK_MECHANISM withParam = {CKM_ORV_SM2_KEY_PAIR_GEN, &param, 1};
    EXPECT_EQ(f_->C_GenerateKeyPair(s_, &withParam, nullptr, 0, nullptr, 0, &pub_, &priv_),
              CKR_MECHANISM_PARAM_INVALID);
    // Opened while the user is still logged in, so that only the kind of session can be the reason
    // for the refusal.
    CK_SESSION_HANDLE ro = Open(false);
    EXPECT_EQ(f_->C_GenerateKeyPair(ro, &m, nullptr, 0, nullptr, 0, &pub_, &priv_),
              CKR_SESSION_READ_ONLY);
    // The logout comes last because the calls above rely on the login; s_ itself stays open and
    // read/write, which leaves the missing login as the only fault.
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
    EXPECT_EQ(f_->C_GenerateKeyPair(s_, &m, nullptr, 0, nullptr, 0, &pub_, &priv_),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(FakeCard::Get().calls["GenECCKeyPair"], 0);
}

}  // namespace
}  // namespace orv::test
