// Opening and closing a device: the exact bytes of both sequences, the failures of every open
// step, and the device-authentication state the two reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/auth_state.h"
#include "device/connection.h"
#include "frame/trace.h"
#include "link/reader_table.h"
#include "orv/skf.h"
#include "support/param_print.h"
#include "support/scripted_driver.h"
#include "support/trace_capture.h"

namespace orv::device {
// The reader binding and the exchange below the device layer, as the device code uses them.
using namespace orv::link;
namespace {

// These tests drive the public connect and disconnect functions, and QX_OpenByPath beneath them,
// against a scripted driver that records each call. The Connection fixture adds one reader, has it
// listed and remembers how many calls that took, so a test sees only what followed. Success tests
// compare the recorded calls and bytes with the full sequence, while the OpenFailures table breaks
// the open at one step after another. Others cover the shared authentication state, the trace
// output and when readers are listed. The order matters: a name opens only if it is in the
// process's reader list.
ORV_PRINT_PARAMS_BY_NAME

using test::FromHex;
using test::Hex;
using test::Reply;
using test::ScriptedDriver;

// Given to the scripted reader as its handle, so a test can tell that the value handed to the
// caller is the one that came from the driver.
constexpr uint32_t kHandle = 0x4711;

// The API takes a non-const char pointer although these tests pass string literals. The cast is
// valid only as long as the called function does not write to the name.
char* Name(const char* s) {
    return const_cast<char*>(s);
}
// Goes through uintptr_t because a pointer cannot be cast straight to a narrower integer type. The
// public handle is just the driver's number in pointer form.
DeviceHandle ToHandle(DEVHANDLE h) {
    return static_cast<DeviceHandle>(reinterpret_cast<uintptr_t>(h));
}

// Starts each test with "Token A" already listed, so an open does not need to list the readers
// first. Tests about the first listing therefore do without this fixture.
class Connection : public testing::Test {
  protected:
    void SetUp() override {
        Driver().AddReader(
            test::ScriptedReader{"Token A", ScriptedDriver::MarkedAtr(), 0, 0, kHandle});
        ULONG size = 0;
        ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
        // The size covers a list of names: seven characters for "Token A", its terminating zero
        // and one more zero that ends the list, 9 in all.
        ASSERT_EQ(size, 9u);
        marks_ = Driver().Calls().size();
    }
    ScriptedDriver& Driver() { return *driver_; }
    // Driver calls since the listing.
    std::vector<test::DriverCall> Since() const {
        // The calls are copied out, so the result stays fixed while the driver records more.
        // marks_ must not exceed the number of recorded calls, or the range would start behind its
        // end.
        const auto& calls = test::ScriptedDriver::Instance().Calls();
        return {calls.begin() + static_cast<std::ptrdiff_t>(marks_), calls.end()};
    }
    std::vector<std::string> NamesSince() const {
        std::vector<std::string> names;
        for (const auto& c : Since())
            names.push_back(c.function);
        return names;
    }
    test::ScopedScriptedDriver driver_;
    // Number of driver calls to leave out. A test may move it forward, as the close test does to
    // skip the open sequence.
    size_t marks_ = 0;
};

// Two views of the same open are checked: `calls` holds all eight driver calls and `wire` only the
// four transmitted commands. The final command is therefore calls[7] but wire[3].
TEST_F(Connection, OpenSequenceOnTheWire) {
    Driver().ExpectOpenSequence();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(ORV_ConnectDev(Name("Token A"), &dev), SAR_OK) << Driver().Verify();
    EXPECT_EQ(ToHandle(dev), kHandle);
    EXPECT_EQ(Driver().Verify(), "");

    EXPECT_EQ(NamesSince(), (std::vector<std::string>{"CardPowerOn", "Connect", "Transmit",
                                                      "Transmit", "Transmit", "ExportCert",
                                                      "ComputeAuthenticateData", "Transmit"}));
    const auto calls = Since();
    EXPECT_EQ(calls[0].reader, "Token A");
    EXPECT_EQ(calls[0].lengthIn, 32u);
    const std::vector<Bytes> wire = Driver().Commands();
    ASSERT_EQ(wire.size(), 4u);
    EXPECT_EQ(Hex(wire[0]), "00 A4 04 00 06 A0 00 00 00 30 01");
    EXPECT_EQ(Hex(wire[1]), "80 FB 00 00 00");
    EXPECT_EQ(Hex(wire[2]), "00 84 00 00 10");
    // Each transmission must use the handle obtained by the Connect call before it.
    for (const auto& c : calls)
        if (c.function == "Transmit") {
            EXPECT_EQ(c.handle, kHandle);
        }
    EXPECT_EQ(calls[5].lengthIn, 256u);  // certificate area
    // The module signs the card's challenge; its area is offered as 64 bytes.
    EXPECT_EQ(Hex(calls[6].data), Hex(ScriptedDriver::DefaultChallenge()));
    EXPECT_EQ(calls[6].lengthIn, 64u);
    // 80 4A 00 00 D6: the first 150 certificate bytes, then the 64 authentication bytes.
    Bytes expected = FromHex("80 4A 00 00 D6");
    // Only the first 150 bytes go out, although the export is offered an area of 256. The scripted
    // certificate must be at least 150 bytes long for this range to be valid.
    expected.insert(expected.end(), Driver().Certificate().begin(),
                    Driver().Certificate().begin() + 150);
    expected.insert(expected.end(), Driver().AuthData().begin(), Driver().AuthData().end());
    EXPECT_EQ(Hex(wire[3]), Hex(expected));
}

// The command keeps its fixed size when the module returns less than 64 bytes. With 40 bytes
// returned, 24 zeros must fill the rest, so the card still receives 214 data bytes.
TEST_F(Connection, ShortAuthenticationDataIsZeroPadded) {
    Bytes auth(40);
    for (size_t i = 0; i < auth.size(); ++i)
        auth[i] = static_cast<uint8_t>(0x80 + i);
    Driver().SetAuthData(auth);
    Driver().ExpectOpenSequence();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(ORV_ConnectDev(Name("Token A"), &dev), SAR_OK);
    const Bytes sent = Driver().Commands().back();
    ASSERT_EQ(sent.size(), 5u + 214u);
    EXPECT_EQ(sent[4], 0xD6);
    // The authentication data begin at 5 header bytes + 150 certificate bytes = 155. Their 40
    // bytes end at 195, where the padding starts and runs to the end at 219. The test bytes run
    // from 0x80 to 0xA7, so none can be taken for padding.
    EXPECT_EQ(Hex({sent.data() + 155, 40}), Hex(auth));
    EXPECT_EQ(Hex({sent.data() + 195, 24}), Hex(Bytes(24, 0)));
}

// A handle from the extended call is the same driver handle and is closed by the same function as
// one from ORV_ConnectDev.
TEST_F(Connection, ConnectDevExtHandsOutTheHandle) {
    Driver().ExpectOpenSequence();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(ORV_ConnectDev_Ext(Name("Token A"), 0, &dev), SAR_OK);
    EXPECT_EQ(ToHandle(dev), kHandle);
    Driver().ExpectCloseSequence();
    EXPECT_EQ(ORV_DisConnectDev(dev), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(Connection, CloseSequenceOnTheWire) {
    Driver().ExpectOpenSequence();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(ORV_ConnectDev(Name("Token A"), &dev), SAR_OK);
    // Moves the mark past the open, so the indices below count only the calls made by the close.
    marks_ = Driver().Calls().size();
    Driver().ExpectCloseSequence();
    EXPECT_EQ(ORV_DisConnectDev(dev), SAR_OK);
    const auto calls = Since();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, "Transmit");
    EXPECT_EQ(Hex(calls[0].data), "80 FB 00 00 00");
    EXPECT_EQ(calls[1].function, "DisConnect");
    EXPECT_EQ(calls[1].handle, kHandle);
    // The second command follows the disconnect and still carries the old handle. This order is
    // part of what the test fixes, so moving the command before DisConnect would fail here.
    EXPECT_EQ(calls[2].function, "Transmit");
    EXPECT_EQ(Hex(calls[2].data), "80 FE 00 00 00");
    EXPECT_EQ(calls[2].handle, kHandle);
}

TEST_F(Connection, CloseIgnoresEverythingTheCardAndDriverSay) {
    // Both close commands fail at the transport: still 0, still the disconnect in between.
    Driver().Expect(FromHex("80 FB 00 00 00"), Reply{{}, 0xFF00, std::nullopt});
    Driver().Expect(FromHex("80 FE 00 00 00"), Reply{{}, 0xFFFF, std::nullopt});
    // The handle 0x999 was never opened here, yet the close runs in full: neither an unknown
    // handle nor a failed first command cuts it short.
    EXPECT_EQ(ORV_DisConnectDev(reinterpret_cast<DEVHANDLE>(uintptr_t{0x999})), SAR_OK);
    EXPECT_EQ(NamesSince(), (std::vector<std::string>{"Transmit", "DisConnect", "Transmit"}));
    // A null handle is the driver's to judge, too.
    Driver().ExpectCloseSequence();
    EXPECT_EQ(ORV_DisConnectDev(nullptr), SAR_OK);
    // The null handle reaches the driver as 0 in the last transmission, so the close does not
    // filter it out beforehand.
    EXPECT_EQ(Driver().Calls().back().handle, 0u);
    EXPECT_EQ(Driver().Verify(), "");
}

// Uses its own driver with no reader added and no listing made. The close reports success without
// any driver call, while the two connect functions report the same failed open with different
// status codes.
TEST(ConnectionWithoutDriver, CloseSendsNothingAndOpenFails) {
    test::ScopedScriptedDriver driver;
    EXPECT_EQ(ORV_DisConnectDev(reinterpret_cast<DEVHANDLE>(uintptr_t{1})), SAR_OK);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(ORV_ConnectDev(Name("Token A"), &dev), SAR_FAIL);
    EXPECT_EQ(ORV_ConnectDev_Ext(Name("Token A"), 0, &dev), SAR_DEVICE_REMOVED);
    // The first open lists the readers (none here); nothing else reaches the driver.
    for (const auto& call : driver->Calls())
        EXPECT_EQ(call.function, "ListReaders");
}

// Names are compared exactly, including case, so "token a" does not match "Token A". The empty
// call list shows that an unknown name is turned down from the existing list, with neither a new
// listing nor a power-on.
TEST_F(Connection, UnlistedNameIsNotPoweredOn) {
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(ORV_ConnectDev(Name("Token B"), &dev), SAR_FAIL);
    EXPECT_EQ(ORV_ConnectDev(Name("token a"), &dev), SAR_FAIL);
    EXPECT_EQ(ORV_ConnectDev_Ext(Name("Token B"), 0, &dev), SAR_DEVICE_REMOVED);
    EXPECT_TRUE(Since().empty());
}

// Both connect functions check each pointer separately and report a parameter error, not the open
// failure they give for an unknown name.
TEST_F(Connection, NullArgumentsAreRefusedBeforeTheDriver) {
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(ORV_ConnectDev(nullptr, &dev), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_ConnectDev(Name("Token A"), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_ConnectDev_Ext(nullptr, 0, &dev), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_ConnectDev_Ext(Name("Token A"), 0, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_TRUE(Since().empty());
}

struct OpenStepFailure {
    const char* name;
    // Prepares the driver so that one step fails. It runs three times per case, twice after a
    // reset, so it has to set up everything it needs by itself.
    void (*arrange)(ScriptedDriver&);
    OpenFailure failure;
    std::vector<std::string> calls;  // driver calls of the failed open
};

class OpenFailures : public Connection, public testing::WithParamInterface<OpenStepFailure> {};

// The internal open is checked first, because only it reports which step failed. The public
// functions are then run against the same fault, and each must turn any step's failure into its
// own single status.
TEST_P(OpenFailures, NoHandleAndTheRightStatus) {
    const OpenStepFailure& c = GetParam();
    c.arrange(Driver());
    OpenFailure why = OpenFailure::None;
    EXPECT_EQ(QX_OpenByPath("Token A", &why), 0u);
    EXPECT_EQ(why, c.failure);
    EXPECT_EQ(NamesSince(), c.calls);
    // A failed open must not stay behind in the count of open devices, even when the driver had
    // already connected.
    EXPECT_EQ(OpenDeviceCount(), 0u);

    for (auto [connect, status] : {std::pair{0, SAR_FAIL}, std::pair{1, SAR_DEVICE_REMOVED}}) {
        // Brings back an unspent script and an unmodified reader, since a case may have changed
        // the reader's results. The reader must be added again before `arrange`, because some
        // cases look it up and write to it.
        Driver().Reset();
        Driver().AddReader(
            test::ScriptedReader{"Token A", ScriptedDriver::MarkedAtr(), 0, 0, kHandle});
        c.arrange(Driver());
        // A recognisable value instead of null, so that a function which clears the caller's
        // handle on failure is caught as well.
        DEVHANDLE dev = reinterpret_cast<DEVHANDLE>(uintptr_t{0x55});
        EXPECT_EQ(connect == 0 ? ORV_ConnectDev(Name("Token A"), &dev)
                               : ORV_ConnectDev_Ext(Name("Token A"), 0, &dev),
                  status);
        EXPECT_EQ(ToHandle(dev), 0x55u);  // phDev is not written
    }
}

// The cases follow the order of the open, so the expected calls grow as the fault moves later.
// None ends with DisConnect: a failed open makes no further driver call after the step that
// failed.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailures,
    testing::Values(
        OpenStepFailure{"PowerOn",
                        [](ScriptedDriver& d) { d.Reader("Token A")->powerOnResult = 1; },
                        OpenFailure::PowerOn,
                        {"CardPowerOn"}},
        OpenStepFailure{"Connect",
                        [](ScriptedDriver& d) { d.Reader("Token A")->connectResult = 0x10; },
                        OpenFailure::Connect,
                        {"CardPowerOn", "Connect"}},
        OpenStepFailure{
            "SelectRefused",
            [](ScriptedDriver& d) { d.Expect("00 A4 04 00 06 A0 00 00 00 30 01", "", 0x6A82); },
            OpenFailure::SelectApplication,
            {"CardPowerOn", "Connect", "Transmit"}},
        OpenStepFailure{"SelectTransportFailure",
                        [](ScriptedDriver& d) {
                            // Uses a full reply because 0xFF00 is a transport result and not a
                            // status word from the card. The open reports the same step for both
                            // kinds of failure.
                            d.Expect(FromHex("00 A4 04 00 06 A0 00 00 00 30 01"),
                                     Reply{{}, 0xFF00, std::nullopt});
                        },
                        OpenFailure::SelectApplication,
                        {"CardPowerOn", "Connect", "Transmit"}},
        OpenStepFailure{"GetCardDataRefused",
                        [](ScriptedDriver& d) {
                            d.Expect("00 A4 04 00 06 A0 00 00 00 30 01", "", 0x9000);
                            d.Expect("80 FB 00 00 00", "", 0x6D00);
                        },
                        OpenFailure::GetCardData,
                        {"CardPowerOn", "Connect", "Transmit", "Transmit"}},
        OpenStepFailure{"ChallengeRefused",
                        [](ScriptedDriver& d) {
                            d.Expect("00 A4 04 00 06 A0 00 00 00 30 01", "", 0x9000);
                            d.Expect("80 FB 00 00 00", "", 0x9000);
                            d.Expect("00 84 00 00 10", "", 0x6985);
                        },
                        OpenFailure::GetChallenge,
                        {"CardPowerOn", "Connect", "Transmit", "Transmit", "Transmit"}},
        OpenStepFailure{
            "CertificateExportFails",
            [](ScriptedDriver& d) {
                // Scripts the complete sequence although the open stops before its last command.
                // That is fine here because the test compares the calls made and does not ask for
                // the script to be used up.
                d.ExpectOpenSequence();
                d.SetExportCertResult(-7);
            },
            OpenFailure::ExportCert,
            {"CardPowerOn", "Connect", "Transmit", "Transmit", "Transmit", "ExportCert"}},
        OpenStepFailure{"AuthenticationDataFails",
                        [](ScriptedDriver& d) {
                            d.ExpectOpenSequence();
                            d.SetAuthResult(-8);
                        },
                        OpenFailure::ComputeAuthData,
                        {"CardPowerOn", "Connect", "Transmit", "Transmit", "Transmit", "ExportCert",
                         "ComputeAuthenticateData"}},
        // A module that claims more than its 64 bytes: refused before anything is written past
        // the 214 bytes of ReaderAuthenticate, and never sent.
        OpenStepFailure{"AuthenticationDataLongerThan64",
                        [](ScriptedDriver& d) {
                            d.Expect("00 A4 04 00 06 A0 00 00 00 30 01", "", 0x9000);
                            d.Expect("80 FB 00 00 00", "", 0x9000);
                            d.Expect(FromHex("00 84 00 00 10"),
                                     Reply{ScriptedDriver::DefaultChallenge(), 0, std::nullopt});
                            // The module call itself succeeds and only the length it reports is
                            // wrong. The failure therefore counts as ReaderAuth, not
                            // ComputeAuthData, and no fourth transmission appears among the calls.
                            d.SetReportedAuthLength(65);
                        },
                        OpenFailure::ReaderAuth,
                        {"CardPowerOn", "Connect", "Transmit", "Transmit", "Transmit", "ExportCert",
                         "ComputeAuthenticateData"}},
        OpenStepFailure{
            "ReaderAuthenticationRefused",
            [](ScriptedDriver& d) {
                d.Expect("00 A4 04 00 06 A0 00 00 00 30 01", "", 0x9000);
                d.Expect("80 FB 00 00 00", "", 0x9000);
                d.Expect(FromHex("00 84 00 00 10"),
                         Reply{ScriptedDriver::DefaultChallenge(), 0, std::nullopt});
                // The command is taken from the driver's own builder, so it matches what the open
                // sends and only the card's answer 6982 makes the step fail.
                d.Expect(d.ReaderAuthenticateCommand(), Reply{{}, 0x6982, std::nullopt});
            },
            OpenFailure::ReaderAuth,
            {"CardPowerOn", "Connect", "Transmit", "Transmit", "Transmit", "ExportCert",
             "ComputeAuthenticateData", "Transmit"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The state is shared by the process and not kept per handle, so the test can set it directly.
// Opening resets both fields; closing clears only the flag.
TEST_F(Connection, OpeningResetsAndClosingClearsDeviceAuthentication) {
    AuthState() = DeviceAuthState{true, 24};
    Driver().ExpectOpenSequence();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(ORV_ConnectDev(Name("Token A"), &dev), SAR_OK);
    EXPECT_FALSE(AuthState().authenticated);
    EXPECT_EQ(AuthState().dataLength, 0u);

    // Set a second time because the open has just cleared it. Without this the checks after the
    // close would pass even if the close did nothing.
    AuthState() = DeviceAuthState{true, 24};
    EXPECT_EQ(ORV_DisConnectDev(dev), SAR_OK);
    EXPECT_FALSE(AuthState().authenticated);
    EXPECT_EQ(AuthState().dataLength, 24u);  // the stored length stays
}

// The capture has to exist before the open, so that the whole connection is logged, and is stopped
// before the text is searched. Handles appear in hex without a prefix, as 4711.
TEST_F(Connection, AuthenticationDataStayOutOfTheTrace) {
    orv::test::TraceCapture capture;
    Driver().ExpectOpenSequence();
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(ORV_ConnectDev(Name("Token A"), &dev), SAR_OK);
    Driver().ExpectCloseSequence();
    EXPECT_EQ(ORV_DisConnectDev(dev), SAR_OK);

    const std::string log = capture.Stop();
    EXPECT_NE(log.find("ORV_ConnectDev begin, szName=Token A"), std::string::npos) << log;
    EXPECT_NE(log.find("QX_OpenByPath end ok"), std::string::npos) << log;
    EXPECT_NE(log.find("ORV_ConnectDev end, ok phDev=4711"), std::string::npos) << log;
    EXPECT_NE(log.find("ORV_DisConnectDev begin, hDev=4711"), std::string::npos) << log;
    EXPECT_NE(log.find("QX_Close begin, hHandle=4711"), std::string::npos) << log;
    EXPECT_NE(log.find("ORV_DisConnectDev end ok"), std::string::npos) << log;
    // The challenge is raw response data; the module's authentication data are not.
    EXPECT_NE(log.find(Hex(ScriptedDriver::DefaultChallenge())), std::string::npos) << log;
    // The same bytes are also part of the last command of the open, so the search would find them
    // whether the module's output or that command had been logged in this form. Eight bytes are
    // enough to recognise them.
    EXPECT_EQ(log.find(Hex(ByteView(Driver().AuthData()).first(8))), std::string::npos) << log;
}

// A program may be handed a reader name that another process listed: with no listing made in
// this process, the state query and the open list the readers first. Once a list exists, only
// its names open, as before.
TEST(FirstListing, NamesLearntElsewhereWorkWithoutAnEnumeration) {
    test::ScopedScriptedDriver driver;
    driver->AddReader(test::ScriptedReader{"Token A", ScriptedDriver::MarkedAtr(), 0, 0, kHandle});
    ULONG state = 0;
    // Success here depends on the query making the list itself, as no enumeration came before it.
    // The first recorded driver call confirms that.
    ASSERT_EQ(ORV_GetDevState(Name("Token A"), &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_PRESENT_STATE));
    EXPECT_EQ(driver->Calls().front().function, "ListReaders");
}

// The same rule for the open: the listing comes first and the usual command sequence follows
// unchanged, which the empty Verify result shows.
TEST(FirstListing, OpenListsFirst) {
    test::ScopedScriptedDriver driver;
    driver->AddReader(test::ScriptedReader{"Token A", ScriptedDriver::MarkedAtr(), 0, 0, kHandle});
    driver->ExpectOpenSequence();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(ORV_ConnectDev(Name("Token A"), &dev), SAR_OK) << driver->Verify();
    EXPECT_EQ(ToHandle(dev), kHandle);
    EXPECT_EQ(driver->Verify(), "");
    EXPECT_EQ(driver->Calls().front().function, "ListReaders");
}

// "Token B" is added to the driver after the fixture's listing, so the driver knows it but the
// process's list does not. Both functions must answer from the old list; a caller has to enumerate
// again before a newly added reader can be opened.
TEST_F(Connection, ANameMissingFromTheListIsNotListedAgain) {
    Driver().AddReader(test::ScriptedReader{"Token B", ScriptedDriver::MarkedAtr(), 0, 0, kHandle});
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(ORV_ConnectDev(Name("Token B"), &dev), SAR_FAIL);
    ULONG state = 0;
    EXPECT_EQ(ORV_GetDevState(Name("Token B"), &state), SAR_FAIL);
    // The state is written although the query fails, so a caller that reads only the output still
    // sees the device as absent.
    EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
    EXPECT_TRUE(Since().empty());
}

}  // namespace
}  // namespace orv::device
