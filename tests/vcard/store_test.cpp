// The store: every command that changes it is all-or-nothing (a power cut before its commit
// leaves the card as it was and the next session works), a killed process leaves a card that
// opens, commands that change nothing write nothing, and a new card appears whole or not at all.
// Several sessions (in this process or others) use one card at once, each with its own volatile
// state, waiting a bounded time for one another's transactions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support/param_print.h"
#include "vcard/card_fixture.h"
#include "vcard/held_store.h"
#include "vcard/store.h"

namespace orv::vcard::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

// Every row of every table, as text: two snapshots are equal when the stores hold the same.
std::string Snapshot(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string out;
    for (const char* sql :
         {"SELECT * FROM meta ORDER BY name", "SELECT * FROM instance ORDER BY id",
          "SELECT * FROM node ORDER BY id", "SELECT * FROM pin ORDER BY node, ref"}) {
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(s) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, c));
                out += ToHex(ByteView(p, static_cast<size_t>(sqlite3_column_bytes(s, c)))) + "|";
            }
            out += "\n";
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

std::string FileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ChangeRow {
    const char* command;
    std::function<void(CardTest&)> prepare;  // with all rights, the right directory current
    std::function<Bytes(CardTest&)> make;    // builds the command (fetching challenges)
};

void App(CardTest& t) {
    t.OpenApplicationForWrites();
}
void AppWithFile(CardTest& t) {
    t.OpenApplicationForWrites();
    ASSERT_EQ(t.CreateBinary(0xEF01, 32, "f"), kOk);
}
std::function<Bytes(CardTest&)> Fixed(const char* hex) {
    return [hex](CardTest&) { return Hex(hex); };
}

const ChangeRow kChanges[] = {
    {"CreateFile MF", [](CardTest& t) { t.HostAuth(); },
     Fixed("80 E0 00 00 09 3F 00 30 00 00 08 00 00 00")},
    {"CreateFile application", [](CardTest& t) { t.DeviceAuth(); },
     Fixed("80 E0 00 01 0D DF 01 00 00 08 00 00 4E 45 57 00 00 00")},
    {"CreateFile container", App, Fixed("80 E0 00 02 0C AF 01 00 08 00 00 63 00 00 00 00 00")},
    {"CreateFile binary", App,
     Fixed("80 E0 00 03 14 EF 05 00 00 01 00 00 00 00 00 00 00 00 00 67 00 00 00 00 00")},
    {"CreateFile key file",
     [](CardTest& t) {
         App(t);
         ASSERT_EQ(t.Sw("80 E0 00 02 0C AF 01 00 08 00 00 63 00 00 00 00 00"), kOk);
     },
     Fixed("80 E0 00 11 0A 00 1B 01 01 00 00 01 00 00 00")},
    {"DeleteFile by FID", AppWithFile,
     [](CardTest& t) {
         EXPECT_EQ(t.SelectName("APP"), kOk);
         return Hex("80 E4 00 00 02 EF 01");
     }},
    {"DeleteFile by name (an application)",
     [](CardTest& t) {
         AppWithFile(t);
         t.SelectToken();
         t.DeviceAuth();
     },
     Fixed("80 E4 01 00 06 41 50 50 00 00 00")},
    {"UpdateBinary", AppWithFile, Fixed("00 D6 00 04 04 DE AD BE EF")},
    {"WriteKey", [](CardTest& t) { t.HostAuth(); },
     Fixed("80 D4 01 00 13 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10")},
    {"InstallPin",
     [](CardTest& t) {
         t.DeviceAuth();
         ASSERT_EQ(t.Sw("80 E0 00 01 0D DF 01 00 00 08 00 00 4E 45 57 00 00 00"), kOk);
     },
     [](CardTest& t) {
         return InstallPinCommand(t.values_.pin_install_key, 1, 3, "123456", t.Challenge(8));
     }},
    {"VerifyPin (wrong)", App,
     [](CardTest& t) {
         return Cat({Hex("00 20 00 01 10"), VerifyData("bad", t.Challenge(16))});
     }},
    {"ChangePin", App,
     [](CardTest& t) {
         return Cat({Hex("80 5E 00 01 20"), ChangeData("user12", "new123", t.Challenge(16))});
     }},
    {"UnblockPin", App,
     [](CardTest& t) {
         return Cat({Hex("84 5E 01 01 24"), UnblockData("admin1", "new123", t.Challenge(16))});
     }},
};

class PowerCutTest : public CardTest, public ::testing::WithParamInterface<ChangeRow> {};

