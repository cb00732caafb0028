// The card's serial number as the token interface reports it: six raw bytes from the card,
// packed into 14 decimal digits (7 bytes, two digits a byte) and shown as their text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/handles.h"

namespace orv::token {

inline constexpr size_t kRawSerialLength = 6;
inline constexpr size_t kPackedSerialLength = 7;
inline constexpr size_t kSerialTextLength = 2 * kPackedSerialLength;

// Packs the six raw bytes: the 7 low-order decimal digits of the number formed by bytes 0 to 2
// (high byte first), then those of bytes 3 to 5, two digits a byte, the first in the high half.
// An output area longer than 7 bytes gets the 7 bytes at its end after zero bytes; a shorter one
// the last bytes that fit. 0, or -1 when rawLength is outside 1 to 6 or the output is empty
// (rawLength is only checked: six bytes are always read).
int32_t PackSerialBcd(std::span<const uint8_t, kRawSerialLength> raw, size_t rawLength,
                      std::span<uint8_t> out);

// GetCardData 80 FB 00 01 06 and PackSerialBcd. The status word is not looked at: bytes the card
// did not send stay zero. 0, or -300 when the transport fails or the card sends more than six
// bytes.
int32_t ReadSerialNumber(frame::DeviceHandle dev, std::span<uint8_t, kPackedSerialLength> out);

// The packed digits as text: each byte as two upper-case hexadecimal digits.
std::array<char, kSerialTextLength> SerialText(
    std::span<const uint8_t, kPackedSerialLength> packed);

}  // namespace orv::token
