// The APDU exchange against a scripted driver: 61 xx chains, status words, transport failures,
// and cards or drivers that send or announce more than the response area holds.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/exchange.h"
#include "support/param_print.h"
#include "support/scripted_driver.h"

namespace orv::device {
namespace {

ORV_PRINT_PARAMS_BY_NAME

using test::FromHex;
using test::Hex;
using test::Reply;

// The handle is passed straight to the driver, and a later test compares it with the one recorded
// for each transmission.
constexpr DeviceHandle kDev = 0x101;
// Preloaded into the status word before a call. No case expects 0x1234 as a real status, so
// finding it afterwards shows that the exchange wrote nothing there.
constexpr uint16_t kUntouched = 0x1234;

// Counts up from `first` and wraps at 256, so the pieces of a chain can be cut from one running
// sequence. Seq(200) ends at 199, Seq(256, 200) goes on from 200 through 255 and 0 to 199, and
// Seq(4, 200) ends it; joined, they equal Seq(460).
Bytes Seq(size_t n, uint8_t first = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// One step of the script. The steps must stand in the order in which the exchange sends them, the
// GET RESPONSE commands it builds itself included.
struct Wire {
    std::string command;
    Bytes data;
    // What the driver call returns, which is not the plain status word: 0 counts as 9000, 61 xx
    // asks for GET RESPONSE, and 0xFF00, 0xFF01 and 0xFFFF as positive numbers are transport
    // failures. 0xFEFF lies just below that range and is a status, and so is -1, which comes out
    // as FFFF.
    int32_t result;
    // Set only where the driver is to claim a length other than that of its data, as in the two
    // ReportedLength cases, which claim 261 and 0xFFFFFFFF after delivering four bytes.
    std::optional<uint32_t> reportedLength = std::nullopt;
};

struct ExchangeCase {
    std::string name;
    std::string command;
    std::vector<Wire> wire;  // each transmission: expected command and the driver's answer
    // Both the bytes received and the bytes announced count against this. In ChainAboveCapacity 10
    // bytes are held and 16 more announced, and 26 does not fit in 20, so the script has no GET
    // RESPONSE. An announced 00 counts as 256, which fits in 260 but not in 255.
    size_t capacity;
    // The total number of data bytes over the whole chain, 0 when the card answers with a status
    // and no data, or -300 when the exchange itself fails.
    int32_t result;
    uint16_t sw;  // kUntouched: the status word must not be written
    // Only this many bytes are compared. A failure does not clear the area: in
    // TransportFailureInChain the four bytes of the first answer are still there although the
    // result is -300.
    Bytes data;   // the response data expected at the start of the area
};

std::string CaseName(const testing::TestParamInfo<ExchangeCase>& info) {
    return info.param.name;
}

// Runs one scripted exchange per case. The scripted driver is a member, so it exists before SetUp
// binds it, and each case starts with a fresh one.
class ExchangeWire : public testing::TestWithParam<ExchangeCase> {
  protected:
    void SetUp() override { ASSERT_EQ(BindDriver(), 0); }
    test::ScopedScriptedDriver driver_;
};

TEST_P(ExchangeWire, ResultStatusWordAndData) {
    const ExchangeCase& c = GetParam();
    // The whole script is loaded before the call, because one call to the exchange may use up
    // several steps of it.
    for (const Wire& w : c.wire)
        driver_->Expect(FromHex(w.command), Reply{w.data, w.result, w.reportedLength});
    // The area is exactly `capacity` bytes on the heap, so a write past it is a sanitizer finding.
    auto area = std::make_unique<uint8_t[]>(c.capacity);
    // make_unique leaves zeros, and several expected answers begin with a zero byte, so without
    // this fill a first byte that was never written could pass for data.
    std::fill_n(area.get(), c.capacity, uint8_t{0xEE});
    uint16_t sw = kUntouched;
    int32_t r = QX_Application_Manager(kDev, FromHex(c.command), {area.get(), c.capacity}, &sw);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(sw, c.sw) << std::hex << sw;
    // Must stop the test on failure, since the next line reads c.data.size() bytes from the area
    // and would run past its end.
    ASSERT_LE(c.data.size(), c.capacity);
    EXPECT_EQ(Hex({area.get(), c.data.size()}), Hex(c.data));
    // An empty text means that the commands sent were the scripted ones. This is what catches a
    // wrong length byte in a GET RESPONSE when the result happens to be right.
    EXPECT_EQ(driver_->Verify(), "");

    // The same exchange without a status word gives the same result.
    driver_->Reset();
    // Reset has dropped the script, so each step is loaded again. The area still holds the data of
    // the first run, which is why only the result is compared this time.
    for (const Wire& w : c.wire)
        driver_->Expect(FromHex(w.command), Reply{w.data, w.result, w.reportedLength});
    EXPECT_EQ(QX_Application_Manager(kDev, FromHex(c.command), {area.get(), c.capacity}, nullptr),
              c.result);
}

// Starts at 0x10 rather than 0, so these bytes differ from a zeroed area and from the sequences
// that begin at 0.
const Bytes k16 = Seq(16, 0x10);
// The longest answer that a single length byte can ask for, with 00 standing for 256.
const Bytes k256 = Seq(256);

// The cases go from plain answers through chains and status words to transport failures and then
// to the capacity limits. Limits are tested from both sides: 16 bytes into an area of 16 succeed,
// while 17 give -300. The ReportedLength cases use an area of 1024, so it is not the size of the
// area that makes the claimed 261 too long.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeWire,
    testing::Values(
        ExchangeCase{"DataAnd9000",
                     "00 84 00 00 08",
                     {{"00 84 00 00 08", Seq(8), 0}},
                     260,
                     8,
                     0x9000,
                     Seq(8)},
        ExchangeCase{
            "NoData9000", "80 FB 00 00 00", {{"80 FB 00 00 00", {}, 0}}, 260, 0, 0x9000, {}},
        ExchangeCase{"Announce16ThenGetResponse",
                     "00 B0 00 00 10",
                     {{"00 B0 00 00 10", {}, 0x6110}, {"00 C0 00 00 10", k16, 0}},
                     260,
                     16,
                     0x9000,
                     k16},
        ExchangeCase{"DataWith6105ThenFive",
                     "00 B0 00 00 0A",
                     {{"00 B0 00 00 0A", Seq(5), 0x6105}, {"00 C0 00 00 05", Seq(5, 5), 0}},
                     260,
                     10,
                     0x9000,
                     Seq(10)},
        ExchangeCase{"ThreeLinkChain",
                     "00 B0 00 00 00",
                     {{"00 B0 00 00 00", Seq(200), 0x6100},
                      {"00 C0 00 00 00", Seq(256, 200), 0x6104},
                      {"00 C0 00 00 04", Seq(4, 200), 0}},
                     460,
                     460,
                     0x9000,
                     Seq(460)},
        ExchangeCase{"GetResponseDraws6A82",
                     "00 B0 00 00 10",
                     {{"00 B0 00 00 10", {}, 0x6110}, {"00 C0 00 00 10", {}, 0x6A82}},
                     260,
                     0,
                     0x6A82,
                     {}},
        ExchangeCase{"CardRefuses",
                     "00 A4 00 00 02 EF 01",
                     {{"00 A4 00 00 02 EF 01", {}, 0x6A82}},
                     260,
                     0,
                     0x6A82,
                     {}},
        ExchangeCase{"TransportFailureFF01",
                     "00 84 00 00 08",
                     {{"00 84 00 00 08", {}, 0xFF01}},
                     260,
                     -300,
                     kUntouched,
                     {}},
        ExchangeCase{"TransportFailureFFFF",
                     "00 84 00 00 08",
                     {{"00 84 00 00 08", {}, 0xFFFF}},
                     260,
                     -300,
                     kUntouched,
                     {}},
        ExchangeCase{"TransportFailureInChain",
                     "00 B0 00 00 10",
                     {{"00 B0 00 00 10", Seq(4), 0x6110}, {"00 C0 00 00 10", {}, 0xFF00}},
                     260,
                     -300,
                     kUntouched,
                     Seq(4)},
        ExchangeCase{"DriverMinusOneIsStatusFFFF",
                     "00 84 00 00 08",
                     {{"00 84 00 00 08", {}, -1}},
                     260,
                     0,
                     0xFFFF,
                     {}},
        ExchangeCase{"DriverResultFEFFIsStatus",
                     "00 84 00 00 08",
                     {{"00 84 00 00 08", {}, 0xFEFF}},
                     260,
                     0,
                     0xFEFF,
                     {}},
        // A card or driver that sends or announces more than the area holds ends the exchange
        // before anything lands past the area.
        ExchangeCase{"ResponseAboveCapacity",
                     "00 B0 00 00 11",
                     {{"00 B0 00 00 11", Seq(17), 0}},
                     16,
                     -300,
                     kUntouched,
                     {}},
        ExchangeCase{"ResponseExactlyCapacity",
                     "00 B0 00 00 10",
                     {{"00 B0 00 00 10", k16, 0}},
                     16,
                     16,
                     0x9000,
                     k16},
        ExchangeCase{"AnnouncementAboveCapacity",
                     "00 B0 00 00 20",
                     {{"00 B0 00 00 20", {}, 0x6120}},
                     16,
                     -300,
                     kUntouched,
                     {}},
        ExchangeCase{"ChainAboveCapacity",
                     "00 B0 00 00 20",
                     {{"00 B0 00 00 20", Seq(10), 0x6110}},
                     20,
                     -300,
                     kUntouched,
                     {}},
        ExchangeCase{"GetResponseSendsMoreThanAnnounced",
                     "00 B0 00 00 10",
                     {{"00 B0 00 00 10", {}, 0x6104}, {"00 C0 00 00 04", Seq(40), 0}},
                     32,
                     -300,
                     kUntouched,
                     {}},
        ExchangeCase{"Announce00MeansFull256",
                     "00 B0 00 00 00",
                     {{"00 B0 00 00 00", {}, 0x6100}, {"00 C0 00 00 00", k256, 0}},
                     260,
                     256,
                     0x9000,
                     k256},
        ExchangeCase{"Announce00AboveCapacity",
                     "00 B0 00 00 00",
                     {{"00 B0 00 00 00", {}, 0x6100}},
                     255,
                     -300,
                     kUntouched,
                     {}},
        ExchangeCase{"ReportedLengthBeyondWhatWasOffered",
                     "00 B0 00 00 04",
                     {{"00 B0 00 00 04", Seq(4), 0, 261}},
                     1024,
                     -300,
                     kUntouched,
                     {}},
        ExchangeCase{"ReportedLengthHuge",
                     "00 B0 00 00 04",
                     {{"00 B0 00 00 04", Seq(4), 0, 0xFFFFFFFFu}},
                     1024,
                     -300,
                     kUntouched,
                     {}}),
    CaseName);

// For the tests that need more than a fixed script: the record of calls, a fallback answer without
// end, or a driver that is no longer bound.
class Exchange : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(BindDriver(), 0); }
    test::ScopedScriptedDriver driver_;
};

