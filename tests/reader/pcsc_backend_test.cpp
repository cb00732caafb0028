// The PC/SC backend over a fake resource manager (no pcscd runs in the unit tests), and the
// loading of pcsc-lite itself.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "frame/config.h"
#include "reader/backend.h"
#include "reader/pcsc_api.h"
#include "reader/pcsc_cases.h"
#include "support/param_print.h"
#include "support/trace_capture.h"

namespace orv::reader {
namespace {

ORV_PRINT_PARAMS_BY_NAME

// A resource manager with one reader holding one card. Contexts and card handles belong to the
// daemon run that gave them out; after a restart they answer `lostResult`, as pcsc-lite's do,
// while the client library still holds them.
struct FakePcsc {
    bool running = true;
    int run = 1;  // which daemon run is up
    LONG lostResult = SCARD_E_NO_SERVICE;
    std::string readerName = "Fake Reader 0";
    std::vector<uint8_t> atr = {0x3B, 0x02, 0x14, 0x50};
    DWORD readerState = SCARD_STATE_PRESENT;  // what GetStatusChange reports for the reader
    DWORD protocol = SCARD_PROTOCOL_T1;       // what the card and reader agree on
    // Another program's connection: this many connections are refused with a sharing violation.
    long heldFor = 0;
    // What the next Transmit answers once instead of carrying the command (a reset by another
    // program, the card taken out); pcsc-lite then carries on as if nothing had happened.
    LONG onceResult = SCARD_S_SUCCESS;
    // When set, the next Transmit reports this answer length, whatever it wrote.
    std::optional<DWORD> misreport;
    std::vector<DWORD> shareModes;         // of each Connect
    std::vector<DWORD> reconnects;         // the initialisation of each Reconnect
    std::vector<DWORD> dispositions;       // of each Disconnect
    std::map<SCARDCONTEXT, int> contexts;  // context -> run that gave it out
    std::map<SCARDHANDLE, int> cards;      // card handle -> run
    long nextId = 100;
    int establishes = 0;
    int releases = 0;
    std::map<std::string, int> calls;  // calls per function, establish and release aside

    LONG CheckContext(SCARDCONTEXT context) const {
        auto it = contexts.find(context);
        if (it == contexts.end()) return SCARD_E_INVALID_HANDLE;
        return running && it->second == run ? SCARD_S_SUCCESS : lostResult;
    }
    LONG CheckCard(SCARDHANDLE card) const {
        auto it = cards.find(card);
        if (it == cards.end()) return SCARD_E_INVALID_HANDLE;
        return running && it->second == run ? SCARD_S_SUCCESS : lostResult;
    }
    void Restart() { ++run; }
};

FakePcsc* fake = nullptr;

LONG FakeEstablish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    ++fake->establishes;
    if (!fake->running) return SCARD_E_NO_SERVICE;
    *context = static_cast<SCARDCONTEXT>(fake->nextId++);
    fake->contexts[*context] = fake->run;
    return SCARD_S_SUCCESS;
}

LONG FakeRelease(SCARDCONTEXT context) {
    ++fake->releases;
    const LONG rv = fake->CheckContext(context);
    fake->contexts.erase(context);  // forgotten on the client side whatever the daemon says
    return rv;
}

LONG FakeListReaders(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
    ++fake->calls["ListReaders"];
    if (LONG rv = fake->CheckContext(context); rv != SCARD_S_SUCCESS) return rv;
    std::string multi = fake->readerName;
    multi.append(2, '\0');
    const auto needed = static_cast<DWORD>(multi.size());
    if (readers != nullptr) {
        if (*length < needed) return SCARD_E_INSUFFICIENT_BUFFER;
        std::memcpy(readers, multi.data(), needed);
    }
    *length = needed;
    return SCARD_S_SUCCESS;
}

LONG FakeGetStatusChange(SCARDCONTEXT context, DWORD, SCARD_READERSTATE* states, DWORD count) {
    ++fake->calls["GetStatusChange"];
    if (LONG rv = fake->CheckContext(context); rv != SCARD_S_SUCCESS) return rv;
    for (DWORD i = 0; i < count; ++i) {
        if (fake->readerName != states[i].szReader) return SCARD_E_UNKNOWN_READER;
        states[i].dwEventState = fake->readerState | SCARD_STATE_CHANGED;
        states[i].cbAtr = 0;
        if ((fake->readerState & SCARD_STATE_PRESENT) != 0) {
            std::memcpy(states[i].rgbAtr, fake->atr.data(), fake->atr.size());
            states[i].cbAtr = static_cast<DWORD>(fake->atr.size());
        }
    }
    return SCARD_S_SUCCESS;
}

LONG FakeConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD, LPSCARDHANDLE card,
                 LPDWORD protocol) {
    ++fake->calls["Connect"];
    if (LONG rv = fake->CheckContext(context); rv != SCARD_S_SUCCESS) return rv;
    if (fake->readerName != reader) return SCARD_E_UNKNOWN_READER;
    fake->shareModes.push_back(share);
    if (fake->heldFor > 0) {
        --fake->heldFor;
        return SCARD_E_SHARING_VIOLATION;
    }
    *card = static_cast<SCARDHANDLE>(fake->nextId++);
    fake->cards[*card] = fake->run;
    *protocol = fake->protocol;
    return SCARD_S_SUCCESS;
}

