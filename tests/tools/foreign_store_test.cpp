// Cards and settings in a place someone else can change are not trusted: orvtool will not put
// them there, and the driver will not use a card whose directory or file others can change.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "frame/temp_dir.h"
#include "reader/loaded_driver.h"
#include "tools/run_tool.h"

// Windows keeps who may change a file in its access list, not in mode bits.
#if !defined(_WIN32)
namespace orv::test {
namespace {

namespace fs = std::filesystem;

class ForeignStore : public ::testing::Test {
  protected:
    fs::path Dir() const { return temp_.path() / "cards"; }
    fs::path Config() const { return Dir() / "orv.conf"; }
    std::map<std::string, std::string> Env() const { return {{"ORV_CONFIG", Config().string()}}; }
    TempDir temp_;
};

TEST_F(ForeignStore, InitRefusesADirectoryOthersCanChange) {
    for (auto perms : {fs::perms::all, fs::perms::owner_all | fs::perms::group_all,
                       fs::perms::all | fs::perms::sticky_bit}) {
        fs::create_directory(Dir());
        fs::permissions(Dir(), perms);
        ToolRun run = RunTool({"vcard", "init", "--dir", Dir().string()});
        EXPECT_EQ(run.code, 1) << run.out;
        EXPECT_NE(run.err.find("can be changed by others"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("use a directory of your own"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(Config())) << "nothing written there";
        EXPECT_FALSE(fs::exists(Dir() / "card0.db"));
        fs::remove_all(Dir());
    }
}

// Only root can give a directory away.
TEST_F(ForeignStore, InitRefusesADirectoryOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
    fs::create_directory(Dir());
    fs::permissions(Dir(), fs::perms::owner_all);
    ASSERT_EQ(::chown(Dir().c_str(), 65534, 65534), 0);
    ToolRun run = RunTool({"vcard", "init", "--dir", Dir().string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("belongs to another user (uid 65534)"), std::string::npos) << run.err;
}

TEST_F(ForeignStore, AnOwnerOnlyDirectoryOfTheUserIsTaken) {
    fs::create_directory(Dir());
    fs::permissions(Dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    ToolRun run = RunTool({"vcard", "init", "--dir", Dir().string()});
    EXPECT_EQ(run.code, 0) << run.err;
}

// Whether the driver, loaded afresh, offers a card that powers on.
bool CardOffered() {
    LoadedDriver driver(ORV_READER_LIBRARY);
    if (!driver.ok()) return false;
    auto readers = driver.List();
    if (readers.empty()) return false;
    uint8_t atr[32];
    uint32_t atrLen = sizeof atr;
    return driver.CardPowerOn(&readers[0], atr, &atrLen) == 0;
}

// No card is offered once its directory or file is opened to others (with the settings file in
// the same directory, an open directory already voids the settings), and the card is back when
// the modes are mended.
TEST_F(ForeignStore, TheDriverUsesNoCardOthersCanChange) {
    ASSERT_EQ(RunTool({"vcard", "init", "--dir", Dir().string()}).code, 0);
    ::setenv("ORV_CONFIG", Config().c_str(), 1);
    ASSERT_TRUE(CardOffered());
    const fs::path card = Dir() / "card0.db";
    const auto cardPerms = fs::status(card).permissions();
    struct Case {
        const char* name;
        fs::path path;
        fs::perms perms;
    };
    const Case cases[] = {
        {"open directory", Dir(), fs::perms::all},
        {"group-writable card", card, cardPerms | fs::perms::group_write},
        {"others-writable card", card, cardPerms | fs::perms::others_write},
    };
    for (const auto& c : cases) {
        const auto saved = fs::status(c.path).permissions();
        fs::permissions(c.path, c.perms);
        EXPECT_FALSE(CardOffered()) << c.name;
        fs::permissions(c.path, saved);
        EXPECT_TRUE(CardOffered()) << c.name << ": mended";
    }
    ::unsetenv("ORV_CONFIG");
}

}  // namespace
}  // namespace orv::test
#endif  // !_WIN32
