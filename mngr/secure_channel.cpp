#include "mngr/secure_channel.h"

#include <algorithm>
#include <cstring>

#include "cardcmd/access.h"
#include "cardcmd/apdu.h"
#include "cardcmd/symmetric.h"
#include "frame/config.h"
#include "frame/trace.h"
#include "swcrypto/sm4.h"

namespace orv::mngr {

namespace {

using Block = std::array<uint8_t, 16>;

// SM4 of one block under `key`, in place.
void Encrypt(KeyView key, Block& block) {
    // Input and output are the same block, so the plaintext is gone afterwards.
    swcrypto::Sm4Ecb(block, key, swcrypto::kSm4Encrypt);
}

// The exact length is required, neither cut nor padded, and out must have room for it. False
// covers both a missing setting and one of the wrong size.
bool ConfiguredKey(config::Key which, size_t length, std::span<uint8_t> out) {
    std::optional<SecureBytes> value = config::GetKey(which);
    if (!value || value->size() != length) return false;
    std::copy_n(value->data(), length, out.data());
    return true;
}

}  // namespace

bool TakeKey(const uint8_t* key, size_t length, KeyOut out, size_t area) {
    // Cleared first, so a refused key leaves zeros and a short one is padded: 10 key bytes are
    // followed by 6 zero bytes.
    std::fill(out.begin(), out.end(), uint8_t{0});
    if (key == nullptr || length > area) return false;
    std::copy_n(key, std::min(length, kKeyLength), out.data());
    return true;
}

// For Enc and counter 00 05 the block is 01 82 00 05 and 12 zero bytes. The constant alone
// separates the keys derived from the same static key and counter.
void DeriveSessionKey(SessionKey which, std::span<const uint8_t, 2> counter, KeyView staticKey,
                      KeyOut out) {
    Block block{};
    const auto constant = static_cast<uint16_t>(which);
    block[0] = static_cast<uint8_t>(constant >> 8);
    block[1] = static_cast<uint8_t>(constant & 0xFF);
    block[2] = counter[0];
    block[3] = counter[1];
    Encrypt(staticKey, block);
    std::copy(block.begin(), block.end(), out.begin());
    Wipe(block.data(), block.size());
}

void CardCryptogram(KeyView sEnc, std::span<const uint8_t, kHostChallengeLength> hostChallenge,
                    std::span<const uint8_t, kInitUpdateLength> r,
                    std::span<uint8_t, kCryptogramLength> out) {
    Block block{};
    std::copy(hostChallenge.begin(), hostChallenge.end(), block.begin());
    // These 8 bytes begin with the sequence counter, which also went into the session keys.
    // Together with the 8-byte host challenge they fill one block exactly.
    std::copy_n(r.begin() + 12, 8, block.begin() + 8);
    Encrypt(sEnc, block);
    std::copy_n(block.begin() + 8, kCryptogramLength, out.begin());
    Wipe(block.data(), block.size());
}

// The two halves stand in the opposite order to CardCryptogram, and the first half of the result
// is taken instead of the second. The host's proof therefore is not a repeat of what the card
// sent.
void HostCryptogram(KeyView sEnc, std::span<const uint8_t, kHostChallengeLength> hostChallenge,
                    std::span<const uint8_t, kInitUpdateLength> r,
                    std::span<uint8_t, kCryptogramLength> out) {
    Block block{};
    std::copy_n(r.begin() + 12, 8, block.begin());
    std::copy(hostChallenge.begin(), hostChallenge.end(), block.begin() + 8);
    Encrypt(sEnc, block);
    std::copy_n(block.begin(), kCryptogramLength, out.begin());
    Wipe(block.data(), block.size());
}

void CommandMac(KeyView sMac, std::span<const uint8_t, kCryptogramLength> hostCryptogram,
                std::span<uint8_t, kCryptogramLength> out) {
    // The header of the command it authenticates, the cryptogram, then the padding 80 00 00.
    Block block{0x84, 0x82, 0x00, 0x00, 0x10};
    // The length byte 0x10 in the header counts 16 data bytes: this cryptogram and the MAC being
    // computed. The 5 header bytes and 8 cryptogram bytes end at index 12, so the padding starts
    // at 13 and fills the block.
    std::copy(hostCryptogram.begin(), hostCryptogram.end(), block.begin() + 5);
    block[13] = 0x80;
    Encrypt(sMac, block);
    std::copy_n(block.begin(), kCryptogramLength, out.begin());
    Wipe(block.data(), block.size());
}

void PutKeyData(KeyView dek, KeyView newKey, std::span<uint8_t, kPutKeyDataLength> out) {
    Block encrypted{};
    std::copy(newKey.begin(), newKey.end(), encrypted.begin());
    Encrypt(dek, encrypted);
    // Encrypting a zero block under the new key gives a check value by which the receiver can tell
    // whether it decrypted the right key. Three of its bytes are sent.
    Block check{};
    Encrypt(newKey, check);
    out[0] = 0x01;  // the new key version
    out[1] = 0x80;  // key type
    out[2] = 0x10;  // key length
    // The encrypted key fills bytes 3 to 18, so the check length lands at 19 and the three check
    // bytes at 20 to 22, which makes 23 in all.
    std::copy(encrypted.begin(), encrypted.end(), out.begin() + 3);
    out[19] = 0x03;  // length of the check value
    std::copy_n(check.begin(), 3, out.begin() + 20);
    Wipe(encrypted.data(), encrypted.size());
    Wipe(check.data(), check.size());
}

// Device 1 gets the last byte 02 and device 2 gets 03.
std::array<uint8_t, 6> DeviceAid(uint8_t deviceNumber) {
    return {0xA0, 0x00, 0x00, 0x00, 0x30, static_cast<uint8_t>(deviceNumber + 1)};
}

std::array<uint8_t, 26> InstallData(uint8_t deviceNumber) {
    // Load file, executable module, instance AID, privileges 00, install parameters C9 00, no
    // install token.
    const auto aid = DeviceAid(deviceNumber);
    // Each field is preceded by its length: 6 + 7 + 7 bytes for the three AIDs and 6 for
    // privileges, parameters and the empty token add up to 26.
    return {0x05, 0xA0,   0x00,   0x00,   0x00,   0x03,            //
            0x06, 0xA0,   0x00,   0x00,   0x00,   0x03,   0x03,    //
            0x06, aid[0], aid[1], aid[2], aid[3], aid[4], aid[5],  //
            0x01, 0x00,   0x02,   0xC9,   0x00,   0x00};
}

std::array<uint8_t, 8> DeleteData(uint8_t deviceNumber) {
    const auto aid = DeviceAid(deviceNumber);
    // Tag 4F with length 06 introduces the AID to be deleted.
    return {0x4F, 0x06, aid[0], aid[1], aid[2], aid[3], aid[4], aid[5]};
}

int32_t OpenIssuerChannel(frame::DeviceHandle dev, KeyView issuerKey, Channel* channel) {
    if (channel == nullptr) return -1;
    std::array<uint8_t, kHostChallengeLength> hc{};
    SecureBytes macKey(kKeyLength);
    ScopedWipe wipeChallenge(hc.data(), hc.size());
    if (!ConfiguredKey(config::Key::HostChallenge, hc.size(), hc) ||
        !ConfiguredKey(config::Key::IssuerMac, kKeyLength, macKey.span()))
        return -1;
    const KeyView mac(macKey.data(), kKeyLength);

    std::array<uint8_t, kInitUpdateLength> r{};
    ScopedWipe wipeAnswer(r.data(), r.size());
    // The answer carries the card's cryptogram: traced by its length only.
    cardcmd::Response got = cardcmd::SendReceive(
        dev, cardcmd::CommandApdu::WithData({0x80, 0x50, 0x00, 0x00}, hc).secret(), r);
    // A short answer would leave the counter or the card's cryptogram unread.
    if (!got.okWith(kInitUpdateLength)) return -1;
    const std::span<const uint8_t, 2> counter(r.data() + 12, 2);

    SecureBytes sEnc(kKeyLength), sMac(kKeyLength);
    DeriveSessionKey(SessionKey::Enc, counter, issuerKey, KeyOut(sEnc.data(), kKeyLength));
    DeriveSessionKey(SessionKey::Mac, counter, mac, KeyOut(sMac.data(), kKeyLength));
    const KeyView enc(sEnc.data(), kKeyLength);

    std::array<uint8_t, kCryptogramLength> expected{};
    CardCryptogram(enc, hc, r, expected);
    const bool matches = std::memcmp(expected.data(), r.data() + 20, kCryptogramLength) == 0;
    Wipe(expected.data(), expected.size());
    if (!matches) {
        trace::Text("OpenIssuerChannel: the card cryptogram does not match");
        return -1;
    }

    std::array<uint8_t, 2 * kCryptogramLength> authData{};
    HostCryptogram(enc, hc, r, std::span<uint8_t, kCryptogramLength>(authData.data(), 8));
    CommandMac(KeyView(sMac.data(), kKeyLength),
               std::span<const uint8_t, kCryptogramLength>(authData.data(), 8),
               std::span<uint8_t, kCryptogramLength>(authData.data() + 8, 8));
    got = cardcmd::Send(
        dev, cardcmd::CommandApdu::WithData({0x84, 0x82, 0x00, 0x00}, authData).secret());
    Wipe(authData.data(), authData.size());
    if (!got.ok()) return -1;

    channel->keyVersion = r[10];
    channel->dek = SecureBytes(kKeyLength);
    DeriveSessionKey(SessionKey::Dek, counter, mac, KeyOut(channel->dek.data(), kKeyLength));
    return 0;
}

int32_t AuthenticateWithCardCipher(frame::DeviceHandle dev, KeyView key) {
    std::array<uint8_t, 16> block{};
    cardcmd::Response got = cardcmd::GetChallenge(dev, 0x08, std::span<uint8_t>(block.data(), 8));
    if (!got.okWith(8)) return -1;
    SecureBytes answer(16);
    got = cardcmd::SymCipherEcb(dev, 0x00, 0x02, key, block, answer.span());
    if (!got.okWith(16)) return -1;
    std::array<uint8_t, kCryptogramLength> cryptogram{};
    for (size_t i = 0; i < kCryptogramLength; ++i)
        cryptogram[i] = static_cast<uint8_t>(answer[i] ^ answer[i + 8]);
    got = cardcmd::ExternalAuthenticate(dev, 0x00, cryptogram);
    Wipe(cryptogram.data(), cryptogram.size());
    return got.ok() ? 0 : -1;
}

}  // namespace orv::mngr
