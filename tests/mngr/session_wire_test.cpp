// Listing, opening and closing management sessions, and the exchange of this library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mngr_test_support.h"
#include "support/trace_capture.h"

namespace orv::test::mngr {
namespace {

using orv::mngr::ConnectDev;
using orv::mngr::DisConnectDev;
using orv::mngr::EnumDev;

// Drives listing, connecting, disconnecting and the raw command exchange against a scripted
// reader, checking both the commands sent and the trace text. The fixture adds a certificate and
// authentication data to the base setup, and ExpectManagementOpen scripts the four commands that a
// successful connect sends. Tests that connect list the readers first, then script the steps, then
// call. The parameterised Exchange tests call QX_Application_Manager directly and check that
// answers split over GET RESPONSE are put together in order.
class Session : public MngrWire {
  protected:
    void SetUp() override {
        MngrWire::SetUp();
        driver_->SetCertificate(Bytes(300, 0xC1));
        driver_->SetAuthData(Bytes(64, 0xA5));
    }
    void ExpectManagementOpen() {
        // The order counts: select the application, send the 80 FB command, ask for a 16-byte
        // challenge, then send the reader's authentication.
        Step("00 A4 04 00 06 A0 00 00 00 30 00");
        Step("80 FB 00 00 00");
        Step(FromHex("00 84 00 00 10"), ScriptedDriver::DefaultChallenge());
        Step(driver_->ReaderAuthenticateCommand());
    }
    ULONG List() {
        ULONG size = 0;
        return EnumDev(TRUE, nullptr, &size);
    }
};

TEST_F(Session, EnumListsOnlyCardsWhoseMarkerIsFollowedBy02) {
    driver_->AddReader("Reader 1", FromHex("3B 9F 95 81 51 50 4F 52 56 01 00 11 22 33 44 55"));
    ULONG size = 0;
    TraceCapture traces;
    ASSERT_EQ(EnumDev(TRUE, nullptr, &size), ORV_ICC_OK);
    // Each answer-to-reset is traced once, by the listing; the reader status says nothing.
    const std::vector<std::string> lines = traces.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "QX_ReaderStatus"), 0);
    EXPECT_EQ(lines.front(), "ORV_ICC_EnumDev begin, bICCPresent=1");
    EXPECT_EQ(lines.back(), "ORV_ICC_EnumDev end, ok");
    // 8 characters, the name's null and the null that ends the list: 10 bytes. The buffer below is
    // filled with x so that both nulls must come from the call.
    EXPECT_EQ(size, std::strlen("Reader 0") + 2);
    std::string names(size, 'x');
    ASSERT_EQ(EnumDev(TRUE, names.data(), &size), ORV_ICC_OK);
    EXPECT_EQ(names, std::string("Reader 0\0\0", 10));
}

TEST_F(Session, EnumWithoutManagedCardGivesSizeZero) {
    driver_->Reader("Reader 0")->atr = FromHex("3B 00 11 22");
    // Starts at 99 so that the 0 has to be written by the call; an empty list counts no terminator
    // at all.
    ULONG size = 99;
    EXPECT_EQ(EnumDev(TRUE, nullptr, &size), ORV_ICC_OK);
    EXPECT_EQ(size, 0u);
}

TEST_F(Session, EnumFailsWhenTheDriverCannotList) {
    driver_->SetListResult(-1);
    ULONG size = 0;
    EXPECT_EQ(EnumDev(TRUE, nullptr, &size), ORV_ICC_FAIL);
    EXPECT_EQ(EnumDev(TRUE, nullptr, nullptr), ORV_ICC_FAIL);
}

