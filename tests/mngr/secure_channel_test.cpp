// The secure channel's computations against SM4 computed by OpenSSL.
#include <gtest/gtest.h>

#include "mngr/secure_channel.h"
#include "mngr_test_support.h"
#include "support/param_print.h"

namespace orv::test::mngr {
namespace {

using orv::mngr::KeyOut;
using orv::mngr::KeyView;

// Recomputes the channel's cryptography with OpenSSL's SM4 and compares it with what the library
// produces. For each set of issuer key, counter and card challenge, MakeChannel plays the card,
// and the library's session keys, cryptograms and command MAC must equal its bytes; the later
// steps use the keys and cryptogram of the earlier ones, so the first mismatch shows where the two
// part. The remaining tests check the data fields for replacing keys and for installing and
// deleting devices, and how a caller's key argument is cut or padded to 16 bytes.
struct ChannelCase {
    const char* name;
    const char* issuerKey;
    const char* counter;
    const char* cardChallenge;
};
void PrintTo(const ChannelCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelDerivation : public ::testing::TestWithParam<ChannelCase> {};

// The view borrows the vector's 16 bytes, so the vector has to outlive the call.
KeyView Key(const Bytes& b) {
    return KeyView(b.data(), 16);
}

TEST_P(ChannelDerivation, MatchesOpenSslSm4) {
    const ChannelCase& c = GetParam();
    const Bytes issuer = FromHex(c.issuerKey);
    const Bytes counter = FromHex(c.counter);
    const Bytes challenge = FromHex(c.cardChallenge);
    const Bytes mac = FromHex(kIssuerMacHex);
    const Bytes hc = FromHex(kHostChallengeHex);
    const ChannelVector v = MakeChannel(issuer, 0x01, counter, challenge);
    const std::span<const uint8_t, 2> ctr(counter.data(), 2);

    Bytes sEnc(16), sMac(16), dek(16);
    orv::mngr::DeriveSessionKey(orv::mngr::SessionKey::Enc, ctr, Key(issuer),
                                KeyOut(sEnc.data(), 16));
    // The MAC and DEK keys come from the issuer MAC key, while the encryption key above comes from
    // the issuer key.
    orv::mngr::DeriveSessionKey(orv::mngr::SessionKey::Mac, ctr, Key(mac), KeyOut(sMac.data(), 16));
    orv::mngr::DeriveSessionKey(orv::mngr::SessionKey::Dek, ctr, Key(mac), KeyOut(dek.data(), 16));
    const Bytes zeros12(12, 0);
    EXPECT_EQ(Hex(sEnc), Hex(OsslSm4(issuer, Cat({FromHex("01 82"), counter, zeros12}))));
    EXPECT_EQ(Hex(sMac), Hex(OsslSm4(mac, Cat({FromHex("01 01"), counter, zeros12}))));
    EXPECT_EQ(Hex(dek), Hex(v.dek));

    // The answer is 10 + 2 + 2 + 6 + 8 = 28 bytes, so the card's cryptogram starts at offset 20.
    const std::span<const uint8_t, 28> r(v.initUpdateAnswer.data(), 28);
    const std::span<const uint8_t, 8> hcView(hc.data(), 8);
    Bytes card(8), host(8), cmac(8);
    orv::mngr::CardCryptogram(Key(sEnc), hcView, r, std::span<uint8_t, 8>(card.data(), 8));
    EXPECT_EQ(Hex(card), Hex(Slice(v.initUpdateAnswer, 20, 8)));
    orv::mngr::HostCryptogram(Key(sEnc), hcView, r, std::span<uint8_t, 8>(host.data(), 8));
    EXPECT_EQ(Hex(host), Hex(Slice(v.externalAuth, 5, 8)));
    // The MAC covers the 5 header bytes, the 8-byte cryptogram and the padding 80 00 00: 16 bytes,
    // one SM4 block. In the expected command the cryptogram sits at offset 5 and the MAC at 13.
    orv::mngr::CommandMac(Key(sMac), std::span<const uint8_t, 8>(host.data(), 8),
                          std::span<uint8_t, 8>(cmac.data(), 8));
    EXPECT_EQ(Hex(cmac), Hex(Slice(v.externalAuth, 13, 8)));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ChannelDerivation,
    ::testing::Values(
        ChannelCase{"zero_counter", "000102030405060708090A0B0C0D0E0F", "00 00", "A1A2A3A4A5A6"},
        ChannelCase{"counter_1234", "0123456789ABCDEFFEDCBA9876543210", "12 34", "000000000000"},
        ChannelCase{"all_ff", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FF FF", "FFFFFFFFFFFF"}),
    CaseName());

TEST(PutKeyData, EncryptsUnderDekWithCheckValueOfTheNewKey) {
    const Bytes dek = FromHex("00112233445566778899AABBCCDDEEFF");
    const Bytes newKey = FromHex("0F0E0D0C0B0A09080706050403020100");
    // 3 + 16 + 1 + 3 = 23 bytes: the prefix, the encrypted key, the length 03 and the check value,
    // which is the start of a zero block encrypted under the new key.
    Bytes data(23);
    orv::mngr::PutKeyData(Key(dek), Key(newKey), std::span<uint8_t, 23>(data.data(), 23));
    const Bytes expected = Cat({FromHex("01 80 10"), OsslSm4(dek, newKey), FromHex("03"),
                                Slice(OsslSm4(newKey, Bytes(16, 0)), 0, 3)});
    EXPECT_EQ(Hex(data), Hex(expected));
}

TEST(PutKeyData, Sm4OfThePublishedKeyGivesThePublishedCheckValue) {
    // The example of GB/T 32907: key and plaintext 01 23 ... 32 10 encrypt to 68 1E DF 34 ...
    const Bytes key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    Bytes data(23);
    orv::mngr::PutKeyData(Key(key), Key(key), std::span<uint8_t, 23>(data.data(), 23));
    EXPECT_EQ(Hex(Slice(data, 3, 16)), Hex(FromHex("681EDF34D206965E86B3E94F536E4246")));
}

TEST(CommandData, InstallAndDeleteNameTheDeviceInstance) {
    const auto install = orv::mngr::InstallData(1);
    EXPECT_EQ(Hex(Bytes(install.begin(), install.end())),
              Hex(FromHex("05 A0 00 00 00 03 06 A0 00 00 00 03 03 06 A0 00 00 00 30 02 01 00 02 "
                          "C9 00 00")));
    // The last byte of the instance name is the device number plus one: device 1 gives 02 above,
    // device 4 gives 05.
    const auto del = orv::mngr::DeleteData(4);
    EXPECT_EQ(Hex(Bytes(del.begin(), del.end())), Hex(FromHex("4F 06 A0 00 00 00 30 05")));
}

struct KeyArgCase {
    const char* name;
    size_t length;
    size_t area;
    bool accepted;
};
void PrintTo(const KeyArgCase& c, std::ostream* os) {
    *os << c.name;
}
class KeyArgument : public ::testing::TestWithParam<KeyArgCase> {};

TEST_P(KeyArgument, PadsShortKeysAndRefusesKeysAboveTheArea) {
    const KeyArgCase& c = GetParam();
    // At least one byte is allocated so that the empty case passes a real pointer, since null is
    // refused by itself.
    Bytes key(std::max<size_t>(c.length, 1));
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i + 1);
    std::array<uint8_t, 16> out{};
    // The filler shows that padding is written: with 8 bytes given, out must be 1 to 8 and then
    // eight zeros, not 0xEE. Of a 256-byte key the first 16 bytes count.
    out.fill(0xEE);
    EXPECT_EQ(orv::mngr::TakeKey(key.data(), c.length, out, c.area), c.accepted);
    if (!c.accepted) return;
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], i < c.length ? i + 1 : 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeyArgument,
                         ::testing::Values(KeyArgCase{"empty", 0, 256, true},
                                           KeyArgCase{"eight", 8, 256, true},
                                           KeyArgCase{"sixteen", 16, 256, true},
                                           KeyArgCase{"area", 256, 256, true},
                                           KeyArgCase{"above_area", 257, 256, false},
                                           KeyArgCase{"card_cipher_area", 32, 32, true},
                                           KeyArgCase{"above_card_cipher_area", 33, 32, false}),
                         CaseName());

TEST(KeyArgument, NullKeyIsRefused) {
    std::array<uint8_t, 16> out{};
    EXPECT_FALSE(orv::mngr::TakeKey(nullptr, 16, out));
}

}  // namespace
}  // namespace orv::test::mngr
