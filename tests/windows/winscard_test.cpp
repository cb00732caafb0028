// The driver's PC/SC backend on Windows: its winscard.dll is the stand-in beside this program
// (winscard_standin.cpp, loaded as a native override), which serves virtual cards made here.
// The driver is loaded by path as the libraries load it; the token library on top of it for the
// exchange (61 xx served with GET RESPONSE) and for what an application sees of a card taken out.
#include <windows.h>
// After windows.h, whose types it uses.
#include <winscard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/temp_dir.h"
#include "orv/skf.h"
#include "reader/loaded_driver.h"
#include "reader/pcsc_cases.h"
#include "support/param_print.h"
#include "vcard/card.h"
#include "vcard/credentials.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

using Bytes = std::vector<uint8_t>;

const Bytes kSelectToken = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x30, 0x01};
const Bytes kGetChallenge16 = {0x00, 0x84, 0x00, 0x00, 0x10};
constexpr const char* kReaderA = "ORV Test Reader A";
constexpr const char* kReaderB = "ORV Test Reader B";

int32_t TransportFailure(uint32_t code) {
    return static_cast<int32_t>(ORV_READER_TRANSPORT_MIN + code);
}

// The stand-in's exports for the tests, and the SCard calls a second program would make.
struct Standin {
    HMODULE module = nullptr;
    void (*Reset)() = nullptr;
    void (*AddReader)(const char*, DWORD) = nullptr;
    BOOL (*Insert)(const char*, const char*) = nullptr;
    void (*Remove)(const char*) = nullptr;
    void (*Unplug)(const char*) = nullptr;
    void (*StopService)(LONG) = nullptr;
    void (*StartService)() = nullptr;
    void (*FailNextTransmit)(LONG) = nullptr;
    void (*MisreportNextLength)(DWORD) = nullptr;
    long (*Count)(const char*) = nullptr;
    HANDLE (*ViolationEvent)() = nullptr;
    decltype(&SCardEstablishContext) EstablishContext = nullptr;
    decltype(&SCardReleaseContext) ReleaseContext = nullptr;
    decltype(&SCardConnectA) Connect = nullptr;
    decltype(&SCardDisconnect) Disconnect = nullptr;

    template <class F>
    bool Bind(F& f, const char* name) {
        f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
        return f != nullptr;
    }

    // The winscard.dll that the driver's load finds: this one's, not wine's stub.
    bool Load() {
        module = ::LoadLibraryA("winscard.dll");
        return module != nullptr && Bind(Reset, "OrvStandin_Reset") &&
               Bind(AddReader, "OrvStandin_AddReader") && Bind(Insert, "OrvStandin_Insert") &&
               Bind(Remove, "OrvStandin_Remove") && Bind(Unplug, "OrvStandin_Unplug") &&
               Bind(StopService, "OrvStandin_StopService") &&
               Bind(StartService, "OrvStandin_StartService") &&
               Bind(FailNextTransmit, "OrvStandin_FailNextTransmit") &&
               Bind(MisreportNextLength, "OrvStandin_MisreportNextLength") &&
               Bind(Count, "OrvStandin_Count") &&
               Bind(ViolationEvent, "OrvStandin_ViolationEvent") &&
               Bind(EstablishContext, "SCardEstablishContext") &&
               Bind(ReleaseContext, "SCardReleaseContext") && Bind(Connect, "SCardConnectA") &&
               Bind(Disconnect, "SCardDisconnect");
    }
    ~Standin() {
        if (module != nullptr) ::FreeLibrary(module);
    }
};

// Another program's shared connection to a reader's card, through the same resource manager.
class OtherProgram {
  public:
    explicit OtherProgram(Standin& standin) : s_(standin) {
        EXPECT_EQ(s_.EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_),
                  SCARD_S_SUCCESS);
    }
    ~OtherProgram() {
        LetGo();
        s_.ReleaseContext(context_);
    }
    LONG Share(const char* reader) {
        DWORD protocol = 0;
        return s_.Connect(context_, reader, SCARD_SHARE_SHARED,
                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol);
    }
    void LetGo() {
        if (card_ != 0) s_.Disconnect(card_, SCARD_LEAVE_CARD);
        card_ = 0;
    }

  private:
    Standin& s_;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
};