// A driver fills at most the capacity it is offered: GET RESPONSE after a bare 61 xx must be
// offered the whole area again, not the 0 bytes the first answer left, or its data are lost.
TEST_F(Exchange, OffersTheDriverTheWholeAreaOnEveryTransmission) {
    driver_->Expect("00 B0 00 00 10", "", 0x6110);
    driver_->Expect("00 C0 00 00 10", Hex(k16), 0x9000);
    uint8_t area[260];
    uint16_t sw = 0;
    ASSERT_EQ(QX_Application_Manager(kDev, FromHex("00 B0 00 00 10"), area, &sw), 16);
    // The record keeps the length offered with each transmission, which neither the result nor the
    // data would show.
    const auto& calls = driver_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    // The area has 260 bytes and the first answer brought none, so both transmissions must offer
    // 260.
    EXPECT_EQ(calls[0].lengthIn, 260u);
    EXPECT_EQ(calls[0].handle, kDev);
    EXPECT_EQ(calls[1].lengthIn, 260u);
    EXPECT_EQ(calls[1].handle, kDev);
}

TEST_F(Exchange, EndlessChainWithoutDataEndsAsTransportFailure) {
    // 61 01 with no data, forever: no amount of capacity ends it, only the round limit.
    driver_->SetFallback([](ByteView) { return Reply{{}, 0x6101, std::nullopt}; });
    uint8_t area[260];
    uint16_t sw = kUntouched;
    EXPECT_EQ(QX_Application_Manager(kDev, FromHex("00 B0 00 00 01"), area, &sw), -300);
    EXPECT_EQ(sw, kUntouched);
    // The first command is not a GET RESPONSE and does not count as a round, hence the 1 added to
    // the limit.
    EXPECT_EQ(driver_->Commands().size(), 1u + kMaxGetResponseRounds);
}

