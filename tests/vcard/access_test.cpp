// The access table, one row per action: each is tried with every combination of the rights a
// session can hold, and succeeds exactly when it holds what the row needs.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "support/param_print.h"
#include "vcard/card_fixture.h"

namespace orv::vcard::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

// kNever: a right no session can hold.
enum Grant : unsigned { kNone = 0, kHost = 1, kDevice = 2, kPin = 4, kNever = 8 };

using Step = std::function<void(CardTest&)>;

struct AccessRow {
    const char* action;
    bool in_application;  // rights are taken in application APP, else in the token directory
    Step place;           // selects where the action runs, after the rights were taken
    const char* command;
    unsigned needs;  // kHost is also met by kDevice: device authentication implies it
};

bool Meets(unsigned held, unsigned needs) {
    if (held & kDevice) held |= kHost;
    return (held & needs) == needs;
}

void Stay(CardTest&) {}
Step SelectHex(const char* apdu) {
    return [apdu](CardTest& t) { ASSERT_EQ(t.Sw(apdu), kOk); };
}
Step SelectByName(const char* name) {
    return [name](CardTest& t) { ASSERT_EQ(t.SelectName(name), kOk); };
}
Step SelectByNameThen(const char* name, const char* apdu) {
    return [name, apdu](CardTest& t) {
        ASSERT_EQ(t.SelectName(name), kOk);
        ASSERT_EQ(t.Sw(apdu), kOk);
    };
}

// What every row works on: application APP with file "f" and container "c" (with the SM2
// signing key files 000C and 000D), application OLD.
void Prepare(CardTest& t) {
    ASSERT_EQ(t.CreateApplication("OLD"), kOk);
    ASSERT_EQ(t.CreateApplication("APP"), kOk);
    ASSERT_EQ(t.SelectName("APP"), kOk);
    ASSERT_EQ(t.VerifyUser("user12"), kOk);
    t.HostAuth();
    ASSERT_EQ(t.CreateBinary(0xEF01, 8, "f"), kOk);
    ASSERT_EQ(t.SelectName("APP"), kOk);
    ASSERT_EQ(t.Sw("80 E0 00 02 0C AF 01 00 08 00 00 63 00 00 00 00 00"), kOk);
    ASSERT_EQ(t.Sw("80 E0 00 18 0D 00 0C 01 00 00 00 00 00 00 00 00 00 00"), kOk);
    ASSERT_EQ(t.Sw("00 A4 03 00 00"), kOk);
    ASSERT_EQ(t.SelectName("c"), kOk);
    ASSERT_EQ(t.Sw("80 E0 00 19 0A 00 0D 01 01 00 00 01 00 00 00"), kOk);
    t.SelectToken();
}

const AccessRow kRows[] = {
    {"create the MF", false, Stay, "80 E0 00 00 09 3F 00 30 00 00 08 00 00 00", kHost},
    {"create a directory of formatting", false, SelectHex("00 A4 00 00 02 3F 00"),
     "80 E0 00 01 07 DD F3 30 00 08 00 00", kHost},
    {"write a device key", false, Stay,
     "80 D4 01 00 13 00 00 00 77 77 77 77 77 77 77 77 77 77 77 77 77 77 77 77", kHost},
    {"create an application", false, Stay, "80 E0 00 01 0D DF 05 00 00 08 00 00 4E 45 57 00 00 00",
     kDevice},
    {"delete an application", false, Stay, "80 E4 01 00 06 4F 4C 44 00 00 00", kDevice},
    {"create a file in an application", true, Stay,
     "80 E0 00 03 14 EF 02 00 00 00 20 00 00 00 00 00 00 00 00 67 00 00 00 00 00", kHost | kPin},
    {"delete a file in an application", true, Stay, "80 E4 00 00 02 EF 01", kHost | kPin},
    {"create a container", true, Stay, "80 E0 00 02 0C AF 02 00 08 00 00 64 00 00 00 00 00",
     kHost | kPin},
    {"delete a container", true, Stay, "80 E4 01 00 06 63 00 00 00 00 00", kHost | kPin},
    {"create a key file", true, SelectByName("c"),
     "80 E0 00 18 0D 00 0A 01 00 00 00 00 00 00 00 00 00 00", kHost | kPin},
    {"delete a key file", true, SelectByName("c"), "80 E4 00 00 02 00 0C", kHost | kPin},
    {"create a certificate file", true, SelectByName("c"),
     "80 E0 00 03 0E EF 02 00 00 00 20 00 00 00 00 00 00 00 00", kHost | kPin},
    {"read the private key file", true, SelectByNameThen("c", "00 A4 02 00 02 00 0D"),
     "00 B0 00 00 20", kNever},
    {"update a file in an application", true, SelectByName("f"), "00 D6 00 00 02 AA BB", kPin},
    {"read a file in an application", true, SelectByName("f"), "00 B0 00 00 08", kNone},
    {"write the device label", false, SelectHex("00 A4 02 00 02 EF 01"), "00 D6 00 00 02 00 04",
     kNone},
    {"read the device label", false, SelectHex("00 A4 02 00 02 EF 01"), "00 B0 00 00 02", kNone},
};

