// The file tree of an instance: formatting, numbering and listing, selection by identifier and by
// name, parent selection at the token directory, creation and deletion rules, file information,
// bounds of reads and writes, capacity, and hostile fields.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vcard/card_fixture.h"

namespace orv::vcard::test {
namespace {

class FileSystemTest : public CardTest {
  protected:
    // Listing entries as (kind, FID).
    std::vector<std::pair<uint8_t, uint16_t>> List() {
        Response r = Tx("80 A5 00 00 00");
        std::vector<std::pair<uint8_t, uint16_t>> out;
        if (r.sw != kOk) return out;
        for (size_t i = 0; i + 3 < r.data.size() && r.data[i] != 0; i += 4)
            out.emplace_back(r.data[i], static_cast<uint16_t>(r.data[i + 1] << 8 | r.data[i + 2]));
        return out;
    }
    uint16_t CreateContainer(std::string_view name, uint8_t n) {
        const Bytes nd = NameData(name);
        return Sw(Cat({Hex("80 E0 00 02"), Bytes{static_cast<uint8_t>(6 + nd.size()), 0xAF, n},
                       Hex("00 08 00 00"), nd}));
    }
    uint32_t FreeSpace() {
        Response r = Tx("BF C8 00 00 0F");
        return r.data.size() == 15 ? r.data[13] * 256u + r.data[14] : 0;
    }
};

TEST_F(FileSystemTest, FormattingByCommandsLeavesWhatPersonalisationLeaves) {
    const uint32_t formatted_free = card_->Info().free_space;
    Make({.formatted = false});
    EXPECT_EQ(Sw("00 A4 00 00 02 3F 00"), 0x6A82);
    Format();
    EXPECT_EQ(card_->Info().free_space, formatted_free);
    SelectToken();  // DDF1 is current now that it exists
    EXPECT_EQ(List(), (std::vector<std::pair<uint8_t, uint16_t>>{{3, 0xEF01}}));
    ASSERT_EQ(Sw("00 A4 02 00 02 EF 01"), kOk);
    Response label = Tx("00 B0 00 00 06");
    EXPECT_EQ(label.data, Hex("00 40 56 41 52 4E"));
    ASSERT_EQ(Sw("00 A4 00 00 02 3F 00"), kOk);
    EXPECT_EQ(List(), (std::vector<std::pair<uint8_t, uint16_t>>{{4, 0xDDF1}, {4, 0xDDF2}}));
}

TEST_F(FileSystemTest, ListingFollowsCreationOrderAndSkipsKeyFiles) {
    EXPECT_EQ(List(), (std::vector<std::pair<uint8_t, uint16_t>>{{3, 0xEF01}}));
    ASSERT_EQ(CreateApplication("A1"), kOk);
    ASSERT_EQ(CreateApplication("A2"), kOk);
    ASSERT_EQ(CreateApplication("A3"), kOk);
    DeviceAuth();
    ASSERT_EQ(Sw(Cat({Hex("80 E4 01 00 06"), NameData("A2")})), kOk);
    ASSERT_EQ(CreateApplication("A4"), kOk);  // numbered one above the highest: DF04
    EXPECT_EQ(List(), (std::vector<std::pair<uint8_t, uint16_t>>{
                          {3, 0xEF01}, {1, 0xDF01}, {1, 0xDF03}, {1, 0xDF04}}));
    ASSERT_EQ(SelectName("A1"), kOk);
    EXPECT_EQ(Sw("80 A5 00 00 00"), 0x6A82);  // an empty application
    ASSERT_EQ(VerifyUser("user12"), kOk);
    HostAuth();
    ASSERT_EQ(CreateContainer("c1", 1), kOk);
    ASSERT_EQ(Sw("80 E0 00 18 0D 00 0C 01 00 00 00 00 00 00 00 00 00 00"), kOk);
    ASSERT_EQ(Sw("00 A4 03 00 00"), kOk);
    ASSERT_EQ(CreateBinary(0xEF01, 10, "f1"), kOk);
    ASSERT_EQ(SelectName("A1"), kOk);
    EXPECT_EQ(List(), (std::vector<std::pair<uint8_t, uint16_t>>{{2, 0xAF01}, {3, 0xEF01}}));
    ASSERT_EQ(SelectName("c1"), kOk);
    EXPECT_EQ(Sw("80 A5 00 00 00"), 0x6A82);  // only a key file inside
}

TEST_F(FileSystemTest, NameSearchReachesFromAnyDepth) {
    for (const char* app : {"A1", "A2"}) {
        ASSERT_EQ(CreateApplication(app), kOk);
        ASSERT_EQ(SelectName(app), kOk);
        ASSERT_EQ(VerifyUser("user12"), kOk);
        HostAuth();
        ASSERT_EQ(CreateContainer("default", 1), kOk);
        ASSERT_EQ(Sw("00 A4 03 00 00"), kOk);
        ASSERT_EQ(CreateBinary(0xEF01, 4, std::string("file-") + app), kOk);
        SelectToken();
    }
    auto current_app = [&] {
        // The application that holds the current directory is the one whose file is a child.
        if (Sw(Cat({Hex("80 A6 03 00 07"), Bytes{'f', 'i', 'l', 'e', '-', 'A', '1'}, Hex("54")})) ==
            kOk)
            return std::string("A1");
        if (Sw(Cat({Hex("80 A6 03 00 07"), Bytes{'f', 'i', 'l', 'e', '-', 'A', '2'}, Hex("54")})) ==
            kOk)
            return std::string("A2");
        return std::string("?");
    };
    // From the token directory a container is found in the first application that holds one.
    ASSERT_EQ(SelectName("default"), kOk);
    ASSERT_EQ(Sw("00 A4 03 00 00"), kOk);
    EXPECT_EQ(current_app(), "A1");
    // From inside A2 its own container is found first.
    ASSERT_EQ(SelectName("A2"), kOk);
    ASSERT_EQ(SelectName("default"), kOk);
    ASSERT_EQ(Sw("00 A4 03 00 00"), kOk);
    EXPECT_EQ(current_app(), "A2");
    // From A2's container the other application is found among an ancestor's children, and a
    // file in A2 among the container's parent's children...
    ASSERT_EQ(SelectName("default"), kOk);
    EXPECT_EQ(SelectName("A1"), kOk);
    ASSERT_EQ(SelectName("default"), kOk);
    EXPECT_EQ(SelectName("file-A1"), kOk);
    // ...but a file deep inside another application is not an ancestor's child.
    ASSERT_EQ(SelectName("A2"), kOk);
    ASSERT_EQ(SelectName("default"), kOk);
    EXPECT_EQ(SelectName("file-A1"), 0x6A82);
    EXPECT_EQ(SelectName("nothing"), 0x6A82);
}

TEST_F(FileSystemTest, NameSearchGoesNoHigherThanTheTokenDirectory) {
    ASSERT_EQ(CreateApplication("APP"), kOk);
    // A named file in the MF, above DDF1 where the AID selection left the token.
    HostAuth();
    ASSERT_EQ(Sw("00 A4 00 00 02 3F 00"), kOk);
    ASSERT_EQ(CreateBinary(0xEF05, 4, "outer"), kOk);
    SelectToken();
    EXPECT_EQ(SelectName("outer"), 0x6A82);
    ASSERT_EQ(SelectName("APP"), kOk);
    EXPECT_EQ(SelectName("outer"), 0x6A82);
    // From the MF itself the file is a child.
    ASSERT_EQ(Sw("00 A4 00 00 02 3F 00"), kOk);
    EXPECT_EQ(SelectName("outer"), kOk);
}

TEST_F(FileSystemTest, ParentSelectionStopsAtTheTokenDirectory) {
    ASSERT_EQ(CreateApplication("APP"), kOk);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Sw("00 A4 03 00 00"), kOk);
    EXPECT_EQ(List(), (std::vector<std::pair<uint8_t, uint16_t>>{{3, 0xEF01}, {1, 0xDF01}}));
    // From an application the parent is the token directory, where the label lives.
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(Sw("00 A4 03 00 00"), kOk);
    EXPECT_EQ(Sw("00 A4 02 00 02 EF 01"), kOk);
    EXPECT_EQ(Sw("00 A4 03 00 02 EF 01"), 0x6700);
}

TEST_F(FileSystemTest, SelectionByIdentifier) {
    ASSERT_EQ(CreateApplication("APP"), kOk);
    ASSERT_EQ(SelectName("APP"), kOk);
    // P1 00 looks among the children, then among the parent's: EF01 (the label) from APP.
    EXPECT_EQ(Sw("00 A4 00 00 02 EF 01"), kOk);
    ASSERT_EQ(SelectName("APP"), kOk);
    // P1 02 looks only among the children, and only for files.
    EXPECT_EQ(Sw("00 A4 02 00 02 EF 01"), 0x6A82);
    SelectToken();
    EXPECT_EQ(Sw("00 A4 02 00 02 DF 01"), 0x6A82);
    EXPECT_EQ(Sw("00 A4 00 00 02 DF 01"), kOk);
    // 3F00 is the MF from anywhere.
    EXPECT_EQ(Sw("00 A4 00 00 02 3F 00"), kOk);
    EXPECT_EQ(List(), (std::vector<std::pair<uint8_t, uint16_t>>{{4, 0xDDF1}, {4, 0xDDF2}}));
    EXPECT_EQ(Sw("00 A4 00 00 01 3F"), 0x6700);
    EXPECT_EQ(Sw("00 A4 05 00 02 3F 00"), 0x6A86);
}

TEST_F(FileSystemTest, CreationRules) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 8, "data"), kOk);
    // The new file is current: an update goes straight into it.
    ASSERT_EQ(Sw("00 D6 00 00 03 01 02 03"), kOk);
    EXPECT_EQ(CreateBinary(0xEF01, 8, "other"), 0x6A89);  // FID in use
    EXPECT_EQ(CreateBinary(0xEF02, 8, "data"), 0x6A89);   // name in use
    ASSERT_EQ(SelectName("data"), kOk);
    EXPECT_EQ(Tx("00 B0 00 00 04").data, Hex("01 02 03 00"));
    // Another application may hold the same names.
    SelectToken();
    ASSERT_EQ(CreateApplication("APP2"), kOk);
    ASSERT_EQ(SelectName("APP2"), kOk);
    ASSERT_EQ(VerifyUser("user12"), kOk);
    HostAuth();
    EXPECT_EQ(CreateBinary(0xEF01, 8, "data"), kOk);
}

