// Logical devices installed and deleted through the issuer security domain, used as the token
// library uses an instance; and the management application's configuration file EF02.
#include <gtest/gtest.h>

#include "vcard/issuer_fixture.h"

namespace orv::vcard::test {
namespace {

// The 16-byte SM4 key that the tests load into a device. It must differ from the initial key and
// the token's key, because several tests expect one of them to be refused where another is
// accepted.
const Bytes kDeviceKey = Hex("D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF");

class LogicalDeviceTest : public IssuerTest {
  public:
    // The management library's way to authenticate to an instance: the card's own SM4 makes the
    // answer to its challenge, folded into the cryptogram.
    uint16_t AuthenticateWithCardCipher(ByteView key) {
        const Bytes c = Challenge(8);
        // Lc 20 counts the 16 key bytes, the 8 challenge bytes and 8 zero bytes that fill the
        // cipher block; the last byte, 10, asks for the 16-byte answer.
        const Response r = Tx(Cat({Hex("80 F3 00 02 20"), key, c, Bytes(8, 0), Bytes{0x10}}));
        EXPECT_EQ(r.sw, kOk);
        // The folding below reads r.data up to index 15, so an answer of another length ends here
        // with the card's status word.
        if (r.data.size() != 16) return r.sw;
        EXPECT_EQ(r.data, Sm4Ecb(key, Cat({c, Bytes(8, 0)})));
        Bytes cryptogram(8);
        // Folds 16 bytes into 8 by XORing byte i with byte i + 8, so byte 0 of the cryptogram
        // comes from bytes 0 and 8 of the answer.
        for (size_t i = 0; i < 8; ++i)
            cryptogram[i] = r.data[i] ^ r.data[i + 8];
        return Sw(Cat({Hex("00 82 00 00 08"), cryptogram}));
    }
    // Proves knowledge of the key to whatever is selected, with the cryptogram computed on the
    // host. Each call takes a new challenge, so a refused attempt can be followed directly by one
    // with the right key.
    uint16_t DeviceAuthWith(ByteView key) {
        const Bytes c = Challenge(8);
        return Sw(Cat({Hex("00 82 00 00 08"), DeviceCryptogram(key, c)}));
    }

