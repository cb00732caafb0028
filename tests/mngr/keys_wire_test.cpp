// The issuer master key and the logical devices, on the wire: every secure-channel byte checked
// against SM4 computed by OpenSSL.
#include <gtest/gtest.h>

#include "mngr/secure_channel.h"
#include "mngr_test_support.h"
#include "support/trace_capture.h"

namespace orv::test::mngr {
namespace {

using orv::mngr::ChangeLogicDeviceMK;
using orv::mngr::ChangeMK;
using orv::mngr::CreateLogicDevice;
using orv::mngr::DeleteLogicDevice;

const Bytes kIssuerKey = FromHex("000102030405060708090A0B0C0D0E0F");
const Bytes kNewIssuerKey = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
const Bytes kDeviceKey = FromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
const Bytes kCounter = FromHex("00 2A");
const Bytes kCardChallenge = FromHex("C1 C2 C3 C4 C5 C6");

// Appends the data length as one byte and then the data, so the header 80 E4 00 00 with 8 bytes
// becomes 80 E4 00 00 08 and those bytes. Data must stay below 256 bytes.
Bytes WithLc(std::string_view header, const Bytes& data) {
    Bytes cmd = FromHex(header);
    cmd.push_back(static_cast<uint8_t>(data.size()));
    cmd.insert(cmd.end(), data.begin(), data.end());
    return cmd;
}

// The helpers only script what the library must send and what the card answers. They have to be
// called in wire order, before the library function under test.
class Keys : public MngrWire {
  protected:
    // Select of the issuer security domain and a channel opened with `key`.
    ChannelVector ExpectChannel(const Bytes& key, uint8_t keyVersion = 0x01) {
        // The expected bytes are worked out here from the key, version, counter and card
        // challenge. The caller gets them back for the data encryption key and for the values that
        // must stay out of the trace.
        const ChannelVector v = MakeChannel(key, keyVersion, kCounter, kCardChallenge);
        Step("00 A4 04 00 00");
        Step(WithLc("80 50 00 00", FromHex(kHostChallengeHex)), v.initUpdateAnswer);
        Step(v.externalAuth);
        return v;
    }
    // The card's cipher authenticating the host with `key`: the card answers its SM4 (by
    // OpenSSL) of the challenge block, and must receive the halves XORed.
    void ExpectCardCipherAuth(const Bytes& key) {
        const Bytes challenge = FromHex("11 22 33 44 55 66 77 88");
        Step(FromHex("00 84 00 00 08"), challenge);
        // The 8-byte challenge is filled up with zeros to one 16-byte cipher block.
        const Bytes block = Cat({challenge, Bytes(8, 0)});
        const Bytes r = OsslSm4(key, block);
        // Key and block together are 32 bytes, so the command starts 80 F3 00 02 20. The closing
        // 10 asks for the 16 bytes of the encrypted block.
        Step(Cat({WithLc("80 F3 00 02", Cat({key, block})), FromHex("10")}), r);
        // Folds the 16-byte result to 8 bytes: byte 0 is r[0] XOR r[8], and byte 7 is r[7] XOR
        // r[15].
        Bytes cryptogram(8);
        for (size_t i = 0; i < 8; ++i)
            cryptogram[i] = r[i] ^ r[i + 8];
        Step(WithLc("00 82 00 00", cryptogram));
    }
    // Three zero bytes precede the key, so a 16-byte key makes 19 bytes of data and a length byte
    // of 13 hex.
    void ExpectWriteKey(const Bytes& key) {
        Step(WithLc("80 D4 01 00", Cat({FromHex("00 00 00"), key})));
    }
};

struct VersionCase {
    const char* name;
    uint8_t keyVersion;
};
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}
class ChangeMasterKey : public Keys, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ChangeMasterKey, PutKeyCarriesTheKeyUnderDekAndItsCheckValue) {
    const uint8_t kv = GetParam().keyVersion;
    const ChannelVector v = ExpectChannel(kIssuerKey, kv);
    // The data are 3 leading bytes, the new key encrypted under the channel's data encryption key,
    // the length 03 and a 3-byte check value, 23 bytes in all. The check value is the start of a
    // zero block encrypted under the new key itself.
    const Bytes data = Cat({FromHex("01 80 10"), OsslSm4(v.dek, kNewIssuerKey), FromHex("03"),
                            Slice(OsslSm4(kNewIssuerKey, Bytes(16, 0)), 0, 3)});
    // The key version used for the channel comes back as the third header byte, so version 20
    // gives 80 D8 20 01.
    Step(WithLc(Hex(Bytes{0x80, 0xD8, kv, 0x01}), data));
    TraceCapture traces;
    EXPECT_EQ(ChangeMK(kHandle, kIssuerKey.data(), 16, kNewIssuerKey.data(), 16), ORV_ICC_OK);
    EXPECT_EQ(driver_->Verify(), "");
    // Neither key, nor the cryptograms and key data, reach the trace.
    const std::string text = traces.Stop();
    EXPECT_NE(text.find("ORV_ICC_ChangeMK begin, hCard="), std::string::npos);
    // Offset 3 skips the bytes 01 80 10 before the encrypted key, and offset 5 skips the command
    // header with its length byte. Eight bytes of each are searched for, so a partly printed value
    // is found too.
    for (const Bytes& secret : {Slice(data, 3, 16), Slice(v.externalAuth, 5, 16)})
        EXPECT_EQ(text.find(Hex(Slice(secret, 0, 8))), std::string::npos) << Hex(secret);
}

