// Which node a selection by name finds when a name is in more than one directory: the search is
// breadth-first from the current directory (depth first, then the creation order of each
// ancestor), then the direct children of the directories above it; a damaged tree ends it too.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vcard/card_fixture.h"

namespace orv::vcard::test {
namespace {

struct SearchCase {
    const char* label;
    const char* from;  // a directory selected by name first
    const char* name;
    uint16_t size;  // the found file's size tells the files apart
};

class NameSearchTest : public CardTest, public ::testing::WithParamInterface<SearchCase> {
  protected:
    // APP holds c1 and c2 (made in that order). "x" is made in c2 before c1, "y" in c1 before
    // APP itself: creation order alone would pick c2's "x" and c1's "y".
    void SetUp() override {
        CardTest::SetUp();
        OpenApplicationForWrites();
        for (const char* c : {"c1", "c2"}) {
            const Bytes nd = NameData(c);
            const uint8_t n = c[1] == '1' ? 1 : 2;
            ASSERT_EQ(
                Sw(Cat({Hex("80 E0 00 02"), Bytes{static_cast<uint8_t>(6 + nd.size()), 0xAF, n},
                        Hex("00 08 00 00"), nd})),
                kOk);
            ASSERT_EQ(SelectName("APP"), kOk);
        }
        MakeFile("c2", 0xEF01, 2, "x");
        MakeFile("c1", 0xEF01, 3, "x");
        MakeFile("c1", 0xEF02, 4, "y");
        MakeFile("APP", 0xEF01, 5, "y");
    }

    void MakeFile(const char* dir, uint16_t fid, uint16_t size, const char* name) {
        ASSERT_EQ(SelectName(dir), kOk);
        ASSERT_EQ(CreateBinary(fid, size, name), kOk);
    }

    // The size of the current file: the last byte that can be read.
    uint16_t CurrentSize() {
        for (uint16_t size = 1; size < 16; ++size) {
            const Bytes read = {0x00, 0xB0, static_cast<uint8_t>(size >> 8),
                                static_cast<uint8_t>(size), 0x01};
            if (Sw(read) != kOk) return size;
        }
        return 0;
    }
};

TEST_P(NameSearchTest, FindsTheBreadthFirstMatch) {
    const SearchCase& c = GetParam();
    ASSERT_EQ(SelectName(c.from), kOk);
    ASSERT_EQ(SelectName(c.name), kOk);
    EXPECT_EQ(CurrentSize(), c.size);
}

const SearchCase kSearchCases[] = {
    {"SameDepthFollowsTheParentsOrder", "APP", "x", 3},
    {"ShallowerBeatsOlder", "APP", "y", 5},
    {"OwnChildFirst", "c2", "x", 2},
    {"OwnChildBeforeTheParentsChild", "c1", "y", 4},
    {"ParentsChildWhenNoneBelow", "c2", "y", 5},
};

INSTANTIATE_TEST_SUITE_P(Cases, NameSearchTest, ::testing::ValuesIn(kSearchCases),
                         [](const auto& p) { return std::string(p.param.label); });

// A damaged store whose parents form a loop: the search above the current directory never meets
// the token directory, and still ends.
class DamagedTreeTest : public NameSearchTest {};

TEST_F(DamagedTreeTest, ParentsInALoopEndTheSearch) {
    SelectToken();
    ASSERT_EQ(CreateApplication("OTHER"), kOk);
    ASSERT_EQ(SelectName("APP"), kOk);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE node SET parent = (SELECT id FROM node WHERE name = X'6331') "
                           "WHERE name = X'415050'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    EXPECT_EQ(SelectName("OTHER"), 0x6A82);
    EXPECT_EQ(SelectName("x"), kOk);  // below the current directory as before
}

// A loop with no application in it: whose PIN rules hold there is unknown, so the card fails
// as for any damaged store instead of treating the files as outside every application.
TEST_F(DamagedTreeTest, ParentsInALoopWithoutAnApplicationAreAStoreFailure) {
    ASSERT_EQ(SelectName("c1"), kOk);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE node SET parent = (SELECT id FROM node WHERE name = X'6332') "
                           "WHERE name = X'6331'; UPDATE node SET parent = (SELECT id FROM node "
                           "WHERE name = X'6331') WHERE name = X'6332'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // A new file in c1: whether it may be made depends on the application's PIN.
    EXPECT_EQ(card_->Transmit(Hex("80 E0 00 03 0E EF 09 00 00 00 02 00 00 00 00 00 00 00 00")).link,
              Link::kCardGone);
}

}  // namespace
}  // namespace orv::vcard::test