TEST_P(PowerCutTest, CutBeforeCommitLeavesTheCardAsItWas) {
    const ChangeRow& row = GetParam();
    GetParam().prepare(*this);
    const Bytes command = row.make(*this);
    const std::string before = Snapshot(store_);
    card_->SetTestOptions(CutAt(1));
    EXPECT_EQ(card_->Transmit(command).link, Link::kNoPower);
    EXPECT_FALSE(card_->Powered());
    EXPECT_EQ(Snapshot(store_), before);
    // The next session works, on this card object and on the store opened afresh.
    Reopen();
    EXPECT_EQ(Snapshot(store_), before);
    EXPECT_EQ(Sw("80 A5 00 00 00") & 0xFF00, 0x9000);
    Make(CardSetup{});
    row.prepare(*this);
    const std::string ready = Snapshot(store_);
    const uint16_t sw = Sw(row.make(*this));
    EXPECT_TRUE(sw == kOk || (sw & 0xFFF0) == 0x63C0) << std::hex << sw;
    EXPECT_NE(Snapshot(store_), ready);
}

INSTANTIATE_TEST_SUITE_P(EveryChange, PowerCutTest, ::testing::ValuesIn(kChanges),
                         [](const auto& row_info) { return TestName(row_info.param.command); });

class StoreTest : public CardTest {};

TEST_F(StoreTest, CommandsThatChangeNothingWriteNothing) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 16, "f"), kOk);
    const std::string before = FileBytes(store_);
    const char* reads[] = {
        "00 A4 03 00 00",
        "80 A5 00 00 00",
        "BF C8 00 00 0F",
        "80 FB 00 01 06",
        "00 84 00 00 08",
        "80 30 1F 01 02",
        "00 A4 04 00 06 66 00 00 00 00 00",
        "00 B0 00 00 10",
        "80 A6 01 00 02 EF 01 54",
        "80 E0 00 03 0E EF 01 00 00 00 10 00 00 00 00 00 00 00 00",  // refused: exists
        "00 D6 00 20 01 00",                                         // refused: outside
        "80 31 00 01 00",
    };
    const std::string log_before = FileBytes(store_.string() + "-wal");
    for (const char* r : reads)
        Tx(r);
    EXPECT_EQ(FileBytes(store_), before);
    EXPECT_EQ(FileBytes(store_.string() + "-wal"), log_before);
    EXPECT_FALSE(std::filesystem::exists(store_.string() + "-journal"));
}

// Whether any of the card's files (the store, its log and index) holds `bytes`.
bool InStoreFiles(const std::filesystem::path& store, ByteView bytes) {
    const std::string needle(bytes.begin(), bytes.end());
    for (const char* side : {"", "-wal", "-shm", "-journal"}) {
        if (FileBytes(store.string() + side).find(needle) != std::string::npos) return true;
    }
    return false;
}

// What the card keeps of a PIN: H[i] ^ H[i + 16] of its SHA-256.
Bytes PinVerifier(std::string_view pin) {
    const Bytes h = Sha256(ByteView(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()));
    Bytes v(16);
    for (size_t i = 0; i < 16; ++i)
        v[i] = h[i] ^ h[i + 16];
    return v;
}

// A replaced device key and a changed PIN's old verifier are in none of the store's files once
// the command has answered (free pages, the log), while their new values are.
TEST_F(StoreTest, ReplacedSecretsLeaveNoCopyInTheStoreFiles) {
    OpenApplicationForWrites();
    const Bytes old_key = Hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    const Bytes new_key = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
    ASSERT_EQ(Sw(Cat({Hex("80 D4 01 00 13 00 00 00"), old_key})), kOk);
    ASSERT_TRUE(InStoreFiles(store_, old_key));
    ASSERT_EQ(Sw(Cat({Hex("80 D4 01 00 13 00 00 00"), new_key})), kOk);
    EXPECT_FALSE(InStoreFiles(store_, old_key));
    EXPECT_TRUE(InStoreFiles(store_, new_key));

    ASSERT_TRUE(InStoreFiles(store_, PinVerifier("user12")));
    const Bytes c = Challenge(16);
    ASSERT_EQ(Sw(Cat({Hex("80 5E 00 01 20"), ChangeData("user12", "fresh34", c)})), kOk);
    EXPECT_FALSE(InStoreFiles(store_, PinVerifier("user12")));
    EXPECT_TRUE(InStoreFiles(store_, PinVerifier("fresh34")));
}