    // The steps of the library's device creation after INSTALL: the initial key, the caller's
    // device key, the label file and its stored object "VARN".
    void KeyAndLabel(uint8_t n, ByteView key) {
        // A failed ASSERT leaves only this helper, not the test that called it. The select comes
        // first because the authentication and the key load act on the selected device.
        ASSERT_EQ(Sw(DeviceAid(n)), kOk);
        ASSERT_EQ(AuthenticateWithCardCipher(values_.initial_device_key), kOk);
        // Lc 13 is 3 zero bytes and the 16-byte key. The card answers 6982 to this command without
        // a device authentication, so it has to follow the one above.
        ASSERT_EQ(Sw(Cat({Hex("80 D4 01 00 13 00 00 00"), key})), kOk);
        ASSERT_EQ(Sw("80 E0 00 03 0E EF 01 00 00 00 50 00 00 00 00 00 00 00 00"), kOk);
        // Goes to EF01 without a select, since creating the file made it current. It writes the
        // object's length, 00 40 for 64 bytes, at offset 0; the object itself starts at offset 2.
        ASSERT_EQ(Sw("00 D6 00 00 02 00 40"), kOk);
        Bytes label = Cat({Hex("00 D6 00 02 40"), Bytes{'V', 'A', 'R', 'N'}});
        // 5 header bytes and 64 data bytes, to agree with Lc 40: "VARN" is followed by 60 zero
        // bytes.
        label.resize(5 + 64, 0);
        ASSERT_EQ(Sw(label), kOk);
    }
};

TEST_F(LogicalDeviceTest, InstallMakesASelectableDeviceWithTheInitialKeyAndAnEmptyTree) {
    EXPECT_EQ(Sw(DeviceAid(1)), 0x6A82);
    Open();
    ASSERT_EQ(Sw(Install(1)), kOk);

    ASSERT_EQ(Sw(DeviceAid(1)), kOk);
    EXPECT_EQ(Sw("80 A5 00 00 00"), 0x6A82);         // nothing in it
    EXPECT_EQ(DeviceAuthWith(device_key_), 0x6300);  // not the token's key
    EXPECT_EQ(DeviceAuthWith(values_.initial_device_key), kOk);

    KeyAndLabel(1, kDeviceKey);
    EXPECT_EQ(DeviceAuthWith(values_.initial_device_key), 0x6300);
    EXPECT_EQ(DeviceAuthWith(kDeviceKey), kOk);
    ASSERT_EQ(Sw("00 A4 02 00 02 EF 01"), kOk);
    // Two length bytes, 00 40, then 56 41 52 4E, which is "VARN" in ASCII.
    const Response label = Tx("00 B0 00 00 06");
    EXPECT_EQ(ToHex(label.data), ToHex(Hex("00 40 56 41 52 4E")));

    // It outlives the process, and the card lists it.
    Reopen();
    ASSERT_EQ(Sw(DeviceAid(1)), kOk);
    EXPECT_EQ(DeviceAuthWith(kDeviceKey), kOk);
    const CardInfo info = card_->Info();
    // Device 1 is looked for by the AID ending in 02, because the last byte is the device number
    // plus one.
    bool listed = false;
    for (const InstanceInfo& i : info.instances)
        listed |= i.kind == InstanceKind::kLogicalDevice && i.aid == Hex("A0 00 00 00 30 02");
    EXPECT_TRUE(listed);
}

TEST_F(LogicalDeviceTest, DevicesKeepTreesAndKeysApart) {
    Open();
    // One channel carries both installs; an INSTALL does not close it.
    ASSERT_EQ(Sw(Install(1)), kOk);
    ASSERT_EQ(Sw(Install(2)), kOk);
    KeyAndLabel(1, kDeviceKey);
    // Device 2 still has the initial key and no label file; the token's tree is its own.
    ASSERT_EQ(Sw(DeviceAid(2)), kOk);
    EXPECT_EQ(Sw("00 A4 02 00 02 EF 01"), 0x6A82);
    EXPECT_EQ(DeviceAuthWith(kDeviceKey), 0x6300);
    EXPECT_EQ(DeviceAuthWith(values_.initial_device_key), kOk);
    SelectToken();
    EXPECT_EQ(DeviceAuthWith(device_key_), kOk);
    // Selecting a device leaves the token's authentication behind.
    ASSERT_EQ(Sw(DeviceAid(1)), kOk);
    // The token's authentication succeeded just before, so 6982 shows that it did not carry over
    // to device 1.
    EXPECT_EQ(Sw(Cat({Hex("80 D4 01 00 13 00 00 00"), device_key_})), 0x6982);
}

TEST_F(LogicalDeviceTest, ADeviceServesTheTokenCommandsOnItsOwnTree) {
    // Formatted and given an application as the token library does with the token application.
    Open();
    ASSERT_EQ(Sw(Install(1)), kOk);
    ASSERT_EQ(Sw(DeviceAid(1)), kOk);
    Format();
    ASSERT_EQ(Sw(DeviceAid(1)), kOk);  // now DDF1 is where the selection starts
    ASSERT_EQ(CreateApplication("DEVAPP"), kOk);
    EXPECT_EQ(SelectName("DEVAPP"), kOk);
    EXPECT_EQ(VerifyUser("user12"), kOk);
    const CardInfo info = card_->Info();
    for (const InstanceInfo& i : info.instances) {
        if (i.kind == InstanceKind::kLogicalDevice) {
            EXPECT_EQ(i.applications, std::vector<std::string>{"DEVAPP"});
        }
    }
    // The token application holds nothing of it.
    SelectToken();
    EXPECT_EQ(SelectName("DEVAPP"), 0x6A82);
}

TEST_F(LogicalDeviceTest, DeleteRemovesTheDeviceWithWhatItHolds) {
    // Taken before the install, so that the equality after DELETE covers the device, its key and
    // its label file together.
    const uint32_t free_before = FreeSpace();
    Open();
    ASSERT_EQ(Sw(Install(1)), kOk);
    KeyAndLabel(1, kDeviceKey);
    EXPECT_LT(FreeSpace(), free_before);

    // KeyAndLabel selected the device, and leaving the issuer domain closes the channel, so DELETE
    // needs a new one.
    Open();
    ASSERT_EQ(Sw(Delete(1)), kOk);
    EXPECT_EQ(FreeSpace(), free_before);
    EXPECT_EQ(Sw(DeviceAid(1)), 0x6A82);
    Open();
    EXPECT_EQ(Sw(Delete(1)), 0x6A88);
    // A new device 1 starts afresh.
    ASSERT_EQ(Sw(Install(1)), kOk);
    ASSERT_EQ(Sw(DeviceAid(1)), kOk);
    EXPECT_EQ(Sw("80 A5 00 00 00"), 0x6A82);
    EXPECT_EQ(DeviceAuthWith(values_.initial_device_key), kOk);
}

TEST_F(LogicalDeviceTest, TheLastDeviceInstallsAndDeletesLikeTheFirst) {
    Open();
    ASSERT_EQ(Sw(Install(4)), kOk);  // A0 00 00 00 30 05
    ASSERT_EQ(Sw(DeviceAid(4)), kOk);
    EXPECT_EQ(DeviceAuthWith(values_.initial_device_key), kOk);
    EXPECT_EQ(Sw(DeviceAid(1)), 0x6A82);  // no other device came with it
    Open();
    ASSERT_EQ(Sw(Delete(4)), kOk);
    EXPECT_EQ(Sw(DeviceAid(4)), 0x6A82);
}

TEST_F(LogicalDeviceTest, ADeviceDeletedUnderAnotherConnectionIsGoneThereToo) {
    Open();
    ASSERT_EQ(Sw(Install(1)), kOk);
    KeyAndLabel(1, kDeviceKey);
    // A second connection in the device, its label file current.
    auto other = VirtualCard::Open(store_);
    ASSERT_TRUE(other.card) << other.error;
    // From here card_ is the second connection and other.card holds the first; each later swap
    // changes them over again.
    std::swap(card_, other.card);  // the fixture's helpers talk to card_
    card_->PowerOn();
    Admit();
    ASSERT_EQ(Sw(DeviceAid(1)), kOk);
    ASSERT_EQ(Sw("00 A4 02 00 02 EF 01"), kOk);
    ASSERT_EQ(DeviceAuthWith(kDeviceKey), kOk);

    // Back to the first connection. The second keeps its selection, its current file and its
    // authentication while the device is deleted under it.
    std::swap(card_, other.card);
    Open();
    ASSERT_EQ(Sw(Delete(1)), kOk);
    // The new device has the same AID as the old one, so a connection that recognised its device
    // by AID alone would wrongly carry on in it.
    ASSERT_EQ(Sw(Install(1)), kOk);  // a new device 1, nothing of the old one's

    std::swap(card_, other.card);
    // These three commands rely in turn on the old current file, the old selection and the old
    // authentication. Only the refusal matters, so no particular status word is expected.
    EXPECT_NE(Sw("00 B0 00 00 02"), kOk);
    EXPECT_NE(Sw("80 A5 00 00 00"), kOk);
    EXPECT_NE(Sw(Cat({Hex("80 D4 01 00 13 00 00 00"), kDeviceKey})), kOk);
    // A fresh select reaches the new device, which has no label file and accepts the initial key
    // again.
    ASSERT_EQ(Sw(DeviceAid(1)), kOk);
    EXPECT_EQ(Sw("00 A4 02 00 02 EF 01"), 0x6A82);
    EXPECT_EQ(DeviceAuthWith(kDeviceKey), 0x6300);
    EXPECT_EQ(DeviceAuthWith(values_.initial_device_key), kOk);
}

TEST_F(LogicalDeviceTest, InstallAndDeleteNeedAnOpenChannel) {
    SelectIsd();
    const Bytes before = StoreBytes();
    EXPECT_EQ(Sw(Install(1)), 0x6982);
    EXPECT_EQ(Sw(Delete(1)), 0x6982);
    // Half a channel is no channel.
    Begin(values_.issuer_master_key);
    EXPECT_EQ(Sw(Install(1)), 0x6982);
    EXPECT_EQ(StoreBytes(), before);
    EXPECT_EQ(Sw(DeviceAid(1)), 0x6A82);
}

// One refused INSTALL or DELETE: the whole command as hex text and the status word expected for
// it.
struct InstanceRefusal {
    const char* what;
    const char* command;
    uint16_t sw;
};

void PrintTo(const InstanceRefusal& r, std::ostream* os) {
    *os << r.what;
}

class IssuerInstanceRefusalTest : public LogicalDeviceTest,
                                  public ::testing::WithParamInterface<InstanceRefusal> {};

TEST_P(IssuerInstanceRefusalTest, ChangesNothing) {
    const InstanceRefusal& r = GetParam();
    Open();
    // Device 2 has the AID ending in 03, which the rows for an existing device, a wrong tag and a
    // wrong length name. Those deletes are therefore refused for their form, not because the
    // device is absent.
    ASSERT_EQ(Sw(Install(2)), kOk);  // device 2 exists already
    const Bytes before = StoreBytes();
    EXPECT_EQ(Sw(r.command), r.sw);
    EXPECT_EQ(StoreBytes(), before);
    // The channel stays for what follows.
    EXPECT_EQ(Sw(Install(1)), kOk);
}

// The last AID byte is the device number plus one: 02 is device 1, 04 the absent device 3 and 06 a
// device 5; 01 is the token application and 00 the management application. In the row with a field
// past the end, the second field claims 9 bytes where one is left.
const InstanceRefusal kInstanceRefusals[] = {
    {"install an existing device",
     "80 E6 0C 00 1A 05 A0 00 00 00 03 06 A0 00 00 00 03 03 06 A0 00 00 00 30 03 01 00 02 C9 00 00",
     0x6A89},
    {"install from another load file",
     "80 E6 0C 00 1A 05 A0 00 00 00 04 06 A0 00 00 00 03 03 06 A0 00 00 00 30 02 01 00 02 C9 00 00",
     0x6A88},
    {"install another module",
     "80 E6 0C 00 1A 05 A0 00 00 00 03 06 A0 00 00 00 03 04 06 A0 00 00 00 30 02 01 00 02 C9 00 00",
     0x6A88},
    {"install past device 4",
     "80 E6 0C 00 1A 05 A0 00 00 00 03 06 A0 00 00 00 03 03 06 A0 00 00 00 30 06 01 00 02 C9 00 00",
     0x6A80},
    {"install over the token application",
     "80 E6 0C 00 1A 05 A0 00 00 00 03 06 A0 00 00 00 03 03 06 A0 00 00 00 30 01 01 00 02 C9 00 00",
     0x6A80},
    {"install with privileges",
     "80 E6 0C 00 1A 05 A0 00 00 00 03 06 A0 00 00 00 03 03 06 A0 00 00 00 30 02 01 80 02 C9 00 00",
     0x6A80},
    {"install without parameters C9",
     "80 E6 0C 00 1A 05 A0 00 00 00 03 06 A0 00 00 00 03 03 06 A0 00 00 00 30 02 01 00 02 EF 00 00",
     0x6A80},
    {"install without the token byte",
     "80 E6 0C 00 19 05 A0 00 00 00 03 06 A0 00 00 00 03 03 06 A0 00 00 00 30 02 01 00 02 C9 00",
     0x6A80},
    {"install with a field past the end", "80 E6 0C 00 08 05 A0 00 00 00 03 09 A0", 0x6A80},
    {"install only, not selectable",
     "80 E6 04 00 1A 05 A0 00 00 00 03 06 A0 00 00 00 03 03 06 A0 00 00 00 30 02 01 00 02 C9 00 00",
     0x6A86},
    {"delete the token application", "80 E4 00 00 08 4F 06 A0 00 00 00 30 01", 0x6985},
    {"delete the management application", "80 E4 00 00 08 4F 06 A0 00 00 00 30 00", 0x6985},
    {"delete an absent device", "80 E4 00 00 08 4F 06 A0 00 00 00 30 04", 0x6A88},
    {"delete with a wrong tag", "80 E4 00 00 08 4E 06 A0 00 00 00 30 03", 0x6A80},
    {"delete with a wrong length", "80 E4 00 00 08 4F 07 A0 00 00 00 30 03", 0x6A80},
};

// The row texts contain spaces, which GoogleTest does not accept in test names, so they go through
// TestName.
INSTANTIATE_TEST_SUITE_P(Refusals, IssuerInstanceRefusalTest,
                         ::testing::ValuesIn(kInstanceRefusals),
                         [](const auto& row) { return TestName(row.param.what); });

// EF02 of the management application: the configuration file, whose size the card reports.
struct ConfigSize {
    const char* what;
    // The whole file in bytes, including the two length bytes. It must be at least 2, or size - 2u
    // in the test wraps round.
    uint16_t size;
};

void PrintTo(const ConfigSize& c, std::ostream* os) {
    *os << c.what;
}

class IssuerConfigFileTest : public LogicalDeviceTest,
                             public ::testing::WithParamInterface<ConfigSize> {
  public:
    // Replaces the inherited SetUp, so that the card is made with this row's file size.
    void SetUp() override {
        CardSetup setup;
        setup.config_file_size = GetParam().size;
        Make(setup);
    }
    // Needed again after each Reopen, before the file can be read or written.
    void SelectConfig() {
        ASSERT_EQ(Sw("00 A4 04 00 06 A0 00 00 00 30 00"), kOk);
        ASSERT_EQ(Sw("00 A4 02 00 02 EF 02"), kOk);
    }
    // Builds a command that carries data: the offset goes high byte first into P1 and P2, so 130
    // becomes 00 82. Lc is a single byte, so data may hold at most 255 bytes.
    static Bytes At(uint8_t ins, uint32_t offset, ByteView data) {
        return Cat({Bytes{0x00, ins, static_cast<uint8_t>(offset >> 8),
                          static_cast<uint8_t>(offset), static_cast<uint8_t>(data.size())},
                    data});
    }
};

TEST_P(IssuerConfigFileTest, HoldsWhatIsWrittenUpToItsSize) {
    const uint16_t size = GetParam().size;
    const Response info = Tx("BF C8 00 00 0F");
    ASSERT_EQ(info.data.size(), 15u);
    // Bytes 5 and 6 of the answer hold the size, high byte first: 01 2C for 300.
    EXPECT_EQ(uint32_t{info.data[5]} << 8 | info.data[6], size);

    // A stored object filling the file, written and read in 128-byte pieces as the library does.
    SelectConfig();
    Bytes data(size - 2u);
    // The pattern repeats only after 256 bytes, so neighbouring 128-byte pieces differ and a piece
    // stored at the wrong place shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    const Bytes length = {static_cast<uint8_t>(data.size() >> 8),
                          static_cast<uint8_t>(data.size())};
    ASSERT_EQ(Sw(At(0xD6, 0, length)), kOk);
    // The last piece may be short: a 300-byte file holds 298 data bytes, written as 128, 128 and
    // 42. The 2 added to the offset skips the length.
    for (size_t off = 0; off < data.size(); off += 128) {
        const size_t n = std::min<size_t>(128, data.size() - off);
        ASSERT_EQ(Sw(At(0xD6, static_cast<uint32_t>(2 + off), ByteView(data).subspan(off, n))),
                  kOk);
    }
    // Not a byte past the end, for writes and reads alike.
    EXPECT_EQ(Sw(At(0xD6, size - 1u, Hex("00 00"))), 0x6B00);
    // Starts at the last byte and asks for two, so it passes the end by one: offset 299, or 01 2B,
    // in a 300-byte file. It is built by hand because a read carries an expected length and no
    // data.
    const Bytes past = {0x00, 0xB0, static_cast<uint8_t>((size - 1) >> 8),
                        static_cast<uint8_t>(size - 1), 0x02};
    EXPECT_EQ(Sw(past), 0x6B00);