LONG FakeReconnect(SCARDHANDLE card, DWORD, DWORD, DWORD initialization, LPDWORD protocol) {
    ++fake->calls["Reconnect"];
    if (LONG rv = fake->CheckCard(card); rv != SCARD_S_SUCCESS) return rv;
    fake->reconnects.push_back(initialization);
    *protocol = fake->protocol;
    return SCARD_S_SUCCESS;
}

LONG FakeDisconnect(SCARDHANDLE card, DWORD disposition) {
    const LONG rv = fake->CheckCard(card);
    fake->cards.erase(card);
    fake->dispositions.push_back(disposition);
    return rv;
}

LONG FakeStatus(SCARDHANDLE card, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE atr, LPDWORD atrLen) {
    ++fake->calls["Status"];
    if (LONG rv = fake->CheckCard(card); rv != SCARD_S_SUCCESS) return rv;
    if (*atrLen < fake->atr.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(atr, fake->atr.data(), fake->atr.size());
    *atrLen = static_cast<DWORD>(fake->atr.size());
    return SCARD_S_SUCCESS;
}

// Answers every command with two data bytes and 90 00.
LONG FakeTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send, LPCBYTE, DWORD, SCARD_IO_REQUEST*,
                  LPBYTE response, LPDWORD responseLen) {
    ++fake->calls["Transmit"];
    if (LONG rv = fake->CheckCard(card); rv != SCARD_S_SUCCESS) return rv;
    if (LONG once = std::exchange(fake->onceResult, SCARD_S_SUCCESS); once != SCARD_S_SUCCESS)
        return once;
    if (send == nullptr || send->dwProtocol != fake->protocol ||
        send->cbPciLength != sizeof(SCARD_IO_REQUEST))
        return SCARD_E_INVALID_PARAMETER;
    const uint8_t answer[] = {0xAB, 0xCD, 0x90, 0x00};
    if (*responseLen < sizeof answer) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(response, answer, sizeof answer);
    *responseLen = std::exchange(fake->misreport, std::nullopt).value_or(sizeof answer);
    return SCARD_S_SUCCESS;
}

std::shared_ptr<const PcscApi> FakeApi() {
    auto api = std::make_shared<PcscApi>();
    api->EstablishContext = FakeEstablish;
    api->ReleaseContext = FakeRelease;
    api->ListReaders = FakeListReaders;
    api->GetStatusChange = FakeGetStatusChange;
    api->Connect = FakeConnect;
    api->Reconnect = FakeReconnect;
    api->Disconnect = FakeDisconnect;
    api->Status = FakeStatus;
    api->Transmit = FakeTransmit;
    return api;
}

// Waits that a test runs through quickly; the backend's own are seconds.
constexpr PcscWait kShortWait{std::chrono::milliseconds(200), std::chrono::milliseconds(1)};

class PcscBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = &fake_;
        backend_ = MakePcscBackend(FakeApi(), kShortWait);
        ASSERT_TRUE(backend_);
    }
    void TearDown() override {
        backend_.reset();
        fake = nullptr;
    }

    FakePcsc fake_;
    std::unique_ptr<Backend> backend_;
};

// One backend operation on the fake's reader, and what it must give when all is well.
struct Operation {
    const char* name;
    const char* pcscCall;  // the fake's function the operation goes through
    Error (*run)(Backend& backend);
};

Error ListPresent(Backend& backend) {
    std::vector<std::string> names;
    Error e = backend.List(true, names);
    if (e == Error::None && names != std::vector<std::string>{"Fake Reader 0"})
        return Error::Internal;
    return e;
}
Error PowerOnReader(Backend& backend) {
    Bytes atr;
    Error e = backend.PowerOn("Fake Reader 0", atr);
    if (e == Error::None && atr != fake->atr) return Error::Internal;
    return e;
}
Error ConnectAndTransmit(Backend& backend) {
    std::unique_ptr<Connection> connection;
    if (Error e = backend.Connect("Fake Reader 0", connection); e != Error::None) return e;
    Bytes data;
    uint16_t sw = 0;
    if (Error e = connection->Transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x02}, data, sw);
        e != Error::None)
        return e;
    return data == Bytes{0xAB, 0xCD} && sw == 0x9000 ? Error::None : Error::Internal;
}

const Operation kOperations[] = {
    {"List", "ListReaders", ListPresent},
    {"PowerOn", "GetStatusChange", PowerOnReader},
    {"Connect", "Connect", ConnectAndTransmit},
};

// The two answers pcsc-lite gives once its daemon went away.
struct LossCase {
    Operation op;
    LONG lost;
    const char* lostName;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.op.name << " after " << c.lostName;
}

std::vector<LossCase> LossCases() {
    std::vector<LossCase> cases;
    for (const Operation& op : kOperations)
        for (const test::pcsc::ServiceLossResult& lost : test::pcsc::kServiceLossResults)
            cases.push_back({op, lost.result, lost.name});
    return cases;
}

class ServiceLoss : public PcscBackendTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(ServiceLoss, RestartedServiceIsReachedThroughANewContext) {
    const LossCase& c = GetParam();
    fake_.lostResult = c.lost;
    ASSERT_EQ(c.op.run(*backend_), Error::None);
    ASSERT_EQ(fake_.establishes, 1);
    const int normal = fake_.calls[c.op.pcscCall];

    fake_.Restart();
    EXPECT_EQ(c.op.run(*backend_), Error::None);
    // The stale context is given back and a new one taken; the call that failed on it is made
    // once more.
    EXPECT_EQ(fake_.releases, 1);
    EXPECT_EQ(fake_.establishes, 2);
    EXPECT_EQ(fake_.calls[c.op.pcscCall], normal + 1 + normal);
    // And the new context serves the calls after it without further ado.
    EXPECT_EQ(c.op.run(*backend_), Error::None);
    EXPECT_EQ(fake_.establishes, 2);
}

TEST_P(ServiceLoss, StoppedServiceIsUnavailableUntilItRunsAgain) {
    const LossCase& c = GetParam();
    fake_.lostResult = c.lost;
    ASSERT_EQ(c.op.run(*backend_), Error::None);

    fake_.running = false;
    const int before = fake_.calls[c.op.pcscCall];
    EXPECT_EQ(c.op.run(*backend_), Error::Unavailable);
    // Tried once more, not in a loop: the call on the stale context, and no new context to
    // make a second one on.
    EXPECT_EQ(fake_.calls[c.op.pcscCall], before + 1);
    EXPECT_EQ(fake_.establishes, 2);
    EXPECT_TRUE(fake_.contexts.empty());
    EXPECT_EQ(c.op.run(*backend_), Error::Unavailable);

    fake_.running = true;
    fake_.Restart();
    EXPECT_EQ(c.op.run(*backend_), Error::None);
}

INSTANTIATE_TEST_SUITE_P(Operations, ServiceLoss, ::testing::ValuesIn(LossCases()),
                         [](const ::testing::TestParamInfo<LossCase>& p) {
                             return std::string(p.param.op.name) + "After" + p.param.lostName;
                         });

