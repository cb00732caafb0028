/*
 * Puts a new virtual card behind the tests and drives it with raw commands, as a host would. Make
 * and Reopen leave it powered, with the token application selected and the reader admitted.
 * Helpers send their commands through Tx, and those that prove a key or a PIN first fetch a
 * challenge and answer it with the keys kept in the fixture. Helpers that return a status word let
 * the test judge it. In the void ones a failed ASSERT ends only the helper itself, so its caller
 * runs on.
 */
#include "vcard/card_fixture.h"

namespace orv::vcard::test {

void CardTest::Make(const CardSetup& setup) {
    // The old card is destroyed before its store file is removed, because the new one is created
    // at the same path.
    card_.reset();
    store_ = dir_.path() / "card.db";
    std::filesystem::remove(store_);
    ca_ = NewSm2Key();
    module_ = NewSm2Key();
    certificate_ = Certificate(ca_, module_id_, module_.public_xy);
    values_ = Personalisation::Random();
    values_.reader_ca_public_key = ca_.public_xy;
    values_.capacity = setup.capacity;
    values_.config_file_size = setup.config_file_size;
    device_key_ = SecureBytes(Hex("00112233445566778899AABBCCDDEEFF"));
    // Without formatting, the card is made without this key, but device_key_ is still set, so that
    // Format can install the same key later.
    if (setup.formatted) values_.token_device_key = device_key_;
    auto made = VirtualCard::Create(store_, values_);
    ASSERT_TRUE(made.card) << made.error;
    card_ = std::move(made.card);
    card_->PowerOn();
    SelectToken();
    Admit();
}

void CardTest::Reopen() {
    // The first card object must be gone before a second one opens the same store. Keys and
    // certificate stay in the fixture, so Admit works on the reopened card too.
    card_.reset();
    auto opened = VirtualCard::Open(store_);
    ASSERT_TRUE(opened.card) << opened.error;
    card_ = std::move(opened.card);
    card_->PowerOn();
    SelectToken();
    Admit();
}

Response CardTest::Tx(ByteView apdu) {
    TransmitResult r = card_->Transmit(apdu);
    EXPECT_EQ(r.link, Link::kOk) << ToHex(apdu);
    return r.response;
}

Bytes CardTest::Challenge(uint8_t length) {
    Response r = Tx(Bytes{0x00, 0x84, 0x00, 0x00, length});
    EXPECT_EQ(r.sw, kOk);
    EXPECT_EQ(r.data.size(), length);
    return r.data;
}

void CardTest::Admit() {
    ASSERT_EQ(Sw("80 FB 00 00 00"), kOk);
    const Bytes c = Challenge(16);
    const Bytes signature = Sm2SignDigest(module_, Sm3(c));
    // D6 is 214 bytes: 150 of certificate and 64 of signature.
    ASSERT_EQ(Sw(Cat({Hex("80 4A 00 00 D6"), certificate_, signature})), kOk);
}

void CardTest::SelectToken() {
    ASSERT_EQ(Sw("00 A4 04 00 06 A0 00 00 00 30 01"), kOk);
}

void CardTest::HostAuth() {
    const Bytes c = Challenge(8);
    ASSERT_EQ(Sw(Cat({Hex("00 82 00 00 08"), HostCryptogram(values_.host_key, c)})), kOk);
}

void CardTest::DeviceAuth() {
    const Bytes c = Challenge(8);
    ASSERT_EQ(Sw(Cat({Hex("00 82 00 00 08"), DeviceCryptogram(device_key_, c)})), kOk);
}

void CardTest::Format() {
    HostAuth();
    ASSERT_EQ(Sw("80 E0 00 00 09 3F 00 30 00 00 08 00 00 00"), kOk);
    for (const char* ddf : {"DD F1", "DD F2"}) {
        // The round before leaves the files of DD F1 current, so the root is selected again before
        // the next directory is created.
        ASSERT_EQ(Sw("00 A4 00 00 02 3F 00"), kOk);
        ASSERT_EQ(Sw(std::string("80 E0 00 01 07 ") + ddf + " 30 00 08 00 00"), kOk);
        ASSERT_EQ(Sw(Cat({Hex("80 D4 01 00 13 00 00 00"), device_key_})), kOk);
        // The size field 00 50 gives 80 bytes, of which the two writes below fill 66: a two-byte
        // length, 00 40, and the 64-byte label at offset 2.
        ASSERT_EQ(Sw("80 E0 00 03 0E EF 01 00 00 00 50 00 00 00 00 00 00 00 00"), kOk);
        ASSERT_EQ(Sw("00 D6 00 00 02 00 40"), kOk);
        Bytes label = Cat({Hex("00 D6 00 02 40"), Bytes{'V', 'A', 'R', 'N'}});
        // Five header bytes stay in front, and zeros fill the label up to the 64 bytes that Lc 40
        // announces.
        label.resize(5 + 64, 0);
        ASSERT_EQ(Sw(label), kOk);
    }
}

Bytes CardTest::NameData(std::string_view name) {
    Bytes b(name.begin(), name.end());
    if (b.size() < 6) b.resize(6, 0);
    return b;
}

uint16_t CardTest::CreateApplication(std::string_view name, std::string_view admin_pin,
                                     std::string_view user_pin, uint8_t retries) {
    Response list = Tx("80 A5 00 00 00");
    uint8_t n = 1;
    if (list.sw == kOk) {
        for (size_t i = 0; i + 3 < list.data.size() && list.data[i] != 0; i += 4) {
            // The new number is one above the highest listed: entries DF 01 and DF 03 give 4.
            // Entries are four bytes long, and a zero first byte ends the list.
            if (list.data[i] == 1 && static_cast<int8_t>(list.data[i + 2]) >= n)
                n = static_cast<uint8_t>(list.data[i + 2] + 1);
        }
    }
    DeviceAuth();
    const Bytes nd = NameData(name);
    Bytes create = Cat({Hex("80 E0 00 01"), Bytes{static_cast<uint8_t>(7 + nd.size()), 0xDF, n},
                        Hex("00 00 08 00 00"), nd});
    if (uint16_t sw = Sw(create); sw != kOk) return sw;
    // The references match the later checks: VerifyUser sends P2 01 and VerifyAdmin P2 02. Each
    // PIN command is built over its own challenge.
    for (auto [ref, pin] : {std::pair<uint8_t, std::string_view>{1, user_pin}, {2, admin_pin}}) {
        const Bytes c = Challenge(8);
        if (uint16_t sw = Sw(InstallPinCommand(values_.pin_install_key, ref, retries, pin, c));
            sw != kOk)
            return sw;
    }
    EXPECT_EQ(Sw("00 A4 03 00 00"), kOk);
    return kOk;
}

uint16_t CardTest::SelectName(std::string_view name) {
    const Bytes nd = NameData(name);
    return Sw(Cat({Hex("00 A4 04 00"), Bytes{static_cast<uint8_t>(nd.size())}, nd}));
}

uint16_t CardTest::VerifyUser(std::string_view pin) {
    const Bytes c = Challenge(16);
    return Sw(Cat({Hex("00 20 00 01 10"), VerifyData(pin, c)}));
}

uint16_t CardTest::VerifyAdmin(std::string_view pin) {
    const Bytes c = Challenge(16);
    return Sw(Cat({Hex("80 5E 00 02 20"), ChangeData(pin, pin, c)}));
}

void CardTest::OpenApplicationForWrites() {
    ASSERT_EQ(CreateApplication("APP"), kOk);
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(VerifyUser("user12"), kOk);
    HostAuth();
}

uint16_t CardTest::CreateBinary(uint16_t fid, uint16_t size, std::string_view name) {
    Bytes data = {static_cast<uint8_t>(fid >> 8),  static_cast<uint8_t>(fid), 0, 0,
                  static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    // Fourteen bytes are the fixed part, and a name follows them. For EF01 with size 80 this gives
    // the same data that Format sends for its label file.
    data.resize(14, 0);
    if (!name.empty()) {
        const Bytes nd = NameData(name);
        data.insert(data.end(), nd.begin(), nd.end());
    }
    return Sw(Cat({Hex("80 E0 00 03"), Bytes{static_cast<uint8_t>(data.size())}, data}));
}

}  // namespace orv::vcard::test
