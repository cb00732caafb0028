// What the management tests share: the configured keys, SM4 by OpenSSL (the independent
// reference for every cryptogram), and a scripted session on the management application.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>

#include "frame/config.h"
#include "link/exchange.h"
#include "link/reader_table.h"
#include "mngr/management.h"
#include "support/scripted_driver.h"

namespace orv::test::mngr {

inline constexpr const char* kIssuerMacHex = "404142434445464748494A4B4C4D4E4F";
inline constexpr const char* kInitialDeviceHex = "505152535455565758595A5B5C5D5E5F";
inline constexpr const char* kHostChallengeHex = "1122334455667788";

// The short name of a parameterised case: its `name` field.
struct CaseName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& param) const {
        return param.param.name;
    }
};

inline std::string ManagementToml() {
    return std::string("[management]\nissuer_mac_key = \"") + kIssuerMacHex +
           "\"\ninitial_device_key = \"" + kInitialDeviceHex + "\"\nhost_challenge = \"" +
           kHostChallengeHex + "\"\n";
}

// SM4-ECB of whole blocks, by OpenSSL.
inline Bytes OsslSm4(const Bytes& key, const Bytes& data) {
    EXPECT_EQ(key.size(), 16u);
    Bytes out(data.size() + 16);
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &fin), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes Slice(const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// The card side of a channel, computed with OpenSSL: the INITIALIZE UPDATE answer for the given
// issuer key, counter and card challenge, and the EXTERNAL AUTHENTICATE it must receive.
struct ChannelVector {
    Bytes initUpdateAnswer;  // R, 28 bytes
    Bytes externalAuth;      // 84 82 00 00 10 H C-MAC
    Bytes dek;
};
inline ChannelVector MakeChannel(const Bytes& issuerKey, uint8_t keyVersion, const Bytes& counter,
                                 const Bytes& cardChallenge) {
    const Bytes hc = FromHex(kHostChallengeHex);
    const Bytes mac = FromHex(kIssuerMacHex);
    const Bytes zeros12(12, 0);
    const Bytes sEnc = OsslSm4(issuerKey, Cat({FromHex("01 82"), counter, zeros12}));
    const Bytes sMac = OsslSm4(mac, Cat({FromHex("01 01"), counter, zeros12}));
    ChannelVector v;
    v.dek = OsslSm4(mac, Cat({FromHex("01 81"), counter, zeros12}));
    const Bytes cardCrypto = Slice(OsslSm4(sEnc, Cat({hc, counter, cardChallenge})), 8, 8);
    v.initUpdateAnswer = Cat({FromHex("00 01 02 03 04 05 06 07 08 09"), Bytes{keyVersion, 0x02},
                              counter, cardChallenge, cardCrypto});
    const Bytes host = Slice(OsslSm4(sEnc, Cat({counter, cardChallenge, hc})), 0, 8);
    const Bytes cmac =
        Slice(OsslSm4(sMac, Cat({FromHex("84 82 00 00 10"), host, FromHex("80 00 00")})), 0, 8);
    v.externalAuth = Cat({FromHex("84 82 00 00 10"), host, cmac});
    return v;
}

// A scripted reader with a managed card, the settings above, and the management exchange.
class MngrWire : public ::testing::Test {
  protected:
    static constexpr uint32_t kHandle = 0x1234;
    void SetUp() override {
        ASSERT_TRUE(config::SetFromText(ManagementToml()));
        ScriptedReader reader{"Reader 0", ScriptedDriver::MarkedAtr(), 0, 0, kHandle};
        driver_->AddReader(reader);
        orv::mngr::UseManagementExchange();
        ASSERT_EQ(link::BindDriver(), 0);
    }
    void TearDown() override {
        link::SetExchangeVariant(nullptr);
        config::Reset();
    }
    // Script steps in hex; every listed command is answered with `data` and the status word.
    void Step(std::string_view command, std::string_view data = "", uint16_t sw = 0x9000) {
        driver_->Expect(command, data, sw);
    }
    void Step(const Bytes& command, const Bytes& data = {}, uint16_t sw = 0x9000) {
        driver_->Expect(command, Reply{data, DriverResult(sw), std::nullopt});
    }
    ScopedScriptedDriver driver_;
};

}  // namespace orv::test::mngr
