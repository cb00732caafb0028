// The management library as an issuer's application links it, against virtual cards that
// orvtool personalised: sessions, card information, configuration data, the master key and
// logical devices, each change checked by what the card accepts afterwards. The library and its
// driver read their settings once per process: ctest runs every test in a process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "card_settings.h"
#include "orv/mngr.h"
#include "tools/run_tool.h"

namespace orv::test {
namespace {

// Runs the management calls end to end on a freshly personalised virtual card. The fixture makes a
// card directory, points ORV_CONFIG at its settings, reads the two keys out of them, then lists
// the cards and connects to the first one. Each test works through the open handle dev_ and leaves
// closing to TearDown. Several refusals are followed by a call that succeeds, which shows that the
// refusal left the card as it was.
class ManagedCard : public ::testing::Test {
  protected:
    void SetUp() override {
        ToolRun run = RunTool({"vcard", "init", "--dir", dir_.path().string()});
        ASSERT_EQ(run.code, 0) << run.err;
        const std::filesystem::path conf = dir_.path() / "orv.conf";
        // Set before the library's first use: it reads the configuration once per process.
        ::setenv("ORV_CONFIG", conf.c_str(), 1);
        const std::string settings = SettingsText(conf);
        const auto masterKey = SettingsKey(settings, "issuer_master_key");
        ASSERT_TRUE(masterKey);
        masterKey_ = *masterKey;
        const auto initialKey = SettingsKey(settings, "initial_device_key");
        ASSERT_TRUE(initialKey);
        initialKey_ = *initialKey;

        // Asked with a null buffer, the call only reports the room it needs; the second call fills
        // a buffer of that size.
        ULONG size = 0;
        ASSERT_EQ(ORV_ICC_EnumDev(TRUE, nullptr, &size), ORV_ICC_OK);
        ASSERT_GT(size, 1u) << "no managed card listed";
        std::vector<char> names(size);
        ASSERT_EQ(ORV_ICC_EnumDev(TRUE, names.data(), &size), ORV_ICC_OK);
        // The list holds names each closed by a null, so building a string from its start takes
        // just the first card.
        name_ = names.data();
        ASSERT_EQ(ORV_ICC_ConnectDev(name_.data(), &dev_), ORV_ICC_OK);
    }
    void TearDown() override {
        // gtest runs TearDown even when SetUp stopped at a failed assertion, where dev_ may still
        // be null.
        if (dev_ != nullptr) ORV_ICC_DisConnectDev(dev_);
    }

    ULONG ChangeMK(std::vector<uint8_t> oldKey, std::vector<uint8_t> newKey) {
        return ORV_ICC_ChangeMK(dev_, oldKey.data(), 16, newKey.data(), 16);
    }

