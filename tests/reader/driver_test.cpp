// The reader driver as the libraries use it: loaded by path, reached through its ten exports,
// with virtual cards made for each test.
#include <dlfcn.h>
#include <sqlite3.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "frame/temp_dir.h"
#include "reader/loaded_driver.h"
#include "support/param_print.h"
#include "vcard/card.h"
#include "vcard/credentials.h"
#include "vcard/held_store.h"
#include "vcard/host_side.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const Bytes kSelectToken = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x30, 0x01};
const Bytes kGetChallenge16 = {0x00, 0x84, 0x00, 0x00, 0x10};
const Bytes kGetCardInfo = {0xBF, 0xC8, 0x00, 0x00, 0x0F};
const Bytes kCloseNotify = {0x80, 0xFE, 0x00, 0x00};  // a command that writes

// Transmit returns card status words and the driver's own errors in one integer; this range tells
// the two apart. The cast keeps the comparison signed, so a negative result is never counted as a
// transport failure.
bool IsTransportFailure(int32_t rc) {
    return rc >= static_cast<int32_t>(ORV_READER_TRANSPORT_MIN) && rc <= 0xFFFF;
}

// The record starts out all zero, so a name shorter than the field is terminated by what memcpy
// leaves alone. A name that fills the field would have no terminator, and a longer one is cut.
ReaderRecord RecordNamed(const std::string& name) {
    ReaderRecord record{};
    std::memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name));
    return record;
}

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a fresh CA and a fresh module key. The CA's public half goes into the
        // cards, and its private half signs the module's certificate, which is what ties driver
        // and card together.
        auto ca = vcard::GenerateSm2KeyPair();
        auto module = vcard::GenerateSm2KeyPair();
        ASSERT_TRUE(ca && module);
        ca_ = std::move(*ca);
        module_ = std::move(*module);
        // Any fixed identifier does here, as long as it has the size the certificate expects; the
        // tests never compare its value.
        Bytes id(vcard::kModuleIdSize, 0x11);
        auto cert = vcard::MakeModuleCertificate(ca_.private_key, id, module_.public_key);
        ASSERT_TRUE(cert);
        cert_ = *cert;
        ::setenv("ORV_CONFIG", (dir_.path() / "orv.conf").c_str(), 1);
    }

    // Makes `count` cards in the store and writes the settings that point the driver at them.
    void MakeCards(uint32_t count, const std::string& extra = "") {
        vcard::Personalisation values = vcard::Personalisation::Random();
        values.reader_ca_public_key = ca_.public_key;
        for (uint32_t i = 0; i < count; ++i) {
            values.serial[5] = static_cast<uint8_t>(i);
            auto made = vcard::VirtualCard::Create(Card(i), values);
            ASSERT_TRUE(made.card) << made.error;
        }
        WriteConfig(count, "module_key = \"" + SettingsHex(module_.private_key) +
                               "\"\nmodule_cert = \"" + SettingsHex(cert_) + "\"\n" + extra);
    }

    // Some tests call this again after MakeCards to drop the module settings or to choose another
    // backend. They do so before loading the driver, and the cards already made stay in the store.
    void WriteConfig(uint32_t readers, const std::string& readerSettings) {
        // A literal string: the path's backslashes on Windows are no escapes.
        dir_.Write("orv.conf", "[reader]\nstore = '" + dir_.path().string() + "'\nreaders = " +
                                   std::to_string(readers) + "\n" + readerSettings);
    }

    // The file name is part of the contract with the driver: reader number i is backed by
    // card<i>.db in the store directory. Removing the file is how a test takes the card out of
    // that reader.
    fs::path Card(uint32_t i) const { return dir_.path() / ("card" + std::to_string(i) + ".db"); }

    // Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value.
    // After a failed load the caller still gets an object, not a null pointer.
    std::unique_ptr<LoadedDriver> Load() {
        auto driver = std::make_unique<LoadedDriver>(ORV_READER_LIBRARY);
        EXPECT_TRUE(driver->ok());
        return driver;
    }

    // Loads the driver and takes the one reader it lists.
    void LoadOneReader() {
        // A fatal assertion leaves only this helper, not the test that called it. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with an empty
        // reader_.
        driver_ = Load();
        auto readers = driver_->List();
        ASSERT_EQ(readers.size(), 1u);
        reader_ = readers[0];
    }

    // Powers `reader` and connects to it.
    uint32_t Open(LoadedDriver& driver, ReaderRecord& reader) {
        // Powers the card first and connects second, as a client would. Failures are recorded
        // without stopping, so after one the returned handle may be 0, which the tests treat as
        // never valid.
        uint8_t atr[32];
        uint32_t atrLen = sizeof atr;
        EXPECT_EQ(driver.CardPowerOn(&reader, atr, &atrLen), 0);
        uint32_t handle = 0;
        EXPECT_EQ(driver.Connect(&reader, &handle), 0);
        EXPECT_NE(handle, 0u);
        return handle;
    }

    TempDir dir_;
    vcard::Sm2KeyPair ca_;
    vcard::Sm2KeyPair module_;
    Bytes cert_;
    // Null until LoadOneReader has run. Tests that need several readers or a special order keep a
    // local driver from Load instead and leave this and reader_ unused.
    std::unique_ptr<LoadedDriver> driver_;
    ReaderRecord reader_{};
};

