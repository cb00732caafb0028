// PIN protection: a PIN never travels in clear. Each operation fetches a fresh 16-byte
// challenge, derives a one-time SM4 key from SHA-256 of a PIN and that challenge, and sends
// only SM4 ciphertext (unblocking adds an SM4 CBC-MAC chained from the challenge).
#pragma once

#include <cstdint>
#include <span>

#include "base/secure.h"
#include "frame/handles.h"
#include "token/support.h"

namespace orv::token {

inline constexpr size_t kMaxPinLength = 16;  // a PIN block holds the PIN and nothing else
inline constexpr int32_t kPinFailed = -1000;

// A PIN text of 1 to 16 bytes, looking at no more than 17 of them.
inline bool PinLengthOk(const char* pin) {
    const size_t n = BoundedLength(pin, kMaxPinLength);
    return n >= 1 && n <= kMaxPinLength;
}
inline ByteView PinBytes(const char* pin) {
    return TextBytes(pin, BoundedLength(pin, kMaxPinLength));
}

// One-time key: byte i of SHA-256(pin) XOR byte i + 16 of it XOR byte i of the challenge.
// The PIN is 1 to 16 bytes; false (and the key untouched) otherwise.
bool PinDeriveKey(ByteView pin, std::span<const uint8_t, 16> challenge, std::span<uint8_t, 16> key);

// The 4-byte MAC of UnblockPin: SM4 CBC over header || ciphertext || 80 00.. (48 bytes),
// chained from the challenge, the last block folded to four bytes.
void PinUnblockMac(std::span<const uint8_t, 32> ciphertext, std::span<const uint8_t, 16> challenge,
                   std::span<const uint8_t, 16> key, std::span<uint8_t, 4> mac);

// The card's answer to a PIN command. Each routine returns 0 on success and kPinFailed on any
// failure; on a wrong PIN it writes the tries left to *retryCount (0 when the PIN is blocked)
// and leaves it alone when the answer carried no counter.
int32_t PinVerifyUser(frame::DeviceHandle dev, ByteView pin, uint32_t* retryCount);
int32_t PinVerifyAdmin(frame::DeviceHandle dev, ByteView pin, uint32_t* retryCount);
int32_t PinChange(frame::DeviceHandle dev, ByteView oldPin, ByteView newPin, uint8_t reference,
                  uint32_t* retryCount);
int32_t PinUnblock(frame::DeviceHandle dev, ByteView adminPin, ByteView newUserPin,
                   uint32_t* retryCount);

}  // namespace orv::token
