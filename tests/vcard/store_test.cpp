// The store: every command that changes it is all-or-nothing (a power cut before its commit
// leaves the card as it was and the next session works), a killed process leaves a card that
// opens, commands that change nothing write nothing, and one card is open in one place only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "vcard/card_fixture.h"

namespace orv::vcard::test {
namespace {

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
    for (const char* r : reads)
        Tx(r);
    EXPECT_EQ(FileBytes(store_), before);
    EXPECT_FALSE(std::filesystem::exists(store_.string() + "-journal"));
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

TEST_F(StoreTest, OneCardIsOpenInOnePlaceOnly) {
    auto second = VirtualCard::Open(store_);
    EXPECT_FALSE(second.card);
    EXPECT_NE(second.error.find("in use"), std::string::npos) << second.error;
    auto again = VirtualCard::Create(store_, values_);
    EXPECT_FALSE(again.card);
    auto missing = VirtualCard::Open(dir_.path() / "none.db");
    EXPECT_FALSE(missing.card);
    orv::test::TempDir other;
    const auto junk = other.Write("junk.db", "not a card");
    EXPECT_FALSE(VirtualCard::Open(junk).card);
    EXPECT_EQ(std::filesystem::status(store_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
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
    }
}

TEST_F(StoreTest, RemovedStoreIsACardTakenOut) {
    std::filesystem::remove(store_);
    EXPECT_FALSE(card_->StorePresent());
    EXPECT_EQ(card_->Transmit(Hex("80 FB 00 01 06")).link, Link::kCardGone);
    card_->PowerOn();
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

}  // namespace
}  // namespace orv::vcard::test
