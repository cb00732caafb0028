// A fresh machine's first steps: orvtool vcard init makes the cards, and libJV_ICC_ORV, loaded
// as an application loads it, finds them through the driver it loads by name and opens them
// (power-on, selection, reader admission).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frame/temp_dir.h"
#include "orv/skf.h"
#include "tools/run_tool.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

class TokenFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        ToolRun run = RunTool({"vcard", "init", "--dir", Dir().string(), "--readers", "2"});
        ASSERT_EQ(run.code, 0) << run.err;
        ::setenv("ORV_CONFIG", (Dir() / "orv.conf").c_str(), 1);
        library_ = ::dlopen(ORV_TOKEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
    }
    void TearDown() override {
        if (library_ != nullptr) ::dlclose(library_);
    }
    fs::path Dir() const { return temp_.path() / "cards"; }
    template <class Fn>
    Fn* Export(const char* name) {
        auto* fn = reinterpret_cast<Fn*>(::dlsym(library_, name));
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }

    TempDir temp_;
    void* library_ = nullptr;
};

TEST_F(TokenFlow, EnumDevListsTheNewCardsAndConnectDevOpensThem) {
    auto* enumDev = Export<decltype(ORV_EnumDev)>("ORV_EnumDev");
    auto* connectDev = Export<decltype(ORV_ConnectDev)>("ORV_ConnectDev");
    auto* disConnectDev = Export<decltype(ORV_DisConnectDev)>("ORV_DisConnectDev");
    ASSERT_TRUE(enumDev && connectDev && disConnectDev);

    ULONG size = 0;
    ASSERT_EQ(enumDev(TRUE, nullptr, &size), SAR_OK)
        << "is the built libORV_Reader.so on LD_LIBRARY_PATH?";
    const std::string expected("ORV Virtual Reader 0\0ORV Virtual Reader 1\0\0", 43);
    ASSERT_EQ(size, expected.size());
    std::string names(size, 'x');
    ASSERT_EQ(enumDev(TRUE, names.data(), &size), SAR_OK);
    EXPECT_EQ(names, expected);

    for (const char* name : {"ORV Virtual Reader 0", "ORV Virtual Reader 1"}) {
        DEVHANDLE dev = nullptr;
        ASSERT_EQ(connectDev(const_cast<LPSTR>(name), &dev), SAR_OK) << name;
        EXPECT_NE(dev, nullptr);
        EXPECT_EQ(disConnectDev(dev), SAR_OK);
    }

    // A card taken out leaves the listing; the other stays.
    fs::remove(Dir() / "card0.db");
    ASSERT_EQ(enumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 22u);
    DEVHANDLE dev = nullptr;
    EXPECT_NE(connectDev(const_cast<LPSTR>("ORV Virtual Reader 0"), &dev), SAR_OK);
}

}  // namespace
}  // namespace orv::test
