#include "token/external_auth.h"

#include <array>

#include "cardcmd/access.h"
#include "frame/config.h"
#include "swcrypto/des.h"
#include "swcrypto/sm4.h"

namespace orv::token {
namespace {

constexpr uint8_t kKeyNumber = 0x00;

// The card's 8-byte challenge, or false.
bool Challenge(frame::DeviceHandle dev, std::array<uint8_t, 8>& challenge) {
    return cardcmd::GetChallenge(dev, 8, challenge).okWith(8);
}

int32_t Authenticate(frame::DeviceHandle dev, std::span<const uint8_t, 8> cryptogram) {
    return cardcmd::ExternalAuthenticate(dev, kKeyNumber, cryptogram).ok() ? 0 : -1;
}

}  // namespace

// Halves an SM4 block to the cryptogram's size by XOR: A5 in byte 0 and 0F in byte 8 give AA.
void FoldCryptogram(std::span<const uint8_t, 16> block, std::span<uint8_t, 8> out) {
    for (size_t i = 0; i < 8; ++i)
        out[i] = block[i] ^ block[i + 8];
}

int32_t ExternalAuthDes(frame::DeviceHandle dev) {
    std::array<uint8_t, 8> challenge{};
    if (!Challenge(dev, challenge)) return -1;
    auto key = config::GetKey(config::Key::ExternalAuth);
    if (!key) return -1;
    std::array<uint8_t, 8> cryptogram{};
    ScopedWipe wipe(cryptogram.data(), cryptogram.size());
    swcrypto::BitDesEncrypt(challenge, std::span<const uint8_t, 8>(key->data(), 8), cryptogram);
    return Authenticate(dev, cryptogram);
}

int32_t ExternalAuthSm4(frame::DeviceHandle dev, ByteView key) {
    // Tested before any command is sent; the fixed 16-byte span below relies on it.
    if (key.size() != 16) return -1;
    std::array<uint8_t, 8> challenge{};
    if (!Challenge(dev, challenge)) return -1;
    std::array<uint8_t, 16> block{};
    std::array<uint8_t, 8> cryptogram{};
    ScopedWipe wipeBlock(block.data(), block.size());
    ScopedWipe wipeCryptogram(cryptogram.data(), cryptogram.size());
    // The challenge fills bytes 0 to 7, and bytes 8 to 15 stay zero from the initialisation. The
    // block is then encrypted in place.
    std::copy(challenge.begin(), challenge.end(), block.begin());
    if (swcrypto::Sm4Ecb(block, std::span<const uint8_t, 16>(key.data(), 16), 0) != 0) return -1;
    FoldCryptogram(block, cryptogram);
    return Authenticate(dev, cryptogram);
}

}  // namespace orv::token
