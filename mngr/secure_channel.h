// The issuer's secure channel and the key commands of the management library: INITIALIZE UPDATE
// and EXTERNAL AUTHENTICATE with a C-MAC open the channel to the issuer security domain, which
// then takes PUT KEY, INSTALL and DELETE. Every cryptogram, session key and key encryption is
// SM4 (the host's own, no OpenSSL), over the blocks of secure channel protocol 02.
//
// The pure computations are exposed so that their bytes can be checked on their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/secure.h"
#include "frame/handles.h"

namespace orv::mngr {

inline constexpr size_t kKeyLength = 16;
inline constexpr size_t kHostChallengeLength = 8;
inline constexpr size_t kCryptogramLength = 8;
inline constexpr size_t kInitUpdateLength = 28;
inline constexpr size_t kPutKeyDataLength = 23;

using KeyView = std::span<const uint8_t, kKeyLength>;
using KeyOut = std::span<uint8_t, kKeyLength>;

// Derivation constants of the three session keys.
enum class SessionKey : uint16_t { Enc = 0x0182, Mac = 0x0101, Dek = 0x0181 };

// A key argument as the caller gave it: `length` bytes copied into a zero-filled area, the first
// 16 used (a shorter key is padded with zero bytes). False when the key is null, or longer than
// the copy area: such a key is refused rather than copied past it.
inline constexpr size_t kKeyArgumentArea = 256;
// The area of a key that the card's cipher authenticates with.
inline constexpr size_t kCardCipherKeyArea = 32;
bool TakeKey(const uint8_t* key, size_t length, KeyOut out, size_t area = kKeyArgumentArea);

// SM4 under `staticKey` of the block: the two constant bytes, the sequence counter, 12 zeros.
void DeriveSessionKey(SessionKey which, std::span<const uint8_t, 2> counter, KeyView staticKey,
                      KeyOut out);

// Bytes 8 to 15 of SM4(S-ENC, host challenge || R[12..19]): the card's cryptogram expected in
// R[20..27].
void CardCryptogram(KeyView sEnc, std::span<const uint8_t, kHostChallengeLength> hostChallenge,
                    std::span<const uint8_t, kInitUpdateLength> r,
                    std::span<uint8_t, kCryptogramLength> out);
// The first 8 bytes of SM4(S-ENC, R[12..19] || host challenge).
void HostCryptogram(KeyView sEnc, std::span<const uint8_t, kHostChallengeLength> hostChallenge,
                    std::span<const uint8_t, kInitUpdateLength> r,
                    std::span<uint8_t, kCryptogramLength> out);
// The C-MAC of EXTERNAL AUTHENTICATE: the first 8 bytes of SM4(S-MAC, 84 82 00 00 10 || host
// cryptogram || 80 00 00).
void CommandMac(KeyView sMac, std::span<const uint8_t, kCryptogramLength> hostCryptogram,
                std::span<uint8_t, kCryptogramLength> out);
// PUT KEY data: 01 (new version), 80 (type), 10 (length), SM4(DEK, new key), 03, the first three
// bytes of SM4(new key, 16 zero bytes).
void PutKeyData(KeyView dek, KeyView newKey, std::span<uint8_t, kPutKeyDataLength> out);

// INSTALL (install and make selectable) data of logical device n and DELETE data.
std::array<uint8_t, 26> InstallData(uint8_t deviceNumber);
std::array<uint8_t, 8> DeleteData(uint8_t deviceNumber);
// The AID of logical device n: A0 00 00 00 30, n + 1.
std::array<uint8_t, 6> DeviceAid(uint8_t deviceNumber);

// An open channel: what PUT KEY needs afterwards.
struct Channel {
    uint8_t keyVersion = 0;  // R[10]
    SecureBytes dek;         // 16 bytes
};

// Opens the channel with the issuer security domain selected. 0, or -1 when a command fails, a
// setting is missing, the answer is not 28 bytes or the card's cryptogram does not match (then
// nothing more is sent).
int32_t OpenIssuerChannel(frame::DeviceHandle dev, KeyView issuerKey, Channel* channel);

// Authenticates the host to the selected instance with the card's own SM4: challenge, 80 F3 with
// the key, EXTERNAL AUTHENTICATE with the halves of the answer XORed. 0 or -1.
int32_t AuthenticateWithCardCipher(frame::DeviceHandle dev, KeyView key);

}  // namespace orv::mngr