INSTANTIATE_TEST_SUITE_P(Versions, ChangeMasterKey,
                         ::testing::Values(VersionCase{"version_01", 0x01},
                                           VersionCase{"version_20", 0x20}),
                         CaseName());

TEST_F(Keys, AWrongCardCryptogramStopsTheChannel) {
    ChannelVector v = MakeChannel(kIssuerKey, 0x01, kCounter, kCardChallenge);
    // The card cryptogram is bytes 20 to 27 of the answer. One flipped bit in its last byte must
    // be enough to refuse the card.
    v.initUpdateAnswer[27] ^= 0x01;
    Step("00 A4 04 00 00");
    Step(WithLc("80 50 00 00", FromHex(kHostChallengeHex)), v.initUpdateAnswer);
    EXPECT_EQ(ChangeMK(kHandle, kIssuerKey.data(), 16, kNewIssuerKey.data(), 16), ORV_ICC_FAIL);
    EXPECT_EQ(driver_->Verify(), "");  // no 84 82 followed
}

TEST_F(Keys, AShortInitializeUpdateAnswerStopsTheChannel) {
    const ChannelVector v = MakeChannel(kIssuerKey, 0x01, kCounter, kCardChallenge);
    Step("00 A4 04 00 00");
    // Twenty bytes end just where the card cryptogram would begin, so there is nothing to check
    // the card by.
    Step(WithLc("80 50 00 00", FromHex(kHostChallengeHex)), Slice(v.initUpdateAnswer, 0, 20));
    EXPECT_EQ(DeleteLogicDevice(kHandle, 1, kIssuerKey.data(), 16), ORV_ICC_FAIL);
    EXPECT_EQ(driver_->Verify(), "");
}

TEST_F(Keys, ARefusedExternalAuthenticateStopsBeforePutKey) {
    const ChannelVector v = MakeChannel(kIssuerKey, 0x01, kCounter, kCardChallenge);
    Step("00 A4 04 00 00");
    Step(WithLc("80 50 00 00", FromHex(kHostChallengeHex)), v.initUpdateAnswer);
    // The card has proved itself here but refuses the host, so the new key must not be sent.
    Step(v.externalAuth, {}, 0x6300);
    EXPECT_EQ(ChangeMK(kHandle, kIssuerKey.data(), 16, kNewIssuerKey.data(), 16), ORV_ICC_FAIL);
    EXPECT_EQ(driver_->Verify(), "");
}

TEST_F(Keys, AnEightByteKeyIsPaddedWithZeros) {
    const Bytes shortKey = FromHex("01 02 03 04 05 06 07 08");
    // The card side is computed with the 16-byte key, eight given bytes and eight zeros. The
    // channel only opens if the library fills up the short key in the same way.
    ExpectChannel(Cat({shortKey, Bytes(8, 0)}));
    Step(WithLc("80 E4 00 00", FromHex("4F 06 A0 00 00 00 30 02")));
    EXPECT_EQ(DeleteLogicDevice(kHandle, 1, shortKey.data(), 8), ORV_ICC_OK);
    EXPECT_EQ(driver_->Verify(), "");
}