TEST_F(FileSystemTest, NewMfErasesTheTreeAndDeletionTakesContents) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateContainer("box", 1), kOk);
    ASSERT_EQ(CreateBinary(0xEF02, 500), kOk);
    const uint32_t full = FreeSpace();
    SelectToken();
    DeviceAuth();
    const uint32_t before_app = full + 32 + 32 + 16 + 500;
    ASSERT_EQ(Sw(Cat({Hex("80 E4 01 00 06"), NameData("APP")})), kOk);
    EXPECT_EQ(FreeSpace(), before_app);
    EXPECT_EQ(SelectName("box"), 0x6A82);
    ASSERT_EQ(CreateApplication("APP"), kOk);
    HostAuth();
    ASSERT_EQ(Sw("80 E0 00 00 09 3F 00 30 00 00 08 00 00 00"), kOk);
    EXPECT_EQ(Sw("80 A5 00 00 00"), 0x6A82);  // MF alone
    EXPECT_EQ(SelectName("APP"), 0x6A82);
    SelectToken();  // no DDF1 any more: the instance's top is current
    EXPECT_EQ(List(), (std::vector<std::pair<uint8_t, uint16_t>>{{4, 0x3F00}}));
}

TEST_F(FileSystemTest, FileInformationInItsThreeForms) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateContainer("keys", 1), kOk);
    ASSERT_EQ(Sw("80 E0 00 10 0D 00 1A 01 00 00 00 00 00 00 00 00 00 00"), kOk);
    ASSERT_EQ(Sw("80 E0 00 19 0A 00 0B 01 01 00 00 01 00 00 00"), kOk);
    Response key = Tx("80 A6 01 00 02 00 1A 50");
    ASSERT_EQ(key.sw, kOk);
    ASSERT_EQ(key.data.size(), 80u);
    EXPECT_EQ(Bytes(key.data.begin(), key.data.begin() + 4), Hex("00 1A 10 01"));
    Response sm2 = Tx("80 A6 01 00 02 00 0B 50");
    EXPECT_EQ(Bytes(sm2.data.begin(), sm2.data.begin() + 4), Hex("00 0B 19 00"));
    ASSERT_EQ(Sw("00 A4 03 00 00"), kOk);
    ASSERT_EQ(CreateBinary(0xEF01, 0x00A4, "abcd"), kOk);
    Response file = Tx(Cat({Hex("80 A6 03 00 06"), NameData("abcd"), Hex("54")}));
    ASSERT_EQ(file.data.size(), 84u);
    EXPECT_EQ(file.data[0], 3);
    EXPECT_EQ(file.data[1] * 256 + file.data[2], 0xEF01);
    EXPECT_EQ(file.data[5] * 256 + file.data[6], 0xA4);
    EXPECT_EQ(file.data[19], 4);
    EXPECT_EQ(Bytes(file.data.begin() + 20, file.data.begin() + 25), Hex("61 62 63 64 00"));
    Response dir = Tx("80 A6 01 00 02 AF 01 48");
    ASSERT_EQ(dir.data.size(), 72u);
    EXPECT_EQ(Bytes(dir.data.begin() + 7, dir.data.begin() + 12), Hex("6B 65 79 73 00"));
    EXPECT_EQ(dir.data[71], 4);
    EXPECT_EQ(Bytes(dir.data.begin(), dir.data.begin() + 7), Bytes(7, 0));
    EXPECT_EQ(Sw("80 A6 01 00 02 AF 09 48"), 0x6A82);
}