class WinscardTest : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_TRUE(standin_.Load())
            << "winscard.dll beside the test is not the stand-in (WINEDLLOVERRIDES=winscard=n?)";
        standin_.Reset();
        const Keys& keys = TheKeys();
        ASSERT_FALSE(keys.settings.empty());
        dir_.Write("orv.conf", keys.settings);
        ::setenv("ORV_CONFIG", (dir_.path() / "orv.conf").c_str(), 1);
    }

    // The reader CA and the module's key and certificate, one set per process: the driver and
    // the token library read their settings once, and the cards of every test take them.
    struct Keys {
        Bytes caPublic;
        std::string settings;  // empty when they could not be made
    };
    static const Keys& TheKeys() {
        static const Keys keys = [] {
            Keys k;
            auto ca = vcard::GenerateSm2KeyPair();
            auto module = vcard::GenerateSm2KeyPair();
            if (!ca || !module) return k;
            auto cert = vcard::MakeModuleCertificate(
                ca->private_key, Bytes(vcard::kModuleIdSize, 0x22), module->public_key);
            if (!cert) return k;
            k.caPublic = ca->public_key;
            k.settings = "[reader]\nbackend = 'pcsc'\nmodule_key = '" +
                         SettingsHex(module->private_key) + "'\nmodule_cert = '" +
                         SettingsHex(*cert) + "'\n";
            return k;
        }();
        return keys;
    }

    // A reader with a new card in it (or none); the card's answer-to-reset.
    Bytes AddReader(const char* name, DWORD protocol = SCARD_PROTOCOL_T1, bool withCard = true) {
        standin_.AddReader(name, protocol);
        if (!withCard) return {};
        const std::filesystem::path file =
            dir_.path() / ("card" + std::to_string(cards_++) + ".db");
        vcard::Personalisation values = vcard::Personalisation::Random();
        values.reader_ca_public_key = TheKeys().caPublic;
        values.token_device_key = SecureBytes(Bytes(16, 0x5A));
        auto made = vcard::VirtualCard::Create(file, values);
        EXPECT_TRUE(made.card) << made.error;
        if (!made.card) return {};
        const Bytes atr = made.card->Atr();
        made.card.reset();
        const std::u8string text = file.u8string();
        EXPECT_TRUE(standin_.Insert(name, reinterpret_cast<const char*>(text.c_str())));
        return atr;
    }

    LoadedDriver& Driver() {
        if (!driver_) {
            driver_ = std::make_unique<LoadedDriver>(ORV_READER_LIBRARY);
            EXPECT_TRUE(driver_->ok());
        }
        return *driver_;
    }

    // The readers the driver lists; a failed listing fails the test.
    std::vector<std::string> Names(uint32_t present) {
        ReaderRecord records[4];
        uint32_t count = 4;
        EXPECT_EQ(Driver().ListReaders(present, records, &count), 0);
        std::vector<std::string> names;
        for (uint32_t i = 0; i < count && i < 4; ++i)
            names.emplace_back(records[i].name);
        return names;
    }

    static ReaderRecord Record(const char* name) {
        ReaderRecord record{};
        std::strncpy(record.name, name, sizeof record.name - 1);
        return record;
    }

    // Connects to the reader's card through the driver: the handle, or 0.
    uint32_t Open(const char* name) {
        ReaderRecord record = Record(name);
        uint32_t handle = 0;
        EXPECT_EQ(Driver().Connect(&record, &handle), 0);
        return handle;
    }

    TempDir dir_;  // the cards and the settings
    Standin standin_;
    int cards_ = 0;
    std::unique_ptr<LoadedDriver> driver_;  // before standin_ goes: it holds the stand-in too
};

// --- listing ---

struct ListingCase {
    const char* name;
    bool readerA, cardA, readerB, cardB;
    bool takeOutA;  // the card of A is taken out before the listing
    std::vector<std::string> present, all;
};