TEST_F(Keys, WithoutTheIssuerMacKeyNoChannelIsOpened) {
    // This configuration has a management section that sets nothing. The select still goes out,
    // but the 80 50 command that would open the channel must not follow.
    ASSERT_TRUE(config::SetFromText("[management]\n"));
    Step("00 A4 04 00 00");
    EXPECT_EQ(ChangeMK(kHandle, kIssuerKey.data(), 16, kNewIssuerKey.data(), 16), ORV_ICC_FAIL);
    EXPECT_EQ(driver_->Verify(), "");
}

TEST_F(Keys, CreateInstallsKeysAndLabelsTheDevice) {
    ExpectChannel(kIssuerKey);
    // The data are fields with a length byte in front: three identifiers of 5, 6 and 6 bytes, then
    // 01 00, 02 C9 00 and a final 00. The third identifier names the new device, and its last byte
    // is the device number plus one, so device 1 ends in 02.
    Step(WithLc("80 E6 0C 00", FromHex("05 A0 00 00 00 03 06 A0 00 00 00 03 03 06 A0 00 00 00 "
                                       "30 02 01 00 02 C9 00 00")));
    Step("00 A4 04 00 06 A0 00 00 00 30 02");
    // A newly installed device still has its initial key, so the host authenticates with that one
    // before writing the caller's key.
    ExpectCardCipherAuth(FromHex(kInitialDeviceHex));
    ExpectWriteKey(kDeviceKey);
    Step("80 E0 00 03 0E EF 01 00 00 00 50 00 00 00 00 00 00 00 00");
    // The file starts with the length 00 40, which is 64. The 64 bytes at offset 2 are the four
    // letters VARN and 60 zeros.
    Step("00 D6 00 00 02 00 40");
    Step(WithLc("00 D6 00 02", Cat({FromHex("56 41 52 4E"), Bytes(60, 0)})));
    EXPECT_EQ(CreateLogicDevice(kHandle, 1, kIssuerKey.data(), 16, kDeviceKey.data(), 16),
              ORV_ICC_OK);
    EXPECT_EQ(driver_->Verify(), "");
}

TEST_F(Keys, CreateStopsAtTheFirstRefusal) {
    ExpectChannel(kIssuerKey);
    // The layout of the install data is checked byte by byte in the test above, so here the
    // library's own function may supply it.
    const auto install = orv::mngr::InstallData(2);
    Step(WithLc("80 E6 0C 00", Bytes(install.begin(), install.end())));
    Step("00 A4 04 00 06 A0 00 00 00 30 03");
    Step(FromHex("00 84 00 00 08"), FromHex("11 22 33 44 55 66 77 88"));
    // Only the first five bytes are compared, since the test is about what happens after the
    // refusal that follows. No key write or file creation is scripted, so neither may be sent.
    driver_->ExpectPrefix(FromHex("80 F3 00 02 20"), Reply{Bytes(16, 0), 0, std::nullopt});
    driver_->ExpectPrefix(FromHex("00 82 00 00 08"), Reply{{}, 0x6300, std::nullopt});
    EXPECT_EQ(CreateLogicDevice(kHandle, 2, kIssuerKey.data(), 16, kDeviceKey.data(), 16),
              ORV_ICC_FAIL);
    EXPECT_EQ(driver_->Verify(), "");
}

// Changing a device's key needs no issuer channel: the device is selected directly, proves the old
// key and takes the new one.
TEST_F(Keys, ChangeDeviceKeyAuthenticatesWithTheOldKey) {
    Step("00 A4 04 00 06 A0 00 00 00 30 03");
    ExpectCardCipherAuth(kDeviceKey);
    ExpectWriteKey(kNewIssuerKey);
    EXPECT_EQ(ChangeLogicDeviceMK(kHandle, 2, kDeviceKey.data(), 16, kNewIssuerKey.data(), 16),
              ORV_ICC_OK);
    EXPECT_EQ(driver_->Verify(), "");
}