TEST_F(Session, ConnectOpensTheManagementApplicationWithA512ByteCertificateArea) {
    ASSERT_EQ(List(), ORV_ICC_OK);
    ExpectManagementOpen();
    TraceCapture traces;
    orv::frame::DeviceHandle dev = 0;
    ASSERT_EQ(ConnectDev("Reader 0", &dev), ORV_ICC_OK);
    EXPECT_EQ(dev, kHandle);
    EXPECT_EQ(driver_->Verify(), "");
    // The flag keeps the loop from passing when no export was made; 512 is the room offered,
    // though the certificate set up here has 300 bytes.
    bool exportSeen = false;
    for (const DriverCall& call : driver_->Calls()) {
        if (call.function != "ExportCert") continue;
        exportSeen = true;
        EXPECT_EQ(call.lengthIn, 512u);
    }
    EXPECT_TRUE(exportSeen);
    const std::string text = traces.Stop();
    for (const char* line :
         {"ORV_ICC_ConnectDev begin, szName=Reader 0", "QX_OpenByPath Get_Challenge",
          "ICC_Reader_ESAM_ExportCert nCertLen = 512", "QX_OpenByPath ICC_Reader_ESAM_ExportCert",
          "QX_OpenByPath ICC_Reader_ESAM_ComputeAuthenticateData", "QX_OpenByPath end ok",
          "QX_Application_Manager Length_of_Command = 11", "QX_Application_Manager sw = 9000"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The reader authentication carries the module's data: its command is not traced.
    EXPECT_EQ(text.find(Hex(Bytes(8, 0xA5))), std::string::npos);
}

TEST_F(Session, ConnectRefusals) {
    ASSERT_EQ(List(), ORV_ICC_OK);
    // The bad arguments and the unknown name must be turned down before the driver is touched, so
    // the call count stays the same.
    const size_t before = driver_->Calls().size();
    orv::frame::DeviceHandle dev = 0;
    EXPECT_EQ(ConnectDev(nullptr, &dev), ORV_ICC_FAIL);
    EXPECT_EQ(ConnectDev("Reader 0", nullptr), ORV_ICC_FAIL);
    EXPECT_EQ(ConnectDev("No such reader", &dev), ORV_ICC_FAIL);
    EXPECT_EQ(driver_->Calls().size(), before);

    // The export fails after the challenge, so no reader authentication is scripted: the connect
    // has to stop there and leave the handle at 0.
    driver_->SetExportCertResult(-5);
    Step("00 A4 04 00 06 A0 00 00 00 30 00");
    Step("80 FB 00 00 00");
    Step(FromHex("00 84 00 00 10"), ScriptedDriver::DefaultChallenge());
    TraceCapture traces;
    EXPECT_EQ(ConnectDev("Reader 0", &dev), ORV_ICC_FAIL);
    EXPECT_EQ(dev, 0u);
    const std::string text = traces.Stop();
    EXPECT_NE(text.find("QX_OpenByPath ICC_Reader_ESAM_ExportCert nCertLen = "), std::string::npos);
    EXPECT_NE(text.find("ORV_ICC_ConnectDev end, err"), std::string::npos);
}

TEST_F(Session, ConnectFailsWhenTheManagementApplicationIsMissing) {
    ASSERT_EQ(List(), ORV_ICC_OK);
    // 6A82 says that the application was not found; nothing more is scripted, so the connect must
    // stop at the select.
    Step("00 A4 04 00 06 A0 00 00 00 30 00", "", 0x6A82);
    orv::frame::DeviceHandle dev = 0;
    EXPECT_EQ(ConnectDev("Reader 0", &dev), ORV_ICC_FAIL);
    EXPECT_EQ(driver_->Verify(), "");
}

TEST_F(Session, DisconnectClosesAndIgnoresAZeroHandle) {
    EXPECT_EQ(DisConnectDev(0), ORV_ICC_OK);
    EXPECT_TRUE(driver_->Calls().empty());
    ASSERT_EQ(List(), ORV_ICC_OK);
    ExpectManagementOpen();
    orv::frame::DeviceHandle dev = 0;
    ASSERT_EQ(ConnectDev("Reader 0", &dev), ORV_ICC_OK);
    // Scripted only now, since the close commands must come after the connect has used up its own
    // steps.
    driver_->ExpectCloseSequence();
    EXPECT_EQ(DisConnectDev(dev), ORV_ICC_OK);
    EXPECT_EQ(driver_->Verify(), "");
}

// One exchange: what the card answers in turn, then the byte count and data the caller must end up
// with.
struct ExchangeCase {
    const char* name;
    std::vector<Reply> replies;  // the answer to the command, then to each GET RESPONSE
    int32_t result;
    const char* data;
};
void PrintTo(const ExchangeCase& c, std::ostream* os) {
    *os << c.name;
}
class Exchange : public MngrWire, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(Exchange, CollectsEveryByteTheCardSent) {
    const ExchangeCase& c = GetParam();
    const Bytes command = FromHex("80 CA 00 00 00");
    for (size_t i = 0; i < c.replies.size(); ++i) {
        Bytes expected = i == 0 ? command : FromHex("00 C0 00 00");
        if (i > 0) expected.push_back(static_cast<uint8_t>(c.replies[i - 1].result & 0xFF));
        driver_->Expect(expected, c.replies[i]);
    }
    Bytes response(64, 0);
    uint16_t sw = 0;
    TraceCapture traces;
    const int32_t got = link::QX_Application_Manager(kHandle, command, response, &sw);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(Hex(Slice(response, 0, static_cast<size_t>(std::max(got, 0)))), Hex(FromHex(c.data)));
    EXPECT_EQ(driver_->Verify(), "");
    // The command's length and bytes before it goes, the status and every byte received after.
    const std::vector<std::string> lines = traces.Lines();
    const auto at = std::find(lines.begin(), lines.end(), "QX_Application_Manager sw = 9000");
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    EXPECT_NE((at + 1)->find(Hex(FromHex(c.data))), std::string::npos) << *(at + 1);
    EXPECT_NE(std::find(lines.begin(), at, "QX_Application_Manager Length_of_Command = 5"), at);
}

// Counts up from the given byte, wrapping after FF: Ramp(4, 1) is 01 02 03 04.
Bytes Ramp(size_t n, uint8_t from) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(from + i);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Exchange,
    ::testing::Values(
        ExchangeCase{"single", {Reply{Ramp(4, 1), 0, std::nullopt}}, 4, "01 02 03 04"},
        ExchangeCase{"more_data_after_61_10",
                     {Reply{{}, 0x6110, std::nullopt}, Reply{Ramp(16, 0x10), 0, std::nullopt}},
                     16,
                     "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"},
        // Data that came with 61 xx stay ahead of what GET RESPONSE fetches.
        ExchangeCase{
            "data_with_61_kept",
            {Reply{Ramp(2, 0xA0), 0x6102, std::nullopt}, Reply{Ramp(2, 0xB0), 0, std::nullopt}},
            4,
            "A0 A1 B0 B1"}),
    CaseName());

}  // namespace
}  // namespace orv::test::mngr