// The last program to close a card folds its log in: a closed card is its one file, which can
// be copied or restored alone.
TEST_F(StoreTest, AClosedCardIsItsOneFile) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 4, "f"), kOk);
    ASSERT_EQ(Sw("00 D6 00 00 04 01 02 03 04"), kOk);
    card_.reset();
    EXPECT_FALSE(std::filesystem::exists(store_.string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(store_.string() + "-shm"));
    const std::filesystem::path copy = store_.string() + ".copy";
    std::filesystem::copy_file(store_, copy);
    std::filesystem::rename(copy, store_);
    Reopen();
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(SelectName("f"), kOk);
    EXPECT_EQ(Tx("00 B0 00 00 04").data, Hex("01 02 03 04"));
}

struct SyncRow {
    const char* name;
    std::function<void(CardTest&)> prepare;
    const char* command;
    uint64_t log;   // syncs of the write-ahead log
    uint64_t file;  // syncs of the card's file
};

const char kDeviceKeyWrite[] =
    "80 D4 01 00 13 00 00 00 0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 F0";
const char kOtherDeviceKeyWrite[] =
    "80 D4 01 00 13 00 00 00 F0 E1 D2 C3 B4 A5 96 87 78 69 5A 4B 3C 2D 1E 0F";

void WriteAFileTwice(CardTest& t) {
    AppWithFile(t);
    ASSERT_EQ(t.Sw("00 D6 00 00 04 01 02 03 04"), kOk);
}
void ReplaceTheDeviceKey(CardTest& t) {
    AppWithFile(t);
    ASSERT_EQ(t.Sw(kDeviceKeyWrite), kOk);
    ASSERT_EQ(t.Sw(kOtherDeviceKeyWrite), kOk);  // its checkpoint emptied the log
    ASSERT_EQ(t.SelectName("f"), kOk);
}

// What one command costs in syncs. A commit syncs the log (twice when the log was emptied
// before it: its new header first); the commit that replaces a secret also syncs the card's file
// once its log is copied in, and no more: the log its commit synced is not synced again.
const SyncRow kSyncRows[] = {
    {"read-only command", WriteAFileTwice, "00 B0 00 00 04", 0, 0},
    {"file write", WriteAFileTwice, "00 D6 00 00 04 05 06 07 08", 1, 0},
    {"file write after an emptied log", ReplaceTheDeviceKey, "00 D6 00 00 04 05 06 07 08", 2, 0},
    {"replaced secret", ReplaceTheDeviceKey, kDeviceKeyWrite, 2, 1},
};

class SyncTest : public CardTest, public ::testing::WithParamInterface<SyncRow> {};

TEST_P(SyncTest, CommandCostsItsSyncs) {
    const SyncRow& row = GetParam();
    row.prepare(*this);
    const SyncCount before = SyncsSoFar();
    ASSERT_EQ(Sw(row.command), kOk);
    const SyncCount after = SyncsSoFar();
    EXPECT_EQ(after.log - before.log, row.log);
    EXPECT_EQ(after.file - before.file, row.file);
}

INSTANTIATE_TEST_SUITE_P(Commands, SyncTest, ::testing::ValuesIn(kSyncRows),
                         [](const auto& row_info) { return TestName(row_info.param.name); });

// The last connection to close folds the log into the file: one sync of the file, none of the
// log its commits synced already.
TEST_F(StoreTest, ClosingSyncsTheFileOnceAndNotTheLog) {
    AppWithFile(*this);
    const SyncCount before = SyncsSoFar();
    card_.reset();
    const SyncCount after = SyncsSoFar();
    EXPECT_EQ(after.log - before.log, 0u);
    EXPECT_EQ(after.file - before.file, 1u);
    EXPECT_FALSE(std::filesystem::exists(store_.string() + "-wal"));
}

// A card file made before the write-ahead log (a rollback journal recorded in it) opens, turns
// to the log, and keeps what it held; closed, it is its one file again.
TEST_F(StoreTest, CardWithARollbackJournalOpensAndTurnsToTheLog) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 4, "f"), kOk);
    ASSERT_EQ(Sw("00 D6 00 00 04 01 02 03 04"), kOk);
    card_.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(FileBytes(store_)[18], 1) << "not a rollback-journal file";
    ASSERT_FALSE(std::filesystem::exists(store_.string() + "-wal"));
    Reopen();
    EXPECT_EQ(FileBytes(store_)[18], 2) << "not turned to the log";
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(VerifyUser("user12"), kOk);
    ASSERT_EQ(SelectName("f"), kOk);
    EXPECT_EQ(Tx("00 B0 00 00 04").data, Hex("01 02 03 04"));
    ASSERT_EQ(Sw("00 D6 00 00 04 05 06 07 08"), kOk);
    card_.reset();
    EXPECT_FALSE(std::filesystem::exists(store_.string() + "-wal"));
    Reopen();
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(SelectName("f"), kOk);
    EXPECT_EQ(Tx("00 B0 00 00 04").data, Hex("05 06 07 08"));
}

