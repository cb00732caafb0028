// The device as a whole on the wire: label, device information, formatting, device
// authentication, the change of the device key and random bytes, each against the scripted
// driver, with the answers of a hostile card.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/auth_state.h"
#include "frame/config.h"
#include "frame/temp_dir.h"
#include "frame/trace.h"
#include "orv/skf.h"
#include "support/param_print.h"
#include "support/scripted_driver.h"
#include "token/serial_number.h"

namespace orv::token {
namespace {

ORV_PRINT_PARAMS_BY_NAME

using test::FromHex;
using test::Hex;
using test::Reply;
using test::ScriptedDriver;

// The trace test finds this value again as hDev=4711, in hexadecimal without a prefix.
constexpr uint32_t kHandle = 0x4711;
// The ISO 7816 status word for success.
constexpr uint16_t kOk = 0x9000;

// The record is packed: its numbers are read by value, never through a reference.
ULONG Field(ULONG value) {
    return value;
}

// A null pointer passes through unchanged, which the refusal cases for a missing label rely on.
char* Text(const char* s) {
    return const_cast<char*>(s);
}

// "hex hex hex ..." (spaces do not count in hex text).
std::string Repeat(const std::string& hex, size_t times) {
    // Each round ends in a space: Repeat("00", 3) gives "00 00 00 ", so further hex text can be
    // appended directly.
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += hex + " ";
    return out;
}

// HexOf("abc") gives "61 62 63", the form the scripted commands are written in.
std::string HexOf(const std::string& text) {
    return Hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// SM4-ECB of one block with OpenSSL.
Bytes Sm4Block(ByteView key, ByteView block) {
    // One block more than the input, the room EVP may need for its output; the resize at the end
    // cuts it to what was produced.
    Bytes out(32);
    int len = 0;
    int fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    // Without this OpenSSL would append a full padding block, and 16 bytes of input would give 32
    // bytes of output.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

// A listed token; Connect() opens it.
class DeviceWire : public testing::Test {
  protected:
    // The token has to be enumerated once before it is used: formatting, for one, refuses a reader
    // that no ORV_EnumDev has reported.
    void SetUp() override {
        Driver().AddReader(
            test::ScriptedReader{"Token A", ScriptedDriver::MarkedAtr(), 0, 0, kHandle});
        ULONG size = 0;
        ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    }
    // Drops the host key that FormatWire puts into the configuration, so that it does not reach
    // the next test.
    void TearDown() override { config::Reset(); }

    // Scripts the opening commands, connects and then sets the mark behind them, so that Sent()
    // lists only what a test itself causes. The checks are EXPECT and not ASSERT, because a
    // function that returns a value cannot use ASSERT.
    DEVHANDLE Connect() {
        Driver().ExpectOpenSequence();
        DEVHANDLE dev = nullptr;
        EXPECT_EQ(ORV_ConnectDev(Text("Token A"), &dev), SAR_OK);
        EXPECT_EQ(Driver().Verify(), "");
        mark_ = Driver().Commands().size();
        return dev;
    }
    ScriptedDriver& Driver() { return *driver_; }
    // The commands sent since Connect().
    std::vector<std::string> Sent() const {
        std::vector<std::string> out;
        const auto all = ScriptedDriver::Instance().Commands();
        for (size_t i = mark_; i < all.size(); ++i)
            out.push_back(Hex(all[i]));
        return out;
    }

    test::ScopedScriptedDriver driver_;
    // Number of commands already sent when Connect() last finished; a second Connect() moves it
    // forward.
    size_t mark_ = 0;
};

// ---- serial-number packing ----

struct PackCase {
    // Six bytes as hex text, read as two big-endian numbers of three bytes each.
    const char* raw;
    // Passed separately from the bytes. 1 and 6 are accepted and give the same result, 0 and 7 are
    // refused.
    size_t rawLength;
    // Size of the output in bytes; each byte takes two decimal digits.
    size_t outLength;
    int32_t result;
    // The whole output afterwards; where the call is refused it is still the 0xEE filler.
    const char* packed;
};

class PackSerial : public testing::TestWithParam<PackCase> {};

// Each three-byte number becomes seven decimal digits, and the 14 digits are packed two to a byte.
// 00 00 01 and 00 00 02 give 0000001 and 0000002, together 00 00 00 10 00 00 02.
TEST_P(PackSerial, Packs) {
    const PackCase& c = GetParam();
    const Bytes raw = FromHex(c.raw);
    Bytes out(c.outLength, 0xEE);
    // The span has a fixed extent of six, so the raw text of each case must hold six bytes even
    // where rawLength says otherwise.
    EXPECT_EQ(PackSerialBcd(std::span<const uint8_t, 6>(raw.data(), 6), c.rawLength, out),
              c.result);
    EXPECT_EQ(Hex(out), c.packed);
}

// BC 61 4E is 12345678 and loses its leading 1, leaving 2345678. The digits are aligned to the
// right: nine output bytes get two zero bytes in front, three output bytes keep only the last six
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackSerial,
    testing::Values(PackCase{"00 00 01 00 00 02", 6, 7, 0, "00 00 00 10 00 00 02"},
                    // 16777215 has eight digits: the leading one is dropped.
                    PackCase{"FF FF FF FF FF FF", 6, 7, 0, "67 77 21 56 77 72 15"},
                    PackCase{"BC 61 4E 00 00 00", 6, 7, 0, "23 45 67 80 00 00 00"},
                    PackCase{"00 00 01 00 00 02", 6, 9, 0, "00 00 00 00 00 10 00 00 02"},
                    PackCase{"00 00 01 00 00 02", 6, 3, 0, "00 00 02"},
                    PackCase{"00 00 01 00 00 02", 1, 7, 0, "00 00 00 10 00 00 02"},
                    PackCase{"00 00 01 00 00 02", 0, 7, -1, "EE EE EE EE EE EE EE"},
                    PackCase{"00 00 01 00 00 02", 7, 7, -1, "EE EE EE EE EE EE EE"},
                    PackCase{"00 00 01 00 00 02", 6, 0, -1, ""}));

// ---- ORV_SetLabel ----

TEST_F(DeviceWire, SetLabelWritesTheLabelFileOfTheParent) {
    // The label file EF 01 is selected below the parent directory. The first write puts the
    // two-byte length 00 20 (32) at offset 0, the second puts the text at offset 2 behind it.
    DEVHANDLE dev = Connect();
    const std::string label(32, 'L');
    Driver()
        .Expect("00 A4 03 00 00", "", 0x6A82)  // at the top: the outcome does not count
        .Expect("00 A4 02 00 02 EF 01", "", kOk)
        .Expect("00 D6 00 00 02 00 20", "", kOk)
        .Expect("00 D6 00 02 20 " + HexOf(label), "", kOk);
    EXPECT_EQ(ORV_SetLabel(dev, Text(label.c_str())), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

struct RefusedLabel {
    const char* label;  // null: no text
    // False passes a null device handle instead of the connected one.
    bool withDevice;
    ULONG status;
};

class SetLabelRefusal : public DeviceWire, public testing::WithParamInterface<RefusedLabel> {};

// The label is checked before the handle: a bad label together with a null handle still gives
// SAR_INVALIDPARAMERR, and only a good label gets as far as SAR_INVALIDHANDLEERR. Neither check
// may cost a command.
TEST_P(SetLabelRefusal, SendsNothing) {
    DEVHANDLE dev = Connect();
    const RefusedLabel& c = GetParam();
    EXPECT_EQ(ORV_SetLabel(c.withDevice ? dev : nullptr, Text(c.label)), c.status);
    EXPECT_TRUE(Sent().empty());
}

// The long label has 33 characters, one more than the field holds.
INSTANTIATE_TEST_SUITE_P(Cases, SetLabelRefusal,
                         testing::Values(RefusedLabel{nullptr, true, SAR_INVALIDPARAMERR},
                                         RefusedLabel{nullptr, false, SAR_INVALIDPARAMERR},
                                         RefusedLabel{"", true, SAR_INVALIDPARAMERR},
                                         RefusedLabel{"", false, SAR_INVALIDPARAMERR},
                                         RefusedLabel{"123456789012345678901234567890123", true,
                                                      SAR_INVALIDPARAMERR},
                                         RefusedLabel{"label", false, SAR_INVALIDHANDLEERR}));

// The status tells which step failed: selecting the label file gives SAR_FILEERR, either of the
// two writes gives SAR_WRITEFILEERR. Each script ends at the failing command, so one sent after it
// would show in Verify().
TEST_F(DeviceWire, SetLabelFailures) {
    struct Case {
        // Each command with the status word the card answers; no command here returns data.
        std::vector<std::pair<const char*, uint16_t>> script;
        ULONG status;
    };
    const Case cases[] = {
        {{{"00 A4 03 00 00", kOk}, {"00 A4 02 00 02 EF 01", 0x6A82}}, SAR_FILEERR},
        {{{"00 A4 03 00 00", kOk}, {"00 A4 02 00 02 EF 01", kOk}, {"00 D6 00 00 02 00 03", 0x6982}},
         SAR_WRITEFILEERR},
        {{{"00 A4 03 00 00", kOk},
          {"00 A4 02 00 02 EF 01", kOk},
          {"00 D6 00 00 02 00 03", kOk},
          {"00 D6 00 02 03 61 62 63", 0x6B00}},
         SAR_WRITEFILEERR},
    };
    // One connection serves all cases, so a failed label write must leave it usable for the next.
    DEVHANDLE dev = Connect();
    for (const Case& c : cases) {
        for (const auto& [cmd, sw] : c.script)
            Driver().Expect(cmd, "", sw);
        EXPECT_EQ(ORV_SetLabel(dev, Text("abc")), c.status);
        EXPECT_EQ(Driver().Verify(), "");
    }
}

// ---- ORV_GetDevInfo ----

// A card answering GetDevInfo's commands: serial, card information, label selection and object.
struct DevInfoCard {
    Reply serial{FromHex("00 00 01 00 00 02"), 0, std::nullopt};
    // The last four of the 15 bytes are two big-endian counters: 01 00 is the total space of 256,
    // 00 80 the free space of 128.
    Reply cardInfo{FromHex("00 00 00 00 00 00 00 00 00 00 00 01 00 00 80"), 0, std::nullopt};
    // Answer to the selection of the label file; any other status stops the call before the header
    // is read.
    uint16_t selectSw = kOk;
    // The two-byte length in front of the label object: 00 40 announces 64 bytes, which is the
    // size of the default content.
    std::string header = "00 40";
    std::string content = HexOf("VARN") + Repeat("00", 60);

    // Scripts the first `steps` commands (all of them by default).
    void Script(ScriptedDriver& d, size_t steps = 6) const {
        // In the order the library sends them. The order matters, because the step counts of the
        // failure cases index into this list.
        std::vector<std::pair<Bytes, Reply>> all = {
            {FromHex("80 FB 00 01 06"), serial},
            {FromHex("BF C8 00 00 0F"), cardInfo},
            {FromHex("00 A4 03 00 00"), Reply{}},
            {FromHex("00 A4 02 00 02 EF 01"), Reply{{}, test::DriverResult(selectSw), {}}},
            {FromHex("00 B0 00 00 02"), Reply{FromHex(header), 0, {}}},
        };
        // The length of the second read follows from the content: 64 bytes make the command 00 B0
        // 00 02 40. With no content there is no such command, and the script ends at the header.
        const size_t n = FromHex(content).size();
        if (n != 0) {
            char cmd[32];
            std::snprintf(cmd, sizeof cmd, "00 B0 00 02 %02zX", n);
            all.push_back({FromHex(cmd), Reply{FromHex(content), 0, {}}});
        }
        // Scripting fewer steps makes any later command a mismatch.
        for (size_t i = 0; i < all.size() && i < steps; ++i)
            d.Expect(all[i].first, all[i].second);
    }
};

// A record full of 0xCC, so that a byte the library wrote can be told from one it left alone.
DEVINFO Filled() {
    DEVINFO info;
    std::memset(&info, 0xCC, sizeof info);
    return info;
}

// True for a size of zero as well, which happens when a 32-byte label leaves nothing behind it in
// the field.
bool Untouched(const void* area, size_t size) {
    const auto* p = static_cast<const uint8_t*>(area);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0xCC; });
}

TEST_F(DeviceWire, GetDevInfoFillsTheNamedFieldsOnly) {
    DEVHANDLE dev = Connect();
    DevInfoCard{}.Script(Driver());
    DEVINFO info = Filled();
    ASSERT_EQ(ORV_GetDevInfo(dev, &info), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");

    EXPECT_EQ(info.Version.major, 1);
    EXPECT_EQ(info.Version.minor, 0);
    // Five bytes, so the comparison covers the terminating NUL.
    EXPECT_EQ(std::memcmp(info.Manufacturer, "VARN", 5), 0);
    EXPECT_EQ(std::memcmp(info.Issuer, "VARN", 5), 0);
    EXPECT_EQ(std::memcmp(info.Label, "VARN", 5), 0);
    // The 14 digits of the packed serial number 00 00 00 10 00 00 02, and the NUL.
    EXPECT_EQ(std::memcmp(info.SerialNumber, "00000010000002", 15), 0);
    // After each text's NUL the caller's bytes stay.
    EXPECT_TRUE(Untouched(info.Manufacturer + 5, 59));
    EXPECT_TRUE(Untouched(info.Issuer + 5, 59));
    EXPECT_TRUE(Untouched(info.Label + 5, 27));
    EXPECT_TRUE(Untouched(info.SerialNumber + 15, 17));
    EXPECT_EQ(info.HWVersion.major, 1);
    EXPECT_EQ(info.HWVersion.minor, 0);
    EXPECT_EQ(info.FirmwareVersion.major, 1);
    EXPECT_EQ(info.FirmwareVersion.minor, 0);
    EXPECT_EQ(Field(info.AlgSymCap), 0x00000703u);
    EXPECT_EQ(Field(info.AlgAsymCap), 0x00030100u);
    EXPECT_EQ(Field(info.AlgHashCap), 0x00000001u);
    EXPECT_EQ(Field(info.DevAuthAlgId), 0x00000401u);
    // Read from the counters at the end of the scripted card information: 01 00 and 00 80.
    EXPECT_EQ(Field(info.TotalSpace), 256u);
    EXPECT_EQ(Field(info.FreeSpace), 128u);
    // The call does not set the two buffer sizes, so the caller's filler stays.
    EXPECT_EQ(Field(info.MaxECCBufferSize), 0xCCCCCCCCu);
    EXPECT_EQ(Field(info.MaxBufferSize), 0xCCCCCCCCu);
    EXPECT_TRUE(Untouched(info.Reserved, sizeof info.Reserved));
}

TEST_F(DeviceWire, GetDevInfoSerialAndLabelForms) {
    struct Case {
        const char* raw;      // serial response data
        uint16_t serialSw;    // its status word, which is not looked at
        std::string content;  // stored label object
        const char* serial;   // SerialNumber text
        // Includes the NUL where one is written; every byte of the field behind this length must
        // be untouched.
        std::string label;    // Label field, as many bytes as are written
    };
    const std::string full(32, 'F');
    const std::string longer(64, 'G');
    // In the short answer AA BB CC is 11189196, which loses its leading digit and gives 1189196;
    // the missing second half counts as 0000000.
    const Case cases[] = {
        {"FF FF FF FF FF FF", kOk, HexOf("x"), "67772156777215", std::string("x\0", 2)},
        // A 32-byte label fills the field and has no NUL in it.
        {"00 00 01 00 00 02", kOk, HexOf(full), "00000010000002", full},
        // A stored label of 64 characters: the field takes the first 32.
        {"00 00 01 00 00 02", kOk, HexOf(longer), "00000010000002", longer.substr(0, 32)},
        // Text after the label's NUL is not label.
        {"00 00 01 00 00 02", kOk, HexOf("ab") + "00 " + HexOf("cd"), "00000010000002",
         std::string("ab\0", 3)},
        // A short serial answer: the bytes the card did not send count as zero.
        {"AA BB CC", kOk, HexOf("x"), "11891960000000", std::string("x\0", 2)},
        // A refused serial read delivers no bytes: all zero.
        {"", 0x6D00, HexOf("x"), "00000000000000", std::string("x\0", 2)},
    };
    DEVHANDLE dev = Connect();
    for (const Case& c : cases) {
        DevInfoCard card;
        card.serial = Reply{FromHex(c.raw), test::DriverResult(c.serialSw), std::nullopt};
        // The header is built from the content, so the announced length fits what the second read
        // delivers.
        const size_t n = FromHex(c.content).size();
        char header[8];
        std::snprintf(header, sizeof header, "00 %02zX", n);
        card.header = header;
        card.content = c.content;
        card.Script(Driver());
        DEVINFO info = Filled();
        ASSERT_EQ(ORV_GetDevInfo(dev, &info), SAR_OK) << c.serial;
        EXPECT_EQ(Driver().Verify(), "");
        // 15 bytes: the 14 digits and the NUL behind them.
        EXPECT_EQ(std::string(info.SerialNumber, 15), std::string(c.serial) + '\0');
        EXPECT_EQ(std::string(info.Label, c.label.size()), c.label);
        EXPECT_TRUE(Untouched(info.Label + c.label.size(), sizeof info.Label - c.label.size()));
    }
}

// The record is filled only once every answer has been accepted. Even a failure at the label
// header, the fifth command, must leave all of its bytes as they were, including those for which
// the card had already delivered values.
TEST_F(DeviceWire, GetDevInfoWritesNothingWhenItFails) {
    struct Case {
        const char* what;
        ULONG status;
        DevInfoCard card;
        size_t steps;  // of the card's script that are reached
    };
    std::vector<Case> cases;
    {
        // One step: the serial read itself is the failure, so the card information is not
        // requested.
        Case c{"serial answer longer than six bytes", SAR_FAIL, {}, 1};
        c.card.serial = Reply{FromHex("01 02 03 04 05 06 07"), 0, std::nullopt};
        cases.push_back(c);
    }
    {
        Case c{"transport failure on the serial read", SAR_FAIL, {}, 1};
        // 0xFFFF in place of a status word stands for a failed transfer, with no answer from the
        // card.
        c.card.serial = Reply{{}, 0xFFFF, std::nullopt};
        cases.push_back(c);
    }
    {
        Case c{"card information refused", SAR_FAIL, {}, 2};
        // Unlike the serial read, whose refusal counts as zeros, a refused card information ends
        // the call.
        c.card.cardInfo = Reply{{}, 0x6D00, std::nullopt};
        cases.push_back(c);
    }
    {
        Case c{"card information short of the counters", SAR_FAIL, {}, 2};
        // 14 bytes instead of 15: the free space counter lacks its low byte.
        c.card.cardInfo =
            Reply{FromHex("00 00 00 00 00 00 00 00 00 00 00 01 00 00"), 0, std::nullopt};
        cases.push_back(c);
    }
    {
        Case c{"no label file", SAR_FILEERR, {}, 4};
        c.card.selectSw = 0x6A82;
        cases.push_back(c);
    }
    {
        Case c{"label never written", SAR_READFILEERR, {}, 5};
        // Read as a length this would be 65535, so it is refused and no second read follows.
        c.card.header = "FF FF";
        c.card.content = "";
        cases.push_back(c);
    }
    {
        // The header announces more than the 64-byte area: nothing more is read.
        Case c{"oversized label object", SAR_READFILEERR, {}, 5};
        // 0x41 is 65, one byte over the limit. The content is given too, but the five steps end
        // the script before its read.
        c.card.header = "00 41";
        c.card.content = Repeat("41", 65);
        cases.push_back(c);
    }
    {
        Case c{"label object of the whole label file", SAR_READFILEERR, {}, 5};
        // 0x4E is 78: with the two header bytes that makes 80 (0x50), the size formatting gives
        // the label file. Fitting the file is not enough, the limit of 64 holds.
        c.card.header = "00 4E";
        c.card.content = Repeat("41", 78);
        cases.push_back(c);
    }
    DEVHANDLE dev = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the steps up to the failing one are scripted: any command after it mismatches.
        c.card.Script(Driver(), c.steps);
        DEVINFO info = Filled();
        EXPECT_EQ(ORV_GetDevInfo(dev, &info), c.status);
        EXPECT_EQ(Driver().Verify(), "");
        EXPECT_TRUE(Untouched(&info, sizeof info));
    }
}

// The record pointer is checked before the handle: with both null the answer is
// SAR_INVALIDPARAMERR.
TEST_F(DeviceWire, GetDevInfoArgumentChecks) {
    DEVHANDLE dev = Connect();
    DEVINFO info = Filled();
    EXPECT_EQ(ORV_GetDevInfo(dev, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_GetDevInfo(nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_GetDevInfo(nullptr, &info), SAR_INVALIDHANDLEERR);
    EXPECT_TRUE(Sent().empty());
}

// ---- ORV_FormatCard ----

// Published DES vector: key 13 34 57 79 9B BC DF F1 encrypts 01 23 45 67 89 AB CD EF to
// 85 E8 13 54 0F 0A B4 05.
constexpr char kHostKey[] = "133457799BBCDFF1";
// The scripted card hands out the plaintext of the vector as its challenge, so the expected
// cryptogram is known without computing DES here.
constexpr char kChallenge[] = "01 23 45 67 89 AB CD EF";
constexpr char kDesCryptogram[] = "85 E8 13 54 0F 0A B4 05";

class FormatWire : public DeviceWire {
  protected:
    // The base setup lists the token; the host key is added here, and the inherited TearDown()
    // takes it out again.
    void SetUp() override {
        DeviceWire::SetUp();
        ASSERT_TRUE(config::SetFromText(std::string("[token]\nexternal_auth_key = \"") + kHostKey +
                                        "\"\n"));
    }

    // The commands formatting sends after the host authentication, with the key it writes.
    static std::vector<std::string> Body(const std::string& keyHex) {
        // 13 commands: one creates 3F 00, then six for each of the two directories. A test that
        // needs another key passes its hex text, the rest is fixed.
        std::vector<std::string> out = {"80 E0 00 00 09 3F 00 30 00 00 08 00 00 00"};
        for (const char* ddf : {"DD F1", "DD F2"}) {
            // Each round starts again from 3F 00, so that DD F2 is created beside DD F1 and not
            // below it.
            out.push_back("00 A4 00 00 02 3F 00");
            out.push_back(std::string("80 E0 00 01 07 ") + ddf + " 30 00 08 00 00");
            // The same record ORV_ChangeDevAuthKey writes: 0x13 is 19 bytes, three zero bytes and
            // the 16 of the key.
            out.push_back("80 D4 01 00 13 00 00 00 " + keyHex);
            out.push_back("80 E0 00 03 0E EF 01 00 00 00 50 " + Repeat("00", 8));
            // The length goes first, then the object: 00 40 announces 64 bytes, "VARN" and 60 zero
            // bytes. ORV_GetDevInfo later reads them back in this form.
            out.push_back("00 D6 00 00 02 00 40");
            out.push_back("00 D6 00 02 40 " + HexOf("VARN") + Repeat("00", 60));
        }
        return out;
    }
    // The host authentication asks for a challenge and returns it encrypted with DES under the
    // configured key. Passing another status word scripts a card that refuses the cryptogram.
    void ExpectDesAuthentication(uint16_t sw = kOk) {
        Driver().Expect("00 84 00 00 08", kChallenge, kOk);
        Driver().Expect(std::string("00 82 00 00 08 ") + kDesCryptogram, "", sw);
    }
};

TEST_F(FormatWire, FormatsOnItsOwnConnection) {
    const std::string keyHex = HexOf("0123456789ABCDEF");
    Driver().ExpectOpenSequence();
    ExpectDesAuthentication();
    for (const auto& cmd : Body(keyHex))
        Driver().Expect(cmd, "", kOk);
    Driver().ExpectCloseSequence();
    EXPECT_EQ(ORV_FormatCard(Text("0123456789ABCDEF")), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
    // The format opens its own connection and must close it exactly once.
    const auto names = Driver().CallNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DisConnect"), 1);
}

TEST_F(FormatWire, KeyTextIsCutOrPaddedToSixteenBytes) {
    // "abcd" gets 12 zero bytes behind it; of the 20 characters in the second text only the first
    // 16 are used.
    const struct {
        const char* text;
        std::string keyHex;
    } cases[] = {
        {"abcd", HexOf("abcd") + " " + Repeat("00", 12)},
        {"0123456789ABCDEFGHIJ", HexOf("0123456789ABCDEF")},
    };
    for (const auto& c : cases) {
        Driver().ExpectOpenSequence();
        ExpectDesAuthentication();
        for (const auto& cmd : Body(c.keyHex))
            Driver().Expect(cmd, "", kOk);
        Driver().ExpectCloseSequence();
        EXPECT_EQ(ORV_FormatCard(Text(c.text)), SAR_OK) << c.text;
        EXPECT_EQ(Driver().Verify(), "") << c.text;
    }
}

// An empty text would install an all-zero device key: refused before the driver is reached.
TEST_F(FormatWire, EmptyKeyTextIsRefused) {
    // Listing the token in the setup has already called the driver, so the count is compared and
    // not expected to be zero.
    const size_t calls = Driver().Calls().size();
    EXPECT_EQ(ORV_FormatCard(Text("")), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Driver().Calls().size(), calls);
}

TEST_F(FormatWire, FallsBackToSm4UnderTheKeyBeingInstalled) {
    const Bytes sm4Challenge = FromHex("A1 B2 C3 D4 E5 F6 07 18");
    // As in device authentication, the 8 challenge bytes are padded with zeros to one SM4 block.
    Bytes block = sm4Challenge;
    block.resize(16, 0);
    // The key is the text being installed, padded to 16 bytes just as it is written to the card.
    Bytes sm4Key = {'a', 'b', 'c', 'd'};
    sm4Key.resize(16, 0);
    const Bytes sm4 = Sm4Block(sm4Key, block);
    // The card takes 8 bytes, so the two halves of the encrypted block are folded together by XOR.
    Bytes cryptogram(8);
    for (size_t i = 0; i < 8; ++i)
        cryptogram[i] = sm4[i] ^ sm4[i + 8];

    Driver().ExpectOpenSequence();
    // The refused DES attempt uses up its challenge; the fallback asks for a new one, and its
    // cryptogram must be built from that.
    ExpectDesAuthentication(0x6300);
    Driver().Expect(FromHex("00 84 00 00 08"), Reply{sm4Challenge, 0, {}});
    Driver().Expect("00 82 00 00 08 " + Hex(cryptogram), "", kOk);
    for (const auto& cmd : Body(HexOf("abcd") + " " + Repeat("00", 12)))
        Driver().Expect(cmd, "", kOk);
    Driver().ExpectCloseSequence();
    EXPECT_EQ(ORV_FormatCard(Text("abcd")), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(FormatWire, WithoutAHostKeyOnlyTheSm4FallbackIsTried) {
    config::Reset();  // no [token] external_auth_key
    Driver().ExpectOpenSequence();
    // Two challenges but a single cryptogram: the host authentication still draws its challenge,
    // then sends nothing for lack of a key. The second challenge belongs to the SM4 fallback.
    Driver().Expect("00 84 00 00 08", kChallenge, kOk);
    Driver().Expect("00 84 00 00 08", kChallenge, kOk);
    // Only the command header is matched; the test for the accepted fallback checks the cryptogram
    // itself.
    Driver().ExpectPrefix(FromHex("00 82 00 00 08"), Reply{{}, 0x6300, {}});
    Driver().ExpectCloseSequence();
    EXPECT_EQ(ORV_FormatCard(Text("abcd")), SAR_FAIL);
    EXPECT_EQ(Driver().Verify(), "");
}

// A failure at any step of the body ends the format there; the connection is closed all the same.
TEST_F(FormatWire, StopsAtTheFirstFailingStep) {
    const std::vector<std::string> body = Body(HexOf("0123456789ABCDEF"));
    // Each round refuses one command of the body and accepts those before it. Nothing but the
    // closing is scripted behind it, so a format that went on would fail Verify().
    for (size_t failing = 0; failing < body.size(); ++failing) {
        SCOPED_TRACE("failing step " + body[failing]);
        Driver().ExpectOpenSequence();
        ExpectDesAuthentication();
        for (size_t i = 0; i < failing; ++i)
            Driver().Expect(body[i], "", kOk);
        Driver().Expect(body[failing], "", 0x6A84);
        Driver().ExpectCloseSequence();
        EXPECT_EQ(ORV_FormatCard(Text("0123456789ABCDEF")), SAR_FAIL);
        EXPECT_EQ(Driver().Verify(), "");
    }
}

// With both cryptograms refused no command of the body may be sent, so the card keeps its content.
TEST_F(FormatWire, BothAuthenticationsRefused) {
    Driver().ExpectOpenSequence();
    ExpectDesAuthentication(0x6300);
    Driver().Expect("00 84 00 00 08", kChallenge, kOk);
    Driver().ExpectPrefix(FromHex("00 82 00 00 08"), Reply{{}, 0x6300, {}});
    Driver().ExpectCloseSequence();
    EXPECT_EQ(ORV_FormatCard(Text("0123456789ABCDEF")), SAR_FAIL);
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(FormatWire, NeedsAListedReaderAndAKey) {
    EXPECT_EQ(ORV_FormatCard(nullptr), SAR_INVALIDPARAMERR);
    // Listing sends no card commands, so the list is still empty after the null key.
    EXPECT_TRUE(Driver().Commands().empty());

    // A card that cannot be opened.
    Driver().Expect("00 A4 04 00 06 A0 00 00 00 30 01", "", 0x6A82);
    // Refusing the first command of the opening fails the whole format; no authentication is
    // attempted.
    EXPECT_EQ(ORV_FormatCard(Text("abcd")), SAR_FAIL);
    EXPECT_EQ(Driver().Verify(), "");
}

// Uses its own driver and not the fixture, whose setup would already have listed the reader.
TEST(FormatWithoutListing, FailsBeforeAnyPowerOn) {
    test::ScopedScriptedDriver driver;
    driver->AddReader(test::ScriptedReader{"Token A", ScriptedDriver::MarkedAtr(), 0, 0, kHandle});
    // The reader is there, but no ORV_EnumDev has reported it.
    EXPECT_EQ(ORV_FormatCard(Text("abcd")), SAR_FAIL);
    EXPECT_TRUE(driver->Commands().empty());
    const auto names = driver->CallNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "CardPowerOn"), 0);
}

// With no reader at all the result is the same SAR_FAIL as for a reader that was not listed.
TEST(FormatWithoutReaders, Fails) {
    test::ScopedScriptedDriver driver;
    EXPECT_EQ(ORV_FormatCard(Text("abcd")), SAR_FAIL);
    EXPECT_TRUE(driver->Commands().empty());
}

// ---- ORV_DevAuth and ORV_ChangeDevAuthKey ----

TEST_F(DeviceWire, DevAuthFoldsTheDataIntoTheCryptogram) {
    // The data is cut or zero-padded to 16 bytes, and bytes 0 to 7 are combined with bytes 8 to 15
    // by XOR. In the first case 00 with 08, 01 with 09 and so on up to 07 with 0F each give 08.
    const struct {
        const char* data;
        const char* cryptogram;
    } cases[] = {
        {"00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", "08 08 08 08 08 08 08 08"},
        {"11 22 33 44 55 66 77 88", "11 22 33 44 55 66 77 88"},  // upper half zero
        {"01", "01 00 00 00 00 00 00 00"},
        // Only the first 16 of 128 bytes count.
        {"00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF 77", "FF FF FF FF FF FF FF FF"},
    };
    DEVHANDLE dev = Connect();
    for (const auto& c : cases) {
        Bytes data = FromHex(c.data);
        Driver().Expect("00 A4 03 00 00", "", kOk);
        Driver().Expect(std::string("00 82 00 00 08 ") + c.cryptogram, "", kOk);
        EXPECT_EQ(ORV_DevAuth(dev, data.data(), static_cast<ULONG>(data.size())), SAR_OK);
        EXPECT_EQ(Driver().Verify(), "");
        EXPECT_TRUE(device::AuthState().authenticated);
        // The state keeps the caller's length, not the number of bytes used: 17 in the last case,
        // where 16 count.
        EXPECT_EQ(device::AuthState().dataLength, data.size());
    }
    // 128 is the longest data accepted. Equal bytes cancel out in the fold, so the cryptogram is
    // all zero.
    Bytes area(128, 0x5A);
    Driver().Expect("00 A4 03 00 00", "", 0x6A82);  // not looked at
    Driver().Expect("00 82 00 00 08 " + Repeat("00", 8), "", kOk);
    EXPECT_EQ(ORV_DevAuth(dev, area.data(), 128), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(DeviceWire, DevAuthRefusals) {
    DEVHANDLE dev = Connect();
    // 129 bytes, one over the limit. Pointer and length are checked before the handle, so a null
    // handle shows only when both are in order.
    Bytes data(129, 1);
    EXPECT_EQ(ORV_DevAuth(dev, nullptr, 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_DevAuth(nullptr, nullptr, 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_DevAuth(dev, data.data(), 129), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_DevAuth(nullptr, data.data(), 129), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_DevAuth(dev, data.data(), 0xFFFFFFFFu), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_DevAuth(nullptr, data.data(), 16), SAR_INVALIDHANDLEERR);
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(device::AuthState().authenticated);
}

TEST_F(DeviceWire, ChangeDevAuthKeyWritesTheKeyRecord) {
    DEVHANDLE dev = Connect();
    // Equal bytes fold to zero, which keeps the expected cryptogram simple.
    Bytes auth(16, 0x42);
    Driver().Expect("00 A4 03 00 00", "", kOk).Expect("00 82 00 00 08 " + Repeat("00", 8), "", kOk);
    ASSERT_EQ(ORV_DevAuth(dev, auth.data(), 16), SAR_OK);

    // The key is cut or zero-padded to 16 bytes behind three zero bytes: ten key bytes are
    // followed by six zeros. 125 is the longest length accepted, and an empty key gives 19 zero
    // bytes.
    const struct {
        std::string key;
        std::string record;
    } cases[] = {
        {"01 02 03 04 05 06 07 08 09 0A",
         "00 00 00 01 02 03 04 05 06 07 08 09 0A " + Repeat("00", 6)},
        {Repeat("AB", 20), "00 00 00 " + Repeat("AB", 16)},
        {Repeat("CD", 125), "00 00 00 " + Repeat("CD", 16)},
        {"", Repeat("00", 19)},
    };
    for (const auto& c : cases) {
        Bytes key = FromHex(c.key);
        // Taken before the extra byte is appended, so that byte is outside the length passed on.
        const auto length = static_cast<ULONG>(key.size());
        key.push_back(0xEE);  // a valid pointer also for the empty key; not part of it
        Driver().Expect("00 A4 03 00 00", "", kOk).Expect("80 D4 01 00 13 " + c.record, "", kOk);
        EXPECT_EQ(ORV_ChangeDevAuthKey(dev, key.data(), length), SAR_OK);
        EXPECT_EQ(Driver().Verify(), "");
        EXPECT_TRUE(device::AuthState().authenticated);  // left as it was
        // Still the length from ORV_DevAuth; changing the key does not touch it.
        EXPECT_EQ(device::AuthState().dataLength, 16u);
    }
    Bytes key(16, 7);
    // A card that refuses the record gives SAR_FAIL, not a parameter error.
    Driver()
        .Expect("00 A4 03 00 00", "", kOk)
        .Expect("80 D4 01 00 13 00 00 00 " + Repeat("07", 16), "", 0x6982);
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev, key.data(), 16), SAR_FAIL);
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(DeviceWire, ChangeDevAuthKeyArgumentChecks) {
    DEVHANDLE dev = Connect();
    // 126 bytes, one more than the longest key accepted.
    Bytes key(126, 1);
    // Not authenticated yet: refused before the device handle is looked at.
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev, key.data(), 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_ChangeDevAuthKey(nullptr, key.data(), 16), SAR_INVALIDPARAMERR);
    // Setting the state directly gets past the first check without any command, so Sent() can be
    // empty at the end. The handle is checked last, after key pointer and length.
    device::AuthState() = device::DeviceAuthState{true, 16};
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev, nullptr, 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev, key.data(), 126), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_ChangeDevAuthKey(nullptr, key.data(), 126), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_ChangeDevAuthKey(nullptr, key.data(), 16), SAR_INVALIDHANDLEERR);
    // Authenticated with no data: not enough.
    device::AuthState() = device::DeviceAuthState{true, 0};
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev, key.data(), 16), SAR_INVALIDPARAMERR);
    EXPECT_TRUE(Sent().empty());
}

// What ends device authentication: a refused cryptogram, a disconnect, a new connection.
TEST_F(DeviceWire, AuthenticationStateTransitions) {
    DEVHANDLE dev = Connect();
    Bytes auth(16, 0x42);
    Bytes key(16, 0x24);
    // Captures dev by reference, so after a reconnect it authenticates on the new handle.
    auto authenticate = [&](uint16_t sw) {
        Driver()
            .Expect("00 A4 03 00 00", "", kOk)
            .Expect("00 82 00 00 08 " + Repeat("00", 8), "", sw);
        return ORV_DevAuth(dev, auth.data(), 16);
    };

    ASSERT_EQ(authenticate(kOk), SAR_OK);
    EXPECT_EQ(authenticate(0x6300), SAR_FAIL);
    // A refused cryptogram clears the flag but still records the length, so the length alone says
    // nothing about being authenticated.
    EXPECT_FALSE(device::AuthState().authenticated);
    EXPECT_EQ(device::AuthState().dataLength, 16u);
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev, key.data(), 16), SAR_INVALIDPARAMERR);

    ASSERT_EQ(authenticate(kOk), SAR_OK);
    Driver().ExpectCloseSequence();
    EXPECT_EQ(ORV_DisConnectDev(dev), SAR_OK);
    // The handle is closed here, yet the answer is SAR_INVALIDPARAMERR: the authentication is
    // checked before the handle.
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev, key.data(), 16), SAR_INVALIDPARAMERR);