TEST_F(Exchange, EndlessChainWithDataStopsAtCapacity) {
    driver_->SetFallback([](ByteView) { return Reply{Seq(16), 0x6110, std::nullopt}; });
    auto area = std::make_unique<uint8_t[]>(100);
    uint16_t sw = kUntouched;
    EXPECT_EQ(QX_Application_Manager(kDev, FromHex("00 B0 00 00 10"), {area.get(), 100}, &sw),
              -300);
    EXPECT_EQ(sw, kUntouched);
    // 16 bytes a round: six rounds fit, the seventh announcement does not.
    EXPECT_EQ(driver_->Commands().size(), 6u);
}

TEST_F(Exchange, NoDriverBoundIsTransportFailure) {
    // Undoes the binding made in SetUp. The scripted driver itself stays alive, so its empty list
    // of calls shows that the command did not reach it.
    ResetDeviceState();
    uint8_t area[16];
    uint16_t sw = kUntouched;
    EXPECT_EQ(QX_Application_Manager(kDev, FromHex("00 84 00 00 08"), area, &sw), -300);
    EXPECT_EQ(sw, kUntouched);
    EXPECT_TRUE(driver_->Calls().empty());
}

TEST_F(Exchange, CommandsTheDriverCannotCarryAreNotSent) {
    uint8_t area[16];
    uint16_t sw = kUntouched;
    EXPECT_EQ(QX_Application_Manager(kDev, {}, area, &sw), -300);
    // 0x10000 bytes is one more than a 16-bit length can express. Together with the empty command
    // above, this covers both ends of the range.
    Bytes huge(0x10000, 0);
    EXPECT_EQ(QX_Application_Manager(kDev, huge, area, &sw), -300);
    // One check serves both calls, since neither may write the status word.
    EXPECT_EQ(sw, kUntouched);
    EXPECT_TRUE(driver_->Commands().empty());
}

// Tests the scripted driver rather than the exchange: the other tests compare Verify with an empty
// text, which means something only if a wrong command leaves a message there.
TEST_F(Exchange, ScriptMismatchNamesTheStepAndBothCommands) {
    driver_->Expect("00 84 00 00 08", "", 0x9000);
    uint8_t area[16];
    uint16_t sw = 0;
    // The result is ignored on purpose, because a mismatch is reported through Verify and not by
    // the call.
    QX_Application_Manager(kDev, FromHex("00 84 00 00 10"), area, &sw);
    EXPECT_EQ(driver_->Verify(), "step 0: expected 00 84 00 00 08, got 00 84 00 00 10\n");
    // Reset clears the recorded mismatch as well as the script, so that a driver used again starts
    // without old messages.
    driver_->Reset();
    EXPECT_EQ(driver_->Verify(), "");
}

}  // namespace
}  // namespace orv::device
