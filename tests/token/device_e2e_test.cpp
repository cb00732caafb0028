// The device as a whole on a virtual token: formatting a blank card, the label through the device
// information, and device authentication as an application performs it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "orv/skf.h"
#include "token/virtual_token.h"

namespace orv::test {
namespace {

// The record is packed: its numbers are read by value, never through a reference.
ULONG Field(ULONG value) {
    return value;
}

// The ORV calls take non-const character pointers, so literals and c_str() results need this cast.
char* Text(const char* s) {
    return const_cast<char*>(s);
}

// A card whose token application was never formatted; nothing is connected.
class BlankToken : public testing::Test {
  protected:
    // The card directory must exist before ORV_CONFIG points into it and before serving starts
    // from it. A fatal assertion inside Start() only returns from Start(), so
    // ASSERT_NO_FATAL_FAILURE is what ends the setup here.
    void SetUp() override {
        ToolRun run = RunTool({"vcard", "init", "--dir", dir_.path().string(), "--blank"});
        ASSERT_EQ(run.code, 0) << run.err;
        ::setenv("ORV_CONFIG", (dir_.path() / "orv.conf").c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(serving_.Start(dir_.path()));
        // The null buffer asks for the size, the second call fills the names. The extra zero byte
        // keeps the vector non-empty and terminated, and name_ takes the text up to the first NUL,
        // so the first listed name.
        ULONG size = 0;
        ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
        std::vector<char> names(size + 1);
        ASSERT_EQ(ORV_EnumDev(TRUE, names.data(), &size), SAR_OK);
        name_ = names.data();
        ASSERT_FALSE(name_.empty()) << "no virtual token listed";
    }

    void TearDown() override { serving_.Stop(); }

    // Declared before serving_ and therefore destroyed after it: the directory outlives the
    // service started on it.
    TempDir dir_;
    PcscServing serving_;
    std::string name_;
};

TEST_F(BlankToken, FormatLaysDownTheTokenWithTheGivenDeviceKey) {
    // The device key as text: its 16 bytes are the SM4 key of device authentication.
    const std::string keyText = "0123456789abcdef";
    // Formatting takes no device handle, so it runs while nothing is connected; the connection
    // below is opened on the finished token.
    ASSERT_EQ(ORV_FormatCard(Text(keyText.c_str())), SAR_OK);

    DEVHANDLE dev = nullptr;
    ASSERT_EQ(ORV_ConnectDev(Text(name_.c_str()), &dev), SAR_OK);
    DEVINFO info{};
    ASSERT_EQ(ORV_GetDevInfo(dev, &info), SAR_OK);
    // The same call gives SAR_FILEERR on a blank card, so a label here shows that formatting wrote
    // the label file.
    EXPECT_STREQ(info.Label, "VARN");

    // ORV_DevAuth answers the challenge drawn last. The 8 challenge bytes are followed by 8 zero
    // bytes to make one 16-byte SM4 block, which is encrypted under the device key.
    BYTE challenge[8] = {};
    ASSERT_EQ(ORV_GenRandom(dev, challenge, sizeof challenge), SAR_OK);
    std::vector<uint8_t> block(challenge, challenge + 8);
    block.resize(16, 0);
    std::vector<uint8_t> data =
        Sm4EncryptBlock(std::vector<uint8_t>(keyText.begin(), keyText.end()), block);
    EXPECT_EQ(ORV_DevAuth(dev, data.data(), static_cast<ULONG>(data.size())), SAR_OK);
    EXPECT_EQ(ORV_DisConnectDev(dev), SAR_OK);
}

// A blank card can still be connected; only reading its label fails, and that fails the whole
// device information.
TEST_F(BlankToken, UnformattedCardHasNoLabel) {
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(ORV_ConnectDev(Text(name_.c_str()), &dev), SAR_OK);
    DEVINFO info{};
    EXPECT_EQ(ORV_GetDevInfo(dev, &info), SAR_FILEERR);
    EXPECT_EQ(ORV_DisConnectDev(dev), SAR_OK);
}

using Device = VirtualToken;

TEST_F(Device, LabelRoundTripsThroughTheDeviceInformation) {
    struct Case {
        std::string label;
        ULONG status;
    };
    const Case cases[] = {
        {"my token", SAR_OK},
        {std::string(32, 'L'), SAR_OK},  // fills the field, no NUL
        {std::string(33, 'X'), SAR_INVALIDPARAMERR},
        {"", SAR_INVALIDPARAMERR},
    };
    // Holds the last accepted label. A refused one must leave it in place: after the 33 characters
    // are refused, the 32 times L are still expected.
    std::string current = "VARN";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ORV_SetLabel(dev_, Text(c.label.c_str())), c.status);
        if (c.status == SAR_OK) current = c.label;
        DEVINFO info;
        // The filler proves that the NUL checked below was written by the call and was not there
        // before.
        std::memset(&info, 0xCC, sizeof info);
        ASSERT_EQ(ORV_GetDevInfo(dev_, &info), SAR_OK);
        // Compared by length, because a label of 32 bytes has no NUL to stop at.
        EXPECT_EQ(std::string(info.Label, current.size()), current);
        // Only a shorter label leaves room for a NUL: "my token" has 8 characters, so Label[8]
        // must be zero.
        if (current.size() < sizeof info.Label) {
            EXPECT_EQ(info.Label[current.size()], '\0');
        }
    }
}

TEST_F(Device, InformationFields) {
    DEVINFO info;
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(ORV_GetDevInfo(dev_, &info), SAR_OK);
    EXPECT_EQ(info.Version.major, 1);
    EXPECT_EQ(info.Version.minor, 0);
    EXPECT_STREQ(info.Manufacturer, "VARN");
    EXPECT_STREQ(info.Issuer, "VARN");
    EXPECT_STREQ(info.Label, "VARN");
    ASSERT_EQ(std::strlen(info.SerialNumber), 14u);
    for (size_t i = 0; i < 14; ++i)
        EXPECT_TRUE(info.SerialNumber[i] >= '0' && info.SerialNumber[i] <= '9')
            << info.SerialNumber;
    EXPECT_EQ(Field(info.AlgSymCap), 0x00000703u);
    EXPECT_EQ(Field(info.AlgAsymCap), 0x00030100u);
    EXPECT_EQ(Field(info.AlgHashCap), 0x00000001u);
    EXPECT_EQ(Field(info.DevAuthAlgId), 0x00000401u);
    EXPECT_EQ(Field(info.TotalSpace), 65535u);
    EXPECT_GT(Field(info.FreeSpace), 0u);
    EXPECT_LE(Field(info.FreeSpace), Field(info.TotalSpace));
    // Still the 0xCC filler: the call leaves these two sizes as the caller had them.
    EXPECT_EQ(Field(info.MaxECCBufferSize), 0xCCCCCCCCu);
    EXPECT_EQ(Field(info.MaxBufferSize), 0xCCCCCCCCu);

    // The serial number orvtool reports for the card (which it reads when no one holds it).
    ASSERT_EQ(ORV_DisConnectDev(dev_), SAR_OK);
    // The handle is closed, so the fixture must not keep it.
    dev_ = nullptr;
    ToolRun run = RunTool({"vcard", "info"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find(info.SerialNumber), std::string::npos) << run.out;
}

TEST_F(Device, RandomBytesDiffer) {
    // The library draws 8 bytes a challenge, so 21 bytes take three and cut the last one to 5.
    BYTE a[21] = {};
    BYTE b[21] = {};
    ASSERT_EQ(ORV_GenRandom(dev_, a, sizeof a), SAR_OK);
    ASSERT_EQ(ORV_GenRandom(dev_, b, sizeof b), SAR_OK);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    // A length of zero is accepted as long as the buffer pointer is not null.
    EXPECT_EQ(ORV_GenRandom(dev_, a, 0), SAR_OK);
}

TEST_F(Device, AuthenticationUnlocksTheKeyChange) {
    BYTE newKey[16];
    for (size_t i = 0; i < sizeof newKey; ++i)
        newKey[i] = static_cast<BYTE>(0xA0 + i);
    // Without a preceding authentication the change is refused, although handle, key and length
    // are all valid.
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev_, newKey, sizeof newKey), SAR_INVALIDPARAMERR);
    ASSERT_EQ(Authenticate(), SAR_OK);
    ASSERT_EQ(ORV_ChangeDevAuthKey(dev_, newKey, sizeof newKey), SAR_OK);

