// A logical device that the management library installs is a device of its own for the token
// library: opened by its number, it answers with its own device key, apart from the token
// application. The libraries and the driver read their settings once per process: ctest runs
// every test in a process of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "card_settings.h"
#include "orv/mngr.h"
#include "orv/skf.h"
#include "tools/run_tool.h"

namespace orv::test {
namespace {

// SM4-ECB of one block with OpenSSL.
std::vector<uint8_t> Sm4Block(const std::vector<uint8_t>& key, const std::vector<uint8_t>& block) {
    std::vector<uint8_t> out(32);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), static_cast<int>(block.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len));
    return out;
}

class LogicalDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        ToolRun run = RunTool({"vcard", "init", "--dir", dir_.path().string()});
        ASSERT_EQ(run.code, 0) << run.err;
        const std::filesystem::path conf = dir_.path() / "orv.conf";
        ::setenv("ORV_CONFIG", conf.c_str(), 1);
        const auto masterKey = SettingsKey(SettingsText(conf), "issuer_master_key");
        ASSERT_TRUE(masterKey);
        masterKey_ = *masterKey;

        ULONG size = 0;
        ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
        ASSERT_GT(size, 1u) << "no token listed";
        std::vector<char> names(size);
        ASSERT_EQ(ORV_EnumDev(TRUE, names.data(), &size), SAR_OK);
        name_ = names.data();
    }

    // Installs logical device n with `key` through the management library.
    void Install(ULONG n, std::vector<uint8_t> key) {
        ULONG size = 0;
        ASSERT_EQ(ORV_ICC_EnumDev(TRUE, nullptr, &size), ORV_ICC_OK);
        DEVHANDLE card = nullptr;
        ASSERT_EQ(ORV_ICC_ConnectDev(name_.data(), &card), ORV_ICC_OK);
        EXPECT_EQ(ORV_ICC_CreateLogicDevice(card, n, masterKey_.data(), 16, key.data(), 16),
                  ORV_ICC_OK);
        ORV_ICC_DisConnectDev(card);
    }

    // Device authentication with `key`: the SM4 encryption of a fresh challenge.
    static ULONG Authenticate(DEVHANDLE dev, const std::vector<uint8_t>& key) {
        BYTE challenge[8] = {};
        if (ULONG r = ORV_GenRandom(dev, challenge, sizeof challenge); r != SAR_OK) return r;
        std::vector<uint8_t> block(challenge, challenge + 8);
        block.resize(16, 0);
        std::vector<uint8_t> data = Sm4Block(key, block);
        return ORV_DevAuth(dev, data.data(), static_cast<ULONG>(data.size()));
    }

    TempDir dir_;
    std::vector<uint8_t> masterKey_;
    std::string name_;
};

TEST_F(LogicalDevice, OpensByItsNumberWithItsOwnDeviceKey) {
    const std::vector<uint8_t> key = Hex16("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    Install(1, key);

    DEVHANDLE device = nullptr;
    ASSERT_EQ(ORV_ExtConnectLogicalDev(name_.data(), 1, &device), SAR_OK);
    EXPECT_EQ(Authenticate(device, Hex16("00112233445566778899AABBCCDDEEFF")), SAR_FAIL);
    EXPECT_EQ(Authenticate(device, key), SAR_OK);
    DEVINFO info{};
    EXPECT_EQ(ORV_GetDevInfo(device, &info), SAR_OK);
    EXPECT_EQ(ORV_DisConnectDev(device), SAR_OK);

    // The token application keeps its own key: the logical device's does not open it.
    DEVHANDLE token = nullptr;
    ASSERT_EQ(ORV_ConnectDev(name_.data(), &token), SAR_OK);
    EXPECT_EQ(Authenticate(token, key), SAR_FAIL);
    EXPECT_EQ(ORV_DisConnectDev(token), SAR_OK);
}

TEST_F(LogicalDevice, OnlyInstalledDevicesOpen) {
    DEVHANDLE device = nullptr;
    EXPECT_EQ(ORV_ExtConnectLogicalDev(name_.data(), 2, &device), SAR_FAIL);
    for (ULONG n : {0u, 5u})
        EXPECT_EQ(ORV_ExtConnectLogicalDev(name_.data(), n, &device), SAR_INVALIDPARAMERR) << n;
    EXPECT_EQ(ORV_ExtConnectLogicalDev(nullptr, 1, &device), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_ExtConnectLogicalDev(name_.data(), 1, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(device, nullptr);
}

}  // namespace
}  // namespace orv::test