    dev = Connect();
    ASSERT_EQ(authenticate(kOk), SAR_OK);
    // Connecting again without a disconnect in between also ends the authentication.
    dev = Connect();
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev, key.data(), 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Driver().Verify(), "");
    // Counts from the last Connect(): the refused key change sent nothing.
    EXPECT_TRUE(Sent().empty());
}

TEST_F(DeviceWire, AuthenticationDataAndKeysStayOutOfTheTrace) {
    DEVHANDLE dev = Connect();
    test::TempDir dir;
    const auto file = dir.path() / "trace.log";
    ::setenv("ORV_TRACE_FILE", file.c_str(), 1);
    // Follows each change of ORV_TRACE_FILE, so that the trace goes to this file for the two calls
    // below and is finished before it is read.
    trace::Reopen();
    // Data whose pieces are easy to find: it folds to eight times 08, so data and cryptogram can
    // be searched for separately.
    Bytes auth = FromHex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    Driver().Expect("00 A4 03 00 00", "", kOk).Expect("00 82 00 00 08 " + Repeat("08", 8), "", kOk);
    EXPECT_EQ(ORV_DevAuth(dev, auth.data(), 16), SAR_OK);
    Bytes key = FromHex("C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF D0");
    Driver()
        .Expect("00 A4 03 00 00", "", kOk)
        .Expect("80 D4 01 00 13 00 00 00 " + Hex(key), "", kOk);
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev, key.data(), 16), SAR_OK);
    ::unsetenv("ORV_TRACE_FILE");
    trace::Reopen();

    const std::string log = test::ReadAll(file);
    EXPECT_NE(log.find("ORV_DevAuth begin, hDev=4711"), std::string::npos) << log;
    EXPECT_NE(log.find("ORV_DevAuth end ok"), std::string::npos) << log;
    EXPECT_NE(log.find("ORV_ChangeDevAuthKey begin, hDev=4711"), std::string::npos) << log;
    EXPECT_NE(log.find("ORV_ChangeDevAuthKey end ok"), std::string::npos) << log;
    // The calls are traced by name, handle and result, but no part of the authentication data, the
    // cryptogram or the new key may appear.
    EXPECT_EQ(log.find("04 05 06 07"), std::string::npos) << log;
    EXPECT_EQ(log.find("08 08 08 08"), std::string::npos) << log;
    EXPECT_EQ(log.find("C5 C6 C7 C8"), std::string::npos) << log;
}