class Listing : public WinscardTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(Listing, ReadersAndTheirCardsAsTheResourceManagerHasThem) {
    const ListingCase& c = GetParam();
    Bytes atrA;
    if (c.readerA) atrA = AddReader(kReaderA, SCARD_PROTOCOL_T1, c.cardA);
    if (c.readerB) AddReader(kReaderB, SCARD_PROTOCOL_T1, c.cardB);
    if (c.takeOutA) standin_.Remove(kReaderA);
    EXPECT_EQ(Names(1), c.present);
    EXPECT_EQ(Names(0), c.all);
    // The answer-to-reset comes from the reader's state, and only with a card in it.
    for (const std::string& name : c.all) {
        ReaderRecord record = Record(name.c_str());
        uint8_t atr[64];
        uint32_t atrLen = sizeof atr;
        const bool hasCard = std::find(c.present.begin(), c.present.end(), name) != c.present.end();
        EXPECT_EQ(Driver().CardPowerOn(&record, atr, &atrLen) == 0, hasCard) << name;
        if (hasCard && name == kReaderA) {
            EXPECT_EQ(Bytes(atr, atr + atrLen), atrA);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, Listing,
    ::testing::Values(
        ListingCase{
            "CardInOneOfTwo", true, true, true, false, false, {kReaderA}, {kReaderA, kReaderB}},
        ListingCase{"CardTakenOut", true, true, true, true, true, {kReaderB}, {kReaderA, kReaderB}},
        ListingCase{"NoReaders", false, false, false, false, false, {}, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// --- the service ---

struct Operation {
    const char* name;
    int32_t (*run)(WinscardTest& test);
    int32_t whileStopped;  // the driver's result while the service does not run
};

// ServiceStopped::List's result for a listing that succeeded with no reader in it.
constexpr int32_t kNoReaders = 1;

struct ServiceCase {
    Operation op;
    pcsc::ServiceLossResult lost;
};

void PrintTo(const ServiceCase& c, std::ostream* os) {
    *os << c.op.name << " after " << c.lost.name;
}

class ServiceStopped : public WinscardTest, public ::testing::WithParamInterface<ServiceCase> {
  public:
    // Each gives the driver's result.
    static int32_t List(WinscardTest& t) {
        uint32_t count = 2;
        ReaderRecord records[2];
        const int32_t rc = t.Driver().ListReaders(1, records, &count);
        if (rc != 0) return rc;
        if (count == 0) return kNoReaders;
        return count != 1 || std::strcmp(records[0].name, kReaderA) != 0 ? -1 : rc;
    }
    static int32_t PowerOn(WinscardTest& t) {
        ReaderRecord record = Record(kReaderA);
        uint8_t atr[64];
        uint32_t atrLen = sizeof atr;
        return t.Driver().CardPowerOn(&record, atr, &atrLen);
    }
    static int32_t ConnectAndTransmit(WinscardTest& t) {
        ReaderRecord record = Record(kReaderA);
        uint32_t handle = 0;
        if (int32_t rc = t.Driver().Connect(&record, &handle); rc != 0) return rc;
        const int32_t rc = t.Driver().Send(handle, kSelectToken);
        t.Driver().DisConnect(handle);
        return rc;
    }
};

std::vector<ServiceCase> ServiceCases() {
    static const Operation kOperations[] = {
        // Without the service Windows lists no reader: it runs only while one is attached.
        {"List", ServiceStopped::List, kNoReaders},
        {"PowerOn", ServiceStopped::PowerOn, static_cast<int32_t>(ORV_READER_E_UNAVAILABLE)},
        {"Connect", ServiceStopped::ConnectAndTransmit,
         static_cast<int32_t>(ORV_READER_E_UNAVAILABLE)},
    };
    std::vector<ServiceCase> cases;
    for (const Operation& op : kOperations)
        for (const pcsc::ServiceLossResult& lost : pcsc::kServiceLossResults)
            cases.push_back({op, lost});
    return cases;
}

TEST_P(ServiceStopped, AbsentUntilItRunsAgainThenReachedThroughANewContext) {
    const ServiceCase& c = GetParam();
    AddReader(kReaderA);
    ASSERT_EQ(c.op.run(*this), 0);
    const long contexts = standin_.Count("EstablishContext");

    standin_.StopService(c.lost.result);
    EXPECT_EQ(c.op.run(*this), c.op.whileStopped);
    EXPECT_EQ(c.op.run(*this), c.op.whileStopped);

    standin_.StartService();
    EXPECT_EQ(c.op.run(*this), 0);
    EXPECT_GT(standin_.Count("EstablishContext"), contexts);
}

INSTANTIATE_TEST_SUITE_P(Operations, ServiceStopped, ::testing::ValuesIn(ServiceCases()),
                         [](const ::testing::TestParamInfo<ServiceCase>& p) {
                             return std::string(p.param.op.name) + "After" + p.param.lost.name;
                         });

// Windows stops its smart-card service with the last reader and starts it for the next new
// context: the listing is empty then, not a failure, and a reader plugged in later is listed.
TEST_F(WinscardTest, TheServiceStoppedWithTheLastReaderListsNoneUntilOneComes) {
    AddReader(kReaderA);
    ASSERT_EQ(Names(0), std::vector<std::string>{kReaderA});
    standin_.Unplug(kReaderA);
    EXPECT_EQ(Names(1), std::vector<std::string>{});
    EXPECT_EQ(Names(0), std::vector<std::string>{});
    AddReader(kReaderB);
    EXPECT_EQ(Names(1), std::vector<std::string>{kReaderB});
}

// --- holding the card ---

TEST_F(WinscardTest, AConnectionHoldsTheCardAloneAndResetsItWhenItEnds) {
    AddReader(kReaderA);
    const uint32_t handle = Open(kReaderA);
    ASSERT_NE(handle, 0u);
    OtherProgram other(standin_);
    EXPECT_EQ(other.Share(kReaderA), static_cast<LONG>(SCARD_E_SHARING_VIOLATION));
    EXPECT_EQ(Driver().DisConnect(handle), 0);
    // Nothing of the session is left to the next program.
    EXPECT_EQ(standin_.Count("DisconnectReset"), 1);
    EXPECT_EQ(other.Share(kReaderA), SCARD_S_SUCCESS);
}

TEST_F(WinscardTest, AConnectionWaitsForAnotherProgramToLetGo) {
    AddReader(kReaderA);
    OtherProgram other(standin_);
    ASSERT_EQ(other.Share(kReaderA), SCARD_S_SUCCESS);
    // The other program lets go once the driver was refused; no clock decides it.
    std::thread letGo([&] {
        ::WaitForSingleObject(standin_.ViolationEvent(), INFINITE);
        other.LetGo();
    });
    const uint32_t handle = Open(kReaderA);
    letGo.join();
    EXPECT_NE(handle, 0u);
    EXPECT_GE(standin_.Count("SharingViolation"), 1);
    EXPECT_EQ(Driver().Send(handle, kSelectToken), 0);
}

TEST_F(WinscardTest, ACardHeldPastTheWaitIsBusyAndItsStateStillAnswers) {
    const Bytes atr = AddReader(kReaderA);
    OtherProgram other(standin_);
    ASSERT_EQ(other.Share(kReaderA), SCARD_S_SUCCESS);
    ReaderRecord record = Record(kReaderA);
    uint32_t handle = 7;
    EXPECT_EQ(Driver().Connect(&record, &handle), static_cast<int32_t>(ORV_READER_E_CARD_BUSY));
    EXPECT_EQ(handle, 0u);
    EXPECT_GT(standin_.Count("SharingViolation"), 1);  // tried again while it waited
    uint8_t read[64];
    uint32_t readLen = sizeof read;
    ASSERT_EQ(Driver().CardPowerOn(&record, read, &readLen), 0);
    EXPECT_EQ(Bytes(read, read + readLen), atr);
    EXPECT_EQ(Names(1), std::vector<std::string>{kReaderA});
}

// --- a session that ended under a connection ---

class SessionLost : public WinscardTest,
                    public ::testing::WithParamInterface<pcsc::SessionLostCase> {};

TEST_P(SessionLost, TheConnectionStaysLostAndANewOneWorks) {
    AddReader(kReaderA);
    const uint32_t handle = Open(kReaderA);
    ASSERT_EQ(Driver().Send(handle, kSelectToken), 0);
    standin_.FailNextTransmit(GetParam().result);
    EXPECT_EQ(Driver().Send(handle, kSelectToken), TransportFailure(ORV_READER_E_NO_CARD));
    // The card's session no longer holds what this connection built: nothing more is sent.
    const long sent = standin_.Count("Transmit");
    EXPECT_EQ(Driver().Send(handle, kSelectToken), TransportFailure(ORV_READER_E_NO_CARD));
    EXPECT_EQ(standin_.Count("Transmit"), sent);
    EXPECT_EQ(Driver().DisConnect(handle), 0);
    const uint32_t again = Open(kReaderA);
    EXPECT_EQ(Driver().Send(again, kSelectToken), 0);
}

INSTANTIATE_TEST_SUITE_P(Sharing, SessionLost, ::testing::ValuesIn(pcsc::kSessionLostCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A reader driver that reports an answer length its area cannot hold, or one without a status
// word: the command fails as refused, nothing is read past the area, the connection goes on.
class MisreportedLength : public WinscardTest,
                          public ::testing::WithParamInterface<pcsc::MisreportCase> {};

TEST_P(MisreportedLength, IsARefusedCommandAndTheConnectionGoesOn) {
    AddReader(kReaderA);
    const uint32_t handle = Open(kReaderA);
    standin_.MisreportNextLength(GetParam().length);
    Bytes data = {0x77};
    EXPECT_EQ(Driver().Send(handle, kGetChallenge16, &data),
              TransportFailure(ORV_READER_E_CARD_REFUSED));
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(Driver().Send(handle, kGetChallenge16, &data), 0);
    EXPECT_EQ(data.size(), 16u);
}

INSTANTIATE_TEST_SUITE_P(Answers, MisreportedLength, ::testing::ValuesIn(pcsc::kMisreportedLengths),
                         [](const auto& row) { return std::string(row.param.name); });

// --- the token library over the backend ---

// The token library's exports a program reaches with GetProcAddress.
struct TokenLibrary {
    HMODULE module = nullptr;
    ULONG(DEVAPI* EnumDev)(BOOL, LPSTR, ULONG*) = nullptr;
    ULONG(DEVAPI* ConnectDev)(LPSTR, DEVHANDLE*) = nullptr;
    ULONG(DEVAPI* DisConnectDev)(DEVHANDLE) = nullptr;
    ULONG(DEVAPI* Transmit)(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*) = nullptr;
    ULONG(DEVAPI* GenRandom)(DEVHANDLE, BYTE*, ULONG) = nullptr;
    ULONG(DEVAPI* GetDevInfo)(DEVHANDLE, DEVINFO*) = nullptr;

    template <class F>
    bool Bind(F& f, const char* name) {
        f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
        return f != nullptr;
    }
    bool Load() {
        module = ::LoadLibraryA(ORV_TOKEN_LIBRARY);
        return module != nullptr && Bind(EnumDev, "ORV_EnumDev") &&
               Bind(ConnectDev, "ORV_ConnectDev") && Bind(DisConnectDev, "ORV_DisConnectDev") &&
               Bind(Transmit, "ORV_Transmit") && Bind(GenRandom, "ORV_GenRandom") &&
               Bind(GetDevInfo, "ORV_GetDevInfo");
    }
    ~TokenLibrary() {
        if (module != nullptr) ::FreeLibrary(module);
    }

    // The answer to a raw command: data then SW1 SW2, or empty when the call failed (`rv`).
    Bytes Send(DEVHANDLE dev, Bytes command, ULONG& rv) {
        Bytes answer(300);
        ULONG length = static_cast<ULONG>(answer.size());
        rv = Transmit(dev, command.data(), static_cast<ULONG>(command.size()), answer.data(),
                      &length);
        answer.resize(rv == SAR_OK ? length : 0);
        return answer;
    }
};

class TokenOverWinscard : public WinscardTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WinscardTest::SetUp());
        // Loaded by path first, so that the token library's load of ORV_Reader.dll by its bare
        // name finds it although it does not lie beside this program.
        ASSERT_TRUE(Driver().ok());
        ASSERT_TRUE(token_.Load()) << ORV_TOKEN_LIBRARY;
    }
    void TearDown() override {
        if (dev_ != nullptr) token_.DisConnectDev(dev_);
    }

    void Connect(DWORD protocol) {
        AddReader(kReaderA, protocol);
        char names[512] = {};
        ULONG size = sizeof names;
        ASSERT_EQ(token_.EnumDev(TRUE, names, &size), SAR_OK);
        ASSERT_STREQ(names, kReaderA);
        ASSERT_EQ(token_.ConnectDev(names, &dev_), SAR_OK);
    }

    TokenLibrary token_;
    DEVHANDLE dev_ = nullptr;
};

struct TransportCase {
    const char* name;
    DWORD protocol;
    bool viaGetResponse;  // the card's data wait for GET RESPONSE (61 xx) on this transport
    uint16_t swForLe00;   // what the card information asked with Le 00 answers first
};

class Transport : public TokenOverWinscard, public ::testing::WithParamInterface<TransportCase> {};

uint16_t Sw(const Bytes& answer) {
    return answer.size() < 2
               ? 0
               : static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

TEST_P(Transport, CommandsAndAnswersCrossTheTransport) {
    const TransportCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(c.protocol));
    // Connecting already ran the admission: a challenge and the answer to it.
    EXPECT_EQ(standin_.Count("GetResponse") > 0, c.viaGetResponse);
    ULONG rv = 0;
    EXPECT_EQ(Sw(token_.Send(dev_, kSelectToken, rv)), 0x9000);
    ASSERT_EQ(rv, SAR_OK);
    // A challenge of the length asked, whichever way it came; a second one differs.
    const long fetched = standin_.Count("GetResponse");
    const Bytes first = token_.Send(dev_, kGetChallenge16, rv);
    ASSERT_EQ(first.size(), 18u);
    EXPECT_EQ(Sw(first), 0x9000);
    EXPECT_EQ(standin_.Count("GetResponse") > fetched, c.viaGetResponse);
    EXPECT_NE(token_.Send(dev_, kGetChallenge16, rv), first);
    // Over T=0 a wrong Le comes back with the right one (6C xx), which the caller sends again.
    const Bytes cardInfo00 = {0xBF, 0xC8, 0x00, 0x00, 0x00};
    Bytes answer = token_.Send(dev_, cardInfo00, rv);
    EXPECT_EQ(Sw(answer), c.swForLe00);
    const Bytes cardInfo15 = {0xBF, 0xC8, 0x00, 0x00, 0x0F};
    const Bytes info = token_.Send(dev_, cardInfo15, rv);
    EXPECT_EQ(Sw(info), 0x9000);
    EXPECT_EQ(info.size(), 17u);
    if (Sw(answer) == 0x9000) {
        EXPECT_EQ(answer, info);
    }
    // The library's own commands over the same transport.
    DEVINFO devInfo{};
    EXPECT_EQ(token_.GetDevInfo(dev_, &devInfo), SAR_OK);
    BYTE random[8] = {};
    EXPECT_EQ(token_.GenRandom(dev_, random, sizeof random), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Transport,
                         ::testing::Values(TransportCase{"T0", SCARD_PROTOCOL_T0, true, 0x6C0F},
                                           TransportCase{"T1", SCARD_PROTOCOL_T1, false, 0x9000}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(TokenOverWinscard, ACardTakenOutIsADeviceRemoved) {
    ASSERT_NO_FATAL_FAILURE(Connect(SCARD_PROTOCOL_T1));
    standin_.Remove(kReaderA);
    ULONG rv = 0;
    token_.Send(dev_, kSelectToken, rv);
    EXPECT_EQ(rv, SAR_DEVICE_REMOVED);
    BYTE random[8] = {};
    EXPECT_NE(token_.GenRandom(dev_, random, sizeof random), SAR_OK);
    char names[512] = {};
    ULONG size = sizeof names;
    EXPECT_EQ(token_.EnumDev(TRUE, names, &size), SAR_OK);
    EXPECT_STREQ(names, "");
}

}  // namespace
}  // namespace orv::test
