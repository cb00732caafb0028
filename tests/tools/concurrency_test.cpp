// Several orvtool processes on one virtual token at once, as a user starts them from a shell:
// listings all find the token, writes all land, and afterwards every file holds exactly the
// bytes its writer gave it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "frame/temp_dir.h"
#include "tools/run_tool.h"
#include "tools/token_fixture.h"

namespace orv::test {
namespace {

constexpr int kPrograms = 8;

struct Command {
    std::vector<std::string> args;
    std::string input;
};

// Contents that differ between files and between rounds, with every byte value; a file's size
// stays the same from round to round.
std::string Contents(int file, int round) {
    std::string data(static_cast<size_t>(150 + file * 37), '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 13 + static_cast<size_t>(file * 7 + round * 101)) & 0xFF);
    return data;
}

std::string FileName(int file) {
    return "f" + std::to_string(file);
}

class ConcurrentTools : public VirtualTokenTest {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeToken()); }

    // Starts every command in a process of its own, all at once, and waits for them all.
    std::vector<ToolRun> AtOnce(const std::vector<Command>& commands) const {
        std::vector<ToolRun> runs(commands.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < commands.size(); ++i)
            threads.emplace_back([&, i] { runs[i] = Tool(commands[i].args, commands[i].input); });
        for (std::thread& t : threads)
            t.join();
        return runs;
    }

    Command Write(int file, int round, bool create) const {
        Command c{{"file", "write", FileName(file), "--app", "app1", "--pin", kUserPin},
                  Contents(file, round)};
        if (create) c.args.push_back("--create");
        return c;
    }

    void ExpectContents(int round) const {
        for (int f = 0; f < kPrograms; ++f) {
            ToolRun read = Tool({"file", "read", FileName(f), "--app", "app1"});
            ASSERT_EQ(read.code, 0) << FileName(f) << ": " << read.err;
            EXPECT_EQ(read.out, Contents(f, round)) << FileName(f);
        }
    }

    TempDir temp_;
};

TEST_F(ConcurrentTools, ListingsAtOnceAllFindTheToken) {
    std::vector<Command> lists(kPrograms, Command{{"list"}, {}});
    for (const ToolRun& run : AtOnce(lists)) {
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find("ORV Virtual Reader 0"), std::string::npos) << run.out << run.err;
    }
}

TEST_F(ConcurrentTools, WritesAtOnceAllLandWithEveryByte) {
    // New files: programs that pick the same number from their listings race for it; the card
    // takes one and refuses the others clearly, who then try again. Nobody is told there is no
    // token.
    std::vector<Command> creations;
    for (int f = 0; f < kPrograms; ++f)
        creations.push_back(Write(f, 0, true));
    const std::vector<ToolRun> created = AtOnce(creations);
    for (int f = 0; f < kPrograms; ++f) {
        const ToolRun& run = created[static_cast<size_t>(f)];
        if (run.code == 0) continue;
        EXPECT_NE(run.err.find("cannot create the file \"" + FileName(f) + "\""), std::string::npos)
            << run.err;
        ToolRun again =
            Tool(creations[static_cast<size_t>(f)].args, creations[static_cast<size_t>(f)].input);
        ASSERT_EQ(again.code, 0) << FileName(f) << ": " << again.err;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectContents(0));

    // Existing files: every write succeeds, with listings and reads running alongside.
    std::vector<Command> overwrites;
    for (int f = 0; f < kPrograms; ++f)
        overwrites.push_back(Write(f, 1, false));
    for (int i = 0; i < kPrograms / 2; ++i) {
        overwrites.push_back({{"list"}, {}});
        overwrites.push_back({{"file", "list", "--app", "app1"}, {}});
    }
    const std::vector<ToolRun> written = AtOnce(overwrites);
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i].code, 0) << overwrites[i].args[0] << ": " << written[i].err;
        if (i >= kPrograms && overwrites[i].args[0] == "list") {
            EXPECT_NE(written[i].out.find("ORV Virtual Reader 0"), std::string::npos)
                << written[i].out;
        }
    }
    ExpectContents(1);
}

}  // namespace
}  // namespace orv::test