TEST_F(StoreTest, KilledInsideATransactionTheCardStillOpens) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 64, "f"), kOk);
    const std::string before = Snapshot(store_);
    card_.reset();  // the child opens the card in its own right
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto opened = VirtualCard::Open(store_);
        if (!opened.card) _exit(2);
        card_ = std::move(opened.card);
        card_->PowerOn();
        SelectToken();
        Admit();
        SelectName("APP");
        VerifyUser("user12");
        HostAuth();
        // A write that dies just before its commit.
        card_->SetTestOptions(OnCommit([] { _exit(3); }));
        CreateBinary(0xEF02, 10, "g");
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    Reopen();
    EXPECT_EQ(Snapshot(store_), before);
    ASSERT_EQ(SelectName("f"), kOk);
    EXPECT_EQ(Tx("00 B0 00 00 40").data, Bytes(64, 0));
}

TEST_F(StoreTest, KilledAtAnyMomentTheCardComesBackWhole) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 200, "f"), kOk);
    card_.reset();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto opened = VirtualCard::Open(store_);
        if (!opened.card) _exit(2);
        card_ = std::move(opened.card);
        card_->PowerOn();
        SelectToken();
        Admit();
        SelectName("APP");
        VerifyUser("user12");
        SelectName("f");
        for (uint8_t i = 1;; ++i) {
            Bytes write = Cat({Hex("00 D6 00 00 C8"), Bytes(200, i)});
            card_->Transmit(write);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    Reopen();
    ASSERT_EQ(SelectName("f"), kOk);
    const Bytes content = Tx("00 B0 00 00 C8").data;
    ASSERT_EQ(content.size(), 200u);
    EXPECT_NE(content[0], 0) << "the child wrote nothing before it was killed";
    EXPECT_EQ(std::count(content.begin(), content.end(), content[0]), 200) << ToHex(content);
}

// The files in a directory, by name, without the log and index files of a card that is there
// (SQLite keeps them while the card is open).
std::vector<std::string> Entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const bool side = name.ends_with("-wal") || name.ends_with("-shm");
        if (side && std::filesystem::exists(dir / name.substr(0, name.size() - 4))) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(StoreTest, CreationRefusesAnExistingCardAndOpeningWhatIsNoCard) {
    const std::string before = Snapshot(store_);
    auto again = VirtualCard::Create(store_, values_);
    EXPECT_FALSE(again.card);
    EXPECT_NE(again.error.find("already exists"), std::string::npos) << again.error;
    EXPECT_EQ(Snapshot(store_), before);
    // Nothing of the refused card is left beside the real one.
    EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"card.db"});
    auto missing = VirtualCard::Open(dir_.path() / "none.db");
    EXPECT_FALSE(missing.card);
    EXPECT_FALSE(missing.busy);
    orv::test::TempDir other;
    const auto junk = other.Write("junk.db", "not a card");
    auto opened = VirtualCard::Open(junk);
    EXPECT_FALSE(opened.card);
    EXPECT_FALSE(opened.busy);
    EXPECT_EQ(std::filesystem::status(store_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StoreTest, ProgramsCreatingOneCardAtOnceMakeOneWholeCard) {
    constexpr int kPrograms = 4;
    const auto path = dir_.path() / "new.db";
    std::map<pid_t, int> children;
    for (int i = 0; i < kPrograms; ++i) {
        Personalisation values = values_;
        values.serial[5] = static_cast<uint8_t>(i);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto made = VirtualCard::Create(path, values);
            if (made.card) _exit(0);
            _exit(made.error.find("already exists") != std::string::npos ? 1 : 2);
        }
        children[child] = i;
    }
    int winner = -1;
    for (auto [child, i] : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(winner, -1) << "two programs made the card";
            winner = i;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1) << "program " << i << " failed otherwise";
        }
    }
    ASSERT_NE(winner, -1);
    auto opened = VirtualCard::Open(path);
    ASSERT_TRUE(opened.card) << opened.error;
    EXPECT_EQ(opened.card->Info().serial[5], winner);
    EXPECT_EQ(opened.card->Info().instances.size(), 3u);
    EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"card.db", "new.db"}));
}

