// The card's SM3 digest commands (80 48). The card holds the running state; each builder answers
// with the command's Response, which the caller checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cardcmd/apdu.h"

namespace orv::cardcmd {

inline constexpr size_t kHashIdMax = 32;
inline constexpr size_t kHashUpdateMax = 240;
inline constexpr size_t kSm3Length = 32;

// 80 48 00 07 Lc(L + 64) ID X Y: the card returns Z into `dest` (as many bytes as arrive, up to
// its size). An ID of 0 or more than 32 bytes is refused with kBadArgument.
Response HashIdentity(DeviceHandle dev, ByteView id, std::span<const uint8_t, 64> publicKey,
                      std::span<uint8_t> dest);
// 80 48 00 00 00.
Response HashInit(DeviceHandle dev);
// 80 48 00 01 Lc data: 0 to 240 bytes (an empty update is five bytes).
Response HashUpdate(DeviceHandle dev, ByteView data);
// 80 48 00 02 20: the digest into `dest`.
Response HashFinal(DeviceHandle dev, std::span<uint8_t> dest);

}  // namespace orv::cardcmd