TEST_F(FileSystemTest, FileInformationOfANameTooLongInADamagedStoreIsAStoreFailure) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateContainer("keys", 1), kOk);
    ASSERT_EQ(Sw("00 A4 03 00 00"), kOk);
    ASSERT_EQ(Sw("80 A6 01 00 02 AF 01 48"), kOk);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE node SET name = zeroblob(100) WHERE fid = 44801", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    EXPECT_EQ(card_->Transmit(Hex("80 A6 01 00 02 AF 01 48")).link, Link::kCardGone);
}

TEST_F(FileSystemTest, ReadsAndWritesStayInsideTheFile) {
    OpenApplicationForWrites();
    ASSERT_EQ(CreateBinary(0xEF01, 300, "big"), kOk);
    Bytes chunk = Cat({Hex("00 D6 01 1C 10"), Bytes(16, 0xAB)});  // offset 284, the last 16
    EXPECT_EQ(Sw(chunk), kOk);
    EXPECT_EQ(Tx("00 B0 01 1C 10").data, Bytes(16, 0xAB));
    EXPECT_EQ(Sw("00 B0 01 1C 11"), 0x6B00);  // one past the end
    EXPECT_EQ(Sw("00 B0 01 2C 01"), 0x6B00);  // offset beyond the file
    EXPECT_EQ(Sw("00 D6 01 2C 01 FF"), 0x6B00);
    EXPECT_EQ(Sw("00 B0 FF FF 01"), 0x6B00);
    EXPECT_EQ(Tx("00 B0 00 00 00").data.size(), 256u);  // Le 00 reads 256 bytes
    ASSERT_EQ(Sw("00 A4 03 00 00"), kOk);
    EXPECT_EQ(Sw("00 B0 00 00 01"), 0x6986);  // no current file
}