TEST_F(StoreTest, PersonalisationRefusesValuesThatMakeNoCard) {
    struct Bad {
        const char* what;
        std::function<void(Personalisation&)> spoil;
    };
    const Bad bad[] = {
        {"short host key", [](Personalisation& p) { p.host_key = SecureBytes(7); }},
        {"short PIN-install key", [](Personalisation& p) { p.pin_install_key = SecureBytes(8); }},
        {"long issuer MAC key", [](Personalisation& p) { p.issuer_mac_key = SecureBytes(17); }},
        {"no initial device key", [](Personalisation& p) { p.initial_device_key = {}; }},
        {"short token device key", [](Personalisation& p) { p.token_device_key = SecureBytes(4); }},
        {"no reader CA", [](Personalisation& p) { p.reader_ca_public_key.clear(); }},
        {"reader CA off the curve", [](Personalisation& p) { p.reader_ca_public_key[5] ^= 1; }},
        {"capacity too large", [](Personalisation& p) { p.capacity = 65536; }},
        {"capacity below the card's own files", [](Personalisation& p) { p.capacity = 1000; }},
    };
    for (const Bad& b : bad) {
        Personalisation p = values_;
        b.spoil(p);
        const auto path = dir_.path() / "spoilt.db";
        auto made = VirtualCard::Create(path, p);
        EXPECT_FALSE(made.card) << b.what;
        EXPECT_FALSE(made.error.empty()) << b.what;
        EXPECT_FALSE(std::filesystem::exists(path)) << b.what;
        EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"card.db"}) << b.what;
    }
}

TEST_F(StoreTest, RemovedStoreIsACardTakenOut) {
    std::filesystem::remove(store_);
    EXPECT_FALSE(card_->StorePresent());
    EXPECT_EQ(card_->Transmit(Hex("80 FB 00 01 06")).link, Link::kCardGone);
    card_->PowerOn();
    EXPECT_EQ(card_->Transmit(Hex("80 FB 00 01 06")).link, Link::kCardGone);
}

// A command that never meets the store (a cipher) does not look at its file either; the next
// command that uses the store finds it gone, and the card stays out from then on.
TEST_F(StoreTest, RemovedStoreIsNoticedByTheNextCommandThatUsesIt) {
    OpenApplicationForWrites();
    const Bytes ecb = Cat({Hex("80 F3 00 02 20"), Bytes(16, 1), Bytes(16, 2), Hex("10")});
    ASSERT_EQ(Sw(ecb), kOk);
    std::filesystem::remove(store_);
    EXPECT_EQ(card_->Transmit(ecb).link, Link::kOk);
    EXPECT_EQ(card_->Transmit(Hex("80 FB 00 01 06")).link, Link::kCardGone);
    EXPECT_EQ(card_->Transmit(ecb).link, Link::kCardGone);
}

// Another card file put in the store's place (a copy renamed over it) is not the card the
// session runs on: the next command finds the card taken out, and it stays out.
TEST_F(StoreTest, ReplacedStoreIsACardTakenOut) {
    ASSERT_EQ(card_->Transmit(Hex("80 FB 00 01 06")).link, Link::kOk);
    const std::filesystem::path copy = store_.string() + ".copy";
    std::filesystem::copy_file(store_, copy);
    std::filesystem::rename(copy, store_);
    EXPECT_FALSE(card_->StorePresent());
    EXPECT_EQ(card_->Transmit(Hex("80 FB 00 01 06")).link, Link::kCardGone);
    EXPECT_TRUE(card_->PowerOn().empty());
    EXPECT_EQ(card_->Transmit(Hex("80 FB 00 01 06")).link, Link::kCardGone);
}

TEST_F(StoreTest, ReopenedCardKeepsEverythingAndDeletesWhole) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 100, "f"), kOk);
    ASSERT_EQ(Sw("00 D6 00 00 03 0A 0B 0C"), kOk);
    const uint32_t free_with_app = card_->Info().free_space;
    Reopen();
    ASSERT_EQ(SelectName("f"), kOk);
    EXPECT_EQ(Tx("00 B0 00 00 03").data, Hex("0A 0B 0C"));
    ASSERT_EQ(SelectName("APP"), kOk);
    EXPECT_EQ(VerifyUser("user12"), kOk);
    SelectToken();
    DeviceAuth();
    ASSERT_EQ(Sw("80 E4 01 00 06 41 50 50 00 00 00"), kOk);
    EXPECT_EQ(card_->Info().free_space, free_with_app + 32 + 116);
    Reopen();
    EXPECT_EQ(SelectName("f"), 0x6A82);
    EXPECT_EQ(card_->Info().free_space, free_with_app + 32 + 116);
}