TEST_F(PcscBackendTest, ConnectionFromBeforeARestartFailsAndTheNextOneWorks) {
    std::unique_ptr<Connection> old;
    ASSERT_EQ(backend_->Connect("Fake Reader 0", old), Error::None);
    fake_.Restart();
    // The card was reset with the daemon: the old connection cannot be carried over.
    Bytes data = {0x77};
    uint16_t sw = 0;
    EXPECT_EQ(old->Transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x02}, data, sw), Error::Unavailable);
    EXPECT_EQ(fake_.calls["Transmit"], 1);
    old.reset();
    // Its failure already gave the context back: the next connection starts on a new one.
    EXPECT_EQ(fake_.releases, 1);
    EXPECT_EQ(ConnectAndTransmit(*backend_), Error::None);
    EXPECT_EQ(fake_.calls["Connect"], 2);
    EXPECT_EQ(fake_.establishes, 2);
}

TEST_F(PcscBackendTest, OtherFailuresAreNotRetried) {
    Bytes atr;
    EXPECT_EQ(backend_->PowerOn("No Such Reader", atr), Error::NoCard);
    EXPECT_EQ(fake_.calls["GetStatusChange"], 1);
    EXPECT_EQ(fake_.establishes, 1);
    EXPECT_EQ(fake_.releases, 0);
}

TEST_F(PcscBackendTest, ContextIsGivenBackWithTheBackend) {
    ASSERT_EQ(ListPresent(*backend_), Error::None);
    std::unique_ptr<Connection> connection;
    ASSERT_EQ(backend_->Connect("Fake Reader 0", connection), Error::None);
    backend_.reset();
    // The connection keeps the context until it is closed itself.
    EXPECT_EQ(fake_.releases, 0);
    connection.reset();
    EXPECT_EQ(fake_.releases, 1);
    EXPECT_TRUE(fake_.contexts.empty());
    EXPECT_TRUE(fake_.cards.empty());
}

// --- sharing the card with other programs ---

Error Exchange(Connection& connection) {
    Bytes data;
    uint16_t sw = 0;
    return connection.Transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x02}, data, sw);
}

TEST_F(PcscBackendTest, AConnectionHoldsTheCardAloneAndResetsItAtBothEnds) {
    std::unique_ptr<Connection> connection;
    ASSERT_EQ(backend_->Connect("Fake Reader 0", connection), Error::None);
    EXPECT_EQ(fake_.shareModes, std::vector<DWORD>{SCARD_SHARE_EXCLUSIVE});
    // Whatever another program left on the card (a verified PIN) is gone before the first
    // command...
    EXPECT_EQ(fake_.reconnects, std::vector<DWORD>{SCARD_RESET_CARD});
    EXPECT_EQ(Exchange(*connection), Error::None);
    connection.reset();
    // ... and nothing of this session is left to the next program.
    EXPECT_EQ(fake_.dispositions, std::vector<DWORD>{SCARD_RESET_CARD});
}

// Another program holds the card for some connection attempts.
struct HeldCase {
    const char* name;
    long heldFor;  // attempts refused with a sharing violation
    Error expected;
};

class HeldByAnother : public PcscBackendTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldByAnother, TheOpenWaitsABoundedTime) {
    fake_.heldFor = GetParam().heldFor;
    std::unique_ptr<Connection> connection;
    EXPECT_EQ(backend_->Connect("Fake Reader 0", connection), GetParam().expected);
    EXPECT_EQ(connection != nullptr, GetParam().expected == Error::None);
    // Tried again while it waited, and given up for good after the wait.
    EXPECT_GT(fake_.calls["Connect"], 1);
    if (GetParam().expected == Error::None)
        EXPECT_EQ(fake_.calls["Connect"], GetParam().heldFor + 1);
    else
        EXPECT_GT(fake_.heldFor, 0);
    // The reader's state is answered all the while, without a connection.
    Bytes atr;
    EXPECT_EQ(backend_->PowerOn("Fake Reader 0", atr), Error::None);
    EXPECT_EQ(atr, fake_.atr);
    std::vector<std::string> names;
    EXPECT_EQ(backend_->List(true, names), Error::None);
    EXPECT_EQ(names, std::vector<std::string>{"Fake Reader 0"});
}