TEST_F(DriverTest, ListsEveryVirtualReaderByNameWithinTheCallersRoom) {
    MakeCards(3);
    auto driver = Load();
    struct Case {
        uint32_t capacity;
        uint32_t expected;
    };
    // The count is read as the capacity and written back as the number of records filled. With
    // three cards, room for 6 gives 3, while room for 2 gives 2 and is still a success, not an
    // error.
    for (Case c : {Case{6, 3}, Case{3, 3}, Case{2, 2}, Case{1, 1}}) {
        // One record more than the capacity, to see that nothing lands beyond it.
        std::vector<ReaderRecord> records(c.capacity + 1);
        // The fill byte is non-zero, so a stray terminator or zeroed record would show up as a
        // change.
        std::memset(records.data(), 0xA5, records.size() * sizeof(ReaderRecord));
        uint32_t count = c.capacity;
        ASSERT_EQ(driver->ListReaders(1, records.data(), &count), 0);
        ASSERT_EQ(count, c.expected) << "capacity " << c.capacity;
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_STREQ(records[i].name, ("ORV Virtual Reader " + std::to_string(i)).c_str());
        // Index `capacity` is the spare record. It exists because the vector is one longer than
        // the driver was told.
        const auto* beyond = reinterpret_cast<const uint8_t*>(&records[c.capacity]);
        for (size_t b = 0; b < sizeof(ReaderRecord); ++b)
            ASSERT_EQ(beyond[b], 0xA5);
    }
    // Zero capacity is the one case in which a null area is accepted: nothing would be written, so
    // the call succeeds and reports 0. With a non-zero capacity the next test expects a refusal.
    uint32_t count = 0;
    EXPECT_EQ(driver->ListReaders(1, nullptr, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(DriverTest, ListingRefusesBadPointers) {
    MakeCards(1);
    auto driver = Load();
    ReaderRecord records[2];
    uint32_t count = 2;
    EXPECT_NE(driver->ListReaders(1, records, nullptr), 0);
    EXPECT_NE(driver->ListReaders(1, nullptr, &count), 0);
}

TEST_F(DriverTest, PresenceLeavesOutReadersWithoutACard) {
    MakeCards(3);
    // Removed before the driver is loaded, so reader 1 is empty from the start. The readers keep
    // their numbers: the list with cards present holds 0 and 2, not 0 and 1.
    fs::remove(Card(1));
    auto driver = Load();
    // The second argument of 1 limits the list to readers that hold a card; with 0, below, the
    // empty reader is listed as well.
    auto present = driver->List(6, 1);
    ASSERT_EQ(present.size(), 2u);
    EXPECT_STREQ(present[0].name, "ORV Virtual Reader 0");
    EXPECT_STREQ(present[1].name, "ORV Virtual Reader 2");
    EXPECT_EQ(driver->List(6, 0).size(), 3u);
}

// The marker test of the token library: "QPORV" 02 with at least five bytes after the 02.
bool CarriesDeviceMarker(const uint8_t* atr, uint32_t length) {
    // The bound keeps j + 10 a valid index: five letters at j to j + 4, the 02 at j + 5 and five
    // more bytes up to j + 10. The shortest match is therefore 11 bytes long. Adding to j instead
    // of subtracting from length avoids unsigned wrap-around for short answers. The first "QPORV"
    // found decides, even if a later one would fit.
    for (uint32_t j = 0; j + 10 < length; ++j)
        if (std::memcmp(atr + j, "QPORV", 5) == 0) return atr[j + 5] == 0x02;
    return false;
}

// An ISO 7816-3 answer-to-reset: TS, T0, the interface bytes T0 and TDi announce, the
// historical bytes, and TCK when a protocol other than T=0 is offered.
bool WellFormedAtr(const uint8_t* atr, uint32_t length) {
    // Only the two initial characters of the standard are accepted, and the length test comes
    // first so that atr[0] and atr[1] can be read.
    if (length < 2 || (atr[0] != 0x3B && atr[0] != 0x3F)) return false;
    // `at` is the index of the last byte accounted for, not of the next one; it starts on T0. For
    // 3B 80 01 81: the first round reads TD1 = 01 at index 2 and asks for a check byte, the second
    // has no interface bytes and stops, and with no historical bytes `at` ends at 4, the length.
    uint32_t at = 1;
    const uint32_t historical = atr[1] & 0x0F;
    uint8_t y = atr[1] >> 4;
    bool needsTck = false;
    while (true) {
        // The four bits of y announce TA, TB, TC and TD, so the number of set bits is the number
        // of bytes in this group. TD comes last in it, which is why it sits at at + present.
        const auto present = static_cast<uint32_t>(__builtin_popcount(y));
        if (at + present >= length) return false;
        const uint8_t td = (y & 0x8) ? atr[at + present] : 0;
        at += present;
        if (!(y & 0x8)) break;
        // The low half of TD names a protocol; anything but 0 makes the check byte mandatory. The
        // high half announces the next group and becomes y.
        if ((td & 0x0F) != 0) needsTck = true;
        y = td >> 4;
    }
    at += 1 + historical;
    if (needsTck) {
        // The XOR runs from T0 to the end including TCK and must come to 0. In the example above,
        // 80 ^ 01 ^ 81 = 0. The first byte, TS, is left out by the standard.
        uint8_t x = 0;
        for (uint32_t i = 1; i < length; ++i)
            x ^= atr[i];
        if (x != 0) return false;
        at += 1;
    }
    // Equality catches both directions: missing historical bytes leave `at` above the length, and
    // surplus bytes leave it below.
    return at == length;
}

TEST_F(DriverTest, PowerOnGivesTheCardsMarkedAnswerToReset) {
    MakeCards(1);
    Bytes expected;
    {
        // Reads the expected answer straight from the store, without the driver. The inner scope
        // destroys this card before the driver is loaded, so the two do not have the store open
        // together.
        auto card = vcard::VirtualCard::Open(Card(0));
        ASSERT_TRUE(card.card) << card.error;
        expected = card.card->Atr();
    }
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint8_t atr[32];
    uint32_t atrLen = sizeof atr;
    ASSERT_EQ(driver_->CardPowerOn(&reader_, atr, &atrLen), 0);
    EXPECT_EQ(Bytes(atr, atr + atrLen), expected);
    EXPECT_TRUE(CarriesDeviceMarker(atr, atrLen));
    EXPECT_TRUE(WellFormedAtr(atr, atrLen));
}

TEST_F(DriverTest, PowerOnWritesNothingBeyondTheCallersArea) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint8_t atr[32];
    std::memset(atr, 0xA5, sizeof atr);
    // An answer with the device marker takes at least 11 bytes, so 4 is surely too few. The array
    // itself stays 32 bytes, which lets the loop below see anything written past the announced 4.
    uint32_t atrLen = 4;
    EXPECT_NE(driver_->CardPowerOn(&reader_, atr, &atrLen), 0);
    EXPECT_EQ(atrLen, 0u);
    for (uint8_t b : atr)
        ASSERT_EQ(b, 0xA5);
}

TEST_F(DriverTest, RefusesReadersItDoesNotKnowAndBadRecords) {
    MakeCards(1);
    auto driver = Load();
    ReaderRecord unknown = RecordNamed("ORV Virtual Reader 7");
    // Not one zero byte in the whole record: a driver that treats the name as a C string would
    // read past the end of it.
    ReaderRecord unterminated;
    std::memset(&unterminated, 'A', sizeof unterminated);
    uint8_t atr[32];
    uint32_t handle = 0;
    // The cast gives all three entries the same type; a bare nullptr in the braces would not
    // compile.
    for (ReaderRecord* record : {&unknown, &unterminated, static_cast<ReaderRecord*>(nullptr)}) {
        uint32_t atrLen = sizeof atr;
        EXPECT_NE(driver->CardPowerOn(record, atr, &atrLen), 0);
        EXPECT_NE(driver->Connect(record, &handle), 0);
        uint8_t out[256];
        uint32_t outLen = sizeof out;
        EXPECT_NE(driver->ExportCert(record, out, &outLen), 0);
    }
    // A reader that does exist, so the missing pointers are the only possible reason for the
    // refusals that follow.
    ReaderRecord known = RecordNamed("ORV Virtual Reader 0");
    EXPECT_NE(driver->CardPowerOn(&known, nullptr, nullptr), 0);
    EXPECT_NE(driver->Connect(&known, nullptr), 0);
    // The same variable went through all the failed Connect calls, so this shows that none of them
    // handed out a handle.
    EXPECT_EQ(handle, 0u);
}

TEST_F(DriverTest, ConnectionsHaveDistinctHandlesUntilDisconnected) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t first = Open(*driver_, reader_);
    uint32_t second = Open(*driver_, reader_);
    EXPECT_NE(first, second);
    EXPECT_EQ(driver_->Send(first, kSelectToken), 0);
    // Only the first connection is closed. Its handle must now be dead for both Send and a second
    // DisConnect, while the second connection to the same card goes on working.
    EXPECT_EQ(driver_->DisConnect(first), 0);
    EXPECT_TRUE(IsTransportFailure(driver_->Send(first, kSelectToken)));
    EXPECT_NE(driver_->DisConnect(first), 0);
    EXPECT_EQ(driver_->Send(second, kSelectToken), 0);
    EXPECT_TRUE(IsTransportFailure(driver_->Send(0, kSelectToken)));
}

TEST_F(DriverTest, TransmitGivesDataWithoutTheStatusWordAndTheWordAsResult) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t handle = Open(*driver_, reader_);
    Bytes data;
    // The word 90 00 is turned into the result 0. Any other status word is returned as its number,
    // first byte high, so 69 82 arrives below as 0x6982.
    EXPECT_EQ(driver_->Send(handle, kSelectToken, &data), 0);
    EXPECT_EQ(driver_->Send(handle, kGetChallenge16, &data), 0);
    EXPECT_EQ(data.size(), 16u);
    // Before admission the card refuses everything else with 69 82.
    EXPECT_EQ(driver_->Send(handle, kGetCardInfo, &data), 0x6982);
    // `data` still held the 16 challenge bytes from the call before, so an empty vector here means
    // that a refusal does not leave old data behind.
    EXPECT_TRUE(data.empty());
}