TEST_F(StoreTest, InfoListsInstancesAndApplications) {
    ASSERT_EQ(CreateApplication("first"), kOk);
    ASSERT_EQ(CreateApplication("second"), kOk);
    const CardInfo info = card_->Info();
    EXPECT_EQ(info.capacity, kDefaultCapacity);
    ASSERT_EQ(info.instances.size(), 3u);
    EXPECT_EQ(info.instances[0].kind, InstanceKind::kIssuerDomain);
    EXPECT_EQ(info.instances[1].aid, Bytes(kManagementAid.begin(), kManagementAid.end()));
    EXPECT_EQ(info.instances[2].applications, (std::vector<std::string>{"first", "second"}));
    // The management application holds its configuration file EF02.
    ASSERT_EQ(Sw("00 A4 04 00 06 A0 00 00 00 30 00"), kOk);
    ASSERT_EQ(Sw("00 A4 02 00 02 EF 02"), kOk);
    EXPECT_EQ(Sw("00 D6 07 FE 02 00 01"), kOk);
    EXPECT_EQ(Sw("00 D6 07 FF 02 00 01"), 0x6B00);  // 2048 bytes
}

// Two sessions of one card: the fixture's card and a second one opened on the same store, as a
// second connection or another program would. The fixture's helpers act on the card in card_,
// so the second session runs its steps through OnOther.
class SharedCardTest : public CardTest {
  public:
    void OpenOther() {
        auto opened = VirtualCard::Open(store_);
        ASSERT_TRUE(opened.card) << opened.error;
        other_ = std::move(opened.card);
        other_->PowerOn();
    }
    void OnOther(const std::function<void()>& steps) {
        std::swap(card_, other_);
        steps();
        std::swap(card_, other_);
    }

    std::unique_ptr<VirtualCard> other_;
};

TEST_F(SharedCardTest, EachSessionHasItsOwnStateAndSeesTheOthersWrites) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 16, "f"), kOk);
    ASSERT_NO_FATAL_FAILURE(OpenOther());
    OnOther([&] {
        // Neither admission nor the PIN of the first session reaches this one.
        EXPECT_EQ(Sw("BF C8 00 00 0F"), 0x6982);
        SelectToken();
        Admit();
        ASSERT_EQ(SelectName("f"), kOk);
        EXPECT_EQ(Sw("00 D6 00 00 02 01 02"), 0x6982);
    });
    // The first session's file stays current and its rights stay.
    ASSERT_EQ(Sw("00 D6 00 00 02 0A 0B"), kOk);
    OnOther([&] {
        EXPECT_EQ(Tx("00 B0 00 00 02").data, Hex("0A 0B"));
        ASSERT_EQ(SelectName("APP"), kOk);
        ASSERT_EQ(VerifyUser("user12"), kOk);
        ASSERT_EQ(SelectName("f"), kOk);
        ASSERT_EQ(Sw("00 D6 00 00 02 0C 0D"), kOk);
    });
    EXPECT_EQ(Tx("00 B0 00 00 02").data, Hex("0C 0D"));
    // Clearing one session's security state leaves the other's.
    ASSERT_EQ(Sw("80 31 00 01 00"), kOk);
    EXPECT_EQ(Sw("00 D6 00 00 02 0E 0F"), 0x6982);
    OnOther([&] { EXPECT_EQ(Sw("00 D6 00 00 02 0E 0F"), kOk); });
    // A retry counter lives in the store: a wrong PIN in one session counts in the other.
    ASSERT_EQ(SelectName("APP"), kOk);
    EXPECT_EQ(VerifyUser("wrong1"), 0x63C2);
    OnOther([&] {
        ASSERT_EQ(SelectName("APP"), kOk);
        EXPECT_EQ(VerifyUser("wrong1"), 0x63C1);
    });
}

// Two sessions pick the same new number (or name) from a listing, as the token library does,
// then both create: the second is refused with 6A 89 and changes nothing.
struct RaceRow {
    const char* what;
    uint16_t second_fid;
    const char* second_name;
};

void PrintTo(const RaceRow& row, std::ostream* os) {
    *os << row.what;
}

class CreationRaceTest : public SharedCardTest, public ::testing::WithParamInterface<RaceRow> {};