INSTANTIATE_TEST_SUITE_P(Sharing, HeldByAnother,
                         ::testing::Values(HeldCase{"FreedWithinTheWait", 3, Error::None},
                                           HeldCase{"HeldPastTheWait", 1L << 30, Error::CardBusy}),
                         [](const auto& row) { return std::string(row.param.name); });

class SessionLost : public PcscBackendTest,
                    public ::testing::WithParamInterface<test::pcsc::SessionLostCase> {};

TEST_P(SessionLost, TheConnectionStaysLostAndANewOneWorks) {
    std::unique_ptr<Connection> connection;
    ASSERT_EQ(backend_->Connect("Fake Reader 0", connection), Error::None);
    ASSERT_EQ(Exchange(*connection), Error::None);
    fake_.onceResult = GetParam().result;
    EXPECT_EQ(Exchange(*connection), Error::NoCard);
    // pcsc-lite would now carry the command against a session without this one's admission
    // and PINs; the connection does not send it.
    const int sent = fake_.calls["Transmit"];
    EXPECT_EQ(Exchange(*connection), Error::NoCard);
    EXPECT_EQ(fake_.calls["Transmit"], sent);
    connection.reset();
    EXPECT_EQ(ConnectAndTransmit(*backend_), Error::None);
}

INSTANTIATE_TEST_SUITE_P(Sharing, SessionLost, ::testing::ValuesIn(test::pcsc::kSessionLostCases),
                         [](const auto& row) { return std::string(row.param.name); });

class MisreportedLength : public PcscBackendTest,
                          public ::testing::WithParamInterface<test::pcsc::MisreportCase> {};

TEST_P(MisreportedLength, IsARefusedCommandAndTheConnectionGoesOn) {
    std::unique_ptr<Connection> connection;
    ASSERT_EQ(backend_->Connect("Fake Reader 0", connection), Error::None);
    fake_.misreport = GetParam().length;
    EXPECT_EQ(Exchange(*connection), Error::CardRefused);
    EXPECT_EQ(Exchange(*connection), Error::None);
}

INSTANTIATE_TEST_SUITE_P(Answers, MisreportedLength,
                         ::testing::ValuesIn(test::pcsc::kMisreportedLengths),
                         [](const auto& row) { return std::string(row.param.name); });

// --- protocols and the reader's state ---

struct ProtocolCase {
    const char* name;
    DWORD protocol;
};

class Protocols : public PcscBackendTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(Protocols, CommandsTravelOnTheProtocolTheCardAgreed) {
    fake_.protocol = GetParam().protocol;
    // The fake refuses a request whose protocol information is not the connection's.
    EXPECT_EQ(ConnectAndTransmit(*backend_), Error::None);
}

INSTANTIATE_TEST_SUITE_P(Cards, Protocols,
                         ::testing::Values(ProtocolCase{"T0", SCARD_PROTOCOL_T0},
                                           ProtocolCase{"T1", SCARD_PROTOCOL_T1}),
                         [](const auto& row) { return std::string(row.param.name); });

struct StateCase {
    const char* name;
    DWORD state;    // as pcscd reports it
    bool listed;    // among the readers with a card
    Error powerOn;  // reading the ATR
};