    // The new key now authenticates the device, the old one no longer does.
    auto authenticateWith = [&](const std::vector<uint8_t>& key) {
        // Each attempt draws its own challenge, since one challenge serves a single cryptogram.
        BYTE challenge[8] = {};
        if (ULONG r = ORV_GenRandom(dev_, challenge, sizeof challenge); r != SAR_OK) return r;
        std::vector<uint8_t> block(challenge, challenge + 8);
        block.resize(16, 0);
        std::vector<uint8_t> data = Sm4EncryptBlock(key, block);
        return ORV_DevAuth(dev_, data.data(), static_cast<ULONG>(data.size()));
    };
    // The failed attempt also ends the authentication gained earlier, which is why the key change
    // right after it is refused again.
    EXPECT_EQ(authenticateWith(HexBytes(kDeviceKeyHex)), SAR_FAIL);
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev_, newKey, sizeof newKey), SAR_INVALIDPARAMERR);
    EXPECT_EQ(authenticateWith(std::vector<uint8_t>(newKey, newKey + 16)), SAR_OK);
}

TEST_F(Device, WrongCryptogramFails) {
    BYTE challenge[8] = {};
    ASSERT_EQ(ORV_GenRandom(dev_, challenge, sizeof challenge), SAR_OK);
    std::vector<uint8_t> block(challenge, challenge + 8);
    block.resize(16, 0);
    std::vector<uint8_t> data = Sm4EncryptBlock(HexBytes(kDeviceKeyHex), block);
    // One flipped bit is enough. The library folds the two halves of the data together by XOR, so
    // the change in byte 3 reaches byte 3 of the cryptogram.
    data[3] ^= 0x01;
    EXPECT_EQ(ORV_DevAuth(dev_, data.data(), static_cast<ULONG>(data.size())), SAR_FAIL);
    BYTE key[16] = {};
    // A failed authentication does not open the key change.
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev_, key, sizeof key), SAR_INVALIDPARAMERR);
    // A challenge serves one cryptogram: the right answer to the spent challenge fails too.
    data[3] ^= 0x01;
    EXPECT_EQ(ORV_DevAuth(dev_, data.data(), static_cast<ULONG>(data.size())), SAR_FAIL);
}

TEST_F(Device, DisconnectEndsTheAuthentication) {
    ASSERT_EQ(Authenticate(), SAR_OK);
    ASSERT_EQ(ORV_DisConnectDev(dev_), SAR_OK);
    // The new connection supplies a valid handle, so the refusal below comes from the lost
    // authentication and not from the handle.
    ASSERT_EQ(ORV_ConnectDev(Text(name_.c_str()), &dev_), SAR_OK);
    BYTE key[16] = {};
    EXPECT_EQ(ORV_ChangeDevAuthKey(dev_, key, sizeof key), SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace orv::test