// ---- ORV_GenRandom ----

TEST_F(DeviceWire, GenRandomTakesEightBytesAChallenge) {
    // The length divided by 8 and rounded up: 13 bytes take two challenges and use 5 bytes of the
    // second, 0 bytes take none.
    const struct {
        ULONG length;
        size_t challenges;
    } cases[] = {{0, 0}, {5, 1}, {8, 1}, {13, 2}, {16, 2}, {17, 3}};
    DEVHANDLE dev = Connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string expected;
        for (size_t i = 0; i < c.challenges; ++i) {
            // Starts with its own index, so a repeated or swapped challenge would show in the
            // result.
            const std::string challenge =
                Hex(Bytes{static_cast<uint8_t>(i)}) + " 11 22 33 44 55 66 77";
            Driver().Expect("00 84 00 00 08", challenge, kOk);
            expected += challenge + " ";
        }
        // Exactly the caller's length, so that a write past it is caught by the sanitizer.
        auto buffer = std::make_unique<BYTE[]>(c.length);
        // For length 0 the pointer is still not null, as it has to be: a null buffer is refused
        // even when nothing is asked for.
        EXPECT_EQ(ORV_GenRandom(dev, buffer.get(), c.length), SAR_OK);
        EXPECT_EQ(Driver().Verify(), "");
        EXPECT_EQ(Hex({buffer.get(), c.length}), Hex(ByteView(FromHex(expected)).first(c.length)));
    }
}

