// The answer-to-reset, sessions and reader admission: what is served before ReaderAuthenticate,
// genuine and forged certificates and signatures, and the credential helpers the driver uses.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vcard/card_fixture.h"
#include "vcard/credentials.h"

namespace orv::vcard::test {
namespace {

class AdmissionTest : public CardTest {
  protected:
    // A fresh session on the card, token selected, not admitted.
    void NewSession() {
        card_->PowerOn();
        SelectToken();
    }
    uint16_t Authenticate(ByteView certificate, ByteView signature) {
        return Sw(Cat({Hex("80 4A 00 00 D6"), certificate, signature}));
    }
};

TEST_F(AdmissionTest, AtrIsWellFormedAndCarriesTheMarker) {
    const Bytes atr = card_->PowerOn();
    ASSERT_GE(atr.size(), 4u);
    EXPECT_EQ(atr[0], 0x3B);
    const size_t k = atr[1] & 0x0F;
    // T0 announces TD1; TD1 announces TD2 (T=0); TD2 says T=1, so a check byte ends the ATR.
    EXPECT_EQ(atr[1] & 0xF0, 0x80);
    EXPECT_EQ(atr[2], 0x80);
    EXPECT_EQ(atr[3], 0x01);
    ASSERT_EQ(atr.size(), 4 + k + 1);
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        x ^= atr[i];
    EXPECT_EQ(x, 0);
    const Bytes hist(atr.begin() + 4, atr.begin() + 4 + static_cast<std::ptrdiff_t>(k));
    EXPECT_EQ(Bytes(hist.begin(), hist.begin() + 6), Bytes({'Q', 'P', 'O', 'R', 'V', 0x02}));
    // The libraries want ten bytes from the marker's start within the ATR.
    EXPECT_LT(4u + 10u, atr.size());
    EXPECT_LE(atr.size(), 32u);
}

TEST_F(AdmissionTest, OnlyTheOpeningCommandsAreServedBeforeAdmission) {
    NewSession();
    struct Row {
        std::string apdu;
        bool served;
    };
    const Row rows[] = {
        {"00 A4 04 00 06 A0 00 00 00 30 00", true},
        {"80 FB 00 00 00", true},
        {"00 84 00 00 08", true},
        {"80 FB 00 01 06", false},
        {"BF C8 00 00 0F", false},
        {"80 A5 00 00 00", false},
        {"00 B0 00 00 02", false},
        {"00 20 00 01 10" + std::string(32, '0'), false},
        {"80 E0 00 00 09 3F 00 30 00 00 08 00 00 00", false},
        // Unknown instructions and classes are refused alike, and so is everything with the
        // issuer security domain selected.
        {"80 99 00 00 00", false},
        {"55 A4 00 00 00", false},
        {"00 A4 04 00 00", true},
        {"80 A5 00 00 00", false},
        {"00 82 00 00 08" + std::string(16, '0'), false},
    };
    for (const Row& r : rows) {
        const uint16_t sw = Sw(r.apdu);
        if (r.served) {
            EXPECT_EQ(sw, kOk) << r.apdu;
        } else {
            EXPECT_EQ(sw, 0x6982) << r.apdu;
        }
    }
    EXPECT_EQ(Sw("80 FE 00 00 00"), kOk);
}

// A client that has not been admitted learns nothing of the names on the card: selecting an
// application, a file by identifier or the parent is refused as for a name that does not exist.
TEST_F(AdmissionTest, BeforeAdmissionNoNameIsLookedUp) {
    Admit();
    ASSERT_EQ(CreateApplication("app1"), kOk);
    NewSession();
    const Bytes known = Cat({Hex("00 A4 04 00 06"), NameData("app1")});
    const Bytes unknown = Cat({Hex("00 A4 04 00 06"), NameData("nope")});
    EXPECT_EQ(Sw(known), 0x6982);
    EXPECT_EQ(Sw(unknown), 0x6982);
    for (const char* apdu : {"00 A4 00 00 02 DF 01", "00 A4 02 00 02 DF 01", "00 A4 03 00 00"})
        EXPECT_EQ(Sw(apdu), 0x6982) << apdu;
    // Instances by AID are still served, as opening needs them.
    EXPECT_EQ(Sw("00 A4 04 00 06 A0 00 00 00 30 01"), kOk);
    Admit();
    EXPECT_EQ(Sw(known), kOk) << "admitted, the name is found";
}

TEST_F(AdmissionTest, GenuineModuleIsAdmittedAndNewSessionsForgetIt) {
    NewSession();
    Admit();
    EXPECT_EQ(Sw("BF C8 00 00 0F"), kOk);
    EXPECT_EQ(Sw("80 FE 00 00 00"), kOk);  // CloseNotify ends the session
    EXPECT_EQ(Sw("BF C8 00 00 0F"), 0x6982);
    Admit();
    card_->Reset();
    EXPECT_EQ(Sw("BF C8 00 00 0F"), 0x6982);
}

TEST_F(AdmissionTest, ForgeriesAreRefused) {
    const Sm2Key stranger = NewSm2Key();
    struct Forgery {
        const char* what;
        Bytes certificate;
        bool sign_with_stranger;
        uint16_t sw;
    };
    Bytes tampered = certificate_;
    tampered[30] ^= 0x01;  // the module key no longer matches the CA's signature
    Bytes bad_magic = certificate_;
    bad_magic[0] = 'X';
    Bytes bad_tail = certificate_;
    bad_tail[149] = 0x01;
    const Forgery forgeries[] = {
        {"certificate of another CA", Certificate(stranger, module_id_, module_.public_xy), false,
         0x6300},
        {"certificate altered after signing", tampered, false, 0x6300},
        {"stranger's key in a stranger-made certificate",
         Certificate(stranger, module_id_, stranger.public_xy), true, 0x6300},
        {"genuine certificate, signature by another key", certificate_, true, 0x6300},
        {"wrong magic", bad_magic, false, 0x6A80},
        {"wrong closing byte", bad_tail, false, 0x6A80},
    };
    // Twice: a refused certificate is not remembered as one found genuine.
    for (int round = 0; round < 2; ++round) {
        for (const Forgery& f : forgeries) {
            NewSession();
            const Bytes c = Challenge(16);
            const Bytes sig = Sm2SignDigest(f.sign_with_stranger ? stranger : module_, Sm3(c));
            EXPECT_EQ(Authenticate(f.certificate, sig), f.sw) << f.what;
            EXPECT_EQ(Sw("BF C8 00 00 0F"), 0x6982) << f.what;
        }
    }
}

// The card remembers the certificate it found genuine together with its CA key: under another
// CA key the same certificate is checked again, and refused.
TEST_F(AdmissionTest, ARememberedCertificateIsCheckedAgainUnderAnotherCaKey) {
    card_.reset();
    const Sm2Key other = NewSm2Key();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.string().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "UPDATE meta SET value = ?1 WHERE name = 'reader_ca_public_key'", -1,
                           &update, nullptr),
        SQLITE_OK);
    sqlite3_bind_blob(update, 1, other.public_xy.data(), static_cast<int>(other.public_xy.size()),
                      SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
    sqlite3_finalize(update);
    sqlite3_close(db);
    auto opened = VirtualCard::Open(store_);
    ASSERT_TRUE(opened.card) << opened.error;
    card_ = std::move(opened.card);
    for (const Bytes& certificate :
         {certificate_, Certificate(other, module_id_, module_.public_xy)}) {
        NewSession();
        const Bytes c = Challenge(16);
        const uint16_t expected = certificate == certificate_ ? 0x6300 : kOk;
        EXPECT_EQ(Authenticate(certificate, Sm2SignDigest(module_, Sm3(c))), expected);
    }
}

TEST_F(AdmissionTest, SignatureMustCoverTheLastChallengeOnce) {
    NewSession();
    const Bytes old = Challenge(16);
    Challenge(16);
    EXPECT_EQ(Authenticate(certificate_, Sm2SignDigest(module_, Sm3(old))), 0x6300);
    // A challenge serves one attempt: replaying a good answer finds no challenge.
    const Bytes c = Challenge(16);
    const Bytes good = Sm2SignDigest(module_, Sm3(c));
    Bytes wrong = good;
    wrong[63] ^= 1;
    EXPECT_EQ(Authenticate(certificate_, wrong), 0x6300);
    EXPECT_EQ(Authenticate(certificate_, good), 0x6985);
    // An 8-byte challenge is not the one admission uses.
    Challenge(8);
    EXPECT_EQ(Authenticate(certificate_, good), 0x6985);
    EXPECT_EQ(Sw(Cat({Hex("80 4A 00 00 D5"), Bytes(213, 0)})), 0x6700);
}

TEST_F(AdmissionTest, PowerOnResetAndCloseNotifyForgetTheSession) {
    for (const char* end : {"power-on", "reset", "CloseNotify"}) {
        SCOPED_TRACE(end);
        HostAuth();
        ASSERT_EQ(Sw("00 A4 00 00 02 3F 00"), kOk);
        const Bytes c = Challenge(8);
        if (std::string(end) == "power-on") {
            card_->PowerOff();
            EXPECT_EQ(card_->Transmit(Hex("80 FB 00 00 00")).link, Link::kNoPower);
            card_->PowerOn();
        } else if (std::string(end) == "reset") {
            EXPECT_EQ(card_->Reset(), card_->Atr());
        } else {
            ASSERT_EQ(Sw("80 FE 00 00 00"), kOk);
        }
        // Admission is gone: no file is looked up until the reader is admitted again.
        EXPECT_EQ(Sw("00 A4 00 00 02 3F 00"), 0x6982);
        // The challenge is gone, and so are admission and authentication.
        EXPECT_EQ(Sw(Cat({Hex("00 82 00 00 08"), HostCryptogram(values_.host_key, c)})), 0x6982);
        SelectToken();
        EXPECT_EQ(Sw(Cat({Hex("00 82 00 00 08"), HostCryptogram(values_.host_key, c)})), 0x6982);
        Admit();
        EXPECT_EQ(Sw(Cat({Hex("00 82 00 00 08"), HostCryptogram(values_.host_key, c)})), 0x6985);
        EXPECT_EQ(Sw("80 E0 00 00 09 3F 00 30 00 00 08 00 00 00"), 0x6982);
        // DDF1 is current after the AID selection: the label is a child.
        EXPECT_EQ(Sw("00 A4 02 00 02 EF 01"), kOk);
    }
}

TEST(Credentials, HelpersProduceWhatAnIndependentVerifierAccepts) {
    auto ca = GenerateSm2KeyPair();
    auto module = GenerateSm2KeyPair();
    ASSERT_TRUE(ca && module);
    EXPECT_EQ(Sm2PublicKeyOf(module->private_key), module->public_key);
    const Bytes id(16, 0x42);
    auto cert = MakeModuleCertificate(ca->private_key, id, module->public_key);
    ASSERT_TRUE(cert);
    ASSERT_EQ(cert->size(), kCertificateSize);
    EXPECT_EQ(Bytes(cert->begin(), cert->begin() + 5), Hex("4F 52 56 43 01"));
    EXPECT_EQ(Bytes(cert->begin() + 5, cert->begin() + 21), id);
    EXPECT_EQ(Bytes(cert->begin() + 21, cert->begin() + 85), module->public_key);
    EXPECT_EQ(cert->back(), 0x00);
    const Bytes body(cert->begin(), cert->begin() + 85);
    EXPECT_TRUE(Sm2Verify(ca->public_key, Sm3(body), ByteView(*cert).subspan(85, 64)));
    const Bytes challenge = Hex("000102030405060708090A0B0C0D0E0F");
    auto sig = SignChallenge(module->private_key, challenge);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(Sm2Verify(module->public_key, Sm3(challenge), *sig));
    EXPECT_EQ(CheckAdmission(ca->public_key, *cert, *sig, challenge), AdmissionCheck::kAccepted);
    EXPECT_EQ(CheckAdmission(module->public_key, *cert, *sig, challenge), AdmissionCheck::kBadCa);
    EXPECT_FALSE(Sm2PublicKeyValid(Bytes(64, 0x01)));
    EXPECT_FALSE(Sm2PublicKeyOf(Bytes(32, 0)));
}

// The module signs with or without its public key at hand (from its certificate): either way
// the signature is its private key's, as an independent verifier finds; a key out of range is
// refused on both ways.
TEST(Credentials, ChallengeSignaturesAreThePrivateKeysWithOrWithoutItsPoint) {
    auto module = GenerateSm2KeyPair();
    auto stranger = GenerateSm2KeyPair();
    ASSERT_TRUE(module && stranger);
    const Bytes challenge = Hex("0F0E0D0C0B0A09080706050403020100");
    const ByteView points[] = {{}, module->public_key, stranger->public_key};
    for (ByteView point : points) {
        auto sig = SignChallenge(module->private_key, challenge, point);
        ASSERT_TRUE(sig) << point.size();
        EXPECT_TRUE(Sm2Verify(module->public_key, Sm3(challenge), *sig));
        EXPECT_FALSE(SignChallenge(Bytes(32, 0), challenge, point));
        EXPECT_FALSE(SignChallenge(Bytes(32, 0xFF), challenge, point));
    }
    auto cert = MakeModuleCertificate(module->private_key, Bytes(16, 7), module->public_key);
    ASSERT_TRUE(cert);
    EXPECT_EQ(Bytes(CertificateKey(*cert).begin(), CertificateKey(*cert).end()),
              module->public_key);
    EXPECT_TRUE(CertificateKey(ByteView(*cert).first(149)).empty());
}

// Public keys are taken on the quick check (coordinates below p, the curve equation): with
// cofactor 1 that is the whole check, so every point it passes must be one an independent
// verifier takes, and every other one refused.
TEST(Credentials, PublicKeysAreTakenExactlyWhenOnTheCurve) {
    const std::string gx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
    const std::string gy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
    const std::string minus_gy = "43C8C95C0B098863A642311C9496DEAC2F56788239D5B8C0FD20CD1ADEC60F5F";
    const std::string p = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
    Bytes g_changed = Hex(gx + gy);
    g_changed[63] ^= 1;
    const struct {
        const char* what;
        Bytes xy;
        bool valid;
    } keys[] = {
        {"the generator", Hex(gx + gy), true},
        {"the generator's negative", Hex(gx + minus_gy), true},
        {"the generator with one bit of Y changed", g_changed, false},
        {"the origin", Bytes(64, 0x00), false},
        {"X equal to p", Hex(p + gy), false},
        {"both coordinates all ones", Bytes(64, 0xFF), false},
    };
    for (const auto& k : keys)
        EXPECT_EQ(Sm2PublicKeyValid(k.xy), k.valid) << k.what;
}

TEST(Credentials, Sm3MatchesThePublishedVector) {
    // GB/T 32905-2016, example 1: SM3("abc").
    EXPECT_EQ(ToHex(vcard::Sm3(Bytes{'a', 'b', 'c'})),
              "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
}

}  // namespace
}  // namespace orv::vcard::test
