// The device exports through the real dynamic loading: the device layer loads libORV_Reader.so
// by its bare name, which finds the scripted driver's shared-library copy on LD_LIBRARY_PATH.
#include <gtest/gtest.h>

#include <string>

#include "link/reader_table.h"
#include "orv/skf.h"
#include "support/scripted_driver.h"

namespace orv::device {
// The reader binding and the exchange below the device layer, as the device code uses them.
using namespace orv::link;
namespace {

using test::ScriptedDriver;

class ThroughDlopen : public testing::Test {
  protected:
    void SetUp() override {
        ResetDeviceState();  // the platform loader
        driver_ = ScriptedDriver::FromLibrary();
        ASSERT_NE(driver_, nullptr) << "libORV_Reader.so not found: is LD_LIBRARY_PATH set to "
                                       "the scripted driver's directory?";
        // The library's own instance, not the one linked into this test.
        ASSERT_NE(driver_, &ScriptedDriver::Instance());
        driver_->Reset();
    }
    void TearDown() override {
        ResetDeviceState();
        if (driver_ != nullptr) driver_->Reset();
    }
    ScriptedDriver* driver_ = nullptr;
};

TEST_F(ThroughDlopen, EnumConnectStateDisconnect) {
    driver_->AddReader(
        test::ScriptedReader{"Virtual Token 0", ScriptedDriver::MarkedAtr(), 0, 0, 0x2A});
    driver_->AddReader("Empty Reader", {0x3B, 0x00});

    ULONG size = 0;
    ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    ASSERT_EQ(size, 17u);
    std::string names(size, '\x7F');
    ASSERT_EQ(ORV_EnumDev(TRUE, names.data(), &size), SAR_OK);
    EXPECT_EQ(names, std::string("Virtual Token 0\0\0", 17));
    EXPECT_TRUE(DriverLoaded());

    ULONG state = 0;
    EXPECT_EQ(ORV_GetDevState(names.data(), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);

    driver_->ExpectOpenSequence();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(ORV_ConnectDev(names.data(), &dev), SAR_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dev), 0x2Au);

    driver_->ExpectCloseSequence();
    EXPECT_EQ(ORV_DisConnectDev(dev), SAR_OK);
    EXPECT_EQ(driver_->Verify(), "");
    EXPECT_EQ(driver_->CallNames().back(), "Transmit");
    EXPECT_EQ(driver_->Commands().back(), test::FromHex("80 FE 00 00 00"));
}

TEST_F(ThroughDlopen, FailedListingUnloadsAndTheNextLoadsAgain) {
    driver_->AddReader("A", ScriptedDriver::MarkedAtr());
    driver_->SetListResult(-1);
    ULONG size = 0;
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    EXPECT_FALSE(DriverLoaded());
    // The test's own reference kept the library, and with it the script, alive.
    driver_->SetListResult(0);
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(driver_->CallNames(),
              (std::vector<std::string>{"ListReaders", "ListReaders", "CardPowerOn"}));
}

}  // namespace
}  // namespace orv::device
