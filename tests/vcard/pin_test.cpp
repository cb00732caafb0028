// The PIN life cycle: installation with its triple-DES block and MAC, verification, change,
// blocking and unblocking with the SM4 cryptograms the library forms, and the retry counter that
// is stored before each comparison.
#include <gtest/gtest.h>

#include "vcard/card_fixture.h"

namespace orv::vcard::test {
namespace {

class PinTest : public CardTest {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        ASSERT_EQ(CreateApplication("APP", "admin1", "user12", 3), kOk);
        ASSERT_EQ(SelectName("APP"), kOk);
    }
    Bytes Info(uint8_t ref) { return Tx(Bytes{0x80, 0x30, 0x1F, ref, 0x02}).data; }
    uint16_t Change(uint8_t ref, std::string_view old_pin, std::string_view new_pin) {
        const Bytes c = Challenge(16);
        return Sw(Cat({Bytes{0x80, 0x5E, 0x00, ref, 0x20}, ChangeData(old_pin, new_pin, c)}));
    }
    uint16_t Unblock(std::string_view admin, std::string_view new_user) {
        const Bytes c = Challenge(16);
        return Sw(Cat({Hex("84 5E 01 01 24"), UnblockData(admin, new_user, c)}));
    }
};

TEST_F(PinTest, WrongPinsBlockAndTheAdministratorUnblocks) {
    EXPECT_EQ(Info(1), Hex("03 03"));
    EXPECT_EQ(VerifyUser("wrong"), 0x63C2);
    EXPECT_EQ(VerifyUser("user12"), kOk);  // success restores the counter
    EXPECT_EQ(Info(1), Hex("03 03"));
    EXPECT_EQ(VerifyUser("wrong"), 0x63C2);
    EXPECT_EQ(VerifyUser("wrong"), 0x63C1);
    EXPECT_EQ(VerifyUser("wrong"), 0x63C0);
    EXPECT_EQ(VerifyUser("user12"), 0x6983);  // blocked, even for the right PIN
    EXPECT_EQ(Info(1), Hex("00 03"));
    EXPECT_EQ(Unblock("wrong-admin", "fresh1"), 0x63C2);  // the administrator's try
    EXPECT_EQ(Info(2), Hex("02 03"));
    EXPECT_EQ(Unblock("admin1", "fresh1"), kOk);
    EXPECT_EQ(Info(1), Hex("03 03"));
    EXPECT_EQ(Info(2), Hex("03 03"));
    EXPECT_EQ(VerifyUser("user12"), 0x63C2);
    EXPECT_EQ(VerifyUser("fresh1"), kOk);
}

TEST_F(PinTest, ChangeAndAdministratorVerification) {
    EXPECT_EQ(Change(1, "nope", "next12"), 0x63C2);
    EXPECT_EQ(Change(1, "user12", "next12"), kOk);
    EXPECT_EQ(VerifyUser("user12"), 0x63C2);
    EXPECT_EQ(VerifyUser("next12"), kOk);
    // The administrator PIN is verified by changing it to itself.
    EXPECT_EQ(VerifyAdmin("admin1"), kOk);
    EXPECT_EQ(VerifyAdmin("admin2"), 0x63C2);
    EXPECT_EQ(Change(2, "admin1", "ADMIN-16-BYTES!!"), kOk);  // a PIN that fills its block
    EXPECT_EQ(VerifyAdmin("ADMIN-16-BYTES!!"), kOk);
    // A change to an empty PIN is refused without spending the try.
    EXPECT_EQ(Change(1, "next12", ""), 0x6A80);
    EXPECT_EQ(Info(1), Hex("03 03"));
}

TEST_F(PinTest, ForgedUnblockMacSpendsTheAdministratorsTry) {
    const Bytes c = Challenge(16);
    Bytes data = UnblockData("admin1", "fresh1", c);
    data.back() ^= 0x01;
    EXPECT_EQ(Sw(Cat({Hex("84 5E 01 01 24"), data})), 0x63C2);
    EXPECT_EQ(VerifyUser("user12"), kOk);  // the user PIN is untouched
}

TEST_F(PinTest, EachCryptogramNeedsItsOwnFreshChallenge) {
    const Bytes c = Challenge(16);
    const Bytes data = Cat({Hex("00 20 00 01 10"), VerifyData("user12", c)});
    EXPECT_EQ(Sw(data), kOk);
    EXPECT_EQ(Sw(data), 0x6985);  // replay: no challenge, and no try spent
    Challenge(8);
    EXPECT_EQ(Sw(data), 0x6985);
    EXPECT_EQ(Info(1), Hex("03 03"));
    EXPECT_EQ(Sw("00 20 00 01 0F" + std::string(30, '0')), 0x6700);
    EXPECT_EQ(Sw("00 20 00 03 10" + std::string(32, '0')), 0x6A86);
}

TEST_F(PinTest, VerifiedStateBelongsToOneApplicationUntilReset) {
    SelectToken();
    ASSERT_EQ(CreateApplication("OTHER"), kOk);
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(VerifyUser("user12"), kOk);
    HostAuth();
    EXPECT_EQ(CreateBinary(0xEF01, 4), kOk);
    ASSERT_EQ(SelectName("OTHER"), kOk);
    EXPECT_EQ(CreateBinary(0xEF01, 4), 0x6982);
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(Sw("80 31 00 01 00"), kOk);
    HostAuth();
    EXPECT_EQ(CreateBinary(0xEF02, 4), 0x6982);
}

TEST_F(PinTest, InstallationChecksItsBlockAndMac) {
    SelectToken();
    DeviceAuth();
    ASSERT_EQ(Sw("80 E0 00 01 0D DF 09 00 00 08 00 00 4E 45 57 00 00 00"), kOk);
    const SecureBytes& key = values_.pin_install_key;
    // A wrong MAC, then a block under another key (its MAC right): refused, nothing installed.
    Bytes forged = InstallPinCommand(key, 1, 5, "123456", Challenge(8));
    forged.back() ^= 0x01;
    EXPECT_EQ(Sw(forged), 0x6982);
    EXPECT_EQ(Sw(InstallPinCommand(key, 1, 5, "123456", Bytes(8, 0))), 0x6985);  // no challenge
    EXPECT_EQ(Sw(InstallPinCommand(key, 1, 0, "123456", Challenge(8))), 0x6A86);
    EXPECT_EQ(Sw("80 30 1F 01 02"), 0x6A88);
    // Six characters give an 8-byte block (Lc 0C), seven a 16-byte block (Lc 14).
    const Bytes six = InstallPinCommand(key, 1, 5, "123456", Challenge(8));
    EXPECT_EQ(six[4], 0x0C);
    EXPECT_EQ(Sw(six), kOk);
    const Bytes seven = InstallPinCommand(key, 2, 4, "1234567", Challenge(8));
    EXPECT_EQ(seven[4], 0x14);
    EXPECT_EQ(Sw(seven), kOk);
    EXPECT_EQ(Sw(InstallPinCommand(key, 1, 5, "again", Challenge(8))), 0x6A89);
    EXPECT_EQ(Info(1), Hex("05 05"));
    EXPECT_EQ(Info(2), Hex("04 04"));
    EXPECT_EQ(VerifyUser("123456"), kOk);
    EXPECT_EQ(VerifyAdmin("1234567"), kOk);
    // Outside an application there is nothing to install into.
    SelectToken();
    EXPECT_EQ(Sw(InstallPinCommand(key, 1, 5, "123456", Challenge(8))), 0x6985);
}

TEST_F(PinTest, SpentTryIsStoredBeforeTheComparison) {
    // Power lost before the outcome of a right PIN is stored: the try stays spent, never free.
    card_->SetTestOptions(CutAt(2));
    const Bytes c = Challenge(16);
    TransmitResult r = card_->Transmit(Cat({Hex("00 20 00 01 10"), VerifyData("user12", c)}));
    EXPECT_EQ(r.link, Link::kNoPower);
    Reopen();
    ASSERT_EQ(SelectName("APP"), kOk);
    EXPECT_EQ(Info(1), Hex("02 03"));
    // Power lost before the spent try is stored: nothing changed and nothing was answered.
    card_->SetTestOptions(CutAt(1));
    const Bytes c2 = Challenge(16);
    r = card_->Transmit(Cat({Hex("00 20 00 01 10"), VerifyData("wrong", c2)}));
    EXPECT_EQ(r.link, Link::kNoPower);
    card_->SetTestOptions({});
    card_->PowerOn();
    SelectToken();
    Admit();
    ASSERT_EQ(SelectName("APP"), kOk);
    EXPECT_EQ(Info(1), Hex("02 03"));
    EXPECT_EQ(VerifyUser("user12"), kOk);
    EXPECT_EQ(Info(1), Hex("03 03"));
}

}  // namespace
}  // namespace orv::vcard::test