TEST_F(Keys, NoKeyOrCryptogramReachesTheTrace) {
    // One script covers both calls below: first the installation of device 1, then the change of
    // the key that the installation gave it.
    const ChannelVector v = ExpectChannel(kIssuerKey);
    const auto install = orv::mngr::InstallData(1);
    Step(WithLc("80 E6 0C 00", Bytes(install.begin(), install.end())));
    Step("00 A4 04 00 06 A0 00 00 00 30 02");
    ExpectCardCipherAuth(FromHex(kInitialDeviceHex));
    ExpectWriteKey(kDeviceKey);
    Step("80 E0 00 03 0E EF 01 00 00 00 50 00 00 00 00 00 00 00 00");
    Step("00 D6 00 00 02 00 40");
    Step(WithLc("00 D6 00 02", Cat({FromHex("56 41 52 4E"), Bytes(60, 0)})));
    Step("00 A4 04 00 06 A0 00 00 00 30 02");
    ExpectCardCipherAuth(kDeviceKey);
    ExpectWriteKey(kNewIssuerKey);
    // The capture starts after the expected values have been computed and runs over both calls.
    TraceCapture traces;
    ASSERT_EQ(CreateLogicDevice(kHandle, 1, kIssuerKey.data(), 16, kDeviceKey.data(), 16),
              ORV_ICC_OK);
    ASSERT_EQ(ChangeLogicDeviceMK(kHandle, 1, kDeviceKey.data(), 16, kNewIssuerKey.data(), 16),
              ORV_ICC_OK);
    EXPECT_EQ(driver_->Verify(), "");
    const std::string text = traces.Stop();
    // Asterisks must be present, otherwise an empty trace would pass the searches below without
    // showing anything.
    EXPECT_NE(text.find("***"), std::string::npos);
    // Besides the four keys, this looks for the card cryptogram at bytes 20 to 27 of the answer
    // and for both 8-byte halves of the data in the external authenticate command.
    for (const Bytes& secret : {kIssuerKey, kDeviceKey, kNewIssuerKey, FromHex(kInitialDeviceHex),
                                Slice(v.initUpdateAnswer, 20, 8), Slice(v.externalAuth, 5, 8),
                                Slice(v.externalAuth, 13, 8)})
        EXPECT_EQ(text.find(Hex(Slice(secret, 0, 6))), std::string::npos) << Hex(secret);
}

TEST_F(Keys, ChangeDeviceKeyRefusedByTheCardLeavesTheKey) {
    Step("00 A4 04 00 06 A0 00 00 00 30 02");
    Step(FromHex("00 84 00 00 08"), FromHex("11 22 33 44 55 66 77 88"));
    // The reply of zeros is only there to let the exchange go on to the 00 82 command, where the
    // card refuses with 6300.
    driver_->ExpectPrefix(FromHex("80 F3 00 02 20"), Reply{Bytes(16, 0), 0, std::nullopt});
    driver_->ExpectPrefix(FromHex("00 82 00 00 08"), Reply{{}, 0x6300, std::nullopt});
    EXPECT_EQ(ChangeLogicDeviceMK(kHandle, 1, kDeviceKey.data(), 16, kNewIssuerKey.data(), 16),
              ORV_ICC_FAIL);
    EXPECT_EQ(driver_->Verify(), "");  // no 80 D4 followed
}

// Deletion accepts device 4, whose identifier ends in 05, while creating or rekeying already
// refuses device 3. The ranges differ on purpose in the cases below as well, where deletion is
// refused for 0 and 5.
TEST_F(Keys, DeleteNamesDevicesOneToFour) {
    ExpectChannel(kIssuerKey);
    Step(WithLc("80 E4 00 00", FromHex("4F 06 A0 00 00 00 30 05")));
    EXPECT_EQ(DeleteLogicDevice(kHandle, 4, kIssuerKey.data(), 16), ORV_ICC_OK);
    EXPECT_EQ(driver_->Verify(), "");
}

// Arguments refused before any command is sent.
struct RefusalCase {
    const char* name;
    // Held as a function so that the library is called inside the test body, after the fixture is
    // set up, and not while the cases are being registered.
    std::function<ULONG()> call;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}
