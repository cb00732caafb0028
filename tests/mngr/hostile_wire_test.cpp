// Every management function against a card that answers every command the same hostile way:
// a clear failure, never a crash or a write past the caller's areas.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "mngr_test_support.h"

namespace orv::test::mngr {
namespace {

struct HostileCase {
    const char* name;
    Reply reply;
    // A card that says 90 00 to every UpdateBinary has taken the configuration (data it sends
    // back are not looked at).
    bool writeAccepted;
    // A card that says 90 00 to the reader's authentication has admitted it.
    bool connectAccepted;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileCard : public MngrWire, public ::testing::WithParamInterface<HostileCase> {
  protected:
    void SetUp() override {
        MngrWire::SetUp();
        const Reply reply = GetParam().reply;
        driver_->SetFallback([reply](ByteView) { return reply; });
    }
};

TEST_P(HostileCard, EveryFunctionFailsCleanly) {
    using namespace orv::mngr;
    const Bytes key(16, 0x42);
    const Bytes data(300, 0x17);
    Bytes area(300, 0xEE);
    ULONG length = 0xDEAD;
    CardManagementInfo info{};
    EXPECT_EQ(GetInfo(kHandle, &info), ORV_ICC_FAIL);
    EXPECT_EQ(ReadConfigInfo(kHandle, area.data(), &length), ORV_ICC_FAIL);
    EXPECT_EQ(length, 0xDEADu);
    EXPECT_EQ(area, Bytes(300, 0xEE));
    EXPECT_EQ(WriteConfigInfo(kHandle, data.data(), 300),
              GetParam().writeAccepted ? ORV_ICC_OK : ORV_ICC_FAIL);
    EXPECT_EQ(ChangeMK(kHandle, key.data(), 16, key.data(), 16), ORV_ICC_FAIL);
    EXPECT_EQ(ChangeLogicDeviceMK(kHandle, 1, key.data(), 16, key.data(), 16), ORV_ICC_FAIL);
    EXPECT_EQ(CreateLogicDevice(kHandle, 2, key.data(), 16, key.data(), 16), ORV_ICC_FAIL);
    EXPECT_EQ(DeleteLogicDevice(kHandle, 3, key.data(), 16), ORV_ICC_FAIL);
    ULONG size = 0;
    ASSERT_EQ(EnumDev(TRUE, nullptr, &size), ORV_ICC_OK);
    orv::frame::DeviceHandle dev = 0;
    EXPECT_EQ(ConnectDev("Reader 0", &dev), GetParam().connectAccepted ? ORV_ICC_OK : ORV_ICC_FAIL);
    EXPECT_EQ(DisConnectDev(kHandle), ORV_ICC_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileCard,
    ::testing::Values(
        HostileCase{"empty_success", Reply{{}, 0, std::nullopt}, true, true},
        HostileCase{"too_long", Reply{Bytes(258, 0xA5), 0, std::nullopt}, true, false},
        HostileCase{"lying_length", Reply{Bytes(4, 0xA5), 0, 0xFFFF}, false, false},
        HostileCase{"endless_more_data", Reply{Bytes(1, 0x01), 0x61FF, std::nullopt}, false, false},
        HostileCase{"refused", Reply{{}, 0x6A82, std::nullopt}, false, false},
        HostileCase{"transport", Reply{{}, 0xFFFF, std::nullopt}, false, false},
        HostileCase{"all_ff_success", Reply{Bytes(28, 0xFF), 0, std::nullopt}, true, false}),
    CaseName());

struct ShortSerialCase {
    const char* name;
    size_t length;
};
void PrintTo(const ShortSerialCase& c, std::ostream* os) {
    *os << c.name;
}
class ShortSerial : public MngrWire, public ::testing::WithParamInterface<ShortSerialCase> {};

// A card whose serial number comes short, its card information as a card gives it: missing
// digits would show as zeros, so the record is refused and its serial number left alone.
TEST_P(ShortSerial, FailsTheInformationRecord) {
    const Bytes serial = Slice(FromHex("00 00 01 00 00 02"), 0, GetParam().length);
    driver_->SetFallback([serial](ByteView command) {
        if (Hex(command) == "80 FB 00 01 06") return Reply{serial, 0, std::nullopt};
        if (Hex(command) == "BF C8 00 00 0F") return Reply{Bytes(15, 0x21), 0, std::nullopt};
        return Reply{{}, 0x6D00, std::nullopt};
    });
    CardManagementInfo info;
    std::memset(&info, 'x', sizeof(info));
    EXPECT_EQ(orv::mngr::GetInfo(kHandle, &info), ORV_ICC_FAIL);
    EXPECT_EQ(info.SerialNumber[0], 'x');
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortSerial,
                         ::testing::Values(ShortSerialCase{"none", 0}, ShortSerialCase{"one", 1},
                                           ShortSerialCase{"three", 3},
                                           ShortSerialCase{"one_short", 5}),
                         CaseName());

}  // namespace
}  // namespace orv::test::mngr