TEST_F(DriverTest, TransmitRefusesBadArgumentsAndShortAreas) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t handle = Open(*driver_, reader_);
    uint8_t area[32];
    std::memset(area, 0xA5, sizeof area);
    // The announced room is 8 although the array has 32 bytes, so if the 16-byte answer were
    // written anyway, the guard bytes would show it instead of memory being damaged.
    uint32_t length = 8;
    // The challenge does not fit: nothing is written, and the exchange sees a transport failure.
    EXPECT_TRUE(
        IsTransportFailure(driver_->Transmit(handle, kGetChallenge16.data(), 5, area, &length)));
    EXPECT_EQ(length, 0u);
    for (uint8_t b : area)
        ASSERT_EQ(b, 0xA5);
    length = sizeof area;
    EXPECT_TRUE(IsTransportFailure(driver_->Transmit(handle, nullptr, 5, area, &length)));
    // Three bytes cannot hold the four header bytes CLA, INS, P1 and P2, so the command must be
    // refused before the card sees it.
    EXPECT_TRUE(
        IsTransportFailure(driver_->Transmit(handle, kSelectToken.data(), 3, area, &length)));
    EXPECT_TRUE(
        IsTransportFailure(driver_->Transmit(handle, kSelectToken.data(), 11, area, nullptr)));
    length = sizeof area;  // every refusal above set it to 0
    EXPECT_TRUE(
        IsTransportFailure(driver_->Transmit(handle, kSelectToken.data(), 11, nullptr, &length)));
}

TEST_F(DriverTest, ResponseOneByteLargerThanTheAreaIsRefusedUntouched) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t handle = Open(*driver_, reader_);
    ASSERT_EQ(driver_->Send(handle, kSelectToken), 0);
    for (uint8_t challenge : {16, 8}) {
        const Bytes command = {0x00, 0x84, 0x00, 0x00, challenge};
        // One byte short in both rounds: 15 for a challenge of 16 and 7 for a challenge of 8. This
        // is where an off-by-one in the driver's size check would show.
        const uint32_t capacity = challenge - 1u;
        // A guard byte after the area; an area of exactly its size lets the sanitizer see more.
        Bytes guarded(capacity + 1, 0xA5);
        auto exact = std::make_unique<uint8_t[]>(capacity);
        for (uint8_t* area : {guarded.data(), exact.get()}) {
            std::memset(area, 0xA5, capacity);
            uint32_t length = capacity;
            EXPECT_EQ(driver_->Transmit(handle, command.data(), 5, area, &length),
                      static_cast<int32_t>(ORV_READER_TRANSPORT_MIN) + 4)  // area too small
                << "challenge of " << int{challenge};
            EXPECT_EQ(length, 0u);
            for (uint32_t i = 0; i < capacity; ++i)
                ASSERT_EQ(area[i], 0xA5) << "byte " << i;
        }
        // Only the first area has this extra byte. It is checked after both calls and lies outside
        // the range the memset refreshes.
        EXPECT_EQ(guarded[capacity], 0xA5);
    }
    // The connection carries on.
    Bytes data;
    EXPECT_EQ(driver_->Send(handle, kGetChallenge16, &data), 0);
    EXPECT_EQ(data.size(), 16u);
}

// One export called so that it fails, its out-length (or handle) set to 77 beforehand.
struct Refusal {
    // Becomes the last part of the gtest name, so it has to be unique in the table and made of
    // letters, digits and underscores only.
    const char* name;
    int32_t (*call)(LoadedDriver& driver, ReaderRecord& reader, uint32_t handle, uint32_t& length);
};

