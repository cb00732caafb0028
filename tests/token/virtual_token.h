// A virtual token for end-to-end tests: cards that orvtool personalised in a fresh directory,
// the configuration it wrote, and one connected device.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "orv/skf.h"
#include "token/pcsc_serving.h"
#include "tools/run_tool.h"

namespace orv::test {

// The device-authentication key the fixture personalises its cards with.
inline const std::string kDeviceKeyHex = "00112233445566778899AABBCCDDEEFF";

inline std::vector<uint8_t> HexBytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// SM4-ECB of one block with OpenSSL: the application's side of device authentication.
inline std::vector<uint8_t> Sm4EncryptBlock(const std::vector<uint8_t>& key,
                                            const std::vector<uint8_t>& block) {
    std::vector<uint8_t> out(32);
    int len = 0;
    int fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

class VirtualToken : public ::testing::Test {
  protected:
    // Options for `orvtool vcard init` beyond --dir and --device-key (e.g. {"--blank"}).
    virtual std::vector<std::string> InitOptions() const { return {}; }

    void SetUp() override {
        std::vector<std::string> args = {
            "vcard", "init", "--dir", dir_.path().string(), "--device-key", kDeviceKeyHex};
        for (const auto& o : InitOptions())
            args.push_back(o);
        ToolRun run = RunTool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        // Set before the library's first use: it reads the configuration once per process.
        ::setenv("ORV_CONFIG", (dir_.path() / "orv.conf").c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(serving_.Start(dir_.path()));
        ULONG size = 0;
        ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
        ASSERT_GT(size, 1u) << "no virtual token listed";
        std::vector<char> names(size);
        ASSERT_EQ(ORV_EnumDev(TRUE, names.data(), &size), SAR_OK);
        name_ = names.data();
        ASSERT_EQ(ORV_ConnectDev(name_.data(), &dev_), SAR_OK);
    }

    void TearDown() override {
        if (dev_ != nullptr) ORV_DisConnectDev(dev_);
        serving_.Stop();
    }

    // Device authentication as an application does it: an 8-byte challenge from the card,
    // SM4 under the device key of challenge || 00 x 8, handed to ORV_DevAuth.
    ULONG Authenticate() {
        BYTE challenge[8] = {};
        if (ULONG r = ORV_GenRandom(dev_, challenge, sizeof challenge); r != SAR_OK) return r;
        std::vector<uint8_t> block(challenge, challenge + 8);
        block.resize(16, 0);
        std::vector<uint8_t> data = Sm4EncryptBlock(HexBytes(kDeviceKeyHex), block);
        return ORV_DevAuth(dev_, data.data(), static_cast<ULONG>(data.size()));
    }

    TempDir dir_;
    PcscServing serving_;  // after dir_: the server stops before its directory goes
    std::string name_;
    DEVHANDLE dev_ = nullptr;
};

}  // namespace orv::test