class AccessRowTest : public CardTest, public ::testing::WithParamInterface<AccessRow> {};

TEST_P(AccessRowTest, SucceedsExactlyWithTheRightsItNeeds) {
    const AccessRow& row = GetParam();
    for (unsigned held : std::initializer_list<unsigned>{kNone, kHost, kDevice, kPin, kHost | kPin,
                                                         kDevice | kPin}) {
        if ((held & kPin) && !row.in_application) continue;  // PINs belong to an application
        SCOPED_TRACE(std::string(row.action) + ", rights " + std::to_string(held));
        Make(CardSetup{});
        Prepare(*this);
        ASSERT_EQ(Sw("80 31 00 01 00"), kOk);  // ResetSecurityState: start from nothing
        if (row.in_application) {
            ASSERT_EQ(SelectName("APP"), kOk);
        }
        if (held & kPin) {
            ASSERT_EQ(VerifyUser("user12"), kOk);
        }
        if (held & kHost) HostAuth();
        if (held & kDevice) DeviceAuth();
        row.place(*this);
        const uint16_t sw = Sw(row.command);
        EXPECT_EQ(sw, Meets(held, row.needs) ? kOk : 0x6982);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AccessRowTest, ::testing::ValuesIn(kRows),
                         [](const auto& row_info) { return TestName(row_info.param.action); });

TEST_F(CardTest, PrivateKeyFilesAreNeverReadAsFiles) {
    // Whatever rights the session holds (here all of them), reading a private key file is a
    // security refusal; public key files and writes are simply not binary files.
    OpenApplicationForWrites();
    DeviceAuth();
    ASSERT_EQ(Sw("80 E0 00 02 0C AF 01 00 08 00 00 63 00 00 00 00 00"), kOk);
    const char* keys[][2] = {
        {"80 E0 00 19 0A 00 0D 01 01 00 00 01 00 00 00", "00 A4 02 00 02 00 0D"},
        {"80 E0 00 11 0A 00 1B 01 01 00 00 01 00 00 00", "00 A4 02 00 02 00 1B"}};
    for (const auto& [create, select] : keys) {
        ASSERT_EQ(Sw(create), kOk);
        ASSERT_EQ(Sw(select), kOk);
        EXPECT_EQ(Sw("00 B0 00 00 10"), 0x6982) << create;
        EXPECT_EQ(Sw("00 D6 00 00 01 00"), 0x6981) << create;
    }
    ASSERT_EQ(Sw("80 E0 00 18 0D 00 0C 01 00 00 00 00 00 00 00 00 00 00"), kOk);
    EXPECT_EQ(Sw("00 B0 00 00 10"), 0x6981);
}

}  // namespace
}  // namespace orv::vcard::test