// gtest finds this overload by argument type and uses it in messages; its default would be to
// print the raw bytes of the two pointers.
void PrintTo(const Refusal& refusal, std::ostream* os) {
    *os << refusal.name;
}

class RefusalTest : public DriverTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, FailureReportsNothingWritten) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t handle = Open(*driver_, reader_);
    // Any non-zero start value would do: a 0 afterwards then proves that the export itself cleared
    // it. For the Connect cases the same variable stands for the handle, and the cases about small
    // areas overwrite it with their own size first.
    uint32_t length = 77;
    EXPECT_NE(GetParam().call(*driver_, reader_, handle, length), 0);
    EXPECT_EQ(length, 0u);
    // The driver is still usable afterwards.
    EXPECT_EQ(driver_->Send(handle, kSelectToken), 0);
}

// Larger than every length the cases announce, so a call that wrongly succeeds does not overrun
// it.
uint8_t scratch[512];
// Has the full 257 bytes because one case passes 257 as the length; a driver that reads before it
// checks would still stay inside the array.
const uint8_t kChallenge[257] = {};
// The test makes a single card, number 0, so the name is well formed but matches no reader.
ReaderRecord unknownReader = RecordNamed("ORV Virtual Reader 7");
ReaderRecord Unterminated() {
    ReaderRecord record;
    std::memset(&record, 'A', sizeof record);
    return record;
}
ReaderRecord unterminatedReader = Unterminated();

INSTANTIATE_TEST_SUITE_P(
    Exports, RefusalTest,
    ::testing::Values(
        Refusal{"ListReadersWithoutArea",
                [](LoadedDriver& d, ReaderRecord&, uint32_t, uint32_t& n) {
                    // n is still 77 here, so room is promised without an area. This is the refused
                    // counterpart of the null area with count 0.
                    return d.ListReaders(1, nullptr, &n);
                }},
        Refusal{"PowerOnWithoutRecord",
                [](LoadedDriver& d, ReaderRecord&, uint32_t, uint32_t& n) {
                    return d.CardPowerOn(nullptr, scratch, &n);
                }},
        Refusal{"PowerOnUnterminatedRecord",
                [](LoadedDriver& d, ReaderRecord&, uint32_t, uint32_t& n) {
                    return d.CardPowerOn(&unterminatedReader, scratch, &n);
                }},
        Refusal{"PowerOnWithoutArea", [](LoadedDriver& d, ReaderRecord& r, uint32_t,
                                         uint32_t& n) { return d.CardPowerOn(&r, nullptr, &n); }},
        Refusal{"PowerOnUnknownReader",
                [](LoadedDriver& d, ReaderRecord&, uint32_t, uint32_t& n) {
                    return d.CardPowerOn(&unknownReader, scratch, &n);
                }},
        Refusal{"PowerOnAreaTooSmall",
                [](LoadedDriver& d, ReaderRecord& r, uint32_t, uint32_t& n) {
                    n = 4;
                    return d.CardPowerOn(&r, scratch, &n);
                }},
        Refusal{"ConnectWithoutRecord", [](LoadedDriver& d, ReaderRecord&, uint32_t,
                                           uint32_t& h) { return d.Connect(nullptr, &h); }},
        Refusal{"ConnectUnknownReader", [](LoadedDriver& d, ReaderRecord&, uint32_t,
                                           uint32_t& h) { return d.Connect(&unknownReader, &h); }},
        Refusal{"TransmitWithoutCommand",
                [](LoadedDriver& d, ReaderRecord&, uint32_t h, uint32_t& n) {
                    return d.Transmit(h, nullptr, 5, scratch, &n);
                }},
        Refusal{"TransmitCommandShorterThanItsHeader",
                [](LoadedDriver& d, ReaderRecord&, uint32_t h, uint32_t& n) {
                    return d.Transmit(h, kSelectToken.data(), 3, scratch, &n);
                }},
        Refusal{"TransmitWithoutArea",
                [](LoadedDriver& d, ReaderRecord&, uint32_t h,
                   uint32_t& n) { return d.Transmit(h, kSelectToken.data(), 11, nullptr, &n); }},
        Refusal{"TransmitOnAClosedHandle",
                [](LoadedDriver& d, ReaderRecord&, uint32_t h, uint32_t& n) {
                    // Only h is open in this test, so h + 1000 belongs to no connection.
                    return d.Transmit(h + 1000, kSelectToken.data(), 11, scratch, &n);
                }},
        Refusal{"TransmitAreaTooSmall",
                [](LoadedDriver& d, ReaderRecord&, uint32_t h, uint32_t& n) {
                    // The challenge brings 16 bytes, so 8 is too small. The command itself is
                    // good, and the connection has to survive the refusal.
                    n = 8;
                    return d.Transmit(h, kGetChallenge16.data(), 5, scratch, &n);
                }},
        Refusal{"AuthenticateWithoutRecord",
                [](LoadedDriver& d, ReaderRecord&, uint32_t, uint32_t& n) {
                    return d.ComputeAuthenticateData(nullptr, kChallenge, 16, scratch, &n);
                }},
        Refusal{"AuthenticateWithoutChallenge",
                [](LoadedDriver& d, ReaderRecord& r, uint32_t, uint32_t& n) {
                    return d.ComputeAuthenticateData(&r, nullptr, 16, scratch, &n);
                }},
        Refusal{"AuthenticateEmptyChallenge",
                [](LoadedDriver& d, ReaderRecord& r, uint32_t, uint32_t& n) {
                    return d.ComputeAuthenticateData(&r, kChallenge, 0, scratch, &n);
                }},
        Refusal{"AuthenticateChallengeTooLong",
                [](LoadedDriver& d, ReaderRecord& r, uint32_t, uint32_t& n) {
                    return d.ComputeAuthenticateData(&r, kChallenge, 257, scratch, &n);
                }},
        Refusal{"AuthenticateWithoutArea",
                [](LoadedDriver& d, ReaderRecord& r, uint32_t, uint32_t& n) {
                    return d.ComputeAuthenticateData(&r, kChallenge, 16, nullptr, &n);
                }},
        Refusal{"AuthenticateUnknownReader",
                [](LoadedDriver& d, ReaderRecord&, uint32_t, uint32_t& n) {
                    return d.ComputeAuthenticateData(&unknownReader, kChallenge, 16, scratch, &n);
                }},
        Refusal{"AuthenticateAreaTooSmall",
                [](LoadedDriver& d, ReaderRecord& r, uint32_t, uint32_t& n) {
                    // One byte less than the 64-byte answer, the closest size that must still be
                    // refused.
                    n = 63;
                    return d.ComputeAuthenticateData(&r, kChallenge, 16, scratch, &n);
                }},
        Refusal{"ExportCertWithoutRecord",
                [](LoadedDriver& d, ReaderRecord&, uint32_t, uint32_t& n) {
                    return d.ExportCert(nullptr, scratch, &n);
                }},
        Refusal{"ExportCertWithoutArea", [](LoadedDriver& d, ReaderRecord& r, uint32_t,
                                            uint32_t& n) { return d.ExportCert(&r, nullptr, &n); }},
        Refusal{"ExportCertUnknownReader",
                [](LoadedDriver& d, ReaderRecord&, uint32_t, uint32_t& n) {
                    return d.ExportCert(&unknownReader, scratch, &n);
                }},
        Refusal{"ExportCertAreaTooSmall",
                [](LoadedDriver& d, ReaderRecord& r, uint32_t, uint32_t& n) {
                    // One byte less than the 150-byte certificate.
                    n = 149;
                    return d.ExportCert(&r, scratch, &n);
                }}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

TEST_F(DriverTest, SecurityModuleAnswersAreAcceptedByTheCard) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t handle = Open(*driver_, reader_);
    // Admit has the driver's certificate and signature checked by the card. The 15 bytes below are
    // the real proof, since the same command gives 69 82 on a connection that is not admitted.
    ASSERT_EQ(Admit(*driver_, reader_, handle), 0);
    Bytes info;
    EXPECT_EQ(driver_->Send(handle, kGetCardInfo, &info), 0);
    EXPECT_EQ(info.size(), 15u);
}

TEST_F(DriverTest, SecurityModuleSignsTheChallengeAsOpenSslVerifies) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint8_t cert[256];
    uint32_t certLen = sizeof cert;
    ASSERT_EQ(driver_->ExportCert(&reader_, cert, &certLen), 0);
    EXPECT_EQ(Bytes(cert, cert + certLen), cert_);
    const Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Exactly as large as the answer, so this also shows that a full fit is accepted, whereas 63
    // bytes are refused elsewhere.
    uint8_t auth[64];
    uint32_t authLen = sizeof auth;
    ASSERT_EQ(driver_->ComputeAuthenticateData(&reader_, challenge.data(), 16, auth, &authLen), 0);
    ASSERT_EQ(authLen, 64u);
    // The module's public key is certificate bytes 21..84.
    const Bytes publicKey(cert + 21, cert + 85);
    EXPECT_EQ(publicKey, module_.public_key);
    // The module signs e = SM3(challenge); checked on OpenSSL alone.
    EXPECT_TRUE(vcard::test::Sm2Verify(publicKey, vcard::test::Sm3(challenge), ByteView(auth, 64)));
    // The counter-check: with one bit of the challenge flipped the same signature must fail, which
    // rules out a verifier that accepts everything.
    Bytes other = challenge;
    other[0] ^= 1;
    EXPECT_FALSE(vcard::test::Sm2Verify(publicKey, vcard::test::Sm3(other), ByteView(auth, 64)));
}