TEST_F(FileSystemTest, CapacityBoundsFileSpace) {
    Make({.formatted = true, .capacity = 4000});
    OpenApplicationForWrites();
    const uint32_t free_space = FreeSpace();
    EXPECT_EQ(card_->Info().free_space, free_space);
    EXPECT_EQ(CreateBinary(0xEF01, static_cast<uint16_t>(free_space - 16 + 1)), 0x6A84);
    ASSERT_EQ(CreateBinary(0xEF01, 1000), kOk);
    EXPECT_EQ(FreeSpace(), free_space - 1016);
    ASSERT_EQ(CreateBinary(0xEF02, static_cast<uint16_t>(free_space - 1016 - 16)), kOk);
    EXPECT_EQ(FreeSpace(), 0u);
    ASSERT_EQ(SelectName("APP"), kOk);
    EXPECT_EQ(Sw("80 E4 00 00 02 EF 01"), kOk);
    EXPECT_EQ(FreeSpace(), 1016u);
}

TEST_F(FileSystemTest, HostileFieldsAreRefused) {
    OpenApplicationForWrites();
    Bytes long_name = Cat({Hex("80 E0 00 03 4F EF 01 00 00 00 10"), Bytes(8, 0), Bytes(65, 'n')});
    EXPECT_EQ(Sw(long_name), 0x6A80);  // a name above 64 bytes
    Bytes max_name = Cat({Hex("80 E0 00 03 4E EF 01 00 00 00 10"), Bytes(8, 0), Bytes(64, 'n')});
    EXPECT_EQ(Sw(max_name), kOk);
    EXPECT_EQ(Sw(Cat({Hex("00 A4 04 00 41"), Bytes(65, 'n')})), 0x6A80);
    EXPECT_EQ(Sw(Cat({Hex("80 E4 01 00 41"), Bytes(65, 'n')})), 0x6A80);
    EXPECT_EQ(Sw("80 E0 00 03 05 EF 03 00 00 00"), 0x6700);  // data too short for the kind
    EXPECT_EQ(Sw("80 E0 00 10 0C 00 1A 01 00 00 00 00 00 00 00 00 00"), 0x6700);
    EXPECT_EQ(Sw("80 E0 00 07 02 EF 03"), 0x6A86);  // no such kind
    EXPECT_EQ(Sw("80 E0 01 03 0E EF 03 00 00 00 10 00 00 00 00 00 00 00 00"), 0x6A86);
    EXPECT_EQ(Sw("80 E0 00 03 0E 3F 00 00 00 00 10 00 00 00 00 00 00 00 00"), 0x6A80);
    EXPECT_EQ(Sw("80 D4 01 00 12 00 00 00" + std::string(30, '1')), 0x6700);
    EXPECT_EQ(Sw("80 E4 00 00 01 EF"), 0x6700);
    EXPECT_EQ(Sw("80 A5 01 00 00"), 0x6A86);
    EXPECT_EQ(Sw("00 84 00 00 04"), 0x6700);
}

}  // namespace
}  // namespace orv::vcard::test