TEST_F(DeviceWire, GenRandomFailures) {
    DEVHANDLE dev = Connect();
    BYTE buffer[16];
    // Here the handle is checked before the buffer, the other way round from the other device
    // calls.
    EXPECT_EQ(ORV_GenRandom(nullptr, nullptr, 8), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(ORV_GenRandom(dev, nullptr, 8), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_GenRandom(dev, nullptr, 0), SAR_INVALIDPARAMERR);
    EXPECT_TRUE(Sent().empty());

    // What the card answers to the second challenge. An answer of any length but 8 is a failure,
    // even with a good status.
    const struct {
        const char* what;
        Reply second;
    } cases[] = {
        {"refused", Reply{{}, 0x6985, {}}},
        {"short", Reply{FromHex("01 02 03 04"), 0, {}}},
        {"long", Reply{FromHex("01 02 03 04 05 06 07 08 09"), 0, {}}},
        {"transport", Reply{{}, 0xFFFF, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(buffer, 0xCC, sizeof buffer);
        Driver().Expect("00 84 00 00 08", "A0 A1 A2 A3 A4 A5 A6 A7", kOk);
        Driver().Expect(FromHex("00 84 00 00 08"), c.second);
        // 12 bytes need two challenges: the first fills bytes 0 to 7, the second fails before its
        // 4 bytes are used.
        EXPECT_EQ(ORV_GenRandom(dev, buffer, 12), SAR_GENRANDERR);
        EXPECT_EQ(Driver().Verify(), "");
        // What was delivered before the failure stays; nothing else is written.
        EXPECT_EQ(Hex({buffer, 8}), "A0 A1 A2 A3 A4 A5 A6 A7");
        EXPECT_EQ(Hex({buffer + 8, 8}), "CC CC CC CC CC CC CC CC");
    }
}

// The library knows the connections it opened: any other device handle (never opened, closed,
// or a live one with bits above 32 set) is refused before a command, by every device export.
TEST_F(DeviceWire, OnlyOpenConnectionsAreDevices) {
    DEVHANDLE live = Connect();
    const auto raw = reinterpret_cast<uintptr_t>(live);
    std::vector<std::pair<const char*, DEVHANDLE>> handles = {
        {"NeverOpened", reinterpret_cast<DEVHANDLE>(raw + 1)},
    };
    // A 32-bit pointer has no upper half, so this case exists only where uintptr_t is wider.
    if constexpr (sizeof(uintptr_t) > 4)
        handles.push_back(
            {"LiveWithHighBits", reinterpret_cast<DEVHANDLE>(raw | (uintptr_t{1} << 32))});
    Driver().ExpectCloseSequence();
    // The handle is closed before the calls below; its value is then tried once more as "Closed".
    ASSERT_EQ(ORV_DisConnectDev(live), SAR_OK);
    handles.push_back({"Closed", live});

    BYTE buf[32] = {};
    ULONG size = 0;
    DEVINFO info{};
    HAPPLICATION app = nullptr;
    using Call = std::function<ULONG(DEVHANDLE)>;
    // Apart from the handle the arguments are usable, so a refusal can only come from the handle.
    // Each entry takes the handle as its parameter, so every call runs with every handle.
    const std::vector<std::pair<const char*, Call>> exports = {
        {"GetDevInfo", [&](DEVHANDLE h) { return ORV_GetDevInfo(h, &info); }},
        {"SetLabel", [&](DEVHANDLE h) { return ORV_SetLabel(h, Text("LABEL")); }},
        {"GenRandom", [&](DEVHANDLE h) { return ORV_GenRandom(h, buf, 8); }},
        {"DevAuth", [&](DEVHANDLE h) { return ORV_DevAuth(h, buf, 16); }},
        {"CreateApplication",
         [&](DEVHANDLE h) {
             return ORV_CreateApplication(h, Text("APP"), Text("admin"), 5, Text("user"), 5, 0,
                                          &app);
         }},
        {"EnumApplication", [&](DEVHANDLE h) { return ORV_EnumApplication(h, nullptr, &size); }},
        {"DeleteApplication", [&](DEVHANDLE h) { return ORV_DeleteApplication(h, Text("APP")); }},
        {"OpenApplication", [&](DEVHANDLE h) { return ORV_OpenApplication(h, Text("APP"), &app); }},
    };
    // Taken after the closing commands, so that any later growth comes from one of the refused
    // calls.
    const size_t sent = Driver().Commands().size();
    for (const auto& [handleName, handle] : handles)
        for (const auto& [exportName, call] : exports) {
            SCOPED_TRACE(std::string(handleName) + " " + exportName);
            EXPECT_EQ(call(handle), SAR_INVALIDHANDLEERR);
        }
    EXPECT_EQ(Driver().Commands().size(), sent);
    // A refused call must not hand out an application handle either.
    EXPECT_EQ(app, nullptr);
}

}  // namespace
}  // namespace orv::token