    // Reading after a reopen shows what was stored. It also shows that the refused write left the
    // last byte alone: in the 300-byte file that byte is 22, where the write carried 00.
    Reopen();
    SelectConfig();
    const Response l = Tx("00 B0 00 00 02");
    EXPECT_EQ(l.data, length);
    Bytes read;
    for (size_t off = 0; off < data.size(); off += 128) {
        const size_t n = std::min<size_t>(128, data.size() - off);
        const uint32_t at = static_cast<uint32_t>(2 + off);
        const Response r = Tx(Bytes{0x00, 0xB0, static_cast<uint8_t>(at >> 8),
                                    static_cast<uint8_t>(at), static_cast<uint8_t>(n)});
        ASSERT_EQ(r.sw, kOk);
        read.insert(read.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(read, data);
}

// The 3-byte row is the smallest case with content, two length bytes and one data byte; the
// 300-byte row ends in a short piece.
const ConfigSize kConfigSizes[] = {
    {"default 2048 bytes", kDefaultConfigFileSize},
    {"configured 300 bytes", 300},
    {"configured 3 bytes", 3},
};

INSTANTIATE_TEST_SUITE_P(Sizes, IssuerConfigFileTest, ::testing::ValuesIn(kConfigSizes),
                         [](const auto& row) { return TestName(row.param.what); });

TEST_F(LogicalDeviceTest, ConfigFileStartsEmptyAndNeedsNoAuthentication) {
    ASSERT_EQ(Sw("00 A4 04 00 06 A0 00 00 00 30 00"), kOk);
    ASSERT_EQ(Sw("00 A4 02 00 02 EF 02"), kOk);
    // A length of 00 00 means that no object is stored yet.
    EXPECT_EQ(ToHex(Tx("00 B0 00 00 02").data), ToHex(Hex("00 00")));
    // Length 00 02 and the two object bytes AB CD, written with no key or PIN presented in this
    // test.
    EXPECT_EQ(Sw("00 D6 00 00 04 00 02 AB CD"), kOk);
    EXPECT_EQ(ToHex(Tx("00 B0 00 00 04").data), ToHex(Hex("00 02 AB CD")));
}

}  // namespace
}  // namespace orv::vcard::test
