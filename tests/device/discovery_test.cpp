// Device discovery and presence: the marker scan, the name list, and what a failing or
// incomplete driver does to ORV_EnumDev.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/connection.h"
#include "link/reader_table.h"
#include "orv/skf.h"
#include "support/param_print.h"
#include "support/scripted_driver.h"

namespace orv::device {
// The reader binding and the exchange below the device layer, as the device code uses them.
using namespace orv::link;
namespace {

ORV_PRINT_PARAMS_BY_NAME

using test::FromHex;
using test::ScriptedDriver;

Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (ByteView p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct MarkerCase {
    const char* name;
    Bytes atr;
    bool marked;
};

TEST(DeviceMarker, ScanJudgesTheFirstPlaceWithRoomAfterIt) {
    const Bytes q = Text("QPORV");
    const Bytes pad5 = Bytes(5, 0x00);
    const MarkerCase cases[] = {
        {"marker 02 at the start, 11 bytes", Cat({q, {0x02}, pad5}), true},
        {"marker 01", Cat({q, {0x01}, pad5}), false},
        {"marker 02 in a 10-byte answer", Cat({q, {0x02}, Bytes(4, 0)}), false},
        {"marker 02 after ATR bytes", Cat({FromHex("3B 9F 95 81"), q, {0x02}, pad5}), true},
        {"first marker 01, second 02", Cat({q, {0x01}, pad5, q, {0x02}, pad5}), false},
        {"first marker 02, second 01", Cat({q, {0x02}, pad5, q, {0x01}, pad5}), true},
        {"marker 02 nine bytes before the end", Cat({pad5, q, {0x02}, {0x00, 0x00, 0x00}}), false},
        {"near miss QPORW", Cat({Text("QPORW"), {0x02}, pad5}), false},
        {"near miss lower case", Cat({Text("qporv"), {0x02}, pad5}), false},
        {"overlapping QQPORV", Cat({Text("QQPORV"), {0x02}, pad5}), true},
        {"split QPOR V", Cat({Text("QPOR"), {0x00}, Text("V"), {0x02}, pad5}), false},
        {"empty", {}, false},
        {"marker only", q, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HasDeviceMarker(c.atr), c.marked) << c.name;
}

class Discovery : public testing::Test {
  protected:
    ScriptedDriver& Driver() { return *driver_; }
    std::string Enum(ULONG* size = nullptr) {
        ULONG needed = 0xFFFF;
        EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &needed), SAR_OK);
        if (size) *size = needed;
        std::string list(needed + 4, '\x7F');
        ULONG got = 0;
        EXPECT_EQ(ORV_EnumDev(TRUE, list.data(), &got), SAR_OK);
        EXPECT_EQ(got, needed);
        // Nothing is written past the size reported.
        EXPECT_EQ(list.substr(needed), std::string(4, '\x7F'));
        return list.substr(0, needed);
    }
    test::ScopedScriptedDriver driver_;
};

TEST_F(Discovery, NameListOfTwoMarkedReaders) {
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    Driver().AddReader("B", ScriptedDriver::MarkedAtr());
    ULONG size = 0;
    std::string list = Enum(&size);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(list, std::string("A\0B\0\0", 5));
    EXPECT_EQ(Driver().Calls()[0].handle, static_cast<uint32_t>(TRUE));  // bPresent passed on
}

TEST_F(Discovery, SizeQueryWritesNothing) {
    Driver().AddReader("Reader 1", ScriptedDriver::MarkedAtr());
    ULONG size = 0;
    EXPECT_EQ(ORV_EnumDev(FALSE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 10u);
}

TEST_F(Discovery, UnmarkedAbsentAndFailingCardsAreLeftOut) {
    Driver().AddReader("plain", FromHex("3B 00 11 22 33 44 55 66 77 88 99 AA"));
    Driver().AddReader("marked", ScriptedDriver::MarkedAtr());
    Driver().AddReader(test::ScriptedReader{"dead", ScriptedDriver::MarkedAtr(), 0x6F00, 0, 0});
    Driver().AddReader("wrong-version", Cat({Text("QPORV"), {0x01}, Bytes(5, 0)}));
    EXPECT_EQ(Enum(), std::string("marked\0\0", 8));
    EXPECT_EQ(Readers().count, 4u);
}

TEST_F(Discovery, ReaderWithAnEmptyNameIsLeftOut) {
    // An empty name in the list would read as its closing NUL and hide every name after it.
    Driver().AddReader("", ScriptedDriver::MarkedAtr());
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    EXPECT_EQ(Enum(), std::string("A\0\0", 3));
    for (const auto& call : Driver().Calls())
        EXPECT_NE(call.function == "CardPowerOn" ? call.reader : "-", "");
}

TEST_F(Discovery, NameThatFillsTheRecordsNameFieldIsLeftOut) {
    // The field holds the name and its NUL: a name as long as the field has no NUL in it, and
    // reading on would run into the driver's own bytes.
    struct Row {
        char letter;
        size_t length;
        bool listed;
    };
    const Row rows[] = {
        {'a', ORV_READER_NAME_MAX - 1, true},
        {'b', ORV_READER_NAME_MAX, false},
        {'c', 1, true},
    };
    std::string expected;
    for (const Row& row : rows) {
        const std::string name(row.length, row.letter);
        Driver().AddReader(name, ScriptedDriver::MarkedAtr());
        if (row.listed) expected += name + '\0';
    }
    expected += '\0';
    EXPECT_EQ(Enum(), expected);
    // Not powered either: it is not a name.
    for (const auto& call : Driver().Calls())
        EXPECT_LT(call.function == "CardPowerOn" ? call.reader.size() : 0, ORV_READER_NAME_MAX);
    ULONG state = 7;
    std::string full(ORV_READER_NAME_MAX, 'b');
    EXPECT_EQ(ORV_GetDevState(full.data(), &state), SAR_FAIL);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    std::string shorter(ORV_READER_NAME_MAX - 1, 'a');
    EXPECT_EQ(ORV_GetDevState(shorter.data(), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
}

TEST_F(Discovery, NoReaderGivesSizeZero) {
    ULONG size = 77;
    char area[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(ORV_EnumDev(TRUE, area, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(area[0], 'x');
}

TEST_F(Discovery, DriverReportingMoreReadersThanRoomIsClamped) {
    for (int i = 0; i < 8; ++i)
        Driver().AddReader("R" + std::to_string(i), ScriptedDriver::MarkedAtr());
    Driver().SetReportedCount(10);
    EXPECT_EQ(Enum(), std::string("R0\0R1\0R2\0R3\0R4\0R5\0\0", 19));
    EXPECT_EQ(Readers().count, kReaderListCapacity);
    EXPECT_EQ(Driver().Calls()[0].lengthIn, kReaderListCapacity);
}

TEST_F(Discovery, NullSizeIsRefusedBeforeTheDriverIsLoaded) {
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_TRUE(Driver().Calls().empty());
}

struct DriverFailure {
    const char* name;
    void (*arrange)(ScriptedDriver&);
    int loads;    // times the driver was loaded over two listings
    int unloads;  // times it was unloaded
};

class DriverFailures : public Discovery, public testing::WithParamInterface<DriverFailure> {};

TEST_P(DriverFailures, ListingFailsAndTheNextOneLoadsAgain) {
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    GetParam().arrange(Driver());
    ULONG size = 99;
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    EXPECT_EQ(size, 99u);  // not written
    EXPECT_FALSE(DriverLoaded());
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    EXPECT_EQ(Driver().LoadCount(), GetParam().loads);
    EXPECT_EQ(Driver().UnloadCount(), GetParam().unloads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverFailures,
    testing::Values(
        DriverFailure{"LibraryMissing", [](ScriptedDriver& d) { d.SetLoadFails(true); }, 0, 0},
        DriverFailure{"FirstFunctionMissing",
                      [](ScriptedDriver& d) { d.Omit("ORV_ICC_Reader_ListReaders"); }, 2, 2},
        DriverFailure{"GetStatusMissing",
                      [](ScriptedDriver& d) { d.Omit("ORV_ICC_Reader_GetStatus"); }, 2, 2},
        DriverFailure{"LastFunctionMissing",
                      [](ScriptedDriver& d) { d.Omit("ORV_ICC_Reader_ESAM_ExportCert"); }, 2, 2},
        DriverFailure{"ListingFails", [](ScriptedDriver& d) { d.SetListResult(-5); }, 2, 2}),
    [](const auto& p) { return std::string(p.param.name); });

// A loader in front of the scripted one that records every name it is asked to resolve.
std::vector<std::string>& Resolved() {
    static std::vector<std::string> names;
    return names;
}
const DriverLoader& RecordingLoader() {
    static const DriverLoader inner = ScriptedDriver::InProcessLoader();
    static const DriverLoader loader = {inner.load,
                                        [](void* library, const char* name) -> void* {
                                            Resolved().push_back(name);
                                            return inner.resolve(library, name);
                                        },
                                        inner.unload};
    return loader;
}

TEST_F(Discovery, BindsTheTenFunctionsInOrderAndStopsAtAMissingOne) {
    const std::vector<std::string> order = {
        "ORV_ICC_Reader_ListReaders",
        "ORV_ICC_Reader_GetInfo",
        "ORV_ICC_Reader_CardPowerOn",
        "ORV_ICC_Reader_CardPowerOff",
        "ORV_ICC_Reader_GetStatus",
        "ORV_ICC_Reader_Connect",
        "ORV_ICC_Reader_DisConnect",
        "ORV_ICC_Reader_Transmit",
        "ORV_ICC_Reader_ESAM_ComputeAuthenticateData",
        "ORV_ICC_Reader_ESAM_ExportCert",
    };
    SetDriverLoader(&RecordingLoader());
    Resolved().clear();
    ULONG size = 0;
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(Resolved(), order);
    // Bound once: the next listing resolves nothing.
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(Resolved().size(), order.size());

    SetDriverLoader(&RecordingLoader());  // unloads
    Resolved().clear();
    Driver().Omit("ORV_ICC_Reader_Connect");
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    EXPECT_EQ(Resolved(), std::vector<std::string>(order.begin(), order.begin() + 6));
}

TEST_F(Discovery, MissingFunctionStopsBindingAtThatName) {
    Driver().Omit("ORV_ICC_Reader_GetStatus");
    ULONG size = 0;
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    // Loaded, then straight unloaded: ListReaders is never called.
    EXPECT_EQ(Driver().LoadCount(), 1);
    EXPECT_EQ(Driver().UnloadCount(), 1);
    EXPECT_TRUE(Driver().Calls().empty());
}

TEST_F(Discovery, DriverStaysLoadedBetweenListings) {
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    ULONG size = 0;
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(Driver().LoadCount(), 1);
    EXPECT_EQ(Driver().UnloadCount(), 0);
}

TEST_F(Discovery, FailedListingKeepsTheDriverWhileADeviceIsConnected) {
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    Driver().ExpectOpenSequence();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(ORV_ConnectDev(const_cast<char*>("A"), &dev), SAR_OK);
    EXPECT_EQ(OpenDeviceCount(), 1u);

    Driver().SetListResult(-1);
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    EXPECT_TRUE(DriverLoaded());
    EXPECT_EQ(Driver().UnloadCount(), 0);

    // The open device still reaches its driver, and once it is closed a failed listing unloads.
    Driver().ExpectCloseSequence();
    EXPECT_EQ(ORV_DisConnectDev(dev), SAR_OK);
    EXPECT_EQ(Driver().CallNames().back(), "Transmit");
    EXPECT_EQ(OpenDeviceCount(), 0u);
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    EXPECT_FALSE(DriverLoaded());
    EXPECT_EQ(Driver().UnloadCount(), 1);
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(Discovery, ConnectionHandleZeroIsAFailedOpenThatKeepsNoDriverLoaded) {
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    Driver().Reader("A")->handle = 0;
    Driver().ExpectOpenSequence();
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(ORV_ConnectDev(const_cast<char*>("A"), &dev), SAR_FAIL);
    EXPECT_EQ(OpenDeviceCount(), 0u);
    Driver().SetListResult(-1);
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    EXPECT_FALSE(DriverLoaded());
}

TEST_F(Discovery, NamesOfAFailedListingReachNoUnloadedDriver) {
    // The failed listing leaves the count at 6 and the old records in place, but the driver is
    // gone: presence and open fail instead of calling into it.
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    Driver().SetListResult(-1);
    ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    ASSERT_FALSE(DriverLoaded());
    EXPECT_EQ(Readers().count, kReaderListCapacity);
    const size_t before = Driver().Calls().size();
    ULONG state = 7;
    EXPECT_EQ(ORV_GetDevState(const_cast<char*>("A"), &state), SAR_FAIL);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(ORV_ConnectDev(const_cast<char*>("A"), &dev), SAR_FAIL);
    EXPECT_EQ(Driver().Calls().size(), before);
}

TEST_F(Discovery, DevStateOfAListedReader) {
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    Enum();
    ULONG state = 0;
    EXPECT_EQ(ORV_GetDevState(const_cast<char*>("A"), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    EXPECT_EQ(Driver().Calls().back().function, "CardPowerOn");
    EXPECT_EQ(Driver().Calls().back().lengthIn, 64u);
}

TEST_F(Discovery, DevStateDoesNotCheckTheMarker) {
    Driver().AddReader("plain", FromHex("3B 00"));
    Enum();
    ULONG state = 0;
    EXPECT_EQ(ORV_GetDevState(const_cast<char*>("plain"), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
}

TEST_F(Discovery, DevStateFailures) {
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    Driver().AddReader("B", ScriptedDriver::MarkedAtr());
    Enum();
    Driver().Reader("B")->powerOnResult = 0x6F00;
    const size_t before = Driver().Calls().size();

    ULONG state = 7;
    EXPECT_EQ(ORV_GetDevState(const_cast<char*>("a"), &state), SAR_FAIL);  // case-sensitive
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    EXPECT_EQ(Driver().Calls().size(), before);  // not powered: not in the list

    state = 7;
    EXPECT_EQ(ORV_GetDevState(const_cast<char*>("B"), &state), SAR_FAIL);
    EXPECT_EQ(state, DEV_ABSENT_STATE);

    EXPECT_EQ(ORV_GetDevState(nullptr, &state), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_GetDevState(const_cast<char*>("A"), nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(Discovery, DevStateBeforeAnyListing) {
    ULONG state = 7;
    EXPECT_EQ(ORV_GetDevState(const_cast<char*>("A"), &state), SAR_FAIL);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
}

TEST_F(Discovery, AnswerToResetLongerThanItsAreaIsNoCard) {
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    Enum();
    // A driver claiming more answer-to-reset bytes than the area holds: nothing past the area
    // is read, and the card counts as absent.
    Driver().SetReportedAtrLength(1000);
    EXPECT_EQ(Enum(), "");
    ULONG state = 7;
    EXPECT_EQ(ORV_GetDevState(const_cast<char*>("A"), &state), SAR_FAIL);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    uint8_t atr[32];
    uint32_t atrLen = sizeof(atr);
    EXPECT_EQ(QX_ReaderStatus("A", atr, &atrLen), kTransportFailure);
    EXPECT_LE(atrLen, sizeof(atr));
}

TEST(DeviceEvents, DoNothingAndSucceed) {
    ULONG len = 0, event = 0;
    EXPECT_EQ(ORV_WaitForDevEvent(nullptr, &len, &event), SAR_OK);
    EXPECT_EQ(ORV_WaitForDevEvent(nullptr, nullptr, nullptr), SAR_OK);
    EXPECT_EQ(ORV_CancelWaitForDevEvent(), SAR_OK);
    EXPECT_EQ(ORV_LockDev(nullptr, 100), SAR_OK);
    EXPECT_EQ(ORV_UnlockDev(nullptr), SAR_OK);
}

}  // namespace
}  // namespace orv::device

namespace orv::device {
// The reader binding and the exchange below the device layer, as the device code uses them.
using namespace orv::link;
namespace {

// A reader that appears between the size query and the listing: the caller's area, as its
// *pulSize says it, is not overrun; an area left at size 0 keeps the untested convention.
TEST_F(Discovery, ListThatGrewSinceTheSizeQueryDoesNotOverrunTheArea) {
    Driver().AddReader("A", ScriptedDriver::MarkedAtr());
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    ASSERT_EQ(size, 3u);
    Driver().AddReader("B", ScriptedDriver::MarkedAtr());
    std::string area(8, '\x7E');
    EXPECT_EQ(ORV_EnumDev(TRUE, area.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(area, std::string(8, '\x7E'));
    EXPECT_EQ(ORV_EnumDev(TRUE, area.data(), &size), SAR_OK);
    EXPECT_EQ(area.substr(0, 5), std::string("A\0B\0\0", 5));
}

}  // namespace
}  // namespace orv::device