TEST_F(DriverTest, SecurityModuleWritesNothingBeyondTheCallersArea) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint8_t out[256];
    std::memset(out, 0xA5, sizeof out);
    // 149 and then 63 are each one byte short of what the export would write. Both calls share the
    // buffer, and the loop after them checks it once for the two.
    uint32_t length = 149;
    EXPECT_NE(driver_->ExportCert(&reader_, out, &length), 0);
    const uint8_t challenge[16] = {};
    length = 63;
    EXPECT_NE(driver_->ComputeAuthenticateData(&reader_, challenge, 16, out, &length), 0);
    EXPECT_EQ(length, 0u);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xA5);
    length = 64;
    EXPECT_NE(driver_->ComputeAuthenticateData(&reader_, nullptr, 16, out, &length), 0);
    EXPECT_NE(driver_->ComputeAuthenticateData(&reader_, challenge, 0, out, &length), 0);
}

TEST_F(DriverTest, WithoutModuleSettingsTheModuleFails) {
    MakeCards(1);
    // Replaces the settings from MakeCards before the driver is loaded. The reader is still listed
    // and usable as a reader; only the two exports that need the key and the certificate fail.
    WriteConfig(1, "");
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint8_t out[256];
    uint32_t length = sizeof out;
    EXPECT_NE(driver_->ExportCert(&reader_, out, &length), 0);
    EXPECT_EQ(length, 0u);
    length = 64;
    const uint8_t challenge[16] = {};
    EXPECT_NE(driver_->ComputeAuthenticateData(&reader_, challenge, 16, out, &length), 0);
    EXPECT_EQ(length, 0u);
}

// Certificates and answers that a card must refuse, each made from the good ones.
struct Forgery {
    const char* what;
    // Changes the genuine certificate or answer in place. The module's key pair is passed so that
    // a case can sign with the right key and be wrong in one respect only.
    void (*forge)(Bytes& cert, Bytes& auth, const vcard::Sm2KeyPair& module);
};

void PrintTo(const Forgery& forgery, std::ostream* os) {
    *os << forgery.what;
}

class ForgeryTest : public DriverTest, public ::testing::WithParamInterface<Forgery> {};