class ReaderStates : public PcscBackendTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ReaderStates, ListingAndAtrFollowWhatPcscdReports) {
    fake_.readerState = GetParam().state;
    fake_.readerName = "Virtual PCD 00 01";  // names are taken as pcscd gives them
    std::vector<std::string> names;
    ASSERT_EQ(backend_->List(false, names), Error::None);
    EXPECT_EQ(names, std::vector<std::string>{"Virtual PCD 00 01"});
    ASSERT_EQ(backend_->List(true, names), Error::None);
    EXPECT_EQ(!names.empty(), GetParam().listed);
    Bytes atr;
    EXPECT_EQ(backend_->PowerOn("Virtual PCD 00 01", atr), GetParam().powerOn);
    EXPECT_EQ(atr.empty(), GetParam().powerOn != Error::None);
    EXPECT_EQ(fake_.calls["Connect"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, ReaderStates,
    ::testing::Values(
        StateCase{"Present", SCARD_STATE_PRESENT, true, Error::None},
        StateCase{"InUse", SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE, true, Error::None},
        StateCase{"Empty", SCARD_STATE_EMPTY, false, Error::NoCard},
        StateCase{"Mute", SCARD_STATE_PRESENT | SCARD_STATE_MUTE, false, Error::NoCard},
        StateCase{"Unknown", SCARD_STATE_UNKNOWN, false, Error::NoReader}),
    [](const auto& row) { return std::string(row.param.name); });

// --- loading pcsc-lite ---

// What the dynamic loader itself says about `file`, or "" when it loads.
std::string LoaderError(const std::string& file) {
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
        ::dlclose(library);
        return "";
    }
    const char* why = ::dlerror();
    return why != nullptr ? why : "";
}

std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

constexpr const char* kMissingLibrary = "libORV-no-such-pcsclite.so.1";

TEST(PcscLibrary, MissingLibraryGivesNoBackendAndOneLineWithTheLoadersReason) {
    const std::string why = LoaderError(kMissingLibrary);
    ASSERT_FALSE(why.empty());
    test::TraceCapture trace;
    EXPECT_FALSE(MakePcscBackend(kMissingLibrary));
    const auto lines = LinesWith(trace.Lines(), kMissingLibrary);
    ASSERT_EQ(lines.size(), 1u) << trace.Stop();
    EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
}

TEST(PcscLibrary, LibraryWithoutTheFunctionsIsNotUsed) {
    // Loads, but is not pcsc-lite.
    test::TraceCapture trace;
    EXPECT_FALSE(LoadPcsc("libc.so.6"));
    const auto lines = LinesWith(trace.Lines(), "libc.so.6");
    ASSERT_EQ(lines.size(), 1u) << trace.Stop();
    EXPECT_NE(lines[0].find("SCardEstablishContext"), std::string::npos) << lines[0];
}

TEST(PcscLibrary, InstalledLibraryFillsTheTable) {
    if (!LoaderError(kPcscLibrary).empty()) GTEST_SKIP() << kPcscLibrary << " is not installed";
    auto api = LoadPcsc(kPcscLibrary);
    ASSERT_TRUE(api);
    EXPECT_TRUE(api->EstablishContext && api->ReleaseContext && api->ListReaders &&
                api->GetStatusChange && api->Connect && api->Reconnect && api->Disconnect &&
                api->Status && api->Transmit);
    ASSERT_NE(api->StringifyError, nullptr);
    EXPECT_NE(std::string(api->StringifyError(SCARD_E_NO_SERVICE)), "");
}

// The settings choose the backend; only the PC/SC one loads the library.
class ConfiguredBackend : public ::testing::Test {
  protected:
    void TearDown() override { config::Reset(); }
    test::TempDir dir_;
};

TEST_F(ConfiguredBackend, PcscWithAnUnloadableLibraryGivesNoBackend) {
    ASSERT_TRUE(config::SetFromText("[reader]\nbackend = \"pcsc\"\n"));
    test::TraceCapture trace;
    EXPECT_FALSE(MakeConfiguredBackend(kMissingLibrary));
    const auto lines = trace.Lines();
    EXPECT_EQ(LinesWith(lines, kMissingLibrary).size(), 1u) << trace.Stop();
    EXPECT_EQ(LinesWith(lines, "no pcsc backend").size(), 1u) << trace.Stop();
}

TEST_F(ConfiguredBackend, VirtualReadersNeverTouchThePcscLibrary) {
    ASSERT_TRUE(config::SetFromText("[reader]\nstore = \"" + dir_.path().string() + "\"\n"));
    test::TraceCapture trace;
    auto backend = MakeConfiguredBackend(kMissingLibrary);
    ASSERT_TRUE(backend);
    std::vector<std::string> names;
    EXPECT_EQ(backend->List(false, names), Error::None);
    EXPECT_EQ(names, std::vector<std::string>{"ORV Virtual Reader 0"});
    EXPECT_TRUE(LinesWith(trace.Lines(), kMissingLibrary).empty()) << trace.Stop();
}

}  // namespace
}  // namespace orv::reader
