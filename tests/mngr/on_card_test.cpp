// The management functions in process against a virtual card: the scripted driver hands every
// command to the card, so the library's secure channel and commands meet the card's own checks.
#include <gtest/gtest.h>

#include <string>

#include "frame/config.h"
#include "link/exchange.h"
#include "link/reader_table.h"
#include "mngr/management.h"
#include "support/scripted_driver.h"
#include "vcard/issuer_fixture.h"

namespace orv::vcard::test {
namespace {

class LibraryOnCard : public IssuerTest {
  protected:
    static constexpr uint32_t kHandle = 0x4321;

    void SetUp() override {
        IssuerTest::SetUp();
        ASSERT_TRUE(config::SetFromText(
            "[management]\nissuer_mac_key = \"" + ToHex(values_.issuer_mac_key) +
            "\"\ninitial_device_key = \"" + ToHex(values_.initial_device_key) +
            "\"\nhost_challenge = \"" + ToHex(kHostChallenge) + "\"\n"));
        driver_->AddReader(orv::test::ScriptedReader{
            "Reader 0", orv::test::ScriptedDriver::MarkedAtr(), 0, 0, kHandle});
        driver_->SetFallback([this](ByteView command) {
            const Response r = Tx(command);
            return orv::test::Reply{r.data, orv::test::DriverResult(r.sw), std::nullopt};
        });
        orv::mngr::UseManagementExchange();
        ASSERT_EQ(link::BindDriver(), 0);
    }
    void TearDown() override {
        link::SetExchangeVariant(nullptr);
        config::Reset();
    }

    ULONG Delete(ULONG n) {
        return orv::mngr::DeleteLogicDevice(kHandle, n, values_.issuer_master_key.data(),
                                            static_cast<ULONG>(values_.issuer_master_key.size()));
    }

    orv::test::ScopedScriptedDriver driver_;
};

// Device 4 is the card's last instance, A0 00 00 00 30 05: installed on the card, it goes with
// the library's DELETE of number 4, and only it.
TEST_F(LibraryOnCard, DeleteOfDeviceFourRemovesTheLastInstance) {
    Open();
    ASSERT_EQ(Sw(IssuerTest::Install(3)), kOk);
    ASSERT_EQ(Sw(IssuerTest::Install(4)), kOk);
    ASSERT_EQ(Sw(DeviceAid(4)), kOk);

    EXPECT_EQ(Delete(4), ORV_ICC_OK);
    EXPECT_EQ(Sw(DeviceAid(4)), 0x6A82);
    EXPECT_EQ(Sw(DeviceAid(3)), kOk);
    EXPECT_EQ(Delete(4), ORV_ICC_FAIL);  // nothing left to delete
}

}  // namespace
}  // namespace orv::vcard::test