TEST_P(ForgeryTest, CardRefusesAdmission) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t handle = Open(*driver_, reader_);
    // The order matters: select, fetch a challenge, then sign that very challenge. The unaltered
    // result would be acceptable, so a refusal can only come from what forge changed.
    ASSERT_EQ(driver_->Send(handle, kSelectToken), 0);
    Bytes challenge;
    ASSERT_EQ(driver_->Send(handle, kGetChallenge16, &challenge), 0);
    uint8_t cert[256];
    uint32_t certLen = sizeof cert;
    ASSERT_EQ(driver_->ExportCert(&reader_, cert, &certLen), 0);
    uint8_t auth[64];
    uint32_t authLen = sizeof auth;
    ASSERT_EQ(driver_->ComputeAuthenticateData(&reader_, challenge.data(), 16, auth, &authLen), 0);
    Bytes forgedCert(cert, cert + 150);
    Bytes forgedAuth(auth, auth + 64);
    GetParam().forge(forgedCert, forgedAuth, module_);
    // The last byte is the data length: 150 certificate bytes and 64 answer bytes make 214 = 0xD6.
    // A forgery therefore has to keep both sizes, or the card would refuse the command for its
    // length.
    Bytes command = {0x80, 0x4A, 0x00, 0x00, 0xD6};
    command.insert(command.end(), forgedCert.begin(), forgedCert.end());
    command.insert(command.end(), forgedAuth.begin(), forgedAuth.end());
    int32_t rc = driver_->Send(handle, command);
    // The refusal has to be a status word from the card. A transport failure would mean that the
    // card never judged the forgery.
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(IsTransportFailure(rc));
    // A refused attempt must leave the session as it was, not admitted.
    EXPECT_EQ(driver_->Send(handle, kGetCardInfo), 0x6982);
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, ForgeryTest,
    ::testing::Values(
        Forgery{"CaSignatureAltered",
                [](Bytes& cert, Bytes&, const vcard::Sm2KeyPair&) { cert[100] ^= 0x01; }},
        Forgery{"ModuleKeyReplaced",
                [](Bytes& cert, Bytes&, const vcard::Sm2KeyPair&) {
                    // A key the CA never certified, under the genuine CA signature.
                    auto other = vcard::GenerateSm2KeyPair();
                    std::copy(other->public_key.begin(), other->public_key.end(),
                              cert.begin() + 21);
                }},
        Forgery{"SignedByAnotherCa",
                [](Bytes& cert, Bytes&, const vcard::Sm2KeyPair& module) {
                    auto ca = vcard::GenerateSm2KeyPair();
                    // Keeps the identifier (bytes 5 to 20) and the module's key, so the
                    // certificate is well formed and matches the answer. Only the CA that signed
                    // it is not the one the card knows.
                    auto forged = vcard::MakeModuleCertificate(
                        ca->private_key, Bytes(cert.begin() + 5, cert.begin() + 21),
                        module.public_key);
                    cert = *forged;
                }},
        Forgery{"WrongMagic", [](Bytes& cert, Bytes&, const vcard::Sm2KeyPair&) { cert[0] = 'X'; }},
        Forgery{"AnswerAltered",
                [](Bytes&, Bytes& auth, const vcard::Sm2KeyPair&) { auth[40] ^= 0x80; }},
        Forgery{"AnswerToAnotherChallenge",
                [](Bytes&, Bytes& auth, const vcard::Sm2KeyPair& module) {
                    // A correct signature by the right key, but over 16 zero bytes instead of the
                    // challenge the card has just given. It stands for an old answer used again.
                    auto signature = vcard::SignChallenge(module.private_key, Bytes(16, 0));
                    auth = *signature;
                }}),
    [](const ::testing::TestParamInfo<Forgery>& p) { return p.param.what; });

TEST_F(DriverTest, RemovedStoreGivesFailuresNotCrashes) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows refuses to remove a file that the card holds open";
#endif
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t handle = Open(*driver_, reader_);
    ASSERT_EQ(driver_->Send(handle, kSelectToken), 0);
    // SQLite may keep a journal, a write-ahead log and a shared-memory file beside the database,
    // and all of them go. fs::remove just returns false for one that does not exist.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        fs::remove(Card(0).string() + suffix);
    // Taken out while connected: powering, then the connection, then a new one all fail.
    uint8_t atr[32];
    uint32_t atrLen = sizeof atr;
    EXPECT_NE(driver_->CardPowerOn(&reader_, atr, &atrLen), 0);
    EXPECT_EQ(atrLen, 0u);
    Bytes data;
    // The connection was opened before the removal and may still have the deleted file open, which
    // POSIX allows. It must fail all the same and not go on serving a card that is gone.
    EXPECT_TRUE(IsTransportFailure(driver_->Send(handle, kSelectToken, &data)));
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(IsTransportFailure(driver_->Send(handle, kGetChallenge16, &data)));
    // The handle can still be closed after the card has gone, so a client is able to clean up.
    EXPECT_EQ(driver_->DisConnect(handle), 0);
    atrLen = sizeof atr;
    EXPECT_NE(driver_->CardPowerOn(&reader_, atr, &atrLen), 0);
    uint32_t again = 0;
    EXPECT_NE(driver_->Connect(&reader_, &again), 0);
    EXPECT_TRUE(driver_->List(6, 1).empty());
}

// The token library unloads the driver after a failed listing, and the program may use SQLite
// itself (NSS keeps its certificates in it): nothing the driver leaves with SQLite may point into
// the unloaded library.
TEST_F(DriverTest, SqliteStaysUsableAfterTheDriverIsUnloaded) {
    MakeCards(1);
    {
        LoadedDriver driver(ORV_READER_LIBRARY);
        ASSERT_TRUE(driver.ok());
        auto readers = driver.List();
        ASSERT_EQ(readers.size(), 1u);
        uint8_t atr[32];
        uint32_t atrLen = sizeof atr;
        ASSERT_EQ(driver.CardPowerOn(&readers[0], atr, &atrLen), 0);
    }
    // SQLite looks a file layer up by name through its whole list of layers.
    EXPECT_EQ(sqlite3_vfs_find("no-such-layer"), nullptr);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_.path() / "other.db").string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // And the driver loaded again still powers the card.
    auto again = Load();
    auto readers = again->List();
    ASSERT_EQ(readers.size(), 1u);
    uint8_t atr[32];
    uint32_t atrLen = sizeof atr;
    EXPECT_EQ(again->CardPowerOn(&readers[0], atr, &atrLen), 0);
}

TEST_F(DriverTest, CardWhoseStoreFailsIsNotPowered) {
    // A store that opens but fails at the first command: the card answers no reset, and a
    // power-on that succeeded with an empty answer would look like a card to the caller.
    MakeCards(1);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Card(0).string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE instance", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint8_t atr[32];
    uint32_t atrLen = sizeof atr;
    EXPECT_NE(driver_->CardPowerOn(&reader_, atr, &atrLen), 0);
    EXPECT_EQ(atrLen, 0u);
    uint32_t handle = 0;
    EXPECT_NE(driver_->Connect(&reader_, &handle), 0);
}