TEST_P(CreationRaceTest, SecondCreatorIsRefusedAndNothingIsMixedUp) {
    OpenApplicationForWrites();
    ASSERT_NO_FATAL_FAILURE(OpenOther());
    OnOther([&] {
        SelectToken();
        Admit();
        ASSERT_EQ(SelectName("APP"), kOk);
        ASSERT_EQ(VerifyUser("user12"), kOk);
        HostAuth();
        EXPECT_EQ(Sw("80 A5 00 00 00"), 0x6A82);  // no file yet in either listing
    });
    EXPECT_EQ(Sw("80 A5 00 00 00"), 0x6A82);
    ASSERT_EQ(CreateBinary(0xEF01, 8, "first"), kOk);
    ASSERT_EQ(Sw("00 D6 00 00 08 01 01 01 01 01 01 01 01"), kOk);
    const std::string before = Snapshot(store_);
    OnOther(
        [&] { EXPECT_EQ(CreateBinary(GetParam().second_fid, 8, GetParam().second_name), 0x6A89); });
    EXPECT_EQ(Snapshot(store_), before);
    EXPECT_EQ(Tx("80 A5 00 00 00").data, Hex("03 EF 01 00 00 00 00 00"));
    ASSERT_EQ(SelectName("first"), kOk);
    EXPECT_EQ(Tx("00 B0 00 00 08").data, Bytes(8, 0x01));
}

INSTANTIATE_TEST_SUITE_P(Races, CreationRaceTest,
                         ::testing::Values(RaceRow{"same number", 0xEF01, "second"},
                                           RaceRow{"same name", 0xEF02, "first"},
                                           RaceRow{"same number and name", 0xEF01, "first"}),
                         [](const auto& row_info) { return TestName(row_info.param.what); });

TEST_F(SharedCardTest, CommandsAndOpeningWaitForAnotherProgramsTransaction) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 4, "f"), kOk);
    {
        HeldStore held(store_, std::chrono::milliseconds(300));
        // Without waiting, SQLite refuses the write lock at once.
        EXPECT_EQ(Sw("00 D6 00 00 04 01 02 03 04"), kOk);
    }
    {
        HeldStore held(store_, std::chrono::milliseconds(300));
        ASSERT_NO_FATAL_FAILURE(OpenOther());
    }
    OnOther([&] {
        SelectToken();
        Admit();
        ASSERT_EQ(SelectName("f"), kOk);
        EXPECT_EQ(Tx("00 B0 00 00 04").data, Hex("01 02 03 04"));
    });
}

// A program that holds the write lock (its transaction open, not committing yet) keeps the
// writers waiting but not the commands that only read: selections, the card's data and the
// key operations are served meanwhile, and nothing of theirs reaches the store.
TEST_F(SharedCardTest, CommandsThatOnlyReadGoOnWhileAnotherProgramWrites) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 4, "f"), kOk);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store_.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const char* read : {"00 A4 00 00 02 EF 01", "80 FB 00 01 06", "BF C8 00 00 0F"}) {
        const TransmitResult r = card_->Transmit(Hex(read));
        EXPECT_EQ(r.link, Link::kOk) << read;
        EXPECT_EQ(r.response.sw, kOk) << read;
    }
    EXPECT_EQ(SelectName("f"), kOk);
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    EXPECT_EQ(Sw("00 D6 00 00 04 01 02 03 04"), kOk);
    EXPECT_EQ(Tx("00 B0 00 00 04").data, Hex("01 02 03 04"));
}

// Ciphers under the command's own key, the session's digest and challenges never meet the
// store: they are served while another program holds it locked outright (where even a read
// would wait), their answers are right, and the store is as it was.
TEST_F(SharedCardTest, CommandsThatNeverMeetTheStoreGoOnWhileAnotherProgramHoldsIt) {
    OpenApplicationForWrites();
    // GB/T 32907-2016, example 1: the key encrypts itself; CBC from a zero IV gives the same
    // first block. GB/T 32905-2016, example 1: SM3 of "abc".
    const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
    const std::string sm4_of_key = "681EDF34D206965E86B3E94F536E4246";
    struct Row {
        const char* what;
        Bytes apdu;
        uint16_t sw;
        std::string data;  // expected data; "*" for any 8 bytes
    };
    const Row rows[] = {
        {"ecb", Cat({Hex("80 F3 00 02 20"), key, key, Hex("10")}), kOk, sm4_of_key},
        {"cbc", Cat({Hex("80 F1 00 82 30"), key, Bytes(16, 0), key, Hex("10")}), kOk, sm4_of_key},
        {"hash init", Hex("80 48 00 00 00"), kOk, ""},
        {"hash update", Hex("80 48 00 01 03 61 62 63"), kOk, ""},
        {"hash final", Hex("80 48 00 02 00"), kOk,
         "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
        {"challenge", Hex("00 84 00 00 08"), kOk, "*"},
        {"cipher without input", Cat({Hex("80 F3 00 02 10"), key, Hex("00")}), 0x6700, ""},
    };
    const std::string before = Snapshot(store_);
    HeldStore held(store_);
    ASSERT_TRUE(held.held());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const TransmitResult r = card_->Transmit(row.apdu);
        ASSERT_EQ(r.link, Link::kOk);
        EXPECT_EQ(r.response.sw, row.sw);
        if (row.data == "*") {
            EXPECT_EQ(r.response.data.size(), 8u);
        } else {
            EXPECT_EQ(ToHex(r.response.data), row.data);
        }
    }
    held.Release();
    EXPECT_EQ(Snapshot(store_), before);
    // The session kept its rights through them: a write still goes through.
    ASSERT_EQ(CreateBinary(0xEF01, 4, "f"), kOk);
    EXPECT_EQ(Sw("00 D6 00 00 04 01 02 03 04"), kOk);
}

