// A personalised virtual card in a temporary directory, powered and admitted, with the host-side
// steps the libraries take (authentication, formatting, applications, PINs) as short helpers.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frame/temp_dir.h"
#include "vcard/card.h"
#include "vcard/host_side.h"

namespace orv::vcard::test {

inline constexpr uint16_t kOk = 0x9000;

struct CardSetup {
    bool formatted = true;  // the token application as formatting leaves it
    uint32_t capacity = kDefaultCapacity;
    uint16_t config_file_size = kDefaultConfigFileSize;  // EF02 of the management application
};

// A test name made of the letters and digits of a description.
inline std::string TestName(const char* text) {
    std::string name;
    for (const char* c = text; *c != 0; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    return name;
}

// Test options with one setting each.
inline TestOptions ChainAll() {
    TestOptions o;
    o.chain_all_responses = true;
    return o;
}
inline TestOptions FailNth(uint32_t n, uint16_t status) {
    TestOptions o;
    o.fail_command = n;
    o.fail_status = status;
    return o;
}
inline TestOptions CutAt(uint32_t commit) {
    TestOptions o;
    o.power_cut_commit = commit;
    return o;
}
inline TestOptions OnCommit(std::function<void()> hook) {
    TestOptions o;
    o.before_commit = std::move(hook);
    return o;
}

class CardTest : public ::testing::Test {
  public:
    void SetUp() override { Make(CardSetup{}); }

    // Makes (or remakes) the card, powers it on, admits the reader and selects the token.
    void Make(const CardSetup& setup);
    // Opens the card again from its store, as a new process would.
    void Reopen();

    Response Tx(ByteView apdu);
    Response Tx(std::string_view hex) { return Tx(Hex(hex)); }
    uint16_t Sw(std::string_view hex) { return Tx(hex).sw; }
    uint16_t Sw(ByteView apdu) { return Tx(apdu).sw; }

    Bytes Challenge(uint8_t length);
    void Admit();
    void SelectToken();
    void HostAuth();
    void DeviceAuth();
    // The steps of formatting, with the token application selected.
    void Format();
    // As application creation does it: listing for the number, device authentication first.
    uint16_t CreateApplication(std::string_view name, std::string_view admin_pin = "admin1",
                               std::string_view user_pin = "user12", uint8_t retries = 3);
    uint16_t SelectName(std::string_view name);
    uint16_t VerifyUser(std::string_view pin);
    uint16_t VerifyAdmin(std::string_view pin);  // ChangePin with the PIN as old and new
    // An application "APP" with user PIN verified and host authentication, selected.
    void OpenApplicationForWrites();
    uint16_t CreateBinary(uint16_t fid, uint16_t size, std::string_view name = {});
    Bytes NameData(std::string_view name);  // padded to 6 when shorter

    orv::test::TempDir dir_;
    std::filesystem::path store_;
    Personalisation values_;
    SecureBytes device_key_;
    Sm2Key ca_;
    Sm2Key module_;
    Bytes module_id_ = Bytes(16, 0x5A);
    Bytes certificate_;
    std::unique_ptr<VirtualCard> card_;
};

}  // namespace orv::vcard::test