#if !defined(_WIN32)  // Windows keeps who may change a file in its access list, not in mode bits
// The card's side files hold changes that SQLite applies to the card when it opens or reads it:
// the write-ahead log, the log's index, and a rollback journal that a crash left behind. One that
// others can change makes the card as foreign as its own file would.
struct SideFile {
    const char* name;
    const char* suffix;
    bool leftByUse;  // the card's use leaves it; else the test makes it (as a crash would)
    fs::perms added;
};

class SideFileTest : public DriverTest, public ::testing::WithParamInterface<SideFile> {};

TEST_P(SideFileTest, CardIsNotOfferedWhileOthersCanChangeIt) {
    const SideFile& c = GetParam();
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    const uint32_t handle = Open(*driver_, reader_);
    ASSERT_EQ(driver_->Send(handle, kCloseNotify), 0);
    ASSERT_EQ(driver_->DisConnect(handle), 0);
    const fs::path side = Card(0).string() + c.suffix;
    const fs::perms mode = fs::status(Card(0)).permissions();
    if (c.leftByUse) {
        ASSERT_TRUE(fs::exists(side));
        ASSERT_EQ(fs::status(side).permissions(), mode) << "made with the card file's mode";
    } else {
        ASSERT_FALSE(fs::exists(side));
        std::ofstream(side).close();  // empty: no journal SQLite would replay
        fs::permissions(side, mode);
    }
    fs::permissions(side, mode | c.added);
    uint8_t atr[32];
    uint32_t atrLen = sizeof atr;
    EXPECT_NE(driver_->CardPowerOn(&reader_, atr, &atrLen), 0);
    EXPECT_EQ(atrLen, 0u);
    uint32_t refused = 0;
    EXPECT_NE(driver_->Connect(&reader_, &refused), 0);
    // Mended, the card is offered again.
    fs::permissions(side, mode);
    atrLen = sizeof atr;
    EXPECT_EQ(driver_->CardPowerOn(&reader_, atr, &atrLen), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Store, SideFileTest,
    ::testing::Values(SideFile{"LogGroupWritable", "-wal", true, fs::perms::group_write},
                      SideFile{"LogOthersWritable", "-wal", true, fs::perms::others_write},
                      SideFile{"IndexGroupWritable", "-shm", true, fs::perms::group_write},
                      SideFile{"IndexOthersWritable", "-shm", true, fs::perms::others_write},
                      SideFile{"JournalGroupWritable", "-journal", false, fs::perms::group_write},
                      SideFile{"JournalOthersWritable", "-journal", false,
                               fs::perms::others_write}),
    [](const ::testing::TestParamInfo<SideFile>& p) { return p.param.name; });
#endif

#if !defined(_WIN32)  // a second process by fork
// Whether another process can open the card's store right now and have its command answered.
bool UsableElsewhere(const fs::path& store) {
    pid_t child = ::fork();
    if (child == 0) {
        auto opened = vcard::VirtualCard::Open(store);
        if (!opened.card || opened.card->PowerOn().empty()) ::_exit(1);
        const auto answer = opened.card->Transmit(kSelectToken);
        ::_exit(answer.link == vcard::Link::kOk && answer.response.sw == 0x9000 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(DriverTest, AnotherProgramUsesTheCardWhileConnectionsAreOpen) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t first = Open(*driver_, reader_);
    ASSERT_EQ(Admit(*driver_, reader_, first), 0);
    // Asked three times: with one admitted connection open, with two open, and with none. An open
    // connection must not keep the store locked between commands.
    EXPECT_TRUE(UsableElsewhere(Card(0)));
    uint32_t second = Open(*driver_, reader_);
    EXPECT_TRUE(UsableElsewhere(Card(0)));
    // The first session is still admitted although another process has powered and selected the
    // same card in the meantime.
    EXPECT_EQ(driver_->Send(first, kGetCardInfo), 0);
    EXPECT_EQ(driver_->Send(second, kSelectToken), 0);
    EXPECT_EQ(driver_->DisConnect(first), 0);
    EXPECT_EQ(driver_->DisConnect(second), 0);
    EXPECT_TRUE(UsableElsewhere(Card(0)));
}
#endif

TEST_F(DriverTest, EveryConnectionHasASessionOfItsOwn) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t first = Open(*driver_, reader_);
    ASSERT_EQ(Admit(*driver_, reader_, first), 0);
    // Another listing (ORV_EnumDev powers every card) while the device is open.
    uint8_t atr[32];
    uint32_t atrLen = sizeof atr;
    // Powering the card through the driver must not reset the session of a connection that is
    // already open; the next line checks this with a command that needs admission.
    ASSERT_EQ(driver_->CardPowerOn(&reader_, atr, &atrLen), 0);
    EXPECT_EQ(driver_->Send(first, kGetCardInfo), 0);
    // A second connection starts as after a reset: not admitted, while the first stays so.
    uint32_t second = 0;
    // Connects directly instead of calling Open, so that the only power-on is the one above and
    // what the second connection does to the first can be seen on its own.
    ASSERT_EQ(driver_->Connect(&reader_, &second), 0);
    EXPECT_EQ(driver_->Send(second, kGetCardInfo), 0x6982);
    EXPECT_EQ(driver_->Send(first, kGetCardInfo), 0);
    ASSERT_EQ(Admit(*driver_, reader_, second), 0);
    EXPECT_EQ(driver_->Send(second, kGetCardInfo), 0);
    // Closing one session (80 FE) or the connection leaves the other.
    EXPECT_EQ(driver_->Send(first, {0x80, 0xFE, 0x00, 0x00}), 0);
    EXPECT_EQ(driver_->Send(first, kGetCardInfo), 0x6982);
    EXPECT_EQ(driver_->Send(second, kGetCardInfo), 0);
    EXPECT_EQ(driver_->DisConnect(second), 0);
    // The first connection lost its admission through 80 FE but is still open: a selection needs
    // no admission and succeeds.
    EXPECT_EQ(driver_->Send(first, kSelectToken), 0);
}

TEST_F(DriverTest, ListingAndCommandsWaitForAnotherProgramsTransaction) {
    MakeCards(1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t handle = Open(*driver_, reader_);
    ASSERT_EQ(Admit(*driver_, reader_, handle), 0);
    {
        // The store is held for 300 ms while the driver is called, and the call has to succeed by
        // waiting, not report an error. The second block starts a new hold, so listing and sending
        // are each tested against a held store.
        vcard::test::HeldStore held(Card(0), std::chrono::milliseconds(300));
        uint8_t atr[32];
        uint32_t atrLen = sizeof atr;
        EXPECT_EQ(driver_->CardPowerOn(&reader_, atr, &atrLen), 0);
        // A success with an empty answer would also satisfy the check above, so the length is
        // looked at as well.
        EXPECT_GT(atrLen, 0u);
    }
    {
        vcard::test::HeldStore held(Card(0), std::chrono::milliseconds(300));
        EXPECT_EQ(driver_->Send(handle, kGetCardInfo), 0);
    }
}

TEST_F(DriverTest, CardHeldPastTheWaitIsBusyAndTheTraceSaysWhy) {
    MakeCards(1);
    const fs::path traceFile = dir_.path() / "trace.log";
    ::setenv("ORV_TRACE_FILE", traceFile.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(LoadOneReader());
    uint32_t handle = Open(*driver_, reader_);
    ASSERT_EQ(Admit(*driver_, reader_, handle), 0);
    {
        vcard::test::HeldStore held(Card(0));
        ASSERT_TRUE(held.held());
        // Reading goes on beside another program's write (the card's write-ahead log): the
        // power-on and the card information are served; a command that writes waits and fails.
        uint8_t atr[32];
        uint32_t atrLen = sizeof atr;
        EXPECT_EQ(driver_->CardPowerOn(&reader_, atr, &atrLen), 0);
        EXPECT_EQ(driver_->Send(handle, kGetCardInfo), 0);
        Bytes data;
        EXPECT_EQ(driver_->Send(handle, kCloseNotify, &data),
                  static_cast<int32_t>(ORV_READER_TRANSPORT_MIN) + 10);  // card busy
        EXPECT_TRUE(data.empty());
    }
    ::unsetenv("ORV_TRACE_FILE");
    // The connection's session outlived the wait: still admitted.
    EXPECT_EQ(driver_->Send(handle, kGetCardInfo), 0);
    const std::string trace = ReadAll(traceFile);
    const std::string cause = Card(0).string() + " is in use by another program";
    size_t lines = 0;
    for (size_t at = trace.find(cause); at != std::string::npos; at = trace.find(cause, at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << trace;
}

TEST_F(DriverTest, PcscBackendWithoutAServiceFailsCleanly) {
    MakeCards(1);
    WriteConfig(1, "backend = \"pcsc\"\n");
    auto driver = Load();
    ReaderRecord records[6];
    uint32_t count = 6;
    // No resource manager runs here: an error, or (where one runs) its readers.
    if (driver->ListReaders(0, records, &count) != 0) {
        EXPECT_EQ(count, 0u);
    }
    // The virtual card still exists in the store, but with this backend its reader name must not
    // be known any more.
    ReaderRecord virtualReader = RecordNamed("ORV Virtual Reader 0");
    uint8_t atr[32];
    uint32_t atrLen = sizeof atr;
    EXPECT_NE(driver->CardPowerOn(&virtualReader, atr, &atrLen), 0);
    uint32_t handle = 0;
    EXPECT_NE(driver->Connect(&virtualReader, &handle), 0);
    // Both ways to get a handle have failed, so 1 was never given out.
    EXPECT_TRUE(IsTransportFailure(driver->Send(1, kSelectToken)));
}

// Whether pcsc-lite is loaded in this process.
bool PcscLoaded() {
    // RTLD_NOLOAD only asks: it yields a handle if the library is already in the process and loads
    // nothing. The handle still raises the reference count, hence the dlclose.
    void* library = ::dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr) ::dlclose(library);
    return library != nullptr;
}

TEST_F(DriverTest, PcscLibraryIsLoadedOnlyForThePcscBackend) {
    // Another test in the same process may have brought the library in already, and then its
    // presence would say nothing about this driver.
    if (PcscLoaded()) GTEST_SKIP() << "pcsc-lite is loaded in this process already";
    MakeCards(1);
    {
        // The inner scope ends this driver before the settings change, so the second one starts
        // with the other backend.
        auto driver = Load();
        EXPECT_EQ(driver->List().size(), 1u);
        EXPECT_FALSE(PcscLoaded());
    }
    WriteConfig(1, "backend = \"pcsc\"\n");
    auto driver = Load();
    ReaderRecord records[6];
    uint32_t count = 6;
    driver->ListReaders(0, records, &count);  // without pcscd an error, which is fine here
    if (!PcscLoaded()) {
        // Only where the library is not installed at all.
        void* library = ::dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
        EXPECT_EQ(library, nullptr)
            << "pcsc-lite is installed, and the pcsc backend did not load it";
        if (library != nullptr) ::dlclose(library);
    }
}

TEST_F(DriverTest, CallersOnSeveralThreadsEachKeepTheirOwnCard) {
    MakeCards(3);
    auto driver = Load();
    auto readers = driver->List();
    ASSERT_EQ(readers.size(), 3u);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Each thread gets a reader of its own while all share one driver. Capturing the elements by
    // reference is sound because the vector is not changed and outlives the threads, which are
    // joined below.
    for (ReaderRecord& reader : readers) {
        threads.emplace_back([&driver, &reader, &failures] {
            for (int round = 0; round < 10; ++round) {
                uint8_t atr[32];
                uint32_t atrLen = sizeof atr;
                uint32_t handle = 0;
                // The steps stop at the first failure, so a round adds at most one to the counter.
                // Any trace of one card's session in another would show up as a refused admission
                // or command.
                if (driver->CardPowerOn(&reader, atr, &atrLen) != 0 ||
                    driver->Connect(&reader, &handle) != 0 || Admit(*driver, reader, handle) != 0 ||
                    driver->Send(handle, kGetCardInfo) != 0)
                    ++failures;
                // Runs after a failed round too. If no connection was made the handle is still 0,
                // which the driver refuses, and its result is not counted.
                driver->DisConnect(handle);
            }
        });
    }
    // Joined before the counter is read, so all 30 rounds are in it. A std::thread destroyed
    // without a join would also end the program.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(DriverTest, UnusedExportsSucceedWithoutDoingAnything) {
    MakeCards(1);
    auto driver = Load();
    // No card has been powered and no connection is open at this point, so these calls must
    // succeed without either.
    EXPECT_EQ(driver->GetInfo(), 0);
    EXPECT_EQ(driver->CardPowerOff(), 0);
    EXPECT_EQ(driver->GetStatus(), 0);
}

}  // namespace
}  // namespace orv::test