class Refusal : public Keys, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, SendsNothing) {
    EXPECT_EQ(GetParam().call(), ORV_ICC_FAIL);
    // An empty call list shows that the arguments are checked before the first select.
    EXPECT_TRUE(driver_->Calls().empty());
}

const Bytes kLong(257, 0x11);
constexpr uint32_t kH = 0x1234;
INSTANTIATE_TEST_SUITE_P(
    Arguments, Refusal,
    ::testing::Values(
        RefusalCase{
            "create_device_0",
            [] { return CreateLogicDevice(kH, 0, kIssuerKey.data(), 16, kDeviceKey.data(), 16); }},
        RefusalCase{
            "create_device_3",
            [] { return CreateLogicDevice(kH, 3, kIssuerKey.data(), 16, kDeviceKey.data(), 16); }},
        RefusalCase{"create_null_key",
                    [] { return CreateLogicDevice(kH, 1, nullptr, 16, kDeviceKey.data(), 16); }},
        RefusalCase{
            "create_key_above_area",
            [] { return CreateLogicDevice(kH, 1, kLong.data(), 257, kDeviceKey.data(), 16); }},
        RefusalCase{"delete_device_0",
                    [] { return DeleteLogicDevice(kH, 0, kIssuerKey.data(), 16); }},
        RefusalCase{"delete_device_5",
                    [] { return DeleteLogicDevice(kH, 5, kIssuerKey.data(), 16); }},
        RefusalCase{"change_mk_null_new",
                    [] { return ChangeMK(kH, kIssuerKey.data(), 16, nullptr, 16); }},
        RefusalCase{"change_mk_long_old",
                    [] { return ChangeMK(kH, kLong.data(), 257, kNewIssuerKey.data(), 16); }},
        RefusalCase{"rekey_device_3",
                    [] {
                        return ChangeLogicDeviceMK(kH, 3, kDeviceKey.data(), 16, kDeviceKey.data(),
                                                   16);
                    }},
        RefusalCase{
            "rekey_old_key_above_card_cipher_area",
            [] { return ChangeLogicDeviceMK(kH, 1, kLong.data(), 33, kDeviceKey.data(), 16); }},
        // A key the card is to keep must be whole: 0 bytes would make it sixteen zero bytes.
        RefusalCase{"change_mk_new_key_0",
                    [] { return ChangeMK(kH, kIssuerKey.data(), 16, kLong.data(), 0); }},
        RefusalCase{"change_mk_new_key_15",
                    [] { return ChangeMK(kH, kIssuerKey.data(), 16, kLong.data(), 15); }},
        RefusalCase{"change_mk_new_key_17",
                    [] { return ChangeMK(kH, kIssuerKey.data(), 16, kLong.data(), 17); }},
        RefusalCase{
            "rekey_new_key_0",
            [] { return ChangeLogicDeviceMK(kH, 1, kDeviceKey.data(), 16, kLong.data(), 0); }},
        RefusalCase{
            "rekey_new_key_15",
            [] { return ChangeLogicDeviceMK(kH, 2, kDeviceKey.data(), 16, kLong.data(), 15); }},
        RefusalCase{
            "rekey_new_key_32",
            [] { return ChangeLogicDeviceMK(kH, 1, kDeviceKey.data(), 16, kLong.data(), 32); }},
        RefusalCase{"rekey_null_new_key",
                    [] { return ChangeLogicDeviceMK(kH, 1, kDeviceKey.data(), 16, nullptr, 16); }},
        RefusalCase{
            "create_device_key_0",
            [] { return CreateLogicDevice(kH, 1, kIssuerKey.data(), 16, kLong.data(), 0); }},
        RefusalCase{
            "create_device_key_17",
            [] { return CreateLogicDevice(kH, 2, kIssuerKey.data(), 16, kLong.data(), 17); }},
        RefusalCase{"create_null_device_key",
                    [] { return CreateLogicDevice(kH, 1, kIssuerKey.data(), 16, nullptr, 16); }}),
    CaseName());

}  // namespace
}  // namespace orv::test::mngr
