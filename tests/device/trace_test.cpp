// The trace lines of the device exports, line for line and in order: what a reader of a trace
// file sees of discovery, presence, open, close and the exports that do nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/trace.h"
#include "link/exchange.h"
#include "link/reader_table.h"
#include "orv/skf.h"
#include "support/scripted_driver.h"
#include "support/trace_capture.h"

namespace orv::device {
// The reader binding and the exchange below the device layer, as the device code uses them.
using namespace orv::link;
namespace {

using test::FromHex;
using test::Hex;
using test::Reply;
using test::ScriptedDriver;
using test::TraceCapture;

// The trace prints handles in hexadecimal without a prefix, so this one appears as 4711.
constexpr uint32_t kHandle = 0x4711;

// The exports take a plain char*, while the cases pass string literals. The cast is valid only as
// long as the callee does not write through the pointer.
char* Name(const char* s) {
    return const_cast<char*>(s);
}
DEVHANDLE Dev(uintptr_t h) {
    return reinterpret_cast<DEVHANDLE>(h);
}

// The length is decimal and counts bytes, not hex digits: the four bytes of kPlainAtr give a line
// that starts with "data(4): ".
std::string DataLine(ByteView bytes) {
    return "data(" + std::to_string(bytes.size()) + "): " + Hex(bytes);
}

// One call and the complete trace it must leave. An extra line fails the case just as a missing
// one does.
struct TraceCase {
    std::string name;
    // Readers and script; runs before the trace is recorded.
    std::function<void(ScriptedDriver&)> arrange;
    // Runs while the trace is recorded and checks the return code itself, so a case covers both
    // the code and the lines.
    std::function<void()> act;
    std::vector<std::string> lines;
};

// Lets the test framework print a failing case by its name instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const TraceCase& c) {
    return os << c.name;
}

// A reader "Token A" with a marked card, listed.
void ListedToken(ScriptedDriver& d) {
    d.AddReader(test::ScriptedReader{"Token A", ScriptedDriver::MarkedAtr(), 0, 0, kHandle});
    ULONG size = 0;
    // A null buffer asks only for the size, but the readers are still enumerated, and that is what
    // makes "Token A" known to the exports called later. A failed ASSERT leaves only this helper,
    // not the test that called it.
    ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
}

// A card without the mark. Its length of 4 sets it apart from the marked one, whose 16 bytes show
// in the nAtrLen line.
const Bytes kPlainAtr = FromHex("3B 00 11 22");

std::vector<TraceCase> Cases() {
    const std::string marked = DataLine(ScriptedDriver::MarkedAtr());
    const std::string plain = DataLine(kPlainAtr);
    const std::string challenge = DataLine(ScriptedDriver::DefaultChallenge());
    return {
        {"EnumDevMarkedUnmarkedAndDead",
         [](ScriptedDriver& d) {
             d.AddReader("A", ScriptedDriver::MarkedAtr());
             d.AddReader("B", kPlainAtr);
             d.AddReader(test::ScriptedReader{"C", ScriptedDriver::MarkedAtr(), -2, 0, 0});
         },
         [] {
             ULONG size = 0;
             EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
         },
         {"ORV_EnumDev begin, bPresent=1", "ORV_EnumDev, nCount = 3", "QX_ReaderStatus",
          "ICC_Reader_CardPowerOn", marked, "ORV_EnumDev, QX_ReaderStatus nAtrLen = 16", marked,
          "QX_ReaderStatus", "ICC_Reader_CardPowerOn", plain,
          "ORV_EnumDev, QX_ReaderStatus nAtrLen = 4", plain, "QX_ReaderStatus",
          "ICC_Reader_CardPowerOn", "ICC_Reader_CardPowerOn err status = -2",
          "ORV_EnumDev end, ok"}},
        {"EnumDevListingFails",
         [](ScriptedDriver& d) { d.SetListResult(-1); },
         [] {
             ULONG size = 0;
             EXPECT_EQ(ORV_EnumDev(FALSE, nullptr, &size), SAR_FAIL);
         },
         {"ORV_EnumDev begin, bPresent=0"}},
        {"GetDevStatePresent",
         ListedToken,
         [] {
             ULONG state = 0;
             EXPECT_EQ(ORV_GetDevState(Name("Token A"), &state), SAR_OK);
         },
         {"ORV_GetDevState begin, szDevName=Token A", "QX_ReaderStatus", "ICC_Reader_CardPowerOn",
          marked, "ORV_GetDevState end ok, pulDevState=1"}},
        {"GetDevStateNullName",
         ListedToken,
         [] {
             ULONG state = 0;
             EXPECT_EQ(ORV_GetDevState(nullptr, &state), SAR_INVALIDPARAMERR);
         },
         {"ORV_GetDevState begin, szDevName=(null)", "ORV_GetDevState end err"}},
        {"GetDevStateUnlisted",
         ListedToken,
         [] {
             ULONG state = 0;
             EXPECT_EQ(ORV_GetDevState(Name("Token B"), &state), SAR_FAIL);
         },
         {"ORV_GetDevState begin, szDevName=Token B", "QX_ReaderStatus",
          "ORV_GetDevState end err1"}},
        {"ConnectDev",
         [](ScriptedDriver& d) {
             ListedToken(d);
             d.ExpectOpenSequence();
         },
         [] {
             DEVHANDLE dev = nullptr;
             EXPECT_EQ(ORV_ConnectDev(Name("Token A"), &dev), SAR_OK);
         },
         // The only data line is the card's challenge: the module's authentication data are
         // not traced at all.
         {"ORV_ConnectDev begin, szName=Token A", "QX_OpenByPath begin1, devPath=Token A",
          "QX_OpenByPath begin2, devPath=Token A", challenge, "QX_OpenByPath end ok",
          "ORV_ConnectDev end, ok phDev=4711"}},
        {"ConnectDevExtUsesTheSameTexts",
         [](ScriptedDriver& d) {
             ListedToken(d);
             d.ExpectOpenSequence();
         },
         [] {
             DEVHANDLE dev = nullptr;
             EXPECT_EQ(ORV_ConnectDev_Ext(Name("Token A"), 0, &dev), SAR_OK);
         },
         {"ORV_ConnectDev begin, szName=Token A", "QX_OpenByPath begin1, devPath=Token A",
          "QX_OpenByPath begin2, devPath=Token A", challenge, "QX_OpenByPath end ok",
          "ORV_ConnectDev end, ok phDev=4711"}},
        {"ConnectDevPowerOnFails",
         [](ScriptedDriver& d) {
             ListedToken(d);
             d.Reader("Token A")->powerOnResult = 1;
         },
         [] {
             DEVHANDLE dev = nullptr;
             EXPECT_EQ(ORV_ConnectDev(Name("Token A"), &dev), SAR_FAIL);
         },
         {"ORV_ConnectDev begin, szName=Token A", "QX_OpenByPath begin1, devPath=Token A",
          "QX_OpenByPath begin2, devPath=Token A", "QX_OpenByPath end err3",
          "QX_OpenByPath end err4", "ORV_ConnectDev end, err"}},
        {"ConnectDevConnectFails",
         [](ScriptedDriver& d) {
             ListedToken(d);
             d.Reader("Token A")->connectResult = 1;
         },
         [] {
             DEVHANDLE dev = nullptr;
             EXPECT_EQ(ORV_ConnectDev_Ext(Name("Token A"), 0, &dev), SAR_DEVICE_REMOVED);
         },
         {"ORV_ConnectDev begin, szName=Token A", "QX_OpenByPath begin1, devPath=Token A",
          "QX_OpenByPath begin2, devPath=Token A", "QX_OpenByPath end err1",
          "QX_OpenByPath end err2", "ORV_ConnectDev end, err"}},
        {"ConnectDevReaderAuthenticationRefused",
         [](ScriptedDriver& d) {
             ListedToken(d);
             d.Expect("00 A4 04 00 06 A0 00 00 00 30 01", "", 0x9000);
             d.Expect("80 FB 00 00 00", "", 0x9000);
             d.Expect(FromHex("00 84 00 00 10"),
                      Reply{ScriptedDriver::DefaultChallenge(), 0, std::nullopt});
             d.Expect(d.ReaderAuthenticateCommand(), Reply{{}, 0x6982, std::nullopt});
         },
         [] {
             DEVHANDLE dev = nullptr;
             EXPECT_EQ(ORV_ConnectDev(Name("Token A"), &dev), SAR_FAIL);
         },
         // Failures after the connect have no text of their own.
         {"ORV_ConnectDev begin, szName=Token A", "QX_OpenByPath begin1, devPath=Token A",
          "QX_OpenByPath begin2, devPath=Token A", challenge, "ORV_ConnectDev end, err"}},
        {"ConnectDevNullName",
         ListedToken,
         [] {
             DEVHANDLE dev = nullptr;
             EXPECT_EQ(ORV_ConnectDev(nullptr, &dev), SAR_INVALIDPARAMERR);
         },
         {"ORV_ConnectDev begin, szName=(null)", "ORV_ConnectDev end, parame err"}},
        {"DisConnectDev",
         [](ScriptedDriver& d) {
             ListedToken(d);
             d.ExpectCloseSequence();
         },
         [] { EXPECT_EQ(ORV_DisConnectDev(Dev(kHandle)), SAR_OK); },
         {"ORV_DisConnectDev begin, hDev=4711", "QX_Close begin, hHandle=4711", "QX_Close end ok1",
          "QX_Close end ok2", "ORV_DisConnectDev end ok"}},
        {"ExportsThatDoNothing",
         [](ScriptedDriver&) {},
         [] {
             ULONG len = 0, event = 0, outLen = 0;
             EXPECT_EQ(ORV_WaitForDevEvent(nullptr, &len, &event), SAR_OK);
             EXPECT_EQ(ORV_CancelWaitForDevEvent(), SAR_OK);
             EXPECT_EQ(ORV_LockDev(Dev(0x12), 0x3E8), SAR_OK);
             EXPECT_EQ(ORV_UnlockDev(Dev(0x12)), SAR_OK);
             EXPECT_EQ(ORV_Transmit(Dev(0x12), nullptr, 0, nullptr, &outLen), SAR_INVALIDPARAMERR);
         },
         {"ORV_WaitForDevEvent begin", "ORV_WaitForDevEvent end, ok",
          "ORV_CancelWaitForDevEvent begin", "ORV_CancelWaitForDevEvent end, ok",
          "ORV_LockDev begin, hDev=12, ulTimeOut=3e8", "ORV_LockDev end ok",
          "ORV_UnlockDev begin, hDev=12", "ORV_UnlockDev end ok", "ORV_Transmit begin, hDev=12",
          "ORV_Transmit end err0"}},
    };
}

// Unlike the exchange fixtures, this one does not call BindDriver: the exports are called as an
// application would call them, with no such step before.
class DeviceTrace : public testing::TestWithParam<TraceCase> {
  protected:
    test::ScopedScriptedDriver driver_;
};

TEST_P(DeviceTrace, LinesInOrder) {
    const TraceCase& c = GetParam();
    // Must run before the capture starts, or the lines of the listing would stand in front of the
    // expected ones.
    c.arrange(*driver_);
    std::vector<std::string> lines;
    {
        // The block bounds the recording. The lines are copied out before the capture ends, and
        // the comparisons run after it.
        TraceCapture capture;
        c.act();
        lines = capture.Lines();
    }
    EXPECT_EQ(lines, c.lines);
    // The trace can be right while the commands are not, so the script is checked as well.
    EXPECT_EQ(driver_->Verify(), "");
}

INSTANTIATE_TEST_SUITE_P(Exports, DeviceTrace, testing::ValuesIn(Cases()),
                         [](const auto& p) { return p.param.name; });

// The exchange traces the data of each transmission as it arrives, and nothing for one that
// brought none.
TEST(ExchangeTrace, OneDataLinePerTransmissionThatBroughtData) {
    // This test calls the exchange directly and not through an export, so it has to bind the
    // driver itself.
    test::ScopedScriptedDriver driver;
    ASSERT_EQ(BindDriver(), 0);
    const Bytes first = FromHex("01 02 03");
    const Bytes more = FromHex("04 05 06 07 08");
    const Bytes fetched = FromHex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
    // Five transmissions for the three calls below: 3 and 5 bytes make 8, an empty answer and 16
    // bytes make 16, and a refusal brings none. Three of the five carry data, so three lines are
    // expected.
    driver->Expect(FromHex("00 B0 00 00 08"), Reply{first, 0x6105, std::nullopt});
    driver->Expect(FromHex("00 C0 00 00 05"), Reply{more, 0, std::nullopt});
    driver->Expect(FromHex("00 B0 00 00 10"), Reply{{}, 0x6110, std::nullopt});
    driver->Expect(FromHex("00 C0 00 00 10"), Reply{fetched, 0, std::nullopt});
    driver->Expect(FromHex("00 A4 00 00 02 EF 01"), Reply{{}, 0x6A82, std::nullopt});
    uint8_t area[260];
    uint16_t sw = 0;
    std::vector<std::string> lines;
    {
        TraceCapture capture;
        EXPECT_EQ(QX_Application_Manager(0x101, FromHex("00 B0 00 00 08"), area, &sw), 8);
        EXPECT_EQ(QX_Application_Manager(0x101, FromHex("00 B0 00 00 10"), area, &sw), 16);
        // The calls share one status word, and this last one leaves 6A82 in it. The refusal itself
        // adds no line to the trace.
        EXPECT_EQ(QX_Application_Manager(0x101, FromHex("00 A4 00 00 02 EF 01"), area, &sw), 0);
        EXPECT_EQ(sw, 0x6A82);
        lines = capture.Lines();
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{DataLine(first), DataLine(more), DataLine(fetched)}));
    EXPECT_EQ(driver->Verify(), "");
}

}  // namespace
}  // namespace orv::device