    TempDir dir_;
    std::vector<uint8_t> masterKey_;
    std::vector<uint8_t> initialKey_;
    std::string name_;
    DEVHANDLE dev_ = nullptr;
};

TEST_F(ManagedCard, InformationRecord) {
    CardManagementInfo info{};
    ASSERT_EQ(ORV_ICC_GetInfo(dev_, &info), ORV_ICC_OK);
    EXPECT_STREQ(info.Manufacturer, "VARN");
    EXPECT_STREQ(info.Issuer, "VARN");
    EXPECT_EQ(std::string(info.SerialNumber).size(), 14u);
    EXPECT_EQ(info.Fixed3, 0xFFFFFFFFu);
}

TEST_F(ManagedCard, ConfigurationDataOfEveryPieceBoundary) {
    for (size_t n : {0, 1, 128, 129, 2046}) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(i * 13 + n);
        ASSERT_EQ(ORV_ICC_WriteConfigInfo(dev_, data.data(), static_cast<ULONG>(n)), ORV_ICC_OK)
            << n;
        std::vector<uint8_t> back(2046, 0xEE);
        ULONG length = static_cast<ULONG>(back.size());
        ASSERT_EQ(ORV_ICC_ReadConfigInfo(dev_, back.data(), &length), ORV_ICC_OK) << n;
        EXPECT_EQ(length, n);
        back.resize(length);
        EXPECT_EQ(back, data) << n;
    }
    // More than the file holds is refused and the stored data stay.
    std::vector<uint8_t> big(2047, 1);
    EXPECT_EQ(ORV_ICC_WriteConfigInfo(dev_, big.data(), 2047), ORV_ICC_FAIL);
    std::vector<uint8_t> back(2046);
    ULONG length = static_cast<ULONG>(back.size());
    ASSERT_EQ(ORV_ICC_ReadConfigInfo(dev_, back.data(), &length), ORV_ICC_OK);
    EXPECT_EQ(length, 2046u);
}

// The calls that fill an area of the caller's: the length they need, asked with a null area,
// then an area one byte short, refused with that length and nothing written, and one that fits,
// with the byte after it untouched.
struct AreaCall {
    const char* name;
    std::function<ULONG(DEVHANDLE dev, BYTE* area, ULONG* length)> call;
};
void PrintTo(const AreaCall& c, std::ostream* os) {
    *os << c.name;
}
class CallerArea : public ManagedCard, public ::testing::WithParamInterface<AreaCall> {};

TEST_P(CallerArea, OneByteShortGetsTheNeededLength) {
    std::vector<uint8_t> stored(300);
    for (size_t i = 0; i < stored.size(); ++i)
        stored[i] = static_cast<uint8_t>(i * 5 + 1);
    ASSERT_EQ(ORV_ICC_WriteConfigInfo(dev_, stored.data(), 300), ORV_ICC_OK);
    const auto& call = GetParam().call;
    ULONG need = 0;
    ASSERT_EQ(call(dev_, nullptr, &need), ORV_ICC_OK);
    ASSERT_GT(need, 1u);

    constexpr uint8_t kGuard = 0xEE;
    std::vector<uint8_t> area(need + 1, kGuard);
    ULONG length = need - 1;
    EXPECT_EQ(call(dev_, area.data(), &length), ORV_ICC_FAIL);
    EXPECT_EQ(length, need);
    EXPECT_EQ(area, std::vector<uint8_t>(need + 1, kGuard));

    length = need;
    ASSERT_EQ(call(dev_, area.data(), &length), ORV_ICC_OK);
    EXPECT_EQ(length, need);
    EXPECT_EQ(area[need], kGuard);
    EXPECT_NE(area[need - 1], kGuard);  // the area was filled to its end
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallerArea,
    ::testing::Values(AreaCall{"EnumDev",
                               [](DEVHANDLE, BYTE* area, ULONG* length) {
                                   return ORV_ICC_EnumDev(TRUE, reinterpret_cast<LPSTR>(area),
                                                          length);
                               }},
                      AreaCall{"ExtGetConfigStatus",
                               [](DEVHANDLE, BYTE* area, ULONG* length) {
                                   return ORV_ICC_ExtGetConfigStatus(reinterpret_cast<CHAR*>(area),
                                                                     length);
                               }},
                      AreaCall{"ReadConfigInfo",
                               [](DEVHANDLE dev, BYTE* area, ULONG* length) {
                                   return ORV_ICC_ReadConfigInfo(dev, area, length);
                               }}),
    [](const ::testing::TestParamInfo<AreaCall>& row) { return std::string(row.param.name); });

TEST_F(ManagedCard, MasterKeyChangeTakesTheNewKeyAndRefusesTheOld) {
    std::vector<uint8_t> wrong = masterKey_;
    wrong[0] ^= 0x01;
    const std::vector<uint8_t> newKey = Hex16("00112233445566778899AABBCCDDEEF0");
    EXPECT_EQ(ChangeMK(wrong, newKey), ORV_ICC_FAIL);  // changes nothing
    ASSERT_EQ(ChangeMK(masterKey_, newKey), ORV_ICC_OK);
    EXPECT_EQ(ChangeMK(masterKey_, masterKey_), ORV_ICC_FAIL);
    ASSERT_EQ(ChangeMK(newKey, masterKey_), ORV_ICC_OK);
    // The same call as the one refused two steps earlier: it passes now because the original key
    // is back in force.
    EXPECT_EQ(ChangeMK(masterKey_, masterKey_), ORV_ICC_OK);
}

TEST_F(ManagedCard, LogicalDevicesAreCreatedRekeyedAndDeleted) {
    for (ULONG n : {1u, 2u}) {
        std::vector<uint8_t> key = Hex16("A0A1A2A3A4A5A6A7A8A9AAABACADAEA0");
        // The last byte is the device number, so devices 1 and 2 get different keys, ending in 01
        // and 02.
        key[15] = static_cast<uint8_t>(n);
        std::vector<uint8_t> newKey = key;
        newKey[0] = 0x5A;
        std::vector<uint8_t> wrong = masterKey_;
        wrong[5] ^= 0x80;
        EXPECT_EQ(ORV_ICC_CreateLogicDevice(dev_, n, wrong.data(), 16, key.data(), 16),
                  ORV_ICC_FAIL)
            << n;
        // Nothing was installed under the wrong key: the device cannot be re-keyed.
        EXPECT_EQ(ORV_ICC_ChangeLogicDeviceMK(dev_, n, initialKey_.data(), 16, key.data(), 16),
                  ORV_ICC_FAIL)
            << n;
        ASSERT_EQ(ORV_ICC_CreateLogicDevice(dev_, n, masterKey_.data(), 16, key.data(), 16),
                  ORV_ICC_OK)
            << n;
        // The device takes its own key, not the initial one.
        EXPECT_EQ(ORV_ICC_ChangeLogicDeviceMK(dev_, n, initialKey_.data(), 16, newKey.data(), 16),
                  ORV_ICC_FAIL)
            << n;
        EXPECT_EQ(ORV_ICC_ChangeLogicDeviceMK(dev_, n, key.data(), 16, newKey.data(), 16),
                  ORV_ICC_OK)
            << n;
        EXPECT_EQ(ORV_ICC_ChangeLogicDeviceMK(dev_, n, key.data(), 16, newKey.data(), 16),
                  ORV_ICC_FAIL)
            << n;
        EXPECT_EQ(ORV_ICC_ChangeLogicDeviceMK(dev_, n, newKey.data(), 16, key.data(), 16),
                  ORV_ICC_OK)
            << n;
    }
    // Deletion has a loop of its own, so both devices exist side by side before the first one
    // goes.
    for (ULONG n : {1u, 2u}) {
        std::vector<uint8_t> wrong = masterKey_;
        wrong[15] ^= 0x01;
        EXPECT_EQ(ORV_ICC_DeleteLogicDevice(dev_, n, wrong.data(), 16), ORV_ICC_FAIL) << n;
        ASSERT_EQ(ORV_ICC_DeleteLogicDevice(dev_, n, masterKey_.data(), 16), ORV_ICC_OK) << n;
        std::vector<uint8_t> key(16, 0);
        EXPECT_EQ(ORV_ICC_ChangeLogicDeviceMK(dev_, n, key.data(), 16, key.data(), 16),
                  ORV_ICC_FAIL)
            << n;
    }
}

TEST_F(ManagedCard, ASecondSessionSeesTheFirstOnesData) {
    const std::vector<uint8_t> data = {1, 2, 3};
    ASSERT_EQ(ORV_ICC_WriteConfigInfo(dev_, const_cast<BYTE*>(data.data()), 3), ORV_ICC_OK);
    ASSERT_EQ(ORV_ICC_DisConnectDev(dev_), ORV_ICC_OK);
    dev_ = nullptr;
    ASSERT_EQ(ORV_ICC_ConnectDev(name_.data(), &dev_), ORV_ICC_OK);
    std::vector<uint8_t> back(16);
    ULONG length = static_cast<ULONG>(back.size());
    ASSERT_EQ(ORV_ICC_ReadConfigInfo(dev_, back.data(), &length), ORV_ICC_OK);
    back.resize(length);
    EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace orv::test