TEST_F(SharedCardTest, CardHeldPastTheWaitIsBusyAndTheSessionStays) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 4, "f"), kOk);
    const std::string before = Snapshot(store_);
    HeldStore held(store_);
    ASSERT_TRUE(held.held());
    const TransmitResult write = card_->Transmit(Hex("00 D6 00 00 04 01 02 03 04"));
    EXPECT_EQ(write.link, Link::kBusy);
    // Opening only reads, which the write-ahead log lets go on beside a writer.
    auto opened = VirtualCard::Open(store_);
    EXPECT_TRUE(opened.card) << opened.error;
    held.Release();
    // The write was not made; the file is still current and the PIN still verified.
    EXPECT_EQ(Snapshot(store_), before);
    EXPECT_TRUE(card_->Powered());
    EXPECT_EQ(Tx("00 B0 00 00 04").data, Bytes(4, 0));
    EXPECT_EQ(Sw("00 D6 00 00 04 01 02 03 04"), kOk);
    EXPECT_EQ(Tx("00 B0 00 00 04").data, Hex("01 02 03 04"));
}

// Programs that each create files the way the token library does (the next number from a
// listing, again on 6A 89), fill them and read them back, all on one card at once: none is ever
// refused for want of the store, and every byte is where its writer put it.
TEST_F(StoreTest, ConcurrentProgramsKeepEveryByte) {
    constexpr int kPrograms = 4;
    constexpr int kFiles = 5;
    constexpr uint16_t kSize = 200;
    ASSERT_EQ(CreateApplication("APP"), kOk);
    card_.reset();
    auto mark = [](int program, int file, int round) {
        return static_cast<uint8_t>(program * 50 + file * 8 + round + 1);
    };
    auto name = [](int program, int file) {
        return "p" + std::to_string(program) + "f" + std::to_string(file);
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kPrograms; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto opened = VirtualCard::Open(store_);
            if (!opened.card) _exit(2);
            card_ = std::move(opened.card);
            card_->PowerOn();
            SelectToken();
            Admit();
            if (SelectName("APP") != kOk || VerifyUser("user12") != kOk) _exit(3);
            HostAuth();
            for (int f = 0; f < kFiles; ++f) {
                uint16_t sw = 0;
                do {
                    if (SelectName("APP") != kOk) _exit(4);
                    const Response list = Tx("80 A5 00 00 00");
                    uint8_t n = 1;
                    for (size_t i = 0; list.sw == kOk && i + 3 < list.data.size(); i += 4)
                        if (list.data[i] == 3) n = std::max<uint8_t>(n, list.data[i + 2] + 1);
                    sw = CreateBinary(static_cast<uint16_t>(0xEF00 | n), kSize, name(p, f));
                } while (sw == 0x6A89);
                if (sw != kOk) _exit(5);
                for (int round = 0; round < 3; ++round) {
                    if (SelectName(name(p, f)) != kOk) _exit(6);
                    const Bytes data(kSize, mark(p, f, round));
                    if (Sw(Cat({Hex("00 D6 00 00 C8"), data})) != kOk) _exit(7);
                    if (Tx("00 B0 00 00 C8").data != data) _exit(8);
                }
            }
            // Any helper's failed check (a busy answer among them) counts too.
            _exit(::testing::Test::HasFailure() ? 9 : 0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    Reopen();
    ASSERT_EQ(SelectName("APP"), kOk);
    EXPECT_EQ(Tx("80 A5 00 00 00").data.size(), 4u * (kPrograms * kFiles + 1));
    for (int p = 0; p < kPrograms; ++p) {
        for (int f = 0; f < kFiles; ++f) {
            ASSERT_EQ(SelectName(name(p, f)), kOk) << name(p, f);
            EXPECT_EQ(Tx("00 B0 00 00 C8").data, Bytes(kSize, mark(p, f, 2))) << name(p, f);
        }
    }
}

}  // namespace
}  // namespace orv::vcard::test
