// A virtual token made with orvtool the way a user makes one, for the tests that drive orvtool's
// token commands: cards from `vcard init` with a known device key, settings found through
// ORV_CONFIG with HOME in the test's own directory (a developer's settings never leak in), and,
// where a test wants it, application app1 with both PINs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "frame/temp_dir.h"
#include "tools/run_tool.h"

namespace orv::test {

// No zero byte: formatting takes the device key as text.
inline const std::string kDeviceKey = "1A2B3C4D5E6F708192A3B4C5D6E7F809";
inline const std::string kUserPin = "246810";
inline const std::string kAdminPin = "13579111";

class VirtualTokenTest : public ::testing::Test {
  protected:
    // The cards; with `app`, also app1 with kUserPin and kAdminPin. Call under
    // ASSERT_NO_FATAL_FAILURE.
    void MakeToken(bool app = true) const {
        ToolRun run = Tool({"vcard", "init", "--dir", (temp_.path() / "cards").string(),
                            "--device-key", kDeviceKey});
        ASSERT_EQ(run.code, 0) << run.err;
        if (!app) return;
        run = Tool({"app", "create", "app1", "--pin", kUserPin, "--admin-pin", kAdminPin});
        ASSERT_EQ(run.code, 0) << run.err;
    }

    std::map<std::string, std::string> Env() const { return CardsEnv(temp_.path()); }
    ToolRun Tool(const std::vector<std::string>& args, const std::string& input = {}) const {
        return RunTool(args, Env(), input);
    }
    std::string Path(const std::string& name) const { return (temp_.path() / name).string(); }

    TempDir temp_;
};

}  // namespace orv::test
